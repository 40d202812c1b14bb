// Start-up, the About box and the main dialog, driven as a user would.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <tuple>

#include "taborder.h"
#include "ui/convlist.h"
#include "uitest.h"

namespace {

using MainDialog = ProgramTest;

TEST_F(MainDialog, FirstStartWithNothingStored) {
  Run({[](HWND d) {
    char caption[64];
    GetWindowTextA(d, caption, sizeof caption);
    EXPECT_STREQ(caption, "Quillstave");
    EXPECT_EQ(Text(d, IDC_RESOLUTION), "384");
    EXPECT_TRUE(Checked(d, IDC_KEEP_RESOLUTION));
    EXPECT_FALSE(Checked(d, IDC_SET_RESOLUTION));
    EXPECT_FALSE(Enabled(d, IDC_RESOLUTION));
    EXPECT_FALSE(Checked(d, IDC_ONE_FOLDER));
    EXPECT_EQ(Text(d, IDC_FOLDER), "");
    EXPECT_FALSE(Enabled(d, IDC_FOLDER));
    EXPECT_FALSE(Enabled(d, IDC_BROWSE_FOLDER));
    EXPECT_TRUE(Enabled(d, IDC_DESTINATION));
    EXPECT_EQ(Lines(d, IDC_STATUS_LIST), std::vector<std::string>{"Welcome..."});
    EXPECT_EQ(GetFocus(), GetDlgItem(d, IDC_SOURCE)) << "the keyboard starts on the source field";
    EXPECT_EQ(reinterpret_cast<HICON>(GetClassLongA(d, GCL_HICON)), LoadIconA(&QuillstaveResources, IDI_MAIN));
    EXPECT_TRUE(AcceptsDroppedFiles(d));
  }});
  ASSERT_EQ(HeadlessMessageBoxes().size(), 1u);
  const HeadlessMessageBox& box = HeadlessMessageBoxes()[0];
  EXPECT_EQ(box.text, "Are you sure you want to quit?");
  EXPECT_EQ(box.caption, "Quillstave");
  EXPECT_EQ(box.type, MB_OKCANCEL) << "OK and Cancel, no icon";
  EXPECT_EQ(StoredInt("PQN"), 384);
  EXPECT_EQ(StoredInt("UseGivenPQN"), 1);
  EXPECT_EQ(StoredInt("UseOneDir"), 0);
  EXPECT_EQ(StoredString("UseDirName"), "");
}

// With a relative HOME the options cannot be kept: the window still opens with the defaults and the
// program ends normally (an alarm ends the child if a call loops).
TEST_F(MainDialog, RelativeHomeStillOpensTheWindow) {
  const int status = ChildStatus(
      [&] {
        // The child's own environment: the test's stays as it was.
        setenv("HOME", "nohome", 1);
        setenv("XDG_CONFIG_HOME", "", 1);
        SetRegistryFolder(nullptr);
        if (chdir(files.path.c_str()) != 0) return NoCurrentFolder;
        bool opened = false;
        Run({[&](HWND d) {
          opened = true;
          EXPECT_EQ(Text(d, IDC_RESOLUTION), "384");
          EXPECT_TRUE(Checked(d, IDC_KEEP_RESOLUTION));
        }});
        return opened && !HasFailure() && ListFolder(".").empty() ? 0 : 1;
      },
      LoopAlarmSeconds);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the window opened with its defaults and nothing was written";
}

TEST_F(MainDialog, StoredOptionsAreShownAndSavedBack) {
  Store("UseOneDir", 5);
  Store("UseGivenPQN", 0);
  Store("PQN", 96);
  WriteSettingString("Options", "UseDirName", "/music/out");
  Run({[](HWND d) {
    EXPECT_TRUE(Checked(d, IDC_ONE_FOLDER));
    EXPECT_TRUE(Enabled(d, IDC_FOLDER));
    EXPECT_TRUE(Enabled(d, IDC_BROWSE_FOLDER));
    EXPECT_FALSE(Enabled(d, IDC_DESTINATION));
    EXPECT_TRUE(Enabled(d, IDC_BROWSE_DESTINATION)) << "the destination's Browse button stays on";
    EXPECT_TRUE(Checked(d, IDC_SET_RESOLUTION));
    EXPECT_FALSE(Checked(d, IDC_KEEP_RESOLUTION));
    EXPECT_TRUE(Enabled(d, IDC_RESOLUTION));
    EXPECT_EQ(Text(d, IDC_RESOLUTION), "96");
    EXPECT_EQ(Text(d, IDC_FOLDER), "/music/out");
  }});
  EXPECT_EQ(StoredInt("UseOneDir"), 1) << "a stored 5 comes back as 1";
  EXPECT_EQ(StoredInt("UseGivenPQN"), 0);
  EXPECT_EQ(StoredString("UseDirName"), "/music/out");
}

TEST_F(MainDialog, ResolutionFieldSavedAsTyped) {
  const std::pair<const char*, int32_t> cases[] = {{"abc", 0}, {"500", 500}, {"  -42x", -42}, {"99999999999", INT32_MAX}};
  for (const auto& [typed, stored] : cases) {
    HeadlessReset();
    Run({[typed = typed](HWND d) {
      UserClickButton(d, IDC_SET_RESOLUTION);
      UserTypeText(d, IDC_RESOLUTION, typed);
    }});
    EXPECT_EQ(StoredInt("PQN"), stored) << typed;
    EXPECT_EQ(StoredInt("UseGivenPQN"), 0);
  }
  HeadlessReset();
  Run({[](HWND d) { EXPECT_EQ(Text(d, IDC_RESOLUTION), "2147483647") << "the next start shows what was stored"; }});
}

TEST_F(MainDialog, ResolutionModeButtons) {
  Run({[](HWND d) {
    UserTypeText(d, IDC_RESOLUTION, "120");  // disabled: typing does not reach it
    EXPECT_EQ(Text(d, IDC_RESOLUTION), "384");
    UserClickButton(d, IDC_SET_RESOLUTION);
    EXPECT_TRUE(Enabled(d, IDC_RESOLUTION));
    EXPECT_FALSE(Checked(d, IDC_KEEP_RESOLUTION)) << "the radio buttons are one group";
    LRESULT sel = SendDlgItemMessageA(d, IDC_RESOLUTION, EM_GETSEL, 0, 0);
    EXPECT_EQ(sel & 0xFFFF, 0);
    EXPECT_EQ((sel >> 16) & 0xFFFF, 0xFFFF) << "the whole text is selected";
    UserClickButton(d, IDC_KEEP_RESOLUTION);
    EXPECT_FALSE(Enabled(d, IDC_RESOLUTION));
    EXPECT_FALSE(Checked(d, IDC_SET_RESOLUTION));
  }});
}

TEST_F(MainDialog, OneFolderCheckBox) {
  Run({[](HWND d) {
    UserClickButton(d, IDC_ONE_FOLDER);
    EXPECT_TRUE(Enabled(d, IDC_FOLDER));
    EXPECT_FALSE(Enabled(d, IDC_DESTINATION));
    EXPECT_EQ(GetFocus(), GetDlgItem(d, IDC_FOLDER)) << "the focus moves to the folder field";
    UserClickButton(d, IDC_ONE_FOLDER);
    EXPECT_FALSE(Enabled(d, IDC_FOLDER));
    EXPECT_TRUE(Enabled(d, IDC_DESTINATION));
  }});
}

TEST_F(MainDialog, BrowseForTheSourceAndTheDestination) {
  WriteBytes(files / "a.mid", {});
  WriteBytes(files / "b.mid", {});
  const std::string a = files / "a.mid", b = files / "b.mid";
  Run({[&](HWND d) {
    HeadlessAnswerFileDialog(a.c_str());
    UserClickButton(d, IDC_BROWSE_SOURCE);
    EXPECT_EQ(Text(d, IDC_SOURCE), a);
    EXPECT_EQ(Text(d, IDC_DESTINATION), a) << "an empty destination takes the source";
    EXPECT_TRUE(HeadlessFileDialogs().back().open);
    HeadlessAnswerFileDialog(b.c_str());
    UserClickButton(d, IDC_BROWSE_SOURCE);
    EXPECT_EQ(Text(d, IDC_SOURCE), b);
    EXPECT_EQ(Text(d, IDC_DESTINATION), a) << "a destination with text is left alone";
    HeadlessAnswerFileDialog(nullptr);
    UserClickButton(d, IDC_BROWSE_DESTINATION);
    EXPECT_FALSE(HeadlessFileDialogs().back().open);
    EXPECT_EQ(HeadlessFileDialogs().back().initialFile, b) << "both buttons share slot 2";
    EXPECT_EQ(Text(d, IDC_DESTINATION), a) << "cancel changes nothing";
    UserClickButton(d, IDC_ONE_FOLDER);
    HeadlessAnswerFileDialog((files / "c.mid").c_str());
    UserClickButton(d, IDC_BROWSE_DESTINATION);
    EXPECT_EQ(Text(d, IDC_DESTINATION), files / "c.mid") << "the disabled field is still filled";
    HeadlessAnswerFileDialog(nullptr);
    UserClickButton(d, IDC_BROWSE_SOURCE);
    EXPECT_EQ(HeadlessFileDialogs().back().initialFile, files / "c.mid");
  }});
}

TEST_F(MainDialog, BrowseForTheFolder) {
  Run({[&](HWND d) {
    UserClickButton(d, IDC_ONE_FOLDER);
    HeadlessAnswerFolderBrowser(files.path.c_str());
    UserClickButton(d, IDC_BROWSE_FOLDER);
    EXPECT_EQ(Text(d, IDC_FOLDER), files.path) << "without a trailing separator";
    ASSERT_EQ(HeadlessFolderBrowsers().size(), 1u);
    EXPECT_EQ(HeadlessFolderBrowsers()[0].title, "Choose a destination folder:");
    EXPECT_EQ(HeadlessFolderBrowsers()[0].flags, 3u);
    EXPECT_EQ(HeadlessFolderBrowsers()[0].owner, d);
    HeadlessAnswerFolderBrowser(nullptr);
    UserClickButton(d, IDC_BROWSE_FOLDER);
    EXPECT_EQ(Text(d, IDC_FOLDER), files.path);
  }});
}

TEST_F(MainDialog, EnterDoesNothingAndCancelInTheConfirmationKeepsEverything) {
  Run({[](HWND d) {
         UserTypeText(d, IDC_SOURCE, "/x/song.mid");
         UserPressEnter(d);
         EXPECT_TRUE(HeadlessMessageBoxes().empty());
         UserClickButton(d, IDC_ADD);
         HeadlessAnswerMessageBox(IDCANCEL);
         UserPressEscape(d);  // Esc is the Close command
       },
       [](HWND d) {
         ASSERT_EQ(HeadlessMessageBoxes().size(), 1u) << "the confirmation came after the command returned";
         EXPECT_EQ(Lines(d, IDC_CONVERSION_LIST), std::vector<std::string>{"song.mid"});
         EXPECT_EQ(Text(d, IDC_SOURCE), "/x/song.mid");
         HeadlessAnswerMessageBox(IDCANCEL);
         UserCloseDialog(d);  // the close box asks too
       },
       [&](HWND d) {
         EXPECT_EQ(HeadlessMessageBoxes().size(), 2u);
         EXPECT_EQ(StoredInt("PQN"), -999) << "nothing saved while the dialog runs";
         UserClickButton(d, IDC_SET_RESOLUTION);
       }});
  EXPECT_EQ(StoredInt("UseGivenPQN"), 0);
}

TEST_F(MainDialog, AboutBoxClosesWithOkEnterAndCloseBoxButNotEsc) {
  const std::function<void(HWND)> closers[] = {[](HWND a) { UserClickButton(a, IDOK); }, [](HWND a) { UserPressEnter(a); },
                                               [](HWND a) { UserCloseDialog(a); }};
  for (const auto& close : closers) {
    HeadlessReset();
    bool sawAbout = false;
    HeadlessScript([&](HWND about) {
      char caption[32];
      GetWindowTextA(about, caption, sizeof caption);
      sawAbout = std::string(caption) == "About...";
      UserPressEscape(about);
      EXPECT_TRUE(IsWindow(about));
    });
    HeadlessScript([&](HWND about) {
      EXPECT_EQ(GetDialogTemplate(about)->id, IDD_ABOUT) << "Esc left the About box open";
      close(about);
    });
    HeadlessScript([](HWND main) {
      EXPECT_EQ(GetDialogTemplate(main)->id, IDD_MAIN);
      HeadlessAnswerMessageBox(IDOK);
      UserCloseDialog(main);
    });
    EXPECT_EQ(QuillstaveMain(&QuillstaveResources), 0);
    EXPECT_TRUE(sawAbout);
    EXPECT_EQ(HeadlessMessageBoxes().size(), 1u) << "the About box closes without confirmation";
  }
}

TEST_F(MainDialog, FieldsTakeNoMoreThanAPathHolds) {
  Run({[](HWND d) {
    for (int field : {IDC_SOURCE, IDC_DESTINATION}) {
      UserTypeText(d, field, std::string(4000, 'p').c_str());
      EXPECT_EQ(Text(d, field).size(), 259u);
    }
    UserClickButton(d, IDC_ADD);
    UserTypeText(d, IDC_SOURCE, ("/music/" + std::string(252, 's')).c_str());
    EXPECT_EQ(Text(d, IDC_SOURCE).size(), 259u) << "259 characters fit whole";
  }});
}

// The controls Tab reaches from the first focus, once round.
std::vector<int> TabCycle(HWND d, bool backward) {
  std::vector<int> seen;
  HWND start = GetFocus();
  do {
    UserPressTab(d, backward ? 1 : 0);
    seen.push_back(GetDlgCtrlID(GetFocus()));
  } while (GetFocus() != start && seen.size() < 64);
  return seen;
}

TEST_F(MainDialog, TabFollowsTheLayoutAndPassesOverDisabledControls) {
  // Keep as source, one-folder mode off: the resolution field and the folder's controls are off.
  const std::vector<int>& plain = FirstTabOrder;
  // Set manually, one-folder mode on: the destination field is off, its Browse button stays.
  const std::vector<int> set = {IDC_BROWSE_SOURCE, IDC_BROWSE_DESTINATION, IDC_ADD, IDC_MODIFY, IDC_DELETE, IDC_CLEAR, IDC_SET_RESOLUTION,
                                IDC_RESOLUTION, IDC_ONE_FOLDER, IDC_FOLDER, IDC_BROWSE_FOLDER, IDC_CONVERT, IDC_CONVERSION_LIST,
                                IDC_STATUS_LIST, IDCANCEL, IDC_SOURCE};
  const std::pair<bool, const std::vector<int>*> cases[] = {{false, &plain}, {true, &set}};
  for (const auto& [switched, order] : cases) {
    HeadlessReset();
    Store("UseGivenPQN", switched ? 0 : 1);
    Store("UseOneDir", switched ? 1 : 0);
    Run({[&, order = order](HWND d) {
      ASSERT_EQ(GetFocus(), GetDlgItem(d, IDC_SOURCE));
      EXPECT_EQ(TabCycle(d, false), *order);
      std::vector<int> back(order->rbegin() + 1, order->rend());
      back.push_back(IDC_SOURCE);
      EXPECT_EQ(TabCycle(d, true), back) << "Shift+Tab goes the same way back";
      const std::vector<HeadlessMessageBox>& boxes = HeadlessMessageBoxes();
      EXPECT_TRUE(boxes.empty()) << "moving the focus presses nothing";
    }});
  }
}

TEST_F(MainDialog, TabSelectsAFieldsTextAndEnterPressesTheFocusedButton) {
  Store("UseGivenPQN", 0);
  Run({[](HWND d) {
    UserFocusControl(d, IDC_SET_RESOLUTION);
    UserPressTab(d, 0);
    ASSERT_EQ(GetFocus(), GetDlgItem(d, IDC_RESOLUTION));
    LRESULT sel = SendDlgItemMessageA(d, IDC_RESOLUTION, EM_GETSEL, 0, 0);
    EXPECT_EQ(sel & 0xFFFF, 0);
    EXPECT_EQ((sel >> 16) & 0xFFFF, 0xFFFF) << "the whole text is selected, so typing replaces it";
    UserFocusControl(d, IDC_SOURCE);
    UserPressEnter(d);
    EXPECT_TRUE(HeadlessMessageBoxes().empty()) << "Enter in the first field does not ask to quit";
    UserTypeText(d, IDC_SOURCE, "/x/a.mid");
    for (int i = 0; i < 4; ++i) UserPressTab(d, 0);
    ASSERT_EQ(GetFocus(), GetDlgItem(d, IDC_ADD));
    UserPressEnter(d);
    EXPECT_EQ(Lines(d, IDC_CONVERSION_LIST), std::vector<std::string>{"a.mid"});
  }});
}

TEST_F(MainDialog, ArrowKeysChooseWithinTheResolutionGroup) {
  Run({[](HWND d) {
    EXPECT_EQ(UserPressArrow(d, 1), 0) << "the arrow keys belong to a field";
    EXPECT_EQ(Text(d, IDC_SOURCE), "");
    UserFocusControl(d, IDC_KEEP_RESOLUTION);
    EXPECT_EQ(UserPressArrow(d, 1), 1);
    EXPECT_EQ(GetFocus(), GetDlgItem(d, IDC_SET_RESOLUTION));
    EXPECT_TRUE(Checked(d, IDC_SET_RESOLUTION));
    EXPECT_FALSE(Checked(d, IDC_KEEP_RESOLUTION));
    EXPECT_TRUE(Enabled(d, IDC_RESOLUTION)) << "as a click does";
    UserPressArrow(d, 1);
    EXPECT_TRUE(Checked(d, IDC_KEEP_RESOLUTION)) << "the group wraps round";
    EXPECT_FALSE(Enabled(d, IDC_RESOLUTION));
    UserPressArrow(d, 0);
    EXPECT_TRUE(Checked(d, IDC_SET_RESOLUTION));
    UserPressTab(d, 1);
    UserPressTab(d, 0);
    EXPECT_EQ(GetFocus(), GetDlgItem(d, IDC_SET_RESOLUTION)) << "the group's stop is its checked button";
  }});
}

TEST_F(MainDialog, EndOfSessionSavesTheOptionsAtOnceWithoutAsking) {
  Run({[this](HWND d) {
        UserClickButton(d, IDC_SET_RESOLUTION);
        UserTypeText(d, IDC_RESOLUTION, "96");
        UserClickButton(d, IDC_ONE_FOLDER);
        UserTypeText(d, IDC_FOLDER, "/music/out");
        UserEndSession();
        EXPECT_EQ(StoredInt("PQN"), 96);
        EXPECT_EQ(StoredInt("UseGivenPQN"), 0);
        EXPECT_EQ(StoredInt("UseOneDir"), 1);
        EXPECT_EQ(StoredString("UseDirName"), "/music/out");
        EXPECT_TRUE(HeadlessMessageBoxes().empty());
        EXPECT_TRUE(IsWindow(d)) << "the dialog goes on until it is closed";
        UserTypeText(d, IDC_RESOLUTION, "120");
      }});
  EXPECT_EQ(StoredInt("PQN"), 120) << "closing saves again";
}

TEST_F(MainDialog, EndOfSessionDuringTheAboutBoxSavesNothing) {
  HeadlessScript([](HWND about) {
    UserEndSession();
    EXPECT_TRUE(IsWindow(about));
    UserClickButton(about, IDOK);
  });
  HeadlessScript([](HWND main) {
    HeadlessAnswerMessageBox(IDOK);
    UserClickButton(main, IDCANCEL);
  });
  Store("PQN", 77);
  EXPECT_EQ(QuillstaveMain(&QuillstaveResources), 0);
  EXPECT_EQ(StoredInt("PQN"), 77) << "what was stored comes back unchanged";
}

// Runs the program's command line from a folder.
int RunCommandLine(const std::string& folder, std::vector<std::string> args) {
  char previous[4096];
  EXPECT_NE(getcwd(previous, sizeof previous), nullptr);
  EXPECT_EQ(chdir(folder.c_str()), 0);
  args.insert(args.begin(), "quillstave");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = RunQuillstave(&QuillstaveResources, static_cast<int>(args.size()), argv.data());
  EXPECT_EQ(chdir(previous), 0);
  return status;
}

TEST_F(MainDialog, CommandLinePathsArriveAsOneDrop) {
  mkdir((files / "songs").c_str(), 0755);
  WriteBytes(files / "songs/inner.mid", {});
  WriteBytes(files / "a.mid", {});
  WriteBytes(files / "-b.mid", {});
  HeadlessScript([](HWND about) { UserClickButton(about, IDOK); });
  HeadlessScript([&](HWND d) {
    EXPECT_EQ(Lines(d, IDC_CONVERSION_LIST), (std::vector<std::string>{"-b.mid", "inner.mid", "a.mid"}))
        << "the drop's last path first, a folder's files in its place";
    const auto* first = reinterpret_cast<const ListItem*>(SendDlgItemMessageA(d, IDC_CONVERSION_LIST, LB_GETITEMDATA, 2, 0));
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->source, (files / "a.mid").c_str()) << "made absolute";
    EXPECT_STREQ(first->destination, first->source) << "converted in place, as a dropped file is";
    EXPECT_EQ(GetFocus(), GetDlgItem(d, IDC_SOURCE));
    HeadlessAnswerMessageBox(IDOK);
    UserClickButton(d, IDCANCEL);
  });
  EXPECT_EQ(RunCommandLine(files.path, {"./a.mid", files / "songs", "--", "-b.mid"}), 0);
}

TEST_F(MainDialog, CommandLineOptionsRunNoDialog) {
  // The arguments, the exit status, and how standard output (or, for an error, standard error) begins.
  const std::tuple<std::vector<std::string>, int, std::string> cases[] = {
      {{"--version"}, 0, "quillstave 1.00\n"},
      {{"--help"}, 0, "usage: quillstave [FILE|FOLDER]..."},
      {{"a.mid", "--help"}, 0, "usage: quillstave"},
      {{"--bogus"}, 2, "quillstave: unknown option --bogus\nusage: quillstave"}};
  for (const auto& [args, status, begins] : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunCommandLine(files.path, args), status) << args.back();
    const std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
    EXPECT_EQ((status == 0 ? out : err).substr(0, begins.size()), begins);
    EXPECT_EQ(status == 0 ? err : out, "");
  }
  EXPECT_FALSE(HeadlessScriptRanOut()) << "no dialog was shown";
}

TEST(ReadDecimalText, AsTheStandardReadsIt) {
  const std::pair<const char*, int32_t> cases[] = {{"384", 384}, {"  +12", 12}, {"\t-7q", -7}, {"abc", 0}, {"", 0},
                                                   {"- 5", 0}, {"2147483648", INT32_MAX}, {"-2147483648", INT32_MIN},
                                                   {"-99999999999", INT32_MIN}};
  for (const auto& [text, value] : cases) EXPECT_EQ(ReadDecimalText(text), value) << text;
}

}  // namespace
