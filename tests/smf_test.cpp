// The MIDI file library: reading events out of chunks, locating tracks, and writing files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/files.h"
#include "platform/replace.h"
#include "smf/midifile.h"
#include "testutil.h"

namespace {

// Opens bytes written to a temporary file.
struct Opened {
  TempDir dir;
  MidiFile* file = nullptr;
  MidiOpenError error = MidiOpenError::None;
  explicit Opened(const Bytes& bytes) {
    WriteBytes(dir / "in.mid", bytes);
    file = OpenMidiFile((dir / "in.mid").c_str(), &error);
  }
  ~Opened() { FreeMidiFile(file); }
};

// All events of one track, as (time, bytes), read as the converter reads them.
std::vector<std::pair<uint32_t, Bytes>> ReadAll(MidiFile* file, int track) {
  std::vector<std::pair<uint32_t, Bytes>> out;
  if (track >= file->trackSlots) return out;
  MidiTrack cursor = file->tracks[track];
  EventView e;
  while (ReadNextEventView(&cursor, &e)) out.push_back({e.time, Bytes(e.bytes, e.bytes + e.length)});
  return out;
}

struct EventCase {
  const char* name;
  Bytes track;  // the events of a track chunk
  std::vector<std::pair<uint32_t, Bytes>> expected;  // (time, bytes) of each event read
};

TEST(Reader, DecodesEventsOfEveryKind) {
  const EventCase cases[] = {
      {"running status",
       {0x00, 0x90, 0x3C, 0x40,  // note-on with status
        0x05, 0x3E, 0x40},  // delta 5, data only: running status
       {{0, {0x90, 0x3C, 0x40}}, {5, {0x90, 0x3E, 0x40}}}},
      {"program change has one data byte", {0x00, 0xC5, 0x07, 0x00, 0xD1, 0x10}, {{0, {0xC5, 0x07}}, {0, {0xD1, 0x10}}}},
      {"meta event whole", {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, {{0, {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}}}},
      {"sysex whole", {0x00, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {{0, {0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}}},
      {"redundant length byte kept",
       {0x00, 0xFF, 0x01, 0x80, 0x02, 'h', 'i'},  // length 2 written as 80 02
       {{0, {0xFF, 0x01, 0x80, 0x02, 'h', 'i'}}}},
      {"running status survives meta",
       {0x00, 0x90, 0x3C, 0x40,  // note-on
        0x00, 0xFF, 0x01, 0x00,  // empty text event
        0x01, 0x3C, 0x00},  // data bytes: still note-on
       {{0, {0x90, 0x3C, 0x40}}, {0, {0xFF, 0x01, 0x00}}, {1, {0x90, 0x3C, 0x00}}}},
      {"data byte before any status ends the track", {0x00, 0x3C, 0x40, 0x00, 0xC0, 0x01}, {}},
      {"system bytes take their own data lengths and keep running status",
       {0x00, 0x90, 0x3C, 0x40,  // note-on sets running status
        0x00, 0xF8,  // timing clock: no data
        0x00, 0xF1, 0x7F,  // time code quarter frame: one data byte
        0x00, 0xF2, 0x01, 0x02,  // song position: two
        0x00, 0xF3, 0x05,  // song select: one
        0x00, 0xF6,  // tune request: none
        0x00, 0x3C, 0x00},  // still the note-on's running status
       {{0, {0x90, 0x3C, 0x40}}, {0, {0xF8}}, {0, {0xF1, 0x7F}}, {0, {0xF2, 0x01, 0x02}}, {0, {0xF3, 0x05}}, {0, {0xF6}},
        {0, {0x90, 0x3C, 0x00}}}},
      {"system byte cut by the chunk end", {0x00, 0xF2, 0x01}, {}},
      {"events after a mid-chunk End of Track",
       {0x00, 0xFF, 0x2F, 0x00, 0x10, 0x80, 0x3C, 0x00},
       {{0, {0xFF, 0x2F, 0x00}}, {16, {0x80, 0x3C, 0x00}}}},
      {"five-byte delta keeps its low 32 bits",
       {0x90, 0x80, 0x80, 0x80, 0x00, 0xC0, 0x01},  // 2^32 as five bytes: value 0
       {{0, {0xC0, 0x01}}}},
      {"empty chunk", {}, {}},
      {"event cut by the chunk end keeps the ones before",
       {0x00, 0x90, 0x3C, 0x40,  // whole
        0x00, 0xFF, 0x03, 0x05, 'a'},  // claims 5 bytes, holds 1
       {{0, {0x90, 0x3C, 0x40}}}},
      {"huge declared sysex length ends the track", {0x00, 0xF0, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0xF7}, {}},
      {"delta running off the chunk", {0x00, 0xC0, 0x01, 0x81}, {{0, {0xC0, 0x01}}}},
      {"status byte without its data", {0x00, 0x90, 0x3C}, {}},
  };
  for (const EventCase& c : cases) {
    Opened o(Smf(0, 96, {c.track}));
    ASSERT_NE(o.file, nullptr) << c.name;
    EXPECT_EQ(ReadAll(o.file, 0), c.expected) << c.name;
    // Passing over the events (as a scan does) stops where reading them does, event by event.
    MidiTrack read = o.file->tracks[0], passed = o.file->tracks[0];
    EventView seen;
    uint32_t length = 0;
    for (int more = 1; more != 0;) {
      more = ReadNextEventView(&read, &seen);
      ASSERT_EQ(SkipNextEvent(&passed, &length), more) << c.name;
      EXPECT_EQ(passed.position, read.position) << c.name;
      EXPECT_EQ(passed.time, read.time) << c.name;
      EXPECT_EQ(passed.runningStatus, read.runningStatus) << c.name;
      if (more != 0) {
        EXPECT_EQ(length, seen.length) << c.name;
      }
    }
    MidiTrack* t = &o.file->tracks[0];
    EventView e;
    while (ReadNextEventView(t, &e)) {
    }
    EXPECT_EQ(ReadNextEventView(t, &e), 0) << c.name << ": a finished track stays finished";
  }
}

TEST(Reader, FillsEventFields) {
  Opened o(Smf(0, 96, {{0x00, 0xC5, 0x07, 0x03, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xF0, 0x01, 0xF7, 0x02, 0x08}}));
  MidiTrack* t = &o.file->tracks[0];
  EventView e;
  ASSERT_EQ(ReadNextEventView(t, &e), 1);
  EXPECT_EQ(e.kind, Channel);
  EXPECT_EQ(Bytes(e.bytes, e.bytes + e.length), (Bytes{0xC5, 0x07}));
  ASSERT_EQ(ReadNextEventView(t, &e), 1);
  EXPECT_EQ(e.kind, Meta);
  EXPECT_EQ(e.metaType, 0x51);
  EXPECT_EQ(e.delta, 3u);
  EXPECT_EQ(e.time, 3u);
  EXPECT_EQ(e.length, 6u);
  EXPECT_EQ(e.bytes, o.file->image + 14 + 8 + 4) << "a meta event is not copied: it lies in the image";
  ASSERT_EQ(ReadNextEventView(t, &e), 1);
  EXPECT_EQ(e.kind, SysEx);
  EXPECT_EQ(e.length, 3u);
  ASSERT_EQ(ReadNextEventView(t, &e), 1);
  EXPECT_EQ(Bytes(e.bytes, e.bytes + e.length), (Bytes{0xC5, 0x08})) << "under running status the status is given";
  EXPECT_EQ(e.time, 5u);
}

TEST(Reader, LocatesTracks) {
  // Header of data length 10: the first track starts at offset 18.
  Bytes longHeader = Cat({{'M', 'T', 'h', 'd', 0, 0, 0, 10, 0, 1, 0, 1, 0, 96, 0xAA, 0xBB, 0xCC, 0xDD},
                          TrackChunk({0x00, 0xC0, 0x05})});
  Opened a(longHeader);
  ASSERT_NE(a.file, nullptr);
  EXPECT_EQ(a.file->headerLength, 10u);
  EXPECT_EQ(ReadAll(a.file, 0).size(), 1u);

  // A foreign chunk between the tracks is stepped over, not read as a track.
  Bytes foreign = Cat({Header(1, 2, 96), TrackChunk({0x00, 0xC0, 0x01}), {'X', 'F', 'I', 'R', 0, 0, 0, 3, 0x00, 0xC0, 0x09},
                       TrackChunk({0x00, 0xC0, 0x02})});
  Opened b(foreign);
  ASSERT_NE(b.file, nullptr);
  EXPECT_EQ(ReadAll(b.file, 1), (std::vector<std::pair<uint32_t, Bytes>>{{0, {0xC0, 0x02}}}));

  // Fewer chunks than declared: the missing tracks are empty but valid.
  Opened c(Cat({Header(1, 3, 96), TrackChunk({0x00, 0xC0, 0x01})}));
  ASSERT_NE(c.file, nullptr);
  EXPECT_EQ(IsValidTrack(c.file, 2), 1);
  EXPECT_TRUE(ReadAll(c.file, 2).empty());

  // A chunk whose length runs past the file is cut at its end.
  Bytes cut = Cat({Header(0, 1, 96), {'M', 'T', 'r', 'k', 0, 0x10, 0, 0, 0x00, 0xC0, 0x01, 0x00, 0xC0}});
  Opened d(cut);
  ASSERT_NE(d.file, nullptr);
  EXPECT_EQ(ReadAll(d.file, 0).size(), 1u);

  // No tracks at all.
  Opened e(Header(1, 0, 96));
  ASSERT_NE(e.file, nullptr);
  EXPECT_EQ(IsValidTrack(e.file, 0), 0);
}

TEST(Reader, RefusesWhatItCannotOpen) {
  struct Case {
    const char* name;
    Bytes bytes;
    MidiOpenError error;
  } cases[] = {
      {"empty file", {}, MidiOpenError::NotMidi},
      {"not MThd", {'R', 'I', 'F', 'F', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96}, MidiOpenError::NotMidi},
      {"13 bytes", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0}, MidiOpenError::Incomplete},
      {"header past the end", {'M', 'T', 'h', 'd', 0, 0, 0, 7, 0, 0, 0, 1, 0, 96}, MidiOpenError::Incomplete},
      {"RIFF of another form", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, MidiOpenError::NotMidi},
      {"RMID without a data chunk", Riff({{"LIST", {'I', 'N', 'F', 'O'}}}), MidiOpenError::NotMidi},
      {"RMID whose data holds no song", Riff({{"data", {'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0, 0, 0, 0, 0}}}), MidiOpenError::NotMidi},
      {"RMID chunk running past the list", Cat({{'R', 'I', 'F', 'F', 20, 0, 0, 0, 'R', 'M', 'I', 'D'},  // list of 16 bytes
                                               {'d', 'a', 't', 'a', 100, 0, 0, 0},  // claims 100 bytes
                                               Header(0, 1, 96)}),
       MidiOpenError::Incomplete},
      {"RMID list longer than the file", Cat({{'R', 'I', 'F', 'F', 0xFF, 0, 0, 0, 'R', 'M', 'I', 'D'}, Header(0, 1, 96)}),
       MidiOpenError::Incomplete},
  };
  for (const Case& c : cases) {
    Opened o(c.bytes);
    EXPECT_EQ(o.file, nullptr) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
  }
  MidiOpenError error = MidiOpenError::None;
  EXPECT_EQ(OpenMidiFile("/nonexistent/x.mid", &error), nullptr);
  EXPECT_EQ(error, MidiOpenError::Missing);
  Opened declared(Header(1, 65535, 96));
  ASSERT_NE(declared.file, nullptr) << "any count a header can declare opens";
  EXPECT_EQ(declared.file->trackSlots, 0) << "tracks the file lacks get no entry";
  EXPECT_EQ(ReadAll(declared.file, 65534).size(), 0u);
}

// A song behind a MacBinary header is read from the data fork the header gives, and a walk takes
// it by its first bytes as the reader does; a header that fails a check leaves the file no song.
TEST(Reader, MacBinarySongsAreReadFromTheirDataFork) {
  const Bytes song = Smf(1, 96, {{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, {0x00, 0x90, 0x3C, 0x40, 0x60, 0x3C, 0x00}});
  // A last chunk that claims more than the data fork holds is cut at the fork's end.
  const Bytes cut = Cat({Header(0, 1, 96), {'M', 'T', 'r', 'k', 0, 0, 1, 0, 0x00, 0xC0, 0x05}});
  auto with = [](Bytes bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    MidiOpenError error;  // None: it opens
  } cases[] = {
      {"with a checksum", MacBinary(song), MidiOpenError::None},
      {"an old header, no checksum", MacBinary(song, true), MidiOpenError::None},
      {"a name of 63 bytes", MacBinary(song, false, std::string(63, 'n')), MidiOpenError::None},
      {"a fork cut inside its last chunk", MacBinary(cut), MidiOpenError::None},
      {"a fork too short for the header chunk", MacBinary(Bytes(song.begin(), song.begin() + 10)), MidiOpenError::Incomplete},
      {"version byte 1", with(MacBinary(song, true), 0, 1), MidiOpenError::NotMidi},
      {"a name of 0 bytes", with(MacBinary(song, true), 1, 0), MidiOpenError::NotMidi},
      {"a name of 64 bytes", with(MacBinary(song, true), 1, 64), MidiOpenError::NotMidi},
      {"a data fork longer than the file", with(MacBinary(song, true), 84, 0x10), MidiOpenError::NotMidi},
      {"a wrong checksum", with(MacBinary(song), 3, 'x'), MidiOpenError::NotMidi},
      {"an old header with a checksum that fails", with(MacBinary(song, true), 125, 1), MidiOpenError::NotMidi},
      {"a data fork that is no song", MacBinary(Cat({{'R', 'I', 'F', 'F'}, song})), MidiOpenError::NotMidi},
      {"128 other bytes before MThd", Cat({Bytes(128, 0x20), song}), MidiOpenError::NotMidi},
  };
  for (const Case& c : cases) {
    const uint32_t head = static_cast<uint32_t>(std::min<size_t>(c.bytes.size(), SongTagBytes));
    EXPECT_EQ(LooksLikeSong(c.bytes.data(), head, c.bytes.size()), c.error == MidiOpenError::NotMidi ? 0 : 1) << c.name;
    Opened o(c.bytes);
    EXPECT_EQ(o.error, c.error) << c.name;
    if (o.file == nullptr) continue;
    EXPECT_FALSE(o.file->wrapped) << c.name << ": the output is the plain song";
    EXPECT_EQ(o.file->division, 96) << c.name;
  }
  Opened o(MacBinary(song));
  ASSERT_NE(o.file, nullptr);
  EXPECT_EQ(o.file->trackSlots, 2);
  EXPECT_EQ(ReadAll(o.file, 1), (std::vector<std::pair<uint32_t, Bytes>>{{0, {0x90, 0x3C, 0x40}}, {96, {0x90, 0x3C, 0x00}}}));
  Opened c(MacBinary(cut));
  ASSERT_NE(c.file, nullptr);
  EXPECT_EQ(ReadAll(c.file, 0), (std::vector<std::pair<uint32_t, Bytes>>{{0, {0xC0, 0x05}}})) << "the padding is no event";
}

TEST(Reader, SourceHeldByAnotherOpenIsRefused) {
  TempDir dir;
  std::string path = dir / "held.mid";
  WriteBytes(path, Smf(0, 96, {{0x00, 0xFF, 0x2F, 0x00}}));
  HANDLE held = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenMidiFile(path.c_str()), nullptr);
  CloseHandle(held);
  MidiFile* f = OpenMidiFile(path.c_str());
  EXPECT_NE(f, nullptr);
  FreeMidiFile(f);
}

TEST(Reader, IsValidTrackBounds) {
  Opened o(Smf(1, 96, {{}, {}}));
  EXPECT_EQ(IsValidTrack(nullptr, 0), 0);
  EXPECT_EQ(IsValidTrack(o.file, -1), 0);
  EXPECT_EQ(IsValidTrack(o.file, 1), 1);
  EXPECT_EQ(IsValidTrack(o.file, 2), 0);
  TempDir dir;
  MidiFile* w = CreateMidiFileFrom((dir / "w.mid").c_str(), 96, 0, nullptr, 0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(IsValidTrack(w, 255), 1);
  EXPECT_EQ(IsValidTrack(w, 256), 0);
  FreeMidiFile(w);
}

// Every prefix and every one-byte change of a valid file opens or is refused, and reading never
// leaves the image (the sanitizer build watches that).
TEST(Reader, TruncationsAndMutationsStayInsideTheImage) {
  Bytes valid = Smf(1, 480, {{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xF0, 0x03, 0x7E, 0x7F, 0xF7, 0x00, 0xFF, 0x2F, 0x00},
                             {0x00, 0x90, 0x3C, 0x40, 0x83, 0x60, 0x3C, 0x00, 0x00, 0xC1, 0x05, 0x00, 0xFF, 0x2F, 0x00}});
  TempDir dir;
  std::string path = dir / "m.mid";
  auto readAll = [&](const Bytes& bytes) {
    WriteBytes(path, bytes);
    MidiFile* f = OpenMidiFile(path.c_str());
    if (f == nullptr) return;
    EventView e;
    for (int t = 0; t < f->trackSlots; ++t)
      while (ReadNextEventView(&f->tracks[t], &e)) {
        if (e.kind == Channel) {
          ASSERT_LE(e.length, 3u);
        } else {
          ASSERT_GE(e.bytes, f->image);
          ASSERT_LE(e.bytes + e.length, f->image + f->imageSize);
        }
      }
    FreeMidiFile(f);
  };
  // Behind a MacBinary header the song's bytes are those above: its header and the tag after it are changed.
  for (const bool wrapped : {false, true}) {
    const Bytes whole = wrapped ? MacBinary(valid) : valid;
    const size_t changed = wrapped ? SongTagBytes : whole.size();
    for (size_t n = 0; n < whole.size(); ++n) readAll(Bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
    for (size_t i = 0; i < changed; ++i) {
      for (uint8_t v : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF}, static_cast<uint8_t>(whole[i] ^ 0x55)}) {
        Bytes m = whole;
        m[i] = v;
        readAll(m);
      }
    }
  }
}

TEST(Writer, VariableLengthQuantities) {
  const std::pair<uint32_t, Bytes> cases[] = {
      {0, {0x00}}, {127, {0x7F}}, {128, {0x81, 0x00}}, {8192, {0xC0, 0x00}}, {16383, {0xFF, 0x7F}},
      {16384, {0x81, 0x80, 0x00}}, {2097151, {0xFF, 0xFF, 0x7F}}, {2097152, {0x81, 0x80, 0x80, 0x00}},
      {MaxDelta, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& [value, bytes] : cases) {
    uint8_t buffer[8];
    uint8_t* end = WriteVarLen(buffer, value);
    EXPECT_EQ(Bytes(buffer, end), bytes) << value;
    uint32_t back = 0;
    EXPECT_EQ(ReadVarLen(buffer, end, &back), end);
    EXPECT_EQ(back, value);
  }
}

// Finishes an output as a conversion does: the rest written, the record let go of, the file put in
// place; 1 when it is.
int PutInPlace(MidiFile* f) {
  ReplaceFile replace;
  if (!FinishMidiFile(f)) {
    FreeMidiFile(f);
    return 0;
  }
  return DetachMidiOutput(f, &replace) && CommitReplaceFile(&replace) ? 1 : 0;
}

// Writes through a record and returns the file's bytes.
Bytes WriteWith(uint16_t format, uint16_t division, void (*fill)(MidiFile*)) {
  TempDir dir;
  std::string path = dir / "out.mid";
  MidiFile* f = CreateMidiFileFrom(path.c_str(), division, format, nullptr, 0);
  if (f == nullptr) return {};
  fill(f);
  EXPECT_EQ(PutInPlace(f), 1);
  return ReadBytes(path);
}

TEST(Writer, FileLayout) {
  const uint8_t note[] = {0x90, 0x3C, 0x40};
  EXPECT_EQ(WriteWith(0, 96, [](MidiFile*) {}), Header(1, 0, 96)) << "nothing written: format 1, no chunk";
  EXPECT_EQ(WriteWith(0, 96, [](MidiFile* f) { WriteEndOfTrack(f, 0); }), Smf(0, 96, {{0x00, 0xFF, 0x2F, 0x00}}));
  static const uint8_t* n = note;
  EXPECT_EQ(WriteWith(0, 0xE728, [](MidiFile* f) { WriteTrackEvent(f, 7, 3, n, 200); }),
            Smf(0, 0xE728, {{0x81, 0x48, 0x90, 0x3C, 0x40}}))
      << "a lone track 7 is written as the only chunk, time-code division unchanged";
  EXPECT_EQ(WriteWith(0, 96, [](MidiFile* f) {
              WriteTrackEvent(f, 3, 3, n, 1);
              WriteTrackEvent(f, 0, 3, n, 2);
            }),
            Smf(1, 96, {{0x02, 0x90, 0x3C, 0x40}, {0x01, 0x90, 0x3C, 0x40}}))
      << "two tracks: format 1, track 0 first";
}

TEST(Writer, RefusesWhatItCannotWrite) {
  TempDir dir;
  MidiFile* f = CreateMidiFileFrom((dir / "o.mid").c_str(), 96, 0, nullptr, 0);
  ASSERT_NE(f, nullptr);
  const uint8_t note[] = {0x90, 0x3C, 0x40};
  EXPECT_EQ(WriteTrackEvent(f, -1, 3, note, 0), 0);
  EXPECT_EQ(WriteTrackEvent(f, 256, 3, note, 0), 0);
  EXPECT_EQ(WriteTrackEvent(f, 0, 3, note, MaxDelta + 1), 0) << "a delta four bytes cannot hold";
  EXPECT_EQ(WriteTrackEvent(nullptr, 0, 3, note, 0), 0);
  EXPECT_EQ(FinishMidiFile(nullptr), 0);
  ReplaceFile none;
  EXPECT_EQ(DetachMidiOutput(nullptr, &none), 0);
  EXPECT_EQ(PutInPlace(f), 1);
  Bytes src = Smf(0, 96, {{0x00, 0xFF, 0x2F, 0x00}});
  WriteBytes(dir / "r.mid", src);
  MidiFile* r = OpenMidiFile((dir / "r.mid").c_str());
  EXPECT_EQ(FinishMidiFile(r), 0) << "a reading record is not written";
  EXPECT_EQ(DetachMidiOutput(r, &none), 0) << "nor handed out as an output";
  FreeMidiFile(r);
}

TEST(Writer, TrackBufferGrowth) {
  TempDir dir;
  MidiFile* f = CreateMidiFileFrom((dir / "g.mid").c_str(), 96, 0, nullptr, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(WriteTrackEvent(f, 0, 0, nullptr, 0), 1);
  EXPECT_EQ(f->tracks[0].capacity, TrackBufferStep) << "the first event allocates one step";
  std::vector<uint8_t> payload(TrackBufferStep - 2, 0x7F);
  EXPECT_EQ(WriteTrackEvent(f, 0, static_cast<uint32_t>(payload.size()), payload.data(), 0), 1);
  EXPECT_EQ(f->tracks[0].capacity, TrackBufferStep) << "an event that fills the room exactly does not grow it";
  uint8_t one = 0x7F;
  EXPECT_EQ(WriteTrackEvent(f, 0, 0, &one, 0), 1);
  EXPECT_EQ(f->tracks[0].capacity, 2 * TrackBufferStep);
  std::vector<uint8_t> big(3 * TrackBufferStep, 0x11);
  EXPECT_EQ(WriteTrackEvent(f, 0, static_cast<uint32_t>(big.size()), big.data(), 0), 1) << "one event bigger than a step";
  EXPECT_EQ(f->tracks[0].capacity % TrackBufferStep, 0u);
  EXPECT_EQ(f->tracks[0].position - f->tracks[0].start, static_cast<long>(1 + payload.size() + 1 + 1 + 1 + big.size()));
  FreeMidiFile(f);
  EXPECT_TRUE(ListFolder(dir.path).empty()) << "an abandoned output leaves no file";
}

TEST(Writer, DestinationUntouchedUntilClose) {
  TempDir dir;
  std::string path = dir / "keep.mid";
  WriteBytes(path, {1, 2, 3});
  MidiFile* f = CreateMidiFileFrom(path.c_str(), 96, 0, nullptr, 0);
  ASSERT_NE(f, nullptr);
  WriteEndOfTrack(f, 0);
  EXPECT_EQ(ReadBytes(path), (Bytes{1, 2, 3})) << "an existing destination keeps its bytes while the output is built";
  EXPECT_EQ(PutInPlace(f), 1);
  EXPECT_EQ(ReadBytes(path), Smf(0, 96, {{0x00, 0xFF, 0x2F, 0x00}}));
  EXPECT_EQ(ListFolder(dir.path), std::vector<std::string>{"keep.mid"});
}

// A mapped RMID source cut short while its wrapper is copied into the output fails the output as
// changed; the process lives on.
TEST(Writer, WrapperOfASourceCutShortIsAFailureNotAFault) {
  Bytes sysex = {0x00, 0xF0};  // delta 0, system exclusive
  constexpr uint32_t Long = 2u << 20;  // long enough for the file to be mapped, not read
  const Bytes length = Vlq(Long);
  sysex.insert(sysex.end(), length.begin(), length.end());
  sysex.resize(sysex.size() + Long - 1, 0x01);
  sysex.push_back(0xF7);
  const Bytes rmid = Riff({{"data", Smf(0, 96, {sysex})}, {"LIST", Bytes(200, 'x')}});  // a chunk after the song
  for (const off_t cutTo : {off_t{0}, off_t{4096}}) {
    Opened in(rmid);
    ASSERT_NE(in.file, nullptr);
    ASSERT_TRUE(in.file->source.mapped);
    MidiFile* out = CreateMidiFileFrom((in.dir / "out.mid").c_str(), 96, 0, nullptr, 0);
    ASSERT_EQ(KeepWrapperOf(out, in.file), 1);
    ASSERT_EQ(StreamTrack(out, 0), 1);
    const uint8_t note[] = {0x90, 0x3C, 0x40};
    // Cut to nothing, the wrapper's head is gone before the first event; cut after it, its tail.
    if (cutTo == 0) {
      ASSERT_EQ(truncate((in.dir / "in.mid").c_str(), cutTo), 0);
    }
    const bool wrote = WriteTrackEvent(out, 0, sizeof note, note, 0) == 1;
    if (cutTo != 0) {
      ASSERT_EQ(truncate((in.dir / "in.mid").c_str(), cutTo), 0);
    }
    EXPECT_FALSE(wrote && FinishMidiFile(out) == 1) << "cut to " << cutTo;
    EXPECT_EQ(out->failure, static_cast<DWORD>(ERROR_FILE_CHANGED)) << "cut to " << cutTo;
    FreeMidiFile(out);
  }
}

}  // namespace
