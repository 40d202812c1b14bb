// The registry over one hive file.
//
// The file is text in the form of a registry export, so people can read and edit it:
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE]
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Maker\Program]
//   "PQN"=dword:00000180
//   "Folder"="/home/me/\"new\" \\ old"
//   @=hex:00,ff
//   "Raw"=hex(1):61,0a,62,00
//
// Every key has a section, parents before children, and a blank line after its values. A value is
// its quoted name (@ for the unnamed one) and its data: dword: for a REG_DWORD of 4 bytes, a quoted
// string for a REG_SZ that is a text with one terminating zero and no control byte, hex: (REG_BINARY)
// or hex(type): bytes for anything else, so every type and byte comes back as it was. When reading,
// lines may end in CRLF and hex lists may go on over lines ending in "\". Every line ends with a line
// end, the last one too: a file without one was cut off. A file that breaks any rule or limit is not
// used at all. A file in the older form of this program (first line QUILLSTAVE HIVE 1) is read once
// and rewritten in this one.
#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/file_objects.h"
#include "platform/files.h"
#include "platform/replace.h"
#include "platform/syscalls.h"

struct RegistryKey {
  std::string path;  // full key path below the root, components joined by "\"
  DWORD access;  // the access the key was opened with
};

namespace {

constexpr std::string_view TextHeader = "REGEDIT4";
constexpr std::string_view LegacyHeader = "QUILLSTAVE HIVE 1";
constexpr std::string_view RootName = "HKEY_LOCAL_MACHINE";
constexpr std::string_view DwordPrefix = "dword:";
constexpr std::string_view BinaryPrefix = "hex:";
constexpr std::string_view TypedPrefix = "hex(";
// A change would take the hive beyond its limits.
constexpr LONG ErrorHiveFull = ERROR_NOT_ENOUGH_MEMORY;
constexpr uint32_t NoKey = UINT32_MAX;
constexpr size_t DwordSize = 4;
constexpr size_t DwordDigits = 8;
constexpr size_t TypeDigitsMax = 8;
constexpr unsigned FolderMode = 0700;
constexpr unsigned HiveMode = 0600;
constexpr int AsideNames = 1000;
constexpr size_t ReadChunk = size_t{1} << 20;
constexpr unsigned char FirstPrintable = 0x20;
constexpr unsigned char Delete = 0x7F;

// One value of a key.
struct HiveValue {
  std::string name;  // as created; matched without regard to ASCII case
  DWORD type;  // the type code, passed through
  std::string data;  // the exact bytes
};

// One key.
struct HiveKey {
  std::string path;  // full path below the root; "" is the root
  uint32_t parent;  // place of the parent key in Hive::keys (the root: NoKey)
  bool deleted;  // removed by a change; stays in place so the places of the others hold
  std::vector<uint32_t> children;  // places of the direct subkeys, in creation order
  std::vector<HiveValue> values;  // its values, in creation order
};

// Lookups by a view of a string, without building one.
struct TextHash {
  using is_transparent = void;  // lets find() take a string_view
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
typedef std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> TextIndex;

// The whole hive as read from its file.
struct Hive {
  std::vector<HiveKey> keys;  // every key, parents before children; keys[0] is the root
  TextIndex keyIndex;  // lower-cased path of every live key to its place in keys
  TextIndex valueIndex;  // place of the key (4 bytes) and lower-cased name to the place in its values
  size_t liveKeys;  // keys not deleted, the root included
  size_t valueCount;  // values of all keys
  size_t textSize;  // bytes of the hive's text form
};

// What reading the hive file found. A failed read says nothing of the file: it is no reason to move
// it aside.
enum class HiveRead { Missing, Usable, Unusable, Unread };

// One read of the hive file.
struct HiveReading {
  HiveRead state;  // what it found
  bool stamped;  // stamp names the file read (a regular file that could be opened)
  FileStamp stamp;  // the file read
  bool legacy;  // a usable file in the older form
};

// The hive as last read by a call that changes nothing, and which file it came from.
struct HiveCache {
  bool valid;  // hive and stamp belong together; false: read again
  FileStamp stamp;  // the file it was read from
  Hive hive;  // what it holds (empty when the file could not be used)
};

bool overridden = false;  // SetRegistryFolder named a folder
std::string folderOverride;  // that folder
std::string hivePath;  // what RegistryHivePath last gave
HiveCache cache;  // what calls that change nothing read from
Hive scratch;  // an empty hive for calls that find no file

// ---- Folder and file -------------------------------------------------------------------------------

std::string Folder() {
  if (overridden) return folderOverride[0] == '/' ? folderOverride : std::string();
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/quillstave";
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] == 0) {
    struct passwd* pw = getpwuid(getuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  // A relative home would put the settings wherever the program happens to start.
  if (home == nullptr || home[0] != '/') return std::string();
  return std::string(home) + "/.config/quillstave";
}

std::string HiveFile() {
  std::string folder = Folder();
  return folder.empty() ? folder : folder + "/settings.reg";
}

// Where c last occurs in s, or npos; written out, since the library's search wraps an unsigned count
// at its end, which the fuzzing build treats as a fault.
size_t LastIndexOf(std::string_view s, char c) {
  for (size_t i = s.size(); i > 0; --i)
    if (s[i - 1] == c) return i - 1;
  return std::string_view::npos;
}

bool HasWriteBits(const std::string& path) {
  struct stat st;
  return SysStat(path.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 &&
         SysCheckAccess(path.c_str(), W_OK) == 0;
}

// Whether changes can be saved: the folder (or the nearest existing folder above it) and the hive are writable.
bool HiveWritable() {
  std::string folder = Folder();
  if (folder.empty()) return false;
  struct stat st;
  while (SysStat(folder.c_str(), &st) != 0) {
    if (folder.size() <= 1) return false;
    size_t cut = LastIndexOf(folder, '/');  // the folder is absolute: there is always one, and it gets shorter
    folder.resize(cut == 0 ? 1 : cut);
  }
  if (!S_ISDIR(st.st_mode) || !HasWriteBits(folder)) return false;
  return SysCheckAccess(HiveFile().c_str(), F_OK) != 0 || HasWriteBits(HiveFile());
}

bool MakeFolder() {
  std::string folder = Folder();
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i < folder.size() && folder[i] != '/') continue;
    std::string level = folder.substr(0, i);
    if (SysMakeFolder(level.c_str(), FolderMode) != 0 && errno != EEXIST) return false;
  }
  return true;
}

int LockHive() {
  int fd = SysOpen((Folder() + "/settings.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, HiveMode);
  if (fd < 0) return -1;
  if (SysLock(fd, LockKind::Exclusive, true) != 0) {
    SysClose(fd);
    return -1;
  }
  return fd;
}

// Keeps a hive that cannot be used under another name, so nothing stored is overwritten without a copy.
bool MoveAside() {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm parts;
  localtime_r(&now, &parts);
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
  const std::string hive = HiveFile();
  for (int n = 0; n < AsideNames; ++n) {
    std::string aside = hive + ".damaged-" + stamp + (n > 0 ? "-" + std::to_string(n) : "");
    struct stat st;
    if (SysStat(aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    return SysRename(AT_FDCWD, hive.c_str(), AT_FDCWD, aside.c_str()) == 0;
  }
  return false;
}

// ---- Names and paths -------------------------------------------------------------------------------

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool IsControl(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u < FirstPrintable || u == Delete;
}

bool HasControl(std::string_view s) {
  for (char c : s)
    if (IsControl(c)) return true;
  return false;
}

// Joins a key path and a relative path, dropping empty components.
std::string JoinPath(std::string_view base, std::string_view sub) {
  std::string out(base);
  size_t at = 0;
  while (at < sub.size()) {
    size_t end = sub.find('\\', at);
    if (end == std::string_view::npos) end = sub.size();
    if (end > at) {
      if (!out.empty()) out += '\\';
      out.append(sub, at, end - at);
    }
    at = end + 1;
  }
  return out;
}

std::string JoinPath(const std::string& base, const char* sub) {
  return sub == nullptr ? base : JoinPath(std::string_view(base), std::string_view(sub));
}

std::string_view LastName(std::string_view path) {
  size_t cut = LastIndexOf(path, '\\');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool ValidValueName(std::string_view name) { return name.size() <= MaxValueNameLength && !HasControl(name); }

// ---- The text form, by size ------------------------------------------------------------------------

size_t QuotedSize(std::string_view s) {
  size_t n = s.size() + 2;
  for (char c : s) n += c == '"' || c == '\\' ? 1 : 0;
  return n;
}

size_t HexListSize(size_t bytes) { return bytes == 0 ? 0 : bytes * 3 - 1; }

size_t HexDigitsOf(DWORD v) {
  size_t n = 1;
  while (n < TypeDigitsMax && (v >> (4 * n)) != 0) ++n;
  return n;
}

// A REG_SZ that reads as a quoted string: a text, one terminating zero, no zero or control byte inside.
bool IsPlainText(const HiveValue& v) {
  if (v.type != REG_SZ || v.data.empty() || v.data.back() != 0) return false;
  return !HasControl(std::string_view(v.data).substr(0, v.data.size() - 1));
}

size_t KeyTextSize(std::string_view path) {
  // "[" root ("\" path) "]" line end, blank line.
  return 1 + RootName.size() + (path.empty() ? 0 : 1 + path.size()) + 1 + 1 + 1;
}

size_t ValueTextSize(const HiveValue& v) {
  size_t n = (v.name.empty() ? 1 : QuotedSize(v.name)) + 1 + 1;  // name, "=", line end
  if (v.type == REG_DWORD && v.data.size() == DwordSize) return n + DwordPrefix.size() + DwordDigits;
  if (IsPlainText(v)) return n + QuotedSize(std::string_view(v.data).substr(0, v.data.size() - 1));
  if (v.type == REG_BINARY) return n + BinaryPrefix.size() + HexListSize(v.data.size());
  return n + TypedPrefix.size() + HexDigitsOf(v.type) + 2 + HexListSize(v.data.size());
}

size_t HeaderTextSize() { return TextHeader.size() + 2; }

// ---- The hive in memory ----------------------------------------------------------------------------

void ResetHive(Hive* h) {
  h->keys.clear();
  h->keyIndex.clear();
  h->valueIndex.clear();
  h->keys.push_back(HiveKey{std::string(), NoKey, false, {}, {}});
  h->keyIndex.emplace(std::string(), 0);
  h->liveKeys = 1;
  h->valueCount = 0;
  h->textSize = HeaderTextSize() + KeyTextSize("");
}

uint32_t FindKey(const Hive* h, std::string_view path) {
  auto it = h->keyIndex.find(std::string_view(LowerCopy(path)));
  return it == h->keyIndex.end() ? NoKey : it->second;
}

std::string ValueIndexKey(uint32_t key, std::string_view name) {
  std::string out(sizeof key, '\0');
  memcpy(out.data(), &key, sizeof key);
  for (char c : name) out += Lower(c);
  return out;
}

const HiveValue* FindValue(const Hive* h, uint32_t key, const char* name) {
  auto it = h->valueIndex.find(std::string_view(ValueIndexKey(key, name != nullptr ? name : "")));
  return it == h->valueIndex.end() ? nullptr : &h->keys[key].values[it->second];
}

// Adds a key (a path without empty components) and every missing key on its path; *place receives its place.
LONG AddKey(Hive* h, const std::string& path, uint32_t* place) {
  size_t ends[MaxKeyDepth];  // where each level of the path ends
  size_t depth = 0;
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('\\', at);
    if (end == std::string::npos) end = path.size();
    if (depth == MaxKeyDepth || end == at || end - at > MaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    ends[depth++] = end;
    at = end + 1;
  }
  if (HasControl(path)) return ERROR_INVALID_PARAMETER;
  const std::string lower = LowerCopy(path);
  // The deepest level that exists; every level below it is new.
  size_t have = depth;
  uint32_t parent = NoKey;
  for (;; --have) {
    auto it = h->keyIndex.find(std::string_view(lower).substr(0, have == 0 ? 0 : ends[have - 1]));
    if (it != h->keyIndex.end()) {
      parent = it->second;
      break;
    }
  }
  for (size_t level = have + 1; level <= depth; ++level) {
    const size_t length = ends[level - 1];
    const size_t text = KeyTextSize(std::string_view(path).substr(0, length));
    if (h->liveKeys >= MaxHiveKeys || h->textSize + text > MaxHiveFileSize) return ErrorHiveFull;
    const uint32_t added = static_cast<uint32_t>(h->keys.size());
    h->keys.push_back(HiveKey{path.substr(0, length), parent, false, {}, {}});
    h->keyIndex.emplace(lower.substr(0, length), added);
    h->keys[parent].children.push_back(added);
    h->liveKeys += 1;
    h->textSize += text;
    parent = added;
  }
  *place = parent;
  return ERROR_SUCCESS;
}

// Creates or replaces a value of the key at place.
LONG SetValue(Hive* h, uint32_t place, std::string_view name, DWORD type, std::string_view data) {
  if (!ValidValueName(name) || data.size() > MaxValueSize) return ERROR_INVALID_PARAMETER;
  HiveKey& key = h->keys[place];
  std::string index = ValueIndexKey(place, name);
  auto it = h->valueIndex.find(std::string_view(index));
  if (it != h->valueIndex.end()) {
    HiveValue& v = key.values[it->second];
    HiveValue next{v.name, type, std::string(data)};  // the name keeps the case it was created with
    const size_t text = h->textSize - ValueTextSize(v) + ValueTextSize(next);
    if (text > MaxHiveFileSize) return ErrorHiveFull;
    v = std::move(next);
    h->textSize = text;
    return ERROR_SUCCESS;
  }
  HiveValue v{std::string(name), type, std::string(data)};
  const size_t text = h->textSize + ValueTextSize(v);
  if (h->valueCount >= MaxHiveValues || text > MaxHiveFileSize) return ErrorHiveFull;
  h->valueIndex.emplace(std::move(index), static_cast<uint32_t>(key.values.size()));
  key.values.push_back(std::move(v));
  h->valueCount += 1;
  h->textSize = text;
  return ERROR_SUCCESS;
}

LONG DeleteValue(Hive* h, uint32_t place, const char* name) {
  HiveKey& key = h->keys[place];
  auto it = h->valueIndex.find(std::string_view(ValueIndexKey(place, name != nullptr ? name : "")));
  if (it == h->valueIndex.end()) return ERROR_FILE_NOT_FOUND;
  const uint32_t at = it->second;
  h->valueIndex.erase(it);
  h->textSize -= ValueTextSize(key.values[at]);
  h->valueCount -= 1;
  key.values.erase(key.values.begin() + at);
  for (size_t i = at; i < key.values.size(); ++i) h->valueIndex[ValueIndexKey(place, key.values[i].name)] = static_cast<uint32_t>(i);
  return ERROR_SUCCESS;
}

LONG DeleteKey(Hive* h, const std::string& path) {
  const uint32_t place = FindKey(h, path);
  if (place == NoKey) return ERROR_FILE_NOT_FOUND;
  HiveKey& key = h->keys[place];
  if (!key.children.empty()) return ERROR_ACCESS_DENIED;
  for (const HiveValue& v : key.values) {
    h->valueIndex.erase(ValueIndexKey(place, v.name));
    h->textSize -= ValueTextSize(v);
  }
  h->valueCount -= key.values.size();
  key.values.clear();
  std::vector<uint32_t>& siblings = h->keys[key.parent].children;
  for (size_t i = 0; i < siblings.size(); ++i) {
    if (siblings[i] == place) {
      siblings.erase(siblings.begin() + static_cast<long>(i));
      break;
    }
  }
  h->keyIndex.erase(LowerCopy(key.path));
  h->textSize -= KeyTextSize(key.path);
  h->liveKeys -= 1;
  key.deleted = true;
  return ERROR_SUCCESS;
}

// ---- Reading the text form -------------------------------------------------------------------------

// A place in the file's text.
struct Cursor {
  const char* at;  // the next byte
  const char* end;  // one past the last byte
};

// Takes the next line, without its line end; false at the end of the text, or (*cut) before a last line
// that has no line end.
bool NextLine(Cursor* c, std::string_view* line, bool* cut) {
  *cut = false;
  if (c->at == c->end) return false;
  const char* nl = static_cast<const char*>(memchr(c->at, '\n', static_cast<size_t>(c->end - c->at)));
  if (nl == nullptr) {
    *cut = true;
    return false;
  }
  size_t n = static_cast<size_t>(nl - c->at);
  if (n > 0 && c->at[n - 1] == '\r') --n;
  *line = std::string_view(c->at, n);
  c->at = nl + 1;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a quoted string with \\ and \" escapes at the start of *s (at most limit bytes), moving *s past it.
bool ReadQuoted(std::string_view* s, size_t limit, std::string* out) {
  out->clear();
  if (s->empty() || (*s)[0] != '"') return false;
  for (size_t i = 1; i < s->size(); ++i) {
    char c = (*s)[i];
    if (c == '"') {
      s->remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (i + 1 == s->size() || ((*s)[i + 1] != '\\' && (*s)[i + 1] != '"')) return false;
      c = (*s)[++i];
    }
    if (IsControl(c) || out->size() == limit) return false;
    *out += c;
  }
  return false;
}

// Reads a list of two-digit hex bytes joined by commas; a line ending in "\" after a comma (or before
// the first byte) goes on over the next line, whose leading blanks are skipped.
bool ReadHexList(std::string_view s, Cursor* c, std::string* out) {
  out->clear();
  bool afterByte = false;
  size_t i = 0;
  for (;;) {
    if (i == s.size()) return afterByte || out->empty();
    if (s[i] == '\\' && i + 1 == s.size() && !afterByte) {
      bool cut = false;
      if (!NextLine(c, &s, &cut)) return false;
      i = 0;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      continue;
    }
    if (afterByte) {
      if (s[i++] != ',') return false;
      afterByte = false;
      continue;
    }
    if (i + 2 > s.size() || out->size() == MaxValueSize) return false;
    const int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
    afterByte = true;
  }
}

// Reads hex digits (1 to limit of them) at the start of *s, moving *s past them.
bool ReadHexNumber(std::string_view* s, size_t limit, DWORD* out) {
  size_t n = 0;
  DWORD v = 0;
  while (n < s->size() && n < limit && HexDigit((*s)[n]) >= 0) v = (v << 4) | static_cast<DWORD>(HexDigit((*s)[n++]));
  if (n == 0 || (n < s->size() && HexDigit((*s)[n]) >= 0)) return false;
  s->remove_prefix(n);
  *out = v;
  return true;
}

// Reads one value line (and the lines a hex list goes on over) into the key at place.
bool ReadValue(Hive* h, uint32_t place, std::string_view line, Cursor* c) {
  std::string name, data;
  if (line[0] == '@') {
    line.remove_prefix(1);
  } else if (!ReadQuoted(&line, MaxValueNameLength, &name)) {
    return false;
  }
  if (line.empty() || line[0] != '=') return false;
  line.remove_prefix(1);
  DWORD type = REG_BINARY;
  if (!line.empty() && line[0] == '"') {
    if (!ReadQuoted(&line, MaxValueSize - 1, &data) || !line.empty()) return false;
    data += '\0';
    type = REG_SZ;
  } else if (line.substr(0, DwordPrefix.size()) == DwordPrefix) {
    line.remove_prefix(DwordPrefix.size());
    DWORD v = 0;
    if (line.size() != DwordDigits || !ReadHexNumber(&line, DwordDigits, &v)) return false;
    for (size_t i = 0; i < DwordSize; ++i) data += static_cast<char>((v >> (8 * i)) & 0xFF);
    type = REG_DWORD;
  } else if (line.substr(0, BinaryPrefix.size()) == BinaryPrefix) {
    if (!ReadHexList(line.substr(BinaryPrefix.size()), c, &data)) return false;
  } else if (line.substr(0, TypedPrefix.size()) == TypedPrefix) {
    line.remove_prefix(TypedPrefix.size());
    if (!ReadHexNumber(&line, TypeDigitsMax, &type) || line.substr(0, 2) != "):") return false;
    if (!ReadHexList(line.substr(2), c, &data)) return false;
  } else {
    return false;
  }
  return SetValue(h, place, name, type, data) == ERROR_SUCCESS;
}

// Reads a section line "[HKEY_LOCAL_MACHINE\path]"; *place receives the key's place.
bool ReadSection(Hive* h, std::string_view line, uint32_t* place) {
  if (line.size() < 2 || line.back() != ']') return false;
  std::string_view path = line.substr(1, line.size() - 2);
  if (!SameName(path.substr(0, RootName.size()), RootName)) return false;
  path.remove_prefix(RootName.size());
  if (!path.empty() && path[0] != '\\') return false;
  return AddKey(h, JoinPath(std::string_view(), path), place) == ERROR_SUCCESS;
}

bool ParseText(std::string_view text, Hive* h) {
  Cursor c{text.data(), text.data() + text.size()};
  std::string_view line;
  bool cut = false;
  if (!NextLine(&c, &line, &cut) || line != TextHeader) return false;
  uint32_t current = NoKey;
  while (NextLine(&c, &line, &cut)) {
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (!ReadSection(h, line, &current)) return false;
    } else if (line[0] == '"' || line[0] == '@') {
      if (current == NoKey || !ReadValue(h, current, line, &c)) return false;
    } else {
      return false;
    }
  }
  return !cut;
}

// ---- Reading the older form ------------------------------------------------------------------------
//   QUILLSTAVE HIVE 1
//   key "SOFTWARE\Maker\Program"
//   value "Name" 4 "%80%01%00%00"
//   end
// Strings are quoted, with bytes outside printable ASCII and the characters " and % written as %HH.

bool ReadLegacyQuoted(std::string_view* s, size_t limit, std::string* out) {
  out->clear();
  if (s->empty() || (*s)[0] != '"') return false;
  for (size_t i = 1; i < s->size();) {
    char c = (*s)[i];
    if (c == '"') {
      s->remove_prefix(i + 1);
      return true;
    }
    if (c == 0 || out->size() == limit) return false;
    if (c == '%') {
      const int hi = i + 2 < s->size() ? HexDigit((*s)[i + 1]) : -1;
      const int lo = hi < 0 ? -1 : HexDigit((*s)[i + 2]);
      if (lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 3;
    } else {
      *out += c;
      ++i;
    }
  }
  return false;
}

// Whether the line just taken ended in CRLF.
bool EndedInReturn(const Cursor& c, std::string_view line) { return line.data() + line.size() + 1 != c.at; }

bool ParseLegacy(std::string_view text, Hive* h) {
  Cursor c{text.data(), text.data() + text.size()};
  std::string_view line;
  bool cut = false;
  bool ended = false;
  uint32_t current = NoKey;
  std::string a, b;
  // Lines end in a bare newline there: a carriage return belongs to the line and breaks it.
  if (!NextLine(&c, &line, &cut) || EndedInReturn(c, line) || line != LegacyHeader) return false;
  while (NextLine(&c, &line, &cut)) {
    if (ended || EndedInReturn(c, line)) return false;
    if (line == "end") {
      ended = true;
    } else if (line.substr(0, 4) == "key ") {
      line.remove_prefix(4);
      if (!ReadLegacyQuoted(&line, MaxHiveFileSize, &a) || !line.empty()) return false;
      if (AddKey(h, JoinPath(std::string_view(), a), &current) != ERROR_SUCCESS) return false;
    } else if (line.substr(0, 6) == "value " && current != NoKey) {
      line.remove_prefix(6);
      if (!ReadLegacyQuoted(&line, MaxValueNameLength, &a) || line.empty() || line[0] != ' ') return false;
      line.remove_prefix(1);
      size_t n = 0;
      uint64_t type = 0;
      while (n < line.size() && line[n] >= '0' && line[n] <= '9' && type <= UINT32_MAX) type = type * 10 + static_cast<uint64_t>(line[n++] - '0');
      if (n == 0 || type > UINT32_MAX || n == line.size() || line[n] != ' ') return false;
      line.remove_prefix(n + 1);
      if (!ReadLegacyQuoted(&line, MaxValueSize, &b) || !line.empty()) return false;
      if (SetValue(h, current, a, static_cast<DWORD>(type), b) != ERROR_SUCCESS) return false;
    } else {
      return false;
    }
  }
  return ended && !cut;
}

// ---- Writing ---------------------------------------------------------------------------------------

void AppendQuoted(std::string* out, std::string_view s) {
  *out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') *out += '\\';
    *out += c;
  }
  *out += '"';
}

void AppendHex(std::string* out, DWORD v, size_t digits) {
  static const char Digits[] = "0123456789abcdef";
  for (size_t i = digits; i > 0; --i) *out += Digits[(v >> (4 * (i - 1))) & 0xF];
}

void AppendHexList(std::string* out, std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) *out += ',';
    AppendHex(out, static_cast<unsigned char>(bytes[i]), 2);
  }
}

void AppendValue(std::string* out, const HiveValue& v) {
  if (v.name.empty()) *out += '@';
  else AppendQuoted(out, v.name);
  *out += '=';
  if (v.type == REG_DWORD && v.data.size() == DwordSize) {
    DWORD d = 0;
    for (size_t i = DwordSize; i > 0; --i) d = (d << 8) | static_cast<unsigned char>(v.data[i - 1]);
    *out += DwordPrefix;
    AppendHex(out, d, DwordDigits);
  } else if (IsPlainText(v)) {
    AppendQuoted(out, std::string_view(v.data).substr(0, v.data.size() - 1));
  } else if (v.type == REG_BINARY) {
    *out += BinaryPrefix;
    AppendHexList(out, v.data);
  } else {
    *out += TypedPrefix;
    AppendHex(out, v.type, HexDigitsOf(v.type));
    *out += "):";
    AppendHexList(out, v.data);
  }
  *out += '\n';
}

std::string Serialize(const Hive& h) {
  std::string out;
  out.reserve(h.textSize);
  out += TextHeader;
  out += "\n\n";
  for (const HiveKey& k : h.keys) {
    if (k.deleted) continue;
    out += '[';
    out += RootName;
    if (!k.path.empty()) out += '\\';
    out += k.path;
    out += "]\n";
    for (const HiveValue& v : k.values) AppendValue(&out, v);
    out += '\n';
  }
  return out;
}

// ---- The file --------------------------------------------------------------------------------------

// Reads the hive file into h (left empty unless it is usable). A file above the size limit is refused
// without being read.
void ReadHive(Hive* h, HiveReading* out) {
  ResetHive(h);
  *out = HiveReading{HiveRead::Unread, false, FileStamp{}, false};
  int fd = SysOpen(HiveFile().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) out->state = HiveRead::Missing;
    return;
  }
  struct stat st;
  if (SysStatOpen(fd, &st) != 0) {
    SysClose(fd);
    return;
  }
  out->state = HiveRead::Unusable;
  if (!S_ISREG(st.st_mode)) {
    SysClose(fd);
    return;
  }
  out->stamped = true;
  out->stamp = StampOf(st);
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > MaxHiveFileSize) {
    SysClose(fd);
    return;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  bool ok = true;
  while (got < text.size()) {
    const size_t want = text.size() - got < ReadChunk ? text.size() - got : ReadChunk;
    ssize_t n = SysRead(fd, text.data() + got, want);
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  SysClose(fd);
  text.resize(got);
  const std::string_view view(text);
  const bool old = view.substr(0, view.find('\n')) == LegacyHeader;
  if (!ok || !(old ? ParseLegacy(view, h) : ParseText(view, h))) {
    ResetHive(h);
    if (!ok) out->state = HiveRead::Unread;
    out->stamped = ok;  // a failed read says nothing about the file
    return;
  }
  out->state = HiveRead::Usable;
  out->legacy = old;
}

bool SaveHive(const Hive& h) {
  if (h.textSize > MaxHiveFileSize) return false;
  const std::string text = Serialize(h);
  ReplaceFile replace;
  DWORD done = 0;
  // A save killed part way leaves a temporary; the next save, under the same lock, clears it.
  SweepTemporaries(Folder().c_str());
  bool ok = BeginReplaceFile(&replace, HiveFile().c_str(), HiveMode) != 0;
  ok = ok && WriteFile(replace.temp, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  if (ok) ok = CommitReplaceFile(&replace) != 0;
  else if (replace.temp != INVALID_HANDLE_VALUE) AbortReplaceFile(&replace);
  return ok;
}

// Applies a change under the lock to a fresh read of the hive and saves it whole.
LONG Mutate(const std::function<LONG(Hive*)>& change) {
  if (!MakeFolder() || !HiveWritable()) return ERROR_ACCESS_DENIED;
  int lock = LockHive();
  if (lock < 0) return ERROR_ACCESS_DENIED;
  Hive hive;
  HiveReading reading;
  ReadHive(&hive, &reading);
  // A hive that cannot be used is replaced only once a copy of it is kept; one that could not be read
  // is not changed at all, since the change would be made to nothing of what it holds.
  LONG result = reading.state == HiveRead::Unread ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  if (reading.state == HiveRead::Unusable && !MoveAside()) result = ERROR_ACCESS_DENIED;
  if (result == ERROR_SUCCESS) result = change(&hive);
  if (result == ERROR_SUCCESS && !SaveHive(hive)) result = ERROR_ACCESS_DENIED;
  cache.valid = false;
  SysClose(lock);
  return result;
}

// The hive as the file holds it now, parsed again only when the file changed. A file in the older form
// is rewritten in the text form when it can be.
const Hive* CurrentHive() {
  const std::string path = HiveFile();
  struct stat st;
  if (path.empty() || SysStat(path.c_str(), &st) != 0) {
    cache.valid = false;
    ResetHive(&scratch);
    return &scratch;
  }
  if (cache.valid && Unchanged(cache.stamp, StampOf(st))) return &cache.hive;
  HiveReading reading;
  ReadHive(&cache.hive, &reading);
  cache.valid = reading.stamped;
  cache.stamp = reading.stamp;
  // The rewrite gives the file a new identity: the next call reads the text form.
  if (reading.legacy && HiveWritable()) Mutate([](Hive*) { return static_cast<LONG>(ERROR_SUCCESS); });
  return &cache.hive;
}

std::string PathOf(HKEY key) { return key == HKEY_LOCAL_MACHINE ? std::string() : key->path; }

DWORD AccessOf(HKEY key) { return key == HKEY_LOCAL_MACHINE ? KEY_READ | KEY_WRITE : key->access; }

bool CanWrite(HKEY key) { return (AccessOf(key) & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0; }

HKEY NewHandle(const std::string& path, DWORD access) { return new RegistryKey{path, access}; }

LONG CopyName(std::string_view name, char* out, DWORD* length) {
  if (out == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
  if (name.size() + 1 > *length) return ERROR_MORE_DATA;
  memcpy(out, name.data(), name.size());
  out[name.size()] = 0;
  *length = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExA(HKEY parent, const char* subKey, DWORD, DWORD access, HKEY* result) {
  if (parent == nullptr || result == nullptr) return ERROR_INVALID_HANDLE;
  *result = nullptr;
  const std::string path = JoinPath(PathOf(parent), subKey);
  const Hive* hive = CurrentHive();
  const uint32_t key = FindKey(hive, path);
  if (key == NoKey) return ERROR_FILE_NOT_FOUND;
  if ((access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0 && !HiveWritable()) return ERROR_ACCESS_DENIED;
  *result = NewHandle(hive->keys[key].path, access);
  return ERROR_SUCCESS;
}

LONG RegCreateKeyA(HKEY parent, const char* subKey, HKEY* result) {
  if (parent == nullptr || result == nullptr) return ERROR_INVALID_HANDLE;
  *result = nullptr;
  if (Folder().empty()) return ERROR_ACCESS_DENIED;
  const std::string path = JoinPath(PathOf(parent), subKey);
  const Hive* hive = CurrentHive();
  const uint32_t existing = FindKey(hive, path);
  if (existing != NoKey) {
    *result = NewHandle(hive->keys[existing].path, HiveWritable() ? KEY_READ | KEY_WRITE : KEY_READ);
    return ERROR_SUCCESS;
  }
  if (!CanWrite(parent)) return ERROR_ACCESS_DENIED;
  std::string created;
  LONG r = Mutate([&](Hive* h) {
    if (FindKey(h, PathOf(parent)) == NoKey) return ERROR_KEY_DELETED;
    uint32_t place = NoKey;
    LONG added = AddKey(h, path, &place);
    if (added == ERROR_SUCCESS) created = h->keys[place].path;
    return added;
  });
  if (r == ERROR_SUCCESS) *result = NewHandle(created, KEY_READ | KEY_WRITE);
  return r;
}

LONG RegSetValueExA(HKEY key, const char* name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if (data == nullptr && size > 0) return ERROR_INVALID_PARAMETER;
  if ((AccessOf(key) & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  const std::string_view valueName = name != nullptr ? name : "";
  if (!ValidValueName(valueName) || size > MaxValueSize) return ERROR_INVALID_PARAMETER;
  const std::string_view bytes(reinterpret_cast<const char*>(data), data != nullptr ? size : 0);
  return Mutate([&](Hive* h) {
    const uint32_t k = FindKey(h, PathOf(key));
    if (k == NoKey) return ERROR_KEY_DELETED;
    return SetValue(h, k, valueName, type, bytes);
  });
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if ((AccessOf(key) & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  const Hive* hive = CurrentHive();
  const uint32_t k = FindKey(hive, PathOf(key));
  if (k == NoKey) return ERROR_KEY_DELETED;
  const HiveValue* v = FindValue(hive, k, name);
  if (v == nullptr) return ERROR_FILE_NOT_FOUND;
  const DWORD length = static_cast<DWORD>(v->data.size());
  if (type != nullptr) *type = v->type;
  if (data != nullptr && *size < length) {
    *size = length;
    return ERROR_MORE_DATA;
  }
  if (data != nullptr) memcpy(data, v->data.data(), length);
  if (size != nullptr) *size = length;
  return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD*, DWORD* type, BYTE* data,
                   DWORD* dataSize) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  const Hive* hive = CurrentHive();
  const uint32_t k = FindKey(hive, PathOf(key));
  if (k == NoKey) return ERROR_KEY_DELETED;
  const std::vector<HiveValue>& values = hive->keys[k].values;
  if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
  const HiveValue& v = values[index];
  LONG r = CopyName(v.name, name, nameLength);
  if (r != ERROR_SUCCESS) return r;
  if (type != nullptr) *type = v.type;
  if (dataSize != nullptr) {
    if (data != nullptr && *dataSize < v.data.size()) return ERROR_MORE_DATA;
    if (data != nullptr) memcpy(data, v.data.data(), v.data.size());
    *dataSize = static_cast<DWORD>(v.data.size());
  }
  return ERROR_SUCCESS;
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD*, char*, DWORD*, void*) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  const Hive* hive = CurrentHive();
  const uint32_t k = FindKey(hive, PathOf(key));
  if (k == NoKey) return ERROR_KEY_DELETED;
  const std::vector<uint32_t>& children = hive->keys[k].children;
  if (index >= children.size()) return ERROR_NO_MORE_ITEMS;
  return CopyName(LastName(hive->keys[children[index]].path), name, nameLength);
}

LONG RegDeleteValueA(HKEY key, const char* name) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if ((AccessOf(key) & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return Mutate([&](Hive* h) {
    const uint32_t k = FindKey(h, PathOf(key));
    if (k == NoKey) return ERROR_KEY_DELETED;
    return DeleteValue(h, k, name);
  });
}

LONG RegDeleteKeyA(HKEY key, const char* subKey) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if (!CanWrite(key)) return ERROR_ACCESS_DENIED;
  const std::string path = JoinPath(PathOf(key), subKey);
  if (path.empty() || SameName(path, PathOf(key))) return ERROR_ACCESS_DENIED;
  return Mutate([&](Hive* h) { return DeleteKey(h, path); });
}

LONG RegCloseKey(HKEY key) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if (key != HKEY_LOCAL_MACHINE) delete key;
  return ERROR_SUCCESS;
}

void SetRegistryFolder(const char* folder) {
  overridden = folder != nullptr;
  folderOverride = folder != nullptr ? folder : "";
  cache.valid = false;
}

const char* RegistryHivePath() {
  hivePath = HiveFile();
  return hivePath.c_str();
}
