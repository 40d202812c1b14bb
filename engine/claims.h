// What a run remembers of every job to its end, in a few bytes each: the keys its jobs claimed or
// wrote, in open-addressed tables (a file by its identity, a place by a hash of its path), and the
// source of each claim, front-coded, for the line of a later collision.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// What ClaimOf gives for a key no claim holds.
constexpr uint64_t NoClaim = UINT64_MAX;

// A set of keys in one open-addressed table kept in small blocks (never one large piece, so that
// growing it neither moves a long run's memory into large mappings nor leaves a large hole): what
// a run must remember of every job it claimed or wrote. An entry is a key and its claim's number in
// 16 bytes, or, in a narrow table of file identities, an inode and a claim in 8 bytes. A key or
// claim too wide for an entry (a device beyond 32 bits, or other than a narrow table's, an inode
// beyond 32 bits there, the four billionth claim) is kept whole beside it.
struct KeyTable {
  bool cuts;  // a key's high half is a hash, cut to 32 bits (96 bits of hash in all), never too wide
  bool narrow = false;  // keys are devices and inodes, and entries hold only the inode of one device
  uint64_t device = 0;  // with narrow, the device of every key an entry holds: the first key's
  std::vector<std::unique_ptr<uint32_t[]>> blocks;  // the entries, a few words each, in blocks
  size_t slots = 0;  // entries the blocks hold, a power of two, or none yet
  size_t used = 0;  // entries holding a key
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> wide;  // keys and claims too wide for an entry
};

// Front-coded paths: each the length of what it shares with the one before and the rest, with a
// whole path every so many, so that a run of paths from one folder costs a few bytes each.
struct PathLog {
  std::vector<std::unique_ptr<char[]>> blocks;  // the coded paths, one after another across blocks of the same size
  uint64_t size = 0;  // bytes coded
  std::vector<uint64_t> starts;  // where each stretch beginning with a whole path starts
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
