// Merging a song's tracks. One merge takes the earliest of the tracks' next events from a heap,
// rescales its absolute time and appends it. A long song is first scanned once, track by track,
// for checkpoints (where each track stands every so many events); its timeline is then cut at
// times that split its bytes evenly, each slice merged on its own core from the checkpoints before
// it, and the slices joined in order, the delta at each seam computed from absolute times. All
// events of one time fall in one slice, so the tie rule between tracks holds across the seams.
#include "engine/merge.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/workers.h"

#include "platform/files.h"
#include "platform/source.h"

namespace {

// Songs with at least this many bytes of track data are worth slicing when cores are free.
constexpr uint64_t DefaultSliceThreshold = 1u << 20;
// Songs of more tracks than this merge on one core: every slice would start every track.
constexpr int MostSlicedTracks = 1024;
// An event longer than this keeps a song on one core, whose output takes it without a copy.
constexpr uint32_t LongestSlicedEvent = 256u << 10;
// Slices per core, so that a slow slice does not hold the others back.
constexpr int SlicesPerCore = 2;
// Merged bytes that slices waiting to be joined may hold in all: this much, and an eighth of the
// song's bytes beside the song itself.
constexpr uint64_t SliceBufferBase = 12u << 20;
// Room kept in front of a slice's bytes for the delta its first event gets at the seam.
constexpr uint32_t SeamRoom = 4;
// Bytes a merge's output keeps free in front of the next event: the longest delta and a short message.
constexpr uint32_t ShortEventRoom = 8;
// The first buffer of a slice.
constexpr uint64_t FirstSliceBuffer = 64u << 10;

std::atomic<uint64_t> sliceThreshold{DefaultSliceThreshold};
std::atomic<bool> sliceOnOneCore{false};

// A live track in a heap, with the order of its next event.
struct HeapEntry {
  uint64_t order;  // the event's order as one number: the lower is taken first
  int track;  // the track index
};

// The order of a track's next event: its time, then at equal times system exclusive and meta events
// before channel messages, each kind in track order. Players read a song's tracks in order, so the
// later track's tempo or name is the one that holds at a shared time: it must come out last.
uint64_t OrderOf(const EventView& e, int track) {
  const uint32_t t = static_cast<uint32_t>(track);
  return (static_cast<uint64_t>(e.time) << 32) | (e.kind == Channel ? 0x10000u : 0u) | t;
}

void SiftDown(HeapEntry* h, int n) {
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

void SiftUp(HeapEntry* h, int at) {
  const HeapEntry moving = h[at];
  while (at > 0 && moving.order < h[(at - 1) / 2].order) {
    h[at] = h[(at - 1) / 2];
    at = (at - 1) / 2;
  }
  h[at] = moving;
}

// Where merged bytes go: the output file's streamed track, or a slice's own buffer.
struct Sink {
  uint8_t* p;  // the next byte
  uint8_t* limit;  // the end of the room
  MidiFile* file;  // the output file, or null for a buffer
  uint8_t* buffer;  // a buffer sink's memory, SeamRoom bytes kept free at its start; owned
  uint64_t capacity;  // the buffer's size
};

bool Refill(Sink* s, uint64_t needed) {
  if (s->file != nullptr) {
    MidiTrack* t = &s->file->tracks[0];
    t->position = s->p;
    if (needed > 0xFFFFFFFFu) return false;
    uint8_t* at = ReserveTrackSpace(s->file, 0, static_cast<uint32_t>(needed));
    if (at == nullptr) return false;
    s->p = at;
    s->limit = t->end;
    return true;
  }
  const uint64_t used = s->buffer != nullptr ? static_cast<uint64_t>(s->p - s->buffer) : SeamRoom;
  uint64_t capacity = std::max<uint64_t>({s->capacity * 2, used + needed, FirstSliceBuffer});
  uint8_t* grown = static_cast<uint8_t*>(realloc(s->buffer, static_cast<size_t>(capacity)));
  if (grown == nullptr) return false;
  s->buffer = grown;
  s->capacity = capacity;
  s->p = grown + used;
  s->limit = grown + capacity;
  return true;
}

// Appends an event too long for the room left: to a file straight from where it lies.
bool AppendLong(Sink* s, const EventView& e, uint32_t delta, bool withDelta) {
  if (s->file != nullptr) {
    MidiTrack* t = &s->file->tracks[0];
    t->position = s->p;
    if (!WriteTrackEvent(s->file, 0, e.length, e.bytes, delta)) return false;
    s->p = t->position;
    s->limit = t->end;
    return true;
  }
  if (!Refill(s, static_cast<uint64_t>(e.length) + ShortEventRoom)) return false;
  if (withDelta) s->p = WriteVarLen(s->p, delta);
  memcpy(s->p, e.bytes, e.length);
  s->p += e.length;
  return true;
}

// What the merge of a stretch of the timeline gave.
struct Stretch {
  bool wrote;  // at least one event was written
  uint64_t firstScaled;  // the first written event's time on the target's scale (seam stretches)
  uint64_t lastScaled;  // the last written event's
  uint32_t endTime;  // the latest source time of any event, End of Track included
};

// The song being merged, shared read-only by every slice.
struct Song {
  MidiFile* in;  // the source
  uint32_t target;  // ticks per quarter note of the output
  uint32_t division;  // of the source
  int tracks;  // track chunks present
  uint64_t bytes;  // the bytes of their events
};

// Merges the events with times in [from, to) of tracks that start at cursor into sink. A seam
// stretch writes its first event without a delta, which the join puts in front; otherwise deltas
// count from scaled time 0. Wraps of a track's time are looked for only when checkWrap is set.
MergeResult MergeStretch(const Song* song, MidiTrack* cursor, EventView* events, HeapEntry* heap, uint64_t from, uint64_t to,
                         bool seam, bool checkWrap, Sink* sink, Stretch* out) {
  int n = 0;
  for (int t = 0; t < song->tracks; ++t) {
    EventView* e = &events[t];
    uint32_t before = 0;
    bool found = false;
    while (ReadNextEventView(&cursor[t], e)) {
      if (checkWrap && e->time < before) return MergeResult::TimeRange;
      before = e->time;
      if (e->time >= from) {
        found = true;
        break;
      }
    }
    if (!found || e->time >= to) continue;
    heap[n] = {OrderOf(*e, t), t};
    SiftUp(heap, n++);
  }
  const bool keep = song->target == song->division;
  const uint64_t target = song->target, division = song->division;
  uint64_t writtenScaled = 0;
  uint32_t endTime = 0;
  bool first = seam;
  bool wrote = false;
  uint8_t* p = sink->p;
  uint8_t* limit = sink->limit;
  while (n > 0) {
    const int t = heap[0].track;
    EventView* e = &events[t];
    if (e->time > endTime) endTime = e->time;
    // The output gets one End of Track of its own.
    if (!(e->kind == Meta && e->metaType == 0x2F)) {
      // Absolute times are scaled, not intervals, so that the song keeps its timing exactly.
      const uint64_t scaled = keep ? e->time : e->time * target / division;
      const uint64_t delta64 = scaled - writtenScaled;
      if (!first && delta64 > MaxDelta) return MergeResult::TimeRange;
      const uint32_t delta = static_cast<uint32_t>(delta64);
      if (first) out->firstScaled = scaled;
      if (static_cast<uint64_t>(limit - p) < static_cast<uint64_t>(e->length) + ShortEventRoom) {
        sink->p = p;
        const bool fits = e->length + ShortEventRoom <= StreamPieceSize / 2;
        if (fits ? !Refill(sink, e->length + ShortEventRoom) : !AppendLong(sink, *e, delta, !first))
          return sink->file != nullptr ? MergeResult::WriteFailed : MergeResult::NoMemory;
        p = sink->p;
        limit = sink->limit;
        if (!fits) goto written;
      }
      if (!first) {
        if (delta < 0x80) *p++ = static_cast<uint8_t>(delta);
        else p = WriteVarLen(p, delta);
      }
      if (e->kind == Channel) {
        // Short messages are copied whole; the spare byte of a two-byte one is overwritten next.
        p[0] = e->shortBytes[0];
        p[1] = e->shortBytes[1];
        p[2] = e->shortBytes[2];
      } else {
        memcpy(p, e->bytes, e->length);
      }
      p += e->length;
    written:
      first = false;
      wrote = true;
      writtenScaled = scaled;
    }
    const uint32_t before = e->time;
    if (ReadNextEventView(&cursor[t], e) && e->time < to) {
      if (checkWrap && e->time < before) return MergeResult::TimeRange;
      heap[0].order = OrderOf(*e, t);
    } else {
      heap[0] = heap[--n];
    }
    SiftDown(heap, n);
  }
  sink->p = p;
  out->wrote = wrote;
  out->lastScaled = writtenScaled;
  out->endTime = endTime;
  return MergeResult::Done;
}

// Where a track stands before one of its events: all a decoder needs to go on from there.
struct Checkpoint {
  uint8_t* position;  // the event's first byte
  uint32_t timeBefore;  // the track's time before it: the previous event's time
  uint8_t runningStatus;  // the status in force
};

// What the scan of one track found.
struct TrackScan {
  Checkpoint* points;  // checkpoints in order, the first at the track's start; owned
  uint32_t count;  // how many
  uint32_t lastTime;  // the time of its last whole event
  uint64_t bytes;  // bytes of its whole events
  uint32_t longest;  // its longest event
  bool wrapped;  // a time went backwards: past 32 bits
  bool changed;  // the file shrank under the scan
};

// The state of a sliced merge, shared by its threads.
struct SlicedMerge {
  Song song;  // the song
  MidiFile* out;  // the output
  uint32_t every;  // events between checkpoints
  TrackScan* scans;  // one per track
  std::vector<uint64_t> cuts;  // slice k covers [cuts[k], cuts[k + 1])
  std::vector<uint64_t> weights;  // the bytes of events each slice holds, near enough
  std::vector<Sink> sinks;  // each slice's bytes
  std::vector<Sink> spare;  // the buffers of slices already joined, for the next ones
  std::vector<Stretch> stretches;  // what each slice gave
  std::vector<MergeResult> results;  // each slice's result
  std::vector<char> done;  // whether each slice is merged
  std::atomic<int> nextSlice;  // the next slice to merge
  int joined;  // slices written to the output so far
  bool joining;  // a thread is writing slices out
  int window;  // how many slices past the last joined one may be merged ahead
  uint64_t budget;  // bytes the slices in flight may hold
  bool stop;  // a slice failed: the others give up
  MergeResult result;  // the first failure, by slice order
  uint64_t writtenScaled;  // the scaled time of the last event joined
  uint32_t endTime;  // the latest time of the slices joined
  std::mutex lock;  // guards what follows nextSlice
  std::condition_variable changed;  // a slice was merged or joined
};

// One thread's reading of the song inside a guard: a track scan, or one slice.
struct GuardedWork {
  SlicedMerge* merge;  // the merge
  int index;  // the track or slice
  MidiTrack* cursor;  // slices: each track's state
  EventView* events;  // slices: each track's next event
  HeapEntry* heap;  // slices: the live tracks
  MergeResult result;  // slices: what came of it
};

void ScanTrack(void* context) {
  GuardedWork* w = static_cast<GuardedWork*>(context);
  SlicedMerge* m = w->merge;
  TrackScan* s = &m->scans[w->index];
  // Kept in locals and stored once: the scans of other tracks lie beside this one in memory.
  MidiTrack cursor = m->song.in->tracks[w->index];
  Checkpoint* points = s->points;
  const uint32_t capacity = s->count, every = m->every;
  uint32_t count = 0, longest = 0, before = 0, untilPoint = 0;
  bool wrapped = false;
  EventView e;
  for (;;) {
    if (untilPoint == 0) {
      if (count == capacity) break;  // cannot happen: the points were counted for the chunk's bytes
      points[count++] = {cursor.position, cursor.time, cursor.runningStatus};
      untilPoint = every;
    }
    --untilPoint;
    if (!ReadNextEventView(&cursor, &e)) break;
    if (e.time < before) {
      wrapped = true;
      break;
    }
    before = e.time;
    if (e.length > longest) longest = e.length;
  }
  s->count = count;
  s->bytes = static_cast<uint64_t>(cursor.position - points[0].position);
  s->longest = longest;
  s->lastTime = before;
  s->wrapped = wrapped;
}

// Starts every track of a slice at its last checkpoint before the slice's first time.
void StartSlice(SlicedMerge* m, int slice, MidiTrack* cursor) {
  const uint64_t from = m->cuts[static_cast<size_t>(slice)];
  for (int t = 0; t < m->song.tracks; ++t) {
    cursor[t] = m->song.in->tracks[t];
    const TrackScan& s = m->scans[t];
    uint32_t lo = 0, hi = s.count;  // the last point whose time before lies below from
    while (hi - lo > 1) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (s.points[mid].timeBefore < from) lo = mid;
      else hi = mid;
    }
    if (s.count > 0) {
      cursor[t].position = s.points[lo].position;
      cursor[t].time = s.points[lo].timeBefore;
      cursor[t].runningStatus = s.points[lo].runningStatus;
    }
  }
}

void MergeSlice(void* context) {
  GuardedWork* w = static_cast<GuardedWork*>(context);
  SlicedMerge* m = w->merge;
  const size_t k = static_cast<size_t>(w->index);
  StartSlice(m, w->index, w->cursor);
  Sink* sink = &m->sinks[k];
  if (sink->buffer == nullptr && !Refill(sink, m->weights[k] + m->weights[k] / 2 + ShortEventRoom)) {
    w->result = MergeResult::NoMemory;
    return;
  }
  w->result = MergeStretch(&m->song, w->cursor, w->events, w->heap, m->cuts[k], m->cuts[k + 1], k > 0, false, sink,
                           &m->stretches[k]);
}

// Writes the merged slices that are next in line, one thread at a time; called with the lock held.
void JoinReady(SlicedMerge* m, std::unique_lock<std::mutex>* hold) {
  if (m->joining) return;
  m->joining = true;
  while (!m->stop && m->joined < static_cast<int>(m->done.size()) && m->done[static_cast<size_t>(m->joined)]) {
    const size_t k = static_cast<size_t>(m->joined);
    hold->unlock();
    Sink* sink = &m->sinks[k];
    const Stretch& s = m->stretches[k];
    MergeResult r = MergeResult::Done;
    if (s.wrote) {
      uint8_t* from = sink->buffer + SeamRoom;
      if (k > 0) {
        const uint64_t delta = s.firstScaled - m->writtenScaled;
        if (delta > MaxDelta) {
          r = MergeResult::TimeRange;
        } else {
          uint8_t encoded[4];
          const uint8_t* end = WriteVarLen(encoded, static_cast<uint32_t>(delta));
          const size_t n = static_cast<size_t>(end - encoded);
          from -= n;
          memcpy(from, encoded, n);
        }
      }
      if (r == MergeResult::Done && !WriteTrackBytes(m->out, 0, from, static_cast<uint64_t>(sink->p - from))) r = MergeResult::WriteFailed;
      m->writtenScaled = s.lastScaled;
    }
    if (s.endTime > m->endTime) m->endTime = s.endTime;
    hold->lock();
    // The buffer serves a later slice: memory stays at what the slices in flight hold.
    m->spare.push_back({nullptr, nullptr, nullptr, sink->buffer, sink->capacity});
    sink->buffer = nullptr;
    if (r != MergeResult::Done && !m->stop) {
      m->stop = true;
      m->result = r;
    }
    ++m->joined;
    m->changed.notify_all();
  }
  m->joining = false;
}

// One of the threads merging slices: it takes the next slice until none is left.
void SliceLane(void* context, int) {
  SlicedMerge* m = static_cast<SlicedMerge*>(context);
  const size_t tracks = static_cast<size_t>(std::max(m->song.tracks, 1));
  MidiTrack* cursor = static_cast<MidiTrack*>(malloc(tracks * sizeof(MidiTrack)));
  EventView* events = static_cast<EventView*>(malloc(tracks * sizeof(EventView)));
  HeapEntry* heap = static_cast<HeapEntry*>(malloc(tracks * sizeof(HeapEntry)));
  const int count = static_cast<int>(m->done.size());
  for (;;) {
    const int k = m->nextSlice++;
    if (k >= count) break;
    std::unique_lock<std::mutex> hold(m->lock);
    m->changed.wait(hold, [&] { return m->stop || k < m->joined + m->window; });
    if (m->stop) break;
    if (!m->spare.empty()) {
      Sink& sink = m->sinks[static_cast<size_t>(k)];
      sink.buffer = m->spare.back().buffer;
      sink.capacity = m->spare.back().capacity;
      sink.p = sink.buffer + SeamRoom;
      sink.limit = sink.buffer + sink.capacity;
      m->spare.pop_back();
    }
    hold.unlock();
    GuardedWork w = {m, k, cursor, events, heap, MergeResult::NoMemory};
    if (cursor != nullptr && events != nullptr && heap != nullptr && !ReadGuarded(&m->song.in->source, MergeSlice, &w))
      w.result = MergeResult::Changed;
    hold.lock();
    if (w.result != MergeResult::Done) {
      if (!m->stop) m->result = w.result;
      m->stop = true;
      m->changed.notify_all();
      break;
    }
    m->done[static_cast<size_t>(k)] = 1;
    JoinReady(m, &hold);
    m->changed.notify_all();
  }
  free(cursor);
  free(events);
  free(heap);
}

void ScanTask(void* context, int t) {
  SlicedMerge* m = static_cast<SlicedMerge*>(context);
  GuardedWork w = {m, t, nullptr, nullptr, nullptr, MergeResult::Done};
  if (!ReadGuarded(&m->song.in->source, ScanTrack, &w)) m->scans[t].changed = true;
}

// Cuts the timeline into about `count` slices of even bytes, from the scans' checkpoints: each
// checkpoint stretch of a track weighs its bytes at the time it ends. Events of one time cannot be
// cut apart, so slices of a song whose events crowd onto one time are not even: each slice's
// weight is kept in m->weights.
void ChooseCuts(SlicedMerge* m, int count) {
  std::vector<std::pair<uint32_t, uint64_t>> weights;
  uint64_t total = 0;
  for (int t = 0; t < m->song.tracks; ++t) {
    const TrackScan& s = m->scans[t];
    for (uint32_t i = 0; i < s.count; ++i) {
      const uint8_t* end = i + 1 < s.count ? s.points[i + 1].position : s.points[0].position + s.bytes;
      const uint32_t time = i + 1 < s.count ? s.points[i + 1].timeBefore : s.lastTime;
      const uint64_t bytes = static_cast<uint64_t>(end - s.points[i].position);
      weights.push_back({time, bytes});
      total += bytes;
    }
  }
  std::sort(weights.begin(), weights.end());
  m->cuts.assign(1, 0);
  uint64_t sum = 0;
  int next = 1;
  for (const auto& [time, bytes] : weights) {
    sum += bytes;
    if (next < count && sum * static_cast<uint64_t>(count) >= total * static_cast<uint64_t>(next)) {
      if (time > m->cuts.back()) m->cuts.push_back(time);
      while (next < count && sum * static_cast<uint64_t>(count) >= total * static_cast<uint64_t>(next)) ++next;
    }
  }
  m->cuts.push_back(UINT64_MAX);
  m->weights.assign(m->cuts.size() - 1, 0);
  size_t slice = 0;
  for (const auto& [time, bytes] : weights) {
    while (time >= m->cuts[slice + 1]) ++slice;
    m->weights[slice] += bytes;
  }
}

// How many slices may be merged ahead of the last one joined so that those in flight, however
// uneven, hold no more than the budget; 0 when a single slice is over it.
int WindowWithinBudget(const SlicedMerge* m, int cores) {
  const std::vector<uint64_t>& w = m->weights;
  for (int window = cores; window > 0; --window) {
    uint64_t sum = 0, most = 0;
    for (size_t i = 0; i < w.size(); ++i) {
      sum += w[i];
      if (i >= static_cast<size_t>(window)) sum -= w[i - static_cast<size_t>(window)];
      most = std::max(most, sum);
    }
    if (most * 3 / 2 <= m->budget || window == 1) return most * 3 / 2 <= m->budget ? window : 0;
  }
  return 0;
}

void FreeSliced(SlicedMerge* m) {
  for (int t = 0; t < m->song.tracks; ++t) free(m->scans[t].points);
  free(m->scans);
  for (Sink& s : m->sinks) free(s.buffer);
  for (Sink& s : m->spare) free(s.buffer);
}

// The sliced merge on up to `cores` threads of the pool; false (nothing written) when the song is
// better merged on one core after all.
bool MergeSliced(const Song& song, MidiFile* out, int cores, MergeResult* result) {
  SlicedMerge m;
  m.song = song;
  m.out = out;
  m.joined = 0;
  m.joining = false;
  m.stop = false;
  m.result = MergeResult::Done;
  m.writtenScaled = 0;
  m.endTime = 0;
  m.nextSlice = 0;
  const uint64_t trackBytes = song.bytes;
  // Enough slices that those in flight on every core stay within the budget of buffered bytes,
  // each holding up to half as much again as its events.
  m.budget = SliceBufferBase + trackBytes / 8;
  const int wantedSlices = static_cast<int>(std::max<uint64_t>(static_cast<uint64_t>(cores) * SlicesPerCore,
                                                               trackBytes * 3 / 2 * static_cast<uint64_t>(cores) / m.budget + 1));
  // Checkpoints close enough that starting all tracks of a slice costs little beside the slice.
  const uint64_t eventsPerSliceTrack = trackBytes / 3 / static_cast<uint64_t>(wantedSlices) / static_cast<uint64_t>(song.tracks);
  m.every = static_cast<uint32_t>(std::clamp<uint64_t>(eventsPerSliceTrack / 8, 16, 4096));
  m.scans = static_cast<TrackScan*>(calloc(static_cast<size_t>(std::max(song.tracks, 1)), sizeof(TrackScan)));
  *result = MergeResult::NoMemory;
  if (m.scans == nullptr) return true;
  for (int t = 0; t < song.tracks; ++t) {
    // An event takes two bytes at the least, so the points of a track are bounded by its bytes.
    const uint64_t bytes = static_cast<uint64_t>(song.in->tracks[t].end - song.in->tracks[t].position);
    const uint64_t points = bytes / 2 / m.every + 2;
    m.scans[t].count = static_cast<uint32_t>(points);
    m.scans[t].points = static_cast<Checkpoint*>(malloc(static_cast<size_t>(points) * sizeof(Checkpoint)));
    if (m.scans[t].points == nullptr) {
      FreeSliced(&m);
      return true;
    }
  }
  RunTasks(song.tracks, ScanTask, &m);
  bool wrapped = false, changed = false, longEvent = false;
  for (int t = 0; t < song.tracks; ++t) {
    wrapped = wrapped || m.scans[t].wrapped;
    changed = changed || m.scans[t].changed;
    longEvent = longEvent || m.scans[t].longest > LongestSlicedEvent;
  }
  *result = changed ? MergeResult::Changed : MergeResult::TimeRange;
  if (changed || wrapped || longEvent) {
    FreeSliced(&m);
    return changed || wrapped;
  }
  ChooseCuts(&m, wantedSlices);
  const size_t slices = m.cuts.size() - 1;
  // Merged bytes take up to half as much room again as their events (running status is written
  // out): the slices in flight stay within the budget, or the song merges on one core, streamed.
  m.window = WindowWithinBudget(&m, cores);
  if (slices < 2 || m.window == 0) {
    FreeSliced(&m);
    return false;
  }
  m.sinks.assign(slices, Sink{nullptr, nullptr, nullptr, nullptr, 0});
  m.stretches.assign(slices, Stretch{false, 0, 0, 0});
  m.done.assign(slices, 0);

  RunTasks(std::min<int>(cores, static_cast<int>(slices)), SliceLane, &m);
  *result = m.result;
  if (*result == MergeResult::Done && m.joined != static_cast<int>(slices)) *result = MergeResult::NoMemory;
  if (*result == MergeResult::Done) {
    const uint64_t end = static_cast<uint64_t>(m.endTime) * song.target / song.division;
    const uint64_t delta = end - m.writtenScaled;
    if (delta > MaxDelta) *result = MergeResult::TimeRange;
    else if (!WriteEndOfTrack(out, 0, static_cast<uint32_t>(delta))) *result = MergeResult::WriteFailed;
  }
  FreeSliced(&m);
  return true;
}

// The merge on one core, inside a guard: the whole timeline as one stretch, straight into the output.
struct SingleMerge {
  const Song* song;  // the song
  MidiFile* out;  // the output
  EventView* events;  // each track's next event
  HeapEntry* heap;  // the live tracks
  MergeResult result;  // what came of it
};

void MergeWhole(void* context) {
  SingleMerge* s = static_cast<SingleMerge*>(context);
  Sink sink = {nullptr, nullptr, s->out, nullptr, 0};
  if (!Refill(&sink, ShortEventRoom)) {
    s->result = MergeResult::WriteFailed;
    return;
  }
  Stretch stretch = {false, 0, 0, 0};
  s->result = MergeStretch(s->song, s->song->in->tracks, s->events, s->heap, 0, UINT64_MAX, false, true, &sink, &stretch);
  s->out->tracks[0].position = sink.p;
  if (s->result != MergeResult::Done) return;
  const uint64_t end = static_cast<uint64_t>(stretch.endTime) * s->song->target / s->song->division;
  const uint64_t delta = end - stretch.lastScaled;
  if (delta > MaxDelta) s->result = MergeResult::TimeRange;
  else if (!WriteEndOfTrack(s->out, 0, static_cast<uint32_t>(delta))) s->result = MergeResult::WriteFailed;
}

}  // namespace

MergeResult MergeIntoTrack(MidiFile* in, MidiFile* out, uint32_t target) {
  uint64_t trackBytes = 0;
  for (int t = 0; t < in->trackSlots; ++t) trackBytes += static_cast<uint64_t>(in->tracks[t].end - in->tracks[t].position);
  const Song song = {in, target, in->division, in->trackSlots, trackBytes};
  const uint64_t threshold = sliceThreshold.load();
  if (threshold > 0 && trackBytes >= threshold && song.tracks <= MostSlicedTracks) {
    const int cores = WorkerBudget();
    if (cores > 1 || sliceOnOneCore) {
      MergeResult r = MergeResult::Done;
      if (MergeSliced(song, out, cores, &r)) return r;
    }
  }
  const size_t tracks = static_cast<size_t>(song.tracks > 0 ? song.tracks : 1);
  SingleMerge s = {&song, out, static_cast<EventView*>(malloc(tracks * sizeof(EventView))),
                   static_cast<HeapEntry*>(malloc(tracks * sizeof(HeapEntry))), MergeResult::NoMemory};
  if (s.events != nullptr && s.heap != nullptr && !ReadGuarded(&in->source, MergeWhole, &s)) s.result = MergeResult::Changed;
  free(s.events);
  free(s.heap);
  return s.result;
}

void SetSliceThreshold(uint64_t bytes, bool evenOnOneCore) {
  sliceThreshold = bytes;
  sliceOnOneCore = evenOnOneCore;
}
