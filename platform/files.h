// Files and folders over POSIX: the calls the converter, the list and the settings make.
// Paths use "/" as separator. Share mode 0 takes an exclusive advisory lock (OFD) for
// the life of the handle, so two of our processes never hold the same file.
#pragma once
#include "platform/types.h"

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// One entry of a folder search.
struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;  // FILE_ATTRIBUTE_DIRECTORY for folders (links followed), else NORMAL
  char cFileName[MAX_PATH];  // the entry's name, without its folder
};

// Identity of a file or folder, links followed.
struct FileIdentity {
  uint64_t device;  // the file system it lives on
  uint64_t inode;  // the file within that file system
};

// Opens a regular file; FIFOs and devices are refused without blocking. Returns INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileA(const char* path, DWORD access, DWORD shareMode, void* security, DWORD disposition,
                   DWORD attributes, HANDLE templateFile);
// Reads up to count bytes, as many as the file holds; *done receives the count read.
BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* done, void* overlapped);
// Writes count bytes; fails unless every byte was written.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* done, void* overlapped);
// The file's size: low 32 bits as result, high 32 bits into *high when given.
DWORD GetFileSize(HANDLE file, DWORD* high);
// Flushes the file's data to the disk.
BOOL FlushFileBuffers(HANDLE file);
// Closes a handle from CreateFileA and drops its lock.
BOOL CloseHandle(HANDLE file);
// FILE_ATTRIBUTE_* of a path (links followed), or INVALID_FILE_ATTRIBUTES.
DWORD GetFileAttributesA(const char* path);
// Identity of the file or folder a path names, links followed; 0 when it cannot be had.
BOOL GetFileIdentityA(const char* path, FileIdentity* id);
// Starts a search of "folder/*.*" (any pattern after the last "/" means every entry). "." and ".." are yielded.
HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data);
// Next entry of a search; FALSE when none is left.
BOOL FindNextFileA(HANDLE search, WIN32_FIND_DATAA* data);
// Ends a search.
BOOL FindClose(HANDLE search);
// Creates one folder (the last level of the path).
BOOL CreateDirectoryA(const char* path, void* security);
// Renames over an existing file; with MOVEFILE_WRITE_THROUGH the folder entry is flushed to disk too.
BOOL MoveFileExA(const char* from, const char* to, DWORD flags);
// Removes a file.
BOOL DeleteFileA(const char* path);
// The error of the last failed call of this thread.
DWORD GetLastError();

// Safe replacement of a file: the new content goes to a temporary file in the target's folder. On
// commit an existing target is replaced by flushing the temporary and renaming it over the target;
// a new one is the temporary, unnamed until then, linked under the target's name. Links are followed
// to the real target; its permissions are kept. Failure at any step leaves the target as it was.
struct ReplaceFile {
  HANDLE temp;  // the temporary file, open for writing
  HANDLE targetLock;  // the existing target held open and locked until commit, or INVALID_HANDLE_VALUE
  char target[4096];  // the resolved path that will be replaced
  char tempPath[4096];  // the temporary file's path; empty for an anonymous one
  bool anonymous;  // a new target: the temporary has no name until it is linked as the target
};
// Checks the target can be replaced (regular, writable, not locked) and opens the temporary in its folder,
// which must exist; a target that does not exist yet gets newMode as its permissions (0: the usual ones).
BOOL BeginReplaceFile(ReplaceFile* replace, const char* path, unsigned newMode = 0);
// Flushes the temporary file, renames it over the target and flushes the folder; on failure removes it.
BOOL CommitReplaceFile(ReplaceFile* replace);
// Drops the temporary file; the target stays untouched.
void AbortReplaceFile(ReplaceFile* replace);

// Asks for huge pages behind a large buffer (a whole song, an output track), sparing thousands of page faults.
void AdviseLargeBuffer(void* buffer, size_t size);

// Copies a path into out (size bytes); refuses (false, out untouched) when it does not fit, since a cut path names another file.
bool CopyPathOrRefuse(char* out, size_t size, const char* path);
// Copies a path into out (size bytes), cut to fit; only for paths already known to fit, or texts shown, not opened.
void CopyPathCut(char* out, size_t size, const char* path);

// Test seam: every system call of the file and registry layers, by kind, can be made to fail.
enum class FileFault { Open, Read, Write, Flush, Close, Rename, Link, Lock, Stat, Remove, MakeFolder, List, Map };
constexpr int FileFaultKinds = 13;
// Arms a fault: the nth call of the kind from now (1 = the next) fails with error (an errno; 0: the kind's usual one).
void SetFileFault(FileFault kind, int n, int error = 0);
// Disarms every fault.
void ClearFileFaults();
