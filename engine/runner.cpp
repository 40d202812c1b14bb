// The run of a list of conversions.
#include "engine/runner.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/batch.h"
#include "engine/report.h"
#include "engine/workers.h"
#include "platform/files.h"

namespace {

// Room for a claim key: a resolved path and its kind.
constexpr size_t ClaimKeySize = PATH_MAX + 16;
// The address space each allocation arena of the C library reserves, and keeps, for its thread.
constexpr uint64_t ArenaReserve = uint64_t{64} << 20;
// The part of an address-space limit that arenas may reserve in all.
constexpr uint64_t ArenaShare = 8;

// A run in progress; the caller's thread hears the outcomes, the workers convert.
struct Runner {
  const RunJob* jobs;  // the jobs, in order
  const RunOptions* options;  // how they are converted
  std::vector<bool> convert;  // which jobs are to be converted (the rest were settled when claimed)
  ConversionBatch* batch;  // the run's claims and held outputs
  pthread_t caller;  // the thread that hears the outcomes
  std::mutex lock;  // guards the fields below
  std::deque<std::pair<size_t, ConversionOutcome>> final;  // outcomes final but not heard yet, in job order
  size_t next;  // the next job a lane takes
  size_t limit;  // jobs below this may be taken: the end of the segment being converted
};

// The key a file is claimed by: the file itself when it exists, else the path it would be made at.
// Two names of one file, or two spellings of one place, are one key.
void ClaimKeyOf(const char* path, char* key, size_t size) {
  FileIdentity id;
  if (GetFileIdentityA(path, &id)) {
    snprintf(key, size, "file:%llx:%llx", static_cast<unsigned long long>(id.device), static_cast<unsigned long long>(id.inode));
    return;
  }
  // A path that cannot be resolved (no current folder, too long) is claimed as written.
  char resolved[PATH_MAX];
  snprintf(key, size, "path:%s", GetResolvedPathA(path, resolved, sizeof resolved) > 0 ? resolved : path);
}

// Whether a job writes its output over its own source, so that its source is nobody's output.
bool ReplacesItsSource(const RunJob* job) { return strcmp(job->source, job->destination) == 0; }

// Whether a job leaves an existing destination as it is, and it exists.
bool IsLeftAsItIs(const RunJob* job, uint32_t flags) {
  return (flags & ReplaceNewOnly) != 0 && GetFileAttributesA(job->destination) != INVALID_FILE_ATTRIBUTES;
}

// Each final outcome waits, in job order, for the caller's thread to hear it.
void QueueOutcome(void* context, size_t job, const ConversionOutcome* outcome) {
  Runner* r = static_cast<Runner*>(context);
  std::lock_guard<std::mutex> hold(r->lock);
  r->final.emplace_back(job, *outcome);
}

// Settles what is known before converting and claims each destination in job order; returns
// where each segment ends. A job reading what an earlier one writes starts a new segment.
std::vector<size_t> Claim(Runner* r, size_t count) {
  std::vector<size_t> ends;
  char key[ClaimKeySize];
  for (size_t i = 0; i < count; ++i) {
    const RunJob& job = r->jobs[i];
    if (job.decided) {
      SettleJob(r->batch, i, &job.settled);
      continue;
    }
    if (!ReplacesItsSource(&job)) {
      ClaimKeyOf(job.source, key, sizeof key);
      if (IsClaimed(r->batch, key)) ends.push_back(i);
    }
    ClaimKeyOf(job.destination, key, sizeof key);
    if (!ClaimDestination(r->batch, i, key, job.destination, job.source)) continue;
    if (IsLeftAsItIs(&job, r->options->flags)) {
      const ConversionOutcome skipped = {ConversionResult::Skipped, ConversionReason::Skipped, job.destination};
      SettleJob(r->batch, i, &skipped);
      continue;
    }
    r->convert[i] = true;
  }
  ends.push_back(count);
  return ends;
}

// Converts one job; an allocation failure anywhere in it is its memory line.
void ConvertOne(Runner* r, size_t i) {
  const RunJob& job = r->jobs[i];
  try {
    SongFigures* figures = r->options->figures != nullptr ? &r->options->figures[i] : nullptr;
    ConvertJob(r->batch, i, job.destination, job.source, r->options->target, r->options->flags, job.beneath, figures, job.listed);
  } catch (const std::bad_alloc&) {
    const ConversionOutcome noMemory = {ConversionResult::NotWritten, ConversionReason::NoMemory, job.source};
    SettleJob(r->batch, i, &noMemory);
  }
}

// Hears the outcomes that are final; called on the caller's thread without the lock.
void Hear(Runner* r) {
  std::deque<std::pair<size_t, ConversionOutcome>> ready;
  {
    std::lock_guard<std::mutex> hold(r->lock);
    ready.swap(r->final);
  }
  for (const auto& [job, outcome] : ready) r->options->heard(r->options->context, job, &outcome);
}

// One lane of a segment: takes its jobs one at a time until none is left. The lane the caller's
// thread runs hears the outcomes between its jobs, so that lines come as they are final.
void Lane(void* context, int) {
  Runner* r = static_cast<Runner*>(context);
  const bool caller = pthread_equal(pthread_self(), r->caller) != 0;
  for (;;) {
    size_t i;
    {
      std::lock_guard<std::mutex> hold(r->lock);
      if (r->next >= r->limit) return;
      i = r->next++;
    }
    if (r->convert[i]) ConvertOne(r, i);
    if (!caller) continue;
    Hear(r);
    if (r->options->between != nullptr) r->options->between(r->options->context);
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

}  // namespace

void RunConversions(const RunJob* jobs, size_t count, const RunOptions* options) {
  // Lanes beyond the pool's budget wait for a seat: the jobs and the sliced merges inside them share it.
  const size_t lanes = static_cast<size_t>(std::max(1, options->workers));
  FitArenasToLimit();
  Runner r;
  r.jobs = jobs;
  r.options = options;
  r.caller = pthread_self();
  r.convert.assign(count, false);
  r.next = r.limit = 0;
  r.batch = BeginConversionBatch(count, QueueOutcome, &r);
  const std::vector<size_t> ends = Claim(&r, count);
  Hear(&r);
  size_t start = 0;
  for (size_t end : ends) {
    {
      std::lock_guard<std::mutex> hold(r.lock);
      r.limit = end;
    }
    RunTasks(static_cast<int>(std::min(end - start, lanes)), Lane, &r);
    CommitConversionBatch(r.batch);
    Hear(&r);
    start = end;
  }
  EndConversionBatch(r.batch);
  Hear(&r);
}
