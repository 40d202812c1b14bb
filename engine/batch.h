// The claims and held outputs of one run, for the runner (engine/runner.h): outputs held written and
// made durable together, in groups of at most about a second or a few hundred files (a few groups
// in flight at once, put in place in order), then put in place; no output of the run is written twice; and every outcome is reported in the order of the
// jobs, each once it is final. Jobs may be converted on several threads at once. What a run keeps
// of its jobs once they are reported is a few fixed-size entries each, so that a run of any length
// holds little more than the jobs in flight.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/convert.h"
#include "platform/file_stamp.h"

// Hears each job's final outcome, in job order; it is called by one thread at a time.
typedef void (*OutcomeReady)(void* context, size_t job, const ConversionOutcome* outcome);

struct ConversionBatch;

// What a file is claimed by: an existing file exactly, by its identity, or a place where none is yet,
// by a 128-bit hash of its resolved path.
struct ClaimKey {
  bool isFile;  // high and low are the file's device and inode, not a path's hash
  uint64_t high, low;  // the identity, or the hash
};

// Starts a run of jobs numbered from 0, handed in order (each claimed or settled before the next);
// ready hears each final outcome.
ConversionBatch* BeginConversionBatch(OutcomeReady ready, void* context);
// The key of an existing file.
ClaimKey ClaimKeyOfFile(const FileIdentity* id);
// The key of a place where no file is, by its resolved path.
ClaimKey ClaimKeyOfPlace(const char* resolved);
// Claims a destination for a job by its key; 0 when an earlier claim of the run holds it (an output
// of the run now in place holds its job's claim): the job is then settled with the line naming its
// source, the destination and the earlier source.
int ClaimDestination(ConversionBatch* batch, size_t job, const ClaimKey* key, const char* destination, const char* source);
// Whether a source's key is claimed by a job of the run whose output is not in place yet (such a
// source is read only once that output is: CommitConversionBatch first).
int IsClaimed(ConversionBatch* batch, const ClaimKey* key);
// Settles a job without converting it: its outcome as the caller found it (the texts must last until it is reported).
void SettleJob(ConversionBatch* batch, size_t job, const ConversionOutcome* outcome);
// Converts a job (from any thread); a written output is held until its group is committed. A song
// that failed for memory is converted once more alone. beneath: the folder the output must stay below, or null;
// figures: where the song's report figures go, or null; listed: the file the source must be, or null.
// A dry run's outcome is final at once.
void ConvertJob(ConversionBatch* batch, size_t job, const char* destination, const char* source, uint32_t target,
                uint32_t flags, const char* beneath = nullptr, SongFigures* figures = nullptr, const FileIdentity* listed = nullptr);
// Tells the run that every job has been handed to a conversion: what is held goes for commit as
// soon as no conversion is in progress, beside the groups in flight rather than after them.
void NoMoreJobs(ConversionBatch* batch);
// Puts every held output in place now (after its content is durable) and reports what is then final.
void CommitConversionBatch(ConversionBatch* batch);
// Commits what is held, reports every outcome (jobs never settled count as not written) and frees the batch.
void EndConversionBatch(ConversionBatch* batch);
