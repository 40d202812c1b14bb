// The system calls of the file and registry layers. Every one of them goes through this seam, so a
// test can make any call fail as the system would, move fewer bytes, be interrupted, or run a step
// of its own just before it; and the advisory locks are taken in one place. Results and errno are
// those of the calls themselves; every call but close is retried when interrupted.
#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "platform/types.h"

// An advisory lock on a whole open file, held by its open file description across processes.
enum class LockKind { Shared, Exclusive, Unlock };

// open(2) of a path, relative to dir (AT_FDCWD: the current folder).
int SysOpen(const char* path, int flags, unsigned mode = 0, int dir = -100);
// openat2(2) of a path below dir that follows no link and never leaves dir (RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS); -1 with ENOSYS where the system has no such call.
int SysOpenBeneath(const char* path, int flags, unsigned mode, int dir);
// read(2).
ssize_t SysRead(int fd, void* buffer, size_t count);
// pread(2).
ssize_t SysReadAt(int fd, void* buffer, size_t count, uint64_t offset);
// write(2).
ssize_t SysWrite(int fd, const void* buffer, size_t count);
// writev(2) of count pieces.
ssize_t SysWritePieces(int fd, const struct iovec* pieces, int count);
// pwrite(2).
ssize_t SysWriteAt(int fd, const void* buffer, size_t count, uint64_t offset);
// ftruncate(2).
int SysTruncate(int fd, uint64_t size);
// sync_file_range(2) with SYNC_FILE_RANGE_WRITE: starts writing a range to disk, without waiting.
void SysStartWriteback(int fd, uint64_t offset, uint64_t count);
// fsync(2).
int SysFlush(int fd);
// fdatasync(2): the file's data, and what reading it back needs, made durable.
int SysFlushData(int fd);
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
// getcwd(3) into out (size bytes); false when it does not fit or cannot be had.
bool SysCurrentFolder(char* out, size_t size);
// unlinkat(2).
int SysRemove(const char* path, int dir = -100, int flags = 0);
// mkdirat(2).
int SysMakeFolder(const char* path, unsigned mode, int dir = -100);
// fdopendir(3) of an open folder, which it then owns.
DIR* SysListFolder(int fd);
// readdir(3); null at the end or on an error (errno tells which: 0 at the end).
struct dirent* SysNextEntry(DIR* dir);
// closedir(3): ends a listing and closes its folder.
void SysEndListing(DIR* dir);
// mmap(2) of a whole file for reading, its pages read in ahead of use; null on failure.
void* SysMapFile(int fd, size_t size);
// munmap(2).
void SysUnmapFile(void* address, size_t size);
// fchmod(2): the permission bits of an open file.
int SysSetPermissions(int fd, unsigned mode);
// fchown(2) where this process may (an unprivileged one keeps its own), then fchmod(2): a file takes
// another's owner and permissions; -1 with errno only when the permissions could not be set.
int SysCopyOwnership(int fd, const struct stat* like);
// realpath(3) into out (PATH_MAX bytes); false on failure.
bool SysRealPath(const char* path, char* out);
// fcntl(2) F_DUPFD_CLOEXEC at count - 1, closed at once: the table of open files grown in one step
// to hold count descriptors (it never shrinks). 0, or -1 with errno.
int SysReserveFiles(int count);

// Test seam. A rule acts on the calls of one kind, optionally only those whose path is a given one:
// the call's path is that text, or ends with "/" and it. While rules are armed, descriptors are known
// by the paths they were opened by (a file made without a name by its folder's): a call on one goes
// by that path, and a path relative to an open folder by the folder's joined to it as well as by itself.
enum class FileFault {
  Open, Read, Write, Flush, Close, Rename, Link, Lock, Stat, Remove, MakeFolder, List, Map, Truncate, Permissions, Owner, Writeback,
  FlushData, Reserve
};
constexpr int FileFaultKinds = 19;
// A step a test runs just before a call, on the calling thread; path is the call's (null: none known).
// The step's own calls pass every rule by; it may arm rules of its own, for the calls after this one.
typedef void (*FileHook)(void* context, const char* path);

// Arms a fault: the nth call of the kind from now (1 = the next) fails with error (an errno; 0: the kind's usual one).
void SetFileFault(FileFault kind, int n, int error = 0);
// The same, counting only the calls on path.
void SetFileFaultOn(FileFault kind, const char* path, int n, int error = 0);
// The nth read or write from now moves at most half the bytes asked for (at least one), as a full pipe or a signal would.
void SetShortTransfer(FileFault kind, int n);
// The nth call of the kind from now is interrupted (EINTR) once before it is made.
void SetInterruptedCall(FileFault kind, int n);
// Runs hook(context, path) just before the nth call of the kind on path (null: any) from now; n = 0: before every one.
void SetFileHook(FileFault kind, const char* path, int n, FileHook hook, void* context);
// Disarms every fault and hook.
void ClearFileFaults();
