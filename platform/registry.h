// The registry over one hive file in the user's configuration folder ($XDG_CONFIG_HOME when it is
// absolute, else $HOME/.config, else the password database's home, then quillstave/). Without an
// absolute folder there are no settings: reads find nothing and changes are refused. The machine-wide
// hive is the user's own here, so settings persist without root. The file is text in the form of a
// registry export; it is parsed once and read again only when it changed. Every change is made under
// a lock on a fresh read of the file and lands whole, by a flushed temporary file renamed over the
// hive. A file that cannot be used is kept under another name before a change replaces it. Calls come
// from one thread.
#pragma once
#include "platform/types.h"

struct RegistryKey;
typedef RegistryKey* HKEY;

// The one predefined key: the hive's root.
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))

// Access masks.
constexpr DWORD KEY_QUERY_VALUE = 0x0001;
constexpr DWORD KEY_SET_VALUE = 0x0002;
constexpr DWORD KEY_CREATE_SUB_KEY = 0x0004;
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_WRITE = 0x20006;

// Value type codes.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

// Limits of the hive: a file beyond them is not used, a change beyond them is refused.
constexpr size_t MaxKeyNameLength = 255;  // bytes of one key name, one level of a path
constexpr size_t MaxKeyDepth = 512;  // levels of a key path below the root
constexpr size_t MaxValueNameLength = 16383;  // bytes of a value name
constexpr size_t MaxValueSize = size_t{1} << 20;  // bytes of a value's data
constexpr size_t MaxHiveKeys = size_t{1} << 17;  // keys of the hive, the root included
constexpr size_t MaxHiveValues = size_t{1} << 18;  // values of the hive
constexpr size_t MaxHiveFileSize = size_t{16} << 20;  // bytes of the hive file, as read and as written

// Registry results besides the common error codes.
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_KEY_DELETED = 1018;

// Opens a key below parent (a null or empty path opens parent itself); 0 on success.
LONG RegOpenKeyExA(HKEY parent, const char* subKey, DWORD options, DWORD access, HKEY* result);
// Opens a key below parent, creating it and any missing key on its path; 0 on success. Key names hold
// no control characters.
LONG RegCreateKeyA(HKEY parent, const char* subKey, HKEY* result);
// Creates or replaces a value; a name with control characters or beyond the limits is refused.
LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
// Reads a value: *size in is the buffer's size, out the bytes delivered; ERROR_MORE_DATA when it does not fit.
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
// Name of the value at index; *nameLength in is the buffer's size, out the name's length.
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* dataSize);
// Name of the direct subkey at index, as RegEnumValueA.
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved, char* className,
                   DWORD* classLength, void* lastWriteTime);
// Removes a value.
LONG RegDeleteValueA(HKEY key, const char* name);
// Removes a subkey that has no subkeys of its own.
LONG RegDeleteKeyA(HKEY key, const char* subKey);
// Releases a key handle.
LONG RegCloseKey(HKEY key);

// Points the layer at another folder for its hive (tests; not absolute: none); null goes back to the
// user's configuration folder. Either way the hive is read afresh.
void SetRegistryFolder(const char* folder);
// The path of the hive file in use; empty when there is no configuration folder.
const char* RegistryHivePath();
