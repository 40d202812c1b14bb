// The registry over one hive file.
//
// Format (text, one record a line; strings quoted, bytes outside printable ASCII and the
// characters " and % written as %HH, so every byte is kept exactly):
//   QUILLSTAVE HIVE 1
//   key "SOFTWARE\Maker\Program"
//   value "Name" 4 "%80%01%00%00"
//   end
// A value belongs to the key line above it. A file without its end line was cut off.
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
#include <vector>

#include "platform/files.h"
#include "platform/syscalls.h"

struct RegistryKey {
  std::string path;  // full key path below the root, components joined by "\"
  DWORD access;  // the access the key was opened with
};

namespace {

constexpr const char* HiveHeader = "QUILLSTAVE HIVE 1";
constexpr LONG ErrorInvalidParameter = 87;

// One value of a key.
struct HiveValue {
  std::string name;  // as created; matched without regard to ASCII case
  DWORD type;  // the type code, passed through
  std::string data;  // the exact bytes
};

// One key, with its values in creation order.
struct HiveKey {
  std::string path;  // full path; "" is the root
  std::vector<HiveValue> values;  // its values
};

// The whole hive as read from its file; keys[0] is always the root.
struct Hive {
  std::vector<HiveKey> keys;  // every key, parents before children
};

bool overridden = false;
std::string folderOverride;
std::string hivePath;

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

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Joins a key path and a relative path, dropping empty components.
std::string JoinPath(const std::string& base, const char* sub) {
  std::string out = base;
  if (sub == nullptr) return out;
  std::string part;
  for (const char* p = sub;; ++p) {
    if (*p == '\\' || *p == 0) {
      if (!part.empty()) out += (out.empty() ? "" : "\\") + part;
      part.clear();
      if (*p == 0) break;
    } else {
      part += *p;
    }
  }
  return out;
}

std::string ParentOf(const std::string& path) {
  size_t cut = path.rfind('\\');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

HiveKey* FindKey(Hive* hive, const std::string& path) {
  for (HiveKey& k : hive->keys)
    if (SameName(k.path, path)) return &k;
  return nullptr;
}

HiveValue* FindValue(HiveKey* key, const char* name) {
  std::string n = name != nullptr ? name : "";
  for (HiveValue& v : key->values)
    if (SameName(v.name, n)) return &v;
  return nullptr;
}

// Adds a key and every missing key on its path.
HiveKey* AddKey(Hive* hive, const std::string& path) {
  if (HiveKey* k = FindKey(hive, path)) return k;
  if (!path.empty()) AddKey(hive, ParentOf(path));
  hive->keys.push_back({path, {}});
  return &hive->keys.back();
}

std::string Quote(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '%') {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a quoted string at *p, moving *p past it.
bool Unquote(const char** p, std::string* out) {
  const char* s = *p;
  if (*s++ != '"') return false;
  out->clear();
  while (*s != '"') {
    if (*s == 0 || *s == '\n') return false;
    if (*s == '%') {
      int hi = HexDigit(s[1]);
      int lo = hi < 0 ? -1 : HexDigit(s[2]);
      if (lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      s += 3;
    } else {
      *out += *s++;
    }
  }
  *p = s + 1;
  return true;
}

bool Parse(const std::string& text, Hive* hive) {
  hive->keys.assign(1, HiveKey{"", {}});
  size_t at = 0;
  bool first = true;
  bool ended = false;
  HiveKey* current = nullptr;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) return false;  // every line ends with a newline, the last one too
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (ended) return false;
    if (first) {
      if (line != HiveHeader) return false;
      first = false;
      continue;
    }
    const char* p = line.c_str();
    std::string a, b;
    if (line == "end") {
      ended = true;
    } else if (strncmp(p, "key ", 4) == 0) {
      p += 4;
      if (!Unquote(&p, &a) || *p != 0) return false;
      current = AddKey(hive, JoinPath("", a.c_str()));
    } else if (strncmp(p, "value ", 6) == 0 && current != nullptr) {
      p += 6;
      if (!Unquote(&p, &a) || *p++ != ' ') return false;
      char* end = nullptr;
      unsigned long type = strtoul(p, &end, 10);
      if (end == p || *end != ' ' || type > 0xFFFFFFFFul) return false;
      p = end + 1;
      if (!Unquote(&p, &b) || *p != 0) return false;
      current->values.push_back({a, static_cast<DWORD>(type), b});
    } else {
      return false;
    }
  }
  return ended;
}

std::string Serialize(const Hive& hive) {
  std::string out = std::string(HiveHeader) + "\n";
  for (const HiveKey& k : hive.keys) {
    out += "key " + Quote(k.path) + "\n";
    for (const HiveValue& v : k.values) out += "value " + Quote(v.name) + " " + std::to_string(v.type) + " " + Quote(v.data) + "\n";
  }
  return out + "end\n";
}

bool ReadFileText(const std::string& path, std::string* text, bool* missing) {
  *missing = false;
  int fd = SysOpen(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return false;
  }
  struct stat st;
  if (SysStatOpen(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    SysClose(fd);
    return false;
  }
  text->clear();
  char buffer[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = SysRead(fd, buffer, sizeof buffer);
    if (n < 0) ok = false;
    if (n <= 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  SysClose(fd);
  return ok;
}

bool HasWriteBits(const std::string& path) {
  struct stat st;
  return SysStat(path.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 &&
         SysCheckAccess(path.c_str(), W_OK) == 0;
}

// Where c last occurs in s, or npos; written out, since the library's search wraps an unsigned count
// at its end, which the fuzzing build treats as a fault.
size_t LastIndexOf(const std::string& s, char c) {
  for (size_t i = s.size(); i > 0; --i)
    if (s[i - 1] == c) return i - 1;
  return std::string::npos;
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
    if (SysMakeFolder(level.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

int LockHive() {
  int fd = SysOpen((Folder() + "/settings.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (SysLock(fd, LockKind::Exclusive, true) != 0) {
    SysClose(fd);
    return -1;
  }
  return fd;
}

// Keeps a hive that cannot be read under another name, so nothing stored is overwritten without a copy.
void MoveAside() {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm parts;
  localtime_r(&now, &parts);
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
  for (int n = 0; n < 1000; ++n) {
    std::string aside = HiveFile() + ".damaged-" + stamp + (n > 0 ? "-" + std::to_string(n) : "");
    struct stat st;
    if (SysStat(aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    SysRename(AT_FDCWD, HiveFile().c_str(), AT_FDCWD, aside.c_str());
    return;
  }
}

// Reads the hive; a damaged one is moved aside when the caller holds the lock, and reads as empty.
void Load(Hive* hive, bool locked) {
  std::string text;
  bool missing = false;
  if (ReadFileText(HiveFile(), &text, &missing) && Parse(text, hive)) return;
  hive->keys.assign(1, HiveKey{"", {}});
  if (missing || !locked) return;
  struct stat st;
  if (SysStat(HiveFile().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) MoveAside();
}

// Applies a change under the lock to a fresh read of the hive and saves it whole.
LONG Mutate(const std::function<LONG(Hive*)>& change) {
  if (!MakeFolder() || !HiveWritable()) return ERROR_ACCESS_DENIED;
  int lock = LockHive();
  if (lock < 0) return ERROR_ACCESS_DENIED;
  Hive hive;
  Load(&hive, true);
  LONG result = change(&hive);
  if (result == ERROR_SUCCESS) {
    std::string text = Serialize(hive);
    ReplaceFile replace;
    DWORD done = 0;
    bool ok = BeginReplaceFile(&replace, HiveFile().c_str(), 0600) != 0;
    ok = ok && WriteFile(replace.temp, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) &&
         FlushFileBuffers(replace.temp);
    if (ok) ok = CommitReplaceFile(&replace) != 0;
    else if (replace.temp != INVALID_HANDLE_VALUE) AbortReplaceFile(&replace);
    if (!ok) result = ERROR_ACCESS_DENIED;
  }
  SysClose(lock);
  return result;
}

std::string PathOf(HKEY key) { return key == HKEY_LOCAL_MACHINE ? std::string() : key->path; }

DWORD AccessOf(HKEY key) { return key == HKEY_LOCAL_MACHINE ? KEY_READ | KEY_WRITE : key->access; }

bool CanWrite(HKEY key) { return (AccessOf(key) & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0; }

HKEY NewHandle(const std::string& path, DWORD access) { return new RegistryKey{path, access}; }

LONG CopyName(const std::string& name, char* out, DWORD* length) {
  if (out == nullptr || length == nullptr) return ErrorInvalidParameter;
  if (name.size() + 1 > *length) return ERROR_MORE_DATA;
  memcpy(out, name.c_str(), name.size() + 1);
  *length = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExA(HKEY parent, const char* subKey, DWORD, DWORD access, HKEY* result) {
  if (parent == nullptr || result == nullptr) return ERROR_INVALID_HANDLE;
  *result = nullptr;
  std::string path = JoinPath(PathOf(parent), subKey);
  Hive hive;
  Load(&hive, false);
  HiveKey* key = FindKey(&hive, path);
  if (key == nullptr) return ERROR_FILE_NOT_FOUND;
  if ((access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0 && !HiveWritable()) return ERROR_ACCESS_DENIED;
  *result = NewHandle(key->path, access);
  return ERROR_SUCCESS;
}

LONG RegCreateKeyA(HKEY parent, const char* subKey, HKEY* result) {
  if (parent == nullptr || result == nullptr) return ERROR_INVALID_HANDLE;
  *result = nullptr;
  if (Folder().empty()) return ERROR_ACCESS_DENIED;
  std::string path = JoinPath(PathOf(parent), subKey);
  Hive hive;
  Load(&hive, false);
  const bool writable = HiveWritable();
  if (HiveKey* existing = FindKey(&hive, path)) {
    *result = NewHandle(existing->path, writable ? KEY_READ | KEY_WRITE : KEY_READ);
    return ERROR_SUCCESS;
  }
  if (!CanWrite(parent)) return ERROR_ACCESS_DENIED;
  std::string created;
  LONG r = Mutate([&](Hive* h) {
    if (FindKey(h, PathOf(parent)) == nullptr) return ERROR_KEY_DELETED;
    created = AddKey(h, path)->path;
    return static_cast<LONG>(ERROR_SUCCESS);
  });
  if (r == ERROR_SUCCESS) *result = NewHandle(created, KEY_READ | KEY_WRITE);
  return r;
}

LONG RegSetValueExA(HKEY key, const char* name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if (data == nullptr && size > 0) return ErrorInvalidParameter;
  if ((AccessOf(key) & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  std::string bytes(reinterpret_cast<const char*>(data), data != nullptr ? size : 0);
  return Mutate([&](Hive* h) {
    HiveKey* k = FindKey(h, PathOf(key));
    if (k == nullptr) return ERROR_KEY_DELETED;
    if (HiveValue* v = FindValue(k, name)) {
      v->type = type;
      v->data = bytes;
    } else {
      k->values.push_back({name != nullptr ? name : "", type, bytes});
    }
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if ((AccessOf(key) & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (data != nullptr && size == nullptr) return ErrorInvalidParameter;
  Hive hive;
  Load(&hive, false);
  HiveKey* k = FindKey(&hive, PathOf(key));
  if (k == nullptr) return ERROR_KEY_DELETED;
  HiveValue* v = FindValue(k, name);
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
  Hive hive;
  Load(&hive, false);
  HiveKey* k = FindKey(&hive, PathOf(key));
  if (k == nullptr) return ERROR_KEY_DELETED;
  if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
  const HiveValue& v = k->values[index];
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
  Hive hive;
  Load(&hive, false);
  const std::string path = PathOf(key);
  if (FindKey(&hive, path) == nullptr) return ERROR_KEY_DELETED;
  DWORD seen = 0;
  for (const HiveKey& k : hive.keys) {
    if (k.path.empty() || !SameName(ParentOf(k.path), path)) continue;
    if (seen++ == index) return CopyName(k.path.substr(path.empty() ? 0 : path.size() + 1), name, nameLength);
  }
  return ERROR_NO_MORE_ITEMS;
}

LONG RegDeleteValueA(HKEY key, const char* name) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if ((AccessOf(key) & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return Mutate([&](Hive* h) {
    HiveKey* k = FindKey(h, PathOf(key));
    if (k == nullptr) return ERROR_KEY_DELETED;
    for (size_t i = 0; i < k->values.size(); ++i) {
      if (SameName(k->values[i].name, name != nullptr ? name : "")) {
        k->values.erase(k->values.begin() + static_cast<long>(i));
        return static_cast<LONG>(ERROR_SUCCESS);
      }
    }
    return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
  });
}

LONG RegDeleteKeyA(HKEY key, const char* subKey) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if (!CanWrite(key)) return ERROR_ACCESS_DENIED;
  const std::string path = JoinPath(PathOf(key), subKey);
  if (path.empty() || SameName(path, PathOf(key))) return ERROR_ACCESS_DENIED;
  return Mutate([&](Hive* h) {
    for (const HiveKey& k : h->keys)
      if (!k.path.empty() && SameName(ParentOf(k.path), path)) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    for (size_t i = 0; i < h->keys.size(); ++i) {
      if (SameName(h->keys[i].path, path)) {
        h->keys.erase(h->keys.begin() + static_cast<long>(i));
        return static_cast<LONG>(ERROR_SUCCESS);
      }
    }
    return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
  });
}

LONG RegCloseKey(HKEY key) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if (key != HKEY_LOCAL_MACHINE) delete key;
  return ERROR_SUCCESS;
}

void SetRegistryFolder(const char* folder) {
  overridden = folder != nullptr;
  folderOverride = folder != nullptr ? folder : "";
}

const char* RegistryHivePath() {
  hivePath = HiveFile();
  return hivePath.c_str();
}
