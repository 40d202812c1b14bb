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

// An open-addressed index of claim numbers in small blocks: a key's claim is found by the key its
// record holds.
struct ClaimIndex {
  std::vector<std::unique_ptr<uint32_t[]>> blocks;  // the claim numbers (or an unused mark), in blocks
  size_t slots = 0;  // entries the blocks hold, a power of two, or none yet
  size_t used = 0;  // entries holding a claim
};

// What a claim holds, in 12 bytes: its key.
struct ClaimRecord {
  uint64_t low;  // the key's low half: an inode, or a hash's low 64 bits
  uint32_t high;  // a place's 32 more bits of hash, or the mark of a file of the table's device, or of no key
};

// Every claim of a run, numbered in order, and the outputs put in place: what a run must remember
// of every job, in about 26 bytes a job however long its paths are. A claim's key lies at its
// number, and so does the inode of its output, in blocks that are never moved or copied; two
// indexes find a claim by its key and by its output. A key too wide for a record (a file of another
// device than the first file's, the four billionth claim) or an output of another device or beyond
// 32 bits is kept whole beside them. What finds an output is changed only by AddWritten, so that
// it may be read while claims are added.
struct ClaimTable {
  std::vector<std::unique_ptr<ClaimRecord[]>> records;  // the claims' keys, in blocks
  uint64_t count = 0;  // claims recorded
  uint64_t fileDevice = 0;  // the device of the files a record's key may be: the first file's
  bool fileDeviceSet = false;  // a file was claimed, and fileDevice is its device
  ClaimIndex byKey;  // the claims, by their keys
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> wideFiles;  // files too wide for a record, and their claims
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> widePlaces;  // places whose claim is too wide for a record
  std::vector<std::unique_ptr<uint32_t[]>> outputs;  // each claim's output inode in place, or an unused mark, in blocks
  uint64_t writtenDevice = 0;  // the device of the outputs outputs may hold: the first output's
  bool writtenDeviceSet = false;  // an output was put in place, and writtenDevice is its device
  ClaimIndex byOutput;  // the claims whose output is in place, by its inode
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> wideOutputs;  // outputs too wide for outputs, and their claims
};

// Front-coded paths: each the lengths of the start and the end it shares with the one before, and
// what lies between, with a whole path every so many, so that a run of paths from one folder costs
// a few bytes each.
struct PathLog {
  std::vector<std::unique_ptr<char[]>> blocks;  // the coded paths, one after another across blocks of the same size
  uint64_t size = 0;  // bytes coded
  std::vector<uint64_t> starts;  // where each stretch beginning with a whole path starts
  std::string last;  // the last path added
  uint64_t count = 0;  // paths added
};
// Hashes a resolved path into the 128 bits of a place's key.
void HashPlace(const char* resolved, uint64_t* high, uint64_t* low);
// Records the next claim (numbered 0, 1, 2 and on) for a key no claim holds yet: a file's identity, or a place's hash.
void AddClaim(ClaimTable* table, bool isFile, uint64_t high, uint64_t low, uint64_t claim);
// The claim holding a key, or NoClaim.
uint64_t ClaimOf(ClaimTable* table, bool isFile, uint64_t high, uint64_t low);
// Records the output a claim put in place, by its device and inode, unless an output holds them.
void AddWritten(ClaimTable* table, uint64_t device, uint64_t inode, uint64_t claim);
// The claim whose output in place a file is, or NoClaim.
uint64_t WrittenClaimOf(ClaimTable* table, uint64_t device, uint64_t inode);
// Adds a path as the log's next one (numbered from 0).
void AddPath(PathLog* log, const char* path);
// The path added as number n.
std::string PathAt(const PathLog* log, uint64_t n);
