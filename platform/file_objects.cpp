// What the file layer's handles point to, and the error bookkeeping its parts share.
#include "platform/file_objects.h"

#include "platform/syscalls.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// A stamp keeps its times in nanoseconds.
constexpr int64_t NanosecondsPerSecond = 1000000000;

thread_local DWORD lastError = ERROR_SUCCESS;

BOOL Fail(DWORD error) {
  lastError = error;
  return FALSE;
}

DWORD ErrorFromErrno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ELOOP:
    case ENXIO: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_BAD_PATHNAME;
    case EAGAIN: return ERROR_SHARING_VIOLATION;
    case EIO: return ERROR_READ_FAULT;
    case EFAULT: return ERROR_FILE_CHANGED;  // only a mapped source that shrank hands the system a bad address
    default: return ERROR_WRITE_FAULT;
  }
}

BOOL FailErrno() { return Fail(ErrorFromErrno(errno)); }

namespace {

FileObject* ObjectOf(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  return static_cast<FileObject*>(h);
}

// Copies a path into out (size bytes); refuses (false, out untouched) when it does not fit, since a cut path names another file.
bool CopyPathOrRefuse(char* out, size_t size, const char* path) {
  size_t n = strlen(path);
  if (n >= size) return false;
  memcpy(out, path, n + 1);
  return true;
}

}  // namespace

int FdOf(HANDLE h) {
  FileObject* o = ObjectOf(h);
  return o != nullptr ? o->fd : -1;
}

bool FolderOf(const char* path, char* out, size_t size) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return CopyPathOrRefuse(out, size, ".");
  size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (n >= size) return false;
  memcpy(out, path, n);
  out[n] = 0;
  return true;
}

FileStamp StampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * NanosecondsPerSecond + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_ctim.tv_sec) * NanosecondsPerSecond + st.st_ctim.tv_nsec};
}

bool Unchanged(const FileStamp& was, const FileStamp& now) {
  return was.device == now.device && was.inode == now.inode && was.size == now.size && was.modified == now.modified;
}

DWORD LastFileError() { return lastError; }

void FreeFileObject(HANDLE h) { free(ObjectOf(h)); }

HANDLE NewFileObject(int fd) {
  FileObject* o = static_cast<FileObject*>(malloc(sizeof(FileObject)));
  if (o == nullptr) {
    SysClose(fd);
    Fail(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  o->fd = fd;
  return o;
}

