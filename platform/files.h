// Files and folders over POSIX: the calls the converter, the list and the settings make.
// Paths use "/" as separator. Share mode 0 takes an exclusive advisory lock (OFD) for
// the life of the handle, so two of our processes never hold the same file.
#pragma once
#include "platform/file_stamp.h"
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

// Opens a regular file; FIFOs and devices are refused without blocking. Returns INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileA(const char* path, DWORD access, DWORD shareMode, void* security, DWORD disposition,
                   DWORD attributes, HANDLE templateFile);
// Reads up to count bytes, as many as the file holds; *done receives the count read.
BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* done, void* overlapped);
// Writes count bytes; fails unless every byte was written.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* done, void* overlapped);
// One piece of bytes of a vectored write.
struct FilePiece {
  const void* bytes;  // where they are
  uint64_t count;  // how many
};
// Writes the pieces in order at the file's position, all of them or fails.
BOOL WriteFilePieces(HANDLE file, const FilePiece* pieces, int count);
// Writes count bytes at offset, leaving the file position alone; fails unless every byte was written.
BOOL WriteFileAt(HANDLE file, const void* buffer, DWORD count, uint64_t offset);
// The file's size: low 32 bits as result, high 32 bits into *high when given.
DWORD GetFileSize(HANDLE file, DWORD* high);
// Starts writing a range of the file to the disk without waiting, so that a later flush has less to wait for.
void StartFlushingFile(HANDLE file, uint64_t offset, uint64_t count);
// Flushes the file's data to the disk.
BOOL FlushFileBuffers(HANDLE file);
// A file's flush run behind its writes, on the process's flusher thread.
struct BehindFlush;
// Makes the flusher's threads, and the file's record of its flush behind, ahead of its first flush; FALSE only without a handle.
BOOL PrepareFlushBehind(HANDLE file, BehindFlush** flush);
// Starts flushing the file so far on the flusher thread (again once the running flush ends; not while another file's runs); FALSE (GetLastError) when an earlier one failed.
BOOL FlushBehind(HANDLE file, BehindFlush** flush);
// Starts writing a range just written to a file flushed behind its writes to the disk, on the flusher's side, without waiting.
void StartFlushingBehind(BehindFlush* flush, uint64_t offset, uint64_t count);
// Lets no round of the file's flush behind, nor start of its writeback, follow those running (null: none): the flush that follows takes the rest.
void CeaseFlushBehind(BehindFlush* flush);
// Waits for the file's flush behind to end and frees it (*flush null after); FALSE (GetLastError) when one failed.
BOOL EndFlushBehind(BehindFlush** flush);
// Closes a handle from CreateFileA and drops its lock.
BOOL CloseHandle(HANDLE file);
// FILE_ATTRIBUTE_* of a path (links followed), or INVALID_FILE_ATTRIBUTES.
DWORD GetFileAttributesA(const char* path);
// Identity of the file or folder a path names, links followed; 0 when it cannot be had.
BOOL GetFileIdentityA(const char* path, FileIdentity* id);
// The stamp of the file a path names, links followed; 0 when it cannot be had.
BOOL GetFileStampA(const char* path, FileStamp* stamp);
// Creates one folder (the last level of the path).
BOOL CreateDirectoryA(const char* path, void* security);
// Removes a file.
BOOL DeleteFileA(const char* path);
// Copies the current folder into path (size bytes); its length, or 0 when it does not fit or cannot be had.
DWORD GetCurrentDirectoryA(DWORD size, char* path);
// The absolute form of path into out (size bytes), as opening it would resolve it: the links of the
// folders that exist resolved, the rest as written without empty and "." parts; its length, or 0.
DWORD GetResolvedPathA(const char* path, char* out, DWORD size);
// How many processors this process may run on.
int GetActiveProcessorCount();
// How many files this process may hold open at once, after raising its own limit as far as it may.
int OpenFileAllowance();
// The error of the last failed call of this thread.
DWORD GetLastError();

// Asks for huge pages behind a large buffer, sparing thousands of page faults.
void AdviseLargeBuffer(void* buffer, size_t size);

// Copies a path into out (size bytes), cut to fit; only for paths already known to fit, or texts shown, not opened.
void CopyPathCut(char* out, size_t size, const char* path);
