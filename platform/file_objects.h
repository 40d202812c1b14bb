// What the file layer's handles point to, and the error bookkeeping its parts share.
#pragma once
#include <sys/stat.h>

#include "platform/file_stamp.h"
#include "platform/types.h"

// What a HANDLE of the file layer points to.
struct FileObject {
  int fd;  // the open file or folder
};

// Records error as this thread's last error; FALSE.
BOOL Fail(DWORD error);
// The error code of an errno value.
DWORD ErrorFromErrno(int e);
// Fail with the code of errno.
BOOL FailErrno();
// This thread's last error, as Fail recorded it.
DWORD LastFileError();
// The descriptor behind a file handle, or -1.
int FdOf(HANDLE h);
// A handle for an open descriptor (which it then owns); INVALID_HANDLE_VALUE, the descriptor closed, without memory.
HANDLE NewFileObject(int fd);
// Frees a handle's record; its descriptor is the caller's to close.
void FreeFileObject(HANDLE h);
// The folder part of a path into out ("." when it has none); false when it does not fit.
bool FolderOf(const char* path, char* out, size_t size);
// The stamp of a file as stat found it.
FileStamp StampOf(const struct stat& st);
// Whether a file is still as stamped: the same file, of the same size, last changed at the same moment.
bool Unchanged(const FileStamp& was, const FileStamp& now);
