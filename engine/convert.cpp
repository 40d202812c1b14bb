// Converting one file.
#include "engine/convert.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "smf/midifile.h"

namespace {

// What stopped a merge before its output could be written.
enum class MergeFailure { None, TimeRange, Write };

// A live track in the merge's heap, with the order of its next event.
struct HeapEntry {
  uint64_t order;  // the event's order as one number: the lower is taken first
  int track;  // the track index
};

// State of one conversion, for one call only.
struct Conversion {
  MidiEvent events[MaxTracks];  // each track's next event
  uint32_t lastTime[MaxTracks];  // time of the track's previous event, to see a time that wrapped
  HeapEntry heap[MaxTracks];  // the live tracks, ordered so that heap[0] holds the event to take next
  int heapSize;  // number of live tracks
  uint32_t target;  // target resolution in effect
  uint32_t division;  // the source's division
};

// A source time on the target's scale. Scaling absolute times, not intervals, keeps the song's timing exact.
uint64_t Scale(const Conversion* c, uint32_t time) {
  return static_cast<uint64_t>(time) * c->target / c->division;
}

const char* OpenErrorMessage(MidiOpenError error) {
  switch (error) {
    case MidiOpenError::Incomplete: return MsgIncomplete;
    case MidiOpenError::TooManyTracks: return MsgTooManyTracks;
    default: return MsgNotFound;
  }
}

// The order of a track's next event as one number: its time, then at equal times a system exclusive
// or meta event first, the one of the highest track; among channel messages the lowest track's.
uint64_t OrderOf(const MidiEvent& e, int track) {
  const bool channel = e.kind == Channel;
  return (static_cast<uint64_t>(e.time) << 32) | (channel ? 0x200u : 0u) | static_cast<uint32_t>(channel ? track : 255 - track);
}

void SiftDown(Conversion* c) {
  HeapEntry* h = c->heap;
  const int n = c->heapSize;
  const HeapEntry moving = h[0];
  int at = 0;
  for (;;) {
    int child = 2 * at + 1;
    if (child >= n) break;
    child += child + 1 < n && h[child + 1].order < h[child].order ? 1 : 0;
    if (h[child].order >= moving.order) break;
    h[at] = h[child];
    at = child;
  }
  h[at] = moving;
}

void SiftUp(Conversion* c, int at) {
  HeapEntry* h = c->heap;
  const HeapEntry moving = h[at];
  while (at > 0 && moving.order < h[(at - 1) / 2].order) {
    h[at] = h[(at - 1) / 2];
    at = (at - 1) / 2;
  }
  h[at] = moving;
}

// Reads a track's next event; false when the track has none left. A time that went back wrapped past 32 bits.
bool ReadTrack(Conversion* c, MidiFile* in, int track, bool* wrapped) {
  MidiEvent* e = &c->events[track];
  if (!ReadNextEvent(in, track, e)) return false;
  if (e->time < c->lastTime[track]) *wrapped = true;
  c->lastTime[track] = e->time;
  return true;
}

// Merges every track into track 0 of out by time; the End of Track stands at the latest time reached.
// Each step takes the first event of the live tracks, which a heap keeps at hand.
MergeFailure MergeTracks(Conversion* c, MidiFile* in, MidiFile* out) {
  bool wrapped = false;
  uint32_t endTime = 0;
  c->heapSize = 0;
  for (int i = 0; i < MaxTracks && IsValidTrack(in, i); ++i) {
    c->lastTime[i] = 0;
    if (!ReadTrack(c, in, i, &wrapped)) continue;
    c->heap[c->heapSize] = {OrderOf(c->events[i], i), i};
    SiftUp(c, c->heapSize++);
  }
  if (wrapped) return MergeFailure::TimeRange;
  uint32_t writtenTime = 0;
  uint64_t writtenScaled = 0;
  while (c->heapSize > 0) {
    const int chosen = c->heap[0].track;
    const MidiEvent* e = &c->events[chosen];
    if (e->time > endTime) endTime = e->time;
    // The output gets one End of Track of its own.
    if (!(e->kind == Meta && e->metaType == 0x2F)) {
      const uint64_t scaled = e->time == writtenTime ? writtenScaled : Scale(c, e->time);
      const uint64_t delta = scaled - writtenScaled;
      if (delta > MaxDelta) return MergeFailure::TimeRange;
      if (!WriteTrackEvent(out, 0, e->length, e->data, static_cast<uint32_t>(delta))) return MergeFailure::Write;
      writtenTime = e->time;
      writtenScaled = scaled;
    }
    if (ReadTrack(c, in, chosen, &wrapped)) c->heap[0].order = OrderOf(*e, chosen);
    else c->heap[0] = c->heap[--c->heapSize];
    if (wrapped) return MergeFailure::TimeRange;
    SiftDown(c);
  }
  const uint64_t endDelta = Scale(c, endTime) - writtenScaled;
  if (endDelta > MaxDelta) return MergeFailure::TimeRange;
  if (!WriteEndOfTrack(out, 0, static_cast<uint32_t>(endDelta))) return MergeFailure::Write;
  return MergeFailure::None;
}

// The line of a source that cannot be converted at all, or null when it can.
const char* RefusalOf(const MidiFile* in, uint32_t flags) {
  if (in->format > 1) return MsgFormat2;
  if (in->division == 0) return MsgNoDivision;
  if ((in->division & 0x8000) != 0 && (flags & KeepSourceResolution) == 0) return MsgTimeCode;
  return nullptr;
}

}  // namespace

ConversionOutcome ConvertFile(const char* destination, const char* source, uint32_t target, uint32_t flags) {
  Conversion* c = static_cast<Conversion*>(malloc(sizeof(Conversion)));
  if (c == nullptr) return {ConversionResult::Refused, MsgNotFound, source};
  for (MidiEvent& e : c->events) InitEvent(&e);
  MidiOpenError openError = MidiOpenError::None;
  MidiFile* in = OpenMidiFile(source, &openError);
  const char* refusal = nullptr;
  ConversionOutcome outcome{ConversionResult::Converted, MsgSuccess, source};
  if (in == nullptr) {
    outcome = {ConversionResult::Refused, OpenErrorMessage(openError), source};
  } else if ((refusal = RefusalOf(in, flags)) != nullptr) {
    outcome = {ConversionResult::Refused, refusal, source};
  } else {
    c->division = in->division;
    c->target = (flags & KeepSourceResolution) != 0 ? in->division : target;
    MidiFile* out = CreateMidiFile(destination, static_cast<uint16_t>(c->target), 0);
    // Room for the whole output at once: events regain their status bytes and deltas may grow.
    const uint64_t estimate = static_cast<uint64_t>(in->imageSize) / 2 * 3 + TrackBufferStep;
    if (out != nullptr) ReserveTrackCapacity(out, 0, static_cast<uint32_t>(estimate < 0x7FFFFFFFu ? estimate : 0x7FFFFFFFu));
    if (out == nullptr) {
      outcome = {ConversionResult::NotWritten, MsgCannotWrite, destination};
    } else {
      MergeFailure failure = MergeTracks(c, in, out);
      if (failure == MergeFailure::TimeRange) {
        FreeMidiFile(out);
        outcome = {ConversionResult::Refused, MsgTimeRange, source};
      } else if (failure == MergeFailure::Write || !CloseMidiFile(out, 1)) {
        if (failure == MergeFailure::Write) FreeMidiFile(out);
        outcome = {ConversionResult::NotWritten, MsgCannotWrite, destination};
      }
    }
  }
  FreeMidiFile(in);
  for (MidiEvent& e : c->events) FreeEvent(&e);
  free(c);
  return outcome;
}

void FormatStatusLine(char* out, size_t size, const char* format, const char* path) {
  if (size == 0) return;
  char name[MAX_PATH];
  FileNameFromPath(name, path != nullptr ? path : "");
  const char* mark = strstr(format, "%s");
  size_t head = mark != nullptr ? static_cast<size_t>(mark - format) : strlen(format);
  size_t n = 0;
  auto append = [&](const char* text, size_t count) {
    size_t room = size - 1 - n;
    if (count > room) count = room;
    memcpy(out + n, text, count);
    n += count;
  };
  append(format, head);
  if (mark != nullptr) {
    append(name, strlen(name));
    append(mark + 2, strlen(mark + 2));
  }
  out[n] = 0;
}

int SnapResolution(int32_t requested) {
  // Wider than any distance, so that even the most negative request snaps to 48.
  int64_t bestDistance = INT64_MAX;
  int result = requested;
  for (int candidate : SupportedResolutions) {
    int64_t distance = static_cast<int64_t>(candidate) - requested;
    if (distance < 0) distance = -distance;
    if (distance < bestDistance) {
      bestDistance = distance;
      result = candidate;
    }
  }
  return result;
}

void FileNameFromPath(char* dest, const char* path) {
  const char* cut = strrchr(path, '/');
  if (cut == nullptr) cut = strrchr(path, '\\');
  if (cut == nullptr) cut = strrchr(path, ':');
  const char* name = cut != nullptr ? cut + 1 : path;
  size_t n = strlen(name);
  if (n > MAX_PATH - 1) n = MAX_PATH - 1;
  memcpy(dest, name, n);
  dest[n] = 0;
}
