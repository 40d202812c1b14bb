// Merging a song's tracks. One merge takes the earliest of the tracks' next events from a
// tournament, rescales its absolute time and appends it. A long song is first scanned once, in
// pieces on the worker pool, for checkpoints (where each track stands every so many events), while
// its first slice, which needs none, is merged for as long as the scan lasts, its bytes sent to the
// output as it goes; the rest of its timeline is then cut at times that split its bytes evenly,
// each slice merged on a thread of the pool from the checkpoints before it, and the slices joined
// in order, each written as soon as those before it are, the delta at each seam computed from
// absolute times. All events of one time fall in one slice, so the tie rule between tracks holds
// across the seams.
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
// The share of the cores (one in this many) that a song longer than the slices in flight can hold
// leaves to writing the output: lanes on every core took the writer's core and slowed the merge.
constexpr int LongSongWritingShare = 3;
// The scan's pieces per core: the tracks' bytes rarely divide evenly among the cores, and a piece
// left over holds the slices back by its whole length.
constexpr int ScanPiecesPerCore = 4;
// The smallest piece of a track that its scan takes on its own: its join costs a few events' decode.
constexpr uint64_t SmallestScanPiece = 64u << 10;
// Merged bytes that slices waiting to be joined may hold in all, whatever the song's size: a long
// song takes more slices instead, so that its peak stays near the mapped song itself.
constexpr uint64_t SliceBuffer = 8u << 20;
// Slice buffers kept between sliced merges at the most.
constexpr size_t MostParkedBuffers = 64;
// Room kept in front of a slice's bytes for the delta its first event gets at the seam.
constexpr uint32_t SeamRoom = 4;
// Bytes a merge's output keeps free in front of the next event: the longest delta and a short message.
constexpr uint32_t ShortEventRoom = 8;
// The most events the first slice merges before it sends what it holds to the output, while the
// scan beside it lasts: the disk gets the song's first bytes within a fraction of a millisecond.
constexpr uint64_t FirstStepEvents = 16384;
// Times a step of the first slice's events that it looks whether the scan still lasts.
constexpr uint64_t FirstStepChecks = 8;
// Bytes an event takes in the output, about: the first slice sends about as many as a step of its events.
constexpr uint64_t FirstStepSendBytes = 3;
// The first buffer of a slice.
constexpr uint64_t FirstSliceBuffer = 64u << 10;
// Slices in line that the output takes with one write at the most.
constexpr size_t MostJoinedAtOnce = 16;
// Bytes of a cache line, at the least: threads that write apart keep their data this far apart.
constexpr size_t CacheLine = 128;
// An order's bit for a channel message, which comes after the other kinds at one time.
constexpr uint32_t ChannelBit = 0x10000;
// Where an order's time starts: its high half.
constexpr int TimeShift = 32;
// An order's bits for its track.
constexpr uint64_t TrackBits = 0xFFFF;

std::atomic<uint64_t> sliceThreshold{DefaultSliceThreshold};
std::atomic<bool> sliceOnOneCore{false};

// Slice buffers kept from one sliced merge for the next: handing them back to the system took the
// song's last milliseconds before its commit, and a new one faulted its pages in again.
struct Parked {
  std::mutex lock;  // guards what follows
  uint8_t* buffers[MostParkedBuffers];  // the buffers
  uint64_t sizes[MostParkedBuffers];  // their sizes
  size_t count;  // how many
  uint64_t bytes;  // their sizes in all, within SliceBuffer
  uint8_t* slab;  // a merge's slab of slice buffers, or null
  uint64_t slabSize;  // its size
};
Parked parked;

// The order of a track's next event: its time, then at equal times system exclusive and meta events
// before channel messages, each kind in track order. Players read a song's tracks in order, so the
// later track's tempo or name is the one that holds at a shared time: it must come out last. The
// track is the order's low bits (a song has fewer than 2^16 tracks), so an order names its track.
uint64_t OrderOf(const EventView& e, int track) {
  const uint32_t t = static_cast<uint32_t>(track);
  return (static_cast<uint64_t>(e.time) << TimeShift) | (e.kind == Channel ? ChannelBit : 0u) | t;
}

// The order of a track with no event left in the stretch: after every event's.
constexpr uint64_t NoEvent = UINT64_MAX;

// The track an order names.
inline int TrackOf(uint64_t order) { return static_cast<int>(order & TrackBits); }

// The tracks' next events in a tournament: a leaf per track (a power of two of them, those past the
// last track empty) and each inner node holding the order that lost the match there, so that the
// winner's successor is found by replaying its one path to the root: a comparison per level, on
// orders held in the nodes themselves, which name their tracks.
struct Tournament {
  uint64_t* keys;  // each leaf's order, from which the tournament is built: its track's next event, or NoEvent
  uint64_t* losers;  // 2 x leaves entries: inner nodes 1 to leaves - 1 (children 2i and 2i + 1, leaf t at
                     // leaves + t); [0] the winner; the rest room for building
  int leaves;  // a power of two, at least the number of tracks
};

// The leaves a tournament of this many tracks needs.
int LeavesFor(int tracks) {
  int leaves = 1;
  while (leaves < tracks) leaves *= 2;
  return leaves;
}

// Plays every match from the leaves up, once the keys are set. The winners of the subtrees are kept
// beside the losers, in the second half of their array.
void BuildTournament(Tournament* tree) {
  const int leaves = tree->leaves;
  uint64_t* losers = tree->losers;
  uint64_t* winners = tree->losers + leaves;
  const auto winnerOf = [&](int node) { return node >= leaves ? tree->keys[node - leaves] : winners[node]; };
  for (int node = leaves - 1; node >= 1; --node) {
    const uint64_t a = winnerOf(2 * node), b = winnerOf(2 * node + 1);
    winners[node] = std::min(a, b);
    losers[node] = std::max(a, b);
  }
  losers[0] = leaves == 1 ? tree->keys[0] : winners[1];
}

// Replays the path of the last winner's track with its next order; the new winner's order. Each
// match keeps the larger order and passes the smaller on: as likely one way as the other, so chosen
// without branches.
inline uint64_t Replay(uint64_t* losers, int leaves, int track, uint64_t best) {
  for (int node = (leaves + track) >> 1; node >= 1; node >>= 1) {
    const uint64_t other = losers[node];
    // All ones when the node's order wins: the two trade places. A mask, as a compiler makes
    // a branch of a plain minimum here; made by a signed negation, which overflow checks accept.
    const uint64_t wins = static_cast<uint64_t>(-static_cast<int64_t>(other < best));
    const uint64_t trade = (other ^ best) & wins;
    losers[node] = other ^ trade;
    best ^= trade;
  }
  return best;
}

// Where merged bytes go: the output file's streamed track, or a slice's own buffer.
struct Sink {
  uint8_t* p;  // the next byte
  uint8_t* limit;  // the end of the room
  MidiFile* file;  // the output file, or null for a buffer
  uint8_t* buffer;  // a buffer sink's memory, SeamRoom bytes kept free at its start; owned unless lent
  uint64_t capacity;  // the buffer's size
  bool lent;  // the buffer is a piece of the sliced merge's slab: outgrown, it is copied, never freed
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
  uint8_t* grown = static_cast<uint8_t*>(s->lent ? malloc(static_cast<size_t>(capacity)) : realloc(s->buffer, static_cast<size_t>(capacity)));
  if (grown == nullptr) return false;
  if (s->lent) memcpy(grown, s->buffer, static_cast<size_t>(used));
  s->lent = false;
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

// How a source time becomes a target time: time * target / division, rounded down. The division
// is a multiplication by its reciprocal: exact while the product stays below 2^48 and the divisor
// below 2^16 (the error is then below 2^-16, less than the gap 1/division that any fraction
// keeps below the next whole number).
struct Scale {
  uint64_t factor;  // the target, or 1 when the resolution is kept
  uint64_t reciprocal;  // ceil(2^64 / division), when divided by it
  uint32_t division;  // the source's, when divided exactly
  uint8_t mode;  // a ScaleMode
};

// How a Scale divides.
enum ScaleMode : uint8_t {
  Whole,  // no division: the resolution is kept, or the source's is 1
  ByReciprocal,  // by the reciprocal
  Exactly,  // by the division itself, for a target too large for the reciprocal
};

// The largest target the reciprocal serves: with a time of 32 bits the product stays below 2^48.
constexpr uint32_t LargestReciprocalTarget = 0xFFFF;

Scale ScaleOf(uint32_t target, uint32_t division) {
  if (target == division) return {1, 0, division, Whole};
  if (division == 1) return {target, 0, division, Whole};
  if (target <= LargestReciprocalTarget && division <= LargestReciprocalTarget)
    return {target, UINT64_MAX / division + 1, division, ByReciprocal};
  return {target, 0, division, Exactly};
}

// The high half of a 128-bit product: the compiler's one multiplication.
__extension__ typedef unsigned __int128 Product128;

inline uint64_t Scaled(const Scale& s, uint32_t time) {
  const uint64_t product = static_cast<uint64_t>(time) * s.factor;
  if (s.mode == Whole) return product;
  if (s.mode == ByReciprocal) return static_cast<uint64_t>((static_cast<Product128>(product) * s.reciprocal) >> 64);
  return product / s.division;
}

// The song being merged, shared read-only by every slice.
struct Song {
  MidiFile* in;  // the source
  uint32_t target;  // ticks per quarter note of the output
  uint32_t division;  // of the source
  Scale scale;  // from the source's times to the output's
  int tracks;  // track chunks present
  uint64_t bytes;  // the bytes of their events
};

// One thread's state for merging: where each track stands, its next event, and the tournament of
// the tracks' next events. One block of memory.
struct Lane {
  MidiTrack* cursor;  // each track's reading state
  EventView* events;  // each track's next event
  Tournament tree;  // the tracks' next events
};

// A lane for a song of this many tracks; null without memory.
Lane* NewLane(int tracks) {
  const size_t count = static_cast<size_t>(std::max(tracks, 1));
  const int leaves = LeavesFor(static_cast<int>(count));
  // Whole cache lines and one spare: the lanes of a sliced merge are made one after another on one
  // thread, and each is written event after event by its own.
  const size_t size = (sizeof(Lane) + count * sizeof(MidiTrack) + count * sizeof(EventView) +
                       static_cast<size_t>(leaves) * 3 * sizeof(uint64_t) + 2 * CacheLine - 1) / CacheLine * CacheLine;
  uint8_t* block = static_cast<uint8_t*>(malloc(size));
  if (block == nullptr) return nullptr;
  Lane* lane = reinterpret_cast<Lane*>(block);
  // In order of alignment: the records of 8 bytes first, the orders last.
  uint8_t* at = block + sizeof(Lane);
  lane->cursor = reinterpret_cast<MidiTrack*>(at);
  at += count * sizeof(MidiTrack);
  lane->events = reinterpret_cast<EventView*>(at);
  at += count * sizeof(EventView);
  lane->tree.keys = reinterpret_cast<uint64_t*>(at);
  at += static_cast<size_t>(leaves) * sizeof(uint64_t);
  lane->tree.losers = reinterpret_cast<uint64_t*>(at);
  lane->tree.leaves = leaves;
  return lane;
}

// A stretch of the timeline to merge, and what its merge gave.
struct Stretch {
  uint64_t from;  // the first time it holds
  uint64_t to;  // past the last
  bool seam;  // it follows another stretch: its first event is written without a delta, which the join puts in front
  bool checkWrap;  // a track's time may wrap past 32 bits: looked for (no scan did)
  uint64_t endAfter;  // events after which the stretch ends early, at the next time: to is then set to it
  const std::atomic<bool>* goOn;  // while this holds, a stretch about to end early goes on for endAfter more events; or null
  uint64_t goOnAtMost;  // the events it may take so past its first endAfter
  MidiFile* sendTo;  // a buffer's stretch that goes on sends the bytes it holds to this output first, or null
  bool sent;  // it sent some
  bool wrote;  // at least one event was written
  uint64_t firstScaled;  // the first written event's time on the target's scale (seam stretches)
  uint64_t lastScaled;  // the last written event's; on entry, the scaled time the first delta counts from
  uint32_t endTime;  // the latest source time of any event, End of Track included
  uint64_t goOnBy = 0;  // events a stretch that went on takes before it may end again (0: endAfter)
  uint64_t sendAfter = 0;  // bytes a stretch that goes on holds at the least before it sends them
};

// Brings every track, from where its cursor stands, to its first event of the stretch, and plays
// the tournament; false when a time wraps.
bool StartStretch(const Song* song, Lane* lane, const Stretch* st) {
  for (int t = 0; t < song->tracks; ++t) {
    EventView* e = &lane->events[t];
    uint32_t before = 0;
    lane->tree.keys[t] = NoEvent;
    while (ReadNextEventView(&lane->cursor[t], e)) {
      if (st->checkWrap && e->time < before) return false;
      before = e->time;
      if (e->time >= st->from) {
        if (e->time < st->to) lane->tree.keys[t] = OrderOf(*e, t);
        break;
      }
    }
  }
  for (int t = song->tracks; t < lane->tree.leaves; ++t) lane->tree.keys[t] = NoEvent;
  BuildTournament(&lane->tree);
  return true;
}

inline bool IsEndOfTrack(const EventView& e) { return e.kind == Meta && e.metaType == 0x2F; }

// Writes an event at p, its delta first unless it opens a seam stretch; the pointer past it.
inline uint8_t* PutEvent(uint8_t* p, const EventView& e, uint32_t delta, bool withDelta) {
  if (withDelta) {
    if (delta < 0x80) *p++ = static_cast<uint8_t>(delta);
    else p = WriteVarLen(p, delta);
  }
  if (e.kind == Channel) {
    // Short messages are copied whole; the spare byte of a two-byte one is overwritten next.
    p[0] = e.shortBytes[0];
    p[1] = e.shortBytes[1];
    p[2] = e.shortBytes[2];
  } else {
    memcpy(p, e.bytes, e.length);
  }
  return p + e.length;
}

// Writes an event the room left does not hold: after making room, or, too long for a piece of the
// output, straight from where it lies. The sink's pointer moves past it.
bool PutWithRoom(Sink* sink, const EventView& e, uint32_t delta, bool withDelta) {
  const uint64_t needed = static_cast<uint64_t>(e.length) + ShortEventRoom;
  if (needed > StreamPieceSize / 2) return AppendLong(sink, e, delta, withDelta);
  if (!Refill(sink, needed)) return false;
  sink->p = PutEvent(sink->p, e, delta, withDelta);
  return true;
}

// Merges the events of a stretch of the timeline, of tracks whose cursors stand before it, into
// sink. Deltas count from scaled time 0, or in a seam stretch from its first event.
MergeResult MergeStretch(const Song* song, Lane* lane, Sink* sink, Stretch* st) {
  if (!StartStretch(song, lane, st)) return MergeResult::TimeRange;
  // In locals: the byte stores below could alias any field read through a pointer.
  const Scale scale = song->scale;
  MidiTrack* const cursor = lane->cursor;
  EventView* const events = lane->events;
  uint64_t* const losers = lane->tree.losers;
  const int leaves = lane->tree.leaves;
  const uint64_t to = st->to;
  const bool checkWrap = st->checkWrap;
  uint64_t untilEnd = st->endAfter;  // events left before the stretch may end early
  uint64_t goOnLeft = st->goOnAtMost;  // events it may still go on for past that
  const uint64_t step = st->goOnBy != 0 ? st->goOnBy : st->endAfter;
  const uint64_t sendAfter = std::max<uint64_t>(st->sendAfter, 1);
  uint64_t writtenScaled = st->lastScaled, firstScaled = 0;
  uint32_t endTime = 0;
  bool withDelta = !st->seam;
  bool wrote = false;
  uint8_t* p = sink->p;
  uint8_t* limit = sink->limit;
  for (uint64_t best = losers[0]; best != NoEvent;) {
    const int t = TrackOf(best);
    EventView* e = &events[t];
    // The time is the order's high half: at hand before the event is.
    const uint32_t time = static_cast<uint32_t>(best >> TimeShift);
    // Ended early only between two times: the events of one time stay together.
    if (untilEnd == 0 && time > endTime) {
      if (st->goOn == nullptr || goOnLeft < step || !st->goOn->load(std::memory_order_relaxed)) {
        st->to = time;
        break;
      }
      untilEnd = step;
      goOnLeft -= step;
      // Whole events, their deltas in place: the output takes them as they are, long before the
      // rest of the song is merged.
      if (st->sendTo != nullptr && static_cast<uint64_t>(p - (sink->buffer + SeamRoom)) >= sendAfter) {
        uint8_t* from = sink->buffer + SeamRoom;
        if (!SendTrackBytes(st->sendTo, 0, from, static_cast<uint64_t>(p - from))) return MergeResult::WriteFailed;
        p = from;
        st->sent = true;
      }
    }
    untilEnd -= untilEnd != 0 ? 1 : 0;
    // Events come in the order of their times: this one's is the latest yet.
    endTime = time;
    // The output gets one End of Track of its own.
    if (!IsEndOfTrack(*e)) {
      // Absolute times are scaled, not intervals, so that the song keeps its timing exactly.
      const uint64_t scaled = Scaled(scale, time);
      const uint64_t delta = scaled - writtenScaled;
      if (withDelta && delta > MaxDelta) return MergeResult::TimeRange;
      if (!withDelta) firstScaled = scaled;
      if (static_cast<uint64_t>(limit - p) >= static_cast<uint64_t>(e->length) + ShortEventRoom) {
        p = PutEvent(p, *e, static_cast<uint32_t>(delta), withDelta);
      } else {
        sink->p = p;
        if (!PutWithRoom(sink, *e, static_cast<uint32_t>(delta), withDelta))
          return sink->file != nullptr ? MergeResult::WriteFailed : MergeResult::NoMemory;
        p = sink->p;
        limit = sink->limit;
      }
      withDelta = true;
      wrote = true;
      writtenScaled = scaled;
    }
    // The track's next event in the stretch, or none.
    const uint32_t before = time;
    uint64_t next = NoEvent;
    if (ReadNextEventView(&cursor[t], e) && e->time < to) {
      if (checkWrap && e->time < before) return MergeResult::TimeRange;
      next = OrderOf(*e, t);
    }
    best = Replay(losers, leaves, t, next);
  }
  sink->p = p;
  st->wrote = wrote;
  st->firstScaled = firstScaled;
  st->lastScaled = writtenScaled;
  st->endTime = endTime;
  return MergeResult::Done;
}

// Where a track stands before one of its events: all a decoder needs to go on from there.
struct Checkpoint {
  uint8_t* position;  // the event's first byte
  uint32_t timeBefore;  // the track's time before it: the previous event's time
  uint32_t longest;  // the longest event from here to the next checkpoint
  uint8_t runningStatus;  // the status in force
};

// One piece of a track's scan: a stretch of its bytes decoded on its own, so that a track of many
// bytes is scanned on several cores. A track's first piece starts at its first event; a later one
// at a guess of where an event starts, with times counted from there, made good once the decode
// of the bytes before it reaches one of its checkpoints in the same state: from an equal state
// the decode is the same, so its checkpoints hold with their times moved.
struct ScanPiece {
  int track;  // the track
  uint8_t* from;  // its first byte
  uint8_t* to;  // where the next piece starts (past the track's bytes for its last)
  Checkpoint* points;  // its checkpoints, in the track's array
  uint32_t capacity;  // room there
  uint32_t count;  // checkpoints made
  MidiTrack end;  // the reading state after its last event, the first at or past `to` unread
  bool ended;  // the track's whole events end in it
  bool spoilt;  // its decode stopped short of `to` for another reason: a time wrapped, no room, no guess
  bool wrapped;  // of those, a time went backwards: past 32 bits
  bool changed;  // the file shrank under its scan
};

// What the scan of one track found.
struct TrackScan {
  Checkpoint* points;  // checkpoints in order, the first at the track's start; owned
  uint32_t capacity;  // room in points
  int firstPiece;  // its first piece in the merge's list
  int pieces;  // how many
  int piecesLeft;  // of them, not yet scanned (taken atomically): the thread that scans the last joins them
  uint32_t count;  // how many
  uint32_t lastTime;  // the time of its last whole event
  uint64_t bytes;  // bytes of its whole events
  uint32_t longest;  // its longest event
  bool wrapped;  // a time went backwards: past 32 bits
  bool changed;  // the file shrank under the scan
};

// The state of a sliced merge, shared by its threads. Its arrays are sized before the merge starts,
// so that nothing is allocated once a slice is written but a slice's own buffer.
struct SlicedMerge {
  Song song;  // the song
  MidiFile* out;  // the output
  uint32_t every;  // events between checkpoints
  TrackScan* scans;  // one per track
  ScanPiece* pieces;  // the pieces of every track's scan, in track order
  int pieceCount;  // how many
  uint64_t firstEvents;  // about how many events the first slice takes at the least, and goes on by while the scan runs
  uint64_t firstMost;  // how many it may take in all so
  std::atomic<int> scansLeft;  // pieces of the scan not yet done
  std::atomic<bool> scanning;  // some are not
  Sink firstSink;  // the first slice's bytes, merged while the tracks are scanned
  Stretch firstStretch;  // what it gave: where it ended is the first cut
  MergeResult firstResult;  // what came of it
  size_t slices;  // how many
  uint64_t* cuts;  // slice k covers [cuts[k], cuts[k + 1]); slices + 1 of them
  uint64_t* weights;  // the bytes of events each slice holds, near enough
  Sink* sinks;  // each slice's bytes
  Sink* spare;  // the buffers of slices already joined, for the next ones
  size_t spares;  // how many spare holds
  uint8_t* slab;  // one piece of memory for the slices in flight: slice k merges into piece k % window; or null
  uint64_t slabSize;  // its size
  uint64_t pieceSize;  // each piece's: a slice that needs more gets a buffer of its own
  Lane* firstLane;  // the first slice's merge state
  Lane** lanes;  // each slice lane's merge state: made on the merge's own thread, so that a lane
                 // allocates nothing (a thread's first allocation maps an arena of its own, and
                 // every mapping waits for the page faults of all the other threads)
  int laneCount;  // how many
  Stretch* stretches;  // what each slice gave
  char* done;  // whether each slice is merged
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
  Lane* lane;  // slices: the thread's merge state
  MergeResult result;  // slices: what came of it
};

// Decodes from cursor until the next event would start at or past `to`, a checkpoint every so
// many events; what it found into *piece (its points, capacity and `to` set).
void ScanStretch(MidiTrack cursor, uint32_t every, ScanPiece* piece) {
  // Kept in locals and stored once: the scans of other pieces lie beside this one in memory.
  Checkpoint* points = piece->points;
  const uint8_t* to = piece->to;
  const uint32_t capacity = piece->capacity;
  uint32_t count = 0, before = 0, untilPoint = 0;
  bool ended = false, spoilt = false, wrapped = false;
  uint32_t length = 0;
  while (cursor.position < to) {
    if (untilPoint == 0) {
      if (count == capacity) {  // cannot happen for true events: the points were counted for the bytes
        spoilt = true;
        break;
      }
      points[count++] = {cursor.position, cursor.time, 0, cursor.runningStatus};
      untilPoint = every;
    }
    --untilPoint;
    // Only where each event lies and when: its bytes are the merge's to read.
    if (!SkipNextEvent(&cursor, &length)) {
      ended = true;
      break;
    }
    // A time going backwards has gone past 32 bits: the read stops there.
    if (cursor.time < before) {
      spoilt = wrapped = true;
      break;
    }
    before = cursor.time;
    if (length > points[count - 1].longest) points[count - 1].longest = length;
  }
  piece->count = count;
  piece->end = cursor;
  piece->ended = ended;
  piece->spoilt = spoilt;
  piece->wrapped = wrapped;
}

// The first place in [from, to) that looks like the start of an event with a status byte: a
// one-byte delta before a channel status; null when there is none.
uint8_t* GuessEventStart(uint8_t* from, const uint8_t* to) {
  for (uint8_t* q = from + 1; q < to; ++q)
    if (*q >= 0x80 && *q < 0xF0 && q[-1] < 0x80) return q - 1;
  return nullptr;
}

void ScanPieceGuarded(void* context) {
  GuardedWork* w = static_cast<GuardedWork*>(context);
  SlicedMerge* m = w->merge;
  ScanPiece* piece = &m->pieces[w->index];
  MidiTrack cursor = m->song.in->tracks[piece->track];
  if (piece->from != cursor.position) {
    uint8_t* start = GuessEventStart(piece->from, piece->to);
    if (start == nullptr) {
      piece->count = 0;
      piece->spoilt = true;
      return;
    }
    cursor.position = start;
    cursor.time = 0;
    cursor.runningStatus = start[1];
  }
  ScanStretch(cursor, m->every, piece);
}

void ScanTask(void* context, int index) {
  SlicedMerge* m = static_cast<SlicedMerge*>(context);
  GuardedWork w = {m, index, nullptr, MergeResult::Done};
  if (!ReadGuarded(&m->song.in->source, ScanPieceGuarded, &w)) m->pieces[index].changed = true;
}

// The track's scan as one piece from its start: where its pieces could not be joined.
void ScanWhole(SlicedMerge* m, int t) {
  TrackScan* s = &m->scans[t];
  ScanPiece whole = {t, nullptr, nullptr, s->points, s->capacity, 0, {}, false, false, false, false};
  whole.to = m->song.in->tracks[t].end;
  ScanStretch(m->song.in->tracks[t], m->every, &whole);
  s->count = whole.count;
  s->lastTime = whole.end.time;
  s->bytes = static_cast<uint64_t>(whole.end.position - m->song.in->tracks[t].position);
  s->longest = 0;
  for (uint32_t i = 0; i < whole.count; ++i) s->longest = std::max(s->longest, whole.points[i].longest);
  s->wrapped = whole.wrapped;
}

// Reads on from a cursor that stands where a piece's decode may be taken up, until it meets one of
// the piece's checkpoints in the same state: its index, or the piece's count when it meets none
// (or the track's events end, *ended, or a time wraps, *wrapped). The longest event read into *longest.
uint32_t MeetPiece(MidiTrack* cursor, const ScanPiece* piece, uint32_t* longest, bool* ended, bool* wrapped) {
  uint32_t at = 0;
  EventView e;
  for (;;) {
    while (at < piece->count && piece->points[at].position < cursor->position) ++at;
    if (at == piece->count) return at;
    const Checkpoint& p = piece->points[at];
    if (p.position == cursor->position && p.runningStatus == cursor->runningStatus) return at;
    const uint32_t before = cursor->time;
    if (!ReadNextEventView(cursor, &e)) {
      *ended = true;
      return piece->count;
    }
    if (e.time < before) {
      *wrapped = true;
      return piece->count;
    }
    *longest = std::max(*longest, e.length);
  }
}

// Joins a track's pieces into its scan: each later piece's checkpoints from the one the decode
// before it meets, their times moved onto the track's; the track is scanned whole where a piece
// cannot be joined.
void JoinPieces(void* context) {
  GuardedWork* w = static_cast<GuardedWork*>(context);
  SlicedMerge* m = w->merge;
  const int t = w->index;
  TrackScan* s = &m->scans[t];
  const ScanPiece* first = &m->pieces[s->firstPiece];
  if (first->spoilt) {
    ScanWhole(m, t);
    return;
  }
  uint32_t count = first->count, longest = 0;
  for (uint32_t i = 0; i < count; ++i) longest = std::max(longest, first->points[i].longest);
  MidiTrack cursor = first->end;
  bool ended = first->ended, wrapped = false;
  for (int k = 1; k < s->pieces && !ended; ++k) {
    const ScanPiece* piece = &m->pieces[s->firstPiece + k];
    const uint32_t at = MeetPiece(&cursor, piece, &longest, &ended, &wrapped);
    if (wrapped) break;
    if (ended) break;
    if (at == piece->count || piece->spoilt) {
      ScanWhole(m, t);
      return;
    }
    // The piece's times from its guess on, moved by what the track's time is where they meet.
    const uint32_t shift = cursor.time - piece->points[at].timeBefore;
    if (uint64_t{cursor.time} + (piece->end.time - piece->points[at].timeBefore) > UINT32_MAX) {
      wrapped = true;
      break;
    }
    const uint32_t kept = piece->count - at;
    memmove(s->points + count, piece->points + at, kept * sizeof(Checkpoint));
    for (uint32_t i = count; i < count + kept; ++i) {
      s->points[i].timeBefore += shift;
      longest = std::max(longest, s->points[i].longest);
    }
    count += kept;
    cursor = piece->end;
    cursor.time += shift;
    ended = piece->ended;
  }
  s->count = count;
  s->lastTime = cursor.time;
  s->bytes = static_cast<uint64_t>(cursor.position - m->song.in->tracks[t].position);
  s->longest = longest;
  s->wrapped = wrapped;
}

// Joins the scanned pieces of track t.
void JoinTrack(SlicedMerge* m, int t) {
  TrackScan* s = &m->scans[t];
  for (int k = 0; k < s->pieces; ++k) s->changed = s->changed || m->pieces[s->firstPiece + k].changed;
  if (s->changed) return;
  GuardedWork w = {m, t, nullptr, MergeResult::Done};
  if (!ReadGuarded(&m->song.in->source, JoinPieces, &w)) m->scans[t].changed = true;
}

// Starts every track of a slice at its last checkpoint before the slice's first time.
void StartSlice(SlicedMerge* m, int slice, MidiTrack* cursor) {
  const uint64_t from = m->cuts[slice];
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
  StartSlice(m, w->index, w->lane->cursor);
  Sink* sink = &m->sinks[k];
  if (sink->buffer == nullptr && !Refill(sink, m->weights[k] + m->weights[k] / 2 + ShortEventRoom)) {
    w->result = MergeResult::NoMemory;
    return;
  }
  Stretch* st = &m->stretches[k];
  *st = {m->cuts[k], m->cuts[k + 1], k > 0, false, UINT64_MAX, nullptr, 0, nullptr, false, false, 0, 0, 0};
  w->result = MergeStretch(&m->song, w->lane, sink, st);
}

// Merges the first slice, which starts every track at its start and so needs no checkpoint, while
// the tracks are scanned: it goes on until they are (within a core's share of the events), and
// ends at the next time, so that no core waits for the other.
void MergeFirstSlice(void* context) {
  GuardedWork* w = static_cast<GuardedWork*>(context);
  SlicedMerge* m = w->merge;
  for (int t = 0; t < m->song.tracks; ++t) w->lane->cursor[t] = m->song.in->tracks[t];
  // Room for its events, each of about three bytes, written half as long again.
  if (!Refill(&m->firstSink, m->firstEvents * 3 * 3 / 2 + ShortEventRoom)) {
    w->result = MergeResult::NoMemory;
    return;
  }
  // No scan has yet looked for times that wrap: the slice looks for them itself.
  const uint64_t goOn = m->firstMost > m->firstEvents ? m->firstMost - m->firstEvents : 0;
  m->firstStretch = {0, UINT64_MAX, false, true, m->firstEvents, &m->scanning, goOn, m->out, false, false, 0, 0, 0};
  // It looks often whether the scan still lasts, so that no core waits long for it once the scan
  // is done, and sends as much as a step of the first events took.
  m->firstStretch.goOnBy = std::max<uint64_t>(m->firstEvents / FirstStepChecks, 1);
  m->firstStretch.sendAfter = m->firstEvents * FirstStepSendBytes;
  w->result = MergeStretch(&m->song, w->lane, &m->firstSink, &m->firstStretch);
}

// A task of the scan: the first slice's merge (index 0), or a track's scan.
void ScanOrFirstSlice(void* context, int index) {
  SlicedMerge* m = static_cast<SlicedMerge*>(context);
  if (index > 0) {
    ScanTask(m, index - 1);
    // The track's pieces are joined as soon as they are all scanned, beside the others' scans.
    const int t = m->pieces[index - 1].track;
    if (std::atomic_ref<int>(m->scans[t].piecesLeft).fetch_sub(1, std::memory_order_acq_rel) == 1) JoinTrack(m, t);
    if (m->scansLeft.fetch_sub(1) == 1) m->scanning = false;
    return;
  }
  GuardedWork w = {m, 0, m->firstLane, MergeResult::NoMemory};
  if (w.lane != nullptr && !ReadGuarded(&m->song.in->source, MergeFirstSlice, &w)) w.result = MergeResult::Changed;
  m->firstResult = w.result;
}

// Readies a merged slice for the output, the delta at its seam in front of it: its bytes in *piece (none when it wrote none).
MergeResult ReadySlice(SlicedMerge* m, size_t k, FilePiece* piece) {
  Sink* sink = &m->sinks[k];
  const Stretch& s = m->stretches[k];
  *piece = {nullptr, 0};
  if (s.endTime > m->endTime) m->endTime = s.endTime;
  if (!s.wrote) return MergeResult::Done;
  uint8_t* from = sink->buffer + SeamRoom;
  if (k > 0) {
    const uint64_t delta = s.firstScaled - m->writtenScaled;
    if (delta > MaxDelta) return MergeResult::TimeRange;
    uint8_t encoded[4];
    const uint8_t* end = WriteVarLen(encoded, static_cast<uint32_t>(delta));
    const size_t n = static_cast<size_t>(end - encoded);
    from -= n;
    memcpy(from, encoded, n);
  }
  m->writtenScaled = s.lastScaled;
  *piece = {from, static_cast<uint64_t>(sink->p - from)};
  return MergeResult::Done;
}

// Writes the merged slices that are next in line, one thread at a time; called with the lock held.
void JoinReady(SlicedMerge* m, std::unique_lock<std::mutex>* hold) {
  if (m->joining) return;
  m->joining = true;
  while (!m->stop && m->joined < static_cast<int>(m->slices) && m->done[m->joined]) {
    // The slices ready in line go to the output with one call: the file takes big writes at less
    // cost a byte, both to write and to flush.
    const size_t first = static_cast<size_t>(m->joined);
    size_t last = first + 1;
    while (last < m->slices && last - first < MostJoinedAtOnce && m->done[last]) ++last;
    hold->unlock();
    FilePiece pieces[MostJoinedAtOnce];
    int count = 0;
    MergeResult r = MergeResult::Done;
    for (size_t k = first; k < last && r == MergeResult::Done; ++k) {
      r = ReadySlice(m, k, &pieces[count]);
      if (pieces[count].count > 0) ++count;
    }
    // Sent at once: the disk takes the song's first slices while the later ones are merged.
    if (r == MergeResult::Done && count > 0 && !SendTrackPieces(m->out, 0, pieces, count)) r = MergeResult::WriteFailed;
    hold->lock();
    for (size_t k = first; k < last; ++k) {
      // The buffer serves a later slice: memory stays at what the slices in flight hold.
      if (!m->sinks[k].lent) m->spare[m->spares++] = {nullptr, nullptr, nullptr, m->sinks[k].buffer, m->sinks[k].capacity, false};
      m->sinks[k].buffer = nullptr;
    }
    if (r != MergeResult::Done && !m->stop) {
      m->stop = true;
      m->result = r;
    }
    m->joined = static_cast<int>(last);
    m->changed.notify_all();
  }
  m->joining = false;
}

// Room a slice's buffer takes: its events written half as long again, and the seam's delta.
uint64_t RoomOfSlice(const SlicedMerge* m, size_t k) { return m->weights[k] + m->weights[k] / 2 + ShortEventRoom + SeamRoom; }

// Gives a slice about to be merged its piece of the slab, when its bytes fit, or else the buffer
// of one already joined, if one waits; lock held. The piece's last slice is joined: it is free.
void ReuseSpare(SlicedMerge* m, size_t k) {
  if (m->slab != nullptr && RoomOfSlice(m, k) <= m->pieceSize) {
    Sink& sink = m->sinks[k];
    sink.buffer = m->slab + (k % static_cast<size_t>(m->window)) * m->pieceSize;
    sink.capacity = m->pieceSize;
    sink.lent = true;
    sink.p = sink.buffer + SeamRoom;
    sink.limit = sink.buffer + sink.capacity;
    return;
  }
  if (m->spares == 0) return;
  Sink& sink = m->sinks[k];
  const Sink& spare = m->spare[--m->spares];
  sink.buffer = spare.buffer;
  sink.capacity = spare.capacity;
  sink.p = sink.buffer + SeamRoom;
  sink.limit = sink.buffer + sink.capacity;
}

// One of the threads merging slices: it takes the next slice until none is left.
void SliceLane(void* context, int index) {
  SlicedMerge* m = static_cast<SlicedMerge*>(context);
  Lane* lane = m->lanes[index];
  const int count = static_cast<int>(m->slices);
  {
    // The first slice, merged beside the scan, goes out before any lane's first slice is merged.
    std::unique_lock<std::mutex> hold(m->lock);
    JoinReady(m, &hold);
  }
  for (;;) {
    const int k = m->nextSlice++;
    if (k >= count) break;
    std::unique_lock<std::mutex> hold(m->lock);
    m->changed.wait(hold, [&] { return m->stop || k < m->joined + m->window; });
    if (m->stop) break;
    ReuseSpare(m, static_cast<size_t>(k));
    hold.unlock();
    GuardedWork w = {m, k, lane, MergeResult::NoMemory};
    if (lane != nullptr && !ReadGuarded(&m->song.in->source, MergeSlice, &w)) w.result = MergeResult::Changed;
    hold.lock();
    if (w.result != MergeResult::Done) {
      if (!m->stop) m->result = w.result;
      m->stop = true;
      m->changed.notify_all();
      break;
    }
    m->done[k] = 1;
    JoinReady(m, &hold);
    m->changed.notify_all();
  }
}

// A stretch between two checkpoints of a track: its bytes, weighed at the time it ends.
struct Weight {
  uint32_t time;  // the time the stretch ends
  uint64_t bytes;  // its bytes
};

// Puts the tracks' stretches, each track's in time order one after another, in time order: runs
// merged two by two, as many passes as doubling a run takes to hold every track.
void MergeRunsByTime(Weight* weights, const TrackScan* scans, int tracks) {
  size_t starts[MostSlicedTracks + 1];  // a sliced song has no more tracks
  starts[0] = 0;
  for (int t = 0; t < tracks; ++t) starts[static_cast<size_t>(t) + 1] = starts[static_cast<size_t>(t)] + scans[t].count;
  const auto earlier = [](const Weight& a, const Weight& b) { return a.time < b.time; };
  for (size_t width = 1; width < static_cast<size_t>(tracks); width *= 2)
    for (size_t t = 0; t + width < static_cast<size_t>(tracks); t += 2 * width)
      std::inplace_merge(weights + starts[t], weights + starts[t + width], weights + starts[std::min(t + 2 * width, static_cast<size_t>(tracks))], earlier);
}

// Cuts the timeline into about `count` slices of even bytes, from the scans' checkpoints: each
// checkpoint stretch of a track weighs its bytes at the time it ends. Events of one time cannot be
// cut apart, so slices of a song whose events crowd onto one time are not even: each slice's
// weight is kept in m->weights. The first cut is where the first slice ended (UINT64_MAX: it took
// every event). False without memory (nothing is then kept).
bool ChooseCuts(SlicedMerge* m, int count, uint64_t firstCut) {
  size_t points = 0;
  for (int t = 0; t < m->song.tracks; ++t) points += m->scans[t].count;
  Weight* weights = static_cast<Weight*>(malloc(std::max<size_t>(points, 1) * sizeof(Weight)));
  m->cuts = static_cast<uint64_t*>(malloc((static_cast<size_t>(count) + 2) * sizeof(uint64_t)));
  m->weights = static_cast<uint64_t*>(calloc(static_cast<size_t>(count) + 1, sizeof(uint64_t)));
  if (weights == nullptr || m->cuts == nullptr || m->weights == nullptr) {
    free(weights);
    return false;
  }
  size_t n = 0;
  uint64_t total = 0;
  bool inOrder = true;
  for (int t = 0; t < m->song.tracks; ++t) {
    const TrackScan& s = m->scans[t];
    const size_t first = n;
    for (uint32_t i = 0; i < s.count; ++i) {
      const uint8_t* end = i + 1 < s.count ? s.points[i + 1].position : s.points[0].position + s.bytes;
      const uint32_t time = i + 1 < s.count ? s.points[i + 1].timeBefore : s.lastTime;
      const uint64_t bytes = static_cast<uint64_t>(end - s.points[i].position);
      if (n > first && time < weights[n - 1].time) inOrder = false;
      weights[n++] = {time, bytes};
      total += bytes;
    }
  }
  // The cuts depend only on the order of the times: stretches of one time may come in any order.
  if (inOrder) MergeRunsByTime(weights, m->scans, m->song.tracks);
  else std::sort(weights, weights + n, [](const Weight& a, const Weight& b) { return a.time < b.time; });
  m->cuts[0] = 0;
  m->cuts[1] = firstCut;
  size_t cuts = 2;
  uint64_t sum = 0;
  int next = 1;
  for (size_t i = 0; i < n && firstCut != UINT64_MAX; ++i) {
    sum += weights[i].bytes;
    if (next < count && sum * static_cast<uint64_t>(count) >= total * static_cast<uint64_t>(next)) {
      if (weights[i].time > m->cuts[cuts - 1]) m->cuts[cuts++] = weights[i].time;
      while (next < count && sum * static_cast<uint64_t>(count) >= total * static_cast<uint64_t>(next)) ++next;
    }
  }
  if (m->cuts[cuts - 1] != UINT64_MAX) m->cuts[cuts++] = UINT64_MAX;
  m->slices = cuts - 1;
  size_t slice = 0;
  for (size_t i = 0; i < n; ++i) {
    while (weights[i].time >= m->cuts[slice + 1]) ++slice;
    m->weights[slice] += weights[i].bytes;
  }
  free(weights);
  return true;
}

// How many slices may be merged ahead of the last one joined so that those in flight, however
// uneven, hold no more than the budget; 0 when a single slice is over it. As many as the budget
// holds, not only one a core: a lane that finishes its slice goes on to another while a slower
// one before it is still merged.
int WindowWithinBudget(const SlicedMerge* m) {
  const uint64_t* w = m->weights;
  for (int window = static_cast<int>(m->slices); window > 0; --window) {
    uint64_t sum = 0, most = 0;
    for (size_t i = 0; i < m->slices; ++i) {
      sum += w[i];
      if (i >= static_cast<size_t>(window)) sum -= w[i - static_cast<size_t>(window)];
      most = std::max(most, sum);
    }
    if (most * 3 / 2 <= m->budget || window == 1) return most * 3 / 2 <= m->budget ? window : 0;
  }
  return 0;
}

// The slices' own arrays, once their number is known; false without memory.
bool ReserveSlices(SlicedMerge* m) {
  m->sinks = static_cast<Sink*>(calloc(m->slices, sizeof(Sink)));
  m->spare = static_cast<Sink*>(calloc(m->slices + MostParkedBuffers, sizeof(Sink)));
  m->stretches = static_cast<Stretch*>(calloc(m->slices, sizeof(Stretch)));
  m->done = static_cast<char*>(calloc(m->slices, 1));
  return m->sinks != nullptr && m->spare != nullptr && m->stretches != nullptr && m->done != nullptr;
}

// Takes the buffers parked by earlier merges as the slices' spares; the arrays reserved.
void UnparkSpares(SlicedMerge* m) {
  std::lock_guard<std::mutex> hold(parked.lock);
  for (size_t i = 0; i < parked.count; ++i) m->spare[m->spares++] = {nullptr, nullptr, nullptr, parked.buffers[i], parked.sizes[i], false};
  parked.count = 0;
  parked.bytes = 0;
}

// Parks a slice buffer for the next merge, or frees it when the park is full.
void ParkOrFree(uint8_t* buffer, uint64_t size) {
  if (buffer == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(parked.lock);
    if (parked.count < MostParkedBuffers && parked.bytes + size <= SliceBuffer) {
      parked.buffers[parked.count] = buffer;
      parked.sizes[parked.count++] = size;
      parked.bytes += size;
      return;
    }
  }
  free(buffer);
}

// Keeps a merge's slab for the next one (the larger, when two merges end side by side).
void ParkSlab(uint8_t* slab, uint64_t size) {
  if (slab == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(parked.lock);
    if (parked.slab == nullptr || parked.slabSize < size) {
      std::swap(parked.slab, slab);
      std::swap(parked.slabSize, size);
    }
  }
  free(slab);
}

// The lanes of the slices and their slab, made before any lane starts; false without memory for
// the lanes. The slab holds `window` pieces, one for each slice in flight, each the room of the
// largest slice (within twice an even share of the budget; a larger slice takes a buffer of its
// own): memory is taken only as pieces are written, so that it stays at what the slices hold.
bool MakeSliceMemory(SlicedMerge* m, int lanes) {
  m->lanes = static_cast<Lane**>(calloc(static_cast<size_t>(lanes), sizeof(Lane*)));
  if (m->lanes == nullptr) return false;
  m->laneCount = lanes;
  for (int i = 0; i < lanes; ++i)
    if ((m->lanes[i] = NewLane(m->song.tracks)) == nullptr) return false;
  uint64_t largest = 0;
  for (size_t k = 1; k < m->slices; ++k) largest = std::max(largest, RoomOfSlice(m, k));
  const uint64_t window = static_cast<uint64_t>(m->window);
  m->pieceSize = (std::min(largest, 2 * m->budget / window) + CacheLine - 1) / CacheLine * CacheLine;
  const uint64_t size = m->pieceSize * static_cast<uint64_t>(m->window);
  {
    std::lock_guard<std::mutex> hold(parked.lock);
    if (parked.slab != nullptr && parked.slabSize >= size) {
      m->slab = parked.slab;
      m->slabSize = parked.slabSize;
      parked.slab = nullptr;
      parked.slabSize = 0;
    }
  }
  if (m->slab == nullptr) {
    m->slab = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
    m->slabSize = m->slab != nullptr ? size : 0;
  }
  return true;
}

void FreeSliced(SlicedMerge* m) {
  if (m->scans != nullptr)
    for (int t = 0; t < m->song.tracks; ++t) free(m->scans[t].points);
  free(m->scans);
  free(m->pieces);
  free(m->cuts);
  free(m->weights);
  if (m->sinks != nullptr)
    for (size_t k = 0; k < m->slices; ++k)
      if (!m->sinks[k].lent) ParkOrFree(m->sinks[k].buffer, m->sinks[k].capacity);
  ParkSlab(m->slab, m->slabSize);
  free(m->firstLane);
  if (m->lanes != nullptr)
    for (int i = 0; i < m->laneCount; ++i) free(m->lanes[i]);
  free(m->lanes);
  if (m->spare != nullptr)
    for (size_t k = 0; k < m->spares; ++k) ParkOrFree(m->spare[k].buffer, m->spare[k].capacity);
  free(m->sinks);
  free(m->spare);
  free(m->stretches);
  free(m->done);
  free(m->firstSink.buffer);
}

// Cuts every track into pieces for its scan: about ScanPiecesPerCore per core for the song, none
// smaller than SmallestScanPiece (or the slice threshold, when tests set it lower); the points'
// room for each. False without memory.
bool PlanPieces(SlicedMerge* m, int cores) {
  const uint64_t smallest = std::max<uint64_t>(std::min<uint64_t>(SmallestScanPiece, sliceThreshold.load()), 1);
  const uint64_t pieceBytes = std::max<uint64_t>(m->song.bytes / static_cast<uint64_t>(cores * ScanPiecesPerCore), smallest);
  m->scans = static_cast<TrackScan*>(calloc(static_cast<size_t>(std::max(m->song.tracks, 1)), sizeof(TrackScan)));
  if (m->scans == nullptr) return false;
  int count = 0;
  for (int t = 0; t < m->song.tracks; ++t) {
    const uint64_t bytes = static_cast<uint64_t>(m->song.in->tracks[t].end - m->song.in->tracks[t].position);
    m->scans[t].firstPiece = count;
    m->scans[t].pieces = static_cast<int>(std::max<uint64_t>(bytes / pieceBytes, 1));
    m->scans[t].piecesLeft = m->scans[t].pieces;
    count += m->scans[t].pieces;
  }
  m->pieces = static_cast<ScanPiece*>(calloc(static_cast<size_t>(std::max(count, 1)), sizeof(ScanPiece)));
  if (m->pieces == nullptr) return false;
  m->pieceCount = count;
  for (int t = 0; t < m->song.tracks; ++t) {
    TrackScan* s = &m->scans[t];
    uint8_t* start = m->song.in->tracks[t].position;
    const uint64_t bytes = static_cast<uint64_t>(m->song.in->tracks[t].end - start);
    // An event takes two bytes at the least, so the points of a piece are bounded by its bytes.
    uint64_t room = 0;
    for (int k = 0; k < s->pieces; ++k) {
      ScanPiece* piece = &m->pieces[s->firstPiece + k];
      piece->track = t;
      piece->from = start + bytes * static_cast<uint64_t>(k) / static_cast<uint64_t>(s->pieces);
      piece->to = k + 1 < s->pieces ? start + bytes * static_cast<uint64_t>(k + 1) / static_cast<uint64_t>(s->pieces) : m->song.in->tracks[t].end;
      piece->capacity = static_cast<uint32_t>(static_cast<uint64_t>(piece->to - piece->from) / 2 / m->every + 2);
      room += piece->capacity;
    }
    s->capacity = static_cast<uint32_t>(room);
    s->points = static_cast<Checkpoint*>(malloc(static_cast<size_t>(room) * sizeof(Checkpoint)));
    if (s->points == nullptr) return false;
    Checkpoint* at = s->points;
    for (int k = 0; k < s->pieces; ++k) {
      m->pieces[s->firstPiece + k].points = at;
      at += m->pieces[s->firstPiece + k].capacity;
    }
  }
  return true;
}

// Scans every track for checkpoints, a piece a task, and merges the first slice meanwhile; each
// track's pieces are joined once they are scanned. False without memory for the points.
bool ScanTracks(SlicedMerge* m, int cores) {
  if (!PlanPieces(m, cores)) return false;
  m->scansLeft = m->pieceCount;
  m->scanning = m->pieceCount > 0;
  RunTasks(m->pieceCount + 1, ScanOrFirstSlice, m);
  return true;
}

// Writes the one End of Track at the latest time any track reached.
MergeResult EndTrack(const Song& song, MidiFile* out, uint32_t endTime, uint64_t writtenScaled) {
  const uint64_t delta = Scaled(song.scale, endTime) - writtenScaled;
  if (delta > MaxDelta) return MergeResult::TimeRange;
  return WriteEndOfTrack(out, 0, static_cast<uint32_t>(delta)) ? MergeResult::Done : MergeResult::WriteFailed;
}

// What came of the scans: a reason to merge no slices at all.
enum class ScanVerdict { Slice, OneCore, Changed, TimeRange };

ScanVerdict VerdictOf(const SlicedMerge& m) {
  bool wrapped = false, changed = false, longEvent = false;
  for (int t = 0; t < m.song.tracks; ++t) {
    wrapped = wrapped || m.scans[t].wrapped;
    changed = changed || m.scans[t].changed;
    longEvent = longEvent || m.scans[t].longest > LongestSlicedEvent;
  }
  return changed ? ScanVerdict::Changed : wrapped ? ScanVerdict::TimeRange : longEvent ? ScanVerdict::OneCore : ScanVerdict::Slice;
}

// The rest of a song on one core, after its first slice: the song is not sliced after all, but
// the first slice's start is in the output already. Its unsent bytes follow it, then the events
// from where it ended, with deltas counted on from its last.
struct RestMerge {
  SlicedMerge* merge;  // the merge
  Lane* lane;  // this thread's merge state
  MergeResult result;  // what came of it
};

void MergeRestGuarded(void* context) {
  RestMerge* r = static_cast<RestMerge*>(context);
  SlicedMerge* m = r->merge;
  const Stretch& first = m->firstStretch;
  const uint8_t* from = m->firstSink.buffer + SeamRoom;
  if (!SendTrackBytes(m->out, 0, from, static_cast<uint64_t>(m->firstSink.p - from))) {
    r->result = MergeResult::WriteFailed;
    return;
  }
  Stretch rest = {first.to, UINT64_MAX, false, true, UINT64_MAX, nullptr, 0, nullptr, false, false, 0, first.lastScaled, 0};
  if (first.to != UINT64_MAX) {
    // Streamed on from where the first slice's bytes end.
    MidiTrack* track = &m->out->tracks[0];
    Sink sink = {track->position, track->end, m->out, nullptr, 0, false};
    if (!Refill(&sink, ShortEventRoom)) {
      r->result = MergeResult::WriteFailed;
      return;
    }
    for (int t = 0; t < m->song.tracks; ++t) r->lane->cursor[t] = m->song.in->tracks[t];
    r->result = MergeStretch(&m->song, r->lane, &sink, &rest);
    m->out->tracks[0].position = sink.p;
    if (r->result != MergeResult::Done) return;
  }
  r->result = EndTrack(m->song, m->out, std::max(first.endTime, rest.endTime), rest.lastScaled);
}

MergeResult MergeRest(SlicedMerge* m) {
  RestMerge r = {m, NewLane(m->song.tracks), MergeResult::NoMemory};
  if (r.lane != nullptr && !ReadGuarded(&m->song.in->source, MergeRestGuarded, &r)) r.result = MergeResult::Changed;
  free(r.lane);
  return r.result;
}

// The sliced merge on up to `cores` threads of the pool; false (nothing written) when the song is
// better merged on one core after all, memory for the slices' plan lacking included.
bool MergeSliced(const Song& song, MidiFile* out, int cores, MergeResult* result) {
  SlicedMerge m;
  m.song = song;
  m.out = out;
  m.scans = nullptr;
  m.pieces = nullptr;
  m.pieceCount = 0;
  m.firstSink = Sink{nullptr, nullptr, nullptr, nullptr, 0, false};
  m.firstResult = MergeResult::NoMemory;
  m.slices = 0;
  m.cuts = m.weights = nullptr;
  m.sinks = m.spare = nullptr;
  m.spares = 0;
  m.slab = nullptr;
  m.slabSize = m.pieceSize = 0;
  m.firstLane = NewLane(song.tracks);
  m.lanes = nullptr;
  m.laneCount = 0;
  m.stretches = nullptr;
  m.done = nullptr;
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
  m.budget = SliceBuffer;
  const uint64_t slicesOfCores = static_cast<uint64_t>(cores) * SlicesPerCore;
  const uint64_t slicesOfBudget = trackBytes * 3 / 2 * static_cast<uint64_t>(cores) / m.budget + 1;
  const int wantedSlices = static_cast<int>(std::max(slicesOfCores, slicesOfBudget));
  // Checkpoints close enough that starting all tracks of a slice costs little beside the slice.
  const uint64_t eventsPerSliceTrack = trackBytes / 3 / static_cast<uint64_t>(wantedSlices) / static_cast<uint64_t>(song.tracks);
  m.every = static_cast<uint32_t>(std::clamp<uint64_t>(eventsPerSliceTrack / 8, 16, 4096));
  // Events take three bytes or so. The first slice goes on by a small step at a time while the
  // scan runs, up to a share of the events that leaves later slices to every core (this one's too)
  const uint64_t events = trackBytes / 3;
  m.firstEvents = std::clamp<uint64_t>(events / static_cast<uint64_t>(cores * ScanPiecesPerCore), 1, FirstStepEvents);
  // and a quarter of the bytes the slices may hold, so that it leaves room for the slices in flight.
  m.firstMost = std::min<uint64_t>(events / static_cast<uint64_t>(cores + 1), m.budget / 4 / 3);
  // Before the cores are busy: the threads that take the disk's work start at once, and no
  // merging thread ever waits for the disk's queue.
  ExpectOutputBytes(out, trackBytes);
  if (!ScanTracks(&m, cores)) {
    FreeSliced(&m);
    return false;
  }
  const ScanVerdict verdict = VerdictOf(m);
  if (verdict != ScanVerdict::Slice) {
    *result = verdict == ScanVerdict::Changed ? MergeResult::Changed : MergeResult::TimeRange;
    const bool done = verdict != ScanVerdict::OneCore || m.firstStretch.sent;
    if (verdict == ScanVerdict::OneCore && m.firstStretch.sent)
      *result = m.firstResult != MergeResult::Done ? m.firstResult : MergeRest(&m);
    FreeSliced(&m);
    return done;
  }
  // The first slice failing as the whole merge would (a source cut short, a delta out of range)
  // ends it; short of memory, the song merges on one core.
  if (m.firstResult == MergeResult::Changed || m.firstResult == MergeResult::TimeRange) {
    FreeSliced(&m);
    *result = m.firstResult;
    return true;
  }
  // Merged bytes take up to half as much room again as their events (running status is written
  // out): the slices in flight stay within the budget, or the song merges on one core, streamed.
  if (m.firstResult != MergeResult::Done || !ChooseCuts(&m, wantedSlices, m.firstStretch.to) ||
      (m.window = WindowWithinBudget(&m)) == 0 || !ReserveSlices(&m)) {
    // What the first slice sent stays: the rest is merged on after it, or the output fails as the slice did.
    if (m.firstStretch.sent) *result = m.firstResult != MergeResult::Done ? m.firstResult : MergeRest(&m);
    FreeSliced(&m);
    return m.firstStretch.sent;
  }
  UnparkSpares(&m);
  m.sinks[0] = m.firstSink;
  m.firstSink.buffer = nullptr;
  m.stretches[0] = m.firstStretch;
  m.done[0] = 1;
  m.nextSlice = 1;
  if (m.slices == 1) {
    std::unique_lock<std::mutex> hold(m.lock);
    JoinReady(&m, &hold);
  } else {
    // A song that the slices in flight hold only a part of at a time is a stream whose pace is the
    // output's: its writes, their writeback and the flushes behind them need cores of their own.
    const int merging = slicesOfBudget > slicesOfCores ? cores - cores / LongSongWritingShare : cores;
    const int lanes = std::min<int>(merging, static_cast<int>(m.slices) - 1);
    if (MakeSliceMemory(&m, lanes)) {
      RunTasks(lanes, SliceLane, &m);
    } else {
      m.result = MergeResult::NoMemory;
    }
  }
  *result = m.result;
  if (*result == MergeResult::Done && m.joined != static_cast<int>(m.slices)) *result = MergeResult::NoMemory;
  if (*result == MergeResult::Done) *result = EndTrack(song, out, m.endTime, m.writtenScaled);
  FreeSliced(&m);
  return true;
}

// The merge on one core, inside a guard: the whole timeline as one stretch, straight into the output.
struct SingleMerge {
  const Song* song;  // the song
  MidiFile* out;  // the output
  Lane* lane;  // the merge's state
  MergeResult result;  // what came of it
};

void MergeWhole(void* context) {
  SingleMerge* s = static_cast<SingleMerge*>(context);
  Sink sink = {nullptr, nullptr, s->out, nullptr, 0, false};
  if (!Refill(&sink, ShortEventRoom)) {
    s->result = MergeResult::WriteFailed;
    return;
  }
  for (int t = 0; t < s->song->tracks; ++t) s->lane->cursor[t] = s->song->in->tracks[t];
  Stretch stretch = {0, UINT64_MAX, false, true, UINT64_MAX, nullptr, 0, nullptr, false, false, 0, 0, 0};
  s->result = MergeStretch(s->song, s->lane, &sink, &stretch);
  s->out->tracks[0].position = sink.p;
  if (s->result == MergeResult::Done) s->result = EndTrack(*s->song, s->out, stretch.endTime, stretch.lastScaled);
}

}  // namespace

MergeResult MergeIntoTrack(MidiFile* in, MidiFile* out, uint32_t target) {
  uint64_t trackBytes = 0;
  for (int t = 0; t < in->trackSlots; ++t) trackBytes += static_cast<uint64_t>(in->tracks[t].end - in->tracks[t].position);
  const Song song = {in, target, in->division, ScaleOf(target, in->division), in->trackSlots, trackBytes};
  const uint64_t threshold = sliceThreshold.load();
  if (threshold > 0 && trackBytes >= threshold && song.tracks <= MostSlicedTracks) {
    const int cores = WorkerBudget();
    if (cores > 1 || sliceOnOneCore) {
      MergeResult r = MergeResult::Done;
      if (MergeSliced(song, out, cores, &r)) return r;
    }
  }
  SingleMerge s = {&song, out, NewLane(song.tracks), MergeResult::NoMemory};
  if (s.lane != nullptr && !ReadGuarded(&in->source, MergeWhole, &s)) s.result = MergeResult::Changed;
  free(s.lane);
  return s.result;
}

void SetSliceThreshold(uint64_t bytes, bool evenOnOneCore) {
  sliceThreshold = bytes;
  sliceOnOneCore = evenOnOneCore;
}
