// What a run remembers of every job to its end, in a few bytes each: the keys its jobs claimed or
// wrote, in flat tables (a file by its identity, a place by a hash of its path), and the source of
// each claim, front-coded, for the line of a later collision.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// An entry of a key table: a key and the claim that holds it, in 16 bytes.
struct KeyEntry {
  uint64_t low;  // the key's low half: an inode, or a hash's low 64 bits
  uint32_t high;  // the key's high half cut to 32 bits: a device (whole on this system), or 32 more bits of hash
  uint32_t claim;  // the claim's number, or an unused entry's mark
};
// What ClaimOf gives for a key no claim holds.
constexpr uint64_t NoClaim = UINT64_MAX;

// A set of keys in one flat array, open addressed: what a run must remember of every job it claimed
// or wrote, in 16 bytes a key however long its paths are. A key or claim too wide for an entry
// (a device beyond 32 bits, the four billionth claim) is kept whole beside it.
struct KeyTable {
  bool cuts;  // a key's high half is a hash, cut to 32 bits (96 bits of hash in all), never too wide
  std::vector<KeyEntry> entries;  // a power of two of them, or none yet
  size_t used = 0;  // entries holding a key
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> wide;  // keys and claims too wide for an entry
};

// Front-coded paths: each the length of what it shares with the one before and the rest, with a
// whole path every so many, so that a run of paths from one folder costs a few bytes each.
struct PathLog {
  std::string bytes;  // the coded paths
  std::vector<size_t> starts;  // where each stretch beginning with a whole path starts
  std::string last;  // the last path added
  uint64_t count = 0;  // paths added
};
// Hashes a resolved path into the 128 bits of a place's key.
void HashPlace(const char* resolved, uint64_t* high, uint64_t* low);
// Adds a key not in the table yet under a claim's number.
void AddKey(KeyTable* table, uint64_t high, uint64_t low, uint64_t claim);
// The claim holding a key, or NoClaim.
uint64_t ClaimOf(KeyTable* table, uint64_t high, uint64_t low);
// Adds a path as the log's next one (numbered from 0).
void AddPath(PathLog* log, const char* path);
// The path added as number n.
std::string PathAt(const PathLog* log, uint64_t n);
