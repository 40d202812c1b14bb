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
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x40;  // found in a search: neither a file nor a folder (FIFO, device, socket, dangling link)
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;  // found in a search: a link, shown as what it points to
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// One entry of a folder search.
struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;  // DIRECTORY, NORMAL (a regular file) or DEVICE, as links point; REPARSE_POINT added for a link
  char cFileName[MAX_PATH];  // the entry's name, without its folder
  uint64_t fileDevice;  // with fileIndex, which file it is (for a link, the file it points to)
  uint64_t fileIndex;  // the file's inode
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
// Writes count bytes at offset, leaving the file position alone; fails unless every byte was written.
BOOL WriteFileAt(HANDLE file, const void* buffer, DWORD count, uint64_t offset);
// The file's size: low 32 bits as result, high 32 bits into *high when given.
DWORD GetFileSize(HANDLE file, DWORD* high);
// Starts writing a range of the file to the disk without waiting, so that a later flush has less to wait for.
void StartFlushingFile(HANDLE file, uint64_t offset, uint64_t count);
// Flushes the file's data to the disk.
BOOL FlushFileBuffers(HANDLE file);
// Closes a handle from CreateFileA and drops its lock.
BOOL CloseHandle(HANDLE file);
// FILE_ATTRIBUTE_* of a path (links followed), or INVALID_FILE_ATTRIBUTES.
DWORD GetFileAttributesA(const char* path);
// Identity of the file or folder a path names, links followed; 0 when it cannot be had.
BOOL GetFileIdentityA(const char* path, FileIdentity* id);
// Starts a search of "folder/*.*" (any pattern after the last "/" means every entry). "." and ".." are yielded.
// Fails with ERROR_FILE_NOT_FOUND for an empty listing, else with the error of the folder's open.
HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data);
// Next entry of a search; FALSE when none is left (ERROR_NO_MORE_FILES) or the listing failed (its error).
BOOL FindNextFileA(HANDLE search, WIN32_FIND_DATAA* data);
// Ends a search.
BOOL FindClose(HANDLE search);
// Creates one folder (the last level of the path).
BOOL CreateDirectoryA(const char* path, void* security);
// Renames over an existing file; with MOVEFILE_WRITE_THROUGH the folder entry is flushed to disk too.
BOOL MoveFileExA(const char* from, const char* to, DWORD flags);
// Removes a file.
BOOL DeleteFileA(const char* path);
// Copies the current folder into path (size bytes); its length, or 0 when it does not fit or cannot be had.
DWORD GetCurrentDirectoryA(DWORD size, char* path);
// How many processors this process may run on.
int GetActiveProcessorCount();
// How many files this process may hold open at once, after raising its own limit as far as it may.
int OpenFileAllowance();
// The error of the last failed call of this thread.
DWORD GetLastError();

// What a file was when it was looked at: which file, how big, when last changed.
struct FileStamp {
  uint64_t device;  // the file system it lives on
  uint64_t inode;  // the file within that file system
  uint64_t size;  // its size in bytes
  int64_t modified;  // its modification time in nanoseconds
};

// A file open for reading: its first bytes read at once, the whole of it on request (read into
// memory when small, mapped read-only when large), with the stamp it had when opened.
struct SourceFile {
  const uint8_t* bytes;  // the whole file once available, else null (also for an empty file)
  uint64_t size;  // its size when opened
  FileStamp stamp;  // the file as opened
  const uint8_t* head;  // its first headSize bytes
  uint32_t headSize;  // how many bytes head holds: the whole file when small, a piece of it otherwise
  uint8_t* buffer;  // the memory head (and a small file's bytes) live in, owned
  bool mapped;  // bytes is a mapping of the file
  int fd;  // the open file until it is mapped, else -1
};
// Opens a regular file for reading and reads its first bytes; FALSE with the reason in GetLastError():
// missing (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND), not a file or not readable (ERROR_ACCESS_DENIED,
// ERROR_READ_FAULT), being replaced by another of our processes (ERROR_SHARING_VIOLATION), no memory.
BOOL OpenSourceFile(const char* path, SourceFile* file);
// Makes the whole file available in bytes (mapping a large one); FALSE without memory, or for a file of
// 4 GiB or more (ERROR_FILE_TOO_LARGE).
BOOL MapSourceFile(SourceFile* file);
// Runs body(context) with reads of the mapping guarded: should the file shrink under it, the read
// ends body at once instead of the process, and the result is FALSE. The body must hold no lock
// and own nothing that context does not reach, since it may be left at any point.
BOOL ReadGuarded(const SourceFile* file, void (*body)(void* context), void* context);
// Unmaps and closes a source; it may be closed again.
void CloseSourceFile(SourceFile* file);

// How a replacement treats the file its content was made from.
enum ReplaceFlags : unsigned {
  ReplaceTargetIsSource = 1,  // the target is the source: held from now, replaced only if it is unchanged at commit
  ReplaceRefuseSource = 2,  // the target must not turn out to be the source (a copy elsewhere was asked for)
  ReplaceNewOnly = 4,  // an existing target is left as it is: the commit fails with ERROR_FILE_EXISTS
};

// Safe replacement of a file: the new content goes to a temporary file of the target's folder, with
// no name (or a name unique to the job where the file system has no anonymous files), locked from
// its creation until after it took the target's place. Commit makes the content durable, then
// links it under the target's name or, for an existing target, renames it over the target, and
// flushes the folder. Links are followed to the real target, whose permissions are kept. Failure
// at any step, or a target that changed, leaves the target as it was.
struct ReplaceFile {
  HANDLE temp;  // the temporary file, open for writing
  FileStamp tempStamp;  // the temporary's identity: the target's once committed
  HANDLE targetLock;  // an existing target held and locked from begin to commit, or INVALID_HANDLE_VALUE
  FileStamp source;  // the file the content was made from (all zero: none)
  unsigned flags;  // ReplaceFlags
  unsigned newMode;  // permissions of a new target (0: the usual ones)
  char* target;  // the path that will be replaced, links followed where known; owned
  char tempName[64];  // the temporary's name in the target's folder once it has one, else empty
  char replacedName[64];  // the name the replaced file took in the swap, until it is removed, else empty
};
// Why a commit refused an existing target it met: decides whether it may be replaced.
typedef bool (*ReplaceCheck)(void* context, int index, const FileStamp* target);
// Opens the temporary in the target's folder, which must exist; a link is followed now, to the folder
// of the file it names. Only with ReplaceTargetIsSource is the target held and checked against source
// now; otherwise it is met at commit.
BOOL BeginReplaceFile(ReplaceFile* replace, const char* path, unsigned newMode = 0, const FileStamp* source = nullptr,
                      unsigned flags = 0);
// Puts one replacement in place at once; FALSE (GetLastError) when it could not, the target as it was.
BOOL CommitReplaceFile(ReplaceFile* replace);
// Puts replacements in place together: their content made durable first (one flush per file system),
// then each linked or renamed, then each folder flushed once. errors[i] receives ERROR_SUCCESS or why
// the ith failed: ERROR_FILE_CHANGED for a target that changed since begin, ERROR_ALREADY_EXISTS for
// one that check (may be null) refused, else the failing call's error. Every record is finished.
void CommitReplaceFiles(ReplaceFile* const* list, int count, ReplaceCheck check, void* context, DWORD* errors);
// Whether a name is one that replacements give their temporaries, which walks pass over.
bool IsReplaceTemporary(const char* name);
// Removes from a folder the temporaries of runs that died: those no live process holds locked.
// Replacements do so once per folder and process by themselves.
void SweepTemporaries(const char* folder);
// How many old files that group commits replaced may be open at once, waiting to be closed.
constexpr int MostLateCloses = 64;
// Waits until the old files that group commits replaced are closed (and so freed by the system).
void WaitForLateCloses();
// Drops the temporary; the target stays untouched. Safe on a finished record.
void AbortReplaceFile(ReplaceFile* replace);

// Asks for huge pages behind a large buffer, sparing thousands of page faults.
void AdviseLargeBuffer(void* buffer, size_t size);

// Copies a path into out (size bytes), cut to fit; only for paths already known to fit, or texts shown, not opened.
void CopyPathCut(char* out, size_t size, const char* path);

// Test seam: every system call of the file and registry layers, by kind, can be made to fail.
enum class FileFault { Open, Read, Write, Flush, Close, Rename, Link, Lock, Stat, Remove, MakeFolder, List, Map };
constexpr int FileFaultKinds = 13;
// Arms a fault: the nth call of the kind from now (1 = the next) fails with error (an errno; 0: the kind's usual one).
void SetFileFault(FileFault kind, int n, int error = 0);
// Disarms every fault.
void ClearFileFaults();
