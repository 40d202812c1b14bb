// What a conversion does to a song, in one pass over its events: each event's time in the output
// is its absolute time scaled and rounded down, both tempo maps are walked forward as their tempo
// events come (the output's at the scaled times), and the note-ons still waiting for their
// note-off are kept per channel and key in one pool that only grows. Most songs keep their tempos
// in the first track and each key in one track: they are read track by track. Any other is read
// in the order the merge writes it, from a heap of the tracks (a song found to need it midway is
// read again that way).
#include "engine/report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Microseconds per quarter note before any tempo event.
constexpr uint32_t DefaultTempo = 500000;
constexpr int Channels = 16;
constexpr int Keys = 128;
// The end of a list of pending note-ons.
constexpr uint32_t NoNote = UINT32_MAX;
// The first room of the pool of pending note-ons.
constexpr uint32_t FirstPoolSize = 256;
constexpr uint8_t NoteOff = 0x80;
constexpr uint8_t NoteOn = 0x90;
constexpr uint8_t TempoType = 0x51;
constexpr uint8_t EndOfTrackType = 0x2F;
constexpr uint8_t PortType = 0x21;
constexpr uint8_t DeviceNameType = 0x09;
constexpr double MicrosecondsPerMillisecond = 1000.0;
// The start and step of the hash of a device name (64-bit FNV-1a).
constexpr uint64_t NameHashStart = 14695981039346656037ull;
constexpr uint64_t NameHashStep = 1099511628211ull;

// A tempo map walked forward in time: where it last changed and the tempo since. Times are kept
// as microseconds times the ticks per quarter note: whole numbers, exact below 2^53 (songs of
// years).
struct TempoClock {
  uint64_t changedAt;  // the tick of the last change
  double scaledAtChange;  // the time at changedAt, in microseconds times the ticks per quarter note
  uint32_t tempo;  // microseconds per quarter note since
};

double ClockAt(const TempoClock* c, uint64_t tick) { return c->scaledAtChange + static_cast<double>(tick - c->changedAt) * c->tempo; }

void ChangeTempo(TempoClock* c, uint64_t tick, uint32_t tempo) {
  c->scaledAtChange = ClockAt(c, tick);
  c->changedAt = tick;
  c->tempo = tempo;
}

// A note-on waiting for its note-off.
struct PendingNote {
  uint32_t time;  // its tick in the source
  uint32_t next;  // the next note-on of its channel and key, or NoNote
};

// A track in the heap, with the order of its next event.
struct Live {
  uint64_t order;  // the event's place as one number: the lower is taken first
  int track;  // the track index
};

// What one track holds besides its reading: the port it declared.
struct TrackState {
  uint32_t before;  // the time of its last event, to see a time wrap
  uint64_t port;  // the port declared by its last port event, 0 while none
  uint64_t device;  // the hash of the device its last device name named, 0 while none
  uint64_t lastWritten;  // pass by track: the scaled time of its last event, or NoTime when a gap of its own is too long
};

// No time: a track whose own gaps do not fit the output's deltas.
constexpr uint64_t NoTime = UINT64_MAX;

// A tempo change of the first track, with both clocks where it happens.
struct TempoChange {
  uint32_t time;  // its tick in the source
  TempoClock source, output;  // the clocks just after it
};

// The state of one measure, all of it reachable from here (the reading may end at any point).
struct Measure {
  const MidiFile* in;  // the source
  SongFigures* figures;  // what is filled
  uint64_t target, division;  // the output's ticks per quarter note and the source's
  double perTarget, perDivision;  // 1 / target and 1 / division
  bool keep;  // the output's times are the source's
  MidiTrack* cursor;  // each track's reading, copies of the record's
  EventView* events;  // each track's next event
  Live* heap;  // the tracks with an event left, earliest first
  TrackState* tracks;  // per track
  PendingNote* pool;  // the pending note-ons; owned
  TempoChange* changes;  // pass by track: the first track's tempo changes, in order; owned
  uint32_t changeCount, changeCapacity;  // changes held and allocated
  uint32_t poolSize, poolCapacity;  // entries used (the free list aside) and allocated
  uint32_t freeList;  // pool entries to reuse, or NoNote
  uint32_t first[Channels * Keys], last[Channels * Keys];  // each key's pending note-ons, oldest first
  uint64_t channelPort[Channels], channelDevice[Channels];  // the declarations a channel was first used under
  bool channelDeclared[Channels];  // channelPort and channelDevice hold them
  MeasureResult result;  // what came of it
};

// The order of an event among the tracks': its time; at one time system exclusive and meta events
// first, then channel messages, each in track order.
uint64_t OrderOf(const EventView& e, int track) {
  const uint32_t t = static_cast<uint32_t>(track);
  return (static_cast<uint64_t>(e.time) << 32) | (e.kind == Channel ? 0x10000u | t : t);
}

void SiftDown(Live* h, int n) {
  const Live moving = h[0];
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

void SiftUp(Live* h, int at) {
  const Live moving = h[at];
  while (at > 0 && moving.order < h[(at - 1) / 2].order) {
    h[at] = h[(at - 1) / 2];
    at = (at - 1) / 2;
  }
  h[at] = moving;
}

// The payload of a meta event and its length, or null when its length does not decode.
const uint8_t* MetaPayload(const EventView& e, uint32_t* length) {
  const uint8_t* end = e.bytes + e.length;
  const uint8_t* p = ReadVarLen(e.bytes + 2, end, length);
  if (p == nullptr || *length > static_cast<uint64_t>(end - p)) return nullptr;
  return p;
}

bool Pend(Measure* m, int key, uint32_t time) {
  uint32_t at = m->freeList;
  if (at != NoNote) {
    m->freeList = m->pool[at].next;
  } else {
    if (m->poolSize == m->poolCapacity) {
      const uint32_t capacity = m->poolCapacity == 0 ? FirstPoolSize : m->poolCapacity * 2;
      PendingNote* grown = static_cast<PendingNote*>(realloc(m->pool, capacity * sizeof(PendingNote)));
      if (grown == nullptr) return false;
      m->pool = grown;
      m->poolCapacity = capacity;
    }
    at = m->poolSize++;
  }
  m->pool[at] = {time, NoNote};
  if (m->first[key] == NoNote) m->first[key] = at;
  else m->pool[m->last[key]].next = at;
  m->last[key] = at;
  return true;
}

// The oldest pending note-on of a key, taken off its list; false when none waits.
bool Unpend(Measure* m, int key, uint32_t* time) {
  const uint32_t at = m->first[key];
  if (at == NoNote) return false;
  *time = m->pool[at].time;
  m->first[key] = m->pool[at].next;
  m->pool[at].next = m->freeList;
  m->freeList = at;
  return true;
}

// An event's time in the output: its time scaled and rounded down, as the merge scales it. The
// quotient is taken by a multiplication, near enough to be set right by one step: a division per
// event would cost more than the rest of the figures.
uint64_t Scaled(const Measure* m, uint32_t time) {
  if (m->keep) return time;
  const uint64_t x = time * m->target;
  uint64_t q = static_cast<uint64_t>(static_cast<int64_t>(static_cast<double>(x) * m->perDivision));
  if (q * m->division > x) --q;
  else if ((q + 1) * m->division <= x) ++q;
  return q;
}

// A channel used under other declarations than it was first used under is a conflict.
void UseChannel(Measure* m, int channel, const TrackState* track) {
  if (track->port == 0 && track->device == 0) return;
  if (!m->channelDeclared[channel]) {
    m->channelDeclared[channel] = true;
    m->channelPort[channel] = track->port;
    m->channelDevice[channel] = track->device;
  } else if (m->channelPort[channel] != track->port || m->channelDevice[channel] != track->device) {
    m->figures->portConflict = true;
  }
}

// The tempo of a tempo event, false for one too short to hold it.
bool TempoOf(const EventView& e, uint32_t* tempo) {
  uint32_t length = 0;
  const uint8_t* p = MetaPayload(e, &length);
  if (p == nullptr || length < 3) return false;
  *tempo = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
  return true;
}

// Takes one event other than a tempo or End of Track into the figures, with the clocks standing
// at its time; false when memory ran out, or (with owned) when a key is played by a second track.
bool Take(Measure* m, const EventView& e, int track, uint64_t scaled, const TempoClock* source, const TempoClock* output,
          uint16_t* owner, double* shiftSum) {
  SongFigures* f = m->figures;
  TrackState* state = &m->tracks[track];
  if (e.kind == Meta) {
    uint32_t length = 0;
    const uint8_t* p = MetaPayload(e, &length);
    if (p == nullptr) return true;
    if (e.metaType == PortType && length >= 1) {
      state->port = 0x100u | p[0];
    } else if (e.metaType == DeviceNameType) {
      uint64_t hash = NameHashStart;
      // The hash wraps past 64 bits on purpose: the multiplication says so, for the overflow checks.
      for (uint32_t i = 0; i < length; ++i) __builtin_mul_overflow(hash ^ p[i], NameHashStep, &hash);
      state->device = hash | 1;
    }
    return true;
  }
  if (e.kind != Channel || e.bytes[0] >= 0xF0) return true;  // system exclusive, or a system message
  const int channel = e.bytes[0] & 0x0F;
  const uint8_t status = static_cast<uint8_t>(e.bytes[0] & 0xF0);
  UseChannel(m, channel, state);
  if (status != NoteOn && status != NoteOff) return true;
  const int key = channel * Keys + (e.bytes[1] & 0x7F);
  if (owner != nullptr) {
    // Notes of one key from two tracks pair in the merged order only.
    const uint16_t self = static_cast<uint16_t>(track + 1);
    if (owner[key] == 0) owner[key] = self;
    if (owner[key] != self) return false;
  }
  if (status == NoteOn && e.bytes[2] > 0) {
    ++f->notes;
    if (!m->keep) {
      // In microseconds; kept so until the end.
      const double shift = std::fabs(ClockAt(source, e.time) * m->perDivision - ClockAt(output, scaled) * m->perTarget);
      if (shift > f->maxShiftMs) f->maxShiftMs = shift;
      *shiftSum += shift;
    }
    if (!Pend(m, key, e.time)) {
      m->result = MeasureResult::NoMemory;
      return false;
    }
    return true;
  }
  uint32_t on = 0;
  if (Unpend(m, key, &on) && on != e.time && Scaled(m, on) == scaled) ++f->zeroLengthNotes;
  return true;
}

// Reads a track's next event; false at the track's end. A time that goes back went past 32 bits,
// which the merge refuses.
bool Advance(Measure* m, int track) {
  const uint32_t before = m->tracks[track].before;
  if (!ReadNextEventView(&m->cursor[track], &m->events[track])) return false;
  if (m->events[track].time < before) m->result = MeasureResult::TimeRange;
  m->tracks[track].before = m->events[track].time;
  return true;
}

// Starts every figure and state afresh.
void Restart(Measure* m) {
  SongFigures* f = m->figures;
  f->events = f->notes = f->zeroLengthNotes = 0;
  f->maxShiftMs = f->meanShiftMs = 0;
  f->portConflict = false;
  m->poolSize = 0;
  m->freeList = NoNote;
  for (int k = 0; k < Channels * Keys; ++k) m->first[k] = m->last[k] = NoNote;
  for (int c = 0; c < Channels; ++c) m->channelDeclared[c] = false;
  for (int t = 0; t < m->in->trackSlots; ++t) {
    m->cursor[t] = m->in->tracks[t];
    m->tracks[t] = {0, 0, 0, 0};
  }
  m->changeCount = 0;
}

// What the pass track by track found.
enum class TrackPass : uint8_t { Done, NeedsMerge, Stopped };

// Keeps a tempo change of the first track; false without memory.
bool KeepChange(Measure* m, const TempoChange& change) {
  if (m->changeCount == m->changeCapacity) {
    const uint32_t capacity = m->changeCapacity == 0 ? FirstPoolSize : m->changeCapacity * 2;
    TempoChange* grown = static_cast<TempoChange*>(realloc(m->changes, capacity * sizeof(TempoChange)));
    if (grown == nullptr) {
      m->result = MeasureResult::NoMemory;
      return false;
    }
    m->changes = grown;
    m->changeCapacity = capacity;
  }
  m->changes[m->changeCount++] = change;
  return true;
}

// The common song, measured track by track without merging: its tempo events all in the first
// track, each key played by one track, and one track whose gaps alone fit the output's deltas.
// Anything else needs the merged order.
TrackPass MeasureByTrack(Measure* m, double* shiftSum, uint32_t* endTime) {
  uint16_t owner[Channels * Keys] = {};
  for (int t = 0; t < m->in->trackSlots; ++t) {
    TempoClock source = {0, 0, DefaultTempo}, output = {0, 0, DefaultTempo};
    uint32_t next = 0, before = 0, latest = *endTime;
    uint64_t last = 0, events = 0;
    bool gapsFit = true;
    // The reading and the figures it moves are kept in locals, stored once per track.
    MidiTrack cursor = m->cursor[t];
    EventView e;
    while (ReadNextEventView(&cursor, &e)) {
      if (e.time < before) {
        m->result = MeasureResult::TimeRange;  // past 32 bits: the merge refuses it
        return TrackPass::Stopped;
      }
      before = e.time;
      if (e.time > latest) latest = e.time;
      const bool meta = e.kind == Meta;
      if (meta && e.metaType == EndOfTrackType) continue;
      const uint64_t scaled = Scaled(m, e.time);
      if (scaled - last > MaxDelta) gapsFit = false;
      last = scaled;
      ++events;
      uint32_t tempo = 0;
      if (meta && e.metaType == TempoType && TempoOf(e, &tempo)) {
        if (t != 0) return TrackPass::NeedsMerge;
        ChangeTempo(&source, e.time, tempo);
        ChangeTempo(&output, scaled, tempo);
        if (!KeepChange(m, {e.time, source, output})) return TrackPass::Stopped;
        continue;
      }
      // The first track's changes up to this time; a change at this very time moves nothing yet.
      if (t != 0) {
        while (next < m->changeCount && m->changes[next].time <= e.time) {
          source = m->changes[next].source;
          output = m->changes[next].output;
          ++next;
        }
      }
      if (!Take(m, e, t, scaled, &source, &output, owner, shiftSum)) return m->result == MeasureResult::Done ? TrackPass::NeedsMerge : TrackPass::Stopped;
    }
    m->figures->events += events;
    *endTime = latest;
    m->tracks[t].lastWritten = gapsFit ? last : NoTime;
  }
  // Some track whose own gaps fit, the End of Track's included, keeps every merged gap as short.
  const uint64_t end = Scaled(m, *endTime);
  bool fits = m->in->trackSlots == 0;
  for (int t = 0; t < m->in->trackSlots; ++t) fits = fits || (m->tracks[t].lastWritten != NoTime && end - m->tracks[t].lastWritten <= MaxDelta);
  return fits ? TrackPass::Done : TrackPass::NeedsMerge;
}

// Any song, its events taken in the merge's order from a heap of the tracks.
void MeasureMerged(Measure* m, double* shiftSum, uint32_t* endTime) {
  const int count = m->in->trackSlots;
  int n = 0;
  for (int t = 0; t < count; ++t) {
    if (!Advance(m, t)) continue;
    m->heap[n] = {OrderOf(m->events[t], t), t};
    SiftUp(m->heap, n++);
  }
  TempoClock source = {0, 0, DefaultTempo}, output = {0, 0, DefaultTempo};
  uint64_t lastScaled = 0;
  while (n > 0 && m->result == MeasureResult::Done) {
    const int t = m->heap[0].track;
    const EventView& e = m->events[t];
    if (e.time > *endTime) *endTime = e.time;
    if (!(e.kind == Meta && e.metaType == EndOfTrackType)) {
      const uint64_t scaled = Scaled(m, e.time);
      if (scaled - lastScaled > MaxDelta) {
        m->result = MeasureResult::TimeRange;
        return;
      }
      lastScaled = scaled;
      ++m->figures->events;
      uint32_t tempo = 0;
      if (e.kind == Meta && e.metaType == TempoType && TempoOf(e, &tempo)) {
        ChangeTempo(&source, e.time, tempo);
        ChangeTempo(&output, scaled, tempo);
      } else if (!Take(m, e, t, scaled, &source, &output, nullptr, shiftSum)) {
        return;
      }
    }
    if (Advance(m, t)) {
      m->heap[0].order = OrderOf(m->events[t], t);
    } else {
      m->heap[0] = m->heap[--n];
    }
    SiftDown(m->heap, n);
  }
  // The output's one End of Track comes at the latest time of any event.
  if (m->result == MeasureResult::Done && Scaled(m, *endTime) - lastScaled > MaxDelta) m->result = MeasureResult::TimeRange;
}

void MeasureSong(void* context) {
  Measure* m = static_cast<Measure*>(context);
  double shiftSum = 0;
  uint32_t endTime = 0;
  Restart(m);
  const TrackPass pass = MeasureByTrack(m, &shiftSum, &endTime);
  if (pass == TrackPass::Stopped) return;
  if (pass == TrackPass::NeedsMerge) {
    Restart(m);
    shiftSum = 0;
    endTime = 0;
    MeasureMerged(m, &shiftSum, &endTime);
  }
  if (m->result != MeasureResult::Done) return;
  SongFigures* f = m->figures;
  f->taken = true;
  f->maxShiftMs /= MicrosecondsPerMillisecond;
  if (f->notes > 0) f->meanShiftMs = shiftSum / static_cast<double>(f->notes) / MicrosecondsPerMillisecond;
}

}  // namespace

MeasureResult MeasureConversion(const MidiFile* in, uint32_t target, SongFigures* figures) {
  memset(figures, 0, sizeof *figures);
  figures->format = in->format;
  figures->tracks = in->trackCount;
  figures->division = in->division;
  figures->target = target;
  const size_t tracks = static_cast<size_t>(in->trackSlots > 0 ? in->trackSlots : 1);
  Measure* m = static_cast<Measure*>(malloc(sizeof(Measure)));
  if (m == nullptr) return MeasureResult::NoMemory;
  memset(m, 0, sizeof *m);
  m->in = in;
  m->figures = figures;
  m->target = target;
  m->division = in->division;
  m->keep = target == in->division || in->division == 0 || target == 0;
  m->perTarget = target > 0 ? 1.0 / target : 0;
  m->perDivision = in->division > 0 ? 1.0 / in->division : 0;
  m->freeList = NoNote;
  m->cursor = static_cast<MidiTrack*>(malloc(tracks * sizeof(MidiTrack)));
  m->events = static_cast<EventView*>(malloc(tracks * sizeof(EventView)));
  m->heap = static_cast<Live*>(malloc(tracks * sizeof(Live)));
  m->tracks = static_cast<TrackState*>(malloc(tracks * sizeof(TrackState)));
  m->result = MeasureResult::Done;
  if (m->cursor == nullptr || m->events == nullptr || m->heap == nullptr || m->tracks == nullptr) m->result = MeasureResult::NoMemory;
  else if (!ReadGuarded(&in->source, MeasureSong, m)) m->result = MeasureResult::Changed;
  const MeasureResult result = m->result;
  free(m->cursor);
  free(m->events);
  free(m->heap);
  free(m->tracks);
  free(m->pool);
  free(m->changes);
  free(m);
  return result;
}

void FormatReportFields(char* out, size_t size, const SongFigures* figures) {
  if (size == 0) return;
  if (figures == nullptr) {
    snprintf(out, size, "\t\t\t\t\t\t\t\t\t");
    return;
  }
  const SongFigures* f = figures;
  snprintf(out, size, "%u\t%u\t%u\t%u\t%llu\t%llu\t%.2f\t%.2f\t%llu\t%d", f->format, f->tracks, f->division, f->target,
           static_cast<unsigned long long>(f->events), static_cast<unsigned long long>(f->notes), f->maxShiftMs, f->meanShiftMs,
           static_cast<unsigned long long>(f->zeroLengthNotes), f->portConflict ? 1 : 0);
}
