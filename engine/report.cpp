// What a conversion does to a song. Each event's time in the output is its absolute time scaled and
// rounded down. The tracks are read each on its own, side by side on the worker pool for a long
// song: a track's own figures (its events, notes, ports, the gaps its events leave) need nothing of
// the others, its tempo events are kept aside, and its notes go, in order, into runs of the keys of
// a group. The tempo events, few, give both tempo maps in the order the merge writes them; then
// each group's runs of all tracks are merged by time (ties in track order), which is the merge's
// order for notes, to move each note-on by both maps and pair it, first on first off, with its
// note-off.
#include "engine/report.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/workers.h"

#include "platform/source.h"

namespace {

// Microseconds per quarter note before any tempo event.
constexpr uint32_t DefaultTempo = 500000;
constexpr int Channels = 16;
constexpr int Keys = 128;
constexpr int KeyCount = Channels * Keys;
// The end of a list of pending note-ons.
constexpr uint32_t NoNote = UINT32_MAX;
// The first room of a growing list.
constexpr uint32_t FirstRoom = 64;
// The fewest bytes a note event takes: a delta and two data bytes under running status.
constexpr uint64_t LeastNoteBytes = 3;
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
// Songs of at least this many bytes of track data are measured on the pool, their keys in groups;
// a smaller one costs less on its own thread (a batch keeps the other cores busy).
constexpr uint64_t DefaultPooledBytes = 256u << 10;
std::atomic<uint64_t> pooledBytes{DefaultPooledBytes};
// A long song of more notes than this, by its bytes, is read in windows of time holding about this
// many, so that its runs stay small and are reused from one window to the next.
constexpr uint32_t DefaultWindowNotes = 2u << 20;
// The bytes a note event takes as most songs write it: a delta and three bytes, or a longer delta
// under running status.
constexpr uint64_t TypicalNoteBytes = 4;
std::atomic<uint32_t> windowNotes{DefaultWindowNotes};
// The first window's length in ticks, and how much a window may grow over the one before.
constexpr uint64_t FirstWindowTicks = 1u << 12;
constexpr uint64_t WindowGrowth = 4;
// No window need be longer: every time is below 2^32.
constexpr uint64_t LongestWindow = uint64_t{1} << 32;
// No end: the last window.
constexpr uint64_t NoLimit = UINT64_MAX;
// The groups of keys of a song measured on the pool, as a power of two.
constexpr int GroupShift = 5;
// The largest target scaled by the reciprocal of the division: with a time of 32 bits the product
// stays below 2^48.
constexpr uint32_t LargestReciprocalTarget = 0xFFFF;

// The high half of a 128-bit product: the compiler's one multiplication.
__extension__ typedef unsigned __int128 Product128;

// A note event of a track's run: its time and key, and whether it starts a note or may end one.
struct NoteMark {
  uint32_t time;  // its tick in the source
  uint16_t key;  // channel x 128 + key
  uint16_t ends;  // 1: a note-off or a note-on of velocity 0; 0: a note-on
};

// A track's note events of one group of keys, in file order.
struct Run {
  NoteMark* marks;  // owned
  uint32_t count, capacity;  // held and allocated
};

// A tempo event with its place in the merge's order at its time.
struct TempoMark {
  uint32_t time;  // its tick
  uint32_t tempo;  // microseconds per quarter note
  uint32_t track;  // its track
  uint32_t order;  // its place in the track
  bool late;  // a channel message of its track at the same time comes before it
};

// A stretch of the output's timeline that one track leaves empty, longer than a delta holds.
struct Gap {
  uint64_t from, to;  // its ends, on the output's scale
};

// What one track's reading found.
struct TrackFigures {
  uint64_t events;  // events other than End of Track
  uint64_t notes;  // note-ons of velocity above 0
  uint32_t latest;  // the time of its last event, End of Track included
  uint64_t lastScaled;  // the output time of its last event other than End of Track (0 without)
  TempoMark* tempos;  // its tempo events, in order; owned
  uint32_t tempoCount, tempoCapacity;  // held and allocated
  Gap* gaps;  // its long gaps (from time 0 on), in order; owned
  uint32_t gapCount, gapCapacity;  // held and allocated
  Run* runs;  // a run per group of keys
  uint64_t channelPort[Channels], channelDevice[Channels];  // the declarations a channel was first used under
  bool channelDeclared[Channels];  // channelPort and channelDevice hold them
  bool portConflict;  // a channel used under two declarations in this track
  MidiTrack cursor;  // where its reading stands
  EventView next;  // an event read that belongs to a later window
  bool holding;  // next holds one
  bool ended;  // every event is read
  uint64_t port, device;  // the port and the hash of the device its last declarations named, 0 while none
  uint32_t before;  // the time of its last event read
  uint32_t lastTime;  // the time of its last event other than End of Track
  uint32_t channelTime;  // the time of its last channel message
  uint32_t order;  // tempo events read
  bool channelSeen;  // a channel message was read
  bool wrapped;  // a time went past 32 bits
  bool changed;  // the source shrank under the reading
  bool noMemory;  // a list could not grow
};

// A tempo change in the merge's order, with both clocks where it happens.
struct ClockChange {
  uint32_t time;  // its tick in the source
  uint64_t scaled;  // its tick in the output
  uint32_t tempo;  // microseconds per quarter note from there
  double source, output;  // both clocks at it, in microseconds times the ticks per quarter note: whole
                          // numbers, exact below 2^53 (songs of years)
};

// A note-on waiting for its note-off.
struct PendingNote {
  uint32_t time;  // its tick in the source
  uint32_t next;  // the next note-on of its key, or NoNote
};

// What one group's pairing found, and its state.
struct GroupFigures {
  double shiftSum;  // the moves of its note-ons, in microseconds
  double shiftMost;  // the largest
  uint64_t zeroLengthNotes;  // notes that fall on one tick
  PendingNote* pool;  // the pending note-ons; owned
  uint32_t poolSize, poolCapacity;  // entries used (the free list aside) and allocated
  uint32_t freeList;  // pool entries to reuse, or NoNote
  uint32_t* first;  // per key of the group, its oldest pending note-on, or NoNote
  uint32_t* last;  // per key of the group, its newest
  uint32_t change;  // the tempo change in force at its last note-on
  bool noMemory;  // the pool could not grow
};

// The state of one measure.
struct Measure {
  const MidiFile* in;  // the source
  uint64_t target, division;  // the output's ticks per quarter note and the source's
  uint64_t reciprocal;  // ceil(2^64 / division), or 0 when the division is 1 or the target too large to scale by it
  double perDivision, perTarget;  // 1 / division and 1 / target
  bool keep;  // the output's times are the source's: nothing moves
  uint64_t gapTicks;  // the most ticks between two events of a track that cannot leave a gap longer than a delta in the output
  int tracks;  // track chunks present
  int groups;  // groups of keys (a power of two)
  int groupShift;  // its log
  TrackFigures* perTrack;  // per track
  Run* runs;  // tracks x groups, a track's together
  ClockChange* changes;  // the tempo changes in order, a first one at time 0 of the default tempo; owned
  uint32_t changeCount, changeCapacity;  // held and allocated
  uint64_t limit;  // the end of the window being read: events from this time on wait for the next
  GroupFigures* perGroup;  // per group
};

// An event's time in the output: its time scaled and rounded down, as the merge scales it. The
// division is a multiplication by its reciprocal, exact while the product stays below 2^48 and the
// divisor below 2^16 (the error is then below 2^-16, less than the gap 1/division that any
// fraction keeps below the next whole number); a larger target is divided.
uint64_t Scaled(const Measure* m, uint32_t time) {
  if (m->keep) return time;
  const uint64_t x = time * m->target;
  if (m->reciprocal == 0) return x / m->division;
  return static_cast<uint64_t>((static_cast<Product128>(x) * m->reciprocal) >> 64);
}

// The group of a key, and its index there: the low bits mixed with the high so that the keys of one
// channel spread over the groups.
int GroupOf(const Measure* m, int key) { return (key ^ (key >> m->groupShift)) & (m->groups - 1); }
int IndexInGroup(const Measure* m, int key) { return key >> m->groupShift; }

// Makes room for one more entry in a growing list; false without memory.
template <typename T>
bool Grow(T** list, uint32_t count, uint32_t* capacity) {
  if (count < *capacity) return true;
  const uint32_t room = *capacity == 0 ? FirstRoom : *capacity * 2;
  T* grown = static_cast<T*>(realloc(*list, static_cast<size_t>(room) * sizeof(T)));
  if (grown == nullptr) return false;
  *list = grown;
  *capacity = room;
  return true;
}

// The payload of a meta event and its length, or null when its length does not decode.
const uint8_t* MetaPayload(const EventView& e, uint32_t* length) {
  const uint8_t* end = e.bytes + e.length;
  const uint8_t* p = ReadVarLen(e.bytes + 2, end, length);
  if (p == nullptr || *length > static_cast<uint64_t>(end - p)) return nullptr;
  return p;
}

// A channel used under other declarations than it was first used under in the track is a conflict.
void UseChannel(TrackFigures* f, int channel, uint64_t port, uint64_t device) {
  if (port == 0 && device == 0) return;
  if (!f->channelDeclared[channel]) {
    f->channelDeclared[channel] = true;
    f->channelPort[channel] = port;
    f->channelDevice[channel] = device;
  } else if (f->channelPort[channel] != port || f->channelDevice[channel] != device) {
    f->portConflict = true;
  }
}

// One track read on through a window: its figures, tempo events and note runs.
struct TrackWork {
  Measure* measure;  // the measure
  int track;  // which
};

void ReadTrack(void* context) {
  const TrackWork* w = static_cast<const TrackWork*>(context);
  Measure* m = w->measure;
  const int t = w->track;
  TrackFigures* f = &m->perTrack[t];
  Run* runs = &m->runs[static_cast<size_t>(t) * static_cast<size_t>(m->groups)];
  if (f->ended) return;
  // Kept in locals and stored once: the figures of other tracks lie beside these.
  MidiTrack cursor = f->cursor;
  EventView e = f->next;
  uint64_t events = f->events, notes = f->notes, port = f->port, device = f->device;
  uint32_t before = f->before, lastTime = f->lastTime, channelTime = f->channelTime, order = f->order;
  bool channelSeen = f->channelSeen, holding = f->holding, ended = false;
  const bool keep = m->keep, grouped = m->groups > 1;
  const uint64_t limit = m->limit, gapTicks = m->gapTicks;
  // Each run starts with its share of the most notes the track's bytes (or the window) can hold,
  // so that it seldom grows; pages not written to are not taken.
  if (!keep && runs[0].marks == nullptr) {
    uint64_t share = static_cast<uint64_t>(cursor.end - cursor.position) / LeastNoteBytes / static_cast<uint64_t>(m->groups) + 1;
    if (limit != NoLimit) share = std::min<uint64_t>(share, 2 * static_cast<uint64_t>(windowNotes.load()) / static_cast<uint64_t>(m->groups) + 1);
    const uint32_t room = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(share, FirstRoom), UINT32_MAX / 2));
    for (int g = 0; g < m->groups; ++g) {
      runs[g].marks = static_cast<NoteMark*>(malloc(static_cast<size_t>(room) * sizeof(NoteMark)));
      runs[g].capacity = runs[g].marks != nullptr ? room : 0;
    }
  }
  for (;;) {
    if (!holding) {
      if (!ReadNextEventView(&cursor, &e)) {
        ended = true;
        break;
      }
      if (e.time < before) {
        f->wrapped = true;  // past 32 bits: the merge refuses it
        ended = true;
        break;
      }
    }
    // An event of a later window waits for it.
    holding = e.time >= limit;
    if (holding) break;
    before = e.time;
    if (e.kind == Meta && e.metaType == EndOfTrackType) continue;
    ++events;
    if (e.time - lastTime > gapTicks) {
      const uint64_t from = Scaled(m, lastTime), to = Scaled(m, e.time);
      if (to - from > MaxDelta) {
        if (!Grow(&f->gaps, f->gapCount, &f->gapCapacity)) {
          f->noMemory = ended = true;
          break;
        }
        f->gaps[f->gapCount++] = {from, to};
      }
    }
    lastTime = e.time;
    if (e.kind == Meta) {
      uint32_t length = 0;
      const uint8_t* p = MetaPayload(e, &length);
      if (p == nullptr) continue;
      if (e.metaType == TempoType && length >= 3) {
        if (!Grow(&f->tempos, f->tempoCount, &f->tempoCapacity)) {
          f->noMemory = ended = true;
          break;
        }
        const uint32_t tempo = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
        f->tempos[f->tempoCount++] = {e.time, tempo, static_cast<uint32_t>(t), order++, channelSeen && channelTime == e.time};
      } else if (e.metaType == PortType && length >= 1) {
        port = 0x100u | p[0];
      } else if (e.metaType == DeviceNameType) {
        uint64_t hash = NameHashStart;
        // The hash wraps past 64 bits on purpose: the multiplication says so, for the overflow checks.
        for (uint32_t i = 0; i < length; ++i) __builtin_mul_overflow(hash ^ p[i], NameHashStep, &hash);
        device = hash | 1;
      }
      continue;
    }
    if (e.kind != Channel) continue;
    channelSeen = true;
    channelTime = e.time;
    const uint8_t status = e.shortBytes[0];
    if (status >= 0xF0) continue;  // a system message
    const int channel = status & 0x0F;
    UseChannel(f, channel, port, device);
    const uint8_t kind = static_cast<uint8_t>(status & 0xF0);
    if (kind != NoteOn && kind != NoteOff) continue;
    const bool starts = kind == NoteOn && e.shortBytes[2] > 0;
    notes += starts ? 1 : 0;
    if (keep) continue;  // nothing moves and no note loses its length
    const int key = channel * Keys + (e.shortBytes[1] & 0x7F);
    Run* run = grouped ? &runs[GroupOf(m, key)] : runs;
    if (!Grow(&run->marks, run->count, &run->capacity)) {
      f->noMemory = ended = true;
      break;
    }
    run->marks[run->count++] = {e.time, static_cast<uint16_t>(key), static_cast<uint16_t>(starts ? 0 : 1)};
  }
  f->cursor = cursor;
  f->next = e;
  f->holding = holding;
  f->ended = ended;
  f->events = events;
  f->notes = notes;
  f->port = port;
  f->device = device;
  f->before = before;
  f->lastTime = lastTime;
  f->channelTime = channelTime;
  f->order = order;
  f->channelSeen = channelSeen;
  f->latest = before;
  f->lastScaled = Scaled(m, lastTime);
}

void ReadTrackGuarded(Measure* m, int t) {
  TrackWork w = {m, t};
  if (!ReadGuarded(&m->in->source, ReadTrack, &w)) m->perTrack[t].changed = true;
}

void ReadTrackTask(void* context, int index) { ReadTrackGuarded(static_cast<Measure*>(context), index); }

// Whether the merged song leaves a gap longer than a delta between two events, from time 0 to the
// End of Track at end: a stretch that every track leaves empty. Each track's long gaps, its last
// to the end included, are cut down to what all tracks leave empty so far.
bool LeavesLongGap(const Measure* m, uint64_t end, Gap* common, Gap* scratch) {
  uint32_t count = 0;
  for (int t = 0; t < m->tracks; ++t) {
    const TrackFigures* f = &m->perTrack[t];
    const bool tail = end - f->lastScaled > MaxDelta;
    if (f->gapCount == 0 && !tail) return false;
    uint32_t n = 0;
    if (t == 0) {
      if (f->gapCount > 0) memcpy(scratch, f->gaps, f->gapCount * sizeof(Gap));
      n = f->gapCount;
      if (tail) scratch[n++] = {f->lastScaled, end};
    } else {
      uint32_t i = 0, j = 0;
      const uint32_t own = f->gapCount + (tail ? 1 : 0);
      while (i < count && j < own) {
        const Gap g = j < f->gapCount ? f->gaps[j] : Gap{f->lastScaled, end};
        const uint64_t from = std::max(common[i].from, g.from), to = std::min(common[i].to, g.to);
        if (to > from && to - from > MaxDelta) scratch[n++] = {from, to};
        if (common[i].to < g.to) ++i;
        else ++j;
      }
    }
    std::swap(common, scratch);
    count = n;
    if (count == 0) return false;
  }
  return count > 0;
}

// The tempo changes in the merge's order: by time; at one time, the tempos that come before any
// channel message of their track in track order, then the rest in track order, each track's in
// file order. Both clocks are carried along. The window's changes follow those of the windows
// before, whose times are all earlier. False without memory.
bool ChangesInOrder(Measure* m) {
  uint32_t total = 0;
  for (int t = 0; t < m->tracks; ++t) total += m->perTrack[t].tempoCount;
  if (m->changeCount == 0) {
    m->changes = static_cast<ClockChange*>(malloc(FirstRoom * sizeof(ClockChange)));
    if (m->changes == nullptr) return false;
    m->changeCapacity = FirstRoom;
    m->changes[0] = {0, 0, DefaultTempo, 0, 0};
    m->changeCount = 1;
  }
  if (total == 0) return true;
  if (m->changeCount + total > m->changeCapacity) {
    const uint32_t capacity = std::max(m->changeCapacity * 2, m->changeCount + total);
    ClockChange* grown = static_cast<ClockChange*>(realloc(m->changes, static_cast<size_t>(capacity) * sizeof(ClockChange)));
    if (grown == nullptr) return false;
    m->changes = grown;
    m->changeCapacity = capacity;
  }
  TempoMark* marks = static_cast<TempoMark*>(malloc(static_cast<size_t>(total) * sizeof(TempoMark)));
  if (marks == nullptr) return false;
  uint32_t n = 0;
  for (int t = 0; t < m->tracks; ++t) {
    if (m->perTrack[t].tempoCount > 0) memcpy(marks + n, m->perTrack[t].tempos, m->perTrack[t].tempoCount * sizeof(TempoMark));
    n += m->perTrack[t].tempoCount;
    m->perTrack[t].tempoCount = 0;
  }
  std::sort(marks, marks + n, [](const TempoMark& a, const TempoMark& b) {
    if (a.time != b.time) return a.time < b.time;
    if (a.late != b.late) return !a.late;
    if (a.track != b.track) return a.track < b.track;
    return a.order < b.order;
  });
  for (uint32_t i = 0; i < n; ++i) {
    const ClockChange& was = m->changes[m->changeCount - 1];
    const uint64_t scaled = Scaled(m, marks[i].time);
    m->changes[m->changeCount++] = {marks[i].time, scaled, marks[i].tempo,
                                    was.source + static_cast<double>(marks[i].time - was.time) * was.tempo,
                                    was.output + static_cast<double>(scaled - was.scaled) * was.tempo};
  }
  free(marks);
  return true;
}

inline bool Pend(GroupFigures* g, int index, uint32_t time) {
  uint32_t at = g->freeList;
  if (at != NoNote) {
    g->freeList = g->pool[at].next;
  } else {
    if (!Grow(&g->pool, g->poolSize, &g->poolCapacity)) return false;
    at = g->poolSize++;
  }
  g->pool[at] = {time, NoNote};
  if (g->first[index] == NoNote) g->first[index] = at;
  else g->pool[g->last[index]].next = at;
  g->last[index] = at;
  return true;
}

// The oldest pending note-on of a key, taken off its list; false when none waits.
inline bool Unpend(GroupFigures* g, int index, uint32_t* time) {
  const uint32_t at = g->first[index];
  if (at == NoNote) return false;
  *time = g->pool[at].time;
  g->first[index] = g->pool[at].next;
  g->pool[at].next = g->freeList;
  g->freeList = at;
  return true;
}

// The order of a run with no mark left: after every other.
constexpr uint64_t NoMark = UINT64_MAX;
// Up to this many runs of a group are merged by scanning their heads rather than by a tournament.
constexpr int FewRuns = 8;

// The leaves a tournament of this many runs needs: a power of two.
int LeavesFor(int runs) {
  int leaves = 1;
  while (leaves < runs) leaves *= 2;
  return leaves;
}

// Replays the path of the run that won last, whose order changed, in a tournament of losers (inner
// node i with children 2i and 2i + 1, leaf r at leaves + r, [0] the winner); the new winner. Which
// way a match goes is as likely one way as the other: masks, not branches, choose.
inline int Replay(const uint64_t* orders, int* losers, int leaves, int run) {
  int winner = run;
  uint64_t best = orders[run];
  for (int node = (leaves + run) >> 1; node >= 1; node >>= 1) {
    const int other = losers[node];
    const uint64_t order = orders[other];
    const bool lost = order < best;
    const int swap = (winner ^ other) & -static_cast<int>(lost);
    losers[node] = other ^ swap;
    winner ^= swap;
    best ^= (best ^ order) & static_cast<uint64_t>(-static_cast<int64_t>(lost));
  }
  losers[0] = winner;
  return winner;
}

// Plays every match from the leaves up; winners holds room for the leaves' count of entries.
void BuildTournament(const uint64_t* orders, int* losers, int* winners, int leaves) {
  const auto winnerOf = [&](int node) { return node >= leaves ? node - leaves : winners[node]; };
  for (int node = leaves - 1; node >= 1; --node) {
    const int a = winnerOf(2 * node), b = winnerOf(2 * node + 1);
    const bool rightWins = orders[b] < orders[a];
    winners[node] = rightWins ? b : a;
    losers[node] = rightWins ? a : b;
  }
  losers[0] = leaves == 1 ? 0 : winners[1];
}

// Takes one note mark into a group's figures; the clocks' change in force is kept in *change.
inline void TakeMark(const Measure* m, GroupFigures* g, const NoteMark& mark, uint32_t* change) {
  const int index = IndexInGroup(m, mark.key);
  if (mark.ends == 0) {
    const ClockChange* c = m->changes;
    uint32_t k = *change;
    while (k + 1 < m->changeCount && c[k + 1].time <= mark.time) ++k;
    *change = k;
    const uint64_t scaled = Scaled(m, mark.time);
    // In microseconds; a clock at a tick where its tempo changes is the same before and after.
    // The ticks since the change are below 2^63: taken as signed, they convert in one step to the same value.
    const double source = c[k].source + static_cast<double>(static_cast<int64_t>(mark.time - c[k].time)) * c[k].tempo;
    const double output = c[k].output + static_cast<double>(static_cast<int64_t>(scaled - c[k].scaled)) * c[k].tempo;
    const double shift = std::fabs(source * m->perDivision - output * m->perTarget);
    g->shiftSum += shift;
    g->shiftMost = shift > g->shiftMost ? shift : g->shiftMost;
    if (!Pend(g, index, mark.time)) g->noMemory = true;
    return;
  }
  uint32_t on = 0;
  if (Unpend(g, index, &on) && on != mark.time && Scaled(m, on) == Scaled(m, mark.time)) ++g->zeroLengthNotes;
}

// Merges one group's runs of every track by time, ties in track order, into its figures.
void PairGroup(void* context, int group) {
  Measure* m = static_cast<Measure*>(context);
  // Worked on in a copy and stored once: the other groups' figures, written by other threads, lie beside it.
  GroupFigures local = m->perGroup[group];
  GroupFigures* g = &local;
  const int keys = KeyCount >> m->groupShift;
  const int leaves = LeavesFor(std::max(m->tracks, 1));
  const size_t tracks = static_cast<size_t>(std::max(m->tracks, 1));
  const bool fresh = g->first == nullptr;
  if (fresh) g->first = static_cast<uint32_t*>(malloc(2 * static_cast<size_t>(keys) * sizeof(uint32_t)));
  // Per leaf its order, the track of its run, where the run stands and ends; the matches' losers and winners.
  uint8_t* block = static_cast<uint8_t*>(malloc(static_cast<size_t>(leaves) * (sizeof(uint64_t) + 2 * sizeof(const NoteMark*) + 3 * sizeof(int))));
  if (g->first == nullptr || block == nullptr) {
    g->noMemory = true;
    free(block);
    m->perGroup[group] = local;
    return;
  }
  uint64_t* orders = reinterpret_cast<uint64_t*>(block);
  const NoteMark** at = reinterpret_cast<const NoteMark**>(orders + leaves);
  const NoteMark** end = at + leaves;
  int* losers = reinterpret_cast<int*>(end + leaves);
  int* winners = losers + leaves;
  int* trackOf = winners + leaves;
  if (fresh) {
    g->last = g->first + keys;
    for (int k = 0; k < keys; ++k) g->first[k] = NoNote;
    g->freeList = NoNote;
  }
  uint32_t change = g->change;
  int runs = 0;
  for (size_t t = 0; t < tracks && static_cast<int>(t) < m->tracks; ++t) {
    const Run& r = m->runs[t * static_cast<size_t>(m->groups) + static_cast<size_t>(group)];
    if (r.count == 0) continue;
    at[runs] = r.marks;
    end[runs] = r.marks + r.count;
    trackOf[runs] = static_cast<int>(t);
    orders[runs] = static_cast<uint64_t>(r.marks[0].time) << 32 | t;
    ++runs;
  }
  // Read through a copy of its own, which no store to the group's lists may change.
  const Measure view = *m;
  if (runs == 1) {
    // One track plays the group: its run is already in order.
    for (const NoteMark* p = at[0]; p < end[0] && !g->noMemory; ++p) TakeMark(&view, g, *p, &change);
  } else if (runs <= FewRuns) {
    // Few runs: the earliest head is found by a scan, and its run is taken from for as long as it
    // stays ahead of every other head.
    for (;;) {
      uint64_t best = NoMark, second = NoMark;
      int r = 0;
      for (int i = 0; i < runs; ++i) {
        const uint64_t order = orders[i];
        if (order < best) {
          second = best;
          best = order;
          r = i;
        } else if (order < second) {
          second = order;
        }
      }
      if (best == NoMark) break;
      const uint64_t track = static_cast<uint32_t>(trackOf[r]);
      const NoteMark* p = at[r];
      uint64_t next = NoMark;
      do {
        TakeMark(&view, g, *p, &change);
        ++p;
        next = p < end[r] ? static_cast<uint64_t>(p->time) << 32 | track : NoMark;
      } while (next < second && !g->noMemory);
      at[r] = p;
      orders[r] = next;
      if (g->noMemory) break;
    }
  } else {
    const int used = LeavesFor(runs);
    for (int r = runs; r < used; ++r) orders[r] = NoMark;
    BuildTournament(orders, losers, winners, used);
    for (int r = losers[0]; orders[r] != NoMark && !g->noMemory; r = Replay(orders, losers, used, r)) {
      const NoteMark* p = at[r]++;
      orders[r] = at[r] < end[r] ? static_cast<uint64_t>(at[r]->time) << 32 | static_cast<uint32_t>(trackOf[r]) : NoMark;
      TakeMark(&view, g, *p, &change);
    }
  }
  free(block);
  g->change = change;
  m->perGroup[group] = local;
}

// Reads every track and pairs every group: the figures into *figures, or why not.
MeasureResult MeasureSong(Measure* m, SongFigures* figures, bool pooled, bool windowed) {
  for (int t = 0; t < m->tracks; ++t) m->perTrack[t].cursor = m->in->tracks[t];
  uint64_t start = 0, span = FirstWindowTicks;
  for (;;) {
    m->limit = windowed ? start + span : NoLimit;
    if (pooled) RunTasks(m->tracks, ReadTrackTask, m);
    else
      for (int t = 0; t < m->tracks; ++t) ReadTrackGuarded(m, t);
    bool changed = false, wrapped = false, noMemory = false, ended = true;
    for (int t = 0; t < m->tracks; ++t) {
      const TrackFigures* f = &m->perTrack[t];
      changed = changed || f->changed;
      wrapped = wrapped || f->wrapped;
      noMemory = noMemory || f->noMemory;
      ended = ended && f->ended;
    }
    if (changed) return MeasureResult::Changed;
    if (wrapped) return MeasureResult::TimeRange;
    if (noMemory) return MeasureResult::NoMemory;
    if (!m->keep) {
      if (!ChangesInOrder(m)) return MeasureResult::NoMemory;
      if (pooled) RunTasks(m->groups, PairGroup, m);
      else
        for (int g = 0; g < m->groups; ++g) PairGroup(m, g);
      for (int g = 0; g < m->groups; ++g)
        if (m->perGroup[g].noMemory) return MeasureResult::NoMemory;
    }
    uint64_t marks = 0;
    for (size_t r = 0; r < static_cast<size_t>(m->tracks) * static_cast<size_t>(m->groups); ++r) {
      marks += m->runs[r].count;
      m->runs[r].count = 0;
    }
    if (ended || m->limit == NoLimit) break;
    // The next window holds about the notes wanted, by what this one held.
    start = m->limit;
    const uint64_t wanted = windowNotes.load();
    const Product128 fitting = marks == 0 ? NoLimit : static_cast<Product128>(span) * wanted / marks;
    span = std::clamp<uint64_t>(static_cast<uint64_t>(std::min<Product128>(fitting, span * WindowGrowth)), 1, LongestWindow);
  }
  uint32_t endTime = 0;
  for (int t = 0; t < m->tracks; ++t) {
    const TrackFigures* f = &m->perTrack[t];
    endTime = std::max(endTime, f->latest);
    figures->events += f->events;
    figures->notes += f->notes;
  }
  // The output's one End of Track comes at the latest time of any event. What all tracks leave
  // empty is cut into no more pieces than their gaps and tails together.
  size_t gaps = static_cast<size_t>(m->tracks) + 1;
  for (int t = 0; t < m->tracks; ++t) gaps += m->perTrack[t].gapCount;
  Gap* room = static_cast<Gap*>(malloc(2 * gaps * sizeof(Gap)));
  if (room == nullptr) return MeasureResult::NoMemory;
  const bool gap = LeavesLongGap(m, Scaled(m, endTime), room, room + gaps);
  free(room);
  if (gap) return MeasureResult::TimeRange;
  // One channel under two declarations, in one track or across tracks.
  for (int c = 0; c < Channels; ++c) {
    const TrackFigures* declared = nullptr;
    for (int t = 0; t < m->tracks; ++t) {
      const TrackFigures* f = &m->perTrack[t];
      figures->portConflict = figures->portConflict || f->portConflict;
      if (!f->channelDeclared[c]) continue;
      if (declared == nullptr) declared = f;
      else if (declared->channelPort[c] != f->channelPort[c] || declared->channelDevice[c] != f->channelDevice[c]) figures->portConflict = true;
    }
  }
  if (!m->keep) {
    double sum = 0, most = 0;
    for (int g = 0; g < m->groups; ++g) {
      const GroupFigures* f = &m->perGroup[g];
      sum += f->shiftSum;
      most = std::max(most, f->shiftMost);
      figures->zeroLengthNotes += f->zeroLengthNotes;
    }
    figures->maxShiftMs = most / MicrosecondsPerMillisecond;
    if (figures->notes > 0) figures->meanShiftMs = sum / static_cast<double>(figures->notes) / MicrosecondsPerMillisecond;
  }
  figures->taken = true;
  return MeasureResult::Done;
}

void FreeMeasure(Measure* m) {
  if (m->perTrack != nullptr) {
    for (int t = 0; t < m->tracks; ++t) {
      free(m->perTrack[t].tempos);
      free(m->perTrack[t].gaps);
    }
  }
  if (m->runs != nullptr)
    for (size_t r = 0; r < static_cast<size_t>(m->tracks) * static_cast<size_t>(m->groups); ++r) free(m->runs[r].marks);
  if (m->perGroup != nullptr) {
    for (int g = 0; g < m->groups; ++g) {
      free(m->perGroup[g].pool);
      free(m->perGroup[g].first);
    }
  }
  free(m->perTrack);
  free(m->runs);
  free(m->perGroup);
  free(m->changes);
}

}  // namespace

MeasureResult MeasureConversion(const MidiFile* in, uint32_t target, SongFigures* figures) {
  memset(figures, 0, sizeof *figures);
  figures->format = in->format;
  figures->tracks = in->trackCount;
  figures->division = in->division;
  figures->target = target;
  uint64_t bytes = 0;
  for (int t = 0; t < in->trackSlots; ++t) bytes += static_cast<uint64_t>(in->tracks[t].end - in->tracks[t].position);
  // A long song is measured on the pool when it has more than one thread; one of many notes, whose
  // notes are paired, in windows of time.
  const uint64_t least = pooledBytes.load();
  const bool pooled = bytes >= least && (least == 0 || WorkerBudget() > 1);
  const bool keep = target == in->division || in->division == 0 || target == 0;
  const bool windowed = bytes >= least && !keep && bytes / TypicalNoteBytes > windowNotes.load();
  Measure m = {};
  m.in = in;
  m.target = target;
  m.division = in->division;
  m.perDivision = in->division > 0 ? 1.0 / in->division : 0;
  m.perTarget = target > 0 ? 1.0 / target : 0;
  m.reciprocal = in->division > 1 && target <= LargestReciprocalTarget ? UINT64_MAX / in->division + 1 : 0;
  m.keep = keep;
  // d ticks leave a long gap only if d x target > MaxDelta x division, that is d > floor(MaxDelta x division / target).
  m.gapTicks = keep ? MaxDelta : static_cast<uint64_t>(MaxDelta) * in->division / target;
  m.tracks = in->trackSlots;
  m.groupShift = pooled ? GroupShift : 0;
  m.groups = 1 << m.groupShift;
  const size_t tracks = static_cast<size_t>(std::max(m.tracks, 1));
  m.perTrack = static_cast<TrackFigures*>(calloc(tracks, sizeof(TrackFigures)));
  m.runs = static_cast<Run*>(calloc(tracks * static_cast<size_t>(m.groups), sizeof(Run)));
  m.perGroup = static_cast<GroupFigures*>(calloc(static_cast<size_t>(m.groups), sizeof(GroupFigures)));
  MeasureResult result = MeasureResult::NoMemory;
  if (m.perTrack != nullptr && m.runs != nullptr && m.perGroup != nullptr) result = MeasureSong(&m, figures, pooled, windowed);
  FreeMeasure(&m);
  if (result != MeasureResult::Done) figures->taken = false;
  return result;
}

void SetPooledMeasureBytes(uint64_t bytes, uint32_t notesPerWindow) {
  pooledBytes = bytes;
  windowNotes = notesPerWindow > 0 ? notesPerWindow : DefaultWindowNotes;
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
