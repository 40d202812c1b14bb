// The claims and held outputs of one run, for the runner (engine/runner.h): outputs held written and
// made durable together, in groups of at most about a second or a few thousand files, then put in
// place; no output of the run is written twice; and every outcome is reported in the order of the
// jobs, each once it is final. Jobs may be converted on several threads at once.
#pragma once
#include <cstddef>

#include "engine/convert.h"
#include "platform/file_stamp.h"

// Hears each job's final outcome, in job order; it is called by one thread at a time.
typedef void (*OutcomeReady)(void* context, size_t job, const ConversionOutcome* outcome);

struct ConversionBatch;

// Starts a run of jobs numbered from 0; ready hears each final outcome; null without memory.
ConversionBatch* BeginConversionBatch(size_t count, OutcomeReady ready, void* context);
// Claims a destination for a job by a key naming its file; 0 when an earlier claim of the run holds
// it: the job is then settled with the line naming its source, the destination and the earlier source.
int ClaimDestination(ConversionBatch* batch, size_t job, const char* key, const char* destination, const char* source);
// Whether a key is claimed by a job of the run (a source that is some job's destination is read only
// once that output is in place: CommitConversionBatch first).
int IsClaimed(ConversionBatch* batch, const char* key);
// Settles a job without converting it: its outcome as the caller found it (the texts must outlive the batch).
void SettleJob(ConversionBatch* batch, size_t job, const ConversionOutcome* outcome);
// Converts a job (from any thread); a written output is held until its group is committed. A song
// that failed for memory is converted once more alone. beneath: the folder the output must stay below, or null;
// figures: where the song's report figures go, or null; listed: the file the source must be, or null.
// A dry run's outcome is final at once.
void ConvertJob(ConversionBatch* batch, size_t job, const char* destination, const char* source, uint32_t target,
                uint32_t flags, const char* beneath = nullptr, SongFigures* figures = nullptr, const FileIdentity* listed = nullptr);
// Puts every held output in place now (after its content is durable) and reports what is then final.
void CommitConversionBatch(ConversionBatch* batch);
// Commits what is held, reports every outcome (jobs never settled count as not written) and frees the batch.
void EndConversionBatch(ConversionBatch* batch);
