// Converting one file.
#include "engine/convert.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "smf/midifile.h"

namespace {

// What stopped a merge before its output could be written.
enum class MergeFailure { None, TimeRange, Write };

// State of one conversion, for one call only.
struct Conversion {
  MidiEvent events[MaxTracks];  // each track's next event
  bool live[MaxTracks];  // the track may still deliver events
  bool needsRead[MaxTracks];  // its event must be refilled before the next comparison
  uint32_t lastTime[MaxTracks];  // time of the track's previous event, to see a time that wrapped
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

// Merges every track into track 0 of out by time; the End of Track stands at the latest time reached.
MergeFailure MergeTracks(Conversion* c, MidiFile* in, MidiFile* out) {
  int liveCount = MaxTracks;
  uint32_t mergeTime = 0;
  uint32_t writtenTime = 0;
  uint32_t endTime = 0;
  for (int i = 0; i < MaxTracks; ++i) {
    c->live[i] = true;
    c->needsRead[i] = true;
    c->lastTime[i] = 0;
  }
  while (liveCount > 0) {
    uint32_t best = 0xFFFFFFFFu;
    int chosen = -1;
    for (int i = 0; i < MaxTracks; ++i) {
      MidiEvent* e = &c->events[i];
      if (c->live[i] && c->needsRead[i]) {
        if (ReadNextEvent(in, i, e)) {
          c->needsRead[i] = false;
          if (e->time < c->lastTime[i]) return MergeFailure::TimeRange;  // the track's time passed 2^32
          c->lastTime[i] = e->time;
          if (e->time > endTime) endTime = e->time;
        } else {
          c->live[i] = false;
          --liveCount;
        }
      }
      if (!c->live[i]) continue;
      uint32_t d = e->time - mergeTime;
      if (chosen < 0 || d < best || (d == best && e->kind != Channel)) {
        best = d;
        chosen = i;
      }
    }
    if (chosen < 0) break;
    mergeTime += best;
    MidiEvent* e = &c->events[chosen];
    c->needsRead[chosen] = true;
    if (e->kind == Meta && e->metaType == 0x2F) continue;  // the output gets one End of Track of its own
    uint64_t delta = Scale(c, e->time) - Scale(c, writtenTime);
    if (delta > MaxDelta) return MergeFailure::TimeRange;
    if (!WriteTrackEvent(out, 0, e->length, e->data, static_cast<uint32_t>(delta))) return MergeFailure::Write;
    writtenTime = e->time;
  }
  uint64_t endDelta = Scale(c, endTime) - Scale(c, writtenTime);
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

int ConvertMidiFile(const char* destination, const char* source, uint32_t target, uint32_t flags, HWND statusList,
                    int* converted) {
  if (converted != nullptr) *converted = 0;
  Conversion* c = static_cast<Conversion*>(malloc(sizeof(Conversion)));
  if (c == nullptr) {
    ReportStatus(flags, statusList, MsgNotFound, source);
    return 1;
  }
  for (MidiEvent& e : c->events) InitEvent(&e);
  MidiOpenError openError = MidiOpenError::None;
  MidiFile* in = OpenMidiFile(source, &openError);
  MidiFile* out = nullptr;
  const char* refusal = nullptr;
  if (in == nullptr) {
    ReportStatus(flags, statusList, OpenErrorMessage(openError), source);
  } else if ((refusal = RefusalOf(in, flags)) != nullptr) {
    ReportStatus(flags, statusList, refusal, source);
  } else {
    c->division = in->division;
    c->target = (flags & KeepSourceResolution) != 0 ? in->division : target;
    out = CreateMidiFile(destination, static_cast<uint16_t>(c->target), 0);
    if (out == nullptr) {
      ReportStatus(flags, statusList, MsgCannotWrite, destination);
    } else {
      MergeFailure failure = MergeTracks(c, in, out);
      if (failure == MergeFailure::TimeRange) {
        FreeMidiFile(out);
        ReportStatus(flags, statusList, MsgTimeRange, source);
      } else if (failure == MergeFailure::Write || !CloseMidiFile(out, 1)) {
        if (failure == MergeFailure::Write) FreeMidiFile(out);
        ReportStatus(flags, statusList, MsgCannotWrite, destination);
      } else {
        if (converted != nullptr) *converted = 1;
        ReportStatus(flags, statusList, MsgSuccess, source);
      }
    }
  }
  FreeMidiFile(in);
  for (MidiEvent& e : c->events) FreeEvent(&e);
  free(c);
  return 1;
}

void ReportStatus(uint32_t flags, HWND statusList, const char* format, const char* path) {
  char name[MAX_PATH];
  FileNameFromPath(name, path != nullptr ? path : "");
  char line[520];
  const char* mark = strstr(format, "%s");
  size_t head = mark != nullptr ? static_cast<size_t>(mark - format) : strlen(format);
  size_t n = 0;
  auto append = [&](const char* text, size_t count) {
    size_t room = sizeof line - 1 - n;
    if (count > room) count = room;
    memcpy(line + n, text, count);
    n += count;
  };
  append(format, head);
  if (mark != nullptr) {
    append(name, strlen(name));
    append(mark + 2, strlen(mark + 2));
  }
  line[n] = 0;
  if ((flags & ReportToListBox) != 0) SendMessageA(statusList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line));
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
