// Files and folders over POSIX.
#include "platform/files.h"

#include "platform/file_objects.h"
#include "platform/syscalls.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>

namespace {

// Pieces a vectored write takes at once, and bytes of a piece: the rest follows in the next call.
constexpr int MostPiecesACall = 64;
constexpr uint64_t MostBytesAPiece = 1u << 30;

}  // namespace

HANDLE CreateFileA(const char* path, DWORD access, DWORD shareMode, void*, DWORD disposition, DWORD, HANDLE) {
  if (path == nullptr || path[0] == 0) {
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  bool wantRead = (access & GENERIC_READ) != 0;
  bool wantWrite = (access & GENERIC_WRITE) != 0;
  struct stat before;
  bool existed = SysStat(path, &before) == 0;
  if (existed) {
    // Never open a FIFO, socket or device: opening one can block or act on hardware.
    if (!S_ISREG(before.st_mode)) {
      Fail(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (disposition == CREATE_NEW) {
      Fail(ERROR_FILE_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
    // A file without any write permission bit is read-only, even for root.
    if (wantWrite && (before.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
      Fail(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  } else if (disposition == OPEN_EXISTING) {
    FailErrno();
    return INVALID_HANDLE_VALUE;
  }
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  flags |= wantRead && wantWrite ? O_RDWR : wantWrite ? O_WRONLY : O_RDONLY;
  if (disposition == CREATE_NEW) flags |= O_CREAT | O_EXCL;
  if (disposition == CREATE_ALWAYS) flags |= O_CREAT;
  int fd = SysOpen(path, flags, 0666);
  if (fd < 0) {
    FailErrno();
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  if (SysStatOpen(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    SysClose(fd);
    Fail(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (shareMode == 0 && SysLock(fd, wantWrite ? LockKind::Exclusive : LockKind::Shared, false) != 0) {
    SysClose(fd);
    Fail(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  // Cut only once the lock is held, so a file another process holds is never emptied.
  if (disposition == CREATE_ALWAYS && existed && SysTruncate(fd, 0) != 0) {
    FailErrno();
    SysClose(fd);
    return INVALID_HANDLE_VALUE;
  }
  return NewFileObject(fd);  // O_NONBLOCK stays: it means nothing for a regular file
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* done, void*) {
  if (done != nullptr) *done = 0;
  int fd = FdOf(file);
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
  DWORD total = 0;
  while (total < count) {
    ssize_t n = SysRead(fd, static_cast<char*>(buffer) + total, count - total);
    if (n < 0) {
      if (done != nullptr) *done = total;
      return FailErrno();
    }
    if (n == 0) break;
    total += static_cast<DWORD>(n);
  }
  if (done != nullptr) *done = total;
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* done, void*) {
  if (done != nullptr) *done = 0;
  int fd = FdOf(file);
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
  DWORD total = 0;
  while (total < count) {
    ssize_t n = SysWrite(fd, static_cast<const char*>(buffer) + total, count - total);
    if (n <= 0) {
      if (done != nullptr) *done = total;
      return n < 0 ? FailErrno() : Fail(ERROR_DISK_FULL);
    }
    total += static_cast<DWORD>(n);
  }
  if (done != nullptr) *done = total;
  return TRUE;
}

BOOL WriteFilePieces(HANDLE file, const FilePiece* pieces, int count) {
  int fd = FdOf(file);
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
  int at = 0;
  uint64_t skip = 0;  // bytes of pieces[at] already written
  for (;;) {
    while (at < count && pieces[at].count == skip) {
      ++at;
      skip = 0;
    }
    if (at == count) return TRUE;
    struct iovec v[MostPiecesACall];
    int n = 0;
    for (int i = at; i < count && n < MostPiecesACall; ++i) {
      const uint64_t from = i == at ? skip : 0;
      if (pieces[i].count == from) continue;
      v[n].iov_base = const_cast<char*>(static_cast<const char*>(pieces[i].bytes) + from);
      v[n].iov_len = static_cast<size_t>(std::min<uint64_t>(pieces[i].count - from, MostBytesAPiece));
      ++n;
    }
    const ssize_t done = SysWritePieces(fd, v, n);
    if (done <= 0) return done < 0 ? FailErrno() : Fail(ERROR_DISK_FULL);
    for (uint64_t left = static_cast<uint64_t>(done); left > 0;) {
      const uint64_t rest = pieces[at].count - skip;
      if (left < rest) {
        skip += left;
        break;
      }
      left -= rest;
      ++at;
      skip = 0;
    }
  }
}

BOOL WriteFileAt(HANDLE file, const void* buffer, DWORD count, uint64_t offset) {
  int fd = FdOf(file);
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
  DWORD total = 0;
  while (total < count) {
    ssize_t n = SysWriteAt(fd, static_cast<const char*>(buffer) + total, count - total, offset + total);
    if (n <= 0) return n < 0 ? FailErrno() : Fail(ERROR_DISK_FULL);
    total += static_cast<DWORD>(n);
  }
  return TRUE;
}

DWORD GetFileSize(HANDLE file, DWORD* high) {
  struct stat st;
  int fd = FdOf(file);
  if (fd < 0 || SysStatOpen(fd, &st) != 0) {
    if (high != nullptr) *high = 0;
    Fail(ERROR_INVALID_HANDLE);
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (high != nullptr) *high = static_cast<DWORD>(size >> 32);
  return static_cast<DWORD>(size & 0xFFFFFFFFu);
}

void StartFlushingFile(HANDLE file, uint64_t offset, uint64_t count) {
  int fd = FdOf(file);
  if (fd >= 0) SysStartWriteback(fd, offset, count);
}

BOOL FlushFileBuffers(HANDLE file) {
  int fd = FdOf(file);
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
  return SysFlush(fd) == 0 ? TRUE : FailErrno();
}

// A file's flush behind its writes. The disk of a virtual machine may take writes into a cache of
// its own and pay for them only when flushed, whatever writeback was started: a flush while the rest
// of the file is made leaves the last one the last pieces to wait for.
struct BehindFlush {
  int fd;  // the file
  bool busy;  // queued or running
  bool more;  // the file was written to since the running flush began: it runs again
  DWORD error;  // why one failed, ERROR_SUCCESS while none did
  BehindFlush* next;  // the next queued flush
  uint64_t startFrom;  // the first byte written whose writeback is not yet started
  uint64_t startTo;  // the end of the bytes written so far
  bool starting;  // the writeback from startFrom is queued for the starter thread, or being started
  BehindFlush* nextStart;  // the next file queued for the starter
};

namespace {

// Room for the stacks of the flusher and starter threads: each makes one call at a time.
constexpr size_t FlusherStackSize = 256u << 10;

// The flusher thread's state; made once, never freed, as the thread waits on it until the process ends.
struct Flusher {
  std::mutex lock;  // guards what follows
  std::condition_variable queued;  // a flush waits to run
  std::condition_variable ended;  // a flush ended
  BehindFlush* queue;  // flushes waiting, oldest first
  int busy;  // files with a flush queued or running
  bool tried;  // the threads were made, or could not be
  bool running;  // the flusher thread was made
  std::condition_variable startQueued;  // a writeback waits to be started
  BehindFlush* starts;  // files whose writeback waits to be started, oldest first
  bool starterRunning;  // the starter thread was made
};

Flusher* flusher = nullptr;

// Puts a flush last in the queue; lock held.
void Enqueue(Flusher* f, BehindFlush* b) {
  b->next = nullptr;
  BehindFlush** at = &f->queue;
  while (*at != nullptr) at = &(*at)->next;
  *at = b;
}

void* FlusherMain(void*) {
  Flusher* f = flusher;
  std::unique_lock<std::mutex> hold(f->lock);
  for (;;) {
    f->queued.wait(hold, [f] { return f->queue != nullptr; });
    BehindFlush* b = f->queue;
    f->queue = b->next;
    hold.unlock();
    const bool ok = SysFlushData(b->fd) == 0;
    const DWORD error = ok ? ERROR_SUCCESS : ErrorFromErrno(errno);
    hold.lock();
    if (!ok && b->error == ERROR_SUCCESS) b->error = error;
    // The disk is kept at it while the file grows: what was written meanwhile is flushed next.
    if (ok && b->more) {
      b->more = false;
      Enqueue(f, b);
      continue;
    }
    b->busy = false;
    --f->busy;
    f->ended.notify_all();
  }
  return nullptr;
}

// Queues a file for the starter, after the files already waiting; lock held.
void EnqueueStart(Flusher* f, BehindFlush* b) {
  b->nextStart = nullptr;
  BehindFlush** at = &f->starts;
  while (*at != nullptr) at = &(*at)->nextStart;
  *at = b;
}

// Starts the writeback of what the files queued wrote: a start can wait long for the disk's queue
// or the journal, and the writer, on the way of every slice, does not wait with it.
void* StarterMain(void*) {
  Flusher* f = flusher;
  std::unique_lock<std::mutex> hold(f->lock);
  for (;;) {
    f->startQueued.wait(hold, [f] { return f->starts != nullptr; });
    BehindFlush* b = f->starts;
    f->starts = b->nextStart;
    const uint64_t from = b->startFrom, to = b->startTo;
    b->startFrom = to;
    hold.unlock();
    // A range of no bytes (what was queued was given up) would start the whole file's.
    if (to > from) SysStartWriteback(b->fd, from, to - from);
    hold.lock();
    if (b->startTo > b->startFrom) {
      EnqueueStart(f, b);  // written meanwhile: started next, after the files already waiting
      continue;
    }
    b->starting = false;
    f->ended.notify_all();
  }
  return nullptr;
}

// Makes a helper thread on a small stack; whether it was made.
bool MakeHelper(void* (*main)(void*)) {
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, FlusherStackSize);
  const bool made = pthread_create(&thread, &attr, main, nullptr) == 0;
  if (made) pthread_detach(thread);
  pthread_attr_destroy(&attr);
  return made;
}

// The flusher with its lock held, its threads made on first use.
Flusher* HeldFlusher(std::unique_lock<std::mutex>* hold) {
  static Flusher* const made = [] {
    flusher = new Flusher();
    // A child of fork has no flusher thread: it makes its own when it needs one.
    pthread_atfork([] { flusher->lock.lock(); }, [] { flusher->lock.unlock(); }, [] { flusher = new (std::nothrow) Flusher(); });
    return flusher;
  }();
  (void)made;
  Flusher* f = flusher;
  if (f == nullptr) return nullptr;
  *hold = std::unique_lock<std::mutex>(f->lock);
  if (!f->tried) {
    f->tried = true;
    f->running = MakeHelper(FlusherMain);
    f->starterRunning = f->running && MakeHelper(StarterMain);
  }
  return f;
}

// The flusher with its lock held, and the file's record made if it has none; null when the file
// is not flushed behind (no threads, or no memory): it is flushed at its end only.
Flusher* HeldRecord(int fd, BehindFlush** flush, std::unique_lock<std::mutex>* hold) {
  Flusher* f = HeldFlusher(hold);
  if (f == nullptr || !f->running) return nullptr;
  if (*flush == nullptr) *flush = new (std::nothrow) BehindFlush{fd, false, false, ERROR_SUCCESS, nullptr, 0, 0, false, nullptr};
  return *flush != nullptr ? f : nullptr;
}

}  // namespace

BOOL PrepareFlushBehind(HANDLE file, BehindFlush** flush) {
  const int fd = FdOf(file);
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
  std::unique_lock<std::mutex> hold;
  HeldRecord(fd, flush, &hold);
  return TRUE;
}

BOOL FlushBehind(HANDLE file, BehindFlush** flush) {
  const int fd = FdOf(file);
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
  std::unique_lock<std::mutex> hold;
  Flusher* f = HeldRecord(fd, flush, &hold);
  if (f == nullptr) return TRUE;
  BehindFlush* b = *flush;
  if (b->error != ERROR_SUCCESS) return Fail(b->error);
  if (b->busy) {
    b->more = true;
    return TRUE;
  }
  // One file at a time: the files of a batch, whose commit flushes them together, never wait for
  // one another's flushes at their end.
  if (f->busy > 0) return TRUE;
  b->busy = true;
  ++f->busy;
  Enqueue(f, b);
  f->queued.notify_one();
  return TRUE;
}

void StartFlushingBehind(BehindFlush* flush, uint64_t offset, uint64_t count) {
  std::unique_lock<std::mutex> hold;
  Flusher* f = HeldFlusher(&hold);
  if (f == nullptr || !f->starterRunning) {
    if (hold.owns_lock()) hold.unlock();
    SysStartWriteback(flush->fd, offset, count);
    return;
  }
  // Bytes are written in order: what is queued grows at its end.
  if (!flush->starting) flush->startFrom = offset;
  flush->startTo = offset + count;
  if (flush->starting) return;
  flush->starting = true;
  EnqueueStart(f, flush);
  f->startQueued.notify_one();
}

void CeaseFlushBehind(BehindFlush* flush) {
  if (flush == nullptr) return;
  std::unique_lock<std::mutex> hold;
  if (HeldFlusher(&hold) == nullptr) return;
  flush->more = false;
  flush->startTo = flush->startFrom;  // what is not yet started is left to the flush that follows
}

BOOL EndFlushBehind(BehindFlush** flush) {
  BehindFlush* b = *flush;
  if (b == nullptr) return TRUE;
  std::unique_lock<std::mutex> hold;
  Flusher* f = HeldFlusher(&hold);
  b->more = false;  // the flush that follows takes the rest
  if (f != nullptr) {
    b->startTo = b->startFrom;
    f->ended.wait(hold, [b] { return !b->busy && !b->starting; });
  }
  const DWORD error = b->error;
  delete b;
  *flush = nullptr;
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL CloseHandle(HANDLE file) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
  // close() can report a delayed write error (NFS, quotas): it counts as a failure.
  const int fd = FdOf(file);
  int rc = fd >= 0 ? SysClose(fd) : 0;
  int e = errno;
  FreeFileObject(file);
  if (rc != 0) return Fail(ErrorFromErrno(e));
  return TRUE;
}

DWORD GetFileAttributesA(const char* path) {
  struct stat st;
  if (path == nullptr || SysStat(path, &st) != 0) {
    FailErrno();
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes = FILE_ATTRIBUTE_READONLY;
  return attributes;
}

BOOL GetFileIdentityA(const char* path, FileIdentity* id) {
  struct stat st;
  if (path == nullptr || SysStat(path, &st) != 0) return FailErrno();
  id->device = static_cast<uint64_t>(st.st_dev);
  id->inode = static_cast<uint64_t>(st.st_ino);
  return TRUE;
}

BOOL GetFileStampA(const char* path, FileStamp* stamp) {
  struct stat st;
  if (path == nullptr || SysStat(path, &st) != 0) return FailErrno();
  *stamp = StampOf(st);
  return TRUE;
}

BOOL CreateDirectoryA(const char* path, void*) {
  if (path == nullptr) return Fail(ERROR_BAD_PATHNAME);
  return SysMakeFolder(path, 0777) == 0 ? TRUE : FailErrno();
}

BOOL DeleteFileA(const char* path) {
  if (path == nullptr) return Fail(ERROR_BAD_PATHNAME);
  return SysRemove(path) == 0 ? TRUE : FailErrno();
}

DWORD GetCurrentDirectoryA(DWORD size, char* path) {
  if (path == nullptr || size == 0 || !SysCurrentFolder(path, size)) return FailErrno(), 0;
  return static_cast<DWORD>(strlen(path));
}

DWORD GetResolvedPathA(const char* path, char* out, DWORD size) {
  char whole[PATH_MAX], real[PATH_MAX];
  if (path == nullptr || out == nullptr || size == 0) return Fail(ERROR_BAD_PATHNAME), 0;
  size_t n = 0;
  if (path[0] != '/') {
    if (!SysCurrentFolder(whole, sizeof whole)) return FailErrno(), 0;
    n = strlen(whole);
  }
  // Empty and "." parts name no folder of their own; ".." stays, as a link may lie before it.
  for (const char* p = path; *p != 0;) {
    const char* end = strchr(p, '/');
    const size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (length > 0 && !(length == 1 && p[0] == '.')) {
      if (n + 1 + length >= sizeof whole) return Fail(ERROR_BAD_PATHNAME), 0;
      whole[n++] = '/';
      memcpy(whole + n, p, length);
      n += length;
    }
    p += length;
    if (*p == '/') ++p;
  }
  whole[n] = 0;
  // The longest leading part that resolves is replaced by its resolution; the file itself is not looked at.
  size_t cut = n;
  while (cut > 0 && whole[cut] != '/') --cut;
  for (;;) {
    if (cut == 0) {
      real[0] = 0;
      break;
    }
    whole[cut] = 0;
    const bool resolved = SysRealPath(whole, real);
    whole[cut] = '/';
    if (resolved) break;
    do --cut; while (cut > 0 && whole[cut] != '/');
  }
  const size_t head = strcmp(real, "/") == 0 ? 0 : strlen(real);
  const size_t tail = n - cut;
  if (head + tail + 1 > size || (head + tail == 0 && size < 2)) return Fail(ERROR_BAD_PATHNAME), 0;
  memcpy(out, real, head);
  memcpy(out + head, whole + cut, tail);
  out[head + tail] = 0;
  if (head + tail == 0) strcpy(out, "/");
  return static_cast<DWORD>(strlen(out));
}

int GetActiveProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int OpenFileAllowance() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max > 65536 ? 65536 : limit.rlim_max;
    if (raised.rlim_cur > limit.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur > 1u << 20 ? 1 << 20 : static_cast<int>(limit.rlim_cur);
}

DWORD GetLastError() { return LastFileError(); }

void AdviseLargeBuffer(void* buffer, size_t size) {
  constexpr size_t Page = 4096;
  if (buffer == nullptr || size < (4u << 20)) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(buffer) + Page - 1) & ~uintptr_t{Page - 1};
  const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + size) & ~uintptr_t{Page - 1};
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void CopyPathCut(char* out, size_t size, const char* path) {
  if (size == 0) return;
  size_t n = path != nullptr ? strnlen(path, size - 1) : 0;
  if (n > 0) memcpy(out, path, n);
  out[n] = 0;
}
