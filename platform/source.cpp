// Files open for reading: read whole into memory each thread reuses when small, mapped when large,
// with reads of a mapping guarded against a file that shrinks under them.
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/file_objects.h"
#include "platform/files.h"
#include "platform/source.h"
#include "platform/syscalls.h"

namespace {

// A file up to this size is read with one call when opened; of a larger one, only this much at first.
constexpr uint64_t SmallSourceSize = 64 * 1024;
// A file up to this size is read into memory; a larger one is mapped, which costs more for a small
// file (the mapping, its page tables and its unmapping) and less for a large one (no copy).
constexpr uint64_t ReadWholeUpTo = 1 << 20;
static_assert(ReadWholeUpTo % SmallSourceSize == 0 && ((ReadWholeUpTo / SmallSourceSize) & (ReadWholeUpTo / SmallSourceSize - 1)) == 0,
              "a buffer grown by doubling from SmallSourceSize meets ReadWholeUpTo");
// Files this large or larger cannot be held by the MIDI file record.
constexpr uint64_t LargestSource = 0xFFFFFFFFull;

// A guarded stretch of reads of one mapping on one thread.
struct Guard {
  sigjmp_buf jump;  // where a fault inside the mapping returns to
  const uint8_t* start;  // the mapping
  size_t size;  // its length, rounded up to whole pages
};

thread_local Guard* activeGuard = nullptr;
struct sigaction previousBusAction;
std::once_flag busHandlerInstalled;

void OnBusError(int signal, siginfo_t* info, void* context) {
  Guard* g = activeGuard;
  const uint8_t* at = static_cast<const uint8_t*>(info->si_addr);
  if (g != nullptr && at >= g->start && at < g->start + g->size) siglongjmp(g->jump, 1);
  // Not a read of a guarded mapping: handled as it would have been without us.
  if ((previousBusAction.sa_flags & SA_SIGINFO) != 0 && previousBusAction.sa_sigaction != nullptr) {
    previousBusAction.sa_sigaction(signal, info, context);
    return;
  }
  sigaction(SIGBUS, &previousBusAction, nullptr);  // the fault happens again, and is fatal
}

void InstallBusHandler() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &previousBusAction);
}

}  // namespace

// The memory one thread lends its sources, one at a time: a batch of small files allocates once per
// thread. A source may be closed on another thread, or after its thread ended.
struct SourceBuffer {
  uint8_t* bytes;  // capacity bytes
  size_t capacity;  // how many bytes it holds
  std::atomic<int> state;  // a BufferState
};

namespace {

// Who a thread's buffer belongs to.
enum BufferState {
  BufferFree,  // its thread's, to lend
  BufferLent,  // a source's, until it is closed
  BufferOrphaned,  // a source's, whose thread has ended: its close frees it
};

// Frees the thread's buffer when the thread ends, or leaves that to the source that holds it.
struct ThreadBuffer {
  SourceBuffer* buffer = nullptr;  // made at the thread's first source
  ~ThreadBuffer() {
    if (buffer == nullptr) return;
    // Only a close takes it from lent to free; from free, nothing but this thread would lend it.
    int state = BufferLent;
    if (buffer->state.compare_exchange_strong(state, BufferOrphaned)) return;
    free(buffer->bytes);
    delete buffer;
  }
};

thread_local ThreadBuffer threadBuffer;

// Memory for size bytes of a source: the thread's own buffer when it is free, else memory of the file's own; null without memory.
uint8_t* Borrow(SourceFile* file, size_t size) {
  SourceBuffer*& mine = threadBuffer.buffer;
  if (mine == nullptr) mine = new (std::nothrow) SourceBuffer{nullptr, 0, {BufferFree}};
  int state = BufferFree;
  if (mine != nullptr && mine->state.compare_exchange_strong(state, BufferLent)) {
    if (mine->capacity < size) {
      // Grown by doubling, so that files of rising sizes do not each allocate; at most to ReadWholeUpTo.
      size_t grown = static_cast<size_t>(SmallSourceSize);
      while (grown < size) grown *= 2;
      free(mine->bytes);
      mine->bytes = static_cast<uint8_t*>(malloc(grown));
      mine->capacity = mine->bytes != nullptr ? grown : 0;
    }
    if (mine->bytes != nullptr) {
      file->lent = mine;
      return file->buffer = mine->bytes;
    }
    mine->state = BufferFree;
  }
  return file->buffer = static_cast<uint8_t*>(malloc(size));
}

// Hands a lent buffer back to its thread, or frees it when the thread has ended.
void GiveBack(SourceBuffer* buffer) {
  int state = BufferLent;
  if (buffer->state.compare_exchange_strong(state, BufferFree)) return;
  free(buffer->bytes);
  delete buffer;
}

// Reads bytes from..to of the file to where its byte 0 goes; false with the error recorded, ERROR_FILE_CHANGED when it ends sooner.
bool ReadRange(uint8_t* start, int fd, uint64_t from, uint64_t to) {
  while (from < to) {
    const ssize_t n = SysReadAt(fd, start + from, static_cast<size_t>(to - from), from);
    if (n < 0) return FailErrno();
    if (n == 0) return Fail(ERROR_FILE_CHANGED);  // it shrank while it was read
    from += static_cast<uint64_t>(n);
  }
  return true;
}

BOOL Refuse(SourceFile* file, int fd, DWORD error) {
  if (fd >= 0) SysClose(fd);
  CloseSourceFile(file);
  return Fail(error);
}

}  // namespace

BOOL OpenSourceFile(const char* path, SourceFile* file) {
  memset(file, 0, sizeof *file);
  file->fd = -1;
  if (path == nullptr || path[0] == 0) return Fail(ERROR_FILE_NOT_FOUND);
  // A FIFO or a device is never opened: opening one can block or act on hardware.
  struct stat st;
  if (SysStat(path, &st) != 0) return FailErrno();
  if (!S_ISREG(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  int fd = SysOpen(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return FailErrno();
  if (SysStatOpen(fd, &st) != 0) return Refuse(file, fd, ErrorFromErrno(errno));
  if (!S_ISREG(st.st_mode)) return Refuse(file, fd, ERROR_ACCESS_DENIED);
  // A file another of our processes is replacing is not read half-way through its life.
  int taken = SysLockTaken(fd, LockKind::Shared);
  if (taken != 0) return Refuse(file, fd, taken > 0 ? ERROR_SHARING_VIOLATION : ErrorFromErrno(errno));
  file->stamp = StampOf(st);
  file->size = file->stamp.size;
  if (file->size == 0) {
    SysClose(fd);
    return TRUE;
  }
  // The first bytes tell whether the rest is worth reading: at most a small piece is read now, into
  // memory that can hold the rest of a file that is to be read whole. Of a file to be mapped, a few
  // bytes in the record: memory taken and touched for it would wait on the threads starting beside it.
  if (file->size > ReadWholeUpTo) {
    file->head = file->mappedHead;
    file->headSize = MappedHeadSize;
    if (!ReadRange(file->mappedHead, fd, 0, MappedHeadSize)) return Refuse(file, fd, GetLastError());
    file->fd = fd;
    return TRUE;
  }
  const uint64_t first = file->size < SmallSourceSize ? file->size : SmallSourceSize;
  if (Borrow(file, static_cast<size_t>(file->size)) == nullptr) return Refuse(file, fd, ERROR_NOT_ENOUGH_MEMORY);
  file->head = file->buffer;
  if (!ReadRange(file->buffer, fd, 0, first)) return Refuse(file, fd, GetLastError());
  file->headSize = static_cast<uint32_t>(first);
  if (file->size <= SmallSourceSize) {
    file->bytes = file->buffer;
    SysClose(fd);
    return TRUE;
  }
  file->fd = fd;
  return TRUE;
}

BOOL MapSourceFile(SourceFile* file) {
  if (file->bytes != nullptr || file->size == 0) return TRUE;
  if (file->size > LargestSource) return Fail(ERROR_FILE_TOO_LARGE);
  if (file->size <= ReadWholeUpTo && file->fd >= 0) {
    if (!ReadRange(file->buffer, file->fd, file->headSize, file->size)) return FALSE;
    file->bytes = file->buffer;
    SysClose(file->fd);
    file->fd = -1;
    return TRUE;
  }
  void* mapped = file->fd >= 0 ? SysMapFile(file->fd, static_cast<size_t>(file->size)) : nullptr;
  if (mapped == nullptr) return Fail(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(errno));
  file->bytes = static_cast<const uint8_t*>(mapped);
  file->mapped = true;
  // The mapping keeps the file; the descriptor is no longer needed.
  SysClose(file->fd);
  file->fd = -1;
  return TRUE;
}

BOOL ReadGuarded(const SourceFile* file, void (*body)(void* context), void* context) {
  if (!file->mapped) {
    body(context);
    return TRUE;
  }
  std::call_once(busHandlerInstalled, InstallBusHandler);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  Guard guard;
  guard.start = file->bytes;
  guard.size = (static_cast<size_t>(file->size) + page - 1) / page * page;
  Guard* outer = activeGuard;
  if (sigsetjmp(guard.jump, 1) != 0) {
    activeGuard = outer;
    return Fail(ERROR_FILE_CHANGED);  // the file shrank under the reads
  }
  activeGuard = &guard;
  body(context);
  activeGuard = outer;
  return TRUE;
}

void CloseSourceFile(SourceFile* file) {
  if (file->mapped) SysUnmapFile(const_cast<uint8_t*>(file->bytes), static_cast<size_t>(file->size));
  if (file->lent != nullptr) GiveBack(file->lent);
  else free(file->buffer);
  if (file->fd >= 0) SysClose(file->fd);
  file->bytes = nullptr;
  file->head = nullptr;
  file->buffer = nullptr;
  file->lent = nullptr;
  file->mapped = false;
  file->fd = -1;
}
