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

// The entry holding a key, or the empty one where it would go.
KeyEntry* EntryOf(KeyTable* t, uint64_t low, uint32_t high) {
  const size_t mask = t->entries.size() - 1;
  for (size_t i = HomeOf(high, low, mask);; i = (i + 1) & mask) {
    KeyEntry& e = t->entries[i];
    if (e.claim == Unused || (e.low == low && e.high == high)) return &e;
  }
}

// Whether a key's high half fits an entry.
bool Fits(const KeyTable* t, uint64_t high) { return t->cuts || high <= UINT32_MAX; }

// A coded count's bits a byte holds, and the bit that says another byte follows.
constexpr unsigned CountBits = 7;
constexpr uint8_t CountMore = 0x80;

// Appends a number in 7-bit pieces, the lowest first.
void PutCount(std::string* out, size_t n) {
  for (; n >= CountMore; n >>= CountBits) out->push_back(static_cast<char>((n & (CountMore - 1)) | CountMore));
  out->push_back(static_cast<char>(n));
}

// Reads a number PutCount wrote at *at, moving past it.
size_t TakeCount(const std::string& in, size_t* at) {
  size_t n = 0;
  for (unsigned shift = 0;; shift += CountBits) {
    const uint8_t byte = static_cast<uint8_t>(in[(*at)++]);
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
  if (t->entries.empty() || !Fits(t, high)) return NoClaim;
  const KeyEntry* e = EntryOf(t, low, static_cast<uint32_t>(high));
  return e->claim == Unused ? NoClaim : e->claim;
}

// Doubles the table first when it is full enough.
void AddKey(KeyTable* t, uint64_t high, uint64_t low, uint64_t claim) {
  if (!Fits(t, high) || claim >= Unused) {
    t->wide[{high, low}] = claim;
    return;
  }
  if ((t->used + 1) * 8 > t->entries.size() * MostFilledEighths) {
    std::vector<KeyEntry> old(std::max(FirstEntries, t->entries.size() * 2), KeyEntry{0, 0, Unused});
    old.swap(t->entries);
    for (const KeyEntry& e : old)
      if (e.claim != Unused) *EntryOf(t, e.low, e.high) = e;
  }
  *EntryOf(t, low, static_cast<uint32_t>(high)) = KeyEntry{low, static_cast<uint32_t>(high), static_cast<uint32_t>(claim)};
  ++t->used;
}

void AddPath(PathLog* log, const char* path) {
  const size_t length = strlen(path);
  size_t shared = 0;
  if (log->count % PathsPerStretch == 0) {
    log->starts.push_back(log->bytes.size());
  } else {
    while (shared < length && shared < log->last.size() && log->last[shared] == path[shared]) ++shared;
  }
  PutCount(&log->bytes, shared);
  PutCount(&log->bytes, length - shared);
  log->bytes.append(path + shared, length - shared);
  log->last.assign(path, length);
  ++log->count;
}

std::string PathAt(const PathLog* log, uint64_t n) {
  std::string path;
  size_t at = log->starts[static_cast<size_t>(n / PathsPerStretch)];
  for (uint64_t i = n - n % PathsPerStretch; i <= n; ++i) {
    const size_t shared = TakeCount(log->bytes, &at);
    const size_t rest = TakeCount(log->bytes, &at);
    path.resize(shared);
    path.append(log->bytes, at, rest);
    at += rest;
  }
  return path;
}

