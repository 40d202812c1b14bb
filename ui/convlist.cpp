// The conversion list.
#include "ui/convlist.h"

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

// Every file a dropped folder holds is listed, as is a folder there that could not be listed:
// converting it then tells why. A path that is not there adds nothing; paths too long for an
// entry, and links (to files or folders), are left out.
void InsertFound(void* list, const char* path, WalkFind what, const FileIdentity*, DWORD error) {
  const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  if (what == WalkFind::File || (what == WalkFind::Unlisted && !missing)) InsertListItem(static_cast<HWND>(list), path, path, -1);
}

}  // namespace

int InsertListItem(HWND list, const char* source, const char* destination, int position) {
  ListItem* item = static_cast<ListItem*>(malloc(sizeof(ListItem)));
  if (item == nullptr) return 0;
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

int AddFolderToList(HWND list, const char* folder, int recurse) {
  WalkFolder(folder, recurse, MAX_PATH, 0, InsertFound, list);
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
  HWND list = ListOf(dialog);
  const UINT count = DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0);
  for (UINT i = count; i-- > 0;) {
    // A path cut to fit its field would name another file: it is left out.
    if (DragQueryFileA(drop, i, nullptr, 0) >= static_cast<UINT>(MAX_PATH)) continue;
    char path[MAX_PATH];
    DragQueryFileA(drop, i, path, sizeof path);
    if ((GetFileAttributesA(path) & FILE_ATTRIBUTE_DIRECTORY) != 0) AddFolderToList(list, path, 1);
    else InsertListItem(list, path, path, -1);
  }
  DragFinish(drop);
  return FALSE;
}
