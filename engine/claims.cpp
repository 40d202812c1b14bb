// What a run remembers of every job to its end.
#include "engine/claims.h"

#include <algorithm>
#include <cstring>

namespace {

// The claim of an unused index entry, and the written inode of a claim with no output in place.
constexpr uint32_t Unused = UINT32_MAX;
// Entries an index starts with, and the share of them it fills before it doubles (in eighths).
constexpr size_t FirstEntries = 256;
constexpr size_t MostFilledEighths = 7;
// The entries of an index's block, and the records of a table's block: 32 KB each, well below the
// size the allocator would map on its own, so that a run's tables stay in its heap, and a
// doubling's freed blocks are reused there.
constexpr size_t BlockEntries = 8192;
constexpr size_t BlockRecords = 2048;
// A record's high half for a key that is a file of the table's device, and for a record whose key
// is kept beside the table; a place's hash never gives either (it is folded below them).
constexpr uint32_t FileMark = UINT32_MAX, NoKeyMark = UINT32_MAX - 1;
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

// Where a key's search starts in an index of mask + 1 entries.
size_t HomeOf(uint64_t high, uint64_t low, size_t mask) { return static_cast<size_t>(Mixed(high ^ Mixed(low))) & mask; }

// The record of a claim.
ClaimRecord& RecordOf(ClaimTable* t, uint64_t claim) {
  return t->records[static_cast<size_t>(claim / BlockRecords)][claim % BlockRecords];
}

// The entry i of an index.
uint32_t& EntryAt(ClaimIndex* x, size_t i) { return x->blocks[i / BlockEntries][i % BlockEntries]; }

// The output inode of a claim (its block made, with no outputs, when missing).
uint32_t& OutputOf(ClaimTable* t, uint64_t claim) {
  while (t->outputs.size() <= claim / BlockEntries) {
    t->outputs.emplace_back(new uint32_t[BlockEntries]);
    std::fill(t->outputs.back().get(), t->outputs.back().get() + BlockEntries, Unused);
  }
  return t->outputs[static_cast<size_t>(claim / BlockEntries)][claim % BlockEntries];
}

// Where a claim's search starts in an index: by its key, or by its output's inode.
size_t HomeOfClaim(ClaimTable* t, const ClaimIndex* x, uint32_t claim) {
  if (x == &t->byOutput) return HomeOf(0, OutputOf(t, claim), x->slots - 1);
  const ClaimRecord& r = RecordOf(t, claim);
  return HomeOf(r.high, r.low, x->slots - 1);
}

// Puts a claim in the first unused entry from its home on.
void Place(ClaimTable* t, ClaimIndex* x, uint32_t claim) {
  const size_t mask = x->slots - 1;
  size_t i = HomeOfClaim(t, x, claim);
  while (EntryAt(x, i) != Unused) i = (i + 1) & mask;
  EntryAt(x, i) = claim;
}

// Doubles an index, its claims placed again block by block, each old block freed once placed.
void Grow(ClaimTable* t, ClaimIndex* x) {
  const size_t oldSlots = x->slots, slots = std::max(FirstEntries, oldSlots * 2), each = std::min(slots, BlockEntries);
  std::vector<std::unique_ptr<uint32_t[]>> old(slots / each);
  for (auto& block : old) {
    block.reset(new uint32_t[each]);
    std::fill(block.get(), block.get() + each, Unused);
  }
  old.swap(x->blocks);
  x->slots = slots;
  const size_t oldEach = std::min(oldSlots, BlockEntries);
  for (auto& block : old) {
    for (size_t k = 0; k < oldEach; ++k)
      if (block[k] != Unused) Place(t, x, block[k]);
    block.reset();
  }
}

// Adds a claim to an index, doubling it first when it is full enough.
void Index(ClaimTable* t, ClaimIndex* x, uint32_t claim) {
  if ((x->used + 1) * 8 > x->slots * MostFilledEighths) Grow(t, x);
  Place(t, x, claim);
  ++x->used;
}

// The first claim of an index that passes a test, searched from a home; NoClaim when none does.
template <typename Matches>
uint64_t Find(ClaimIndex* x, size_t home, Matches matches) {
  if (x->slots == 0) return NoClaim;
  for (size_t i = home & (x->slots - 1);; i = (i + 1) & (x->slots - 1)) {
    const uint32_t claim = EntryAt(x, i);
    if (claim == Unused) return NoClaim;
    if (matches(claim)) return claim;
  }
}

// A place's hash as a record keeps it: its high half cut to 32 bits, below the marks.
uint32_t PlaceHigh(uint64_t high) { return std::min(static_cast<uint32_t>(high), NoKeyMark - 1); }

// Whether a file's key fits a record: it is of the table's device.
bool FileFits(const ClaimTable* t, uint64_t device) { return t->fileDeviceSet && device == t->fileDevice; }

// Whether an output fits a record's written inode.
bool OutputFits(const ClaimTable* t, uint64_t device, uint64_t inode) {
  return t->writtenDeviceSet && device == t->writtenDevice && inode < Unused;
}

// The claim of a key kept beside the table, or NoClaim.
uint64_t WideClaim(const std::map<std::pair<uint64_t, uint64_t>, uint64_t>& wide, uint64_t high, uint64_t low) {
  if (wide.empty()) return NoClaim;
  const auto found = wide.find({high, low});
  return found == wide.end() ? NoClaim : found->second;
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

void AddClaim(ClaimTable* t, bool isFile, uint64_t high, uint64_t low, uint64_t claim) {
  // A run's files are nearly always of one device: the first file claimed names it.
  if (isFile && !t->fileDeviceSet) {
    t->fileDevice = high;
    t->fileDeviceSet = true;
  }
  const bool inRecord = claim == t->count && claim < Unused && (!isFile || FileFits(t, high));
  if (!inRecord) {
    (isFile ? t->wideFiles : t->widePlaces)[{high, low}] = claim;
    if (claim != t->count) return;
  }
  if (t->count % BlockRecords == 0) t->records.emplace_back(new ClaimRecord[BlockRecords]);
  ClaimRecord& r = RecordOf(t, t->count);
  r = ClaimRecord{low, !inRecord ? NoKeyMark : isFile ? FileMark : PlaceHigh(high)};
  ++t->count;
  if (inRecord) Index(t, &t->byKey, static_cast<uint32_t>(claim));
}

uint64_t ClaimOf(ClaimTable* t, bool isFile, uint64_t high, uint64_t low) {
  const uint64_t wide = WideClaim(isFile ? t->wideFiles : t->widePlaces, high, low);
  if (wide != NoClaim) return wide;
  if (isFile && !FileFits(t, high)) return NoClaim;
  const uint32_t kept = isFile ? FileMark : PlaceHigh(high);
  return Find(&t->byKey, HomeOf(kept, low, SIZE_MAX), [=](uint32_t claim) {
    const ClaimRecord& r = RecordOf(t, claim);
    return r.low == low && r.high == kept;
  });
}

void AddWritten(ClaimTable* t, uint64_t device, uint64_t inode, uint64_t claim) {
  if (!t->writtenDeviceSet) {
    t->writtenDevice = device;
    t->writtenDeviceSet = true;
  }
  if (WrittenClaimOf(t, device, inode) != NoClaim) return;
  if (!OutputFits(t, device, inode) || claim >= Unused || OutputOf(t, claim) != Unused) {
    t->wideOutputs[{device, inode}] = claim;
    return;
  }
  OutputOf(t, claim) = static_cast<uint32_t>(inode);
  Index(t, &t->byOutput, static_cast<uint32_t>(claim));
}

uint64_t WrittenClaimOf(ClaimTable* t, uint64_t device, uint64_t inode) {
  const uint64_t wide = WideClaim(t->wideOutputs, device, inode);
  if (wide != NoClaim || !OutputFits(t, device, inode)) return wide;
  const uint32_t kept = static_cast<uint32_t>(inode);
  return Find(&t->byOutput, HomeOf(0, kept, SIZE_MAX), [=](uint32_t claim) { return OutputOf(t, claim) == kept; });
}

void AddPath(PathLog* log, const char* path) {
  const size_t length = strlen(path), before = log->last.size();
  size_t shared = 0, tail = 0;
  if (log->count % PathsPerStretch == 0) {
    log->starts.push_back(log->size);
  } else {
    while (shared < length && shared < before && log->last[shared] == path[shared]) ++shared;
    // The end it shares too (a folder's songs mostly end alike), within what follows the shared start.
    while (tail < length - shared && tail < before - shared && log->last[before - 1 - tail] == path[length - 1 - tail]) ++tail;
  }
  PutCount(log, shared);
  PutCount(log, tail);
  PutCount(log, length - shared - tail);
  for (size_t i = shared; i < length - tail; ++i) PutByte(log, path[i]);
  log->last.assign(path, length);
  ++log->count;
}

std::string PathAt(const PathLog* log, uint64_t n) {
  std::string path, before;
  uint64_t at = log->starts[static_cast<size_t>(n / PathsPerStretch)];
  for (uint64_t i = n - n % PathsPerStretch; i <= n; ++i) {
    const size_t shared = TakeCount(log, &at);
    const size_t tail = TakeCount(log, &at);
    const size_t rest = TakeCount(log, &at);
    path.assign(before, 0, shared);
    for (size_t k = 0; k < rest; ++k) path.push_back(TakeByte(log, &at));
    path.append(before, before.size() - tail, tail);
    before.swap(path);
  }
  return before;
}
