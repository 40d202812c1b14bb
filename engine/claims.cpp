// What a run remembers of every job to its end.
#include "engine/claims.h"

#include <algorithm>
#include <cstring>

namespace {

// The claim of an unused entry.
constexpr uint32_t Unused = UINT32_MAX;
// Entries a key table starts with, and the share of them it fills before it doubles (in eighths).
constexpr size_t FirstEntries = 256;
constexpr size_t MostFilledEighths = 7;
// The 32-bit words of a table's block: 32 KB, well below the size the allocator would map on its
// own, so that a run's tables stay in its heap and a doubling's freed blocks are reused there.
constexpr size_t BlockWords = 8192;
// The words of an entry: low, high and claim (16 bytes), or, narrow, an inode and a claim.
constexpr size_t WideWords = 4, NarrowWords = 2;
// Where an entry keeps its key's words.
constexpr size_t LowWord = 0, LowTopWord = 1, HighWord = 2;
constexpr unsigned WordBits = 32;
// The bytes of a path log's block.
constexpr size_t LogBlockBytes = 32768;

// Paths a stretch of the log holds: how many a lookup decodes at most.
constexpr uint64_t PathsPerStretch = 32;

// The odd multipliers and the shift of a 64-bit finalizer whose every input bit moves about half
// the output bits; the seeds that start a place hash's two lanes apart, and the constant one lane
// adds to each word so that the lanes see it differently; how far the other lane is shifted in.
constexpr uint64_t MixFirst = 0xff51afd7ed558ccdULL, MixSecond = 0xc4ceb9fe1a85ec53ULL;
constexpr unsigned MixShift = 33;
constexpr uint64_t HighSeed = 0x9e3779b97f4a7c15ULL, LowSeed = 0xc2b2ae3d27d4eb4fULL, LowTweak = 0x5851f42d4c957f2dULL;
constexpr unsigned CrossShift = 29;

// Spreads a 64-bit value over all its bits (a bijection).
uint64_t Mixed(uint64_t x) {
  x ^= x >> MixShift;
  x *= MixFirst;
  x ^= x >> MixShift;
  x *= MixSecond;
  x ^= x >> MixShift;
  return x;
}

// Where a key's search starts in a table of mask + 1 entries.
size_t HomeOf(uint64_t high, uint64_t low, size_t mask) { return static_cast<size_t>(Mixed(high ^ Mixed(low))) & mask; }

size_t WordsOf(const KeyTable* t) { return t->narrow ? NarrowWords : WideWords; }

// The words of entry i (an entry never spans two blocks: its words divide a block's).
uint32_t* EntryAt(KeyTable* t, size_t i) {
  const size_t word = i * WordsOf(t);
  return &t->blocks[word / BlockWords][word % BlockWords];
}

// The claim an entry holds, or Unused.
uint32_t& ClaimWord(KeyTable* t, uint32_t* e) { return e[WordsOf(t) - 1]; }

// The part of a key's high half an entry keeps: a narrow table's device is the table's own.
uint32_t KeptHigh(const KeyTable* t, uint64_t high) { return t->narrow ? 0 : static_cast<uint32_t>(high); }

// Whether an entry holds a key (its high half as kept).
bool Holds(const KeyTable* t, const uint32_t* e, uint64_t low, uint32_t high) {
  if (t->narrow) return e[LowWord] == static_cast<uint32_t>(low);
  return e[LowWord] == static_cast<uint32_t>(low) && e[LowTopWord] == static_cast<uint32_t>(low >> WordBits) && e[HighWord] == high;
}

// The entry holding a key, or the empty one where it would go.
uint32_t* EntryOf(KeyTable* t, uint64_t low, uint32_t high) {
  const size_t mask = t->slots - 1;
  for (size_t i = HomeOf(high, low, mask);; i = (i + 1) & mask) {
    uint32_t* e = EntryAt(t, i);
    if (ClaimWord(t, e) == Unused || Holds(t, e, low, high)) return e;
  }
}

// Puts a key in the empty entry its search ends at.
void Place(KeyTable* t, uint64_t low, uint32_t high, uint32_t claim) {
  uint32_t* e = EntryOf(t, low, high);
  e[LowWord] = static_cast<uint32_t>(low);
  if (!t->narrow) {
    e[LowTopWord] = static_cast<uint32_t>(low >> WordBits);
    e[HighWord] = high;
  }
  ClaimWord(t, e) = claim;
}

// Whether a key fits an entry.
bool Fits(const KeyTable* t, uint64_t high, uint64_t low) {
  if (t->narrow) return high == t->device && low <= UINT32_MAX;
  return t->cuts || high <= UINT32_MAX;
}

// Blocks of unused entries for a table of slots entries.
std::vector<std::unique_ptr<uint32_t[]>> EmptyBlocks(size_t slots, size_t words) {
  const size_t total = slots * words, each = std::min(total, BlockWords);
  std::vector<std::unique_ptr<uint32_t[]>> blocks(total / each);
  for (auto& block : blocks) {
    block.reset(new uint32_t[each]);
    std::fill(block.get(), block.get() + each, Unused);
  }
  return blocks;
}

// Doubles a table, its entries placed again.
void Grow(KeyTable* t) {
  std::vector<std::unique_ptr<uint32_t[]>> old = EmptyBlocks(std::max(FirstEntries, t->slots * 2), WordsOf(t));
  old.swap(t->blocks);
  const size_t oldSlots = t->slots, words = WordsOf(t);
  t->slots = std::max(FirstEntries, t->slots * 2);
  // Block by block, each freed once its entries are placed again.
  const size_t each = std::min(oldSlots * words, BlockWords) / words;
  for (auto& block : old) {
    for (size_t k = 0; k < each; ++k) {
      const uint32_t* e = block.get() + k * words;
      if (e[words - 1] == Unused) continue;
      const uint64_t low = t->narrow ? e[LowWord] : e[LowWord] | static_cast<uint64_t>(e[LowTopWord]) << WordBits;
      Place(t, low, t->narrow ? 0 : e[HighWord], e[words - 1]);
    }
    block.reset();
  }
}

// A coded count's bits a byte holds, and the bit that says another byte follows.
constexpr unsigned CountBits = 7;
constexpr uint8_t CountMore = 0x80;

// Appends a byte to a log.
void PutByte(PathLog* log, char byte) {
  if (log->size % LogBlockBytes == 0) log->blocks.emplace_back(new char[LogBlockBytes]);
  log->blocks.back()[log->size % LogBlockBytes] = byte;
  ++log->size;
}

// The byte of a log at *at, moving past it.
char TakeByte(const PathLog* log, uint64_t* at) {
  const uint64_t i = (*at)++;
  return log->blocks[static_cast<size_t>(i / LogBlockBytes)][i % LogBlockBytes];
}

// Appends a number in 7-bit pieces, the lowest first.
void PutCount(PathLog* log, size_t n) {
  for (; n >= CountMore; n >>= CountBits) PutByte(log, static_cast<char>((n & (CountMore - 1)) | CountMore));
  PutByte(log, static_cast<char>(n));
}

// Reads a number PutCount wrote at *at, moving past it.
size_t TakeCount(const PathLog* log, uint64_t* at) {
  size_t n = 0;
  for (unsigned shift = 0;; shift += CountBits) {
    const uint8_t byte = static_cast<uint8_t>(TakeByte(log, at));
    n |= static_cast<size_t>(byte & (CountMore - 1)) << shift;
    if ((byte & CountMore) == 0) return n;
  }
}

}  // namespace

void HashPlace(const char* resolved, uint64_t* high, uint64_t* low) {
  // Two lanes, each a bijection of its state and the next eight bytes, started apart and crossed at
  // the end. A table keeps 96 of the 128 bits: two places of one run share a key with a chance near
  // 2^-96 a pair (one in 10^15 for ten million places), and a shared key only refuses a conversion
  // as a collision or has a source wait for a commit; it never lets one output replace another.
  const size_t length = strlen(resolved);
  uint64_t h = HighSeed ^ length, l = LowSeed + length;
  for (size_t at = 0; at < length; at += sizeof(uint64_t)) {
    uint64_t word = 0;
    memcpy(&word, resolved + at, std::min(sizeof word, length - at));
    h = Mixed(h ^ word) + l;
    l = Mixed(l + (word ^ LowTweak)) ^ (h >> CrossShift);
  }
  *high = Mixed(h ^ Mixed(l));
  *low = Mixed(l + h);
}

uint64_t ClaimOf(KeyTable* t, uint64_t high, uint64_t low) {
  if (!t->wide.empty()) {
    const auto found = t->wide.find({high, low});
    if (found != t->wide.end()) return found->second;
  }
  if (t->slots == 0 || !Fits(t, high, low)) return NoClaim;
  const uint32_t claim = ClaimWord(t, EntryOf(t, low, KeptHigh(t, high)));
  return claim == Unused ? NoClaim : claim;
}

// Doubles the table first when it is full enough.
void AddKey(KeyTable* t, uint64_t high, uint64_t low, uint64_t claim) {
  // A narrow table's entries are of the device its first key is on: nearly always every key's.
  if (t->narrow && t->slots == 0 && t->wide.empty()) t->device = high;
  if (!Fits(t, high, low) || claim >= Unused) {
    t->wide[{high, low}] = claim;
    return;
  }
  if ((t->used + 1) * 8 > t->slots * MostFilledEighths) Grow(t);
  Place(t, low, KeptHigh(t, high), static_cast<uint32_t>(claim));
  ++t->used;
}

void AddPath(PathLog* log, const char* path) {
  const size_t length = strlen(path);
  size_t shared = 0;
  if (log->count % PathsPerStretch == 0) {
    log->starts.push_back(log->size);
  } else {
    while (shared < length && shared < log->last.size() && log->last[shared] == path[shared]) ++shared;
  }
  PutCount(log, shared);
  PutCount(log, length - shared);
  for (size_t i = shared; i < length; ++i) PutByte(log, path[i]);
  log->last.assign(path, length);
  ++log->count;
}

std::string PathAt(const PathLog* log, uint64_t n) {
  std::string path;
  uint64_t at = log->starts[static_cast<size_t>(n / PathsPerStretch)];
  for (uint64_t i = n - n % PathsPerStretch; i <= n; ++i) {
    const size_t shared = TakeCount(log, &at);
    const size_t rest = TakeCount(log, &at);
    path.resize(shared);
    for (size_t k = 0; k < rest; ++k) path.push_back(TakeByte(log, &at));
  }
  return path;
}
