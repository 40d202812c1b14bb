// The settings store: typed values in sections (subkeys) below one root key of the registry.
// Every operation opens the key it needs, does one thing and closes it again.
#pragma once
#include <cstdint>

#include "platform/registry.h"

// Size of the key path buffers: 503 characters and the terminator.
constexpr int SettingsPathSize = 504;

// Sets the root key path below HKEY_LOCAL_MACHINE; 0 (and the root unchanged) when it would not fit.
int SetSettingsRoot(const char* path);
// Creates the root key when missing; 1 when it exists afterwards.
int EnsureSettingsRoot();
// Stores a 32-bit integer as REG_DWORD; 1 when stored.
int WriteSettingInt(const char* section, const char* name, int32_t value);
// Stores a text as REG_SZ with its terminator (a null text: zero bytes); 1 when stored.
int WriteSettingString(const char* section, const char* name, const char* text);
// Stores bytes of a type; a null name clears the section instead and gives 1.
int WriteSetting(const char* section, const char* name, DWORD type, const void* data, DWORD size);
// Reads an integer into *out after placing the default there; the type code read, or 0.
int ReadSettingInt(const char* section, const char* name, int32_t defaultValue, int32_t* out);
// Reads a text into out (size bytes) after placing the default (null: empty) there; the type code read, or 0.
int ReadSettingString(const char* section, const char* name, const char* defaultText, char* out, DWORD size);
// As ReadSettingString: the default is a text, cut to fit.
int ReadSetting(const char* section, const char* name, const char* defaultText, void* out, DWORD size);
// Composes the section's key path ("root\section", or the root for a null or empty section); null when too long.
const char* BuildSectionPath(const char* section);
// Deletes every value and every direct subkey of a key; entries that cannot be deleted are skipped. Always 1.
int ClearSection(const char* path);
