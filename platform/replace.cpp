// Safe replacement of files: temporaries unique to their job, made durable in groups, then put in
// place by a link or a rename, each target checked first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_objects.h"
#include "platform/closers.h"
#include "platform/files.h"
#include "platform/replace.h"
#include "platform/syscalls.h"

namespace {

// A group flushes each file on its own up to this many files of one file system; more, the whole file system.
constexpr int FlushEachUpTo = 2;

// Replacements begun and not yet finished in this process.
std::atomic<int> openReplacements{0};

// Whether a commit of this many files of one file system flushes the file system rather than each file.
bool FlushesWholeFileSystem(size_t files) { return files > static_cast<size_t>(FlushEachUpTo); }
// The names temporaries take beside their targets: the prefix, then the process, a count and
// random bits, then the suffix.
constexpr const char* TemporaryPrefix = ".quillstave-";
constexpr const char* TemporarySuffix = ".partial";

bool SameFile(const FileStamp& a, const FileStamp& b) { return a.device == b.device && a.inode == b.inode; }

bool HasSource(const ReplaceFile* r) { return r->source.device != 0 || r->source.inode != 0; }

char* CopyOf(const char* text) {
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

// A temporary's name, unique to this job among every process: the process, a count and random bits.
void UniqueName(char* out, size_t size) {
  static std::atomic<uint64_t> count{0};
  uint64_t salt = 0;
  if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt)) salt = static_cast<uint64_t>(time(nullptr));
  snprintf(out, size, "%s%ld-%llx-%llx%s", TemporaryPrefix, static_cast<long>(getpid()), static_cast<unsigned long long>(count++),
           static_cast<unsigned long long>(salt & 0xFFFFFFFFFFull), TemporarySuffix);
}

// The path of the temporary's name in the target's folder.
bool TempPath(const ReplaceFile* r, char* out, size_t size) {
  char folder[PATH_MAX];
  if (!FolderOf(r->target, folder, sizeof folder)) return false;
  int n = snprintf(out, size, "%s/%s", folder, r->tempName);
  return n > 0 && static_cast<size_t>(n) < size;
}

// Whether two paths lie in one folder, by the folders' identities.
bool InOneFolder(const char* a, const char* b) {
  char folderA[PATH_MAX], folderB[PATH_MAX];
  struct stat stA, stB;
  return FolderOf(a, folderA, sizeof folderA) && FolderOf(b, folderB, sizeof folderB) && SysStat(folderA, &stA) == 0 &&
         SysStat(folderB, &stB) == 0 && stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
}

// What ResolveTarget saw under the target's name, so that it is not looked up again.
enum class TargetSeen {
  Nothing,  // no entry (st says nothing)
  Itself,  // no link: st describes the target
  Linked,  // a link: the target is now the file it names, not looked at yet
  Dangling,  // a link to nothing, which is replaced itself
};

// Replaces r->target by the file a link points to; a dangling link is replaced itself. A temporary
// that already has a name (pinned) cannot move: a link into another folder is then a target that
// changed. False with the error recorded.
bool ResolveTarget(ReplaceFile* r, struct stat* st, TargetSeen* seen, bool pinned = false) {
  *seen = TargetSeen::Nothing;
  if (SysStat(r->target, st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  *seen = S_ISLNK(st->st_mode) ? TargetSeen::Linked : TargetSeen::Itself;
  if (*seen == TargetSeen::Itself) return true;
  char real[PATH_MAX];
  if (!SysRealPath(r->target, real)) {
    *seen = TargetSeen::Dangling;
    return errno == ENOENT || FailErrno();
  }
  if (pinned && !InOneFolder(r->target, real)) return Fail(ERROR_FILE_CHANGED);
  char* copy = CopyOf(real);
  if (copy == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  free(r->target);
  r->target = copy;
  return true;
}

// Holds an existing target for replacing: a regular file with a write bit that no other of our
// processes holds, open and locked. The descriptor, or -1 with the error recorded. With seen, st
// already describes it.
int HoldTarget(const char* path, struct stat* st, bool seen = false) {
  if (!seen && SysStat(path, st) != 0) return FailErrno(), -1;
  // A folder, a FIFO or a device is never written through; a file without a write bit is read-only, even for root.
  if (!S_ISREG(st->st_mode) || (st->st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return Fail(ERROR_ACCESS_DENIED), -1;
  int fd = SysOpen(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return FailErrno(), -1;
  struct stat held;
  if (SysStatOpen(fd, &held) != 0 || held.st_dev != st->st_dev || held.st_ino != st->st_ino) {
    SysClose(fd);
    return Fail(ERROR_FILE_CHANGED), -1;
  }
  if (SysLock(fd, LockKind::Exclusive, false) != 0) {
    DWORD error = errno == EAGAIN ? ERROR_SHARING_VIOLATION : ErrorFromErrno(errno);
    SysClose(fd);
    return Fail(error), -1;
  }
  *st = held;
  return fd;
}

// Removes, once per folder and process, the temporaries that runs which died left there.
void SweepStaleTemporaries(const char* folder) {
  static std::mutex guard;
  static std::set<std::string> swept;
  {
    std::lock_guard<std::mutex> hold(guard);
    if (!swept.insert(folder).second) return;
  }
  SweepTemporaries(folder);
}

// Creates the temporary under a fresh unique name, where the file system has no anonymous files,
// and locks it at once so that no sweep takes it for a dead run's. A sweep of another process can
// still take it between the two: it then holds the lock, or has removed the name, and the attempt
// is given up for another name. The descriptor, or -1 with the error recorded.
int CreateNamedTemporary(ReplaceFile* r, const char* folder) {
  SweepStaleTemporaries(folder);
  DWORD error = ERROR_ALREADY_EXISTS;  // should every attempt meet a name taken
  for (int attempt = 0; attempt < 8; ++attempt) {
    char path[PATH_MAX];
    UniqueName(r->tempName, sizeof r->tempName);
    if (!TempPath(r, path, sizeof path)) {
      error = ERROR_BAD_PATHNAME;
      break;
    }
    const int fd = SysOpen(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      error = ErrorFromErrno(errno);
      break;
    }
    const bool locked = SysLock(fd, LockKind::Exclusive, false) == 0;
    struct stat held, named;
    if ((!locked && errno != EAGAIN) || SysStatOpen(fd, &held) != 0) {
      error = ErrorFromErrno(errno);
      SysRemove(path);
      SysClose(fd);
      break;
    }
    const bool ours = SysStat(path, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    if (locked && ours) {
      r->tempStamp = StampOf(held);
      return fd;
    }
    if (ours) SysRemove(path);  // the sweep that holds it would remove it too: whichever comes first
    SysClose(fd);
    error = ERROR_SHARING_VIOLATION;
  }
  r->tempName[0] = 0;
  return Fail(error), -1;
}

// Opens the temporary in the target's folder: anonymous where the file system allows, locked only
// once it takes a name; else under a fresh unique name, locked from the start. The descriptor, or -1
// with the error recorded.
int OpenTemporary(ReplaceFile* r) {
  char folder[PATH_MAX];
  if (!FolderOf(r->target, folder, sizeof folder)) return Fail(ERROR_BAD_PATHNAME), -1;
  int fd = SysOpen(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) return CreateNamedTemporary(r, folder);
  if (fd < 0) return FailErrno(), -1;
  struct stat st;
  if (SysStatOpen(fd, &st) != 0) {
    const DWORD error = ErrorFromErrno(errno);
    SysClose(fd);
    return Fail(error), -1;
  }
  r->tempStamp = StampOf(st);
  return fd;
}

}  // namespace

bool IsReplaceTemporary(const char* name) {
  const size_t n = strlen(name), prefix = strlen(TemporaryPrefix), suffix = strlen(TemporarySuffix);
  return n > prefix + suffix && strncmp(name, TemporaryPrefix, prefix) == 0 && strcmp(name + n - suffix, TemporarySuffix) == 0;
}

void SweepTemporaries(const char* folder) {
  const int dirFd = SysOpen(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = dirFd >= 0 ? SysListFolder(dirFd) : nullptr;
  if (dir == nullptr) return;
  const int at = dirfd(dir);
  while (struct dirent* e = SysNextEntry(dir)) {
    if (!IsReplaceTemporary(e->d_name)) continue;
    const int fd = SysOpen(e->d_name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, at);
    if (fd < 0) continue;
    struct stat held, named;
    if (SysLock(fd, LockKind::Exclusive, false) == 0 && SysStatOpen(fd, &held) == 0 &&
        SysStat(e->d_name, &named, AT_SYMLINK_NOFOLLOW, at) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      SysRemove(e->d_name, at);
    SysClose(fd);
  }
  SysEndListing(dir);
}

namespace {

// Gives an anonymous temporary a name unique to this job in the target's folder, locked first so
// that no sweep takes it for a dead run's; false with the error recorded.
bool NameTemporary(ReplaceFile* r) {
  char folder[PATH_MAX], self[40], named[PATH_MAX];
  if (!FolderOf(r->target, folder, sizeof folder)) return Fail(ERROR_BAD_PATHNAME), false;
  SweepStaleTemporaries(folder);
  const int temp = FdOf(r->temp);
  if (SysLock(temp, LockKind::Exclusive, false) != 0) return FailErrno(), false;
  UniqueName(r->tempName, sizeof r->tempName);
  snprintf(self, sizeof self, "/proc/self/fd/%d", temp);
  if (!TempPath(r, named, sizeof named)) {
    r->tempName[0] = 0;
    return Fail(ERROR_BAD_PATHNAME), false;
  }
  if (SysLink(AT_FDCWD, self, AT_FDCWD, named, AT_SYMLINK_FOLLOW) != 0) {
    r->tempName[0] = 0;
    return FailErrno(), false;
  }
  return true;
}

// Puts a durable temporary in place; the error, or ERROR_SUCCESS.
DWORD PutInPlace(ReplaceFile* r, ReplaceCheck check, void* context, int index) {
  const int temp = FdOf(r->temp);
  uint64_t heldDevice = 0, heldInode = 0;  // the existing target held, once looked at
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", temp);
  if (r->targetLock == INVALID_HANDLE_VALUE) {
    // Most targets are new: linking the whole file under its name is the one change of the folder.
    char named[PATH_MAX];
    const bool anonymous = r->tempName[0] == 0;
    if (!anonymous && !TempPath(r, named, sizeof named)) return ERROR_BAD_PATHNAME;
    if (SysLink(AT_FDCWD, anonymous ? self : named, AT_FDCWD, r->target, anonymous ? AT_SYMLINK_FOLLOW : 0) == 0) {
      if (!anonymous) SysRemove(named);
      r->tempName[0] = 0;
      return ERROR_SUCCESS;
    }
    if (errno != EEXIST) return ErrorFromErrno(errno);
    if ((r->flags & ReplaceNewOnly) != 0) return ERROR_FILE_EXISTS;
    // It exists after all: replaced as an existing file, if it may be. A link here was resolved at
    // begin; one met now appeared since.
    struct stat st;
    TargetSeen seen;
    if (!ResolveTarget(r, &st, &seen, !anonymous)) return GetLastError();
    int fd = -1;
    if (seen == TargetSeen::Dangling) {
      st.st_mode = S_IFREG | 0666;  // the link itself is replaced
    } else if ((fd = HoldTarget(r->target, &st, seen == TargetSeen::Itself)) < 0) {
      return GetLastError();
    }
    const FileStamp now = StampOf(st);
    DWORD refusal = ERROR_SUCCESS;
    if (fd >= 0 && HasSource(r) && SameFile(now, r->source)) {
      if ((r->flags & ReplaceRefuseSource) != 0) refusal = ERROR_ALREADY_EXISTS;
      else if (!Unchanged(r->source, now)) refusal = ERROR_FILE_CHANGED;
    }
    if (refusal == ERROR_SUCCESS && fd >= 0 && check != nullptr && !check(context, index, &now)) refusal = ERROR_ALREADY_EXISTS;
    if (refusal != ERROR_SUCCESS) {
      SysClose(fd);
      return refusal;
    }
    if (fd >= 0) {
      heldDevice = now.device;
      heldInode = now.inode;
      // The new content never goes out with wider permissions than the file it replaces.
      if (SysCopyOwnership(temp, &st) != 0) {
        const DWORD error = ErrorFromErrno(errno);
        SysClose(fd);
        return error;
      }
      r->targetLock = NewFileObject(fd);
      if (r->targetLock == INVALID_HANDLE_VALUE) return ERROR_NOT_ENOUGH_MEMORY;
    }
  } else {
    // Held since begin: it must still be the file that was read, not rewritten (whether it was
    // replaced shows when the names are swapped below).
    struct stat held;
    if (SysStatOpen(FdOf(r->targetLock), &held) != 0) return ErrorFromErrno(errno);
    const FileStamp now = StampOf(held);
    heldDevice = now.device;
    heldInode = now.inode;
    if (HasSource(r) && !Unchanged(r->source, now)) return ERROR_FILE_CHANGED;
    if (check != nullptr && !check(context, index, &now)) return ERROR_ALREADY_EXISTS;
  }
  // A rename needs a name: the temporary takes one unique to this job, in the target's folder.
  char named[PATH_MAX];
  if (r->tempName[0] == 0 && !NameTemporary(r)) return GetLastError();
  if (!TempPath(r, named, sizeof named)) return ERROR_BAD_PATHNAME;
  if (r->targetLock == INVALID_HANDLE_VALUE) {  // a dangling link, replaced itself
    if (SysRename(AT_FDCWD, named, AT_FDCWD, r->target) != 0) return ErrorFromErrno(errno);
    r->tempName[0] = 0;
    return ERROR_SUCCESS;
  }
  // The file and the target swap names at once, and what comes out under the temporary's name must
  // be the file held: a save that another program renamed over the target since it was looked at
  // is swapped back, whole, and kept.
  if (SysExchange(AT_FDCWD, named, AT_FDCWD, r->target) != 0) {
    if (errno == ENOENT) return ERROR_FILE_CHANGED;  // the target is gone: it is not brought back
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return ErrorFromErrno(errno);
    // A file system that cannot swap: the look above and a plain rename.
    if (SysRename(AT_FDCWD, named, AT_FDCWD, r->target) != 0) return ErrorFromErrno(errno);
    r->tempName[0] = 0;
    return ERROR_SUCCESS;
  }
  struct stat out;
  const bool same = SysStat(named, &out, AT_SYMLINK_NOFOLLOW) == 0 && out.st_dev == heldDevice && out.st_ino == heldInode;
  if (!same) {
    SysExchange(AT_FDCWD, named, AT_FDCWD, r->target);
    return ERROR_FILE_CHANGED;
  }
  // The replaced file, now under the temporary's name, is removed when its lock is dropped.
  memcpy(r->replacedName, r->tempName, sizeof r->replacedName);
  r->tempName[0] = 0;
  return ERROR_SUCCESS;
}

// Closes what a record holds once it is in place (the target's lock goes only after the rename),
// or drops it. A content already flushed and named cannot fail at its close. Within a group, an
// old file replaced is left to the closers.
DWORD Finish(ReplaceFile* r, DWORD error, bool late) {
  if (r->replacedName[0] != 0) {
    char path[PATH_MAX];
    memcpy(r->tempName, r->replacedName, sizeof r->tempName);
    const bool named = TempPath(r, path, sizeof path);
    r->tempName[0] = r->replacedName[0] = 0;
    if (late && named && r->targetLock != INVALID_HANDLE_VALUE) {
      FileObject* o = static_cast<FileObject*>(r->targetLock);
      r->targetLock = INVALID_HANDLE_VALUE;
      CloseLater(o->fd, path);
      free(o);
    } else if (named) {
      SysRemove(path);
    }
  }
  AbortReplaceFile(r);
  return error;
}

}  // namespace

BOOL BeginReplaceFile(ReplaceFile* replace, const char* path, unsigned newMode, const FileStamp* source, unsigned flags) {
  memset(replace, 0, sizeof *replace);
  replace->temp = INVALID_HANDLE_VALUE;
  replace->targetLock = INVALID_HANDLE_VALUE;
  replace->flags = flags;
  replace->newMode = newMode;
  if (source != nullptr) replace->source = *source;
  if (path == nullptr || path[0] == 0) return Fail(ERROR_BAD_PATHNAME);
  replace->target = CopyOf(path);
  if (replace->target == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  struct stat st;
  bool held = false;
  TargetSeen seen;
  if ((flags & ReplaceTargetIsSource) != 0 && (flags & ReplaceNewOnly) != 0) {
    AbortReplaceFile(replace);
    return Fail(ERROR_FILE_EXISTS);  // the source exists, and is to be left as it is
  }
  // The temporary is made beside the file that will be replaced, which for a link is the file it
  // names: it may live in another folder, or on another file system.
  if (!ResolveTarget(replace, &st, &seen)) {
    const DWORD error = GetLastError();
    AbortReplaceFile(replace);
    return Fail(error);
  }
  if ((flags & ReplaceTargetIsSource) != 0) {
    int fd = HoldTarget(replace->target, &st, seen == TargetSeen::Itself);
    DWORD error = fd < 0 ? GetLastError() : ERROR_SUCCESS;
    if (fd >= 0 && source != nullptr && !Unchanged(*source, StampOf(st))) error = ERROR_FILE_CHANGED;
    if (fd >= 0 && error == ERROR_SUCCESS) {
      replace->targetLock = NewFileObject(fd);
      if (replace->targetLock == INVALID_HANDLE_VALUE) error = ERROR_NOT_ENOUGH_MEMORY;
    } else if (fd >= 0) {
      SysClose(fd);
    }
    if (error != ERROR_SUCCESS) {
      AbortReplaceFile(replace);
      return Fail(error);
    }
    held = true;
  }
  int fd = OpenTemporary(replace);
  if (fd < 0) {
    DWORD error = GetLastError();
    AbortReplaceFile(replace);
    return Fail(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
  }
  const bool permitted = held ? SysCopyOwnership(fd, &st) == 0 : newMode == 0 || SysSetPermissions(fd, newMode) == 0;
  if (!permitted) {
    const DWORD error = ErrorFromErrno(errno);
    SysClose(fd);
    AbortReplaceFile(replace);
    return Fail(error);
  }
  replace->temp = NewFileObject(fd);
  if (replace->temp != INVALID_HANDLE_VALUE) ++openReplacements;
  if (replace->temp == INVALID_HANDLE_VALUE) {
    AbortReplaceFile(replace);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  // A target that exists will be renamed over, which takes a name: given now, while the job runs
  // beside the others, so that the commit, which puts whole groups in place one after the other,
  // is left with the rename alone.
  if (held && replace->tempName[0] == 0 && !NameTemporary(replace)) {
    const DWORD error = GetLastError();
    AbortReplaceFile(replace);
    return Fail(error);
  }
  return TRUE;
}

void StartFlushingReplacement(const ReplaceFile* replace, uint64_t offset, uint64_t count) {
  // Replacements open together are as a rule committed together: past the few a commit flushes one
  // by one, the flush of their whole file system follows, and starting each file's writes adds a
  // call per file for nothing.
  if (!FlushesWholeFileSystem(static_cast<size_t>(openReplacements.load(std::memory_order_relaxed))))
    StartFlushingFile(replace->temp, offset, count);
}

BOOL CommitReplaceFile(ReplaceFile* replace) {
  ReplaceFile* one[1] = {replace};
  DWORD error = ERROR_SUCCESS;
  CommitReplaceFiles(one, 1, nullptr, nullptr, &error);
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

void CommitReplaceFiles(ReplaceFile* const* list, int count, ReplaceCheck check, void* context, DWORD* errors) {
  for (int i = 0; i < count; ++i) errors[i] = list[i]->temp == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
  // Every content is durable before any of them takes a name, so that a crash at any moment leaves
  // each target whole, old or new. A few files are flushed one by one; more, their file system at once.
  std::vector<std::pair<uint64_t, int>> byDevice;
  for (int i = 0; i < count; ++i)
    if (errors[i] == ERROR_SUCCESS) byDevice.push_back({list[i]->tempStamp.device, i});
  std::sort(byDevice.begin(), byDevice.end());
  for (size_t at = 0; at < byDevice.size();) {
    size_t end = at;
    while (end < byDevice.size() && byDevice[end].first == byDevice[at].first) ++end;
    if (FlushesWholeFileSystem(end - at)) {
      if (SysFlushFileSystem(FdOf(list[byDevice[at].second]->temp)) != 0) {
        const DWORD error = ErrorFromErrno(errno);
        for (size_t k = at; k < end; ++k) errors[byDevice[k].second] = error;
      }
    } else {
      for (size_t k = at; k < end; ++k)
        if (SysFlush(FdOf(list[byDevice[k].second]->temp)) != 0) errors[byDevice[k].second] = ErrorFromErrno(errno);
    }
    at = end;
  }
  for (int i = 0; i < count; ++i)
    if (errors[i] == ERROR_SUCCESS) errors[i] = PutInPlace(list[i], check, context, i);
  // Each folder changed is flushed once, so that the new names are durable too. A folder that
  // cannot be flushed does not undo a name that stands.
  std::vector<std::string> folders;
  for (int i = 0; i < count; ++i) {
    char folder[PATH_MAX];
    if (errors[i] == ERROR_SUCCESS && FolderOf(list[i]->target, folder, sizeof folder)) folders.push_back(folder);
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const std::string& folder : folders) FlushFolder(folder.c_str());
  for (int i = 0; i < count; ++i) errors[i] = Finish(list[i], errors[i], count > 1);
}

void AbortReplaceFile(ReplaceFile* replace) {
  if (replace->temp != INVALID_HANDLE_VALUE) {
    CloseHandle(replace->temp);
    --openReplacements;
  }
  replace->temp = INVALID_HANDLE_VALUE;
  if (replace->tempName[0] != 0 && replace->target != nullptr) {
    char path[PATH_MAX];
    if (TempPath(replace, path, sizeof path)) SysRemove(path);
  }
  replace->tempName[0] = 0;
  if (replace->targetLock != INVALID_HANDLE_VALUE) CloseHandle(replace->targetLock);
  replace->targetLock = INVALID_HANDLE_VALUE;
  free(replace->target);
  replace->target = nullptr;
}
