// The run of a list of conversions.
#include "engine/runner.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "engine/batch.h"
#include "engine/report.h"
#include "engine/workers.h"
#include "platform/files.h"

namespace {

// The address space each allocation arena of the C library reserves, and keeps, for its thread.
constexpr uint64_t ArenaReserve = uint64_t{64} << 20;
// The part of an address-space limit that arenas may reserve in all.
constexpr uint64_t ArenaShare = 8;
// Jobs handed and not yet heard, at most: enough that groups fill and the lanes never wait for a
// line to be heard, few enough that a run of any length holds about as much.
constexpr size_t MostInFlight = 4096;
// Jobs handed and not yet taken before the caller's thread converts one: work for the other lanes
// while it does.
constexpr size_t HandedAhead = MostInFlight / 4;
// The paths an outcome names: its path and its two more.
constexpr size_t OutcomePaths = 3;

// A job handed to the run, kept until its outcome is heard.
struct Slot {
  std::string source;  // the file to convert
  std::string destination;  // where its output goes
  std::string beneath;  // with hasBeneath, the folder it must stay below
  bool hasBeneath;  // the job names such a folder
  std::string settledPaths[OutcomePaths];  // the paths of the outcome the caller settled it with
  std::string finalPaths[OutcomePaths];  // the paths of its final outcome that the texts above do not hold
  ConversionOutcome settled;  // with decided, its outcome
  bool decided;  // not converted: settled is its outcome
  FileIdentity listed;  // with isListed, the file a walk listed as its source
  bool isListed;  // the source must still be listed
  bool convert;  // converted, not settled when claimed
  SongFigures figures;  // its report's figures
  ConversionOutcome outcome;  // its outcome once final
  bool final;  // outcome is final, to be heard
};

// A run in progress: the caller's thread takes the jobs from the caller's list and hears the
// outcomes, every lane converts.
struct Runner {
  RunNext next;  // hands the jobs
  void* source;  // for next
  const RunOptions* options;  // how they are converted
  ConversionBatch* batch;  // the run's claims and held outputs
  pthread_t caller;  // the thread that takes the jobs and hears the outcomes
  std::mutex lock;  // guards the fields below, up to the next comment
  std::condition_variable laneWake;  // for the lanes off the caller's thread: a job was handed, or the run's state moved
  std::condition_variable callerWake;  // for the caller's thread: the next outcome to hear is final, or the run's state moved
  std::deque<Slot> window;  // the jobs handed and not yet heard, from job heard on (and one being handed)
  size_t heard;  // jobs heard
  size_t handed;  // jobs handed and claimed
  size_t taken;  // the next job a lane takes
  size_t running;  // conversions in progress
  std::deque<size_t> segments;  // jobs not yet taken that read what an earlier job writes: each waits for all before it to be in place
  bool handing;  // the caller's thread is taking a job from next
  bool exhausted;  // next has no more
  bool committing;  // a lane commits for a segment, or for a full window
  bool flushed;  // the window was full with nothing to take and its held outputs were committed since it last moved
  bool allTaken;  // next had no more and every job handed was taken: the batch was told
  // Kept by the caller's thread as it hands the jobs:
  std::string folder;  // the folder part of the last path claimed by place, with its "/"
  size_t longestFits;  // the longest name known to resolve in that folder, 0 for none
  size_t shortestFails;  // the shortest name known to fail to resolve there, SIZE_MAX for none
  std::string resolvedFolder;  // the folder resolved, with its "/", once a name fits
};

// Wakes every thread of the run: what moved (no conversion running, a commit ended, a segment or
// the list's end) may let any of them on. What moves with every job wakes only the one it concerns.
void WakeAll(Runner* r) {
  r->laneWake.notify_all();
  r->callerWake.notify_all();
}

// Whether a job writes its output over its own source, so that its source is nobody's output.
bool ReplacesItsSource(const Slot* job) { return job->source == job->destination; }

// The key a path's file is claimed by when it has none: the place it would be made at. Two
// spellings of one place are one key. A path that cannot be resolved (no current folder, too long)
// is claimed as written. Only the folder part is looked at, so it is resolved once for the paths
// of one folder: a stand-in name fails or fits as one as long would, and whether a name fits goes
// only by its length, so one length that fits tells of every shorter, one that fails of every longer.
ClaimKey PlaceKeyOf(Runner* r, const char* path) {
  char resolved[PATH_MAX];
  const char* cut = strrchr(path, '/');
  const char* name = cut != nullptr ? cut + 1 : path;
  const size_t nameLength = strlen(name);
  // A name the resolution drops is resolved whole, as it always was.
  if (nameLength == 0 || strcmp(name, ".") == 0)
    return ClaimKeyOfPlace(GetResolvedPathA(path, resolved, sizeof resolved) > 0 ? resolved : path);
  const size_t folderLength = static_cast<size_t>(name - path);
  if (r->folder.size() != folderLength || r->folder.compare(0, folderLength, path, folderLength) != 0) {
    r->folder.assign(path, folderLength);
    r->longestFits = 0;
    r->shortestFails = SIZE_MAX;
  }
  if (nameLength > r->longestFits && nameLength < r->shortestFails) {
    const std::string standIn = r->folder + std::string(nameLength, 'x');
    if (GetResolvedPathA(standIn.c_str(), resolved, sizeof resolved) > 0) {
      r->longestFits = nameLength;
      r->resolvedFolder.assign(resolved, strlen(resolved) - nameLength);
    } else {
      r->shortestFails = nameLength;
    }
  }
  return ClaimKeyOfPlace(nameLength <= r->longestFits ? (r->resolvedFolder + name).c_str() : path);
}

// The key a file is claimed by: the file itself when it exists (*exists), else the place it would be made at.
ClaimKey ClaimKeyOf(Runner* r, const char* path, bool* exists) {
  FileIdentity id;
  *exists = GetFileIdentityA(path, &id) != FALSE;
  return *exists ? ClaimKeyOfFile(&id) : PlaceKeyOf(r, path);
}

// Claims a job's destination and settles what is known before converting; the caller's thread
// calls it as it hands the job, so claims are made in job order. Whether the job starts a
// segment: it reads what an earlier job writes.
bool Claim(Runner* r, size_t i, Slot* job) {
  if (job->decided) {
    SettleJob(r->batch, i, &job->settled);
    return false;
  }
  bool startsSegment = false;
  bool exists = false;
  if (!ReplacesItsSource(job)) {
    // A walk listed which file the source is; no need to look again.
    const ClaimKey key = job->isListed ? ClaimKeyOfFile(&job->listed) : ClaimKeyOf(r, job->source.c_str(), &exists);
    startsSegment = IsClaimed(r->batch, &key) != 0;
  }
  const ClaimKey key = ClaimKeyOf(r, job->destination.c_str(), &exists);
  if (!ClaimDestination(r->batch, i, &key, job->destination.c_str(), job->source.c_str())) return startsSegment;
  // A job leaves an existing destination as it is.
  if ((r->options->flags & ReplaceNewOnly) != 0 && exists) {
    const ConversionOutcome skipped = {ConversionResult::Skipped, ConversionReason::Skipped, job->destination.c_str()};
    SettleJob(r->batch, i, &skipped);
    return startsSegment;
  }
  job->convert = true;
  return startsSegment;
}

// Copies a path of an outcome into one of a job's own texts, which last until it is heard.
const char* Kept(Slot* job, const char* path, std::string* store) {
  if (path == nullptr) return nullptr;
  if (path == job->source.c_str() || path == job->destination.c_str()) return path;
  store->assign(path);
  return store->c_str();
}

// Each final outcome waits, in job order, for the caller's thread to hear it.
void QueueOutcome(void* context, size_t i, const ConversionOutcome* outcome) {
  Runner* r = static_cast<Runner*>(context);
  std::lock_guard<std::mutex> hold(r->lock);
  Slot& job = r->window[i - r->heard];
  job.outcome = *outcome;
  job.outcome.path = Kept(&job, outcome->path, &job.finalPaths[0]);
  for (size_t k = 0; k < 2; ++k) job.outcome.more[k] = Kept(&job, outcome->more[k], &job.finalPaths[k + 1]);
  job.final = true;
  // Only the next outcome in line lets the caller's thread hear any.
  if (i == r->heard) r->callerWake.notify_one();
}

// Fills a slot with a job as next handed it.
void Fill(Slot* slot, const RunJob* job) {
  slot->source = job->source;
  slot->destination = job->destination;
  slot->hasBeneath = job->beneath != nullptr;
  slot->beneath = slot->hasBeneath ? job->beneath : "";
  slot->decided = job->decided;
  slot->settled = job->settled;
  if (job->decided) {
    const char* paths[OutcomePaths] = {job->settled.path, job->settled.more[0], job->settled.more[1]};
    const char** into[OutcomePaths] = {&slot->settled.path, &slot->settled.more[0], &slot->settled.more[1]};
    for (size_t k = 0; k < OutcomePaths; ++k) {
      if (paths[k] == nullptr) continue;
      slot->settledPaths[k] = paths[k];
      *into[k] = slot->settledPaths[k].c_str();
    }
  }
  slot->isListed = job->listed != nullptr;
  if (slot->isListed) slot->listed = *job->listed;
}

// Takes the next job from the caller's list and claims it; called with the lock held, which it lets go meanwhile.
void Hand(Runner* r, std::unique_lock<std::mutex>* hold) {
  r->handing = true;
  const size_t i = r->handed;
  r->window.emplace_back();
  Slot& slot = r->window.back();
  slot.decided = slot.isListed = slot.convert = slot.final = false;
  slot.figures = SongFigures{};
  hold->unlock();
  RunJob job{};
  const bool got = r->next(r->source, &job) != 0;
  bool startsSegment = false;
  if (got) {
    Fill(&slot, &job);
    startsSegment = Claim(r, i, &slot);
  }
  hold->lock();
  if (!got) {
    r->window.pop_back();
    r->exhausted = true;
  } else {
    if (startsSegment) r->segments.push_back(i);
    ++r->handed;
  }
  r->handing = false;
  // One job handed is work for one lane; the caller's thread goes on handing or converting itself.
  if (!got || startsSegment) WakeAll(r);
  else r->laneWake.notify_one();
}

// Converts one job; an allocation failure anywhere in it is its memory line.
void ConvertOne(Runner* r, size_t i, Slot* job) {
  try {
    SongFigures* figures = r->options->row != nullptr ? &job->figures : nullptr;
    ConvertJob(r->batch, i, job->destination.c_str(), job->source.c_str(), r->options->target, r->options->flags,
               job->hasBeneath ? job->beneath.c_str() : nullptr, figures, job->isListed ? &job->listed : nullptr);
  } catch (const std::bad_alloc&) {
    const ConversionOutcome noMemory = {ConversionResult::NotWritten, ConversionReason::NoMemory, job->source.c_str()};
    SettleJob(r->batch, i, &noMemory);
  }
}

// Hears the outcomes that are final, in order, and forgets their jobs; on the caller's thread, with the lock held.
void Hear(Runner* r, std::unique_lock<std::mutex>* hold) {
  bool any = false;
  while (r->heard < r->handed && r->window.front().final) {
    Slot& job = r->window.front();
    hold->unlock();
    if (r->options->row != nullptr) r->options->row(r->options->context, r->heard, job.source.c_str(), &job.outcome, &job.figures);
    r->options->heard(r->options->context, r->heard, &job.outcome);
    hold->lock();
    r->window.pop_front();
    ++r->heard;
    any = true;
  }
  // Room in the window is the caller's own to fill: no lane waits on it.
  if (any) r->flushed = false;
}

// Whether the next job may be taken: one is handed, and it waits for no segment before it.
bool MayTake(const Runner* r) { return r->taken < r->handed && (r->segments.empty() || r->taken < r->segments.front()); }

// Whether the next job may be taken from the caller's list: there may be one, and the jobs in flight leave room.
bool MayHand(const Runner* r) { return !r->exhausted && !r->handing && r->handed - r->heard < MostInFlight; }

// Commits the held outputs with the lock let go; one lane at a time.
void CommitHeld(Runner* r, std::unique_lock<std::mutex>* hold) {
  r->committing = true;
  hold->unlock();
  CommitConversionBatch(r->batch);
  hold->lock();
  r->committing = false;
  WakeAll(r);
}

// One lane of the run: converts the jobs in order as they are handed, and puts what is held in
// place where a segment or a full window waits for it. The lane on the caller's thread also takes
// the jobs from the caller's list, so that what the run remembers of them is made on one thread,
// and converts only with enough handed to keep the others busy meanwhile; it hears the outcomes,
// so that lines come as they are final, and ends last.
void Lane(void* context, int) {
  Runner* r = static_cast<Runner*>(context);
  const bool caller = pthread_equal(pthread_self(), r->caller) != 0;
  std::unique_lock<std::mutex> hold(r->lock);
  for (;;) {
    if (caller) {
      Hear(r, &hold);
      if (MayHand(r) && r->handed - r->taken < HandedAhead) {
        Hand(r, &hold);
        continue;
      }
    }
    if (MayTake(r)) {
      const size_t i = r->taken++;
      // A job settled when claimed may be heard, and forgotten, before a lane comes to it.
      if (i < r->heard || !r->window[i - r->heard].convert) continue;
      Slot& job = r->window[i - r->heard];
      ++r->running;
      hold.unlock();
      ConvertOne(r, i, &job);
      hold.lock();
      // The last conversion ending is what a segment's commit, a full window's and the run's end wait on.
      if (--r->running == 0) WakeAll(r);
      if (caller && r->options->between != nullptr) {
        Hear(r, &hold);
        hold.unlock();
        r->options->between(r->options->context);
        hold.lock();
      }
      continue;
    }
    if (!r->segments.empty() && r->taken == r->segments.front()) {
      // Every job before the segment is converted: their outputs go in place before it reads them.
      if (r->running == 0 && !r->committing) {
        CommitHeld(r, &hold);
        r->segments.pop_front();
        continue;
      }
    } else if (caller && MayHand(r)) {
      Hand(r, &hold);
      continue;
    } else if (r->exhausted && r->taken == r->handed) {
      if (!r->allTaken) {
        // The last group need not wait for the commits in flight, which count as conversions running.
        r->allTaken = true;
        hold.unlock();
        NoMoreJobs(r->batch);
        hold.lock();
        continue;
      }
      if (!caller || r->running == 0) return;
    } else if (!MayHand(r) && !r->handing && r->running == 0 && !r->committing && !r->flushed) {
      // The window is full of jobs whose outputs wait to be put in place.
      r->flushed = true;
      CommitHeld(r, &hold);
      continue;
    }
    (caller ? r->callerWake : r->laneWake).wait(hold);
  }
}

// Under an address-space limit, an arena per worker would reserve most of it for good, and a song
// retried alone for memory would find none free however much the others let go: the arenas are
// held to a share of the limit.
void FitArenasToLimit() {
#ifdef __GLIBC__
  // Looked at by every run: a limit may be set between two.
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const uint64_t arenas = static_cast<uint64_t>(limit.rlim_cur) / ArenaShare / ArenaReserve;
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<uint64_t>(arenas, 1, INT_MAX)));
#endif
}

// A list of jobs handed one at a time.
struct JobList {
  const RunJob* jobs;  // the list
  size_t count;  // how many
  size_t next;  // the next to hand
};

int NextOfList(void* context, RunJob* job) {
  JobList* list = static_cast<JobList*>(context);
  if (list->next == list->count) return 0;
  *job = list->jobs[list->next++];
  return 1;
}

}  // namespace

void RunConversionStream(RunNext next, void* source, const RunOptions* options) {
  // Lanes beyond the pool's budget wait for a seat: the jobs and the sliced merges inside them share it.
  const int lanes = std::max(1, options->workers);
  FitArenasToLimit();
  Runner r;
  r.next = next;
  r.source = source;
  r.options = options;
  r.heard = r.handed = r.taken = r.running = 0;
  r.caller = pthread_self();
  r.handing = r.exhausted = r.committing = r.flushed = r.allTaken = false;
  r.longestFits = 0;
  r.shortestFails = SIZE_MAX;
  r.batch = BeginConversionBatch(QueueOutcome, &r);
  RunTasks(lanes, Lane, &r);
  EndConversionBatch(r.batch);
  std::unique_lock<std::mutex> hold(r.lock);
  Hear(&r, &hold);
}

void RunConversions(const RunJob* jobs, size_t count, const RunOptions* options) {
  JobList list = {jobs, count, 0};
  RunConversionStream(NextOfList, &list, options);
}
