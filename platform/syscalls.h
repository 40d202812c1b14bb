// The system calls of the file and registry layers. Every one of them goes through this seam, so a
// test can make any call fail as the system would (SetFileFault in files.h), and the advisory
// locks are taken in one place. Results and errno are those of the calls themselves.
#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/files.h"

// An advisory lock on a whole open file, held by its open file description across processes.
enum class LockKind { Shared, Exclusive, Unlock };

// open(2) of a path, relative to dir (AT_FDCWD: the current folder).
int SysOpen(const char* path, int flags, unsigned mode = 0, int dir = -100);
// read(2), retried on EINTR.
ssize_t SysRead(int fd, void* buffer, size_t count);
// pread(2), retried on EINTR.
ssize_t SysReadAt(int fd, void* buffer, size_t count, uint64_t offset);
// write(2), retried on EINTR.
ssize_t SysWrite(int fd, const void* buffer, size_t count);
// pwrite(2), retried on EINTR.
ssize_t SysWriteAt(int fd, const void* buffer, size_t count, uint64_t offset);
// sync_file_range(2) with SYNC_FILE_RANGE_WRITE: starts writing a range to disk, without waiting.
void SysStartWriteback(int fd, uint64_t offset, uint64_t count);
// fsync(2).
int SysFlush(int fd);
// syncfs(2): everything written to the file system that fd lives on.
int SysFlushFileSystem(int fd);
// close(2); a delayed write error counts as a failure, EINTR does not.
int SysClose(int fd);
// renameat(2) with both paths relative to their folders.
int SysRename(int fromDir, const char* from, int toDir, const char* to);
// renameat2(2) with RENAME_EXCHANGE: the two names swap their files at once.
int SysExchange(int fromDir, const char* from, int toDir, const char* to);
// linkat(2).
int SysLink(int fromDir, const char* from, int toDir, const char* to, int flags);
// Takes or drops an advisory lock, waiting for it or not; 0 on success, -1 with errno (EAGAIN: held elsewhere).
int SysLock(int fd, LockKind kind, bool wait);
// Whether another open file description holds a lock that conflicts with kind: 1 held, 0 free, -1 error.
int SysLockTaken(int fd, LockKind kind);
// fstatat(2); flags as fstatat's (AT_SYMLINK_NOFOLLOW to see a link itself).
int SysStat(const char* path, struct stat* st, int flags = 0, int dir = -100);
// access(2): whether this process may use a path so (F_OK, W_OK, ...).
int SysCheckAccess(const char* path, int mode);
// fstat(2).
int SysStatOpen(int fd, struct stat* st);
// unlinkat(2).
int SysRemove(const char* path, int dir = -100, int flags = 0);
// mkdirat(2).
int SysMakeFolder(const char* path, unsigned mode, int dir = -100);
// fdopendir(3) of an open folder, which it then owns.
DIR* SysListFolder(int fd);
// readdir(3); null at the end or on an error (errno tells which: 0 at the end).
struct dirent* SysNextEntry(DIR* dir);
// mmap(2) of a whole file for reading, its pages read in ahead of use; null on failure.
void* SysMapFile(int fd, size_t size);
// fchmod(2) and, where this process may, fchown(2): a file takes another's permissions and owner.
void SysCopyOwnership(int fd, const struct stat* like);
// munmap(2).
void SysUnmapFile(void* address, size_t size);
// realpath(3) into out (PATH_MAX bytes); false on failure.
bool SysRealPath(const char* path, char* out);
