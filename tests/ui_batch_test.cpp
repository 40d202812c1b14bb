// The batch run of "Convert Files", with real files.
#include <sys/stat.h>

#include "engine/convert.h"
#include "oracle.h"
#include "ui/batch.h"
#include "uitest.h"

namespace {

using BatchRun = ProgramTest;

// A two-track song at 480 ticks whose notes fall between the ticks of smaller resolutions.
Bytes Song(uint8_t program) {
  return Smf(1, 480, {{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, {0x00, 0xC0, program, 0x00, 0x90, 0x3C, 0x40, 0x83, 0x67, 0x3C, 0x00}});
}

uint16_t DivisionOf(const Bytes& file) { return file.size() >= 14 ? static_cast<uint16_t>(file[12] << 8 | file[13]) : 0; }

void Add(HWND d, const std::string& source, const std::string& destination) {
  UserTypeText(d, IDC_SOURCE, source.c_str());
  UserTypeText(d, IDC_DESTINATION, destination.c_str());
  UserClickButton(d, IDC_ADD);
}

std::string Ok(const char* name) { return std::string("Success! ") + name + " converted sucessfully"; }

const std::string CannotWrite = " can not be written to. Please check that the file does not already exist, and is read only";

// The line of an entry refused because an earlier one of the run writes its destination.
std::string Collision(const char* source, const char* destination, const char* earlier) {
  return std::string("Error: ") + source + " was not converted. Its destination " + destination + " is written by " + earlier +
         " earlier in this run.";
}

TEST_F(BatchRun, EmptyList) {
  Run({[](HWND d) {
    UserClickButton(d, IDC_CONVERT);
    EXPECT_EQ(Lines(d, IDC_STATUS_LIST), (std::vector<std::string>{"Running...", "Completed..."}));
    EXPECT_EQ(HeadlessBeeps(), std::vector<UINT>{MB_ICONWARNING});
    EXPECT_EQ(HeadlessCursorChanges(), (std::vector<HCURSOR>{LoadCursorA(nullptr, IDC_WAIT), LoadCursorA(nullptr, IDC_ARROW)}));
    EXPECT_EQ(reinterpret_cast<HCURSOR>(GetClassLongA(d, GCL_HCURSOR)), LoadCursorA(nullptr, IDC_ARROW));
  }});
}

TEST_F(BatchRun, LastEntryFirstIntoEachDestination) {
  for (const char* n : {"A.mid", "B.mid", "C.mid"}) WriteBytes(files / n, Song(1));
  WriteBytes(files / "text.mid", {'n', 'o', 't', ' ', 'a', ' ', 's', 'o', 'n', 'g', '.', '.', '.', '!'});
  Run({[&](HWND d) {
    for (const char* n : {"A.mid", "B.mid", "C.mid"}) Add(d, files / n, files / (std::string("out-") + n));
    Add(d, files / "text.mid", files / "out-text.mid");
    Add(d, files / "missing.mid", files / "out-missing.mid");
    UserSelectListEntry(d, IDC_CONVERSION_LIST, 1);
    UserClickButton(d, IDC_CONVERT);
    EXPECT_EQ(Lines(d, IDC_STATUS_LIST),
              (std::vector<std::string>{"Running...", "Error: missing.mid does not exist.", "Error: text.mid is not a MIDI file. Quillstave does not currently support this conversion.",
                                        Ok("C.mid"), Ok("B.mid"), Ok("A.mid"), "Completed..."}));
    EXPECT_EQ(SendDlgItemMessageA(d, IDC_CONVERSION_LIST, LB_GETCURSEL, 0, 0), 1) << "the list and its selection unchanged";
    EXPECT_EQ(Lines(d, IDC_CONVERSION_LIST).size(), 5u);
    UserClickButton(d, IDC_CONVERT);
    EXPECT_EQ(Lines(d, IDC_STATUS_LIST).size(), 7u) << "a second run's lines replace the first's";
  }});
  Bytes expected;
  ASSERT_TRUE(ExpectedOutput(Song(1), 0, &expected));
  for (const char* n : {"out-A.mid", "out-B.mid", "out-C.mid"}) EXPECT_EQ(ReadBytes(files / n), expected) << n;
  EXPECT_FALSE(PathExists(files / "out-text.mid"));
}

TEST_F(BatchRun, TypedResolutionIsSnapped) {
  WriteBytes(files / "song.mid", Song(2));
  const std::pair<const char*, uint16_t> cases[] = {{"100", 96}, {"108", 96}, {"1000", 480}, {"abc", 48}};
  for (const auto& [typed, division] : cases) {
    HeadlessReset();
    Run({[&, typed = typed](HWND d) {
      Add(d, files / "song.mid", files / "out.mid");
      UserClickButton(d, IDC_SET_RESOLUTION);
      UserTypeText(d, IDC_RESOLUTION, typed);
      UserClickButton(d, IDC_CONVERT);
    }});
    Bytes out = ReadBytes(files / "out.mid"), expected;
    EXPECT_EQ(DivisionOf(out), division) << typed;
    ASSERT_TRUE(ExpectedOutput(Song(2), division, &expected));
    EXPECT_EQ(out, expected) << typed;
  }
  HeadlessReset();
  Run({[&](HWND d) {
    UserClickButton(d, IDC_KEEP_RESOLUTION);
    Add(d, files / "song.mid", files / "kept.mid");
    UserClickButton(d, IDC_CONVERT);
  }});
  EXPECT_EQ(DivisionOf(ReadBytes(files / "kept.mid")), 480) << "keep mode ignores the field";
}

TEST_F(BatchRun, OneFolderForEveryEntry) {
  mkdir((files / "a").c_str(), 0755);
  mkdir((files / "b").c_str(), 0755);
  WriteBytes(files / "a/song.mid", Song(10));
  WriteBytes(files / "b/song.mid", Song(20));
  WriteBytes(files / "b/other.mid", Song(30));
  const std::string out = files / "out";
  Run({[&](HWND d) {
    Add(d, files / "a/song.mid", files / "a/dest.mid");  // the upper entry, converted last: its output would replace b's
    Add(d, files / "b/song.mid", files / "b/dest.mid");
    Add(d, files / "b/other.mid", files / "b/other.mid");
    UserClickButton(d, IDC_ONE_FOLDER);
    UserTypeText(d, IDC_FOLDER, out.c_str());
    UserClickButton(d, IDC_CONVERT);
    EXPECT_EQ(Lines(d, IDC_STATUS_LIST), (std::vector<std::string>{"Running...", Ok("other.mid"), Ok("song.mid"),
                                                                   Collision("song.mid", "song.mid", "song.mid"), "Completed..."}));
  }});
  Bytes expected;
  ASSERT_TRUE(ExpectedOutput(Song(20), 0, &expected));
  EXPECT_EQ(ReadBytes(files / "out/song.mid"), expected) << "the output said to be converted is the one that stays";
  EXPECT_TRUE(PathExists(files / "out/other.mid"));
  EXPECT_FALSE(PathExists(files / "a/dest.mid")) << "the entries' own destinations are not used";
  EXPECT_EQ(ReadBytes(files / "b/other.mid"), Song(30)) << "nor is a source replaced";
  EXPECT_EQ(StoredString("UseDirName"), out);
}

// An empty folder field names no folder: nothing goes to the root of the file system.
TEST_F(BatchRun, OneFolderWithoutAFolderWritesNothing) {
  WriteBytes(files / "song.mid", Song(1));
  Run({[&](HWND d) {
    Add(d, files / "song.mid", files / "dest.mid");
    UserClickButton(d, IDC_ONE_FOLDER);
    UserTypeText(d, IDC_FOLDER, "");
    UserClickButton(d, IDC_CONVERT);
    EXPECT_EQ(Lines(d, IDC_STATUS_LIST), (std::vector<std::string>{"Running...", "Error: song.mid" + CannotWrite, "Completed..."}));
  }});
  EXPECT_FALSE(PathExists("/song.mid"));
  EXPECT_FALSE(PathExists(files / "dest.mid"));
}

// Entries that name one destination, by its path or through a link: the first converted keeps it;
// an entry reading what an earlier one writes reads it once it is in place.
TEST_F(BatchRun, OneOutputPerDestinationAndChainsReadWhatWasWritten) {
  WriteBytes(files / "a.mid", Song(1));
  WriteBytes(files / "b.mid", Song(2));
  WriteBytes(files / "taken.mid", {0});
  ASSERT_EQ(symlink("taken.mid", (files / "alias.mid").c_str()), 0);
  Run({[&](HWND d) {
    Add(d, files / "mid.mid", files / "end.mid");  // converted last: reads what the entry below wrote
    Add(d, files / "b.mid", files / "taken.mid");
    Add(d, files / "a.mid", files / "alias.mid");  // converted first
    Add(d, files / "a.mid", files / "mid.mid");
    UserClickButton(d, IDC_CONVERT);
    EXPECT_EQ(Lines(d, IDC_STATUS_LIST), (std::vector<std::string>{"Running...", Ok("a.mid"), Ok("a.mid"), Collision("b.mid", "taken.mid", "a.mid"),
                                                                   Ok("mid.mid"), "Completed..."}));
  }});
  Bytes expected;
  ASSERT_TRUE(ExpectedOutput(Song(1), 0, &expected));
  EXPECT_EQ(ReadBytes(files / "taken.mid"), expected) << "written once, through its link";
  EXPECT_EQ(ReadBytes(files / "end.mid"), expected) << "a conversion of a conversion is the same song";
}

TEST_F(BatchRun, FolderTextEndingInASeparatorGetsNoSecond) {
  WriteBytes(files / "song.mid", Song(1));
  const std::string out = files / "out/";
  Run({[&](HWND d) {
    Add(d, files / "song.mid", "");
    UserClickButton(d, IDC_ONE_FOLDER);
    UserTypeText(d, IDC_FOLDER, out.c_str());
    UserClickButton(d, IDC_CONVERT);
    EXPECT_EQ(Lines(d, IDC_STATUS_LIST)[1], Ok("song.mid"));
  }});
  EXPECT_TRUE(PathExists(files / "out/song.mid"));
}

TEST_F(BatchRun, DestinationTooLongIsRefusedNotCut) {
  WriteBytes(files / "song.mid", Song(1));
  std::string deep = files.path;
  while (deep.size() < 240) {
    deep += "/d123456789";
    mkdir(deep.c_str(), 0755);
  }
  Run({[&](HWND d) {
    Add(d, files / "song.mid", "");
    UserClickButton(d, IDC_ONE_FOLDER);
    UserTypeText(d, IDC_FOLDER, (deep + "/" + std::string(255 - deep.size(), 'x')).c_str());
    UserClickButton(d, IDC_CONVERT);
    EXPECT_EQ(Lines(d, IDC_STATUS_LIST)[1],
              "Error: song.mid can not be written to. Please check that the file does not already exist, and is read only");
  }});
}

TEST_F(BatchRun, DroppedFileConvertedInPlace) {
  WriteBytes(files / "song.mid", Song(3));
  Run({[&](HWND d) {
    const std::string path = files / "song.mid";
    UserDropFiles(d, {path.c_str()});
    UserClickButton(d, IDC_SET_RESOLUTION);
    UserTypeText(d, IDC_RESOLUTION, "144");
    UserClickButton(d, IDC_CONVERT);
    EXPECT_EQ(Lines(d, IDC_STATUS_LIST)[1], Ok("song.mid"));
  }});
  Bytes expected;
  ASSERT_TRUE(ExpectedOutput(Song(3), 144, &expected));
  EXPECT_EQ(ReadBytes(files / "song.mid"), expected);
  EXPECT_EQ(ListFolder(files.path), std::vector<std::string>{"song.mid"});
}

// Keys pressed with nothing but the keyboard: typing goes to whichever control has the focus.
void Type(HWND d, const std::string& text) { UserTypeText(d, GetDlgCtrlID(GetFocus()), text.c_str()); }
void Tab(HWND d, int times) {
  for (int i = 0; i < times; ++i) UserPressTab(d, 0);
}

TEST_F(BatchRun, KeyboardOnlyFillsTheListAndConvertsAt96) {
  WriteBytes(files / "song.mid", Song(4));
  Run({[&](HWND d) {
    Type(d, files / "song.mid");
    Tab(d, 2);
    Type(d, files / "out.mid");
    Tab(d, 2);
    UserPressEnter(d);  // Add To List
    Tab(d, 4);
    UserPressArrow(d, 1);  // from "Keep as source file" to "Set manually to"
    Tab(d, 1);
    Type(d, "96");
    Tab(d, 2);  // past the check box, the folder's controls being off, to Convert Files
    ASSERT_EQ(GetFocus(), GetDlgItem(d, IDC_CONVERT));
    UserPressEnter(d);
    EXPECT_EQ(Lines(d, IDC_STATUS_LIST), (std::vector<std::string>{"Running...", Ok("song.mid"), "Completed..."}));
  }});
  Bytes expected;
  ASSERT_TRUE(ExpectedOutput(Song(4), 96, &expected));
  EXPECT_EQ(ReadBytes(files / "out.mid"), expected);
  EXPECT_EQ(StoredInt("PQN"), 96);
}

}  // namespace
