// The checks on one hive file, through the registry calls only.
#include "hivecheck.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/registry.h"

namespace {

// One value as the registry gives it.
struct SeenValue {
  std::string name;  // as enumerated
  DWORD type;  // its type code
  std::string data;  // its bytes
  bool operator==(const SeenValue&) const = default;
};

// One key as the registry gives it, with everything below it.
struct SeenKey {
  std::string name;  // its own name ("" for the root)
  std::vector<SeenValue> values;  // in enumeration order
  std::vector<SeenKey> children;  // in enumeration order
  bool operator==(const SeenKey&) const = default;
};

// What one walk of the hive may see at most, so a walk that does not end is caught.
constexpr size_t WalkLimit = MaxHiveKeys + MaxHiveValues;
constexpr size_t ProbeBytes = 16;
constexpr const char* ProbeKey = "Fuzz";
constexpr const char* ProbeSubkey = "Probe";
constexpr const char* ProbeValue = "Probe";
constexpr const char* DamagedPrefix = "settings.reg.damaged-";

// The library's string comparisons wrap an unsigned difference of lengths, which the fuzzing build
// treats as a fault: these are written out.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// Removes every file in a folder (not the folder).
void EmptyFolder(const std::string& folder) {
  for (const std::string& name : ListFolder(folder)) unlink((folder + "/" + name).c_str());
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Reads a key's values and subkeys, and below them; false with *why when a call misbehaves.
bool Walk(HKEY key, SeenKey* out, size_t depth, size_t* seen, std::string* why) {
  static std::vector<BYTE> data(MaxValueSize);
  static std::vector<char> name(MaxValueNameLength + 1);
  if (depth > MaxKeyDepth) return *why = "keys deeper than the limit", false;
  for (DWORD i = 0;; ++i) {
    DWORD length = static_cast<DWORD>(name.size()), type = 0, size = static_cast<DWORD>(data.size());
    LONG r = RegEnumValueA(key, i, name.data(), &length, nullptr, &type, data.data(), &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) return *why = "enumerating values gave " + std::to_string(r), false;
    if (++*seen > WalkLimit) return *why = "more entries than the limits allow", false;
    SeenValue v{std::string(name.data(), length), type, std::string(reinterpret_cast<char*>(data.data()), size)};
    DWORD queriedType = 0, queriedSize = static_cast<DWORD>(data.size());
    r = RegQueryValueExA(key, v.name.c_str(), nullptr, &queriedType, data.data(), &queriedSize);
    if (r != ERROR_SUCCESS || queriedType != v.type || std::string(reinterpret_cast<char*>(data.data()), queriedSize) != v.data)
      return *why = "a value queried by name differs from the one enumerated", false;
    out->values.push_back(v);
  }
  for (DWORD i = 0;; ++i) {
    char child[MaxKeyNameLength + 1];
    DWORD length = sizeof child;
    LONG r = RegEnumKeyExA(key, i, child, &length, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) return *why = "enumerating subkeys gave " + std::to_string(r), false;
    if (++*seen > WalkLimit) return *why = "more entries than the limits allow", false;
    HKEY sub = nullptr;
    if (RegOpenKeyExA(key, child, 0, KEY_READ, &sub) != ERROR_SUCCESS) return *why = "an enumerated subkey does not open", false;
    out->children.push_back(SeenKey{std::string(child, length), {}, {}});
    const bool ok = Walk(sub, &out->children.back(), depth + 1, seen, why);
    RegCloseKey(sub);
    if (!ok) return false;
  }
  return true;
}

bool WalkHive(SeenKey* out, std::string* why) {
  *out = SeenKey{};
  size_t seen = 0;
  return Walk(HKEY_LOCAL_MACHINE, out, 0, &seen, why);
}

// The subkey of that name (found without regard to ASCII case), added at the end when missing.
SeenKey* ChildNamed(SeenKey* key, const std::string& name) {
  for (SeenKey& c : key->children)
    if (SameName(c.name, name)) return &c;
  key->children.push_back(SeenKey{name, {}, {}});
  return &key->children.back();
}

// What the hive must hold once the probe value is written: a value of that name keeps its place and name.
void ApplyProbe(SeenKey* root, const std::string& data) {
  SeenKey* key = ChildNamed(ChildNamed(root, ProbeKey), ProbeSubkey);
  for (SeenValue& v : key->values) {
    if (SameName(v.name, ProbeValue)) {
      v.type = REG_BINARY;
      v.data = data;
      return;
    }
  }
  key->values.push_back(SeenValue{ProbeValue, REG_BINARY, data});
}

bool WriteProbe(const std::string& data) {
  HKEY key = nullptr;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "Fuzz\\Probe", &key) != ERROR_SUCCESS) return false;
  LONG r = RegSetValueExA(key, ProbeValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  return r == ERROR_SUCCESS;
}

bool HasKnownHeader(const Bytes& file) {
  const std::string text(file.begin(), file.end());
  for (const char* header : {"REGEDIT4\n", "REGEDIT4\r\n", "QUILLSTAVE HIVE 1\n"})
    if (StartsWith(text, header)) return true;
  return false;
}

std::string Check(const std::string& folder, const Bytes& file) {
  const std::string hive = folder + "/settings.reg";
  WriteBytes(hive, file);
  SetRegistryFolder(folder.c_str());
  std::string why;
  SeenKey before, again, after, last;
  if (!WalkHive(&before, &why)) return "first read: " + why;
  if (!WalkHive(&again, &why)) return "second read: " + why;
  if (again != before) return "a second read differs from the first";

  const std::string probe(file.begin(), file.begin() + static_cast<long>(file.size() < ProbeBytes ? file.size() : ProbeBytes));
  if (!WriteProbe(probe)) return "a write into a writable folder failed";
  std::vector<std::string> kept;
  for (const std::string& name : ListFolder(folder))
    if (StartsWith(name, DamagedPrefix)) kept.push_back(name);
  SeenKey expected = before;
  if (kept.size() > 1) return "more than one copy kept";
  if (kept.size() == 1) {
    if (ReadBytes(folder + "/" + kept[0]) != file) return "the copy kept is not the file as it was";
    if (before != SeenKey{}) return "a file that was read was moved aside";
    expected = SeenKey{};
  } else if (!HasKnownHeader(file)) {
    return "a file without a known first line was replaced without a copy";
  }
  ApplyProbe(&expected, probe);
  if (!WalkHive(&after, &why)) return "read after the write: " + why;
  if (after != expected) return "the hive read after the write is not the one before with the change";

  const Bytes written = ReadBytes(hive);
  SetRegistryFolder(folder.c_str());
  if (!WriteProbe(probe)) return "writing the same value again failed";
  if (ReadBytes(hive) != written) return "the text form is not stable: written again, it differs";
  if (!WalkHive(&last, &why)) return "last read: " + why;
  if (last != after) return "the text form written does not read back as it was";
  return "";
}

}  // namespace

std::string CheckHiveFile(const std::string& folder, const Bytes& file) {
  EmptyFolder(folder);
  std::string why = Check(folder, file);
  SetRegistryFolder(nullptr);
  return why;
}
