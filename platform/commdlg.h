// The Open and Save dialogs. A backend, chosen at link time, shows them: the headless one answers
// as a test scripts it, the window one asks the user.
#pragma once
#include "platform/window.h"

// Record flags.
constexpr DWORD OFN_READONLY = 0x00000001;
constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;  // ask before an existing file is replaced
constexpr DWORD OFN_HIDEREADONLY = 0x00000004;  // no read-only check box
constexpr DWORD OFN_NOCHANGEDIR = 0x00000008;  // the current directory is restored afterwards
constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;  // the chosen file's folder must exist
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;  // the chosen file must exist

// The size the record states for itself, as its callers have always passed it.
constexpr DWORD OPENFILENAME_SIZE = 76;

// What a dialog is given, and what it returns in it.
struct OPENFILENAMEA {
  DWORD lStructSize;  // OPENFILENAME_SIZE
  HWND hwndOwner;  // owner window, or null
  HINSTANCE hInstance;  // instance handle, or null
  const char* lpstrFilter;  // pairs of description and pattern texts, each ended by a zero, then one more zero
  char* lpstrCustomFilter;  // unused: null
  DWORD nMaxCustFilter;  // unused: 0
  DWORD nFilterIndex;  // 1-based index of the preselected filter
  char* lpstrFile;  // in: the initial file name; out: the chosen path
  DWORD nMaxFile;  // capacity of lpstrFile in bytes
  char* lpstrFileTitle;  // unused: null
  DWORD nMaxFileTitle;  // unused: 0
  const char* lpstrInitialDir;  // start directory, may be empty
  const char* lpstrTitle;  // caption, or null for the platform's own
  DWORD Flags;  // OFN_* flags
  WORD nFileOffset;  // out: offset of the file name in lpstrFile
  WORD nFileExtension;  // out: offset of the extension in lpstrFile
  const char* lpstrDefExt;  // default extension
  LPARAM lCustData;  // unused: 0
  void* lpfnHook;  // unused: null
  const char* lpTemplateName;  // unused: null
};

// Puts a chosen path into the record with its file-name and extension offsets (backends); FALSE when it does not fit.
BOOL StoreChosenFile(OPENFILENAMEA* record, const char* path);
// Runs the Open dialog; nonzero when the user chose a file, which is then in lpstrFile.
BOOL GetOpenFileNameA(OPENFILENAMEA* record);
// Runs the Save dialog; nonzero when the user chose a file.
BOOL GetSaveFileNameA(OPENFILENAMEA* record);
