// Merging a song's tracks by time into the one track of an output, rescaled: on one core, or for
// a long song in time slices merged side by side on several cores and joined in order, with the
// same bytes as the merge on one core.
#pragma once
#include <cstdint>

#include "smf/midifile.h"

// What came of a merge.
enum class MergeResult : uint8_t {
  Done,  // every event written, and the End of Track
  TimeRange,  // a time went past 32 bits, or a delta past what four bytes hold
  WriteFailed,  // the output could not be written (out->failure tells why)
  Changed,  // the source shrank while it was read
  NoMemory,  // no memory for the merge's own state
};

// Merges every track of in into track 0 of out at target ticks per quarter note (the source's
// division is the unit of its times), ending it with one End of Track at the latest time reached.
MergeResult MergeIntoTrack(MidiFile* in, MidiFile* out, uint32_t target);
// Songs of at least this many bytes of track data are merged in slices on the worker pool when its
// budget is above one thread (0: never); evenOnOneCore slices them at a budget of one as well (tests).
void SetSliceThreshold(uint64_t bytes, bool evenOnOneCore = false);
