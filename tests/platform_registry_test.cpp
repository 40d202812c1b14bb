// The registry layer over its hive file: semantics the store relies on, and robustness.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "hivecheck.h"
#include "platform/files.h"
#include "platform/syscalls.h"
#include "platform/registry.h"
#include "seamcount.h"
#include "testutil.h"

namespace {

struct Hive {
  TempDir dir;
  Hive() { SetRegistryFolder(dir.path.c_str()); }
  ~Hive() { SetRegistryFolder(nullptr); }
  std::string File() const { return dir / "settings.reg"; }
};

// Puts text in place of the hive as another program would: a new file renamed over the old one.
void PutHive(const std::string& path, const std::string& text) {
  WriteBytes(path + ".new", Bytes(text.begin(), text.end()));
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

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

// A hive cut at any byte never crashes. Cut inside a line it is damaged: it reads as empty, and the next
// write keeps a copy of it. Cut at a line end it is a shorter hive whose values are all whole.
TEST(Registry, CutHiveNeverCrashesAndIsKept) {
  Hive h;
  ASSERT_EQ(SetDword("SOFTWARE\\Maker", "A", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword("SOFTWARE\\Maker\\Options", "B", 2), ERROR_SUCCESS);
  const std::string whole = ReadText(h.File());
  const size_t endOfA = whole.find("\"A\"=dword:00000001\n") + strlen("\"A\"=dword:00000001\n");
  const size_t endOfB = whole.find("\"B\"=dword:00000002\n") + strlen("\"B\"=dword:00000002\n");
  for (size_t n = 0; n < whole.size(); ++n) {
    for (const std::string& name : ListFolder(h.dir.path))
      if (name != "settings.reg") unlink((h.dir / name).c_str());
    const std::string cut = whole.substr(0, n);
    PutHive(h.File(), cut);
    const bool wholeLines = n >= strlen("REGEDIT4\n") && whole[n - 1] == '\n';
    uint32_t a = 1, b = 2;
    EXPECT_EQ(GetDword("SOFTWARE\\Maker", "A", &a) == ERROR_SUCCESS, wholeLines && n >= endOfA) << n;
    EXPECT_EQ(GetDword("SOFTWARE\\Maker\\Options", "B", &b) == ERROR_SUCCESS, wholeLines && n >= endOfB) << n;
    EXPECT_EQ(a * 10 + b, 12u) << "a value read is whole: " << n;
    ASSERT_EQ(SetDword("Fresh", "C", 3), ERROR_SUCCESS) << n;
    bool kept = false;
    for (const std::string& name : ListFolder(h.dir.path))
      if (name.rfind("settings.reg.damaged-", 0) == 0) kept = ReadText(h.dir / name) == cut;
    EXPECT_EQ(kept, !wholeLines) << "the damaged hive of " << n << " bytes is kept";
    uint32_t v = 0;
    EXPECT_EQ(GetDword("Fresh", "C", &v), ERROR_SUCCESS);
    if (wholeLines && n >= endOfA) {
      EXPECT_EQ(GetDword("SOFTWARE\\Maker", "A", &a), ERROR_SUCCESS) << "a shorter hive keeps its values through a write";
      EXPECT_EQ(a, 1u);
    }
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

// A hive that could not be read this once (the disk failed, or it may not be opened) is no damaged
// hive: the change is refused and the hive stays where it is, as it was, for the next change.
TEST(Registry, FailedReadRefusesTheChangeAndKeepsTheHive) {
  const struct {
    const char* what;
    FileFault kind;
    int n;  // which call of the kind fails
  } cases[] = {
      {"the hive cannot be opened", FileFault::Open, 2},  // the lock file's open is the first
      {"the hive cannot be read", FileFault::Read, 1},
  };
  const BYTE two[4] = {2, 0, 0, 0};
  for (const auto& c : cases) {
    Hive h;
    ASSERT_EQ(SetDword("K", "A", 1), ERROR_SUCCESS);
    const Bytes before = ReadBytes(h.File());
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "K", 0, KEY_WRITE, &k), ERROR_SUCCESS);
    SetFileFault(c.kind, c.n);
    EXPECT_EQ(RegSetValueExA(k, "B", 0, REG_DWORD, two, 4), ERROR_ACCESS_DENIED) << c.what;
    ClearFileFaults();
    RegCloseKey(k);
    EXPECT_EQ(ReadBytes(h.File()), before) << c.what;
    EXPECT_EQ(ListFolder(h.dir.path), (std::vector<std::string>{"settings.lock", "settings.reg"})) << c.what;
    ASSERT_EQ(SetDword("K", "B", 2), ERROR_SUCCESS) << c.what;
    uint32_t v = 0;
    EXPECT_EQ(GetDword("K", "A", &v), ERROR_SUCCESS) << c.what;
    EXPECT_EQ(v, 1u) << c.what;
  }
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

// Killed just before any one of the system calls of a save, the hive holds the old value while the
// new hive has not taken its name, and the new value from then on.
TEST(Registry, KilledAtEveryStepOfASaveKeepsOldOrNew) {
  Hive h;
  ASSERT_EQ(SetDword("SOFTWARE\\Maker", "Counter", 1), ERROR_SUCCESS);
  const Bytes old = ReadBytes(h.File());
  // Each save in a child of its own, which tells how many calls it made and which renamed.
  const auto saveKilledAt = [&](int killAt, SeamCount* seen) {
    WriteBytes(h.File(), old);
    return RunCounted([] { return SetDword("SOFTWARE\\Maker", "Counter", 2) == ERROR_SUCCESS; }, h.File(), killAt, seen);
  };
  SeamCount whole{};
  ASSERT_EQ(saveKilledAt(0, &whole), 0);
  ASSERT_GT(whole.renameAt, 0) << "the new hive takes its name by a rename";
  for (int k = 1; k <= whole.calls; ++k) {
    ASSERT_EQ(saveKilledAt(k, nullptr), SIGKILL) << "call " << k;
    uint32_t v = 0;
    ASSERT_EQ(GetDword("SOFTWARE\\Maker", "Counter", &v), ERROR_SUCCESS) << "call " << k;
    EXPECT_EQ(v, k <= whole.renameAt ? 1u : 2u) << "killed before call " << k << " of " << whole.calls;
    // A temporary left is swept by the next save: gone now, so that every save makes the same calls.
    for (const std::string& name : ListFolder(h.dir.path))
      if (name != "settings.reg" && name != "settings.lock") unlink((h.dir / name).c_str());
  }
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

// Bytes of a literal, zero bytes inside and the last one included.
template <size_t N>
std::string Raw(const char (&s)[N]) {
  return std::string(s, N - 1);
}

LONG GetValue(const char* key, const char* name, DWORD* type, std::string* data) {
  HKEY k = nullptr;
  LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k);
  if (r != ERROR_SUCCESS) return r;
  std::string buffer(MaxValueSize, '\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  r = RegQueryValueExA(k, name, nullptr, type, reinterpret_cast<BYTE*>(buffer.data()), &size);
  RegCloseKey(k);
  data->assign(buffer.data(), r == ERROR_SUCCESS ? size : 0);
  return r;
}

const char* const TypedKey = "SOFTWARE\\Caf\xc3\xa9 [1]";

// Every kind of value, and the line the text form gives it.
const struct {
  const char* name;  // value name
  DWORD type;  // type code
  std::string data;  // exact bytes
  const char* line;  // its line in the file
} TypedValues[] = {
    {"PQN", REG_DWORD, Raw("\x80\x01\x00\x00"), R"("PQN"=dword:00000180)"},
    {"UseDirName", REG_SZ, Raw("/home/me/M\xc3\xbasica \"100%\" \\x\0"), R"("UseDirName"="/home/me/Música \"100%\" \\x")"},
    {"Empty", REG_SZ, Raw("\0"), R"("Empty"="")"},
    {"Bare", REG_SZ, "abc", R"("Bare"=hex(1):61,62,63)"},
    {"NoBytes", REG_SZ, "", R"("NoBytes"=hex(1):)"},
    {"Line", REG_SZ, Raw("a\nb\0"), R"("Line"=hex(1):61,0a,62,00)"},
    {"Inner", REG_SZ, Raw("a\0b\0"), R"("Inner"=hex(1):61,00,62,00)"},
    {"TwoZeros", REG_SZ, Raw("ab\0\0"), R"("TwoZeros"=hex(1):61,62,00,00)"},
    {"Del", REG_SZ, Raw("\x7f\0"), R"("Del"=hex(1):7f,00)"},
    {"", REG_BINARY, Raw("\0\xff"), R"(@=hex:00,ff)"},
    {"Blob", REG_BINARY, "", R"("Blob"=hex:)"},
    {"Short", REG_DWORD, Raw("\1\2\3"), R"("Short"=hex(4):01,02,03)"},
    {"None", REG_NONE, "", R"("None"=hex(0):)"},
    {"Multi", 7, Raw("a\0b\0\0"), R"("Multi"=hex(7):61,00,62,00,00)"},
    {"Top", 0xFFFFFFFFu, Raw("\xab"), R"("Top"=hex(ffffffff):ab)"},
    {"q\"uote\\d \xc3\xa9", REG_DWORD, Raw("\0\0\0\0"), R"("q\"uote\\d é"=dword:00000000)"},
    {"@", REG_SZ, Raw("x\0"), R"("@"="x")"},
};

std::string TypedText() {
  std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE]\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n[HKEY_LOCAL_MACHINE\\" +
                     std::string(TypedKey) + "]\n";
  for (const auto& v : TypedValues) text += std::string(v.line) + "\n";
  return text + "\n[HKEY_LOCAL_MACHINE\\" + TypedKey + "\\Empty]\n\n";
}

void ExpectTypedValues(const std::string& why) {
  for (const auto& v : TypedValues) {
    DWORD type = 0;
    std::string data;
    ASSERT_EQ(GetValue(TypedKey, v.name, &type, &data), ERROR_SUCCESS) << why << ": " << v.line;
    EXPECT_EQ(type, v.type) << why << ": " << v.line;
    EXPECT_EQ(data, v.data) << why << ": " << v.line;
  }
}

// The file is the text form, every key a section; every type and byte survives the round trip, also
// from a file with CRLF line ends, comments and hex lists going on over lines, which the next write
// brings back to the one form.
TEST(Registry, TextFormKeepsEveryTypeAndByte) {
  Hive h;
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, TypedKey, &k), ERROR_SUCCESS);
  for (const auto& v : TypedValues)
    ASSERT_EQ(RegSetValueExA(k, v.name, 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()), static_cast<DWORD>(v.data.size())),
              ERROR_SUCCESS) << v.line;
  HKEY leaf = nullptr;
  ASSERT_EQ(RegCreateKeyA(k, "Empty", &leaf), ERROR_SUCCESS);
  RegCloseKey(leaf);
  RegCloseKey(k);
  EXPECT_EQ(ReadText(h.File()), TypedText());
  SetRegistryFolder(h.dir.path.c_str());
  ExpectTypedValues("read back");

  std::string edited = "REGEDIT4\r\n; written by hand\r\n";
  const std::string text = TypedText();
  for (size_t at = text.find('\n') + 1; at < text.size();) {
    const size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.find("=hex") != std::string::npos) {
      for (size_t comma = line.find(','); comma != std::string::npos; comma = line.find(',', comma + 6)) line.insert(comma + 1, "\\\r\n  ");
    }
    edited += line + "\r\n";
  }
  PutHive(h.File(), edited);
  ExpectTypedValues("read from CRLF and continued lines");
  uint32_t pqn = 384;
  ASSERT_EQ(SetDword(TypedKey, "PQN", pqn), ERROR_SUCCESS);
  EXPECT_EQ(ReadText(h.File()), TypedText()) << "written back in the one form";
}

// Files a hive must not be: each one is not used at all (never half-read), and the next write keeps it
// whole under another name.
TEST(Registry, DamagedFilesAreNeverHalfReadAndAreKept) {
  const std::string good = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\K]\n\"A\"=dword:00000001\n";
  const std::string legacy = "QUILLSTAVE HIVE 1\nkey \"K\"\nvalue \"A\" 4 \"%01%00%00%00\"\n";
  std::string deep = "[HKEY_LOCAL_MACHINE";
  for (size_t i = 0; i <= MaxKeyDepth; ++i) deep += "\\d";
  std::string big = "\"Big\"=hex:00";
  for (size_t i = 0; i < MaxValueSize; ++i) big += ",00";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty file", ""},
      {"another first line", "REGEDIT5" + good.substr(8)},
      {"no first line", good.substr(10)},
      {"value outside any section", "REGEDIT4\n\"Z\"=dword:00000001\n" + good.substr(9)},
      {"unknown line", good + "A=1\n"},
      {"blank before a section", good + " [HKEY_LOCAL_MACHINE\\L]\n"},
      {"another root", good + "[HKEY_CURRENT_USER\\L]\n"},
      {"root name run on", good + "[HKEY_LOCAL_MACHINEX]\n"},
      {"section not closed", good + "[HKEY_LOCAL_MACHINE\\L\n"},
      {"section removal", good + "[-HKEY_LOCAL_MACHINE\\K]\n"},
      {"control byte in a key name", good + "[HKEY_LOCAL_MACHINE\\a\tb]\n"},
      {"bad hex digit", good + "\"B\"=hex:0g\n"},
      {"one hex digit", good + "\"B\"=hex:1\n"},
      {"trailing comma", good + "\"B\"=hex:01,\n"},
      {"two commas", good + "\"B\"=hex:01,,02\n"},
      {"blank between bytes", good + "\"B\"=hex:01, 02\n"},
      {"continued past the end", good + "\"B\"=hex:01,\\\n"},
      {"continued onto a section", good + "\"B\"=hex:01,\\\n[HKEY_LOCAL_MACHINE\\L]\n"},
      {"bad type", good + "\"B\"=hex(1x):00\n"},
      {"type of 9 digits", good + "\"B\"=hex(123456789):00\n"},
      {"type not closed", good + "\"B\"=hex(1:00\n"},
      {"dword of 7 digits", good + "\"B\"=dword:0000001\n"},
      {"dword of 9 digits", good + "\"B\"=dword:000000001\n"},
      {"string not closed", good + "\"B\"=\"open\n"},
      {"unknown escape", good + "\"B\"=\"a\\nb\"\n"},
      {"control byte in a string", good + "\"B\"=\"a\tb\"\n"},
      {"text after a string", good + "\"B\"=\"a\"x\n"},
      {"value removal", good + "\"B\"=-\n"},
      {"no equals sign", good + "\"B\"\n"},
      {"unnamed without equals sign", good + "@dword:00000001\n"},
      {"last line without line end", good + "\"B\"=dword:00000001"},
      {"carriage return alone", good + "\"B\"=dword:00000001\r"},
      {"key name too long", good + "[HKEY_LOCAL_MACHINE\\" + std::string(MaxKeyNameLength + 1, 'n') + "]\n"},
      {"key path too deep", good + deep + "]\n"},
      {"value name too long", good + "\"" + std::string(MaxValueNameLength + 1, 'v') + "\"=dword:00000001\n"},
      {"value too large", good + big + "\n"},
      {"old form without its end", legacy},
      {"old form, a name with a line end", legacy + "value \"B%0A\" 4 \"%01%00%00%00\"\nend\n"},
      {"old form, a line after its end", legacy + "end\nkey \"L\"\n"},
  };
  for (const auto& c : cases) {
    Hive h;
    PutHive(h.File(), c.text);
    uint32_t v = 0;
    EXPECT_EQ(GetDword("K", "A", &v), ERROR_FILE_NOT_FOUND) << c.what;
    ASSERT_EQ(SetDword("Fresh", "C", 3), ERROR_SUCCESS) << c.what;
    const std::vector<std::string> names = ListFolder(h.dir.path);
    ASSERT_EQ(names.size(), 3u) << c.what;
    EXPECT_EQ(names[2].rfind("settings.reg.damaged-", 0), 0u) << c.what;
    EXPECT_TRUE(ReadText(h.dir / names[2]) == c.text) << c.what << ": kept whole";
    EXPECT_EQ(GetDword("K", "A", &v), ERROR_FILE_NOT_FOUND) << c.what;
    EXPECT_EQ(GetDword("Fresh", "C", &v), ERROR_SUCCESS) << c.what;
  }
}

// A file exactly at the limits is read; a change beyond them is refused and leaves the file as it was.
TEST(Registry, LimitsOfNamesDepthAndSize) {
  Hive h;
  const std::string keyName(MaxKeyNameLength, 'n'), valueName(MaxValueNameLength, 'v');
  std::string deep;
  for (size_t i = 0; i < MaxKeyDepth; ++i) deep += (i > 0 ? "\\" : "") + std::string(1, static_cast<char>('a' + i % 26));
  std::string big;
  for (size_t i = 0; i < MaxValueSize; ++i) big += static_cast<char>(i * 7);
  std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\" + keyName + "]\n\"" + valueName + "\"=dword:00000001\n\n" +
                     "[HKEY_LOCAL_MACHINE\\" + deep + "]\n\"Big\"=hex:";
  for (size_t i = 0; i < big.size(); ++i) {
    char hex[4];
    snprintf(hex, sizeof hex, "%s%02x", i > 0 ? "," : "", static_cast<unsigned char>(big[i]));
    text += hex;
  }
  text += "\n";
  PutHive(h.File(), text);
  uint32_t v = 0;
  EXPECT_EQ(GetDword(keyName.c_str(), valueName.c_str(), &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
  DWORD type = 0;
  std::string data;
  EXPECT_EQ(GetValue(deep.c_str(), "Big", &type, &data), ERROR_SUCCESS);
  EXPECT_TRUE(data == big) << "a value of the largest size, every byte";

  HKEY k = nullptr;
  const std::string tooLong(MaxKeyNameLength + 1, 'n');
  EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, tooLong.c_str(), &k), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, (deep + "\\x").c_str(), &k), ERROR_INVALID_PARAMETER) << "one level too deep";
  EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "a\nb", &k), ERROR_INVALID_PARAMETER) << "a control character in a key name";
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_WRITE, &k), ERROR_SUCCESS);
  const std::string longName(MaxValueNameLength + 1, 'v');
  const std::string tooBig(MaxValueSize + 1, 'b');
  const BYTE one[4] = {1, 0, 0, 0};
  EXPECT_EQ(RegSetValueExA(k, longName.c_str(), 0, REG_DWORD, one, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueExA(k, "a\x1f", 0, REG_DWORD, one, 4), ERROR_INVALID_PARAMETER) << "a control character in a value name";
  EXPECT_EQ(RegSetValueExA(k, "Big", 0, REG_BINARY, reinterpret_cast<const BYTE*>(tooBig.data()), static_cast<DWORD>(tooBig.size())),
            ERROR_INVALID_PARAMETER);
  RegCloseKey(k);
  EXPECT_TRUE(ReadText(h.File()) == text);
}

// Runs body in a child process under a limit of CPU time; its exit status (or 128 and the signal that
// ended it) and its peak memory.
int RunLimited(const std::function<int()>& body, unsigned cpuSeconds, long* peakKiB) {
  const int status = ChildStatus(body, 0, cpuSeconds, peakKiB);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A quarter of what the old reader took for the first of these files (2 GB), twice what any needs in a
// sanitizer build, whose freed memory stays held a while.
constexpr long HostilePeakKiB = 512 * 1024;
constexpr unsigned HostileCpuSeconds = 30;

void WriteText(const std::string& path, const std::string& text) { WriteBytes(path, Bytes(text.begin(), text.end())); }

std::string Levels(size_t levels, size_t nameLength) {
  std::string path;
  for (size_t i = 0; i < levels; ++i) path += "\\" + std::string(nameLength, 'a');
  return "REGEDIT4\n[HKEY_LOCAL_MACHINE" + path + "]\n\"V\"=dword:00000001\n";
}

std::string ManyKeys(size_t keys) {
  std::string text = "REGEDIT4\n";
  for (size_t i = 0; i < keys; ++i) text += "[HKEY_LOCAL_MACHINE\\k" + std::to_string(i) + "]\n";
  return text + "[HKEY_LOCAL_MACHINE\\k0]\n\"V\"=dword:00000001\n";
}

std::string ManyValues(size_t values) {
  std::string text = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\k0]\n\"V\"=dword:00000001\n";
  for (size_t i = 1; i < values; ++i) text += "\"v" + std::to_string(i) + "\"=hex:\n";
  return text;
}

std::string OfSize(size_t size) {
  std::string text = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\k0]\n\"V\"=dword:00000001\n";
  const std::string comment = ";" + std::string(1000, '-') + "\n";
  while (text.size() + comment.size() <= size) text += comment;
  return text + ";" + std::string(size - text.size() - 2, '-') + "\n";
}

// Files built to exhaust memory or time: each is read (or refused) within bounds, and a refused one is
// kept aside whole at the next write.
TEST(Registry, HostileFilesStayWithinBounds) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
    bool usable;
  } cases[] = {
      {"a key path of 20,000 levels", [](const std::string& p) { WriteText(p, Levels(20000, 1)); }, false},
      {"a key path of 200,000 levels", [](const std::string& p) { WriteText(p, Levels(200000, 1)); }, false},
      {"512 levels of the longest names, larger written out than a file may be",
       [](const std::string& p) { WriteText(p, Levels(MaxKeyDepth, MaxKeyNameLength)); }, false},
      {"keys up to the limit", [](const std::string& p) { WriteText(p, ManyKeys(MaxHiveKeys - 1)); }, true},
      {"one key more", [](const std::string& p) { WriteText(p, ManyKeys(MaxHiveKeys)); }, false},
      {"values up to the limit", [](const std::string& p) { WriteText(p, ManyValues(MaxHiveValues)); }, true},
      {"one value more", [](const std::string& p) { WriteText(p, ManyValues(MaxHiveValues + 1)); }, false},
      {"a file of the largest size", [](const std::string& p) { WriteText(p, OfSize(MaxHiveFileSize)); }, true},
      {"a file one byte larger", [](const std::string& p) { WriteText(p, OfSize(MaxHiveFileSize + 1)); }, false},
      {"a sparse file of 3 GB",
       [](const std::string& p) {
         WriteText(p, Levels(1, 2));
         ASSERT_EQ(truncate(p.c_str(), off_t{3} << 30), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    Hive h;
    c.make(h.File());
    struct stat before;
    ASSERT_EQ(stat(h.File().c_str(), &before), 0);
    long peak = 0;
    int status = RunLimited(
        [&]() {
          uint32_t v = 0;
          if ((GetDword(c.usable ? "k0" : "a", "V", &v) == ERROR_SUCCESS) != c.usable) return 1;
          // A full hive takes no new key or value, but a value replaced.
          if (SetDword(c.usable ? "k0" : "Fresh", c.usable ? "V" : "C", 3) != ERROR_SUCCESS) return 2;
          size_t kept = 0;
          for (const std::string& name : ListFolder(h.dir.path)) {
            struct stat st;
            if (name.rfind("settings.reg.damaged-", 0) == 0 && stat((h.dir / name).c_str(), &st) == 0 && st.st_size == before.st_size) ++kept;
          }
          return kept == (c.usable ? 0u : 1u) ? 0 : 3;
        },
        HostileCpuSeconds, &peak);
    EXPECT_EQ(status, 0) << c.what << " (1: read, 2: write, 3: kept copy, 152: out of CPU time)";
    EXPECT_LT(peak, HostilePeakKiB) << c.what;
  }
}

// 100,000 keys are parsed once: every later read comes from what was parsed, none reads the file again.
TEST(Registry, ManyKeysAreParsedOnce) {
  Hive h;
  constexpr uint32_t keys = 100000;
  std::string text = "REGEDIT4\n";
  for (uint32_t i = 0; i < keys; ++i) {
    char line[64];
    snprintf(line, sizeof line, "[HKEY_LOCAL_MACHINE\\Many\\k%u]\n\"V\"=dword:%08x\n", i, i);
    text += line;
  }
  WriteText(h.File(), text);
  long peak = 0;
  int status = RunLimited(
      [&]() {
        uint32_t v = 0;
        if (GetDword("Many\\k0", "V", &v) != ERROR_SUCCESS) return 1;
        SetFileFault(FileFault::Read, 1);  // a read of the file from here on fails the reads below
        for (uint32_t i = 0; i < keys; ++i) {
          const std::string key = "many\\K" + std::to_string(i);
          if (GetDword(key.c_str(), "v", &v) != ERROR_SUCCESS || v != i) return 2;
        }
        return 0;
      },
      HostileCpuSeconds, &peak);
  EXPECT_EQ(status, 0) << "1: first read, 2: a later read, 152: out of CPU time";
  EXPECT_LT(peak, HostilePeakKiB);
}

// The parsed hive is used until the file changes: by our own write, another process's, or another
// program's, seen by the file's identity, size or modification time to the nanosecond.
TEST(Registry, FileIsParsedAgainOnlyWhenItChanged) {
  Hive h;
  ASSERT_EQ(SetDword("K", "A", 1), ERROR_SUCCESS);
  uint32_t v = 0;
  ASSERT_EQ(GetDword("K", "A", &v), ERROR_SUCCESS);
  SetFileFault(FileFault::Read, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GetDword("K", "A", &v), ERROR_SUCCESS) << "read without reading the file again";
  ClearFileFaults();

  ASSERT_EQ(SetDword("K", "A", 2), ERROR_SUCCESS);
  EXPECT_EQ(GetDword("K", "A", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 2u) << "our own write";
  ASSERT_EQ(WEXITSTATUS(ChildStatus([] { return SetDword("K", "A", 3) == ERROR_SUCCESS ? 0 : 1; }, 0)), 0);
  EXPECT_EQ(GetDword("K", "A", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 3u) << "another process's write";

  const std::string three = ReadText(h.File());
  auto withValue = [&](const char* digits, const std::string& extra) {
    std::string text = three;
    text.replace(text.find("dword:00000003"), strlen("dword:00000003"), std::string("dword:") + digits);
    return text + extra;
  };
  struct stat st;
  ASSERT_EQ(stat(h.File().c_str(), &st), 0);
  auto setTime = [&](long extraNanoseconds) {
    struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    times[1].tv_nsec += extraNanoseconds;
    ASSERT_EQ(utimensat(AT_FDCWD, h.File().c_str(), times, 0), 0);
  };
  const struct {
    const char* what;
    std::string text;
    bool inPlace;  // written into the same file, else a new file renamed over it
    long extraNanoseconds;  // modification time set to the first one's and this
    uint32_t value;  // what reads back
  } changes[] = {
      {"another file of the same size and time", withValue("00000004", ""), false, 0, 4},
      {"the same file, one nanosecond later", withValue("00000005", ""), true, 1, 5},
      {"the same file and time, another size", withValue("00000006", ";\n"), true, 1, 6},
  };
  for (const auto& c : changes) {
    if (c.inPlace) WriteText(h.File(), c.text);
    else PutHive(h.File(), c.text);
    setTime(c.extraNanoseconds);
    EXPECT_EQ(GetDword("K", "A", &v), ERROR_SUCCESS) << c.what;
    EXPECT_EQ(v, c.value) << c.what;
  }
}

// A file in the old form is read, then rewritten in the text form under the lock; where it cannot be
// written it is still read and left as it is.
TEST(Registry, OldFormIsReadOnceAndRewritten) {
  const Bytes bytes = ReadBytes(DataPath("settings/legacy.reg"));
  const std::string legacy(bytes.begin(), bytes.end());
  ASSERT_EQ(legacy.rfind("QUILLSTAVE HIVE 1\n", 0), 0u);
  const char* options = "SOFTWARE\\Kestrelwyn\\Quillstave\\Options";
  uint32_t v = 0;
  {
    Hive h;
    PutHive(h.File(), legacy);
    chmod(h.dir.path.c_str(), 0555);
    EXPECT_EQ(GetDword(options, "PQN", &v), ERROR_SUCCESS);
    EXPECT_EQ(v, 384u);
    chmod(h.dir.path.c_str(), 0755);
    EXPECT_TRUE(ReadText(h.File()) == legacy) << "an unwritable folder keeps the old form";
  }
  Hive h;
  PutHive(h.File(), legacy);
  EXPECT_EQ(GetDword(options, "PQN", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 384u);
  EXPECT_EQ(ReadText(h.File()),
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE]\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrelwyn]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrelwyn\\Quillstave]\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrelwyn\\Quillstave\\Options]\n"
            "\"PQN\"=dword:00000180\n\"UseGivenPQN\"=dword:00000001\n\"UseOneDir\"=dword:00000000\n"
            "\"UseDirName\"=\"/home/me/M\xc3\xbasica \\\"100%\\\"\"\n\"Window\"=hex:00,0a,ff,25\n\n");
  EXPECT_EQ(ListFolder(h.dir.path), (std::vector<std::string>{"settings.lock", "settings.reg"}));
  const struct {
    const char* name;
    DWORD type;
    std::string data;
  } values[] = {{"PQN", REG_DWORD, Raw("\x80\x01\0\0")},
                {"UseGivenPQN", REG_DWORD, Raw("\1\0\0\0")},
                {"UseOneDir", REG_DWORD, Raw("\0\0\0\0")},
                {"UseDirName", REG_SZ, Raw("/home/me/M\xc3\xbasica \"100%\"\0")},
                {"Window", REG_BINARY, Raw("\0\n\xff%")}};
  for (const auto& e : values) {
    DWORD type = 0;
    std::string data;
    EXPECT_EQ(GetValue(options, e.name, &type, &data), ERROR_SUCCESS) << e.name;
    EXPECT_EQ(type, e.type) << e.name;
    EXPECT_EQ(data, e.data) << e.name;
  }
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
    const int status = ChildStatus(
        [&] {
          if (chdir(cwd.path.c_str()) != 0) return NoCurrentFolder;
          HKEY k = nullptr;
          const BYTE one[4] = {1, 0, 0, 0};
          return FirstFailed({
              RegistryHivePath()[0] == 0,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_WRITE, &k) == ERROR_ACCESS_DENIED,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k) == ERROR_FILE_NOT_FOUND,
              RegCreateKeyA(HKEY_LOCAL_MACHINE, nullptr, &k) == ERROR_ACCESS_DENIED,
              RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\K", &k) == ERROR_ACCESS_DENIED,
              RegSetValueExA(HKEY_LOCAL_MACHINE, "A", 0, REG_DWORD, one, 4) == ERROR_ACCESS_DENIED,
              RegQueryValueExA(HKEY_LOCAL_MACHINE, "A", nullptr, nullptr, nullptr, nullptr) == ERROR_FILE_NOT_FOUND,
              RegDeleteValueA(HKEY_LOCAL_MACHINE, "A") == ERROR_ACCESS_DENIED,
              RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE") == ERROR_ACCESS_DENIED,
              ListFolder(".").empty(),
          });
        },
        LoopAlarmSeconds);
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

// The seeds of the settings fuzz target pass its checks.
TEST(Registry, FuzzSeedsPassTheFuzzChecks) {
  TempDir folder;
  const std::vector<std::string> seeds = ListFolder(DataPath("settings"));
  EXPECT_GE(seeds.size(), 4u);
  for (const std::string& name : seeds) EXPECT_EQ(CheckHiveFile(folder.path, ReadBytes(DataPath("settings/" + name))), "") << name;
}

}  // namespace
