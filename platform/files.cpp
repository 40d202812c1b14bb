// Files and folders over POSIX.
#include "platform/files.h"

#include "platform/syscalls.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

namespace {

// What a HANDLE of this module points to.
struct FileObject {
  int fd;  // open file, or -1 for a search
  DIR* dir;  // open folder of a search, or null
  char folder[4096];  // the searched folder, to follow links of its entries
};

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
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG: return ERROR_BAD_PATHNAME;
    case EAGAIN: return ERROR_SHARING_VIOLATION;
    default: return ERROR_WRITE_FAULT;
  }
}

BOOL FailErrno() { return Fail(ErrorFromErrno(errno)); }

FileObject* ObjectOf(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  return static_cast<FileObject*>(h);
}

int FdOf(HANDLE h) {
  FileObject* o = ObjectOf(h);
  return o != nullptr ? o->fd : -1;
}

// The folder part of a path ("." when it has none).
bool FolderOf(const char* path, char* out, size_t size) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return CopyPathOrRefuse(out, size, ".");
  size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (n >= size) return false;
  memcpy(out, path, n);
  out[n] = 0;
  return true;
}

bool FlushFolder(const char* path) {
  char folder[4096];
  if (!FolderOf(path, folder, sizeof folder)) return false;
  int fd = SysOpen(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = SysFlush(fd) == 0;
  SysClose(fd);
  return ok;
}

bool FillFindData(FileObject* search, WIN32_FIND_DATAA* data) {
  for (;;) {
    struct dirent* entry = SysNextEntry(search->dir);
    if (entry == nullptr) return false;
    size_t n = strlen(entry->d_name);
    if (n >= sizeof data->cFileName) continue;
    memcpy(data->cFileName, entry->d_name, n + 1);
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      char full[4096 + MAX_PATH];
      snprintf(full, sizeof full, "%s/%s", search->folder, entry->d_name);
      struct stat st;
      folder = SysStat(full, &st) == 0 && S_ISDIR(st.st_mode);
    }
    data->dwFileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    return true;
  }
}

// Temporaries of replacements end so; one that no process holds locked was left by a run that died.
constexpr const char* TempSuffix = ".quillstave-partial";

// Takes the exclusive lock of an open file without waiting.
bool LockNow(int fd) { return SysLock(fd, LockKind::Exclusive, false) == 0; }

// Removes the temporary at path when no live process holds it; true when it is gone.
bool RemoveIfStale(const char* path) {
  int fd = SysOpen(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat st;
  bool stale = SysStatOpen(fd, &st) == 0 && S_ISREG(st.st_mode) && LockNow(fd);
  if (stale) SysRemove(path);
  SysClose(fd);
  return stale;
}

// Once per folder and process, removes the temporaries that killed runs left there.
void SweepStaleTemporaries(const char* folder) {
  static std::mutex guard;
  static std::set<std::string> swept;
  {
    std::lock_guard<std::mutex> hold(guard);
    if (!swept.insert(folder).second) return;
  }
  int fd = SysOpen(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd >= 0 ? SysListFolder(fd) : nullptr;
  if (dir == nullptr) return;
  const size_t suffix = strlen(TempSuffix);
  while (struct dirent* e = SysNextEntry(dir)) {
    size_t n = strlen(e->d_name);
    if (e->d_name[0] != '.' || n <= suffix || strcmp(e->d_name + n - suffix, TempSuffix) != 0) continue;
    std::string path = std::string(folder) + "/" + e->d_name;
    RemoveIfStale(path.c_str());
  }
  closedir(dir);
}

// Creates the temporary file, locked; a stale one is replaced, one in use is refused. The fd, or -1.
int CreateTemporary(const char* path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = SysOpen(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (LockNow(fd)) return fd;
      SysClose(fd);
      Fail(ERROR_SHARING_VIOLATION);
      return -1;
    }
    if (errno != EEXIST) {
      FailErrno();
      return -1;
    }
    if (!RemoveIfStale(path)) {
      Fail(ERROR_SHARING_VIOLATION);  // another run is writing this very file
      return -1;
    }
  }
  Fail(ERROR_SHARING_VIOLATION);
  return -1;
}

HANDLE NewFileObject(int fd) {
  FileObject* o = static_cast<FileObject*>(malloc(sizeof(FileObject)));
  if (o == nullptr) {
    SysClose(fd);
    Fail(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  o->fd = fd;
  o->dir = nullptr;
  o->folder[0] = 0;
  return o;
}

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
  if (disposition == CREATE_ALWAYS && existed && ftruncate(fd, 0) != 0) {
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

BOOL FlushFileBuffers(HANDLE file) {
  int fd = FdOf(file);
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
  return SysFlush(fd) == 0 ? TRUE : FailErrno();
}

BOOL CloseHandle(HANDLE file) {
  FileObject* o = ObjectOf(file);
  if (o == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // close() can report a delayed write error (NFS, quotas): it counts as a failure.
  int rc = o->fd >= 0 ? SysClose(o->fd) : 0;
  int e = errno;
  free(o);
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

HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
  char folder[4096];
  if (pattern == nullptr || !FolderOf(pattern, folder, sizeof folder)) {
    Fail(ERROR_BAD_PATHNAME);
    return INVALID_HANDLE_VALUE;
  }
  int fd = SysOpen(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd >= 0 ? SysListFolder(fd) : nullptr;
  if (dir == nullptr) {
    FailErrno();
    return INVALID_HANDLE_VALUE;
  }
  FileObject* o = static_cast<FileObject*>(malloc(sizeof(FileObject)));
  if (o == nullptr) {
    closedir(dir);
    Fail(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  o->fd = -1;
  o->dir = dir;
  memcpy(o->folder, folder, strlen(folder) + 1);
  if (!FillFindData(o, data)) {
    closedir(dir);
    free(o);
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return o;
}

BOOL FindNextFileA(HANDLE search, WIN32_FIND_DATAA* data) {
  FileObject* o = ObjectOf(search);
  if (o == nullptr || o->dir == nullptr) return Fail(ERROR_INVALID_HANDLE);
  return FillFindData(o, data) ? TRUE : Fail(ERROR_NO_MORE_FILES);
}

BOOL FindClose(HANDLE search) {
  FileObject* o = ObjectOf(search);
  if (o == nullptr || o->dir == nullptr) return Fail(ERROR_INVALID_HANDLE);
  closedir(o->dir);
  free(o);
  return TRUE;
}

BOOL CreateDirectoryA(const char* path, void*) {
  if (path == nullptr) return Fail(ERROR_BAD_PATHNAME);
  return SysMakeFolder(path, 0777) == 0 ? TRUE : FailErrno();
}

BOOL MoveFileExA(const char* from, const char* to, DWORD flags) {
  struct stat st;
  if ((flags & MOVEFILE_REPLACE_EXISTING) == 0 && SysStat(to, &st, AT_SYMLINK_NOFOLLOW) == 0) return Fail(ERROR_ALREADY_EXISTS);
  if (SysRename(AT_FDCWD, from, AT_FDCWD, to) != 0) return FailErrno();
  // The rename has happened; a folder that cannot be flushed does not undo it.
  if ((flags & MOVEFILE_WRITE_THROUGH) != 0) FlushFolder(to);
  return TRUE;
}

BOOL DeleteFileA(const char* path) {
  if (path == nullptr) return Fail(ERROR_BAD_PATHNAME);
  return SysRemove(path) == 0 ? TRUE : FailErrno();
}

DWORD GetLastError() { return lastError; }

BOOL CommitAnonymous(ReplaceFile* replace);

BOOL BeginReplaceFile(ReplaceFile* replace, const char* path, unsigned newMode) {
  replace->temp = INVALID_HANDLE_VALUE;
  replace->targetLock = INVALID_HANDLE_VALUE;
  replace->tempPath[0] = 0;
  replace->anonymous = false;
  if (path == nullptr || path[0] == 0) return Fail(ERROR_BAD_PATHNAME);
  struct stat st;
  bool exists = SysStat(path, &st) == 0;
  if (exists) {
    if (!S_ISREG(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    // Replace what a link points to, not the link itself.
    char real[PATH_MAX];
    if (!SysRealPath(path, real)) return FailErrno();
    if (!CopyPathOrRefuse(replace->target, sizeof replace->target, real)) return Fail(ERROR_BAD_PATHNAME);
    // Holding the target open for writing proves it is writable and not held by another of our processes.
    replace->targetLock = CreateFileA(replace->target, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (replace->targetLock == INVALID_HANDLE_VALUE) return FALSE;
  } else {
    if (errno != ENOENT) return FailErrno();
    // A dangling link is never written through: linking or renaming onto its name replaces the link.
    if (!CopyPathOrRefuse(replace->target, sizeof replace->target, path)) return Fail(ERROR_BAD_PATHNAME);
  }
  // A missing folder shows when the temporary cannot be created in it.
  char folder[4096];
  if (!FolderOf(replace->target, folder, sizeof folder)) {
    AbortReplaceFile(replace);
    return Fail(ERROR_PATH_NOT_FOUND);
  }
  // A new file is written to an anonymous temporary that takes its name only when whole: one change
  // of the folder, and a killed run leaves nothing behind.
  if (!exists) {
    int fd = SysOpen(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (newMode != 0) fchmod(fd, static_cast<mode_t>(newMode));
      replace->temp = NewFileObject(fd);
      replace->anonymous = replace->temp != INVALID_HANDLE_VALUE;
      if (replace->anonymous) return TRUE;
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (errno == ENOENT || errno == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
    // Otherwise the file system has no anonymous files: a named temporary serves.
  }
  const char* slash = strrchr(replace->target, '/');
  const char* name = slash != nullptr ? slash + 1 : replace->target;
  SweepStaleTemporaries(folder);
  // The name is cut so that the temporary name stays within the file system's limit.
  int n = snprintf(replace->tempPath, sizeof replace->tempPath, "%s/.%.200s%s", folder, name, TempSuffix);
  if (n < 0 || static_cast<size_t>(n) >= sizeof replace->tempPath) {
    replace->tempPath[0] = 0;
    AbortReplaceFile(replace);
    return Fail(ERROR_BAD_PATHNAME);
  }
  int fd = CreateTemporary(replace->tempPath);
  if (fd < 0) {
    DWORD error = GetLastError();
    replace->tempPath[0] = 0;
    AbortReplaceFile(replace);
    return Fail(error);
  }
  replace->temp = NewFileObject(fd);
  if (replace->temp == INVALID_HANDLE_VALUE) {
    SysRemove(replace->tempPath);
    replace->tempPath[0] = 0;
    AbortReplaceFile(replace);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (exists) {
    // Ownership can only be kept by a privileged process; permissions always are.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) { /* not ours to give away */ }
    fchmod(fd, st.st_mode & 07777);
  } else if (newMode != 0) {
    fchmod(fd, static_cast<mode_t>(newMode));
  }
  return TRUE;
}

BOOL CommitReplaceFile(ReplaceFile* replace) {
  if (replace->anonymous) return CommitAnonymous(replace);
  bool replacing = replace->targetLock != INVALID_HANDLE_VALUE;
  // Data is on disk before it takes the old file's name, so a crash leaves one or the other whole.
  bool ok = !replacing || FlushFileBuffers(replace->temp);
  DWORD error = GetLastError();
  if (!CloseHandle(replace->temp) && ok) {
    ok = false;
    error = GetLastError();
  }
  replace->temp = INVALID_HANDLE_VALUE;
  if (ok && !MoveFileExA(replace->tempPath, replace->target,
                         MOVEFILE_REPLACE_EXISTING | (replacing ? MOVEFILE_WRITE_THROUGH : 0))) {
    ok = false;
    error = GetLastError();
  }
  if (ok) replace->tempPath[0] = 0;
  AbortReplaceFile(replace);
  return ok ? TRUE : Fail(error);
}

void AbortReplaceFile(ReplaceFile* replace) {
  replace->anonymous = false;
  if (replace->temp != INVALID_HANDLE_VALUE) CloseHandle(replace->temp);
  replace->temp = INVALID_HANDLE_VALUE;
  if (replace->tempPath[0] != 0) SysRemove(replace->tempPath);
  replace->tempPath[0] = 0;
  if (replace->targetLock != INVALID_HANDLE_VALUE) CloseHandle(replace->targetLock);
  replace->targetLock = INVALID_HANDLE_VALUE;
}

// Gives an anonymous temporary the target's name; the target must still be missing.
BOOL CommitAnonymous(ReplaceFile* replace) {
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", FdOf(replace->temp));
  bool ok = SysLink(AT_FDCWD, self, AT_FDCWD, replace->target, AT_SYMLINK_FOLLOW) == 0;
  DWORD error = ok ? ERROR_SUCCESS : (errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno));
  if (!CloseHandle(replace->temp) && ok) {
    SysRemove(replace->target);  // a new file that may not be whole is taken back
    ok = false;
    error = GetLastError();
  }
  replace->temp = INVALID_HANDLE_VALUE;
  replace->anonymous = false;
  AbortReplaceFile(replace);
  return ok ? TRUE : Fail(error);
}

void AdviseLargeBuffer(void* buffer, size_t size) {
  constexpr size_t Page = 4096;
  if (buffer == nullptr || size < (4u << 20)) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(buffer) + Page - 1) & ~uintptr_t{Page - 1};
  const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + size) & ~uintptr_t{Page - 1};
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

bool CopyPathOrRefuse(char* out, size_t size, const char* path) {
  size_t n = strlen(path);
  if (n >= size) return false;
  memcpy(out, path, n + 1);
  return true;
}

void CopyPathCut(char* out, size_t size, const char* path) {
  if (size == 0) return;
  size_t n = path != nullptr ? strnlen(path, size - 1) : 0;
  if (n > 0) memcpy(out, path, n);
  out[n] = 0;
}
