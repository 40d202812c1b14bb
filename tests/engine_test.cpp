// Converting one file: status lines, merging and rescaling, the no-loss guarantees, snapping,
// file names, and walking folder trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "engine/claims.h"
#include "engine/convert.h"
#include "engine/folders.h"
#include "engine/merge.h"
#include "engine/runner.h"
#include "engine/workers.h"
#include "platform/files.h"
#include "platform/syscalls.h"
#include "oracle.h"
#include "seamcount.h"
#include "testutil.h"

namespace {

// The status line of an outcome.
std::string LineOf(const ConversionOutcome& outcome) {
  char line[520];
  FormatStatusLine(line, sizeof line, &outcome);
  return line;
}

// One conversion and what came of it.
struct Outcome {
  std::string line;  // the status line
  bool written;  // the output exists
  Bytes output;  // its bytes
  int converted;  // whether the outcome says converted
};

Outcome ConvertPaths(const std::string& dest, const std::string& src, uint32_t target, uint32_t flags) {
  Outcome o{};
  ConversionOutcome outcome = ConvertFile(dest.c_str(), src.c_str(), target, flags);
  o.line = LineOf(outcome);
  o.converted = outcome.result == ConversionResult::Converted ? 1 : 0;
  o.output = ReadBytes(dest, &o.written);
  return o;
}

// Converts source bytes from song.mid to out.mid; target 0 keeps the source's resolution.
Outcome Convert(const Bytes& source, uint32_t target = 0) {
  TempDir dir;
  WriteBytes(dir / "song.mid", source);
  uint32_t flags = target == 0 ? uint32_t{KeepSourceResolution} : 0u;
  return ConvertPaths(dir / "out.mid", dir / "song.mid", target, flags);
}

const std::string Success = "Success! song.mid converted sucessfully";
const Bytes Eot = {0xFF, 0x2F, 0x00};

TEST(Convert, StatusLines) {
  TempDir dir;
  WriteBytes(dir / "song.mid", Smf(0, 96, {{0x00, 0xFF, 0x2F, 0x00}}));
  WriteBytes(dir / "text.mid", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n', 'x', 'y', 'z'});
  WriteBytes(dir / "f2.mid", Smf(2, 96, {{0x00, 0xFF, 0x2F, 0x00}}));
  WriteBytes(dir / "f3.mid", Smf(3, 96, {{0x00, 0xFF, 0x2F, 0x00}}));
  WriteBytes(dir / "existing.mid", {9, 9, 9});
  const uint32_t keep = KeepSourceResolution;
  struct Case {
    std::string dest, src, line;
  } cases[] = {
      {dir / "o1.mid", dir / "missing.mid", "Error: missing.mid does not exist."},
      {dir / "o2.mid", dir / "text.mid", "Error: text.mid is not a MIDI file. Quillstave does not currently support this conversion."},
      {dir / "existing.mid", dir / "f2.mid", "Error: f2.mid is in format 2. Quillstave does not currently support this conversion."},
      {dir / "existing.mid", dir / "f3.mid", "Error: f3.mid is in format 2. Quillstave does not currently support this conversion."},
      {dir / "nofolder/out.mid", dir / "song.mid",
       "Error: out.mid can not be written to. Please check that the file does not already exist, and is read only"},
      {dir / "o3.mid", dir / "song.mid", Success},
  };
  for (const Case& c : cases) EXPECT_EQ(ConvertPaths(c.dest, c.src, 0, keep).line, c.line);
  EXPECT_EQ(ReadBytes(dir / "existing.mid"), (Bytes{9, 9, 9})) << "a refused source leaves the destination as it was";
  EXPECT_FALSE(PathExists(dir / "o1.mid"));
  EXPECT_FALSE(PathExists(dir / "o2.mid"));
}

TEST(Convert, EveryReasonHasOneLineInTheShapeOfTheOthers) {
  for (int i = 0; i < ConversionReasonCount; ++i) {
    const ConversionReason reason = static_cast<ConversionReason>(i);
    const std::string line = MessageOf(reason);
    const size_t mark = line.find("%s");
    ASSERT_NE(mark, std::string::npos) << i;
    size_t paths = 0;
    for (size_t at = line.find('%'); at != std::string::npos; at = line.find('%', at + 1)) paths += line.compare(at, 2, "%s") == 0 ? 1 : 100;
    const size_t named = reason == ConversionReason::Collision ? 3 : reason == ConversionReason::SaveKept ? 2 : 1;
    EXPECT_EQ(paths, named) << line << ": its paths and no other mark";
    const std::string head = reason == ConversionReason::Converted  ? "Success! "
                             : reason == ConversionReason::Skipped  ? "Skipped: "
                             : reason == ConversionReason::WouldConvert ? "Dry run: "
                                                                        : "Error: ";
    EXPECT_EQ(line.substr(0, mark), head) << line;
  }
  const std::pair<ConversionResult, std::string> words[] = {{ConversionResult::Converted, "converted"}, {ConversionResult::Refused, "refused"},
                                                            {ConversionResult::NotWritten, "not written"}, {ConversionResult::Skipped, "skipped"}};
  for (const auto& [result, word] : words) EXPECT_EQ(ResultWordOf(result), word);
}

TEST(Convert, MendedRefusalsNameTheSource) {
  Bytes wrap = Smf(0, 96, {{0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0xC0, 0x01,  // delta 2^32-1
                            0x02, 0xC0, 0x02}});  // two more ticks: past 32 bits
  struct Case {
    const char* name;
    Bytes source;
    uint32_t target;
    std::string line;
  } cases[] = {
      {"division 0", Smf(0, 0, {{0x00, 0xC0, 0x01}}), 0, "Error: song.mid has a resolution of 0. Quillstave does not currently support this conversion."},
      {"time code at a typed target", Smf(0, 0xE728, {{0x00, 0xC0, 0x01}}), 96,
       "Error: song.mid uses time code timing, which can not be rescaled. Quillstave does not currently support this conversion."},
      {"delta pushed past 2^28-1", Smf(0, 1, {{0xFF, 0xFF, 0xFF, 0x7F, 0xC0, 0x01}}), 480,
       "Error: song.mid has event times out of range. Quillstave does not currently support this conversion."},
      {"track time wraps", wrap, 0, "Error: song.mid has event times out of range. Quillstave does not currently support this conversion."},
      {"under 14 bytes", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1}, 0,
       "Error: song.mid is incomplete. Quillstave does not currently support this conversion."},
  };
  for (const Case& c : cases) {
    Outcome o = Convert(c.source, c.target);
    EXPECT_EQ(o.line, c.line) << c.name;
    EXPECT_FALSE(o.written) << c.name << ": no output on refusal";
    EXPECT_EQ(o.converted, 0) << c.name;
  }
  Outcome tc = Convert(Smf(0, 0xE728, {{0x00, 0xC0, 0x01}}));
  EXPECT_EQ(tc.line, Success) << "time code passes through in keep mode";
  EXPECT_EQ(tc.output, Smf(0, 0xE728, {{0x00, 0xC0, 0x01, 0x00, 0xFF, 0x2F, 0x00}}));
}

// Expected outputs, byte for byte.
TEST(Convert, MergesAndRescales) {
  struct Case {
    const char* name;
    Bytes source;
    uint32_t target;  // 0: keep
    Bytes track;  // the output's one track
    uint16_t division;
  } cases[] = {
      {"keep: intervals unchanged, one End of Track",
       Smf(1, 480, {{0x00, 0x90, 0x3C, 0x40, 0x83, 0x60, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}}), 0,
       {0x00, 0x90, 0x3C, 0x40, 0x83, 0x60, 0x90, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}, 480},
      {"480 to 96: absolute times scaled, no drift",
       Smf(0, 480, {{0x83, 0x60, 0xC0, 0x01,  // 480
                     0x07, 0xC0, 0x02,  // 487
                     0x04, 0xC0, 0x03}}),  // 491
       96, {0x60, 0xC0, 0x01, 0x01, 0xC0, 0x02, 0x01, 0xC0, 0x03, 0x00, 0xFF, 0x2F, 0x00}, 96},
      {"five intervals of 7 keep their total of 7 at 96",
       Smf(0, 480, {{0x07, 0xC0, 0x01, 0x07, 0xC0, 0x02, 0x07, 0xC0, 0x03, 0x07, 0xC0, 0x04, 0x07, 0xC0, 0x05}}), 96,
       {0x01, 0xC0, 0x01, 0x01, 0xC0, 0x02, 0x02, 0xC0, 0x03, 0x01, 0xC0, 0x04, 0x02, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00}, 96},
      {"96 to 480: every delta times 5", Smf(0, 96, {{0x10, 0xC0, 0x01, 0x60, 0xC0, 0x02}}), 480,
       {0x50, 0xC0, 0x01, 0x83, 0x60, 0xC0, 0x02, 0x00, 0xFF, 0x2F, 0x00}, 480},
      {"an interval ending at a skipped End of Track is not lost",
       Smf(1, 96, {{0x64, 0xFF, 0x2F, 0x00},  // track 0 ends at 100
                   {0x32, 0xC0, 0x01, 0x64, 0xC0, 0x02}}),  // events at 50 and 150
       0, {0x32, 0xC0, 0x01, 0x64, 0xC0, 0x02, 0x00, 0xFF, 0x2F, 0x00}, 96},
      {"ties at 0, and the song keeps its length to the last End of Track",
       Smf(1, 96, {{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // tempo
                    0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08,  // time signature
                    0x83, 0x00, 0xFF, 0x2F, 0x00},  // ends at 384
                   {0x00, 0xC0, 0x05,  // program change
                    0x00, 0x90, 0x3C, 0x40,  // note-on
                    0x60, 0x80, 0x3C, 0x00,  // note-off at 96
                    0x00, 0xFF, 0x2F, 0x00}}),  // ends at 96
       0,
       {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08, 0x00, 0xC0, 0x05, 0x00,
        0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0x00, 0x82, 0x20, 0xFF, 0x2F, 0x00},  // End of Track 288 after 96
       96},
      {"only End of Track events", Smf(1, 96, {{0x00, 0xFF, 0x2F, 0x00}, {0x00, 0xFF, 0x2F, 0x00}}), 0, {0x00, 0xFF, 0x2F, 0x00}, 96},
      {"no tracks at all", Header(1, 0, 120), 0, {0x00, 0xFF, 0x2F, 0x00}, 120},
      {"system bytes between notes keep the notes",
       Smf(0, 96, {{0x00, 0x90, 0x3C, 0x40, 0x00, 0xF1, 0x7F, 0x00, 0xF8, 0x10, 0x3C, 0x00}}), 0,
       {0x00, 0x90, 0x3C, 0x40, 0x00, 0xF1, 0x7F, 0x00, 0xF8, 0x10, 0x90, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}, 96},
      {"running status written out with its status byte", Smf(0, 96, {{0x00, 0x90, 0x3C, 0x40, 0x10, 0x3C, 0x00}}), 0,
       {0x00, 0x90, 0x3C, 0x40, 0x10, 0x90, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}, 96},
  };
  for (const Case& c : cases) {
    Outcome o = Convert(c.source, c.target);
    EXPECT_EQ(o.line, Success) << c.name;
    EXPECT_EQ(o.output, Smf(0, c.division, {c.track})) << c.name;
    Bytes expected;
    ASSERT_TRUE(ExpectedOutput(c.source, c.target, &expected)) << c.name;
    EXPECT_EQ(o.output, expected) << c.name << ": the model agrees";
  }
}

// Times are scaled exactly however large: every division and target against the model, with times
// up to the last of 32 bits (steps of the longest delta, then odd ones, so that no fraction is spared).
TEST(Convert, RescalingIsExactAtEveryTime) {
  Bytes events;
  for (int i = 0; i < 16; ++i) events = Cat({events, Vlq(MaxDelta), {0xC0, 0x01}});
  for (uint32_t step : {1u, 2u, 3u, 4u, 5u}) events = Cat({events, Vlq(step), {0xC0, 0x02}});  // 2^32 - 1 in all
  for (uint16_t division : {uint16_t{7}, uint16_t{96}, uint16_t{1000}, uint16_t{0x7FFF}}) {
    const Bytes source = Smf(0, division, {events});
    for (uint32_t target : {48u, 144u, 480u}) {
      Bytes expected;
      const bool convertible = ExpectedOutput(source, target, &expected);
      Outcome o = Convert(source, target);
      EXPECT_EQ(o.written, convertible) << division << " to " << target << ": " << o.line;
      if (convertible) {
        EXPECT_EQ(o.output, expected) << division << " to " << target;
      }
    }
  }
}

// At one time, system exclusive and meta events come first, lowest track first, then channel
// messages in track order; each track keeps its own order. A player reading a song's tracks in turn
// lets the last track's tempo or name hold, so the merged song must end the run of them the same way.
TEST(Convert, TieRule) {
  struct Case {
    const char* name;
    Bytes source;
    Bytes track;  // the output's one track, at the source's resolution
  } cases[] = {
      {"tempos of three tracks at one tick: the last track's holds",
       Smf(1, 96, {{0x60, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20},
                   {0x60, 0xFF, 0x51, 0x03, 0x09, 0x27, 0xC0, 0x00, 0x90, 0x3C, 0x40},
                   {0x60, 0xFF, 0x51, 0x03, 0x0B, 0x71, 0xB0, 0x00, 0x91, 0x40, 0x40}}),
       {0x60, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x51, 0x03, 0x09, 0x27, 0xC0, 0x00, 0xFF, 0x51, 0x03, 0x0B,
        0x71, 0xB0, 0x00, 0x90, 0x3C, 0x40, 0x00, 0x91, 0x40, 0x40, 0x00, 0xFF, 0x2F, 0x00}},
      {"names at tick 0: the first track's title comes first",
       Smf(1, 96, {{0x00, 0xFF, 0x03, 0x01, 'S'},
                   {0x00, 0xFF, 0x03, 0x01, 'T', 0x00, 0xC0, 0x05},
                   {0x00, 0xFF, 0x03, 0x01, 'U', 0x00, 0xC1, 0x06}}),
       {0x00, 0xFF, 0x03, 0x01, 'S', 0x00, 0xFF, 0x03, 0x01, 'T', 0x00, 0xFF, 0x03, 0x01, 'U', 0x00, 0xC0, 0x05, 0x00, 0xC1,
        0x06, 0x00, 0xFF, 0x2F, 0x00}},
      {"system exclusive against notes: before them, in track order",
       Smf(1, 96, {{0x10, 0x90, 0x3C, 0x40}, {0x10, 0xF0, 0x03, 0x7E, 0x09, 0xF7}, {0x10, 0xF7, 0x02, 0x01, 0xF7, 0x00, 0x92, 0x3E, 0x40}}),
       {0x10, 0xF0, 0x03, 0x7E, 0x09, 0xF7, 0x00, 0xF7, 0x02, 0x01, 0xF7, 0x00, 0x90, 0x3C, 0x40, 0x00, 0x92, 0x3E, 0x40, 0x00, 0xFF,
        0x2F, 0x00}},
      {"a track's own order stays: its channel message before another track's meta event",
       Smf(1, 96, {{0x00, 0xFF, 0x01, 0x01, 'a', 0x00, 0xC0, 0x01, 0x00, 0xFF, 0x01, 0x01, 'b'}, {}, {},
                   {0x00, 0xFF, 0x01, 0x01, 'c', 0x00, 0xC3, 0x03}}),
       {0x00, 0xFF, 0x01, 0x01, 'a', 0x00, 0xFF, 0x01, 0x01, 'c', 0x00, 0xC0, 0x01, 0x00, 0xFF, 0x01, 0x01, 'b', 0x00, 0xC3,
        0x03, 0x00, 0xFF, 0x2F, 0x00}},
  };
  for (const Case& c : cases) {
    Bytes expected;
    ASSERT_TRUE(ExpectedOutput(c.source, 0, &expected)) << c.name;
    EXPECT_EQ(expected, Smf(0, 96, {c.track})) << c.name << ": the model";
    Outcome o = Convert(c.source);
    EXPECT_EQ(o.line, Success) << c.name;
    EXPECT_EQ(o.output, Smf(0, 96, {c.track})) << c.name;
  }
}

// A song of many tracks with ties, running status, sysex, lyrics and End of Track events at odd places.
Bytes RandomSong(std::mt19937* rng, uint16_t format, uint16_t division) {
  std::uniform_int_distribution<int> pick(0, 99);
  int tracks = format == 0 ? 1 : 1 + pick(*rng) % 12;
  Bytes file = Header(format, static_cast<uint16_t>(tracks), division);
  for (int t = 0; t < tracks; ++t) {
    Bytes events;
    uint8_t running = 0;
    int count = pick(*rng) * 3;
    for (int i = 0; i < count; ++i) {
      int r = pick(*rng);
      uint32_t delta = r < 30 ? 0 : r < 90 ? static_cast<uint32_t>(pick(*rng)) : static_cast<uint32_t>(pick(*rng) * 997);
      Bytes d = Vlq(delta);
      events.insert(events.end(), d.begin(), d.end());
      int kind = pick(*rng);
      if (kind < 70) {
        uint8_t status = static_cast<uint8_t>(0x80 + 0x10 * (pick(*rng) % 7) + t % 16);
        if (status != running || pick(*rng) < 20) events.push_back(status);
        running = status;
        events.push_back(static_cast<uint8_t>(pick(*rng)));
        if ((status & 0xF0) != 0xC0 && (status & 0xF0) != 0xD0) events.push_back(static_cast<uint8_t>(pick(*rng)));
      } else if (kind < 85) {
        events.insert(events.end(), {0xFF, 0x05, 0x02, 'l', 'a'});
      } else if (kind < 95) {
        events.insert(events.end(), {0xF0, 0x03, 0x7E, 0x09, 0xF7});
      } else {
        events.insert(events.end(), {0xFF, 0x2F, 0x00});
      }
    }
    Bytes end = Cat({Vlq(static_cast<uint32_t>(pick(*rng))), Eot});
    events.insert(events.end(), end.begin(), end.end());
    Bytes chunk = TrackChunk(events);
    file.insert(file.end(), chunk.begin(), chunk.end());
  }
  return file;
}

TEST(Convert, RandomSongsMatchTheModel) {
  std::mt19937 rng(20261222);
  const uint16_t divisions[] = {96, 120, 480, 384, 1000, 7};
  for (int song = 0; song < 60; ++song) {
    Bytes source = RandomSong(&rng, static_cast<uint16_t>(song % 3 == 0 ? 0 : 1), divisions[song % 6]);
    for (uint32_t target : {0u, 96u, 144u, 480u}) {
      Outcome o = Convert(source, target);
      Bytes expected;
      ASSERT_TRUE(ExpectedOutput(source, target, &expected));
      ASSERT_EQ(o.line, Success) << "song " << song << " at " << target;
      ASSERT_EQ(o.output, expected) << "song " << song << " at " << target;
      uint16_t division = 0;
      std::vector<OracleEvent> events;
      std::string why;
      ASSERT_TRUE(ParseFormat0(o.output, &division, &events, &why)) << why;
    }
  }
}

// Every input that ever made the fuzz target fail, converted at the target its first byte chooses.
TEST(Convert, FuzzFindingsStayFixed) {
  static const uint32_t targets[] = {0, 48, 72, 96, 120, 144, 168, 192, 216, 240, 360, 384, 480};
  for (const std::string& name : ListFolder(DataPath("fuzz"))) {
    Bytes source = ReadBytes(DataPath("fuzz/" + name));
    uint32_t target = source.empty() ? 0 : targets[source[0] % 13];
    Outcome o = Convert(source, target);
    Bytes expected;
    bool convertible = ExpectedOutput(source, target, &expected);
    EXPECT_EQ(o.written, convertible) << name << ": " << o.line;
    if (o.written) {
      EXPECT_EQ(o.output, expected) << name;
    }
  }
}

// Up to 256 live tracks, most events tied in time, tracks finishing early and late: the heap takes
// exactly the events the plain scan of the model takes.
TEST(Convert, ManyTracksWithTiesMatchThePlainScan) {
  std::mt19937 rng(256);
  for (int song = 0; song < 12; ++song) {
    const int tracks = song < 6 ? 256 : 17 + song * 13;
    Bytes file = Header(1, static_cast<uint16_t>(tracks), 96);
    for (int t = 0; t < tracks; ++t) {
      Bytes events;
      int count = static_cast<int>(rng() % 12);
      for (int i = 0; i < count; ++i) {
        events.push_back(static_cast<uint8_t>(rng() % 3 == 0 ? 1 : 0));  // ties at every step
        if (rng() % 2 == 0) events.insert(events.end(), {0xFF, 0x01, 0x01, static_cast<uint8_t>('a' + t % 26)});
        else events.insert(events.end(), {static_cast<uint8_t>(0xC0 | (t % 16)), static_cast<uint8_t>(t % 128)});
      }
      if (rng() % 4 != 0) events.insert(events.end(), {static_cast<uint8_t>(rng() % 5), 0xFF, 0x2F, 0x00});
      file = Cat({file, TrackChunk(events)});
    }
    for (uint32_t target : {0u, 144u}) {
      Outcome o = Convert(file, target);
      Bytes expected;
      ASSERT_TRUE(ExpectedOutput(file, target, &expected));
      ASSERT_EQ(o.output, expected) << "song " << song << " with " << tracks << " tracks at " << target;
    }
  }
}

// A song of `tracks` tracks whose events crowd onto few times (ties everywhere, so also at every
// slice seam), some tracks ending early, with meta and system exclusive events among the notes.
Bytes CrowdedSong(std::mt19937* rng, int tracks, int eventsPerTrack) {
  Bytes file = Header(1, static_cast<uint16_t>(tracks), 96);
  for (int t = 0; t < tracks; ++t) {
    Bytes events;
    const int count = static_cast<int>((*rng)() % static_cast<unsigned>(eventsPerTrack + 1));
    uint8_t running = 0;
    // A channel message, its status left out now and then under running status: long runs of data
    // bytes, where a decode that starts at a wrong byte stays wrong for a while.
    const auto channel = [&](uint8_t status, std::initializer_list<uint8_t> data) {
      if (status != running || (*rng)() % 4 == 0) events.push_back(status);
      running = status;
      events.insert(events.end(), data);
    };
    for (int i = 0; i < count; ++i) {
      events.push_back(static_cast<uint8_t>((*rng)() % 4 == 0 ? (*rng)() % 3 : 0));
      switch ((*rng)() % 6) {
        case 0: events.insert(events.end(), {0xFF, 0x01, 0x01, static_cast<uint8_t>('a' + t % 26)}); break;
        case 1: events.insert(events.end(), {0xF0, 0x02, static_cast<uint8_t>(t % 128), 0xF7}); break;
        case 2: channel(static_cast<uint8_t>(0xC0 | (t % 16)), {static_cast<uint8_t>(i % 128)}); break;
        default: channel(static_cast<uint8_t>(0x90 | (t % 16)), {static_cast<uint8_t>((t + i) % 128), 0x40});
      }
    }
    if ((*rng)() % 3 != 0) events.insert(events.end(), {static_cast<uint8_t>((*rng)() % 9), 0xFF, 0x2F, 0x00});
    file = Cat({file, TrackChunk(events)});
  }
  return file;
}

// Slicing the timeline changes nothing: every song, sliced on whatever cores there are (or on this
// thread alone), comes out byte for byte as the model merges it on one.
TEST(Convert, SlicedMergeMatchesTheModel) {
  std::mt19937 rng(17);
  SetSliceThreshold(1, true);
  const struct {
    int tracks, events;
  } shapes[] = {{1, 3000}, {2, 2000}, {16, 400}, {300, 40}, {1000, 8}, {1024, 12}};
  for (const auto& shape : shapes) {
    for (int song = 0; song < 3; ++song) {
      const Bytes file = CrowdedSong(&rng, shape.tracks, shape.events);
      for (uint32_t target : {0u, 144u, 48u}) {
        Outcome o = Convert(file, target);
        Bytes expected;
        ASSERT_TRUE(ExpectedOutput(file, target, &expected));
        ASSERT_EQ(o.line, Success) << shape.tracks << " tracks";
        ASSERT_EQ(o.output, expected) << shape.tracks << " tracks, song " << song << " at " << target;
      }
    }
  }
  SetSliceThreshold(1u << 20);
}

// Slices whose bytes outgrow what their events weigh: running status written out and every delta
// rescaled to twice its length, so that each slice's output is twice its events' bytes.
TEST(Convert, SlicedMergeOfASongThatGrowsMatchesTheModel) {
  SetSliceThreshold(1, true);
  for (int tracks : {1, 3}) {
    Bytes file = Header(1, static_cast<uint16_t>(tracks), 24);
    for (int t = 0; t < tracks; ++t) {
      Bytes events = {0x07, static_cast<uint8_t>(0xC0 | t), 0x00};
      for (int i = 1; i < 6000; ++i) events.insert(events.end(), {0x07, static_cast<uint8_t>(i % 128)});
      file = Cat({file, TrackChunk(events)});
    }
    Outcome o = Convert(file, 480);
    Bytes expected;
    ASSERT_TRUE(ExpectedOutput(file, 480, &expected));
    ASSERT_EQ(o.line, Success) << tracks << " tracks";
    EXPECT_EQ(o.output, expected) << tracks << " tracks";
  }
  SetSliceThreshold(1u << 20);
}

// A song merged in slices: whichever of its writes fails, it gets the full disk's line and leaves
// nothing behind; a write cut short or interrupted is taken up, and the output is exact.
TEST(Convert, ASlicedMergeFailsAsAFullDiskOrComesOutExact) {
  std::mt19937 rng(31);
  // Long enough to be written in several pieces.
  const Bytes file = CrowdedSong(&rng, 16, 60000);
  Bytes expected;
  ASSERT_TRUE(ExpectedOutput(file, 144, &expected));
  SetSliceThreshold(1, true);
  TempDir dir;
  WriteBytes(dir / "song.mid", file);
  const std::string out = dir / "out.mid";
  int writes = 0, flushesBehind = 0;
  SetFileHook(FileFault::Write, nullptr, 0, [](void* count, const char*) { ++*static_cast<int*>(count); }, &writes);
  SetFileHook(FileFault::FlushData, nullptr, 0, [](void* count, const char*) { ++*static_cast<int*>(count); }, &flushesBehind);
  ASSERT_EQ(LineOf(ConvertFile(out.c_str(), (dir / "song.mid").c_str(), 144, 0)), Success);
  ClearFileFaults();
  EXPECT_EQ(ReadBytes(out), expected);
  // The slices' writes among them, and a flush of the first pieces behind the later ones.
  ASSERT_GT(writes, 2);
  ASSERT_GE(flushesBehind, 1);
  const std::string full = "Error: out.mid can not be written to. The disk is full: please make room on it and try again.";
  const struct {
    const char* name;
    void (*arm)(int n);
    bool fails;
  } faults[] = {
      {"a full disk", [](int n) { SetFileFault(FileFault::Write, n, ENOSPC); }, true},
      {"a short write", [](int n) { SetShortTransfer(FileFault::Write, n); }, false},
      {"an interrupted write", [](int n) { SetInterruptedCall(FileFault::Write, n); }, false},
  };
  for (const auto& f : faults) {
    for (int n = 1; n <= writes; ++n) {
      unlink(out.c_str());
      f.arm(n);
      // The first slice's bytes go out in as many steps as the scan beside it lasts: this run may
      // make fewer writes than the first, and a fault past its last finds nothing to fail.
      int made = 0;
      SetFileHook(FileFault::Write, nullptr, 0, [](void* count, const char*) { ++*static_cast<int*>(count); }, &made);
      const std::string line = LineOf(ConvertFile(out.c_str(), (dir / "song.mid").c_str(), 144, 0));
      ClearFileFaults();
      if (f.fails && made >= n) {
        EXPECT_EQ(line, full) << f.name << " at write " << n;
        EXPECT_FALSE(PathExists(out)) << f.name << " at write " << n;
      } else {
        EXPECT_EQ(line, Success) << f.name << " at write " << n;
        EXPECT_EQ(ReadBytes(out), expected) << f.name << " at write " << n;
      }
      EXPECT_EQ(ListFolder(dir.path).size(), f.fails && made >= n ? 1u : 2u) << f.name << " at write " << n << ": no temporary left";
    }
  }
  // A flush behind the writes that fails fails the output, though the flush at its commit would
  // find nothing left to report.
  unlink(out.c_str());
  SetFileFault(FileFault::FlushData, 1, ENOSPC);
  EXPECT_EQ(LineOf(ConvertFile(out.c_str(), (dir / "song.mid").c_str(), 144, 0)), full);
  ClearFileFaults();
  EXPECT_FALSE(PathExists(out));
  EXPECT_EQ(ListFolder(dir.path).size(), 1u) << "no temporary left";
  SetSliceThreshold(1u << 20);
}

// A long track is scanned in pieces on several cores and the pieces joined where the decode before
// each meets it: a piece inside a long system exclusive event (no event starts there), a track cut
// short inside a piece, a time that wraps in its last piece, each converts or is refused as the
// model says.
TEST(Convert, SlicedScanPiecesJoinAsOneScan) {
  std::mt19937 rng(2026);
  SetSliceThreshold(1, true);
  const Bytes song = CrowdedSong(&rng, 1, 3000);
  const Bytes events(song.begin() + 22, song.end());  // the one track's bytes
  Bytes sysex = {0x00, 0xF0};
  sysex = Cat({sysex, Vlq(6000), Bytes(5999, 0x11), {0xF7}});
  Bytes wrapped = events;  // the track's own events, then times past 32 bits in its last piece
  for (int i = 0; i < 16; ++i) wrapped = Cat({wrapped, Vlq(MaxDelta), {0xC0, 0x01}});
  Bytes cut = Smf(0, 96, {events});
  cut.resize(cut.size() * 2 / 3);  // the chunk's length runs past the file's end
  const struct {
    const char* name;
    Bytes file;
    bool converts;  // as the model says: checked, so that each case is what it claims
  } cases[] = {
      {"a long system exclusive event in the middle", Smf(0, 96, {Cat({events, sysex, events})}), true},
      {"a track cut short", cut, true},
      {"a time past 32 bits at the end", Smf(0, 96, {wrapped}), false},
      {"beside a short track", Smf(1, 96, {events, {0x00, 0xC1, 0x02}}), true},
  };
  for (const auto& c : cases) {
    for (uint32_t target : {0u, 144u}) {
      Bytes expected;
      const bool convertible = ExpectedOutput(c.file, target, &expected);
      EXPECT_EQ(convertible, c.converts) << c.name;
      Outcome o = Convert(c.file, target);
      EXPECT_EQ(o.written, convertible) << c.name << ": " << o.line;
      if (convertible) {
        EXPECT_EQ(o.output, expected) << c.name << " at " << target;
      }
    }
  }
  SetSliceThreshold(1u << 20);
}

// The first slice goes out while the tracks are scanned; a song the scan then finds unfit for
// slices (an event too long for a slice's buffer) is merged on from where that slice ended, and
// comes out as the model merges it. On one core the scan runs after the first slice, which so
// goes on for its whole share and sends its bytes on the way.
TEST(Convert, ASongFoundUnfitForSlicesAfterItsFirstSliceWentOutMergesOnAfterIt) {
  Bytes first = {0x00, 0x90, 0x3C, 0x40};
  for (int i = 0; i < 150000; ++i) first.insert(first.end(), {0x01, static_cast<uint8_t>(i % 100), static_cast<uint8_t>(1 + i % 120)});
  Bytes sysex = {0x00, 0xF0};
  sysex = Cat({sysex, Vlq(300000), Bytes(299999, 0x11), {0xF7}});
  const Bytes file = Smf(1, 480, {Cat({first, sysex, {0x05, 0x80, 0x3C, 0x00}}), {0x00, 0xC1, 0x02, 0x83, 0x60, 0xC1, 0x03}});
  Bytes expected;
  ASSERT_TRUE(ExpectedOutput(file, 96, &expected));
  StartWorkers(1);
  SetSliceThreshold(1, true);
  const Outcome o = Convert(file, 96);
  SetSliceThreshold(1u << 20);
  StartWorkers(GetActiveProcessorCount());
  ASSERT_EQ(o.line, Success);
  EXPECT_EQ(o.output, expected);
}

// A long song merged in slices on several threads within a small address space: at every limit it
// converts as the model says or gets the memory line, and the process never ends by an exception.
TEST(Convert, SlicedMergeShortOfMemoryIsALineNeverAnAbort) {
  if (UnderAddressSanitizer()) GTEST_SKIP() << "the sanitizer's shadow memory takes no address-space limit";
  std::mt19937 rng(22);
  TempDir dir;
  const Bytes file = CrowdedSong(&rng, 16, 40000);
  Bytes expected;
  ASSERT_TRUE(ExpectedOutput(file, 144, &expected));
  WriteBytes(dir / "song.mid", file);
  int converted = 0, short_ = 0;
  // Finely where the merge's own allocations begin to fit, then with room to spare.
  std::vector<long> spare;
  for (long kib = 0; kib < 8192; kib += 256) spare.push_back(kib);
  for (long kib : {12288L, 16384L, 49152L}) spare.push_back(kib);
  for (long extraKiB : spare) {
    unlink((dir / "out.mid").c_str());
    const int status = ChildStatus(
        [&] {
          SetSliceThreshold(1, true);
          StartWorkers(4);
          long pages = 0;
          FILE* statm = fopen("/proc/self/statm", "r");
          if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) return 9;
          fclose(statm);
          const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (static_cast<rlim_t>(extraKiB) << 10);
          const struct rlimit space = {limit, limit};
          if (setrlimit(RLIMIT_AS, &space) != 0) return 9;
          const ConversionOutcome o = ConvertFile((dir / "out.mid").c_str(), (dir / "song.mid").c_str(), 144, 0);
          return o.reason == ConversionReason::Converted ? 0 : o.reason == ConversionReason::NoMemory ? 1 : 2;
        },
        LoopAlarmSeconds);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << " with " << extraKiB << " KiB to spare";
    ASSERT_LE(WEXITSTATUS(status), 1) << "neither converted nor short of memory, with " << extraKiB << " KiB to spare";
    if (WEXITSTATUS(status) == 0) {
      ++converted;
      EXPECT_EQ(ReadBytes(dir / "out.mid"), expected) << extraKiB << " KiB to spare";
    } else {
      ++short_;
    }
  }
  EXPECT_GT(converted, 0) << "the song converts with enough memory";
  EXPECT_GT(short_, 0) << "the smallest limits leave the merge short";
}

// Songs of more tracks than the 256 a record once held are converted, as the model merges them.
TEST(Convert, WideSongsMatchTheModel) {
  std::mt19937 rng(300);
  for (int tracks : {257, 300, 1000, 5000}) {
    const Bytes file = CrowdedSong(&rng, tracks, 6);
    Outcome o = Convert(file, 120);
    Bytes expected;
    ASSERT_TRUE(ExpectedOutput(file, 120, &expected));
    EXPECT_EQ(o.line, Success) << tracks;
    EXPECT_EQ(o.output, expected) << tracks << " tracks";
  }
}

// An RMID file is converted like the song in its data chunk and keeps its wrapper: the other chunks
// as they were, in their order, the data chunk's size and pad byte and the RIFF size made to fit.
TEST(Convert, RmidFilesKeepTheirWrapper) {
  const Bytes song = Smf(1, 480, {{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, {0x00, 0xC0, 0x05, 0x83, 0x60, 0xC0, 0x06}});
  const Bytes info = {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  Bytes converted;
  ASSERT_TRUE(ExpectedOutput(song, 96, &converted));
  struct Case {
    const char* name;
    Bytes source;
    Bytes output;  // empty: the line below, no output
    std::string line;
  } cases[] = {
      {"data first, a chunk after", Riff({{"data", song}, {"LIST", info}}), Riff({{"data", converted}, {"LIST", info}}), Success},
      {"chunks before and after, odd sizes", Riff({{"DISP", {1, 0, 0, 0, 'x'}}, {"data", song}, {"LIST", info}}),
       Riff({{"DISP", {1, 0, 0, 0, 'x'}}, {"data", converted}, {"LIST", info}}), Success},
      {"bytes after the RIFF list are kept", Cat({Riff({{"data", song}}), {'t', 'a', 'i', 'l'}}),
       Cat({Riff({{"data", converted}}), {'t', 'a', 'i', 'l'}}), Success},
      {"no data chunk", Riff({{"LIST", info}}), {}, "Error: song.mid is not a MIDI file. Quillstave does not currently support this conversion."},
      {"a chunk running past the list", Cat({{'R', 'I', 'F', 'F', 30, 0, 0, 0, 'R', 'M', 'I', 'D', 'd', 'a', 't', 'a', 0xFF, 0, 0, 0}, song}),
       {}, "Error: song.mid is incomplete. Quillstave does not currently support this conversion."},
      {"a song cut inside its data chunk", Riff({{"data", Bytes(song.begin(), song.begin() + 10)}}), {},
       "Error: song.mid is incomplete. Quillstave does not currently support this conversion."},
  };
  for (const Case& c : cases) {
    Outcome o = Convert(c.source, 96);
    EXPECT_EQ(o.line, c.line) << c.name;
    EXPECT_EQ(o.output, c.output) << c.name;
    Bytes expected;
    EXPECT_EQ(ExpectedOutput(c.source, 96, &expected), !c.output.empty()) << c.name;
    EXPECT_EQ(expected, c.output) << c.name << ": the model agrees";
  }
}

TEST(Convert, CommittedSongsConvertExactly) {
  for (const char* name : {"waltz-format0.mid", "canon-format1.mid", "drums-runningstatus.mid"}) {
    Bytes source = ReadBytes(DataPath(name));
    ASSERT_FALSE(source.empty()) << name;
    for (uint32_t target : {0u, 96u, 144u, 480u}) {
      Outcome o = Convert(source, target);
      Bytes expected;
      ASSERT_TRUE(ExpectedOutput(source, target, &expected)) << name;
      EXPECT_EQ(o.line, Success) << name;
      EXPECT_EQ(o.output, expected) << name << " at " << target;
    }
  }
}

// Every prefix and one-byte change of a valid song gives one line, and a refusal leaves no output;
// whatever is converted matches the model.
TEST(Convert, TruncatedAndMutatedSources) {
  Bytes valid = Smf(1, 480, {{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xF0, 0x03, 0x7E, 0x7F, 0xF7, 0x00, 0xFF, 0x2F, 0x00},
                             {0x00, 0x90, 0x3C, 0x40, 0x83, 0x60, 0x3C, 0x00, 0x00, 0xC1, 0x05, 0x81, 0x00, 0xFF, 0x2F, 0x00}});
  auto check = [](const Bytes& source, const std::string& what) {
    for (uint32_t target : {0u, 144u}) {
      Outcome o = Convert(source, target);
      Bytes expected;
      bool convertible = ExpectedOutput(source, target, &expected);
      if (o.line == Success) {
        EXPECT_TRUE(convertible) << what;
        EXPECT_EQ(o.output, expected) << what;
      } else {
        EXPECT_FALSE(o.written) << what << ": " << o.line;
        EXPECT_FALSE(convertible) << what << ": " << o.line;
      }
    }
  };
  for (size_t n = 0; n < valid.size(); ++n) check(Bytes(valid.begin(), valid.begin() + static_cast<long>(n)), "prefix " + std::to_string(n));
  for (size_t i = 0; i < valid.size(); ++i) {
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF}}) {
      Bytes m = valid;
      m[i] = v;
      check(m, "byte " + std::to_string(i) + " = " + std::to_string(v));
    }
  }
}

TEST(Convert, ReplacesTheSourceInPlace) {
  TempDir dir;
  std::string path = dir / "song.mid";
  Bytes source = Smf(1, 96, {{0x00, 0xC0, 0x01}, {0x10, 0xC1, 0x02}});
  WriteBytes(path, source);
  chmod(path.c_str(), 0640);
  Outcome o = ConvertPaths(path, path, 480, 0);
  EXPECT_EQ(o.line, Success);
  Bytes expected;
  ExpectedOutput(source, 480, &expected);
  EXPECT_EQ(o.output, expected);
  struct stat st;
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "permissions kept";
  EXPECT_EQ(ListFolder(dir.path), std::vector<std::string>{"song.mid"}) << "no temporary file left";
}

TEST(Convert, FollowsALinkedDestination) {
  TempDir dir;
  WriteBytes(dir / "song.mid", Smf(0, 96, {{0x00, 0xC0, 0x01}}));
  WriteBytes(dir / "real.mid", {1});
  ASSERT_EQ(symlink("real.mid", (dir / "link.mid").c_str()), 0);
  EXPECT_EQ(ConvertPaths(dir / "link.mid", dir / "song.mid", 0, KeepSourceResolution).line, Success);
  char target[64] = {};
  ASSERT_GT(readlink((dir / "link.mid").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "real.mid") << "the link stays a link";
  EXPECT_EQ(ReadBytes(dir / "real.mid"), Smf(0, 96, {{0x00, 0xC0, 0x01, 0x00, 0xFF, 0x2F, 0x00}}));
}

TEST(Convert, RefusedDestinationsAreLeftAlone) {
  TempDir dir;
  Bytes source = Smf(0, 96, {{0x00, 0xC0, 0x01}});
  WriteBytes(dir / "song.mid", source);
  WriteBytes(dir / "readonly.mid", {7, 7});
  chmod((dir / "readonly.mid").c_str(), 0444);
  WriteBytes(dir / "locked.mid", {8, 8});
  mkdir((dir / "folder.mid").c_str(), 0755);
  HANDLE lock = CreateFileA((dir / "locked.mid").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  const uint32_t keep = KeepSourceResolution;
  const std::pair<const char*, std::string> cases[] = {
      {"readonly.mid", " can not be written to. Please check that the file does not already exist, and is read only"},
      {"locked.mid", " is locked by another process. Please try again once it is free."},
      {"folder.mid", " can not be written to. Please check that the file does not already exist, and is read only"}};
  for (const auto& [name, line] : cases) EXPECT_EQ(ConvertPaths(dir / name, dir / "song.mid", 0, keep).line, "Error: " + std::string(name) + line);
  CloseHandle(lock);
  EXPECT_EQ(ReadBytes(dir / "readonly.mid"), (Bytes{7, 7}));
  EXPECT_EQ(ReadBytes(dir / "locked.mid"), (Bytes{8, 8}));
  EXPECT_EQ(ReadBytes(dir / "song.mid"), source);
  EXPECT_EQ(ListFolder(dir.path), (std::vector<std::string>{"folder.mid", "locked.mid", "readonly.mid", "song.mid"}));
}

// Every failing write, flush, link or rename leaves the source and the destination exactly as they
// were, with the destination's line; a fault that finds nothing to fail leaves an exact output.
TEST(Convert, InjectedFailuresLoseNothing) {
  Bytes source = Smf(1, 96, {{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, {0x00, 0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0x00}});
  Bytes expected;
  ASSERT_TRUE(ExpectedOutput(source, 480, &expected));
  const Bytes old = {1, 2, 3, 4};
  // Writes, flushes, links and renames fail as on a full disk.
  const std::string full = " can not be written to. The disk is full: please make room on it and try again.";
  for (FileFault kind : {FileFault::Write, FileFault::Flush, FileFault::Link, FileFault::Rename, FileFault::Open, FileFault::Lock}) {
    for (int n = 1; n <= 6; ++n) {
      for (int destination = 0; destination < 6; ++destination) {  // in place, over an existing file, a new file; each beneath its folder too
        TempDir dir;
        WriteBytes(dir / "song.mid", source);
        if (destination % 3 == 1) WriteBytes(dir / "out.mid", old);
        const std::string dest = destination % 3 == 0 ? dir / "song.mid" : dir / "out.mid";
        SetFileFault(kind, n);
        Outcome o;
        o.line = LineOf(ConvertFileHeld(dest.c_str(), (dir / "song.mid").c_str(), 480, 0, nullptr, destination >= 3 ? dir.path.c_str() : nullptr));
        ClearFileFaults();
        const std::string what = "fault " + std::to_string(static_cast<int>(kind)) + " at call " + std::to_string(n) + " into " +
                                 std::to_string(destination);
        if (o.line == Success) {
          EXPECT_EQ(ReadBytes(dest), expected) << what;
          // A new file is linked under its name, never renamed; every other kind is called at least once.
          if (!(kind == FileFault::Rename && destination % 3 == 2)) {
            EXPECT_GT(n, 1) << what << ": the first call of its kind fails";
          }
          continue;
        }
        if (kind == FileFault::Flush && ReadBytes(dest) == expected) {
          // The folder's flush failed once the file had its name: the file stays, and its line says so.
          EXPECT_EQ(o.line, (destination % 3 == 0 ? "Error: song.mid" : "Error: out.mid") +
                                std::string(" was converted, but its folder could not be saved to the disk, so it may not last a power cut."))
              << what;
          EXPECT_EQ(ListFolder(dir.path).size(), destination % 3 == 0 ? 1u : 2u) << what << ": no temporary file left";
          continue;
        }
        EXPECT_EQ(ReadBytes(dir / "song.mid"), source) << what;
        if (destination % 3 == 1) {
          EXPECT_EQ(ReadBytes(dir / "out.mid"), old) << what;
        }
        if (destination % 3 == 2) {
          EXPECT_FALSE(PathExists(dir / "out.mid")) << what;
        }
        if (kind != FileFault::Open && kind != FileFault::Lock) {
          EXPECT_EQ(o.line, (destination % 3 == 0 ? "Error: song.mid" : "Error: out.mid") + full) << what;
        }
        EXPECT_EQ(ListFolder(dir.path).size(), destination % 3 == 1 ? 2u : 1u) << what << ": no temporary file left";
      }
    }
  }
}

TEST(SnapResolution, NearestSupported) {
  const std::pair<int32_t, int> cases[] = {{0, 48}, {-5, 48}, {60, 48}, {61, 72}, {84, 72}, {100, 96}, {108, 96}, {250, 240},
                                           {300, 240}, {301, 360}, {372, 360}, {373, 384}, {432, 384}, {433, 480}, {1000, 480},
                                           {INT32_MIN, 48}, {INT32_MAX, 480}};
  for (const auto& [in, out] : cases) EXPECT_EQ(SnapResolution(in), out) << in;
}

TEST(FileNameFromPath, SeparatorsTriedInTurn) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\music\\song.mid", "song.mid"}, {"A:song.mid", "song.mid"}, {"song.mid", "song.mid"}, {"C:\\music\\", ""},
      {"C:\\dir/sub\\song.mid", "sub\\song.mid"}, {"/home/u/a:b.mid", "a:b.mid"}, {"", ""}};
  for (const auto& [path, name] : cases) {
    char out[MAX_PATH];
    FileNameFromPath(out, path);
    EXPECT_STREQ(out, name) << path;
  }
}

// What a walk met, as "kind path" lines in the order met.
void Collect(void* context, const char* path, WalkFind what, const FileIdentity*, DWORD) {
  static const char* const kinds[] = {"file", "unlisted", "too long", "passed over"};
  static_cast<std::vector<std::string>*>(context)->push_back(std::string(kinds[static_cast<int>(what)]) + " " + path);
}

std::vector<std::string> Walked(const std::string& folder, unsigned flags, int recurse = 1, size_t maxPath = 4096) {
  std::vector<std::string> met;
  WalkFolder(folder.c_str(), recurse, maxPath, flags, Collect, &met);
  return met;
}

// Names in byte order at every level, a subfolder's files where the subfolder is met, and never
// through a link: not back up the tree, not out of it, not twice, not to a file.
TEST(WalkFolder, ByteOrderDepthFirstNeverThroughFolderLinks) {
  TempDir dir;
  for (const char* folder : {"a", "a/b", "empty", "B"}) mkdir((dir / folder).c_str(), 0755);
  for (const char* file : {"top.mid", "Top.MID", "a/one.txt", "a/b/.hidden", "a/z.mid", "B/x.mid"}) WriteBytes(dir / file, {});
  ASSERT_EQ(symlink("..", (dir / "a/b/up").c_str()), 0);  // a loop back to a
  ASSERT_EQ(symlink("b", (dir / "a/again").c_str()), 0);  // b once more, through a link
  ASSERT_EQ(symlink("/", (dir / "a/root").c_str()), 0);  // out of the tree
  ASSERT_EQ(symlink("z.mid", (dir / "a/linked.mid").c_str()), 0);  // a link to a file, which may lead anywhere
  ASSERT_EQ(symlink("nowhere", (dir / "a/dangling.mid").c_str()), 0);
  WriteBytes(dir / "a/.quillstave-1-2-3.partial", {});  // a temporary a killed run left
  EXPECT_EQ(Walked(dir.path, 0), (std::vector<std::string>{
                                     "file " + dir / "B/x.mid", "file " + dir / "Top.MID", "file " + dir / "a/b/.hidden",
                                     "file " + dir / "a/one.txt", "file " + dir / "a/z.mid", "file " + dir / "top.mid"}));
  EXPECT_EQ(Walked(dir.path, 0, 0), (std::vector<std::string>{"file " + dir / "Top.MID", "file " + dir / "top.mid"}))
      << "without recursion only the folder's own files";
  EXPECT_EQ(Walked(dir / "a", 0, 1, (dir / "a/z.mid").size() + 1),
            (std::vector<std::string>{"too long " + dir / "a/b/.hidden", "too long " + dir / "a/one.txt", "file " + dir / "a/z.mid"}))
      << "paths that would not fit are told, not cut";
}

// A folder of more names than are sorted at a time is still met in byte order, each once: long
// names sharing long beginnings, made in an order of their own, fill several of the listing's runs.
TEST(WalkFolder, AFolderOfManyLongNamesIsMetInByteOrder) {
  TempDir dir;
  constexpr int Files = 600;
  std::vector<std::string> expected;
  std::mt19937 shuffle(7);
  std::vector<int> order(Files);
  for (int i = 0; i < Files; ++i) order[static_cast<size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), shuffle);
  for (const int i : order) {
    // 240 bytes each: a run holds well under 600 of them.
    const std::string name = std::string(200 + i % 3, static_cast<char>('a' + i % 2)) + std::to_string(i * 7919 % 1000) + "-" +
                             std::to_string(i) + std::string(30, 'z');
    WriteBytes(dir / name, {});
    expected.push_back("file " + dir / name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Walked(dir.path, 0), expected);
}

// Songs only: song names in any case, or files that begin as a song does; hidden names, other files
// and links to folders passed over; folders that cannot be listed told by name.
TEST(WalkFolder, SongsOnlyPassesOverTheRestAndTellsWhatItCannotList) {
  TempDir dir;
  for (const char* folder : {"album", "album/.git", "locked"}) mkdir((dir / folder).c_str(), 0755);
  const Bytes song = Smf(0, 96, {{0x00, 0xC0, 0x01}});
  for (const char* file : {"album/1.mid", "album/2.MIDI", "album/3.Kar", "album/4.smf", "album/5.rmi", "album/._1.mid",
                           "album/.DS_Store", "album/.git/x.mid", "locked/in.mid"})
    WriteBytes(dir / file, song);
  WriteBytes(dir / "album/cover.jpg", {0xFF, 0xD8, 0xFF});
  WriteBytes(dir / "album/noname", song);
  WriteBytes(dir / "album/wrapped", Riff({{"data", song}}));
  ASSERT_EQ(symlink(".", (dir / "album/self").c_str()), 0);
  ASSERT_EQ(symlink("1.mid", (dir / "album/6.mid").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "album/pipe.mid").c_str(), 0644), 0);
  // "locked" cannot be listed, as without permission: it is the eighth open, after the top folder
  // and album with their listings, and the looks at cover.jpg, noname and wrapped to see whether
  // they begin as songs.
  SetFileFault(FileFault::Open, 8, EACCES);
  std::vector<std::string> met = Walked(dir.path, WalkSongsOnly);
  ClearFileFaults();
  const std::string a = dir / "album/";
  EXPECT_EQ(met, (std::vector<std::string>{"passed over " + a + ".DS_Store", "passed over " + a + "._1.mid", "passed over " + a + ".git",
                                           "file " + a + "1.mid", "file " + a + "2.MIDI", "file " + a + "3.Kar", "file " + a + "4.smf",
                                           "file " + a + "5.rmi", "passed over " + a + "6.mid", "passed over " + a + "cover.jpg", "file " + a + "noname",
                                           "passed over " + a + "pipe.mid", "passed over " + a + "self", "file " + a + "wrapped",
                                           "unlisted " + dir / "locked"}));
}

TEST(WalkFolder, UnlistedFoldersAreTold) {
  TempDir dir;
  for (const char* folder : {"a", "b"}) mkdir((dir / folder).c_str(), 0755);
  WriteBytes(dir / "a/x.mid", {});
  WriteBytes(dir / "b/y.mid", {});
  SetFileFault(FileFault::Open, 3, EACCES);  // the top folder opens and is listed, then a does not open
  EXPECT_EQ(Walked(dir.path, 0), (std::vector<std::string>{"unlisted " + dir / "a", "file " + dir / "b/y.mid"}));
  ClearFileFaults();
  SetFileFault(FileFault::List, 3, EIO);  // a listing that breaks part way
  std::vector<std::string> met = Walked(dir.path, 0);
  ClearFileFaults();
  EXPECT_NE(std::find_if(met.begin(), met.end(), [](const std::string& m) { return m.rfind("unlisted ", 0) == 0; }), met.end());
  EXPECT_EQ(Walked(dir / "missing", 0), std::vector<std::string>{"unlisted " + dir / "missing"});
}

// Folders that each hold two links to the next would be walked 2^levels times through links; the
// walk takes each file once.
TEST(WalkFolder, LinkFanOutIsWalkedOnce) {
  TempDir dir;
  std::string folder = dir.path;
  for (int level = 0; level < 14; ++level) {
    const std::string next = folder + "/n";
    mkdir(next.c_str(), 0755);
    WriteBytes(folder + "/f.mid", {});
    ASSERT_EQ(symlink("n", (folder + "/l1").c_str()), 0);
    ASSERT_EQ(symlink("n", (folder + "/l2").c_str()), 0);
    folder = next;
  }
  EXPECT_EQ(Walked(dir.path, 0).size(), 14u);
}

// A folder not to enter (as the command line's output folder) is known by its identity also when
// another file system is mounted on it inside the tree.
TEST(WalkFolder, AMountedFolderToSkipIsNotEntered) {
  TempDir dir;
  mkdir((dir / "out").c_str(), 0755);
  WriteBytes(dir / "song.mid", {});
  pid_t child = fork();
  if (child == 0) {
    if (!OwnMounts() || mount("tmpfs", (dir / "out").c_str(), "tmpfs", 0, "size=64k") != 0) _exit(CannotMount);
    WriteBytes(dir / "out/song.mid", {});
    FileIdentity out;
    if (!GetFileIdentityA((dir / "out").c_str(), &out)) _exit(CannotMount + 1);
    std::vector<std::string> met;
    WalkFolder(dir.path.c_str(), 1, 4096, 0, Collect, &met, &out);
    const bool skipped = met == std::vector<std::string>{"file " + dir / "song.mid"};
    const bool walked = Walked(dir.path, 0) == std::vector<std::string>{"file " + dir / "out/song.mid", "file " + dir / "song.mid"};
    _exit((skipped ? 0 : 1) | (walked ? 0 : 2));
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == CannotMount) GTEST_SKIP() << "no mount namespace of its own may be had here";
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the folder to skip was entered";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "without it to skip, the mounted folder is walked";
  EXPECT_LT(WEXITSTATUS(status), 4);
}

// What a walk met, with the reason for each unlisted folder; the step may act on the tree as a line comes.
struct Watched {
  std::vector<std::string> met;  // "kind path" lines, an unlisted folder's with " (changed)" when another took its place
  std::function<void(const std::string& line)> step;  // runs as each line is heard, or empty
};

void Watch(void* context, const char* path, WalkFind what, const FileIdentity*, DWORD error) {
  Watched* w = static_cast<Watched*>(context);
  std::vector<std::string> got;
  Collect(&got, path, what, nullptr, error);
  if (what == WalkFind::Unlisted && error == ERROR_FILE_CHANGED) got[0] += " (changed)";
  w->met.push_back(got[0]);
  if (w->step) w->step(got[0]);
}

// A tree far deeper than the walk's thread has stack for, and than the open files it may hold:
// every file in it found, and below the path limit each folder that would pass it told.
TEST(WalkFolder, ATreeAsDeepAsThePathLimitAllows) {
  constexpr int Depth = 1800;  // paths of 3.6 KB, under the limit of 4 KB
  constexpr int Middle = 900;
  TempDir dir;
  std::string folder = dir.path, middle;
  int parent = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 1; level <= Depth; ++level) {
    folder += "/a";
    // Each level made beneath the last, so that making the tree costs no walk of its path.
    ASSERT_EQ(mkdirat(parent, "a", 0755), 0);
    const int next = openat(parent, "a", O_RDONLY | O_DIRECTORY);
    close(parent);
    parent = next;
    if (level == Middle) middle = folder;
  }
  close(parent);
  WriteBytes(middle + "/s.mid", {});
  WriteBytes(folder + "/s.mid", {});
  const size_t cut = middle.size() + 10;  // a limit reached a few levels below the middle
  const std::string tooLong = middle + "/a/a/a/a/a";
  const int status = ChildStatus(
      [&] {
        const struct rlimit few = {64, 64};  // far fewer open files than levels
        setrlimit(RLIMIT_NOFILE, &few);
        std::vector<std::string> whole, limited;
        pthread_attr_t small;
        pthread_attr_init(&small);
        pthread_attr_setstacksize(&small, 256 * 1024);
        pthread_t walker;
        struct Both {
          const std::string* top;
          size_t cut;
          std::vector<std::string>* whole;
          std::vector<std::string>* limited;
        } both = {&dir.path, cut, &whole, &limited};
        auto body = [](void* context) -> void* {
          Both* b = static_cast<Both*>(context);
          WalkFolder(b->top->c_str(), 1, 4096, 0, Collect, b->whole);
          WalkFolder(b->top->c_str(), 1, b->cut, 0, Collect, b->limited);
          return nullptr;
        };
        if (pthread_create(&walker, &small, body, &both) != 0) return 99;
        pthread_join(walker, nullptr);
        return FirstFailed({whole == std::vector<std::string>{"file " + folder + "/s.mid", "file " + middle + "/s.mid"},
                            limited == std::vector<std::string>{"too long " + tooLong, "file " + middle + "/s.mid"}});
      },
      LoopAlarmSeconds);
  ASSERT_TRUE(WIFEXITED(status)) << "the walk crashed, status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not every file found; 2: the path limit not told";
}

// A folder or file swapped for a link or for another folder between its listing and the walk's
// step into it is not followed: the walk goes on in the tree it listed.
TEST(WalkFolder, ASwapAfterTheListingIsNotFollowed) {
  struct Case {
    const char* what;  // the swap
    std::function<void(const std::string& tree, const std::string& outside)> swap;  // done once "a.mid" is heard
    std::vector<std::pair<std::string, std::string>> met;  // what came after a.mid: kind, and path in the tree
  };
  auto exchange = [](const std::string& a, const std::string& b) {
    ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << strerror(errno);
  };
  const Case cases[] = {
      {"the folder for a link out of the tree",
       [&](const std::string& tree, const std::string& outside) {
         ASSERT_EQ(symlink(outside.c_str(), (tree + "/zz").c_str()), 0);
         exchange(tree + "/b", tree + "/zz");
       },
       {{"unlisted", "b (changed)"}, {"passed over", "c"}}},
      {"the folder for one from outside",
       [&](const std::string& tree, const std::string& outside) { exchange(tree + "/b", outside); },
       {{"unlisted", "b (changed)"}, {"passed over", "c"}}},
      {"a file to be looked at for a link to a song outside",
       [&](const std::string& tree, const std::string& outside) {
         ASSERT_EQ(rename((tree + "/c").c_str(), (tree + "/.c").c_str()), 0);
         ASSERT_EQ(symlink((outside + "/secret.mid").c_str(), (tree + "/c").c_str()), 0);
       },
       {{"file", "b/in.mid"}, {"passed over", "c"}}},
  };
  const Bytes song = Smf(0, 96, {{0x00, 0xC0, 0x01}});
  for (const Case& c : cases) {
    TempDir dir;
    const std::string tree = dir / "tree", outside = dir / "outside";
    for (const std::string& f : {tree, tree + "/b", outside}) mkdir(f.c_str(), 0755);
    WriteBytes(tree + "/a.mid", song);
    WriteBytes(tree + "/b/in.mid", song);
    WriteBytes(tree + "/c", {'n', 'o', 't', ' ', 'a', ' ', 's', 'o', 'n', 'g', '!', '!'});
    WriteBytes(outside + "/secret.mid", song);
    Watched w;
    w.step = [&](const std::string& line) {
      if (line == "file " + tree + "/a.mid") c.swap(tree, outside);
    };
    WalkFolder(tree.c_str(), 1, 4096, WalkSongsOnly, Watch, &w);
    std::vector<std::string> expected = {"file " + tree + "/a.mid"};
    for (const auto& [kind, path] : c.met) expected.push_back(kind + " " + tree + "/" + path);
    EXPECT_EQ(w.met, expected) << c.what;
  }
}

// A deep walk lets go of the folders high above it and opens them again on its way back up: only
// the folder it listed, never one swapped into its place meanwhile.
TEST(WalkFolder, AFolderLetGoIsOpenedAgainOnlyIfItIsTheOneListed) {
  constexpr int Depth = 100;  // more levels than a walk holds open
  TempDir dir;
  const std::string tree = dir / "tree", outside = dir / "outside";
  std::string deep = tree + "/d";
  for (const std::string& f : {tree, deep, deep + "/e", outside, outside + "/d", outside + "/d/e"}) mkdir(f.c_str(), 0755);
  for (int level = 0; level < Depth; ++level) mkdir((deep += "/d").c_str(), 0755);
  WriteBytes(deep + "/s.mid", {});
  WriteBytes(tree + "/d/e/x.mid", {});
  WriteBytes(outside + "/d/e/secret.mid", {});
  Watched w;
  w.step = [&](const std::string& line) {
    if (line != "file " + deep + "/s.mid") return;
    ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, (tree + "/d").c_str(), AT_FDCWD, (outside + "/d").c_str(), RENAME_EXCHANGE), 0);
  };
  WalkFolder(tree.c_str(), 1, 4096, 0, Watch, &w);
  EXPECT_EQ(w.met, (std::vector<std::string>{"file " + deep + "/s.mid", "unlisted " + tree + "/d/e (changed)"}));
}

// What a walk found, with the identity of each file, and the run's outcomes of them.
struct Listed {
  std::vector<std::string> paths;  // the files, in the order found
  std::vector<FileIdentity> ids;  // which file each was as listed
  std::vector<ConversionOutcome> outcomes;  // what came of each
};

void ListFound(void* context, const char* path, WalkFind what, const FileIdentity* id, DWORD) {
  Listed* l = static_cast<Listed*>(context);
  if (what != WalkFind::File) return;
  l->paths.push_back(path);
  l->ids.push_back(*id);
}

// A file a walk listed, swapped for a link to a file outside its tree just as its conversion
// opens it, is not read through the link: nothing is written, neither a copy nor in place.
TEST(WalkFolder, AFileSwappedAfterItsListingIsNotConverted) {
  const Bytes song = Smf(0, 96, {{0x00, 0xC0, 0x01}}), secret = Smf(0, 96, {{0x00, 0xC0, 0x07}});
  for (const bool inPlace : {false, true}) {
    TempDir dir;
    const std::string tree = dir / "tree", out = dir / "out", outside = dir / "outside";
    for (const std::string& f : {tree, out, outside}) mkdir(f.c_str(), 0755);
    WriteBytes(tree + "/a.mid", song);
    WriteBytes(tree + "/b.mid", song);
    WriteBytes(outside + "/secret.mid", secret);
    Listed found;
    WalkFolder(tree.c_str(), 1, 4096, WalkSongsOnly, ListFound, &found);
    ASSERT_EQ(found.paths, (std::vector<std::string>{tree + "/a.mid", tree + "/b.mid"}));
    std::vector<std::string> destinations;
    for (const std::string& p : found.paths) destinations.push_back(inPlace ? p : out + p.substr(tree.size()));
    std::vector<RunJob> jobs;
    for (size_t i = 0; i < found.paths.size(); ++i)
      jobs.push_back(RunJob{found.paths[i].c_str(), destinations[i].c_str(), nullptr, {}, false, &found.ids[i]});
    // The swap comes just before b.mid is first opened: by its conversion, to read it.
    const std::pair<std::string, std::string> swap = {tree + "/b.mid", outside + "/secret.mid"};
    SetFileHook(FileFault::Open, "tree/b.mid", 1, [](void* context, const char*) {
      auto* s = static_cast<const std::pair<std::string, std::string>*>(context);
      rename(s->first.c_str(), (s->first + ".away").c_str());
      symlink(s->second.c_str(), s->first.c_str());
    }, const_cast<std::pair<std::string, std::string>*>(&swap));
    RunOptions options = {0, KeepSourceResolution, 1, [](void* context, size_t, const ConversionOutcome* o) {
      static_cast<Listed*>(context)->outcomes.push_back(*o);
    }, &found};
    RunConversions(jobs.data(), jobs.size(), &options);
    ClearFileFaults();
    const char* what = inPlace ? "in place" : "a copy";
    ASSERT_EQ(found.outcomes.size(), 2u) << what;
    EXPECT_EQ(found.outcomes[0].result, ConversionResult::Converted) << what;
    EXPECT_EQ(found.outcomes[1].result, ConversionResult::NotWritten) << what;
    EXPECT_EQ(found.outcomes[1].reason, ConversionReason::Changed) << what;
    EXPECT_EQ(ReadBytes(outside + "/secret.mid"), secret) << what;
    EXPECT_FALSE(PathExists(out + "/b.mid")) << what << ": nothing written from the file outside";
    struct stat st;
    EXPECT_TRUE(lstat((tree + "/b.mid").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << what << ": the link is left as it is";
  }
}

}  // namespace

namespace {

// A song over sixteen tracks of eventsPerTrack notes each, some 4 bytes a note.
Bytes LargeSong(int eventsPerTrack = 10000) {
  std::mt19937 rng(7);
  Bytes file = Header(1, 16, 480);
  for (int t = 0; t < 16; ++t) {
    Bytes events;
    for (int i = 0; i < eventsPerTrack; ++i) {
      Bytes d = Vlq(static_cast<uint32_t>(rng() % 60));
      events.insert(events.end(), d.begin(), d.end());
      events.insert(events.end(), {static_cast<uint8_t>(0x90 | t), static_cast<uint8_t>(rng() % 128), static_cast<uint8_t>(rng() % 128)});
    }
    Bytes chunk = TrackChunk(Cat({events, {0x00, 0xFF, 0x2F, 0x00}}));
    file.insert(file.end(), chunk.begin(), chunk.end());
  }
  return file;
}

double Seconds(const timespec& a, const timespec& b) { return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9; }

pid_t ConvertInChild(const std::string& path) {
  pid_t child = fork();
  if (child == 0) {
    ConvertFile(path.c_str(), path.c_str(), 96, 0);
    _exit(0);
  }
  return child;
}

// Killed at any moment, an in-place conversion leaves the whole original or the whole result, and
// the temporary it leaves is cleared by the next run in that folder.
TEST(Convert, KilledMidwayLeavesOneWholeFile) {
  TempDir dir;
  const std::string path = dir / "big.mid";
  const Bytes original = LargeSong();
  Bytes converted;
  ASSERT_TRUE(ExpectedOutput(original, 96, &converted));
  WriteBytes(path, original);
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int status = 0;
  waitpid(ConvertInChild(path), &status, 0);
  clock_gettime(CLOCK_MONOTONIC, &end);
  ASSERT_EQ(ReadBytes(path), converted);
  const double duration = Seconds(start, end);
  for (int k = 0; k <= 24; ++k) {
    WriteBytes(path, original);
    pid_t child = ConvertInChild(path);
    usleep(static_cast<useconds_t>(duration * 1e6 * k / 22));
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    Bytes now = ReadBytes(path);
    ASSERT_TRUE(now == original || now == converted) << "killed after " << k << "/22 of a run";
  }
  WriteBytes(dir / "other.mid", Smf(0, 96, {{0x00, 0xC0, 0x01}}));
  waitpid(ConvertInChild(dir / "other.mid"), &status, 0);
  EXPECT_EQ(ListFolder(dir.path), (std::vector<std::string>{"big.mid", "other.mid"})) << "no temporary left behind";
}

// Killed just before any one of its system calls, an in-place conversion leaves the original while
// the new file has not taken its name, and the whole result from then on.
TEST(Convert, KilledAtEveryStepLeavesOneWholeFile) {
  TempDir dir;
  const std::string path = dir / "big.mid";
  const Bytes original = LargeSong();
  Bytes converted;
  ASSERT_TRUE(ExpectedOutput(original, 96, &converted));
  // Each run in a child of its own, so that each starts as the first run in the folder would.
  const auto convertKilledAt = [&](int killAt, SeamCount* seen) {
    WriteBytes(path, original);
    return RunCounted([&] { ConvertFile(path.c_str(), path.c_str(), 96, 0); return true; }, path, killAt, seen);
  };
  SeamCount whole{};
  ASSERT_EQ(convertKilledAt(0, &whole), 0);
  ASSERT_EQ(ReadBytes(path), converted);
  ASSERT_GT(whole.renameAt, 0) << "the result takes the song's name by a rename";
  for (int k = 1; k <= whole.calls; ++k) {
    ASSERT_EQ(convertKilledAt(k, nullptr), SIGKILL) << "call " << k;
    const Bytes now = ReadBytes(path);
    if (k <= whole.renameAt) ASSERT_EQ(now, original) << "killed before call " << k << " of " << whole.calls;
    else ASSERT_EQ(now, converted) << "killed before call " << k << " of " << whole.calls;
    // At most one temporary is left, which the next run would sweep: gone now, so that every run
    // makes the same calls.
    std::vector<std::string> left = ListFolder(dir.path);
    ASSERT_LE(left.size(), 2u) << "call " << k;
    for (const std::string& name : left)
      if (name != "big.mid") unlink((dir / name).c_str());
  }
}

// On a full disk the output cannot be written: one line, and every existing file as it was.
TEST(Convert, FullDiskLosesNothing) {
  SmallDisk disk(96);
  if (!disk.mounted) GTEST_SKIP() << "mounting a small tmpfs is not allowed here";
  Bytes events;
  for (int i = 0; i < 10000; ++i) events.insert(events.end(), {0x01, 0xC0, static_cast<uint8_t>(i % 128)});
  const Bytes song = Smf(0, 96, {events});  // 30 KB, and as much again to write it
  WriteBytes(disk / "song.mid", song);
  WriteBytes(disk / "old.mid", Bytes(20000, 7));
  FillDisk(disk);
  const std::string full = " can not be written to. The disk is full: please make room on it and try again.";
  EXPECT_EQ(ConvertPaths(disk / "old.mid", disk / "song.mid", 96, 0).line, "Error: old.mid" + full);
  EXPECT_EQ(ConvertPaths(disk / "song.mid", disk / "song.mid", 96, 0).line, "Error: song.mid" + full);
  EXPECT_EQ(ConvertPaths(disk / "new.mid", disk / "song.mid", 96, 0).line, "Error: new.mid" + full);
  EXPECT_EQ(ReadBytes(disk / "song.mid"), song);
  EXPECT_EQ(ReadBytes(disk / "old.mid"), Bytes(20000, 7));
  EXPECT_EQ(ListFolder(disk.dir.path), (std::vector<std::string>{"filler", "old.mid", "song.mid"}));
}

TEST(Convert, HostileSources) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe.mid").c_str(), 0644), 0);
  mkdir((dir / "folder.mid").c_str(), 0755);
  // A sparse file of 2 GiB: refused, and read at most once.
  int fd = open((dir / "huge.mid").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 2LL << 30), 0);
  close(fd);
  const uint32_t keep = KeepSourceResolution;
  const std::string unreadable = " can not be read. Please check that it is a file you may read.";
  for (const char* name : {"pipe.mid", "folder.mid"}) {
    EXPECT_EQ(ConvertPaths(dir / "out.mid", dir / name, 0, keep).line, std::string("Error: ") + name + unreadable);
  }
  EXPECT_EQ(ConvertPaths(dir / "out.mid", dir / "huge.mid", 0, keep).line,
            "Error: huge.mid is not a MIDI file. Quillstave does not currently support this conversion.");
  EXPECT_EQ(ConvertPaths(dir / "out.mid", "/dev/null", 0, keep).line, "Error: null" + unreadable);
  EXPECT_FALSE(PathExists(dir / "out.mid"));
  WriteBytes(dir / "song.mid", Smf(0, 96, {{0x00, 0xC0, 0x01}}));
  EXPECT_EQ(ConvertPaths(dir / "pipe.mid", dir / "song.mid", 0, keep).line,
            "Error: pipe.mid can not be written to. Please check that the file does not already exist, and is read only")
      << "a FIFO is never opened as a destination either";
}

// A save of a song by another program: the new content written aside, then renamed over it.
struct Save {
  std::string path;  // the song
  Bytes bytes;  // what is saved
  int runs = 0;  // how often it was saved
};

void SaveNow(void* context, const char*) {
  Save* save = static_cast<Save*>(context);
  ++save->runs;
  WriteBytes(save->path + ".saved", save->bytes);
  if (rename((save->path + ".saved").c_str(), save->path.c_str()) != 0) ADD_FAILURE() << "no save";
}

// The save comes just after the call the hook runs before: at the next stat.
void SaveAtTheNextStat(void* context, const char*) { SetFileHook(FileFault::Stat, nullptr, 1, SaveNow, context); }

// A song saved anew while its in-place conversion runs is never lost, at whichever step it lands:
// before the song is opened the save is converted; once the song is read, the conversion finds it
// changed and leaves the save alone; once the result has taken the song's name, the save replaces it.
TEST(Convert, ASaveDuringAnInPlaceConversionIsKept) {
  TempDir dir;
  const std::string path = dir / "song.mid";
  const Bytes original = LargeSong();
  const Bytes saved = Smf(0, 96, {{0x00, 0xC0, 0x42}});
  Bytes savedConverted;
  ASSERT_TRUE(ExpectedOutput(saved, 96, &savedConverted));
  struct Case {
    const char* step;
    FileFault kind;  // the call the save comes just before
    int n;  // its occurrence on the song
    FileHook hook;
    ConversionReason reason;
    const Bytes* after;  // the song once the run is over
  } cases[] = {
      {"before the song is opened", FileFault::Open, 1, SaveNow, ConversionReason::Converted, &savedConverted},
      {"before the song is held for its replacement", FileFault::Open, 2, SaveNow, ConversionReason::Changed, &saved},
      {"before the result and the song swap names", FileFault::Rename, 1, SaveNow, ConversionReason::Changed, &saved},
      {"after the swap, before what it put aside is looked at", FileFault::Rename, 1, SaveAtTheNextStat,
       ConversionReason::Converted, &saved},
  };
  for (const Case& c : cases) {
    WriteBytes(path, original);
    Save save;
    save.path = path;
    save.bytes = saved;
    SetFileHook(c.kind, "song.mid", c.n, c.hook, &save);
    const ConversionOutcome o = ConvertFile(path.c_str(), path.c_str(), 96, 0);
    ClearFileFaults();
    EXPECT_EQ(save.runs, 1) << c.step;
    EXPECT_EQ(o.reason, c.reason) << c.step << ": " << LineOf(o);
    EXPECT_EQ(ReadBytes(path), *c.after) << c.step;
    EXPECT_EQ(ListFolder(dir.path), std::vector<std::string>{"song.mid"}) << c.step;
  }
}

// Writes one byte of a song where it lies: the same file and size, as a program writing into it does.
void RewriteInPlace(void* context, const char*) {
  const std::string* path = static_cast<const std::string*>(context);
  const int fd = open(path->c_str(), O_WRONLY);
  const uint8_t program = 0x7F;
  if (fd < 0 || pwrite(fd, &program, 1, 24) != 1) ADD_FAILURE() << "no rewrite";
  if (fd >= 0) close(fd);
}

// Each failure met at its step has its own line, in the shape of the others, naming the file it is
// about; a source rewritten while it is converted into another file gives no output.
TEST(Convert, EachFailureHasItsTrueLine) {
  const Bytes song = Smf(0, 96, {{0x00, 0xC0, 0x01}});
  const Bytes saved = Smf(0, 96, {{0x00, 0xC0, 0x42}});
  Bytes converted;
  ASSERT_TRUE(ExpectedOutput(song, 96, &converted));
  struct Case {
    const char* what;
    const char* destination;
    std::function<void(const std::string& source, Save* save)> arm;
    std::string line;  // the line, or its beginning when it names a file the run makes up
    const Bytes* output;  // what the destination holds afterwards, or null for none
  } cases[] = {
      {"the source rewritten in place, the same size, while it is converted", "out.mid",
       [](const std::string& source, Save*) { SetFileHook(FileFault::Write, nullptr, 1, RewriteInPlace, const_cast<std::string*>(&source)); },
       "Error: song.mid was changed while it was converted. It was left as it is.", nullptr},
      {"too many open files for the source", "out.mid", [](const std::string&, Save*) { SetFileFaultOn(FileFault::Open, "song.mid", 1, EMFILE); },
       "Error: song.mid can not be opened while so many files are open. Please try again with fewer at once.", nullptr},
      {"too many open files for the output", "out.mid", [](const std::string&, Save*) { SetFileFault(FileFault::Open, 2, EMFILE); },
       "Error: out.mid can not be opened while so many files are open. Please try again with fewer at once.", nullptr},
      {"the folder not flushed once the output has its name", "out.mid", [](const std::string&, Save*) { SetFileFault(FileFault::Flush, 2, EIO); },
       "Error: out.mid was converted, but its folder could not be saved to the disk, so it may not last a power cut.", &converted},
      {"a save that came out of the swap and could not be put back", "song.mid",
       [](const std::string&, Save* save) {
         SetFileHook(FileFault::Rename, "song.mid", 1, SaveNow, save);
         SetFileFaultOn(FileFault::Rename, "song.mid", 2, EIO);  // the swap back
         SetFileFault(FileFault::Rename, 3, EIO);  // the save's rename back over the new content
       },
       "Error: song.mid was saved while it was converted, and the save could not be put back: it is kept as ", &converted},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string source = dir / "song.mid";
    WriteBytes(source, song);
    // An old time, so that a rewrite within the clock's tick still moves it.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, source.c_str(), old, 0);
    Save save;
    save.path = source;
    save.bytes = saved;
    c.arm(source, &save);
    const std::string destination = dir / c.destination;
    const ConversionOutcome o = ConvertFile(destination.c_str(), source.c_str(), 96, 0);
    ClearFileFaults();
    EXPECT_EQ(LineOf(o).substr(0, c.line.size()), c.line) << c.what;
    EXPECT_NE(o.result, ConversionResult::Converted) << c.what;
    bool exists = false;
    const Bytes output = ReadBytes(destination, &exists);
    if (c.output == nullptr) {
      EXPECT_FALSE(exists) << c.what;
    } else {
      EXPECT_EQ(output, *c.output) << c.what;
    }
    if (o.reason == ConversionReason::SaveKept) {
      EXPECT_EQ(ReadBytes(o.more[0]), saved) << c.what << ": the save, under the name its line gives";
    }
  }
}

// Converts songs in a batch on several threads, in a child whose open files are limited to limit;
// the child's exit status is how many were not converted.
int UnconvertedUnderFileLimit(const std::vector<std::string>& sources, const std::vector<std::string>& destinations, rlim_t limit) {
  pid_t child = fork();
  if (child == 0) {
    const rlimit low = {limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(255);
    int failed = 0;
    std::vector<RunJob> jobs;
    for (size_t i = 0; i < sources.size(); ++i) jobs.push_back(RunJob{sources[i].c_str(), destinations[i].c_str(), nullptr, {}, false});
    const RunOptions options = {96, 0, 16, [](void* context, size_t, const ConversionOutcome* o) {
      if (o->result != ConversionResult::Converted) ++*static_cast<int*>(context);
    }, &failed};
    RunConversions(jobs.data(), jobs.size(), &options);
    _exit(failed > 254 ? 254 : failed);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Threads inside tasks of the pool at once, counted by thread (a task that runs tasks of its own
// stays one thread), and the most seen.
struct ThreadCount {
  std::atomic<int> running{0};  // threads in a task now
  std::atomic<int> most{0};  // the most at once
};

// One caller's tasks: twelve, each asking for six of its own.
struct TaskCount {
  ThreadCount* threads;  // shared by the callers
  std::atomic<int> ran[12][7];  // how often each task ran: [outer][0], and its inner tasks [outer][1..6]
  std::atomic<int> elsewhere{0};  // tasks run on a thread other than the caller's
  pthread_t caller;  // the thread that asked for the outer tasks
  bool endInside = false;  // the first outer task lets the workers end, as a run's last commit does beside other lanes
};
thread_local int taskDepth = 0;

void EnterTask(TaskCount* c) {
  if (taskDepth++ > 0) return;
  const int now = ++c->threads->running;
  for (int most = c->threads->most; now > most && !c->threads->most.compare_exchange_weak(most, now);) {
  }
}

void LeaveTask(TaskCount* c) {
  if (--taskDepth == 0) --c->threads->running;
}

void RanTask(TaskCount* c, int outer, int inner) {
  ++c->ran[outer][inner];
  if (!pthread_equal(pthread_self(), c->caller)) ++c->elsewhere;
  // Gives the other threads time to start tasks of their own meanwhile.
  for (int i = 0; i < 20; ++i) std::this_thread::yield();
}

struct InnerContext {
  TaskCount* count;  // the caller's
  int outer;  // the task that asked
};

void InnerTask(void* context, int index) {
  InnerContext* c = static_cast<InnerContext*>(context);
  EnterTask(c->count);
  RanTask(c->count, c->outer, index + 1);
  LeaveTask(c->count);
}

void OuterTask(void* context, int index) {
  TaskCount* c = static_cast<TaskCount*>(context);
  EnterTask(c);
  RanTask(c, index, 0);
  if (index == 0 && c->endInside) EndWorkers();
  // A task asking for tasks of its own, as a batch's job asks for a long song's slices.
  InnerContext inner = {c, index};
  RunTasks(6, InnerTask, &inner);
  LeaveTask(c);
}

// Two tasks that wait for each other: both must be running at once.
struct Meeting {
  std::mutex lock;  // guards arrived
  std::condition_variable changed;  // a task arrived
  int arrived = 0;  // tasks that arrived
  bool met[2] = {false, false};  // each saw the other
};

void MeetTask(void* context, int index) {
  Meeting* m = static_cast<Meeting*>(context);
  std::unique_lock<std::mutex> hold(m->lock);
  ++m->arrived;
  m->changed.notify_all();
  // Bounded only so that a pool with no worker fails here instead of hanging the run.
  m->met[index] = m->changed.wait_for(hold, std::chrono::seconds(60), [m] { return m->arrived == 2; });
}

bool TwoTasksMeet() {
  Meeting m;
  RunTasks(2, MeetTask, &m);
  return m.met[0] && m.met[1];
}

// The pool runs every task once, never on more threads than its budget (callers and tasks that ask
// for tasks of their own included), and a nested call never deadlocks; at a budget of one the
// caller does all the work itself. Two callers at once share the one budget. Workers let end,
// before a call or while its tasks run, change none of it.
TEST(Workers, EveryTaskOnceWithinTheBudgetNestedCallsIncluded) {
  enum class Ending { Never, Before, Inside };
  for (int budget : {1, 2, 3, 5}) {
    StartWorkers(budget);
    EXPECT_EQ(WorkerBudget(), budget);
    for (const auto& [callers, ending] : {std::pair{1, Ending::Never}, std::pair{2, Ending::Never}, std::pair{1, Ending::Before},
                                          std::pair{2, Ending::Before}, std::pair{1, Ending::Inside}, std::pair{2, Ending::Inside}}) {
      if (ending == Ending::Before) EndWorkers();
      ThreadCount threads;
      TaskCount counts[2];
      const auto call = [&counts, &threads, ending](int k) {
        counts[k].endInside = ending == Ending::Inside;
        counts[k].threads = &threads;
        counts[k].caller = pthread_self();
        RunTasks(12, OuterTask, &counts[k]);
      };
      if (callers == 1) {
        call(0);
      } else {
        std::thread a(call, 0), b(call, 1);
        a.join();
        b.join();
      }
      for (int k = 0; k < callers; ++k)
        for (int t = 0; t < 12; ++t)
          for (int i = 0; i < 7; ++i)
            ASSERT_EQ(counts[k].ran[t][i], 1) << "task " << t << "/" << i << " at budget " << budget << ", " << callers << " callers";
      EXPECT_LE(threads.most, budget) << callers << " callers";
      EXPECT_EQ(WorkerBudget(), budget);
      // Two tasks that each wait for the other run at once: a worker is there (again) to take one.
      if (budget > 1) {
        EXPECT_TRUE(TwoTasksMeet()) << "budget " << budget << ", " << callers << " callers";
      }
      if (budget == 1 && callers == 1) {
        EXPECT_EQ(counts[0].elsewhere, 0) << "the caller works, and alone";
      }
    }
  }
  StartWorkers(GetActiveProcessorCount());
}


// A run of many songs with few files allowed open waits for room rather than failing songs, in
// place (where old files wait to be closed too) and into another folder; with more allowed, its
// groups grow and several are in flight at once. Either way no temporary or old file is left.
TEST(Batch, FewOpenFilesAllowedSlowARunButFailNoSong) {
  TempDir dir;
  mkdir((dir / "in").c_str(), 0755);
  mkdir((dir / "out").c_str(), 0755);
  const Bytes song = Smf(1, 96, {{0x00, 0x90, 0x40, 0x40}, {0x60, 0x80, 0x40, 0x00}});
  Bytes converted;
  ASSERT_TRUE(ExpectedOutput(song, 96, &converted));
  std::vector<std::string> sources, copies;
  for (int i = 0; i < 1000; ++i) {
    sources.push_back(dir / ("in/" + std::to_string(i) + ".mid"));
    copies.push_back(dir / ("out/" + std::to_string(i) + ".mid"));
    WriteBytes(sources.back(), song);
  }
  for (rlim_t limit : {rlim_t{40}, rlim_t{300}, rlim_t{4096}}) {
    EXPECT_EQ(UnconvertedUnderFileLimit(sources, copies, limit), 0) << "into another folder, " << limit << " files";
    EXPECT_EQ(UnconvertedUnderFileLimit(sources, sources, limit), 0) << "in place, " << limit << " files";
    EXPECT_EQ(ListFolder(dir / "in").size(), sources.size()) << "in place, " << limit << " files";
    EXPECT_EQ(ListFolder(dir / "out").size(), copies.size()) << "into another folder, " << limit << " files";
    for (size_t i = 0; i < sources.size(); i += 97) {
      ASSERT_EQ(ReadBytes(copies[i]), converted) << copies[i];
      ASSERT_EQ(ReadBytes(sources[i]), converted) << sources[i];
      WriteBytes(sources[i], song);
    }
  }
}

// A cut of a source to its first page.
void CutShort(void* context, const char*) {
  if (truncate(static_cast<const std::string*>(context)->c_str(), 4096) != 0) ADD_FAILURE() << "no cut";
}

// The cut comes at the next close: the one that follows the source's mapping.
void CutAtTheNextClose(void* context, const char*) { SetFileHook(FileFault::Close, nullptr, 1, CutShort, context); }

// A song large enough to be mapped rather than read: some 6 MB.
Bytes MappedSong() { return LargeSong(100000); }

// A source cut short under the conversion ends in a line, not in the process's death, and leaves no
// output: cut before it is mapped or read, or once it is mapped, on one thread or with the slices
// read on threads of their own.
TEST(Convert, ASourceCutShortUnderItsConversionIsALine) {
  TempDir dir;
  const std::string path = dir / "song.mid";
  struct Case {
    const char* step;
    Bytes song;
    FileFault kind;  // the call the cut comes just before
    FileHook hook;
  } cases[] = {
      {"before a small song is read", LargeSong(), FileFault::Read, CutShort},
      {"before a large song is mapped", MappedSong(), FileFault::Map, CutShort},
      {"once a large song is mapped", MappedSong(), FileFault::Map, CutAtTheNextClose},
  };
  for (const Case& c : cases) {
    for (bool slicedOnThreads : {false, true}) {
      SetSliceThreshold(slicedOnThreads ? 1 : 1u << 20, true);
      WriteBytes(path, c.song);
      SetFileHook(c.kind, nullptr, 1, c.hook, const_cast<std::string*>(&path));
      const ConversionOutcome o = ConvertFile((dir / "out.mid").c_str(), path.c_str(), 96, 0);
      ClearFileFaults();
      EXPECT_EQ(o.reason, ConversionReason::Changed) << c.step << (slicedOnThreads ? ", sliced: " : ": ") << LineOf(o);
      EXPECT_FALSE(PathExists(dir / "out.mid")) << c.step;
    }
  }
  SetSliceThreshold(1u << 20);
}

// Cut at any moment, a mapped source that shrinks under the reads of several threads is a line,
// never the process's death, and never an output.
TEST(Convert, ASourceCutShortWhileMappedIsALine) {
  TempDir dir;
  const std::string path = dir / "song.mid";
  const Bytes big = MappedSong();
  for (int round = 0; round < 16; ++round) {
    SetSliceThreshold(round % 2 == 1 ? 1 : 1u << 20, true);  // the slices read on threads of their own
    WriteBytes(path, big);
    std::thread cutter([&] {
      usleep(static_cast<useconds_t>(round / 2 * 1200));
      if (truncate(path.c_str(), 4096) != 0) ADD_FAILURE() << "no cut";
    });
    const ConversionOutcome o = ConvertFile((dir / "out.mid").c_str(), path.c_str(), 96, 0);
    cutter.join();
    if (o.result != ConversionResult::Converted) {
      EXPECT_FALSE(PathExists(dir / "out.mid")) << LineOf(o);
    }
    unlink((dir / "out.mid").c_str());
  }
  SetSliceThreshold(1u << 20);
}

// What a run remembers of its claims: every key claimed and every output put in place is found
// under its claim, and nothing else, whether it fits a record or is kept whole beside them (a file
// of another device than the first file's, an output of another device or beyond 32 bits, the
// four billionth claim), across the indexes' doublings and the records' blocks.
TEST(ClaimTable, EveryClaimAndOutputIsFoundUnderItsNumber) {
  constexpr uint64_t Claims = 20000, Device = 2049;
  ClaimTable t;
  struct Added {
    bool isFile;  // the claim's key is a file's
    uint64_t high, low;  // its key
    uint64_t outDevice, outInode;  // its output
  };
  std::vector<Added> added;
  for (uint64_t i = 0; i < Claims; ++i) {
    Added a = {i % 3 == 0, Device, i * 2654435761ULL % (uint64_t{1} << 31), Device, (i * 40503ULL) % (uint64_t{1} << 31)};
    if (!a.isFile) a.high = 0x9e3779b97f4a7c15ULL * (i + 1);  // a place's hash
    if (i % 997 == 1) a.high = Device + 1;  // a file of another device, or a place sharing a file's key
    if (i % 991 == 2) a.low += uint64_t{1} << 40;  // an inode beyond 32 bits
    if (i % 983 == 3) a.outDevice = Device + 7;  // an output of another device
    if (i % 977 == 4) a.outInode += uint64_t{1} << 36;  // an output's inode beyond 32 bits
    if (i % 5 == 0) a.high = a.isFile ? a.high : UINT64_MAX - i;  // hashes at the top of the range
    AddClaim(&t, a.isFile, a.high, a.low, i);
    if (i % 4 != 3) AddWritten(&t, a.outDevice, a.outInode, i);
    added.push_back(a);
  }
  AddClaim(&t, true, Device, 5, uint64_t{1} << 33);  // the four billionth claim and beyond
  EXPECT_EQ(ClaimOf(&t, true, Device, 5), uint64_t{1} << 33);
  for (uint64_t i = 0; i < Claims; ++i) {
    const Added& a = added[i];
    ASSERT_EQ(ClaimOf(&t, a.isFile, a.high, a.low), i) << i;
    EXPECT_EQ(ClaimOf(&t, !a.isFile, a.high, a.low), NoClaim) << i << ": a file and a place are never one key";
    EXPECT_EQ(ClaimOf(&t, a.isFile, a.high ^ 8, a.low), NoClaim) << i;
    EXPECT_EQ(ClaimOf(&t, a.isFile, a.high, a.low + (uint64_t{1} << 31)), NoClaim) << i;
    EXPECT_EQ(WrittenClaimOf(&t, a.outDevice, a.outInode), i % 4 != 3 ? i : NoClaim) << i;
    EXPECT_EQ(WrittenClaimOf(&t, a.outDevice + 1, a.outInode), NoClaim) << i;
  }
}

// A source log gives back every path added, across stretches and the blocks its bytes fill.
TEST(PathLog, EveryPathIsGivenBackWhole) {
  PathLog log;
  std::vector<std::string> paths;
  for (int i = 0; i < 6000; ++i) {
    // Long shared beginnings, some paths empty or wholly the one before, a folder changing now and then.
    std::string path = i % 50 == 7 ? std::string() : "/music/" + std::to_string(i / 700) + "/" + std::string(i % 40, 'x') + std::to_string(i);
    if (i % 50 == 9) path = paths.back();
    if (i % 10 == 3) path = paths.back() + ".mid";  // ends alike from here on
    AddPath(&log, path.c_str());
    paths.push_back(path);
  }
  // Starts and ends shared at once, overlapping in either path, or the one a part of the other.
  for (const char* path : {"abab", "ab", "abab", "b", "bb", "abcabc", "abc", "cabc", "aXbc.mid", "aYbc.mid", "a.mid", "aa.mid", "a", ""}) {
    AddPath(&log, path);
    paths.push_back(path);
  }
  ASSERT_EQ(log.count, paths.size());
  for (size_t i = 0; i < paths.size(); ++i) ASSERT_EQ(PathAt(&log, i), paths[i]) << i;
}

}  // namespace
