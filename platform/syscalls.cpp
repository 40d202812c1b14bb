// The system calls of the file and registry layers, each behind one table of armed rules.
#include "platform/syscalls.h"

#include <fcntl.h>
#include <stdio.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// What an armed rule does to the call it acts on.
enum class Effect { None, Fail, Short, Interrupt, Hook };

// One armed rule of the table.
struct Rule {
  bool armed;  // in use
  FileFault kind;  // the calls it watches
  Effect effect;  // what it does to the one it acts on
  int countdown;  // matching calls left before the one it acts on (then it is spent); 0: every one (hooks)
  int error;  // a failure's errno, 0 for the kind's usual one
  char path[PATH_MAX];  // only calls on this path count; empty: every call
  FileHook hook;  // a hook's step
  void* context;  // handed to the hook
};

// More rules at once than any test arms.
constexpr int MostRules = 32;
// Hooks that may act on one call.
constexpr int MostHooksPerCall = 4;

// Descriptors below this are known by the path they were opened by while rules are armed.
constexpr int MostKnownFiles = 4096;

Rule rules[MostRules];
char* knownPaths[MostKnownFiles];  // the path each descriptor was opened by while rules were armed, owned
std::mutex rulesLock;  // guards rules and knownPaths
std::atomic<int> armedRules{0};  // rules in use: the calls look no further while there are none
thread_local bool inHook = false;  // a hook's own calls are left alone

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
    case FileFault::Permissions: return EIO;
    default: return ENOSPC;
  }
}

// Whether a call's path is the rule's: the same text, or ending in "/" and it.
bool OnPath(const char* rule, const char* path) {
  if (rule[0] == 0) return true;
  if (path == nullptr) return false;
  const size_t r = strlen(rule), p = strlen(path);
  return p >= r && strcmp(path + p - r, rule) == 0 && (p == r || path[p - r - 1] == '/');
}

// Puts a rule in the table; one of the same kind, effect and path that is still armed is replaced.
void Arm(FileFault kind, Effect effect, const char* path, int n, int error, FileHook hook, void* context) {
  if (path != nullptr && strlen(path) >= PATH_MAX) return;
  std::lock_guard<std::mutex> hold(rulesLock);
  Rule* slot = nullptr;
  for (Rule& r : rules) {
    const bool same = r.armed && r.kind == kind && r.effect == effect && strcmp(r.path, path != nullptr ? path : "") == 0;
    if (same && effect != Effect::Hook) {
      slot = &r;
      break;
    }
    if (!r.armed && slot == nullptr) slot = &r;
  }
  if (slot == nullptr) abort();  // a test arming more rules than the table holds
  if (!slot->armed) armedRules.fetch_add(1);
  slot->armed = true;
  slot->kind = kind;
  slot->effect = effect;
  slot->countdown = n;
  slot->error = error;
  strcpy(slot->path, path != nullptr ? path : "");
  slot->hook = hook;
  slot->context = context;
}

// The path a call names, into out: a relative one joined to the known path of the folder at it is
// relative to, a descriptor's (path null) the one it was opened by; null when none is known. Under rulesLock.
const char* KnownPath(const char* path, int at, char* out, size_t size) {
  const char* folder = at >= 0 && at < MostKnownFiles ? knownPaths[at] : nullptr;
  if (path == nullptr) return folder;
  if (path[0] == '/' || folder == nullptr) return path;
  if (strcmp(path, ".") == 0) return folder;
  snprintf(out, size, "%s/%s", folder, path);
  return out;
}

// Keeps the path a descriptor was opened by, while rules are armed, so that they can match its calls.
void Remember(int fd, const char* path, int dir) {
  if (armedRules.load(std::memory_order_acquire) == 0 || fd < 0 || fd >= MostKnownFiles || path == nullptr) return;
  std::lock_guard<std::mutex> hold(rulesLock);
  char joined[PATH_MAX];
  char* copy = strdup(KnownPath(path, dir, joined, sizeof joined));
  free(knownPaths[fd]);
  knownPaths[fd] = copy;
}

// Forgets the path of a descriptor that is closed.
void Forget(int fd) {
  if (armedRules.load(std::memory_order_acquire) == 0 || fd < 0 || fd >= MostKnownFiles) return;
  std::lock_guard<std::mutex> hold(rulesLock);
  free(knownPaths[fd]);
  knownPaths[fd] = nullptr;
}

// What the armed rules do to this call, on path relative to the folder at, or on the descriptor at
// (path null; -1: neither): its hooks run now; the failure, shortening or interruption of the first
// rule that acts on it is returned (errno set for a failure).
Effect Enter(FileFault kind, const char* path = nullptr, int at = -1) {
  if (armedRules.load(std::memory_order_acquire) == 0 || inHook) return Effect::None;
  Effect effect = Effect::None;
  int error = 0;
  FileHook hooks[MostHooksPerCall];
  void* contexts[MostHooksPerCall];
  int hookCount = 0;
  char known[PATH_MAX], joined[PATH_MAX];
  {
    std::lock_guard<std::mutex> hold(rulesLock);
    const char* whole = KnownPath(path, at, joined, sizeof joined);
    if (whole != nullptr) snprintf(known, sizeof known, "%s", whole);
    const char* named = path;  // as the caller named it, which a rule may name too
    path = whole != nullptr ? known : nullptr;
    for (Rule& r : rules) {
      if (!r.armed || r.kind != kind || !(OnPath(r.path, path) || (named != nullptr && OnPath(r.path, named)))) continue;
      if (r.countdown > 1) {
        --r.countdown;
        continue;
      }
      const bool spent = r.countdown == 1;
      if (r.effect == Effect::Hook && hookCount < MostHooksPerCall) {
        hooks[hookCount] = r.hook;
        contexts[hookCount++] = r.context;
      } else if (r.effect != Effect::Hook && effect == Effect::None) {
        effect = r.effect;
        error = r.error != 0 ? r.error : UsualError(kind);
      }
      if (spent) {
        r.armed = false;
        armedRules.fetch_sub(1);
      }
    }
  }
  inHook = true;
  for (int i = 0; i < hookCount; ++i) hooks[i](contexts[i], path);
  inHook = false;
  if (effect == Effect::Fail) errno = error;
  return effect;
}

// A call of a kind made through the table: -1 with errno for a failure, EINTR once for an
// interruption (the loop makes the call again), else the call itself with its count halved for a
// short transfer. Retried while the system interrupts it.
template <typename Call>
auto Through(FileFault kind, const char* path, int at, Call call) -> decltype(call(false)) {
  const Effect effect = Enter(kind, path, at);
  if (effect == Effect::Fail) return -1;
  decltype(call(false)) rc;
  bool interrupt = effect == Effect::Interrupt;
  do {
    if (interrupt) {
      interrupt = false;
      errno = EINTR;
      rc = -1;
    } else {
      rc = call(effect == Effect::Short);
    }
  } while (rc < 0 && errno == EINTR);
  return rc;
}

size_t Shortened(size_t count, bool shorten) { return shorten && count > 1 ? count / 2 : count; }

}  // namespace

void SetFileFault(FileFault kind, int n, int error) { Arm(kind, Effect::Fail, nullptr, n > 0 ? n : 1, error, nullptr, nullptr); }

void SetFileFaultOn(FileFault kind, const char* path, int n, int error) {
  Arm(kind, Effect::Fail, path, n > 0 ? n : 1, error, nullptr, nullptr);
}

void SetShortTransfer(FileFault kind, int n) { Arm(kind, Effect::Short, nullptr, n > 0 ? n : 1, 0, nullptr, nullptr); }

void SetInterruptedCall(FileFault kind, int n) { Arm(kind, Effect::Interrupt, nullptr, n > 0 ? n : 1, 0, nullptr, nullptr); }

void SetFileHook(FileFault kind, const char* path, int n, FileHook hook, void* context) {
  Arm(kind, Effect::Hook, path, n > 0 ? n : 0, 0, hook, context);
}

void ClearFileFaults() {
  std::lock_guard<std::mutex> hold(rulesLock);
  for (Rule& r : rules) r.armed = false;
  for (char*& known : knownPaths) {
    free(known);
    known = nullptr;
  }
  armedRules.store(0);
}

int SysOpen(const char* path, int flags, unsigned mode, int dir) {
  const int fd = Through(FileFault::Open, path, dir, [&](bool) { return openat(dir, path, flags, static_cast<mode_t>(mode)); });
  Remember(fd, path, dir);
  return fd;
}

int SysOpenBeneath(const char* path, int flags, unsigned mode, int dir) {
  const int fd = Through(FileFault::Open, path, dir, [&](bool) {
#ifdef SYS_openat2
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(syscall(SYS_openat2, dir, path, &how, sizeof how));
#else
    errno = ENOSYS;
    return -1;
#endif
  });
  Remember(fd, path, dir);
  return fd;
}

ssize_t SysRead(int fd, void* buffer, size_t count) {
  return Through(FileFault::Read, nullptr, fd, [&](bool shorten) { return read(fd, buffer, Shortened(count, shorten)); });
}

ssize_t SysReadAt(int fd, void* buffer, size_t count, uint64_t offset) {
  return Through(FileFault::Read, nullptr, fd,
                 [&](bool shorten) { return pread(fd, buffer, Shortened(count, shorten), static_cast<off_t>(offset)); });
}

ssize_t SysWrite(int fd, const void* buffer, size_t count) {
  return Through(FileFault::Write, nullptr, fd, [&](bool shorten) { return write(fd, buffer, Shortened(count, shorten)); });
}

ssize_t SysWritePieces(int fd, const struct iovec* pieces, int count) {
  return Through(FileFault::Write, nullptr, fd, [&](bool shorten) {
    struct iovec first = pieces[0];
    if (shorten) {
      first.iov_len = Shortened(first.iov_len, true);
      return writev(fd, &first, 1);
    }
    return writev(fd, pieces, count);
  });
}

ssize_t SysWriteAt(int fd, const void* buffer, size_t count, uint64_t offset) {
  return Through(FileFault::Write, nullptr, fd,
                 [&](bool shorten) { return pwrite(fd, buffer, Shortened(count, shorten), static_cast<off_t>(offset)); });
}

int SysTruncate(int fd, uint64_t size) {
  return Through(FileFault::Truncate, nullptr, fd, [&](bool) { return ftruncate(fd, static_cast<off_t>(size)); });
}

void SysStartWriteback(int fd, uint64_t offset, uint64_t count) {
  Through(FileFault::Writeback, nullptr, fd, [&](bool) {
    return sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(count), SYNC_FILE_RANGE_WRITE);
  });
}

int SysFlush(int fd) { return Through(FileFault::Flush, nullptr, fd, [&](bool) { return fsync(fd); }); }

int SysFlushData(int fd) { return Through(FileFault::FlushData, nullptr, fd, [&](bool) { return fdatasync(fd); }); }

int SysFlushFileSystem(int fd) { return Through(FileFault::Flush, nullptr, fd, [&](bool) { return syncfs(fd); }); }

int SysClose(int fd) {
  const Effect effect = Enter(FileFault::Close, nullptr, fd);
  Forget(fd);  // before the number can be another file's
  if (effect == Effect::Fail) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  // After EINTR the descriptor is gone on Linux; closing again could close another thread's file.
  const int rc = close(fd);
  if (effect == Effect::Interrupt) errno = EINTR;
  return rc == 0 || errno == EINTR ? 0 : -1;
}

int SysRename(int fromDir, const char* from, int toDir, const char* to) {
  return Through(FileFault::Rename, to, toDir, [&](bool) { return renameat(fromDir, from, toDir, to); });
}

int SysExchange(int fromDir, const char* from, int toDir, const char* to) {
  return Through(FileFault::Rename, to, toDir, [&](bool) { return renameat2(fromDir, from, toDir, to, RENAME_EXCHANGE); });
}

int SysLink(int fromDir, const char* from, int toDir, const char* to, int flags) {
  return Through(FileFault::Link, to, toDir, [&](bool) { return linkat(fromDir, from, toDir, to, flags); });
}

int SysLock(int fd, LockKind kind, bool wait) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = kind == LockKind::Shared ? F_RDLCK : kind == LockKind::Exclusive ? F_WRLCK : F_UNLCK;
  lock.l_whence = SEEK_SET;
  const int rc = kind == LockKind::Unlock ? fcntl(fd, F_OFD_SETLK, &lock)
                                          : Through(FileFault::Lock, nullptr, fd, [&](bool) { return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock); });
  if (rc != 0 && errno == EACCES) errno = EAGAIN;  // both mean: held by another
  return rc;
}

int SysLockTaken(int fd, LockKind kind) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = kind == LockKind::Shared ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (Through(FileFault::Lock, nullptr, fd, [&](bool) { return fcntl(fd, F_OFD_GETLK, &lock); }) != 0) return -1;
  return lock.l_type != F_UNLCK ? 1 : 0;
}

int SysStat(const char* path, struct stat* st, int flags, int dir) {
  return Through(FileFault::Stat, path, dir, [&](bool) { return fstatat(dir, path, st, flags); });
}

int SysCheckAccess(const char* path, int mode) {
  return Through(FileFault::Stat, path, -1, [&](bool) { return access(path, mode); });
}

int SysStatOpen(int fd, struct stat* st) { return Through(FileFault::Stat, nullptr, fd, [&](bool) { return fstat(fd, st); }); }

bool SysCurrentFolder(char* out, size_t size) {
  return Through(FileFault::Stat, nullptr, -1, [&](bool) { return getcwd(out, size) != nullptr ? 0 : -1; }) == 0;
}

int SysRemove(const char* path, int dir, int flags) {
  return Through(FileFault::Remove, path, dir, [&](bool) { return unlinkat(dir, path, flags); });
}

int SysMakeFolder(const char* path, unsigned mode, int dir) {
  return Through(FileFault::MakeFolder, path, dir, [&](bool) { return mkdirat(dir, path, static_cast<mode_t>(mode)); });
}

DIR* SysListFolder(int fd) {
  DIR* dir = nullptr;
  if (Through(FileFault::List, nullptr, fd, [&](bool) { return (dir = fdopendir(fd)) != nullptr ? 0 : -1; }) != 0) {
    int e = errno;
    Forget(fd);
    close(fd);
    errno = e;
    return nullptr;
  }
  return dir;
}

struct dirent* SysNextEntry(DIR* dir) {
  struct dirent* entry = nullptr;
  const int rc = Through(FileFault::List, nullptr, dirfd(dir), [&](bool) {
    errno = 0;
    entry = readdir(dir);
    return entry == nullptr && errno != 0 ? -1 : 0;
  });
  if (rc != 0) return nullptr;
  errno = 0;
  return entry;
}

void SysEndListing(DIR* dir) {
  Enter(FileFault::Close, nullptr, dirfd(dir));
  Forget(dirfd(dir));
  closedir(dir);
}

void* SysMapFile(int fd, size_t size) {
  void* p = nullptr;
  const int rc = Through(FileFault::Map, nullptr, fd, [&](bool) {
    p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    return p == MAP_FAILED ? -1 : 0;
  });
  if (rc != 0) return nullptr;
  // Read ahead in order, and mapped where first read: populating the whole mapping here held the
  // first reads up by as long (0.5 ms at 6 MB, 1.2 ms at 60 MB), and a fault maps a whole cached
  // folio, so the readers' faults are few and taken on the threads that read.
  madvise(p, size, MADV_SEQUENTIAL);
  madvise(p, size, MADV_WILLNEED);
  return p;
}

void SysUnmapFile(void* address, size_t size) {
  if (address != nullptr) munmap(address, size);
}

int SysSetPermissions(int fd, unsigned mode) {
  return Through(FileFault::Permissions, nullptr, fd, [&](bool) { return fchmod(fd, static_cast<mode_t>(mode)); });
}

int SysCopyOwnership(int fd, const struct stat* like) {
  struct stat now;
  const bool known = SysStatOpen(fd, &now) == 0;
  // Ownership can only be kept by a privileged process: a failure is the usual lot of any other.
  if (!known || now.st_uid != like->st_uid || now.st_gid != like->st_gid)
    Through(FileFault::Owner, nullptr, fd, [&](bool) { return fchown(fd, like->st_uid, like->st_gid); });
  const unsigned mode = like->st_mode & 07777;
  return known && (now.st_mode & 07777) == mode ? 0 : SysSetPermissions(fd, mode);
}

bool SysRealPath(const char* path, char* out) {
  return Through(FileFault::Stat, path, -1, [&](bool) { return realpath(path, out) != nullptr ? 0 : -1; }) == 0;
}

int SysReserveFiles(int count) {
  return Through(FileFault::Reserve, nullptr, -1, [&](bool) {
    const int fd = open("/", O_PATH | O_CLOEXEC);
    if (fd < 0) return -1;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, count - 1);
    const int e = errno;
    if (high >= 0) close(high);
    close(fd);
    errno = e;
    return high >= 0 ? 0 : -1;
  });
}
