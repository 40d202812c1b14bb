// The settings store.
#include "settings/store.h"

#include <cstring>

namespace {

char rootPath[SettingsPathSize];
char sectionPath[SettingsPathSize];

// The length of the name buffers used while clearing a section.
constexpr DWORD ClearNameSize = 200;

void PlaceText(char* out, DWORD size, const char* text) {
  if (size == 0) return;
  size_t n = text != nullptr ? strlen(text) : 0;
  if (n > size - 1) n = size - 1;
  if (n > 0) memcpy(out, text, n);
  out[n] = 0;
}

// Queries a value into out, which already holds the default; the type code, or 0.
int Query(const char* name, void* out, DWORD size) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sectionPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD type = REG_NONE;
  DWORD delivered = size;
  LONG r = RegQueryValueExA(key, name, nullptr, &type, static_cast<BYTE*>(out), &delivered);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return 0;
  if (type == REG_SZ && size > 0) {
    // A text stored with its terminator keeps it; one without loses its last byte to the terminator.
    static_cast<char*>(out)[delivered > 0 ? delivered - 1 : 0] = 0;
  }
  return static_cast<int>(type);
}

}  // namespace

int SetSettingsRoot(const char* path) {
  if (path == nullptr || strlen(path) >= sizeof rootPath) return 0;
  memcpy(rootPath, path, strlen(path) + 1);
  return 1;
}

int EnsureSettingsRoot() {
  HKEY machine = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_WRITE, &machine) != ERROR_SUCCESS) return 0;
  HKEY root = nullptr;
  int result = 0;
  if (RegCreateKeyA(machine, rootPath, &root) == ERROR_SUCCESS) {
    RegCloseKey(root);
    result = 1;
  }
  RegCloseKey(machine);
  return result;
}

int WriteSettingInt(const char* section, const char* name, int32_t value) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
  return WriteSetting(section, name, REG_DWORD, bytes, 4);
}

int WriteSettingString(const char* section, const char* name, const char* text) {
  DWORD size = text != nullptr ? static_cast<DWORD>(strlen(text) + 1) : 0;
  return WriteSetting(section, name, REG_SZ, text, size);
}

int WriteSetting(const char* section, const char* name, DWORD type, const void* data, DWORD size) {
  if (BuildSectionPath(section) == nullptr) return 0;
  if (name == nullptr) return ClearSection(sectionPath);
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sectionPath, 0, KEY_WRITE, &key) != ERROR_SUCCESS) {
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, rootPath, 0, KEY_WRITE, &root) != ERROR_SUCCESS) return 0;
    LONG created = RegCreateKeyA(root, section, &key);
    RegCloseKey(root);
    if (created != ERROR_SUCCESS) return 0;
  }
  LONG r = RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS ? 1 : 0;
}

int ReadSettingInt(const char* section, const char* name, int32_t defaultValue, int32_t* out) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(defaultValue) >> (8 * i));
  if (BuildSectionPath(section) == nullptr) {
    *out = defaultValue;
    return 0;
  }
  int type = Query(name, bytes, 4);
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[i];
  *out = static_cast<int32_t>(v);
  return type;
}

int ReadSettingString(const char* section, const char* name, const char* defaultText, char* out, DWORD size) {
  return ReadSetting(section, name, defaultText, out, size);
}

int ReadSetting(const char* section, const char* name, const char* defaultText, void* out, DWORD size) {
  PlaceText(static_cast<char*>(out), size, defaultText);
  if (BuildSectionPath(section) == nullptr) return 0;
  return Query(name, out, size);
}

const char* BuildSectionPath(const char* section) {
  size_t root = strlen(rootPath);
  size_t extra = section != nullptr && section[0] != 0 ? 1 + strlen(section) : 0;
  if (root + extra >= sizeof sectionPath) return nullptr;  // a cut path would name another key
  memcpy(sectionPath, rootPath, root + 1);
  if (extra > 0) {
    sectionPath[root] = '\\';
    memcpy(sectionPath + root + 1, section, extra);
  }
  return sectionPath;
}

int ClearSection(const char* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) return 1;
  char name[ClearNameSize];
  // Each deletion moves the next entry to the same index; one that stays is stepped over.
  for (DWORD index = 0;;) {
    DWORD length = ClearNameSize;
    LONG r = RegEnumValueA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS || (r != ERROR_SUCCESS && r != ERROR_MORE_DATA)) break;
    if (r != ERROR_SUCCESS || RegDeleteValueA(key, name) != ERROR_SUCCESS) ++index;
  }
  for (DWORD index = 0;;) {
    DWORD length = ClearNameSize;
    LONG r = RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS || (r != ERROR_SUCCESS && r != ERROR_MORE_DATA)) break;
    if (r != ERROR_SUCCESS || RegDeleteKeyA(key, name) != ERROR_SUCCESS) ++index;
  }
  RegCloseKey(key);
  return 1;
}
