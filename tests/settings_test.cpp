// The settings store against a real hive file in a temporary folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <cstring>
#include <string>

#include "settings/store.h"
#include "testutil.h"

namespace {

// A store rooted in a fresh hive.
struct Store {
  TempDir dir;
  Store() {
    SetRegistryFolder(dir.path.c_str());
    SetSettingsRoot("SOFTWARE\\Kestrelwyn\\Quillstave");
  }
  ~Store() { SetRegistryFolder(nullptr); }
};

TEST(Settings, FirstRunDefaultsThenStoredValues) {
  Store s;
  int32_t number = 7;
  char text[260] = "junk";
  EXPECT_EQ(ReadSettingInt("Options", "PQN", 384, &number), 0);
  EXPECT_EQ(number, 384);
  EXPECT_EQ(ReadSettingString("Options", "UseDirName", nullptr, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(ReadSettingString("Options", "UseDirName", "abcdef", text, 4), 0);
  EXPECT_STREQ(text, "abc") << "the default is cut to the buffer";
  EXPECT_EQ(ReadSettingInt("Options", "Missing", -123456789, &number), 0);
  EXPECT_EQ(number, -123456789);

  EXPECT_EQ(EnsureSettingsRoot(), 1);
  EXPECT_EQ(WriteSettingInt("Options", "PQN", -5), 1) << "the section is created on first write";
  EXPECT_EQ(WriteSettingString("Options", "UseDirName", "/home/me/out"), 1);
  EXPECT_EQ(ReadSettingInt("Options", "PQN", 384, &number), static_cast<int>(REG_DWORD));
  EXPECT_EQ(number, -5);
  EXPECT_EQ(ReadSettingString("Options", "UseDirName", nullptr, text, sizeof text), static_cast<int>(REG_SZ));
  EXPECT_STREQ(text, "/home/me/out");
  EXPECT_EQ(ReadSettingString("Options", "UseDirName", "dflt", text, 5), 0) << "a value larger than the buffer";
}

TEST(Settings, TextTerminatorRules) {
  Store s;
  EnsureSettingsRoot();
  char text[16];
  EXPECT_EQ(WriteSetting("Options", "Empty", REG_SZ, "", 0), 1);
  EXPECT_EQ(ReadSettingString("Options", "Empty", "dflt", text, sizeof text), static_cast<int>(REG_SZ));
  EXPECT_STREQ(text, "") << "zero bytes read as the empty text";
  EXPECT_EQ(WriteSetting("Options", "Bare", REG_SZ, "abc", 3), 1);
  EXPECT_EQ(ReadSettingString("Options", "Bare", nullptr, text, sizeof text), static_cast<int>(REG_SZ));
  EXPECT_STREQ(text, "ab") << "a text without terminator loses its last character";
  EXPECT_EQ(WriteSettingString("Options", "Null", nullptr), 1);
  EXPECT_EQ(ReadSettingString("Options", "Null", "dflt", text, sizeof text), static_cast<int>(REG_SZ));
  EXPECT_STREQ(text, "");
  const uint8_t binary[] = {0, '%', '"', '\n', 0xFF, 0};
  EXPECT_EQ(WriteSetting("Options", "Bin", REG_BINARY, binary, sizeof binary), 1);
  uint8_t back[8] = {};
  EXPECT_EQ(ReadSetting("Options", "Bin", nullptr, back, sizeof back), static_cast<int>(REG_BINARY));
  EXPECT_EQ(memcmp(back, binary, sizeof binary), 0) << "every byte kept";
}

TEST(Settings, RootSectionAndPaths) {
  Store s;
  EnsureSettingsRoot();
  int32_t v = 0;
  EXPECT_EQ(WriteSettingInt(nullptr, "Top", 1), 1);
  EXPECT_EQ(WriteSettingInt("", "Top", 2), 1);
  EXPECT_EQ(ReadSettingInt(nullptr, "Top", 0, &v), static_cast<int>(REG_DWORD));
  EXPECT_EQ(v, 2) << "null and empty sections both mean the root";
  EXPECT_STREQ(BuildSectionPath("Options"), "SOFTWARE\\Kestrelwyn\\Quillstave\\Options");
  EXPECT_STREQ(BuildSectionPath(nullptr), "SOFTWARE\\Kestrelwyn\\Quillstave");
  std::string longName(480, 'x');
  EXPECT_EQ(BuildSectionPath(longName.c_str()), nullptr) << "a path that would not fit is refused";
  EXPECT_EQ(WriteSettingInt(longName.c_str(), "V", 1), 0);
  EXPECT_EQ(ReadSettingInt(longName.c_str(), "V", 9, &v), 0);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(SetSettingsRoot(std::string(504, 'r').c_str()), 0);
  EXPECT_STREQ(BuildSectionPath(nullptr), "SOFTWARE\\Kestrelwyn\\Quillstave") << "a root too long leaves the old one";
}

TEST(Settings, NullNameClearsTheSection) {
  Store s;
  EnsureSettingsRoot();
  WriteSettingInt("Options", "A", 1);
  WriteSettingInt("Options", "B", 2);
  WriteSettingInt("Options\\Sub", "C", 3);
  WriteSettingInt("Options\\Deep\\Er", "D", 4);  // Deep has a subkey: it cannot be deleted and is skipped
  EXPECT_EQ(WriteSetting("Options", nullptr, REG_NONE, nullptr, 0), 1);
  int32_t v = 0;
  EXPECT_EQ(ReadSettingInt("Options", "A", 0, &v), 0);
  EXPECT_EQ(ReadSettingInt("Options", "B", 0, &v), 0);
  EXPECT_EQ(ReadSettingInt("Options\\Sub", "C", 0, &v), 0);
  EXPECT_EQ(ReadSettingInt("Options\\Deep\\Er", "D", 0, &v), static_cast<int>(REG_DWORD));
  EXPECT_EQ(WriteSetting("Nowhere", nullptr, REG_NONE, nullptr, 0), 1) << "a missing section clears to nothing";
}

TEST(Settings, NextProcessReadsWhatThisOneWrote) {
  Store s;
  const int status = ChildStatus(
      [] {
        EnsureSettingsRoot();
        return WriteSettingInt("Options", "UseOneDir", 1) && WriteSettingString("Options", "UseDirName", "/x") ? 0 : 1;
      },
      0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  int32_t v = 0;
  char text[16];
  EXPECT_EQ(ReadSettingInt("Options", "UseOneDir", 0, &v), static_cast<int>(REG_DWORD));
  EXPECT_EQ(v, 1);
  ReadSettingString("Options", "UseDirName", nullptr, text, sizeof text);
  EXPECT_STREQ(text, "/x");
}

// With a relative HOME there is no configuration folder: the store gives its defaults, refuses every
// write, creates nothing in the current folder and never loops (an alarm ends the child if it does).
TEST(Settings, RelativeHomeGivesDefaultsAndStoresNothing) {
  TempDir cwd;
  const int status = ChildStatus(
      [&] {
        // The child's own environment: the test's stays as it was.
        setenv("HOME", "nohome", 1);
        setenv("XDG_CONFIG_HOME", "", 1);
        SetRegistryFolder(nullptr);
        if (chdir(cwd.path.c_str()) != 0) return NoCurrentFolder;
        SetSettingsRoot("SOFTWARE\\Kestrelwyn\\Quillstave");
        int32_t number = 0;
        char text[16];
        return FirstFailed({
            EnsureSettingsRoot() == 0,
            ReadSettingInt("Options", "PQN", 384, &number) == 0 && number == 384,
            ReadSettingString("Options", "UseDirName", "dflt", text, sizeof text) == 0 && strcmp(text, "dflt") == 0,
            WriteSettingInt("Options", "PQN", 96) == 0,
            WriteSettingString("Options", "UseDirName", "/x") == 0,
            ListFolder(".").empty(),
        });
      },
      LoopAlarmSeconds);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed, counted from 1";
}

}  // namespace
