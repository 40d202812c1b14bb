// A run of conversions.
#include "engine/batch.h"

#include <algorithm>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/closers.h"
#include "platform/files.h"
#include "platform/replace.h"

namespace {

// A group is committed once its first output has waited this long, or once it holds this many.
constexpr auto LongestWait = std::chrono::seconds(1);
constexpr size_t MostHeld = 500;
// Groups taken for commit at once at most: while one is put in place, the next one's content is
// flushed, and conversions go on filling the group after.
constexpr size_t MostInFlight = 4;
// Files a held output keeps open: its temporary, its folder and, in place, its target.
constexpr size_t FilesPerHeld = 3;
// Files a conversion in progress may have open: its source besides what it will hold.
constexpr size_t FilesPerJob = FilesPerHeld + 1;
// Files kept for everything else the process opens, besides old files waiting for their close.
constexpr int FilesSpared = 64;

// One job of the run.
struct Job {
  ConversionOutcome outcome;  // its outcome once final
  bool final;  // the outcome will not change
  std::string kept;  // the path a save met at its commit was kept under, which its line names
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
  std::vector<Job> jobs;  // every job, in order
  std::vector<Held> held;  // outputs waiting for the next commit
  std::chrono::steady_clock::time_point oldest;  // when the first of them was held
  std::unordered_map<std::string, const char*> claims;  // destinations claimed by the run's jobs, with the source of each
  std::set<std::pair<uint64_t, uint64_t>> written;  // device and inode of every output put in place
  std::vector<Held>* committing;  // the group being put in place, or null
  size_t inFlight;  // groups taken for commit and not yet put in place
  size_t groupsTaken;  // groups taken for commit so far, which numbers each group's turn
  size_t groupsPlaced;  // groups put in place so far: the turn of the next to be
  std::condition_variable roomMade;  // files were closed or a group was put in place: a conversion waiting for room may start
  size_t filesInUse;  // files held open by conversions in progress, held outputs and the groups in flight
  size_t fileBudget;  // how many files the run may hold open at once
  std::shared_mutex alone;  // held shared by every conversion, and alone by one retried for memory
  size_t maxHeld;  // how many outputs a group holds at most
  size_t nextReport;  // the first job not yet reported
  bool reporting;  // a thread is reporting
  OutcomeReady ready;  // hears the outcomes
  void* context;  // for ready
};

namespace {

// Reports the final outcomes next in line, one thread at a time; called with the lock held.
void Report(ConversionBatch* b, std::unique_lock<std::mutex>* hold) {
  if (b->reporting) return;
  b->reporting = true;
  while (b->nextReport < b->jobs.size() && b->jobs[b->nextReport].final) {
    const size_t job = b->nextReport++;
    const ConversionOutcome outcome = b->jobs[job].outcome;
    hold->unlock();
    b->ready(b->context, job, &outcome);
    hold->lock();
  }
  b->reporting = false;
}

// An existing target met at commit may be replaced unless this run wrote it: earlier, or earlier in
// the same group (whose temporaries become their targets).
bool MayReplace(void* context, int index, const FileStamp* target) {
  const ConversionBatch* b = static_cast<const ConversionBatch*>(context);
  if (b->written.count({target->device, target->inode}) != 0) return false;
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
// Groups are flushed side by side but put in place one at a time, in the order they were taken.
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
  PlaceReplacements(list.data(), count, MayReplace, b, errors.data());
  hold->lock();
  for (size_t i = 0; i < group.size(); ++i) {
    const Held& h = group[i];
    if (errors[i] == ERROR_SUCCESS) b->written.insert({h.output.replace.tempStamp.device, h.output.replace.tempStamp.inode});
    Job& j = b->jobs[h.job];
    if (errors[i] == ERROR_SAVE_KEPT) {
      char kept[PATH_MAX];
      KeptPathOf(kept, sizeof kept, h.destination, h.output.replace.keptName);
      j.kept = kept;
    }
    j.outcome = OutcomeOfCommit(errors[i], h.destination, h.source, j.kept.c_str());
    b->jobs[h.job].final = true;
  }
  b->committing = nullptr;
  ++b->groupsPlaced;
  --b->inFlight;
  b->filesInUse -= group.size() * FilesPerHeld;
  b->roomMade.notify_all();
  Report(b, hold);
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

// Whether the group being filled holds its cap: it is committed at once, or, while as many groups
// as may be are in flight, no conversion starts; so the outputs held open stay within a few groups
// however many files the run has.
bool GroupIsFull(const ConversionBatch* b) { return b->held.size() >= b->maxHeld; }

// Waits until a conversion's files fit in what the run may hold open and its group has room,
// committing the held group when that makes room; a run holding nothing starts its conversion
// whatever the allowance.
void WaitForRoom(ConversionBatch* b) {
  std::unique_lock<std::mutex> hold(b->lock);
  while ((b->filesInUse > 0 && b->filesInUse + FilesPerJob > b->fileBudget) || GroupIsFull(b)) {
    if (MayTakeGroup(b)) Commit(b, &hold);
    else b->roomMade.wait(hold);
  }
  b->filesInUse += FilesPerJob;
}

}  // namespace

ConversionBatch* BeginConversionBatch(size_t count, OutcomeReady ready, void* context) {
  ConversionBatch* b = new ConversionBatch;
  b->jobs.assign(count, Job{{ConversionResult::NotWritten, ConversionReason::CannotWrite, ""}, false, {}});
  b->committing = nullptr;
  b->inFlight = b->groupsTaken = b->groupsPlaced = 0;
  const int allowance = OpenFileAllowance() - FilesSpared - MostLateCloses();
  b->fileBudget = allowance > 0 ? static_cast<size_t>(allowance) : 0;
  b->filesInUse = 0;
  b->maxHeld = std::clamp<size_t>(b->fileBudget / FilesPerHeld, 1, MostHeld);
  b->nextReport = 0;
  b->reporting = false;
  b->ready = ready;
  b->context = context;
  return b;
}

int ClaimDestination(ConversionBatch* b, size_t job, const char* key, const char* destination, const char* source) {
  std::unique_lock<std::mutex> hold(b->lock);
  const auto [claim, claimed] = b->claims.emplace(key, source);
  if (claimed) return 1;
  b->jobs[job].outcome = {ConversionResult::NotWritten, ConversionReason::Collision, source, {destination, claim->second}};
  b->jobs[job].final = true;
  Report(b, &hold);
  return 0;
}

int IsClaimed(ConversionBatch* b, const char* key) {
  std::unique_lock<std::mutex> hold(b->lock);
  return b->claims.count(key) != 0 ? 1 : 0;
}

void SettleJob(ConversionBatch* b, size_t job, const ConversionOutcome* outcome) {
  std::unique_lock<std::mutex> hold(b->lock);
  b->jobs[job].outcome = *outcome;
  b->jobs[job].final = true;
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
  b->roomMade.notify_all();
  if (outcome.result != ConversionResult::Converted || (flags & DryRun) != 0) {
    b->jobs[job].outcome = outcome;
    b->jobs[job].final = true;
    Report(b, &hold);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (b->held.empty()) b->oldest = now;
  b->held.push_back(h);
  b->filesInUse += FilesPerHeld;
  if (b->held.size() >= b->maxHeld || now - b->oldest >= LongestWait) Commit(b, &hold);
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
