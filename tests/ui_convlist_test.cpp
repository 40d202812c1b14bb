// The conversion list, driven as a user would through the main dialog.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/window_state.h"
#include "ui/convlist.h"
#include "uitest.h"

namespace {

using ConversionList = ProgramTest;

const ListItem* Item(HWND d, int i) {
  return reinterpret_cast<const ListItem*>(SendDlgItemMessageA(d, IDC_CONVERSION_LIST, LB_GETITEMDATA, static_cast<WPARAM>(i), 0));
}

LRESULT Selected(HWND d) { return SendDlgItemMessageA(d, IDC_CONVERSION_LIST, LB_GETCURSEL, 0, 0); }

void Fill(HWND d, const char* source, const char* destination) {
  UserTypeText(d, IDC_SOURCE, source);
  UserTypeText(d, IDC_DESTINATION, destination);
}

TEST_F(ConversionList, AddModifyDelete) {
  Run({[](HWND d) {
    UserClickButton(d, IDC_ADD);
    EXPECT_EQ(Lines(d, IDC_CONVERSION_LIST), std::vector<std::string>{""}) << "empty fields give an empty entry";
    EXPECT_EQ(Selected(d), 0);
    Fill(d, "/music/b.mid", "/out/b.mid");
    UserClickButton(d, IDC_ADD);
    UserClickButton(d, IDC_ADD);
    Fill(d, "/music/a.mid", "/out/a.mid");
    UserClickButton(d, IDC_ADD);
    EXPECT_EQ(Lines(d, IDC_CONVERSION_LIST), (std::vector<std::string>{"", "b.mid", "b.mid", "a.mid"}))
        << "duplicates allowed, never sorted, the file name shown";
    EXPECT_STREQ(Item(d, 3)->destination, "/out/a.mid");

    UserSelectListEntry(d, IDC_CONVERSION_LIST, 1);
    EXPECT_EQ(Text(d, IDC_SOURCE), "/music/b.mid") << "selecting fills the fields";
    EXPECT_EQ(Text(d, IDC_DESTINATION), "/out/b.mid");
    Fill(d, "C:\\music\\c.mid", "/out/c.mid");
    UserClickButton(d, IDC_MODIFY);
    EXPECT_EQ(Lines(d, IDC_CONVERSION_LIST), (std::vector<std::string>{"", "c.mid", "b.mid", "a.mid"})) << "in its place";
    EXPECT_EQ(Selected(d), 1);
    EXPECT_STREQ(Item(d, 1)->source, "C:\\music\\c.mid");

    UserClickButton(d, IDC_DELETE);
    EXPECT_EQ(Lines(d, IDC_CONVERSION_LIST), (std::vector<std::string>{"", "b.mid", "a.mid"}));
    EXPECT_EQ(Selected(d), LB_ERR);
    EXPECT_EQ(Text(d, IDC_SOURCE), "C:\\music\\c.mid") << "the fields keep their text";
    UserClickButton(d, IDC_DELETE);
    UserClickButton(d, IDC_MODIFY);
    EXPECT_EQ(Lines(d, IDC_CONVERSION_LIST).size(), 3u) << "without a selection nothing happens";
  }});
}

TEST_F(ConversionList, RefocusingRefillsTheFields) {
  Run({[](HWND d) {
    Fill(d, "/a/one.mid", "/b/one.mid");
    UserClickButton(d, IDC_ADD);
    Fill(d, "/typed/over.mid", "/typed/dest.mid");
    EXPECT_EQ(Text(d, IDC_SOURCE), "/typed/over.mid") << "an insertion's selection sends nothing";
    UserFocusControl(d, IDC_CONVERSION_LIST);
    EXPECT_EQ(Text(d, IDC_SOURCE), "/a/one.mid") << "the list gaining the focus refills the fields";
    EXPECT_EQ(Text(d, IDC_DESTINATION), "/b/one.mid");
    UserDoubleClickListEntry(d, IDC_CONVERSION_LIST, 0);
    EXPECT_EQ(Text(d, IDC_SOURCE), "/a/one.mid");
  }});
}

TEST_F(ConversionList, ClearAsksFirst) {
  Run({[](HWND d) {
    Fill(d, "/a/x.mid", "/a/y.mid");
    UserClickButton(d, IDC_ADD);
    UserClickButton(d, IDC_ADD);
    HeadlessAnswerMessageBox(IDCANCEL);
    UserClickButton(d, IDC_CLEAR);
    ASSERT_EQ(HeadlessMessageBoxes().size(), 1u);
    EXPECT_EQ(HeadlessMessageBoxes()[0].text, "Are you sure you want to clear the list of MIDI files for conversion?");
    EXPECT_EQ(HeadlessMessageBoxes()[0].caption, "Quillstave");
    EXPECT_EQ(HeadlessMessageBoxes()[0].type, MB_OKCANCEL);
    EXPECT_EQ(Lines(d, IDC_CONVERSION_LIST).size(), 2u);
    HeadlessAnswerMessageBox(IDOK);
    UserClickButton(d, IDC_CLEAR);
    EXPECT_TRUE(Lines(d, IDC_CONVERSION_LIST).empty());
    EXPECT_EQ(Text(d, IDC_SOURCE), "/a/x.mid");
  }});
}

TEST_F(ConversionList, DroppedFilesAndFolders) {
  mkdir((files / "tree").c_str(), 0755);
  mkdir((files / "tree/deep").c_str(), 0755);
  mkdir((files / "tree/deep/deeper").c_str(), 0755);
  mkdir((files / "empty").c_str(), 0755);
  for (const char* name : {"A.mid", "B.mid", "C.mid", "tree/one.mid", "tree/notes.txt", "tree/deep/deeper/two.MID"})
    WriteBytes(files / name, {});
  ASSERT_EQ(symlink("..", (files / "tree/deep/loop").c_str()), 0);
  const std::string a = files / "A.mid", b = files / "B.mid", c = files / "C.mid";
  Run({[&](HWND d) {
    EXPECT_EQ(UserDropFiles(d, {a.c_str(), b.c_str(), c.c_str()}), 1);
    EXPECT_EQ(Lines(d, IDC_CONVERSION_LIST), (std::vector<std::string>{"C.mid", "B.mid", "A.mid"}));
    EXPECT_EQ(Selected(d), 2) << "A, appended last, is selected";
    EXPECT_STREQ(Item(d, 0)->source, c.c_str());
    EXPECT_STREQ(Item(d, 0)->destination, c.c_str()) << "the destination is the source itself";

    const std::string empty = files / "empty", tree = files / "tree", missing = files / "missing";
    UserDropFiles(d, {empty.c_str(), missing.c_str()});
    EXPECT_EQ(Lines(d, IDC_CONVERSION_LIST).size(), 3u) << "an empty folder and a missing path add nothing";
    UserDropFiles(d, {tree.c_str()});
    std::vector<std::string> lines = Lines(d, IDC_CONVERSION_LIST);
    std::sort(lines.begin() + 3, lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"C.mid", "B.mid", "A.mid", "notes.txt", "one.mid", "two.MID"}))
        << "every file at any depth, of any extension, once, through a link loop";
    for (int i = 3; i < 6; ++i) EXPECT_EQ(std::string(Item(d, i)->source).rfind(tree + "/", 0), 0u);

    const std::string fits = files.path + "/" + std::string(258 - files.path.size(), 'x');  // 259 characters
    const std::string over = files.path + "/" + std::string(259 - files.path.size(), 'y'), far = "/" + std::string(3999, 'z');
    WriteBytes(fits, {});
    WriteBytes(over, {});
    UserDropFiles(d, {fits.c_str(), over.c_str(), far.c_str()});
    lines = Lines(d, IDC_CONVERSION_LIST);
    ASSERT_EQ(lines.size(), 7u) << "paths longer than their field are left out, not cut";
    EXPECT_EQ(std::string(Item(d, 6)->source), fits) << "one of 259 characters is kept";
  }});
}

// A dropped folder of 20,000 songs is shown a few times as the list grows, never once per entry,
// so that the whole fill costs about as much as showing the full list once; then it is shown whole.
TEST_F(ConversionList, ALargeFolderIsShownAFewTimesAsItFills) {
  constexpr int Songs = 20000;
  constexpr int MostShowings = 32;  // a showing each time the list grows by half, and the last
  const std::string folder = files / "collection";
  mkdir(folder.c_str(), 0755);
  for (int i = 0; i < Songs; ++i) close(open((folder + "/song" + std::to_string(i) + ".mid").c_str(), O_CREAT | O_WRONLY, 0644));
  Run({[&](HWND d) {
    HWND list = GetDlgItem(d, IDC_CONVERSION_LIST);
    const int before = HeadlessChangesOf(list);
    ASSERT_EQ(UserDropFiles(d, {folder.c_str()}), 1);
    EXPECT_EQ(SendMessageA(list, LB_GETCOUNT, 0, 0), Songs);
    EXPECT_LE(HeadlessChangesOf(list) - before, MostShowings);
    EXPECT_TRUE(list->redraw && !list->changeHeld) << "the full list is shown once the fill ends";
    EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), Songs - 1) << "the last entry added is selected";
  }});
}

TEST_F(ConversionList, DropsAreRefusedOnceTheDialogStopsAccepting) {
  HWND seen = nullptr;
  Run({[&](HWND d) {
    seen = d;
    DragAcceptFiles(d, FALSE);
    const std::string a = files / "A.mid";
    EXPECT_EQ(UserDropFiles(d, {a.c_str()}), 0);
    EXPECT_TRUE(Lines(d, IDC_CONVERSION_LIST).empty());
  }});
  EXPECT_FALSE(IsWindow(seen));
}

// The list owns its items: run under the sanitizer build's leak check, a ListItem released twice or never shows.
TEST_F(ConversionList, EveryItemReleasedOnce) {
  Run({[](HWND d) {
    for (int i = 0; i < 5; ++i) {
      Fill(d, ("/s/" + std::to_string(i)).c_str(), "/d");
      UserClickButton(d, IDC_ADD);
    }
    UserSelectListEntry(d, IDC_CONVERSION_LIST, 2);
    UserClickButton(d, IDC_MODIFY);
    UserClickButton(d, IDC_DELETE);
    HeadlessAnswerMessageBox(IDOK);
    UserClickButton(d, IDC_CLEAR);
    for (int i = 0; i < 3; ++i) UserClickButton(d, IDC_ADD);
  }});  // shutdown releases the last three
}

}  // namespace
