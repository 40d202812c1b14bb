// The conversion list: one entry per file to convert, each owning a ListItem as its item data.
#pragma once
#include "platform/file_stamp.h"
#include "platform/shell.h"

// One entry's pair of paths.
struct ListItem {
  char source[MAX_PATH];  // the file to convert
  char destination[MAX_PATH];  // the file to write (ignored in one-folder mode)
  FileIdentity listed;  // with walked, the file a walk of a dropped folder found at source
  bool walked;  // the source was found by a walk: it must still be the file listed when converted
};

// Creates an entry for the pair at position (-1: the end), showing the source's file name, and selects it; 1 when made.
int InsertListItem(HWND list, const char* source, const char* destination, int position);
// Appends an entry for every file of folder (with recurse, of every subfolder too), destination = source; 1.
int AddFolderToList(HWND list, const char* folder, int recurse);
// Releases the ListItem of every entry, last to first; the entries stay.
void FreeListItems(HWND list);
// Any notification of the list: the selected entry's paths into the source and destination fields.
INT_PTR OnConversionListNotify(HWND dialog);
// Appends the pair in the source and destination fields.
INT_PTR OnAddToList(HWND dialog);
// Replaces the selected entry with the pair in the fields, at its position.
INT_PTR OnModifyItem(HWND dialog);
// Removes the selected entry.
INT_PTR OnDeleteItem(HWND dialog);
// Empties the list once the user confirms.
INT_PTR OnClearList(HWND dialog);
// Appends the dropped files and folder trees, from the drop's last path to its first.
INT_PTR OnDropFiles(HWND dialog, HDROP drop);
