// A run of conversions.
#include "engine/batch.h"

#include <algorithm>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/claims.h"
#include "engine/workers.h"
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
  ClaimTable claims;  // destinations claimed (as existing files by identity, as places where no file was by path hash), and the outputs put in place
  PathLog claimers;  // the source of each claim, in claim order, for the line of a later collision
  std::vector<Held>* committing;  // the group being put in place, or null
  std::vector<std::vector<Held>> spareGroups;  // the room of groups put in place, kept for the next ones
  size_t inFlight;  // groups taken for commit and not yet finished
  size_t groupsTaken;  // groups taken for commit so far, which numbers each group's turn
  size_t groupsPlaced;  // groups put in place so far: the turn of the next to be
  std::condition_variable roomMade;  // files were closed or a group was put in place: a conversion waiting for room may start
  size_t filesInUse;  // files held open by conversions in progress, held outputs and the groups in flight
  size_t converting;  // conversions in progress or waiting for room
  bool allHanded;  // every job has been handed to a conversion: none will join the held group once converting is 0
  size_t fileBudget;  // how many files the run may hold open at once
  std::shared_mutex alone;  // held shared by every conversion, and alone by one retried for memory
  size_t maxHeld;  // how many outputs a group holds at most
  size_t nextReport;  // the first job not yet reported
  bool reporting;  // a thread is reporting
  OutcomeReady ready;  // hears the outcomes
  void* context;  // for ready
};

namespace {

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
  if (WrittenClaimOf(&b->claims, target->device, target->inode) != NoClaim) return false;
  const std::vector<Held>& group = *b->committing;
  for (int i = 0; i < index; ++i) {
    const FileStamp& temp = group[static_cast<size_t>(i)].output.replace.tempStamp;
    if (temp.device == target->device && temp.inode == target->inode) return false;
  }
  return true;
}

// Whether the held group is the run's last: no conversion is left to join it, so that waiting for
// the groups in flight to end before taking it would only add its flush after theirs.
bool IsLastOfRun(const ConversionBatch* b) { return b->allHanded && b->converting == 0; }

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
  // Nothing is left to convert: the workers end while the disk flushes, not at the process's exit.
  if (IsLastOfRun(b)) EndWorkers();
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
    if (errors[i] == ERROR_SUCCESS) AddWritten(&b->claims, made.device, made.inode, JobAt(b, group[i].job).claim);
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
  // Kept, not freed: a group's room is large enough that freeing it would move the allocator's
  // mapping threshold up, after which every worker's heap keeps ever more freed memory.
  group.clear();
  b->spareGroups.push_back(std::move(group));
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
  b->committing = nullptr;
  b->inFlight = b->groupsTaken = b->groupsPlaced = 0;
  const int allowance = OpenFileAllowance() - FilesSpared - MostLateCloses();
  b->fileBudget = allowance > 0 ? static_cast<size_t>(allowance) : 0;
  b->filesInUse = 0;
  b->converting = 0;
  b->allHanded = false;
  b->maxHeld = std::clamp<size_t>(b->fileBudget / FilesPerHeld, 1, MostHeld);
  // The groups in flight and the one filling, with the files spared and the old ones waiting for
  // their close: the table of open files made that large in one step, before the run's threads open them.
  const size_t mostOpen = std::min(b->fileBudget, (MostInFlight + 1) * b->maxHeld * FilesPerHeld);
  ReserveReplacementFiles(static_cast<int>(mostOpen) + FilesSpared + MostLateCloses());
  b->nextReport = 0;
  b->reporting = false;
  b->ready = ready;
  b->context = context;
  return b;
}

ClaimKey ClaimKeyOfFile(const FileIdentity* id) { return ClaimKey{true, id->device, id->inode}; }

ClaimKey ClaimKeyOfPlace(const char* resolved) {
  ClaimKey key = {false, 0, 0};
  HashPlace(resolved, &key.high, &key.low);
  return key;
}

int ClaimDestination(ConversionBatch* b, size_t job, const ClaimKey* key, const char* destination, const char* source) {
  std::unique_lock<std::mutex> hold(b->lock);
  Job& j = JobAt(b, job);
  uint64_t earlier = ClaimOf(&b->claims, key->isFile, key->high, key->low);
  // An output of the run in place stands for the claim of the job that wrote it.
  if (earlier == NoClaim && key->isFile) earlier = WrittenClaimOf(&b->claims, key->high, key->low);
  if (earlier == NoClaim) {
    j.claim = b->claimers.count;
    AddClaim(&b->claims, key->isFile, key->high, key->low, j.claim);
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
  if (key->isFile && WrittenClaimOf(&b->claims, key->high, key->low) != NoClaim) return 0;
  return ClaimOf(&b->claims, key->isFile, key->high, key->low) != NoClaim ? 1 : 0;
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
    // Room once for the largest group and as many conversions again as may still join it, not grown
    // piece by piece; what a group leaves unused is never touched.
    if (b->held.capacity() == 0 && !b->spareGroups.empty()) {
      b->held.swap(b->spareGroups.back());
      b->spareGroups.pop_back();
    }
    if (b->held.capacity() < GroupCap(b) + b->converting) b->held.reserve(2 * (b->maxHeld + b->converting));
  }
  b->held.push_back(h);
  b->filesInUse += FilesPerHeld;
  if (GroupIsFull(b) || now - b->oldest >= LongestWait || IsLastOfRun(b)) Commit(b, &hold);
}

void NoMoreJobs(ConversionBatch* b) {
  std::unique_lock<std::mutex> hold(b->lock);
  b->allHanded = true;
  if (IsLastOfRun(b)) Commit(b, &hold);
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
