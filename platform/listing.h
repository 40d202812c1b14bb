// Folders held open for walks: each opened by its descriptor beneath the folder it was listed in,
// never through a link, and only while it is still the folder that was listed; their entries as
// they are, links not followed. Held folders are closed with CloseHandle.
#pragma once
#include "platform/file_stamp.h"
#include "platform/types.h"

// What an entry of a folder is, looked at without following a link.
enum class EntryKind {
  File,  // a regular file
  Folder,  // a folder
  Link,  // a symbolic link, to whatever it points to
  Other,  // a FIFO, device or socket
};

// Hears one entry of a folder: its name, what it is, which file it is.
typedef void (*EntryHeard)(void* context, const char* name, EntryKind kind, const FileIdentity* id);

// Opens a folder by its path, links followed (a folder the user names is taken as named), its
// identity into *id; INVALID_HANDLE_VALUE with the reason in GetLastError().
HANDLE OpenFolder(const char* path, FileIdentity* id);
// Opens the entry name of an open folder as a folder, never through a link, and only while it is
// the folder expected: ERROR_FILE_CHANGED when another took its name since it was listed.
HANDLE OpenFolderBelow(HANDLE folder, const char* name, const FileIdentity* expected);
// Tells every entry of an open folder ("." and ".." left out) in the order the system keeps them;
// FALSE, with the reason in GetLastError(), when the listing failed (after the entries heard).
BOOL ListFolderEntries(HANDLE folder, EntryHeard heard, void* context);
// Reads up to size first bytes of a regular file of an open folder, opened never through a link,
// and only while it is the file expected, and the file's whole size into *fileSize; the count
// read, or -1 with the reason in GetLastError().
int ReadFileHeadBelow(HANDLE folder, const char* name, const FileIdentity* expected, void* buffer, DWORD size, uint64_t* fileSize);
// Whether two identities name the same file.
bool IsSameFile(const FileIdentity* a, const FileIdentity* b);
