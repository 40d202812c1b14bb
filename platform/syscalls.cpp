// The system calls of the file and registry layers, each behind the fault table.
#include "platform/syscalls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// One armed fault: the call that makes the countdown reach 0 fails with error.
struct Fault {
  std::atomic<int> countdown;  // calls left before the failing one; 0: disarmed
  std::atomic<int> error;  // errno of the failure, 0 for the kind's usual one
};

Fault faults[FileFaultKinds];

// What each kind of call usually fails with when the disk or the system lets it down.
int UsualError(FileFault kind) {
  switch (kind) {
    case FileFault::Open: return EACCES;
    case FileFault::Read: return EIO;
    case FileFault::Lock: return EAGAIN;
    case FileFault::List: return EACCES;
    case FileFault::Map: return ENOMEM;
    case FileFault::Stat: return EIO;
    case FileFault::Remove: return EIO;
    default: return ENOSPC;
  }
}

// True, with errno set, when this call is the one an armed fault makes fail.
bool Hit(FileFault kind) {
  Fault& f = faults[static_cast<int>(kind)];
  int n = f.countdown.load(std::memory_order_relaxed);
  while (n > 0 && !f.countdown.compare_exchange_weak(n, n - 1)) {
  }
  if (n != 1) return false;
  int e = f.error.load();
  errno = e != 0 ? e : UsualError(kind);
  return true;
}

}  // namespace

void SetFileFault(FileFault kind, int n, int error) {
  Fault& f = faults[static_cast<int>(kind)];
  f.error = error;
  f.countdown = n > 0 ? n : 0;
}

void ClearFileFaults() {
  for (Fault& f : faults) f.countdown = 0;
}

int SysOpen(const char* path, int flags, unsigned mode, int dir) {
  if (Hit(FileFault::Open)) return -1;
  int fd;
  do fd = openat(dir, path, flags, static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t SysRead(int fd, void* buffer, size_t count) {
  if (Hit(FileFault::Read)) return -1;
  ssize_t n;
  do n = read(fd, buffer, count);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t SysReadAt(int fd, void* buffer, size_t count, uint64_t offset) {
  if (Hit(FileFault::Read)) return -1;
  ssize_t n;
  do n = pread(fd, buffer, count, static_cast<off_t>(offset));
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t SysWrite(int fd, const void* buffer, size_t count) {
  if (Hit(FileFault::Write)) return -1;
  ssize_t n;
  do n = write(fd, buffer, count);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t SysWriteAt(int fd, const void* buffer, size_t count, uint64_t offset) {
  if (Hit(FileFault::Write)) return -1;
  ssize_t n;
  do n = pwrite(fd, buffer, count, static_cast<off_t>(offset));
  while (n < 0 && errno == EINTR);
  return n;
}

void SysStartWriteback(int fd, uint64_t offset, uint64_t count) {
  sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(count), SYNC_FILE_RANGE_WRITE);
}

int SysFlush(int fd) { return Hit(FileFault::Flush) ? -1 : fsync(fd); }

int SysFlushFileSystem(int fd) { return Hit(FileFault::Flush) ? -1 : syncfs(fd); }

int SysClose(int fd) {
  if (Hit(FileFault::Close)) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  // After EINTR the descriptor is gone on Linux; closing again could close another thread's file.
  return close(fd) == 0 || errno == EINTR ? 0 : -1;
}

int SysRename(int fromDir, const char* from, int toDir, const char* to) {
  return Hit(FileFault::Rename) ? -1 : renameat(fromDir, from, toDir, to);
}

int SysExchange(int fromDir, const char* from, int toDir, const char* to) {
  return Hit(FileFault::Rename) ? -1 : renameat2(fromDir, from, toDir, to, RENAME_EXCHANGE);
}

int SysLink(int fromDir, const char* from, int toDir, const char* to, int flags) {
  return Hit(FileFault::Link) ? -1 : linkat(fromDir, from, toDir, to, flags);
}

int SysLock(int fd, LockKind kind, bool wait) {
  if (kind != LockKind::Unlock && Hit(FileFault::Lock)) return -1;
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = kind == LockKind::Shared ? F_RDLCK : kind == LockKind::Exclusive ? F_WRLCK : F_UNLCK;
  lock.l_whence = SEEK_SET;
  int rc;
  do rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EACCES) errno = EAGAIN;  // both mean: held by another
  return rc;
}

int SysLockTaken(int fd, LockKind kind) {
  if (Hit(FileFault::Lock)) return -1;
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = kind == LockKind::Shared ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return -1;
  return lock.l_type != F_UNLCK ? 1 : 0;
}

int SysStat(const char* path, struct stat* st, int flags, int dir) {
  return Hit(FileFault::Stat) ? -1 : fstatat(dir, path, st, flags);
}

int SysCheckAccess(const char* path, int mode) { return Hit(FileFault::Stat) ? -1 : access(path, mode); }

int SysStatOpen(int fd, struct stat* st) { return Hit(FileFault::Stat) ? -1 : fstat(fd, st); }

int SysRemove(const char* path, int dir, int flags) { return Hit(FileFault::Remove) ? -1 : unlinkat(dir, path, flags); }

int SysMakeFolder(const char* path, unsigned mode, int dir) {
  return Hit(FileFault::MakeFolder) ? -1 : mkdirat(dir, path, static_cast<mode_t>(mode));
}

DIR* SysListFolder(int fd) {
  if (Hit(FileFault::List)) {
    int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    close(fd);
    errno = e;
  }
  return dir;
}

struct dirent* SysNextEntry(DIR* dir) {
  if (Hit(FileFault::List)) return nullptr;
  errno = 0;
  return readdir(dir);
}

void* SysMapFile(int fd, size_t size) {
  if (Hit(FileFault::Map)) return nullptr;
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  // Read in now and in order: one pass of the kernel instead of a fault every few pages.
  madvise(p, size, MADV_SEQUENTIAL);
#ifdef MADV_POPULATE_READ
  madvise(p, size, MADV_POPULATE_READ);
#else
  madvise(p, size, MADV_WILLNEED);
#endif
  return p;
}

void SysCopyOwnership(int fd, const struct stat* like) {
  struct stat now;
  const bool known = fstat(fd, &now) == 0;
  // Ownership can only be kept by a privileged process; permissions always are.
  if ((!known || now.st_uid != like->st_uid || now.st_gid != like->st_gid) && fchown(fd, like->st_uid, like->st_gid) != 0) {
  }
  if ((!known || (now.st_mode & 07777) != (like->st_mode & 07777)) && fchmod(fd, like->st_mode & 07777) != 0) {
  }
}

void SysUnmapFile(void* address, size_t size) {
  if (address != nullptr) munmap(address, size);
}

bool SysRealPath(const char* path, char* out) {
  if (Hit(FileFault::Stat)) return false;
  return realpath(path, out) != nullptr;
}
