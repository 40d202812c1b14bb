// The conversion list.
#include "ui/convlist.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/convert.h"
#include "engine/folders.h"
#include "platform/files.h"
#include "ui/resources.h"

namespace {

HWND ListOf(HWND dialog) { return GetDlgItem(dialog, IDC_CONVERSION_LIST); }

ListItem* ItemAt(HWND list, LRESULT position) {
  LRESULT data = SendMessageA(list, LB_GETITEMDATA, static_cast<WPARAM>(position), 0);
  return data == LB_ERR ? nullptr : reinterpret_cast<ListItem*>(data);
}

// A list shown again once it has grown by this part of what it held when last shown, so that
// showing a fill of n entries costs in all about as much as showing the n entries once.
constexpr LRESULT GrowthShownDivisor = 2;
// The fewest entries a fill adds before the list is shown again.
constexpr LRESULT FewestEntriesShown = 256;

// A fill of the list with many entries: the list is held from the window while it grows, shown
// again at points of growth, and a request to stop is heard between entries.
struct Fill {
  HWND list;  // the list filled
  LRESULT shownAt;  // its count when it was last shown
};

Fill BeginFill(HWND list) {
  SendMessageA(list, WM_SETREDRAW, FALSE, 0);
  return {list, SendMessageA(list, LB_GETCOUNT, 0, 0)};
}

// Creates an entry as InsertListItem does, for a source a walk listed as the file listed when given.
int InsertItem(HWND list, const char* source, const char* destination, int position, const FileIdentity* listed);

// Appends an entry to a fill, for a file a walk listed when listed is given.
void AddToFill(Fill* fill, const char* source, const char* destination, const FileIdentity* listed = nullptr) {
  InsertItem(fill->list, source, destination, -1, listed);
  const LRESULT count = SendMessageA(fill->list, LB_GETCOUNT, 0, 0);
  if (count - fill->shownAt >= std::max(FewestEntriesShown, fill->shownAt / GrowthShownDivisor)) {
    SendMessageA(fill->list, WM_SETREDRAW, TRUE, 0);
    SendMessageA(fill->list, WM_SETREDRAW, FALSE, 0);
    fill->shownAt = count;
  }
  HandleStopRequests();
}

void EndFill(Fill* fill) { SendMessageA(fill->list, WM_SETREDRAW, TRUE, 0); }

// Every file a dropped folder holds is listed, as is a folder there that could not be listed:
// converting it then tells why. A path that is not there adds nothing; paths too long for an
// entry, and links (to files or folders), are left out.
void InsertFound(void* context, const char* path, WalkFind what, const FileIdentity* id, DWORD error) {
  Fill* fill = static_cast<Fill*>(context);
  const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  if (what == WalkFind::File) AddToFill(fill, path, path, id);
  else if (what == WalkFind::Unlisted && !missing) AddToFill(fill, path, path);
  else HandleStopRequests();
}

void AddFolderToFill(Fill* fill, const char* folder, int recurse) { WalkFolder(folder, recurse, MAX_PATH, 0, InsertFound, fill); }

}  // namespace

int InsertListItem(HWND list, const char* source, const char* destination, int position) {
  return InsertItem(list, source, destination, position, nullptr);
}

namespace {

int InsertItem(HWND list, const char* source, const char* destination, int position, const FileIdentity* listed) {
  ListItem* item = static_cast<ListItem*>(malloc(sizeof(ListItem)));
  if (item == nullptr) return 0;
  item->walked = listed != nullptr;
  item->listed = listed != nullptr ? *listed : FileIdentity{0, 0};
  // Every caller hands paths that fit: the fields take at most 259 characters, drops and walks skip longer ones.
  CopyPathCut(item->source, MAX_PATH, source);
  CopyPathCut(item->destination, MAX_PATH, destination);
  char text[MAX_PATH];
  FileNameFromPath(text, item->source);
  LRESULT at = SendMessageA(list, LB_INSERTSTRING, static_cast<WPARAM>(static_cast<intptr_t>(position)), reinterpret_cast<LPARAM>(text));
  if (at < 0) {
    free(item);
    return 0;
  }
  SendMessageA(list, LB_SETITEMDATA, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(item));
  SendMessageA(list, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
  return 1;
}

}  // namespace

int AddFolderToList(HWND list, const char* folder, int recurse) {
  Fill fill = BeginFill(list);
  AddFolderToFill(&fill, folder, recurse);
  EndFill(&fill);
  return 1;
}

void FreeListItems(HWND list) {
  for (LRESULT i = SendMessageA(list, LB_GETCOUNT, 0, 0) - 1; i >= 0; --i) {
    free(ItemAt(list, i));
    SendMessageA(list, LB_SETITEMDATA, static_cast<WPARAM>(i), 0);  // released: never released again
  }
}

INT_PTR OnConversionListNotify(HWND dialog) {
  HWND list = ListOf(dialog);
  LRESULT selected = SendMessageA(list, LB_GETCURSEL, 0, 0);
  if (selected < 0) return FALSE;
  const ListItem* item = ItemAt(list, selected);
  if (item == nullptr) return FALSE;
  SetDlgItemTextA(dialog, IDC_SOURCE, item->source);
  SetDlgItemTextA(dialog, IDC_DESTINATION, item->destination);
  return FALSE;
}

namespace {

// Reads the source and destination fields, at most 259 characters each.
void ReadFields(HWND dialog, char* source, char* destination) {
  GetDlgItemTextA(dialog, IDC_SOURCE, source, MAX_PATH);
  GetDlgItemTextA(dialog, IDC_DESTINATION, destination, MAX_PATH);
}

// Releases the selected entry's ListItem, leaving the entry; its position, or -1 with none selected.
LRESULT ReleaseSelectedItem(HWND list) {
  LRESULT selected = SendMessageA(list, LB_GETCURSEL, 0, 0);
  if (selected < 0) return -1;
  free(ItemAt(list, selected));
  SendMessageA(list, LB_SETITEMDATA, static_cast<WPARAM>(selected), 0);
  return selected;
}

}  // namespace

INT_PTR OnAddToList(HWND dialog) {
  char source[MAX_PATH], destination[MAX_PATH];
  ReadFields(dialog, source, destination);
  InsertListItem(ListOf(dialog), source, destination, -1);
  return FALSE;
}

INT_PTR OnModifyItem(HWND dialog) {
  HWND list = ListOf(dialog);
  LRESULT selected = ReleaseSelectedItem(list);
  if (selected < 0) return FALSE;
  char source[MAX_PATH], destination[MAX_PATH];
  ReadFields(dialog, source, destination);
  SendMessageA(list, LB_DELETESTRING, static_cast<WPARAM>(selected), 0);
  InsertListItem(list, source, destination, static_cast<int>(selected));
  return FALSE;
}

INT_PTR OnDeleteItem(HWND dialog) {
  HWND list = ListOf(dialog);
  LRESULT selected = ReleaseSelectedItem(list);
  if (selected >= 0) SendMessageA(list, LB_DELETESTRING, static_cast<WPARAM>(selected), 0);
  return FALSE;
}

INT_PTR OnClearList(HWND dialog) {
  if (MessageBoxA(dialog, "Are you sure you want to clear the list of MIDI files for conversion?", "Quillstave", MB_OKCANCEL) != IDOK)
    return FALSE;
  HWND list = ListOf(dialog);
  FreeListItems(list);
  SendMessageA(list, LB_RESETCONTENT, 0, 0);
  return FALSE;
}

INT_PTR OnDropFiles(HWND dialog, HDROP drop) {
  Fill fill = BeginFill(ListOf(dialog));
  const UINT count = DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0);
  for (UINT i = count; i-- > 0;) {
    // A path cut to fit its field would name another file: it is left out.
    if (DragQueryFileA(drop, i, nullptr, 0) >= static_cast<UINT>(MAX_PATH)) continue;
    char path[MAX_PATH];
    DragQueryFileA(drop, i, path, sizeof path);
    if ((GetFileAttributesA(path) & FILE_ATTRIBUTE_DIRECTORY) != 0) AddFolderToFill(&fill, path, 1);
    else AddToFill(&fill, path, path);
  }
  EndFill(&fill);
  DragFinish(drop);
  return FALSE;
}
