// Dropped files and the folder browser.
#include "platform/shell.h"

#include <cstring>
#include <string>

#include "platform/backend.h"
#include "platform/window_state.h"

// Carries dropped paths to a window and a browsed folder's path to its caller, each in a heap
// record behind a handle. UserDropFiles wraps paths in a drop and sends it with WM_DROPFILES; the
// receiver reads it through DragQueryFileA and ends it with DragFinish. The browser's item is read
// by SHGetPathFromIDListA and ended by CoTaskMemFree.
struct DropRecord {
  std::vector<std::string> paths;  // the dropped paths, in the order the drop lists them
};

struct ItemIdList {
  std::string path;  // the folder's file-system path
};

void DragAcceptFiles(HWND window, BOOL accept) {
  if (!IsWindow(window)) return;
  window->acceptsDrops = accept != FALSE;
  BackendWindowChanged(window);
}

BOOL AcceptsDroppedFiles(HWND window) { return IsWindow(window) && window->acceptsDrops ? TRUE : FALSE; }

UINT DragQueryFileA(HDROP drop, UINT index, char* path, UINT size) {
  if (drop == nullptr) return 0;
  if (index == 0xFFFFFFFFu) return static_cast<UINT>(drop->paths.size());
  if (index >= drop->paths.size()) return 0;
  const std::string& p = drop->paths[index];
  // The terminator is not counted, so a caller sizing its buffer from this must add one.
  if (path == nullptr || size == 0) return static_cast<UINT>(p.size());
  // Size is at least 1 here, so size - 1 cannot wrap; a 10-character path with size 8 copies and
  // returns 7.
  size_t n = std::min(p.size(), static_cast<size_t>(size - 1));
  memcpy(path, p.data(), n);
  path[n] = 0;
  return static_cast<UINT>(n);
}

void DragFinish(HDROP drop) { delete drop; }

HDROP CreateDrop(const std::vector<const char*>& paths) {
  HDROP drop = new DropRecord;
  // A null entry becomes an empty path, so the later indexes still match the caller's list.
  for (const char* p : paths) drop->paths.push_back(p != nullptr ? p : "");
  return drop;
}

PIDLIST_ABSOLUTE SHBrowseForFolderA(BROWSEINFOA* info) {
  if (info == nullptr) return nullptr;
  std::string path;
  if (!BackendBrowseForFolder(info->hwndOwner, info->lpszTitle, info->ulFlags, &path)) return nullptr;
  if (info->pszDisplayName != nullptr) {
    size_t slash = path.rfind('/');
    // "/music/old" gives "old"; a path with no slash or ending in one, such as "/", is kept whole.
    std::string name = slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
    size_t n = std::min(name.size(), static_cast<size_t>(MAX_PATH - 1));
    memcpy(info->pszDisplayName, name.data(), n);
    info->pszDisplayName[n] = 0;
  }
  return new ItemIdList{path};
}

BOOL SHGetPathFromIDListA(PIDLIST_ABSOLUTE item, char* path) {
  if (item == nullptr || path == nullptr) return FALSE;
  // A path cut to fit would name another folder.
  if (item->path.size() >= static_cast<size_t>(MAX_PATH)) return FALSE;
  memcpy(path, item->path.c_str(), item->path.size() + 1);
  return TRUE;
}

// The cast is unchecked, so only an item from SHBrowseForFolderA, or null, may be passed.
void CoTaskMemFree(void* memory) { delete static_cast<ItemIdList*>(memory); }

int UserDropFiles(HWND dialog, const std::vector<const char*>& paths) {
  if (!AcceptsDroppedFiles(dialog)) return 0;
  // The drop is not released here: ownership goes with the message, and 1 says only that it was
  // sent.
  SendMessageA(dialog, WM_DROPFILES, reinterpret_cast<WPARAM>(CreateDrop(paths)), 0);
  return 1;
}
