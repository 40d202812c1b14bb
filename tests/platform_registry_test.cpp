// The registry layer over its hive file: semantics the store relies on, and robustness.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/registry.h"
#include "testutil.h"

namespace {

struct Hive {
  TempDir dir;
  Hive() { SetRegistryFolder(dir.path.c_str()); }
  ~Hive() { SetRegistryFolder(nullptr); }
  std::string File() const { return dir / "settings.reg"; }
};

LONG SetDword(const char* key, const char* name, uint32_t value) {
  HKEY k = nullptr;
  LONG r = RegCreateKeyA(HKEY_LOCAL_MACHINE, key, &k);
  if (r != ERROR_SUCCESS) return r;
  r = RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegCloseKey(k);
  return r;
}

LONG GetDword(const char* key, const char* name, uint32_t* value) {
  HKEY k = nullptr;
  LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k);
  if (r != ERROR_SUCCESS) return r;
  DWORD size = 4, type = 0;
  r = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(k);
  return r;
}

TEST(Registry, KeysValuesAndEnumeration) {
  Hive h;
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\A", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(SetDword("SOFTWARE\\Maker\\App", "Value", 42), ERROR_SUCCESS) << "missing keys on the path are created";
  uint32_t v = 0;
  EXPECT_EQ(GetDword("software\\MAKER\\app", "VALUE", &v), ERROR_SUCCESS) << "names match without regard to case";
  EXPECT_EQ(v, 42u);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Maker\\App", 0, KEY_READ | KEY_WRITE, &k), ERROR_SUCCESS);
  char name[200];
  DWORD length = sizeof name;
  EXPECT_EQ(RegEnumValueA(k, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Value") << "and keep the case they were created with";
  EXPECT_EQ(length, 5u);
  length = 5;
  EXPECT_EQ(RegEnumValueA(k, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  length = sizeof name;
  EXPECT_EQ(RegEnumValueA(k, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  DWORD size = 2;
  BYTE small[2];
  EXPECT_EQ(RegQueryValueExA(k, "Value", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(RegQueryValueExA(k, "Other", nullptr, nullptr, small, &size), ERROR_FILE_NOT_FOUND);
  HKEY sub = nullptr;
  ASSERT_EQ(RegCreateKeyA(k, "Sub\\Leaf", &sub), ERROR_SUCCESS);
  RegCloseKey(sub);
  length = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(k, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Sub") << "only direct subkeys";
  length = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(k, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_NE(RegDeleteKeyA(k, "Sub"), ERROR_SUCCESS) << "a key with subkeys is not deleted";
  EXPECT_EQ(RegDeleteKeyA(k, "Sub\\Leaf"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(k, "Sub"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(k, "value"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(k, "value"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);

  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(k, "X", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_ACCESS_DENIED)
      << "a key opened for reading takes no writes";
  RegCloseKey(k);
  struct stat st;
  ASSERT_EQ(stat(h.File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Registry, HiveFolderFollowsTheUsersConfiguration) {
  TempDir dir;
  SetRegistryFolder(nullptr);
  const char* saved = getenv("XDG_CONFIG_HOME");
  std::string keep = saved != nullptr ? saved : "";
  setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
  EXPECT_EQ(std::string(RegistryHivePath()), dir / "quillstave/settings.reg");
  EXPECT_EQ(SetDword("K", "V", 1), ERROR_SUCCESS);
  EXPECT_TRUE(PathExists(dir / "quillstave/settings.reg"));
  if (saved != nullptr) setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
}

// A hive cut at any byte is recognised as damaged: it reads as empty, and the next write keeps a copy of it.
TEST(Registry, CutHiveNeverCrashesAndIsKept) {
  Hive h;
  ASSERT_EQ(SetDword("SOFTWARE\\Maker", "A", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword("SOFTWARE\\Maker\\Options", "B", 2), ERROR_SUCCESS);
  Bytes whole = ReadBytes(h.File());
  for (size_t n = 0; n < whole.size(); ++n) {
    for (const std::string& name : ListFolder(h.dir.path))
      if (name != "settings.reg") unlink((h.dir / name).c_str());
    Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
    WriteBytes(h.File(), cut);
    uint32_t v = 0;
    EXPECT_NE(GetDword("SOFTWARE\\Maker", "A", &v), ERROR_SUCCESS) << n;
    ASSERT_EQ(SetDword("Fresh", "C", 3), ERROR_SUCCESS) << n;
    bool kept = false;
    for (const std::string& name : ListFolder(h.dir.path))
      if (name.rfind("settings.reg.damaged-", 0) == 0) kept = ReadBytes(h.dir / name) == cut;
    EXPECT_TRUE(kept) << "the damaged hive of " << n << " bytes is kept";
    EXPECT_EQ(GetDword("Fresh", "C", &v), ERROR_SUCCESS);
  }
}

TEST(Registry, ConcurrentWritersKeepEveryValue) {
  Hive h;
  const int writers = 4, each = 15;
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    pid_t child = fork();
    if (child == 0) {
      for (int i = 0; i < each; ++i) {
        std::string name = "w" + std::to_string(w) + "v" + std::to_string(i);
        if (SetDword("SOFTWARE\\Shared", name.c_str(), static_cast<uint32_t>(w * 100 + i)) != ERROR_SUCCESS) _exit(1);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t c : children) {
    int status = 0;
    waitpid(c, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  for (int w = 0; w < writers; ++w) {
    for (int i = 0; i < each; ++i) {
      uint32_t v = 0;
      std::string name = "w" + std::to_string(w) + "v" + std::to_string(i);
      ASSERT_EQ(GetDword("SOFTWARE\\Shared", name.c_str(), &v), ERROR_SUCCESS) << name;
      EXPECT_EQ(v, static_cast<uint32_t>(w * 100 + i));
    }
  }
}

TEST(Registry, UnwritableFolderRefusesWritesAndStillReads) {
  Hive h;
  ASSERT_EQ(SetDword("SOFTWARE\\Maker", "A", 7), ERROR_SUCCESS);
  Bytes before = ReadBytes(h.File());
  chmod(h.dir.path.c_str(), 0555);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_WRITE, &k), ERROR_ACCESS_DENIED);
  EXPECT_NE(SetDword("SOFTWARE\\Maker", "A", 8), ERROR_SUCCESS);
  EXPECT_NE(SetDword("SOFTWARE\\New", "A", 8), ERROR_SUCCESS);
  uint32_t v = 0;
  EXPECT_EQ(GetDword("SOFTWARE\\Maker", "A", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 7u);
  chmod(h.dir.path.c_str(), 0755);
  EXPECT_EQ(ReadBytes(h.File()), before);
}

TEST(Registry, FailedSaveKeepsTheLastGoodHive) {
  Hive h;
  ASSERT_EQ(SetDword("K", "A", 1), ERROR_SUCCESS);
  Bytes before = ReadBytes(h.File());
  for (FileFault kind : {FileFault::Write, FileFault::Flush, FileFault::Rename}) {
    SetFileFault(kind, 1);
    EXPECT_NE(SetDword("K", "A", 2), ERROR_SUCCESS);
    ClearFileFaults();
    EXPECT_EQ(ReadBytes(h.File()), before);
  }
  EXPECT_EQ(ListFolder(h.dir.path), (std::vector<std::string>{"settings.lock", "settings.reg"}));
}

}  // namespace

namespace {

// Killed while saving, the hive holds the old values or the new ones, never a mix and never damage.
TEST(Registry, FullDiskKeepsTheLastGoodHive) {
  SmallDisk disk(64);
  if (!disk.mounted) GTEST_SKIP() << "mounting a small tmpfs is not allowed here";
  SetRegistryFolder(disk.dir.path.c_str());
  ASSERT_EQ(SetDword("SOFTWARE\\Maker", "A", 1), ERROR_SUCCESS);
  Bytes before = ReadBytes(disk / "settings.reg");
  FillDisk(disk);
  std::string big(8000, 'b');
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Maker", 0, KEY_WRITE, &k), ERROR_SUCCESS);
  EXPECT_NE(RegSetValueExA(k, "Big", 0, REG_BINARY, reinterpret_cast<const BYTE*>(big.data()), static_cast<DWORD>(big.size())),
            ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(ReadBytes(disk / "settings.reg"), before);
  uint32_t v = 0;
  EXPECT_EQ(GetDword("SOFTWARE\\Maker", "A", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
  SetRegistryFolder(nullptr);
}

TEST(Registry, KilledWhileSavingKeepsOldOrNew) {
  Hive h;
  std::string filler(20000, 'f');  // a hive large enough that a save takes a while
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Maker", &k), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, "Filler", 0, REG_BINARY, reinterpret_cast<const BYTE*>(filler.data()), static_cast<DWORD>(filler.size())),
            ERROR_SUCCESS);
  RegCloseKey(k);
  for (int round = 0; round < 30; ++round) {
    uint32_t before = 0;
    GetDword("SOFTWARE\\Maker", "Counter", &before);
    pid_t child = fork();
    if (child == 0) {
      for (uint32_t v = before + 1;; ++v) SetDword("SOFTWARE\\Maker", "Counter", v);
    }
    usleep(static_cast<useconds_t>(200 + round * 150));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    uint32_t after = 0;
    ASSERT_EQ(GetDword("SOFTWARE\\Maker", "Counter", &after) == ERROR_SUCCESS || before == 0, true) << round;
    EXPECT_GE(after, before);
    for (const std::string& name : ListFolder(h.dir.path)) EXPECT_EQ(name.find("damaged"), std::string::npos) << name;
  }
  ASSERT_EQ(SetDword("SOFTWARE\\Maker", "Last", 1), ERROR_SUCCESS);
  EXPECT_EQ(ListFolder(h.dir.path), (std::vector<std::string>{"settings.lock", "settings.reg"})) << "a stale temporary is cleared";
}

}  // namespace

namespace {

// Environment variables set for one test, put back as they were at its end.
struct ScopedEnvironment {
  std::vector<std::pair<std::string, std::string>> saved;  // name and value before
  std::vector<std::string> unset;  // names that were not set before
  void Set(const char* name, const char* value) {
    const char* old = getenv(name);
    if (old != nullptr) saved.emplace_back(name, old);
    else unset.push_back(name);
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
    for (const std::string& name : unset) unsetenv(name.c_str());
  }
};

// Long enough for any run, short of a hang.
constexpr unsigned LoopAlarmSeconds = 10;
// The child's status when it cannot enter its folder.
constexpr int NoCurrentFolder = 100;

// Without an absolute home there is no configuration folder: every read finds nothing, every change is
// refused, nothing is created in the current folder, and no call loops (the alarm ends a child that does).
TEST(Registry, NoAbsoluteHomeMeansNoSettingsAndNoCallLoops) {
  TempDir cwd;
  const struct {
    const char* home;  // HOME, null: unset
    const char* xdg;  // XDG_CONFIG_HOME, null: unset
  } cases[] = {{"nohome", ""}, {"nohome", nullptr}, {".", "relative"}, {"a/b", "c/d"}};
  SetRegistryFolder(nullptr);
  for (const auto& c : cases) {
    ScopedEnvironment env;
    env.Set("HOME", c.home);
    env.Set("XDG_CONFIG_HOME", c.xdg);
    pid_t child = fork();
    if (child == 0) {
      alarm(LoopAlarmSeconds);
      if (chdir(cwd.path.c_str()) != 0) _exit(NoCurrentFolder);
      HKEY k = nullptr;
      const BYTE one[4] = {1, 0, 0, 0};
      const LONG results[] = {
          RegistryHivePath()[0] == 0 ? 0 : -1,
          RegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_WRITE, &k) - ERROR_ACCESS_DENIED,
          RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k) - ERROR_FILE_NOT_FOUND,
          RegCreateKeyA(HKEY_LOCAL_MACHINE, nullptr, &k) - ERROR_ACCESS_DENIED,
          RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\K", &k) - ERROR_ACCESS_DENIED,
          RegSetValueExA(HKEY_LOCAL_MACHINE, "A", 0, REG_DWORD, one, 4) - ERROR_ACCESS_DENIED,
          RegQueryValueExA(HKEY_LOCAL_MACHINE, "A", nullptr, nullptr, nullptr, nullptr) - ERROR_FILE_NOT_FOUND,
          RegDeleteValueA(HKEY_LOCAL_MACHINE, "A") - ERROR_ACCESS_DENIED,
          RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE") - ERROR_ACCESS_DENIED,
          ListFolder(".").empty() ? 0 : -1,
      };
      for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i)
        if (results[i] != 0) _exit(static_cast<int>(i + 1));
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << c.home << ": ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.home << ": the check that failed, counted from 1";
  }
  EXPECT_TRUE(ListFolder(cwd.path).empty());
}

// An absolute home is used, also when XDG_CONFIG_HOME is relative; an unset or empty one gives way to
// the password database's home.
TEST(Registry, HomeFromTheEnvironmentOrThePasswordDatabase) {
  TempDir home;
  SetRegistryFolder(nullptr);
  {
    ScopedEnvironment env;
    env.Set("HOME", home.path.c_str());
    env.Set("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(std::string(RegistryHivePath()), home / ".config/quillstave/settings.reg");
    EXPECT_EQ(SetDword("K", "V", 1), ERROR_SUCCESS);
    EXPECT_TRUE(PathExists(home / ".config/quillstave/settings.reg"));
  }
  struct passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') GTEST_SKIP() << "no absolute home in the password database";
  const std::string expected = std::string(pw->pw_dir) + "/.config/quillstave/settings.reg";
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnvironment env;
    env.Set("HOME", value);
    env.Set("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(std::string(RegistryHivePath()), expected) << (value == nullptr ? "unset" : "empty");
  }
}

}  // namespace
