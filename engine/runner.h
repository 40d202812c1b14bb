// The run of a list of conversions, for both programs: the jobs taken as the caller finds them,
// each destination claimed once in job order (an existing file by its identity, else by its path
// as opening it resolves), a source that is an earlier job's destination read only once that
// output is in place, the conversions spread over the process's one pool of workers, the outputs
// put in place in groups, and every outcome heard in job order on the thread that started the run.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/convert.h"

// One job of a run.
struct RunJob {
  const char* source;  // the file to convert
  const char* destination;  // where its output goes: the source's own path replaces the source
  const char* beneath;  // the folder the destination must stay below (-o DIR, or an in-place target's folder), or null
  ConversionOutcome settled;  // with decided, the outcome the caller found without converting
  bool decided;  // the job is not converted: settled is its outcome
  const FileIdentity* listed = nullptr;  // the file a walk listed as the source, which it must still be when opened, or null
};

// Hands the run its next job into *job and returns 1, or returns 0 when there is none left; the texts
// need last only until the next call. Called on the thread that started the run.
typedef int (*RunNext)(void* context, RunJob* job);

// Hears one job's final outcome; called in job order, on the thread that called RunConversions.
typedef void (*RunHeard)(void* context, size_t job, const ConversionOutcome* outcome);

// Hears, just before a job's outcome, its source and the figures its report row gives (taken once its song was read).
typedef void (*RunRow)(void* context, size_t job, const char* source, const ConversionOutcome* outcome, const SongFigures* figures);

// What every job of a run is converted with, and who hears the outcomes.
struct RunOptions {
  uint32_t target;  // the resolution, unless flags hold KeepSourceResolution
  uint32_t flags;  // KeepSourceResolution and the file layer's ReplaceNewOnly and ReplaceRefuseSource
  int workers;  // conversions at a time at most (at least 1); the pool's budget of threads holds for them and their slices
  RunHeard heard;  // hears each outcome
  void* context;  // for heard, row and between
  RunRow row = nullptr;  // hears each job's report row, or null for no report
  void (*between)(void* context) = nullptr;  // called on the caller's thread after each job it converts, or null
};

// Converts the jobs next hands, as it hands them (a bounded number of them in flight), and returns
// once every outcome was heard.
void RunConversionStream(RunNext next, void* source, const RunOptions* options);
// Converts jobs[0..count) and returns once every outcome was heard; the jobs' texts must outlive it.
void RunConversions(const RunJob* jobs, size_t count, const RunOptions* options);
