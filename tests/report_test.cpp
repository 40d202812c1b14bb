// The figures of a conversion's report, against a small model that reads the converted file back:
// the source's events as built, the output's as written, each song's time in seconds by its own
// tempo map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "engine/convert.h"
#include "engine/merge.h"
#include "engine/report.h"
#include "oracle.h"
#include "testutil.h"

namespace {

// One event of a song as built: its track, its absolute time, its bytes (status always given).
struct Event {
  int track;
  uint64_t time;
  Bytes bytes;
};

// A song as built: the events of each track, in file order, with absolute times.
struct Song {
  uint16_t division;
  std::vector<std::vector<std::pair<uint64_t, Bytes>>> tracks;
};

Bytes FileOf(const Song& song) {
  Bytes file = Header(song.tracks.size() == 1 ? 0 : 1, static_cast<uint16_t>(song.tracks.size()), song.division);
  for (const auto& track : song.tracks) {
    Bytes events;
    uint64_t before = 0;
    for (const auto& [time, bytes] : track) {
      events = Cat({events, Vlq(static_cast<uint32_t>(time - before)), bytes});
      before = time;
    }
    file = Cat({file, TrackChunk(Cat({events, {0x00, 0xFF, 0x2F, 0x00}}))});
  }
  return file;
}

Bytes Tempo(uint32_t microseconds) {
  return {0xFF, 0x51, 0x03, static_cast<uint8_t>(microseconds >> 16), static_cast<uint8_t>(microseconds >> 8),
          static_cast<uint8_t>(microseconds)};
}
Bytes On(int channel, int key, int velocity = 64) {
  return {static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(key), static_cast<uint8_t>(velocity)};
}
Bytes Off(int channel, int key) { return {static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(key), 0x40}; }
Bytes Port(uint8_t port) { return {0xFF, 0x21, 0x01, port}; }
Bytes Device(const std::string& name) {
  return Cat({{0xFF, 0x09, static_cast<uint8_t>(name.size())}, Bytes(name.begin(), name.end())});
}

// A song's time in seconds at each tick, by the tempo events given in the order a player meets them.
struct Clock {
  double division;
  std::vector<std::pair<uint64_t, uint32_t>> tempos;  // (tick, microseconds per quarter note), in order
  double SecondsAt(uint64_t tick) const {
    double seconds = 0;
    uint64_t at = 0;
    uint32_t tempo = 500000;
    for (const auto& [time, value] : tempos) {
      if (time >= tick) break;
      seconds += static_cast<double>(time - at) * tempo / division / 1e6;
      at = time;
      tempo = value;
    }
    return seconds + static_cast<double>(tick - at) * tempo / division / 1e6;
  }
};

bool IsTempo(const Bytes& b) { return b.size() == 6 && b[0] == 0xFF && b[1] == 0x51; }
bool IsNoteOn(const Bytes& b) { return b.size() == 3 && (b[0] & 0xF0) == 0x90 && b[2] > 0; }
bool IsNoteOff(const Bytes& b) { return b.size() == 3 && ((b[0] & 0xF0) == 0x80 || ((b[0] & 0xF0) == 0x90 && b[2] == 0)); }
int KeyOf(const Bytes& b) { return (b[0] & 0x0F) * 128 + b[1]; }
uint32_t TempoOf(const Bytes& b) { return static_cast<uint32_t>(b[3]) << 16 | static_cast<uint32_t>(b[4]) << 8 | b[5]; }

// Per key, the times of its note-ons and of the note-offs paired with them (first on, first off), in
// the order of events given.
struct Notes {
  std::map<int, std::vector<uint64_t>> ons;  // every note-on of velocity above 0
  std::map<int, std::vector<std::pair<uint64_t, uint64_t>>> pairs;  // (on, off) of each note that ended
};

Notes NotesOf(const std::vector<Event>& events) {
  Notes n;
  std::map<int, std::vector<uint64_t>> waiting;
  for (const Event& e : events) {
    if (IsNoteOn(e.bytes)) {
      n.ons[KeyOf(e.bytes)].push_back(e.time);
      waiting[KeyOf(e.bytes)].push_back(e.time);
    } else if (IsNoteOff(e.bytes) && !waiting[KeyOf(e.bytes)].empty()) {
      auto& w = waiting[KeyOf(e.bytes)];
      n.pairs[KeyOf(e.bytes)].push_back({w.front(), e.time});
      w.erase(w.begin());
    }
  }
  return n;
}

// The figures the model gives for a song and its converted bytes.
SongFigures Model(const Song& song, const Bytes& output) {
  SongFigures f{};
  std::vector<Event> source;  // in the order of a player: by time, then track, then file order
  for (size_t t = 0; t < song.tracks.size(); ++t)
    for (const auto& [time, bytes] : song.tracks[t]) source.push_back({static_cast<int>(t), time, bytes});
  std::stable_sort(source.begin(), source.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
  uint16_t division = 0;
  std::vector<OracleEvent> written;
  std::string why;
  EXPECT_TRUE(ParseFormat0(output, &division, &written, &why)) << why;
  std::vector<Event> out;
  for (const OracleEvent& e : written)
    if (!(e.bytes.size() >= 2 && e.bytes[0] == 0xFF && e.bytes[1] == 0x2F)) out.push_back({0, e.time, e.bytes});
  f.events = out.size();

  Clock from{static_cast<double>(song.division), {}}, to{static_cast<double>(division), {}};
  for (const Event& e : source)
    if (IsTempo(e.bytes)) from.tempos.push_back({e.time, TempoOf(e.bytes)});
  for (const Event& e : out)
    if (IsTempo(e.bytes)) to.tempos.push_back({e.time, TempoOf(e.bytes)});
  const Notes before = NotesOf(source);
  Notes after = NotesOf(out);
  double sum = 0;
  for (const auto& [key, ons] : before.ons) {
    const std::vector<uint64_t>& moved = after.ons[key];
    EXPECT_EQ(moved.size(), ons.size());
    for (size_t i = 0; i < ons.size() && i < moved.size(); ++i) {
      const double ms = std::fabs(from.SecondsAt(ons[i]) - to.SecondsAt(moved[i])) * 1000;
      f.maxShiftMs = std::max(f.maxShiftMs, ms);
      sum += ms;
      ++f.notes;
    }
  }
  f.meanShiftMs = f.notes > 0 ? sum / static_cast<double>(f.notes) : 0;
  for (const auto& [key, pairs] : before.pairs) {
    const auto& moved = after.pairs[key];
    EXPECT_EQ(moved.size(), pairs.size());
    for (size_t i = 0; i < pairs.size() && i < moved.size(); ++i)
      if (pairs[i].first != pairs[i].second && moved[i].first == moved[i].second) ++f.zeroLengthNotes;
  }

  // A channel used under two different declared ports or devices, each track keeping its own.
  std::map<int, std::pair<int, std::string>> used;
  for (const auto& track : song.tracks) {
    int port = -1;
    std::string device;
    for (const auto& [time, bytes] : track) {
      if (bytes[0] == 0xFF && bytes[1] == 0x21) port = bytes[3];
      if (bytes[0] == 0xFF && bytes[1] == 0x09) device = std::string(bytes.begin() + 3, bytes.end()) + "!";
      if (bytes[0] >= 0xF0 || (port < 0 && device.empty())) continue;
      const auto declared = std::make_pair(port, device);
      const auto [at, fresh] = used.insert({bytes[0] & 0x0F, declared});
      if (!fresh && at->second != declared) f.portConflict = true;
    }
  }
  return f;
}

// What the engine measures for a song at a target (0: its own), and its converted bytes.
struct Measured {
  MeasureResult result;
  SongFigures figures;
  Bytes output;
  ConversionReason reason;
};

Measured Measure(const Bytes& file, uint32_t target) {
  TempDir dir;
  WriteBytes(dir / "song.mid", file);
  Measured m{};
  MidiFile* in = OpenMidiFile((dir / "song.mid").c_str());
  EXPECT_NE(in, nullptr);
  if (in == nullptr) return m;
  std::vector<uint8_t*> positions;
  for (int t = 0; t < in->trackSlots; ++t) positions.push_back(in->tracks[t].position);
  m.result = MeasureConversion(in, target == 0 ? in->division : target, &m.figures);
  for (int t = 0; t < in->trackSlots; ++t) EXPECT_EQ(in->tracks[t].position, positions[t]) << "the record's reading is left as it was";
  FreeMidiFile(in);
  const ConversionOutcome o =
      ConvertFile((dir / "out.mid").c_str(), (dir / "song.mid").c_str(), target, target == 0 ? uint32_t{KeepSourceResolution} : 0u);
  m.reason = o.reason;
  m.output = ReadBytes(dir / "out.mid");
  return m;
}

void ExpectFigures(const Song& song, uint32_t target, const std::string& name, SongFigures* measured = nullptr) {
  const Measured m = Measure(FileOf(song), target);
  ASSERT_EQ(m.result, MeasureResult::Done) << name;
  ASSERT_EQ(m.reason, ConversionReason::Converted) << name;
  const SongFigures want = Model(song, m.output);
  const SongFigures& got = m.figures;
  EXPECT_EQ(got.format, song.tracks.size() == 1 ? 0 : 1) << name;
  EXPECT_EQ(got.tracks, song.tracks.size()) << name;
  EXPECT_EQ(got.division, song.division) << name;
  EXPECT_EQ(got.target, target == 0 ? song.division : target) << name;
  EXPECT_EQ(got.events, want.events) << name;
  EXPECT_EQ(got.notes, want.notes) << name;
  EXPECT_NEAR(got.maxShiftMs, want.maxShiftMs, 1e-6) << name;
  EXPECT_NEAR(got.meanShiftMs, want.meanShiftMs, 1e-6) << name;
  EXPECT_EQ(got.zeroLengthNotes, want.zeroLengthNotes) << name;
  EXPECT_EQ(got.portConflict, want.portConflict) << name;
  if (measured != nullptr) *measured = got;
}

// Fixtures built for one figure each; the model checks every figure of each, and the figure it was
// built for is also stated.
TEST(Report, FiguresMatchTheModelOnSongsBuiltForThem) {
  // A tempo change at tick 7 of 480 falls on tick 1 of 96 (1.4 rounded down): it comes early, and
  // every later note moves with it.
  const Song early = {480, {{{0, Tempo(500000)}, {7, Tempo(250000)}}, {{0, On(0, 60)}, {480, Off(0, 60)}, {960, On(0, 62)}, {1445, On(1, 64)}}}};
  // Notes of 3 and 2 ticks of 480 fall on one tick of 96; a note-on of velocity 0 ends one; a note
  // of no length in the source is not counted; two notes of one key end first on, first off.
  const Song collapse = {480,
                         {{{0, On(0, 60)}, {3, Off(0, 60)}, {10, On(0, 61)}, {12, On(0, 61, 0)}, {20, On(0, 62)}, {20, Off(0, 62)},
                           {100, On(0, 63)}, {101, On(0, 63)}, {102, Off(0, 63)}, {700, Off(0, 63)}, {800, On(0, 64)}, {1400, Off(0, 64)}}}};
  // Tracks of one channel under different ports, or different device names, which one track cannot keep apart.
  const Song ports = {96, {{{0, Tempo(600000)}}, {{0, Port(0)}, {0, On(0, 60)}, {96, Off(0, 60)}}, {{0, Port(1)}, {10, On(0, 60)}, {50, Off(0, 60)}}}};
  const Song devices = {96, {{{0, Device("Synth A")}, {0, On(3, 60)}}, {{0, Device("Synth B")}, {5, On(3, 61)}}}};
  const Song apart = {96, {{{0, Port(0)}, {0, On(0, 60)}}, {{0, Port(1)}, {0, On(1, 60)}}, {{0, On(0, 62)}}}};
  // Three tempos at one tick that rounds: players keep the last track's, and so does the output;
  // the notes after move by what that tempo makes of the rounding.
  const Song tied = {480, {{{0, Tempo(500000)}, {962, Tempo(250000)}}, {{962, Tempo(400000)}, {1000, On(0, 60)}}, {{962, Tempo(300000)}, {2000, On(0, 61)}}}};

  SongFigures f{};
  ExpectFigures(early, 96, "early tempo", &f);
  EXPECT_GT(f.maxShiftMs, 0.5) << "0.4 of a tick at 96 is about 2 ms at 120 bpm";
  EXPECT_EQ(f.notes, 3u);
  ExpectFigures(early, 0, "early tempo at its own resolution", &f);
  EXPECT_EQ(f.maxShiftMs, 0.0) << "nothing moves";
  EXPECT_EQ(f.meanShiftMs, 0.0);
  ExpectFigures(collapse, 96, "collapsing notes", &f);
  EXPECT_EQ(f.zeroLengthNotes, 3u) << "60, 61 and the first 63";
  ExpectFigures(collapse, 48, "collapsing notes at 48", &f);
  EXPECT_EQ(f.zeroLengthNotes, 3u);
  ExpectFigures(ports, 0, "ports", &f);
  EXPECT_TRUE(f.portConflict);
  ExpectFigures(devices, 48, "devices", &f);
  EXPECT_TRUE(f.portConflict);
  ExpectFigures(apart, 0, "channels kept apart", &f);
  EXPECT_FALSE(f.portConflict);
  ExpectFigures(tied, 96, "tied tempos", &f);
  EXPECT_NEAR(f.maxShiftMs, 2 * (500000.0 - 300000.0) / 480 / 1000, 1e-9) << "2 ticks early, at the last track's tempo";
  ExpectFigures(tied, 0, "tied tempos at their own resolution", &f);
  EXPECT_EQ(f.maxShiftMs, 0.0);
}

// Songs of random tracks, tempos and notes at odd resolutions, at 96 and 48; every other song as
// most are, its tempos in the first track and each track on channels of its own.
TEST(Report, RandomSongsMatchTheModel) {
  std::mt19937 rng(20261224);
  const uint16_t divisions[] = {480, 384, 1000, 7, 96, 999};
  for (int n = 0; n < 40; ++n) {
    Song song = {divisions[n % 6], {}};
    const int tracks = 1 + static_cast<int>(rng() % 4);
    for (int t = 0; t < tracks; ++t) {
      std::vector<std::pair<uint64_t, Bytes>> events;
      uint64_t time = 0;
      const int count = static_cast<int>(rng() % 60);
      for (int i = 0; i < count; ++i) {
        time += rng() % 4 == 0 ? 0 : rng() % 300;
        const bool apart = n % 2 == 1;
        const int channel = apart ? t : static_cast<int>(rng() % 3), key = 60 + static_cast<int>(rng() % 4);
        switch (rng() % 8) {
          case 0:
            if (!apart || t == 0) events.push_back({time, Tempo(200000 + static_cast<uint32_t>(rng() % 800000))});
            break;
          case 1: events.push_back({time, Port(static_cast<uint8_t>(rng() % 2))}); break;
          case 2:
          case 3: events.push_back({time, Off(channel, key)}); break;
          case 4: events.push_back({time, On(channel, key, 0)}); break;
          default: events.push_back({time, On(channel, key, 1 + static_cast<int>(rng() % 127))}); break;
        }
      }
      song.tracks.push_back(events);
    }
    for (uint32_t target : {96u, 48u}) ExpectFigures(song, target, "song " + std::to_string(n) + " at " + std::to_string(target));
  }
}

// A song the merge refuses for its times is refused by the measure too.
TEST(Report, TimesOutOfRangeAreRefusedAsTheMergeRefusesThem) {
  Bytes wraps;
  for (int i = 0; i < 17; ++i) wraps = Cat({wraps, Vlq(MaxDelta), {0xC0, 0x01}});  // past 2^32 ticks
  const struct {
    const char* name;
    Bytes file;
    uint32_t target;
  } cases[] = {
      {"a time past 32 bits", Smf(0, 96, {wraps}), 96},
      {"a delta past four bytes once rescaled", Smf(0, 96, {Cat({Vlq(MaxDelta), {0xC0, 0x01}})}), 480},
      {"an End of Track past four bytes once rescaled", Smf(0, 96, {Cat({{0x00, 0xC0, 0x01}, Vlq(MaxDelta), {0xFF, 0x2F, 0x00}})}), 480},
  };
  for (const auto& c : cases) {
    const Measured m = Measure(c.file, c.target);
    EXPECT_EQ(m.result, MeasureResult::TimeRange) << c.name;
    EXPECT_EQ(m.reason, ConversionReason::TimeRange) << c.name;
  }
}

// Every prefix and one-byte change of a song: the measure refuses for its times exactly what the
// merge refuses (the output is merged and dropped, not put in place).
TEST(Report, DamagedSongsAreRefusedAsTheMergeRefusesThem) {
  // At 480 a delta of 2^25 ticks of 96 is five times as long: a change to its high bits puts it past four bytes.
  const Song song = {96, {{{0, Tempo(500000)}, {30, Port(1)}}, {{0, On(0, 60)}, {5, Off(0, 60)}, {200, On(1, 61)}},
                          {{7, On(0, 60)}, {9, Off(0, 60)}, {1u << 25, Off(1, 61)}}}};
  const Bytes valid = FileOf(song);
  TempDir dir;
  int refused = 0;
  for (size_t i = 0; i < valid.size() * 4; ++i) {
    Bytes damaged = valid;
    const size_t at = i % valid.size();
    if (i < valid.size()) damaged.resize(i);
    else damaged[at] = static_cast<uint8_t>(i / valid.size() == 1 ? 0xFF : i / valid.size() == 2 ? 0x7F : damaged[at] ^ 0x81);
    WriteBytes(dir / "song.mid", damaged);
    MidiFile* in = OpenMidiFile((dir / "song.mid").c_str());
    if (in == nullptr || in->division == 0 || (in->division & 0x8000) != 0 || in->format > 1) {
      FreeMidiFile(in);
      continue;
    }
    SongFigures figures{};
    const MeasureResult measured = MeasureConversion(in, 480, &figures);
    MidiFile* out = CreateMidiFileFrom((dir / "out.mid").c_str(), 480, 0, &in->source.stamp, 0);
    ASSERT_NE(out, nullptr);
    StreamTrack(out, 0);
    const MergeResult merged = MergeIntoTrack(in, out, 480);
    EXPECT_EQ(measured == MeasureResult::TimeRange, merged == MergeResult::TimeRange) << i;
    EXPECT_EQ(figures.taken, measured == MeasureResult::Done) << i;
    refused += merged == MergeResult::TimeRange ? 1 : 0;
    FreeMidiFile(out);
    FreeMidiFile(in);
  }
  EXPECT_GT(refused, 0) << "some changes put times out of range";
}

// Notes of one key in two tracks pair in the merge's order: by time, at one time in track order.
TEST(Report, NotesOfOneKeySplitAcrossTracksPairInTheMergesOrder) {
  const struct {
    const char* name;
    Song song;
    uint64_t zeroLength;  // at 48, where ticks 4 and 5 of 480 fall on one
  } cases[] = {
      {"an off of the first track comes before an on of the second at its tick: the note 4 to 5 collapses",
       {480, {{{4, Off(0, 60)}}, {{4, On(0, 60)}, {5, Off(0, 60)}}}}, 1},
      {"an on of the first track comes before an off of the second at its tick: that note has no length",
       {480, {{{4, On(0, 60)}, {5, Off(0, 60)}}, {{4, Off(0, 60)}}}}, 0},
      {"ons of three tracks at one tick end first on, first off",
       {480, {{{0, On(0, 60)}, {9, Off(0, 60)}}, {{0, On(0, 60)}, {300, Off(0, 60)}}, {{0, On(0, 60)}, {8, Off(0, 60)}}}}, 2},
  };
  // On the pool in windows of the usual notes and of three, and on one thread.
  for (const auto& [pooled, window] : {std::pair<uint64_t, uint32_t>{0, 0}, {0, 3}, {~uint64_t{0}, 0}}) {
    SetPooledMeasureBytes(pooled, window);
    for (const auto& c : cases) {
      SongFigures f{};
      ExpectFigures(c.song, 48, c.name, &f);
      EXPECT_EQ(f.zeroLengthNotes, c.zeroLength) << c.name;
    }
  }
  SetPooledMeasureBytes(256u << 10);
}

// At one tick the merge writes each track's sysex and meta events that come before its first
// channel message there in track order, then the rest of each track in track order: a tempo that
// follows a channel message of its own track comes after a later track's, and holds in both maps.
TEST(Report, ATempoAfterAChannelMessageOfItsTrackAtItsTickComesLast) {
  // The change at 482 falls on 96 of 96; the note-on at 960 on 192.
  const Song song = {480, {{{0, On(0, 60)}, {482, Off(0, 60)}, {482, Tempo(250000)}, {960, On(0, 61)}}, {{482, Tempo(400000)}}}};
  const Measured m = Measure(FileOf(song), 96);
  ASSERT_EQ(m.result, MeasureResult::Done);
  const double source = 482 * 500000.0 / 480 + 478 * 250000.0 / 480, output = 500000.0 + 250000.0;
  EXPECT_NEAR(m.figures.maxShiftMs, (source - output) / 1000, 1e-9);
  EXPECT_NEAR(m.figures.meanShiftMs, (source - output) / 2000, 1e-9);
}

// Songs of many tracks sharing channels and keys, ties at every tick, measured each way: on the
// pool in groups of keys, in windows of time long and short, and on one thread; tempos in any track, none after a channel message of
// its own track at its tick.
TEST(Report, SongsOfSharedKeysMatchTheModelOnThePoolAndOff) {
  std::mt19937 rng(20261225);
  const uint16_t divisions[] = {480, 384, 1000, 7, 96};
  // Songs that start late, so that their times cross 2^16 and 2^24 ticks with keys shared across tracks.
  const uint64_t starts[] = {0, 0xFF80, 0xFFFF80};
  for (int n = 0; n < 20; ++n) {
    Song song = {divisions[n % 5], {}};
    const int tracks = 2 + static_cast<int>(rng() % 9);
    for (int t = 0; t < tracks; ++t) {
      std::vector<std::pair<uint64_t, Bytes>> events;
      uint64_t time = starts[n % 3];
      const int count = static_cast<int>(rng() % 200);
      for (int i = 0; i < count; ++i) {
        const int step = static_cast<int>(rng() % 3);
        time += step == 0 ? 0 : step == 1 ? 1 + rng() % 4 : rng() % 200;
        const int channel = static_cast<int>(rng() % 4), key = static_cast<int>(rng() % 128);
        switch (rng() % 10) {
          case 0: events.push_back({++time, Tempo(200000 + static_cast<uint32_t>(rng() % 800000))}); break;
          case 1:
          case 2:
          case 3: events.push_back({time, Off(channel, key % 8 + 60)}); break;
          case 4: events.push_back({time, On(channel, key % 8 + 60, 0)}); break;
          case 5: events.push_back({time, On(channel, key)}); break;
          default: events.push_back({time, On(channel, key % 8 + 60, 1 + static_cast<int>(rng() % 127))}); break;
        }
      }
      song.tracks.push_back(events);
    }
    for (const auto& [pooled, window] : {std::pair<uint64_t, uint32_t>{0, 0}, {0, 5}, {~uint64_t{0}, 0}}) {
      SetPooledMeasureBytes(pooled, window);
      for (uint32_t target : {96u, 48u})
        ExpectFigures(song, target, "song " + std::to_string(n) + " at " + std::to_string(target) + (pooled == 0 ? " on the pool" : "") +
                                        (window > 0 ? " in short windows" : ""));
    }
  }
  SetPooledMeasureBytes(256u << 10);
}

TEST(Report, RowsHaveTheColumnsInOrder) {
  char fields[256];
  SongFigures f = {true, 1, 3, 480, 96, 1234, 56, 1.25, 0.5, 2, true};
  FormatReportFields(fields, sizeof fields, &f);
  EXPECT_STREQ(fields, "1\t3\t480\t96\t1234\t56\t1.25\t0.50\t2\t1");
  FormatReportFields(fields, sizeof fields, nullptr);
  EXPECT_STREQ(fields, "\t\t\t\t\t\t\t\t\t") << "ten empty columns";
  EXPECT_EQ(std::count(ReportHeader, ReportHeader + strlen(ReportHeader), '\t'), 11);
}

}  // namespace
