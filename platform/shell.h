// The shell's calls: files dropped on a window, and the folder browser.
#pragma once
#include "platform/window.h"

// A drop of paths, handed to WM_DROPFILES as wParam.
struct DropRecord;
typedef DropRecord* HDROP;

// Folder browser flags.
constexpr UINT BIF_RETURNONLYFSDIRS = 0x0001;
constexpr UINT BIF_DONTGOBELOWDOMAIN = 0x0002;

// The item the folder browser returns, released with CoTaskMemFree.
struct ItemIdList;
typedef ItemIdList* PIDLIST_ABSOLUTE;

// What the folder browser is given.
struct BROWSEINFOA {
  HWND hwndOwner;  // owner window
  PIDLIST_ABSOLUTE pidlRoot;  // root item, null for the whole namespace
  char* pszDisplayName;  // receives the chosen folder's name (MAX_PATH bytes)
  const char* lpszTitle;  // text shown above the tree
  UINT ulFlags;  // BIF_* flags
  void* lpfn;  // callback, unused: null
  LPARAM lParam;  // callback parameter, unused: 0
  int iImage;  // out: the folder's image index
};

// Starts or stops a window's acceptance of dropped files.
void DragAcceptFiles(HWND window, BOOL accept);
// Whether a window accepts dropped files.
BOOL AcceptsDroppedFiles(HWND window);
// With index 0xFFFFFFFF the number of paths; else copies path index (at most size - 1 characters) and gives its length.
UINT DragQueryFileA(HDROP drop, UINT index, char* path, UINT size);
// Releases a drop.
void DragFinish(HDROP drop);
// Makes a drop of paths (backends); it is released by DragFinish.
HDROP CreateDrop(const std::vector<const char*>& paths);
// Runs the folder browser; the chosen folder's item, or null when cancelled.
PIDLIST_ABSOLUTE SHBrowseForFolderA(BROWSEINFOA* info);
// Copies an item's file-system path into path (MAX_PATH bytes); FALSE when it has none or it would not fit.
BOOL SHGetPathFromIDListA(PIDLIST_ABSOLUTE item, char* path);
// Releases what the shell allocated.
void CoTaskMemFree(void* memory);
