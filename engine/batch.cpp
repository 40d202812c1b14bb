// A run of conversions.
#include "engine/batch.h"

#include <algorithm>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/closers.h"
#include "platform/files.h"
#include "platform/replace.h"

namespace {

// A group is committed once its first output has waited this long, or once it holds this many.
constexpr auto LongestWait = std::chrono::seconds(1);
constexpr size_t MostHeld = 500;
// The first groups of a run are smaller, each twice the last, starting at this many: the first
// outputs are in place early, and in place the old files start being freed early.
constexpr size_t FirstHeld = 64;
constexpr size_t RampedGroups = 4;
// Groups taken for commit at once at most: while one is put in place, the next one's content is
// flushed, and conversions go on filling the group after.
constexpr size_t MostInFlight = 4;
// Files a held output keeps open: its temporary, its folder and, in place, its target.
constexpr size_t FilesPerHeld = 3;
// Files a conversion in progress may have open: its source besides what it will hold.
constexpr size_t FilesPerJob = FilesPerHeld + 1;
// Files kept for everything else the process opens, besides old files waiting for their close.
constexpr int FilesSpared = 64;

// One job of the run, from its claim until it is reported.
struct Job {
  ConversionOutcome outcome;  // its outcome once final
  bool final;  // the outcome will not change
  std::string named;  // a path its line names that no job's texts hold: the save kept at its commit, or the earlier source of a collision
  uint64_t claim;  // its claim's number, once it holds one
};

// An entry of a key table: a key and the claim that holds it, in 16 bytes.
struct KeyEntry {
  uint64_t low;  // the key's low half: an inode, or a hash's low 64 bits
  uint32_t high;  // the key's high half cut to 32 bits: a device (whole on this system), or 32 more bits of hash
  uint32_t claim;  // the claim's number, or Unused for an empty entry
};
constexpr uint64_t NoClaim = UINT64_MAX;
constexpr uint32_t Unused = UINT32_MAX;
// Entries a key table starts with, and the share of them it fills before it doubles (in eighths).
constexpr size_t FirstEntries = 256;
constexpr size_t MostFilledEighths = 7;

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
// Paths a stretch of the log holds: how many a lookup decodes at most.
constexpr uint64_t PathsPerStretch = 32;

// A written output waiting for its group to be committed.
struct Held {
  size_t job;  // whose output
  HeldOutput output;  // the output
  const char* destination;  // for its line, should the commit fail
  const char* source;  // for its line
};

}  // namespace

struct ConversionBatch {
  std::mutex lock;  // guards every field below
  std::deque<Job> jobs;  // the jobs claimed or settled and not yet reported, in order: the first is nextReport
  std::vector<Held> held;  // outputs waiting for the next commit
  std::chrono::steady_clock::time_point oldest;  // when the first of them was held
  KeyTable filesClaimed;  // destinations claimed as existing files, by identity
  KeyTable placesClaimed;  // destinations claimed as places where no file was, by path hash
  KeyTable written;  // device and inode of every output put in place, with its job's claim
  PathLog claimers;  // the source of each claim, in claim order, for the line of a later collision
  std::vector<Held>* committing;  // the group being put in place, or null
  size_t inFlight;  // groups taken for commit and not yet finished
  size_t groupsTaken;  // groups taken for commit so far, which numbers each group's turn
  size_t groupsPlaced;  // groups put in place so far: the turn of the next to be
  std::condition_variable roomMade;  // files were closed or a group was put in place: a conversion waiting for room may start
  size_t filesInUse;  // files held open by conversions in progress, held outputs and the groups in flight
  size_t converting;  // conversions in progress or waiting for room
  size_t fileBudget;  // how many files the run may hold open at once
  std::shared_mutex alone;  // held shared by every conversion, and alone by one retried for memory
  size_t maxHeld;  // how many outputs a group holds at most
  size_t nextReport;  // the first job not yet reported
  bool reporting;  // a thread is reporting
  OutcomeReady ready;  // hears the outcomes
  void* context;  // for ready
};

namespace {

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

// The claim holding a key, or NoClaim.
uint64_t ClaimOf(KeyTable* t, uint64_t high, uint64_t low) {
  if (!t->wide.empty()) {
    const auto found = t->wide.find({high, low});
    if (found != t->wide.end()) return found->second;
  }
  if (t->entries.empty() || !Fits(t, high)) return NoClaim;
  const KeyEntry* e = EntryOf(t, low, static_cast<uint32_t>(high));
  return e->claim == Unused ? NoClaim : e->claim;
}

// Adds a key not in the table yet, doubling the table first when it is full enough.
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

// The path added as number n.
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

// A job's entry, made when the job is first met (jobs are handed in order).
Job& JobAt(ConversionBatch* b, size_t job) {
  while (job >= b->nextReport + b->jobs.size())
    b->jobs.push_back(Job{{ConversionResult::NotWritten, ConversionReason::CannotWrite, ""}, false, {}, NoClaim});
  return b->jobs[job - b->nextReport];
}

// Reports the final outcomes next in line, one thread at a time, and forgets them; called with the lock held.
void Report(ConversionBatch* b, std::unique_lock<std::mutex>* hold) {
  if (b->reporting) return;
  b->reporting = true;
  while (!b->jobs.empty() && b->jobs.front().final) {
    const size_t job = b->nextReport;
    const ConversionOutcome outcome = b->jobs.front().outcome;
    hold->unlock();
    b->ready(b->context, job, &outcome);
    hold->lock();
    b->jobs.pop_front();
    ++b->nextReport;
  }
  b->reporting = false;
}

// An existing target met at commit may be replaced unless this run wrote it: earlier, or earlier in
// the same group (whose temporaries become their targets).
bool MayReplace(void* context, int index, const FileStamp* target) {
  ConversionBatch* b = static_cast<ConversionBatch*>(context);
  if (ClaimOf(&b->written, target->device, target->inode) != NoClaim) return false;
  const std::vector<Held>& group = *b->committing;
  for (int i = 0; i < index; ++i) {
    const FileStamp& temp = group[static_cast<size_t>(i)].output.replace.tempStamp;
    if (temp.device == target->device && temp.inode == target->inode) return false;
  }
  return true;
}

// Whether another group may be taken for commit now.
bool MayTakeGroup(const ConversionBatch* b) { return !b->held.empty() && b->inFlight < MostInFlight; }

// Commits the held group unless as many groups as may be are in flight; called with the lock held.
// Groups are flushed side by side and put in place one at a time, in the order they were taken;
// the flush of a group's folders and the end of its records go on beside the next group's turn.
void Commit(ConversionBatch* b, std::unique_lock<std::mutex>* hold) {
  if (!MayTakeGroup(b)) return;
  std::vector<ReplaceFile*> list(b->held.size());
  std::vector<DWORD> errors(b->held.size(), ERROR_SUCCESS);
  std::vector<Held> group;
  group.swap(b->held);
  const size_t turn = b->groupsTaken++;
  ++b->inFlight;
  hold->unlock();
  for (size_t i = 0; i < group.size(); ++i) list[i] = &group[i].output.replace;
  const int count = static_cast<int>(list.size());
  FlushReplacements(list.data(), count, errors.data());
  hold->lock();
  while (b->groupsPlaced != turn) b->roomMade.wait(*hold);
  b->committing = &group;
  hold->unlock();
  // The check reads what only the group being put in place changes, and one is at a time.
  PutReplacements(list.data(), count, MayReplace, b, errors.data());
  hold->lock();
  // Every output in place counts as written before the next group's turn, its folder flushed or not.
  for (size_t i = 0; i < group.size(); ++i) {
    const FileStamp& made = group[i].output.replace.tempStamp;
    if (errors[i] == ERROR_SUCCESS && ClaimOf(&b->written, made.device, made.inode) == NoClaim)
      AddKey(&b->written, made.device, made.inode, JobAt(b, group[i].job).claim);
  }
  b->committing = nullptr;
  ++b->groupsPlaced;
  b->roomMade.notify_all();
  hold->unlock();
  FinishReplacements(list.data(), count, errors.data());
  hold->lock();
  for (size_t i = 0; i < group.size(); ++i) {
    const Held& h = group[i];
    Job& j = JobAt(b, h.job);
    if (errors[i] == ERROR_SAVE_KEPT) {
      char kept[PATH_MAX];
      KeptPathOf(kept, sizeof kept, h.destination, h.output.replace.keptName);
      j.named = kept;
    }
    j.outcome = OutcomeOfCommit(errors[i], h.destination, h.source, j.named.c_str());
    j.final = true;
  }
  --b->inFlight;
  b->filesInUse -= group.size() * FilesPerHeld;
  b->roomMade.notify_all();
  Report(b, hold);
  // With no conversion running or waiting to fill it, the group held meanwhile goes now rather than
  // at the run's end.
  if (b->converting == 0) Commit(b, hold);
}

// Commits every held output and waits until every group in flight is in place; called with the lock held.
void CommitAll(ConversionBatch* b, std::unique_lock<std::mutex>* hold) {
  while (!b->held.empty() || b->inFlight > 0) {
    if (MayTakeGroup(b)) Commit(b, hold);
    else b->roomMade.wait(*hold);
  }
}

// One conversion, whose allocation failure anywhere is its memory line rather than the run's end.
ConversionOutcome ConvertGuarded(const char* destination, const char* source, uint32_t target, uint32_t flags,
                                 const char* beneath, HeldOutput* held, SongFigures* figures, const FileIdentity* listed) {
  try {
    return ConvertFileHeld(destination, source, target, flags, held, beneath, figures, listed);
  } catch (const std::bad_alloc&) {
    return {ConversionResult::NotWritten, ConversionReason::NoMemory, source};
  }
}

// How many outputs the group being filled holds before it is full.
size_t GroupCap(const ConversionBatch* b) {
  const size_t ramp = b->groupsTaken < RampedGroups ? FirstHeld << b->groupsTaken : b->maxHeld;
  return std::min(ramp, b->maxHeld);
}

// Whether the group being filled holds its cap: it is committed at once, or, while as many groups
// as may be are in flight, no conversion starts; so the outputs held open stay within a few groups
// however many files the run has.
bool GroupIsFull(const ConversionBatch* b) { return b->held.size() >= GroupCap(b); }

// Waits until a conversion's files fit in what the run may hold open and its group has room,
// committing the held group when that makes room; a run holding nothing starts its conversion
// whatever the allowance.
void WaitForRoom(ConversionBatch* b) {
  std::unique_lock<std::mutex> hold(b->lock);
  ++b->converting;
  while ((b->filesInUse > 0 && b->filesInUse + FilesPerJob > b->fileBudget) || GroupIsFull(b)) {
    if (MayTakeGroup(b)) Commit(b, &hold);
    else b->roomMade.wait(hold);
  }
  b->filesInUse += FilesPerJob;
}

}  // namespace

ConversionBatch* BeginConversionBatch(OutcomeReady ready, void* context) {
  ConversionBatch* b = new ConversionBatch;
  b->placesClaimed.cuts = true;
  b->filesClaimed.cuts = b->written.cuts = false;
  b->committing = nullptr;
  b->inFlight = b->groupsTaken = b->groupsPlaced = 0;
  const int allowance = OpenFileAllowance() - FilesSpared - MostLateCloses();
  b->fileBudget = allowance > 0 ? static_cast<size_t>(allowance) : 0;
  b->filesInUse = 0;
  b->converting = 0;
  b->maxHeld = std::clamp<size_t>(b->fileBudget / FilesPerHeld, 1, MostHeld);
  b->nextReport = 0;
  b->reporting = false;
  b->ready = ready;
  b->context = context;
  return b;
}

ClaimKey ClaimKeyOfFile(const FileIdentity* id) { return ClaimKey{true, id->device, id->inode}; }

ClaimKey ClaimKeyOfPlace(const char* resolved) {
  // Two lanes, each a bijection of its state and the next eight bytes, started apart and crossed at
  // the end. A table keeps 96 of the 128 bits: two places of one run share a key with a chance near
  // 2^-96 a pair (one in 10^15 for ten million places), and a shared key only refuses a conversion
  // as a collision or has a source wait for a commit; it never lets one output replace another.
  const size_t length = strlen(resolved);
  uint64_t high = HighSeed ^ length, low = LowSeed + length;
  for (size_t at = 0; at < length; at += sizeof(uint64_t)) {
    uint64_t word = 0;
    memcpy(&word, resolved + at, std::min(sizeof word, length - at));
    high = Mixed(high ^ word) + low;
    low = Mixed(low + (word ^ LowTweak)) ^ (high >> CrossShift);
  }
  return ClaimKey{false, Mixed(high ^ Mixed(low)), Mixed(low + high)};
}

int ClaimDestination(ConversionBatch* b, size_t job, const ClaimKey* key, const char* destination, const char* source) {
  std::unique_lock<std::mutex> hold(b->lock);
  Job& j = JobAt(b, job);
  uint64_t earlier = ClaimOf(key->isFile ? &b->filesClaimed : &b->placesClaimed, key->high, key->low);
  // An output of the run in place stands for the claim of the job that wrote it.
  if (earlier == NoClaim && key->isFile) earlier = ClaimOf(&b->written, key->high, key->low);
  if (earlier == NoClaim) {
    j.claim = b->claimers.count;
    AddKey(key->isFile ? &b->filesClaimed : &b->placesClaimed, key->high, key->low, j.claim);
    AddPath(&b->claimers, source);
    return 1;
  }
  j.named = PathAt(&b->claimers, earlier);
  j.outcome = {ConversionResult::NotWritten, ConversionReason::Collision, source, {destination, j.named.c_str()}};
  j.final = true;
  Report(b, &hold);
  return 0;
}

int IsClaimed(ConversionBatch* b, const ClaimKey* key) {
  std::unique_lock<std::mutex> hold(b->lock);
  // A source that is an output of the run in place already waits for nothing.
  if (key->isFile && ClaimOf(&b->written, key->high, key->low) != NoClaim) return 0;
  return ClaimOf(key->isFile ? &b->filesClaimed : &b->placesClaimed, key->high, key->low) != NoClaim ? 1 : 0;
}

void SettleJob(ConversionBatch* b, size_t job, const ConversionOutcome* outcome) {
  std::unique_lock<std::mutex> hold(b->lock);
  Job& j = JobAt(b, job);
  j.outcome = *outcome;
  j.final = true;
  Report(b, &hold);
}

void ConvertJob(ConversionBatch* b, size_t job, const char* destination, const char* source, uint32_t target, uint32_t flags,
                const char* beneath, SongFigures* figures, const FileIdentity* listed) {
  WaitForRoom(b);
  Held h = {job, {}, destination, source};
  ConversionOutcome outcome;
  {
    std::shared_lock<std::shared_mutex> shared(b->alone);
    outcome = ConvertGuarded(destination, source, target, flags, beneath, &h.output, figures, listed);
  }
  // Memory the other conversions held may be what was missing: the song is tried once more alone.
  if (outcome.reason == ConversionReason::NoMemory) {
    std::unique_lock<std::shared_mutex> only(b->alone);
    outcome = ConvertGuarded(destination, source, target, flags, beneath, &h.output, figures, listed);
  }
  std::unique_lock<std::mutex> hold(b->lock);
  b->filesInUse -= FilesPerJob;
  --b->converting;
  b->roomMade.notify_all();
  if (outcome.result != ConversionResult::Converted || (flags & DryRun) != 0) {
    Job& j = JobAt(b, job);
    j.outcome = outcome;
    j.final = true;
    Report(b, &hold);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (b->held.empty()) {
    b->oldest = now;
    // Room once for the group and the conversions that may still join it, not grown piece by piece.
    b->held.reserve(GroupCap(b) + b->converting);
  }
  b->held.push_back(h);
  b->filesInUse += FilesPerHeld;
  if (GroupIsFull(b) || now - b->oldest >= LongestWait) Commit(b, &hold);
}

void CommitConversionBatch(ConversionBatch* b) {
  std::unique_lock<std::mutex> hold(b->lock);
  CommitAll(b, &hold);
}

void EndConversionBatch(ConversionBatch* b) {
  {
    std::unique_lock<std::mutex> hold(b->lock);
    CommitAll(b, &hold);
    for (Job& j : b->jobs) j.final = true;  // a job never settled keeps its "not written" outcome
    Report(b, &hold);
  }
  WaitForLateCloses();
  delete b;
}
