// The cost per event of a song's merge on one core, beside the least a converter does with each
// event: decode it where it lies and encode it into the output, track after track, no merge. Both
// write through the same streamed output into an anonymous temporary in FOLDER, never linked.
//   qs-bench-pieces IN FOLDER [RUNS]   prints: events, then the median ns per event of each
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/merge.h"
#include "smf/midifile.h"

namespace {

constexpr uint32_t Target = 96;
constexpr int DefaultRuns = 7;
// Room asked of the output at a time.
constexpr uint32_t Room = 64u << 10;
// Events of at most this many bytes are copied here; a longer one goes through the writer's own call.
constexpr uint32_t LongestCopied = 12;
// Room an event copied here may take: its delta and its bytes.
constexpr uint32_t CopiedRoom = 4 + LongestCopied;

// One decode-and-encode pass over a song.
struct Copy {
  MidiFile* in;  // the song, its tracks left where they are
  MidiFile* out;  // the output, its one track streamed
  uint64_t events;  // events passed
  bool ok;  // every event was written
};

void CopyEvents(void* context) {
  Copy* c = static_cast<Copy*>(context);
  MidiTrack* sink = &c->out->tracks[0];
  uint8_t* p = ReserveTrackSpace(c->out, 0, Room);
  c->ok = p != nullptr;
  for (int t = 0; t < c->in->trackSlots && c->ok; ++t) {
    MidiTrack track = c->in->tracks[t];
    EventView e;
    while (c->ok && ReadNextEventView(&track, &e)) {
      ++c->events;
      if (e.length > LongestCopied) {
        sink->position = p;
        c->ok = WriteTrackEvent(c->out, 0, e.length, e.bytes, e.delta) != 0;
        p = sink->position;
        continue;
      }
      if (static_cast<uint64_t>(sink->end - p) < CopiedRoom) {
        sink->position = p;
        c->ok = (p = ReserveTrackSpace(c->out, 0, Room)) != nullptr;
        if (!c->ok) break;
      }
      p = WriteVarLen(p, e.delta);
      for (uint32_t i = 0; i < e.length; ++i) p[i] = e.bytes[i];
      p += e.length;
    }
  }
  if (c->ok) sink->position = p;
}

MidiFile* Output(const std::string& folder) {
  MidiFile* out = CreateMidiFileFrom((folder + "/qs-bench-pieces.mid").c_str(), Target, 0, nullptr, 0);
  if (out != nullptr) StreamTrack(out, 0);
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: qs-bench-pieces IN FOLDER [RUNS]\n");
    return 2;
  }
  const int runs = argc == 4 ? std::max(1, atoi(argv[3])) : DefaultRuns;
  // One core: the process may use no other, and no song is sliced.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
  SetSliceThreshold(0);
  typedef std::chrono::steady_clock Clock;
  std::vector<double> copy, merge;
  uint64_t events = 0;
  for (int r = 0; r < runs; ++r) {
    MidiFile* in = OpenMidiFile(argv[1]);
    MidiFile* out = Output(argv[2]);
    if (in == nullptr || out == nullptr) return 1;
    Copy c = {in, out, 0, false};
    auto start = Clock::now();
    if (!ReadGuarded(&in->source, CopyEvents, &c) || !c.ok || !FinishMidiFile(out)) return 1;
    copy.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    events = c.events;
    FreeMidiFile(out);

    out = Output(argv[2]);
    if (out == nullptr) return 1;
    start = Clock::now();
    if (MergeIntoTrack(in, out, Target) != MergeResult::Done || !FinishMidiFile(out)) return 1;
    merge.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    FreeMidiFile(out);
    FreeMidiFile(in);
  }
  if (events == 0) return 1;
  printf("%llu %.2f %.2f\n", static_cast<unsigned long long>(events), Median(copy) / static_cast<double>(events),
         Median(merge) / static_cast<double>(events));
  return 0;
}
