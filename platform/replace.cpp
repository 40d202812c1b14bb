// Safe replacement of files: temporaries unique to their job, made durable in groups, then put in
// place by a link or a swap of names inside the target's folder, each target checked first.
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

#include "platform/closers.h"
#include "platform/file_objects.h"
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
// What a kept save's name adds to the target's, before the process and a count.
constexpr const char* KeptInfix = ".kept-";
// Permissions of the folders made, before the process's mask.
constexpr unsigned FolderMode = 0777;
// Room for "/proc/self/fd/" and a descriptor.
constexpr size_t SelfPathSize = 40;
// Attempts at a fresh name for a named temporary before giving up.
constexpr int NamingAttempts = 8;
// Bytes copied at a time when an anonymous temporary must become a named one.
constexpr size_t CopyPiece = 1u << 16;

// Whether one file system holds anonymous temporaries that this process can give a name; learned
// at the first that could not be named and could be replaced by a named temporary.
std::atomic<bool> anonymousNamable{true};

// ---- Questions, each with its name.

// Is this the same file: the same file system and inode.
bool IsSameFile(const FileStamp& a, const FileStamp& b) { return a.device == b.device && a.inode == b.inode; }

// Is this the same entry as was looked at.
bool IsSameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Was a source given for the content.
bool HasSource(const ReplaceFile* r) { return r->source.device != 0 || r->source.inode != 0; }

// Is the target held since begin (an in-place target).
bool IsHeld(const ReplaceFile* r) { return r->targetLock != INVALID_HANDLE_VALUE; }

// Is the temporary still without a name.
bool IsAnonymous(const ReplaceFile* r) { return r->tempName[0] == 0; }

// Was the target changed since the source was read: rewritten, or another file now.
bool WasTargetChanged(const ReplaceFile* r, const FileStamp& now) { return HasSource(r) && !Unchanged(r->source, now); }

// May this existing file be replaced: the refusal, or ERROR_SUCCESS. A copy asked for elsewhere never
// replaces its source; a target that is the source must be the file that was read; and the caller's
// check has the last word.
DWORD MayReplace(const ReplaceFile* r, const FileStamp& now, ReplaceCheck check, void* context, int index) {
  if (HasSource(r) && IsSameFile(now, r->source)) {
    if ((r->flags & ReplaceRefuseSource) != 0) return ERROR_ALREADY_EXISTS;
    if (WasTargetChanged(r, now)) return ERROR_FILE_CHANGED;
  }
  if (check != nullptr && !check(context, index, &now)) return ERROR_ALREADY_EXISTS;
  return ERROR_SUCCESS;
}

// Could an anonymous file not be named this way here (as opposed to a failure of the folder or the disk).
bool CannotNameThisWay(int e) { return e == ENOENT || e == EPERM || e == EINVAL || e == EOPNOTSUPP; }

// ---- Names and paths.

char* CopyOf(const char* text) {
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

// The last step of a path: the target's name in its folder.
const char* NameOf(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// A temporary's name, unique to this job among every process: the process, a count and random bits.
void UniqueName(char* out, size_t size) {
  static std::atomic<uint64_t> count{0};
  uint64_t salt = 0;
  if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt)) salt = static_cast<uint64_t>(time(nullptr));
  snprintf(out, size, "%s%ld-%llx-%llx%s", TemporaryPrefix, static_cast<long>(getpid()), static_cast<unsigned long long>(count++),
           static_cast<unsigned long long>(salt & 0xFFFFFFFFFFull), TemporarySuffix);
}

// A name for a save that must be kept beside its target: the target's name (cut to leave room, at
// the start of a character), then the process and a count.
void KeptName(const char* name, char* out, size_t size) {
  static std::atomic<uint64_t> count{0};
  char tail[48];
  snprintf(tail, sizeof tail, "%s%ld-%llu", KeptInfix, static_cast<long>(getpid()), static_cast<unsigned long long>(count++));
  size_t keep = strlen(name);
  const size_t room = size - 1 - strlen(tail);
  if (keep > room) {
    keep = room;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  }
  snprintf(out, size, "%.*s%s", static_cast<int>(keep), name, tail);
}

// ---- Opening the target's folder.

// Opens a folder by its path, links followed; -1 with errno.
int OpenFolder(const char* path) { return SysOpen(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Opens the folder at the next step below an open one, following no link; -1 with errno (ELOOP or
// ENOTDIR for a step that is no folder).
int OpenStep(int at, const char* name) { return SysOpen(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, at); }

// What NextStep found.
enum class Step { Found, End, TooLong };

// The steps of a relative path one by one, each into step (NAME_MAX + 1 bytes). "." steps are
// passed over; a ".." step is given like the others.
Step NextStep(const char** path, char* step) {
  for (;;) {
    while (**path == '/') ++*path;
    if (**path == 0) return Step::End;
    const char* end = strchr(*path, '/');
    const size_t n = end != nullptr ? static_cast<size_t>(end - *path) : strlen(*path);
    if (n > NAME_MAX) return Step::TooLong;
    memcpy(step, *path, n);
    step[n] = 0;
    *path += n;
    if (strcmp(step, ".") != 0) return Step::Found;
  }
}

// Opens the next step below an open folder, which it closes: a ".." step is refused as a way out.
// -1 with errno.
int StepDown(int at, const char* step) {
  const int next = strcmp(step, "..") == 0 ? (errno = EXDEV, -1) : OpenStep(at, step);
  const int e = errno;
  SysClose(at);
  errno = e;
  return next;
}

// Opens a folder given relative to root, one step at a time, following no link and taking no ".."
// step; -1 with errno.
int OpenStepByStep(int root, const char* relative) {
  int at = SysOpen(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, root);
  char step[NAME_MAX + 1];
  Step found = Step::End;
  while (at >= 0 && (found = NextStep(&relative, step)) == Step::Found) at = StepDown(at, step);
  if (at >= 0 && found == Step::TooLong) {
    SysClose(at);
    errno = ENAMETOOLONG;
    return -1;
  }
  return at;
}

// Opens a folder given relative to root without following any link and without leaving root: in
// one call where the system can, else step by step (also where a filter of system calls answers
// the unknown call with EPERM, as some containers do); -1 with errno.
int OpenBeneath(int root, const char* relative) {
  const int fd = SysOpenBeneath(relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, root);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  return OpenStepByStep(root, relative);
}

// The part of path below root ("" for root itself), or null when path does not lie below it.
const char* BelowRoot(const char* root, const char* path) {
  size_t n = strlen(root);
  while (n > 1 && root[n - 1] == '/') --n;
  if (n == 1 && root[0] == '/') return path[0] == '/' ? path + 1 : nullptr;
  if (strncmp(root, path, n) != 0) return nullptr;
  if (path[n] == 0) return path + n;
  return path[n] == '/' ? path + n + 1 : nullptr;
}

// The error of a step that could not be opened below a root: a link, a file, or a way out are refusals.
DWORD StepError(int e) { return e == ELOOP || e == ENOTDIR || e == EXDEV ? ERROR_ACCESS_DENIED : ErrorFromErrno(e); }

// Opens the target's folder beneath root into r->folder; false with the error recorded.
bool OpenFolderBeneath(ReplaceFile* r, const char* root) {
  char folder[PATH_MAX];
  if (!FolderOf(r->target, folder, sizeof folder)) return Fail(ERROR_BAD_PATHNAME);
  const char* relative = BelowRoot(root, folder);
  if (relative == nullptr || NameOf(r->target)[0] == 0) return Fail(ERROR_BAD_PATHNAME);
  const int top = OpenFolder(root);
  if (top < 0) return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
  if (relative[0] == 0) {  // the target lies in root itself
    r->folder = top;
    return true;
  }
  r->folder = OpenBeneath(top, relative);
  const int e = errno;
  SysClose(top);
  if (r->folder < 0) return Fail(e == ENOENT ? ERROR_PATH_NOT_FOUND : StepError(e));
  return true;
}

// Opens the folder of r->target by its path into r->folder, closing one open before; false with the error recorded.
bool OpenFolderOfTarget(ReplaceFile* r) {
  char folder[PATH_MAX];
  if (!FolderOf(r->target, folder, sizeof folder)) return Fail(ERROR_BAD_PATHNAME);
  const int fd = OpenFolder(folder);
  if (fd < 0) return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
  if (r->folder >= 0) SysClose(r->folder);
  r->folder = fd;
  return true;
}

// ---- The entry under the target's name.

// What is under the target's name when it is looked at.
enum class TargetSeen {
  Nothing,  // no entry (st says nothing)
  Itself,  // a file or folder: st describes it
  Link,  // a link, replaced itself: st describes the link
};

// Looks at the entry under the target's name in its folder, without following it.
TargetSeen LookAtTarget(const ReplaceFile* r, struct stat* st) {
  if (SysStat(NameOf(r->target), st, AT_SYMLINK_NOFOLLOW, r->folder) != 0) return TargetSeen::Nothing;
  return S_ISLNK(st->st_mode) ? TargetSeen::Link : TargetSeen::Itself;
}

// Whether two paths lie in one folder, by the folders' identities.
bool InOneFolder(const char* a, const char* b) {
  char folderA[PATH_MAX], folderB[PATH_MAX];
  struct stat stA, stB;
  return FolderOf(a, folderA, sizeof folderA) && FolderOf(b, folderB, sizeof folderB) && SysStat(folderA, &stA) == 0 &&
         SysStat(folderB, &stB) == 0 && IsSameEntry(stA, stB);
}

// Without a folder to stay beneath, a link under the target's name is followed: r->target becomes
// the file it names, and r->folder that file's folder. A dangling link is replaced itself. A
// temporary that already has a name (pinned) cannot move: a link into another folder is then a
// target that changed. False with the error recorded.
bool FollowLink(ReplaceFile* r, struct stat* st, TargetSeen* seen, bool pinned) {
  char real[PATH_MAX];
  if (!SysRealPath(r->target, real)) return errno == ENOENT || FailErrno();  // dangling: the link itself
  if (pinned && !InOneFolder(r->target, real)) return Fail(ERROR_FILE_CHANGED);
  char* copy = CopyOf(real);
  if (copy == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  free(r->target);
  r->target = copy;
  if (!OpenFolderOfTarget(r)) return false;
  *seen = LookAtTarget(r, st);
  return *seen != TargetSeen::Link || Fail(ERROR_FILE_CHANGED);  // a link again: it moved while followed
}

// Looks at the target where it lives: links followed where allowed (beneath a folder, only to the
// source that is the target, which was named and read through the link). False with the error recorded.
bool MeetTarget(ReplaceFile* r, struct stat* st, TargetSeen* seen, bool pinned) {
  *seen = LookAtTarget(r, st);
  if (*seen != TargetSeen::Link || (r->beneath && (r->flags & ReplaceTargetIsSource) == 0)) return true;
  return FollowLink(r, st, seen, pinned);
}

// Holds an existing target for replacing: a regular file with a write bit that no other of our
// processes holds, open and locked, the file that was looked at. The descriptor, or -1 with the error
// recorded; st then describes the file held.
int HoldTarget(const ReplaceFile* r, struct stat* st) {
  // A folder, a FIFO or a device is never written through; a file without a write bit is read-only, even for root.
  if (!S_ISREG(st->st_mode) || (st->st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return Fail(ERROR_ACCESS_DENIED), -1;
  const int fd = SysOpen(NameOf(r->target), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0, r->folder);
  if (fd < 0) return Fail(errno == ELOOP ? ERROR_FILE_CHANGED : ErrorFromErrno(errno)), -1;
  struct stat held;
  if (SysStatOpen(fd, &held) != 0 || !IsSameEntry(held, *st)) {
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

// ---- Temporaries.

// Removes the temporaries of dead runs from an open folder: those no live process holds locked.
void SweepOpenFolder(int folder) {
  const int dirFd = SysOpen(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, folder);
  DIR* dir = dirFd >= 0 ? SysListFolder(dirFd) : nullptr;
  if (dir == nullptr) return;
  const int at = dirfd(dir);
  while (struct dirent* e = SysNextEntry(dir)) {
    if (!IsReplaceTemporary(e->d_name)) continue;
    const int fd = SysOpen(e->d_name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, at);
    if (fd < 0) continue;
    struct stat held, named;
    if (SysLock(fd, LockKind::Exclusive, false) == 0 && SysStatOpen(fd, &held) == 0 &&
        SysStat(e->d_name, &named, AT_SYMLINK_NOFOLLOW, at) == 0 && IsSameEntry(held, named))
      SysRemove(e->d_name, at);
    SysClose(fd);
  }
  SysEndListing(dir);
}

// Removes, once per folder and process, the temporaries that runs which died left in the target's
// folder. A folder is known by its path and its identity, since either alone may come back for another.
void SweepStaleTemporaries(const ReplaceFile* r) {
  static std::mutex guard;
  static std::set<std::pair<std::string, std::pair<uint64_t, uint64_t>>> swept;
  struct stat st;
  char folder[PATH_MAX];
  if (SysStatOpen(r->folder, &st) != 0 || !FolderOf(r->target, folder, sizeof folder)) return;
  try {
    std::lock_guard<std::mutex> hold(guard);
    if (!swept.insert({folder, {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}}).second) return;
  } catch (const std::bad_alloc&) {  // swept again later
  }
  SweepOpenFolder(r->folder);
}

// Creates the temporary under a fresh unique name, where the file system has no anonymous files,
// and locks it at once so that no sweep takes it for a dead run's. A sweep of another process can
// still take it between the two: it then holds the lock, or has removed the name, and the attempt
// is given up for another name. The descriptor, or -1 with the error recorded.
int CreateNamedTemporary(ReplaceFile* r) {
  SweepStaleTemporaries(r);
  DWORD error = ERROR_ALREADY_EXISTS;  // should every attempt meet a name taken
  for (int attempt = 0; attempt < NamingAttempts; ++attempt) {
    UniqueName(r->tempName, sizeof r->tempName);
    const int fd = SysOpen(r->tempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666, r->folder);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      error = ErrorFromErrno(errno);
      break;
    }
    const bool locked = SysLock(fd, LockKind::Exclusive, false) == 0;
    struct stat held, named;
    if ((!locked && errno != EAGAIN) || SysStatOpen(fd, &held) != 0) {
      error = ErrorFromErrno(errno);
      SysRemove(r->tempName, r->folder);
      SysClose(fd);
      break;
    }
    const bool ours = SysStat(r->tempName, &named, AT_SYMLINK_NOFOLLOW, r->folder) == 0 && IsSameEntry(named, held);
    if (locked && ours) {
      r->tempStamp = StampOf(held);
      return fd;
    }
    if (ours) SysRemove(r->tempName, r->folder);  // the sweep that holds it would remove it too: whichever comes first
    SysClose(fd);
    error = ERROR_SHARING_VIOLATION;
  }
  r->tempName[0] = 0;
  return Fail(error), -1;
}

// Opens the temporary in the target's folder: anonymous where the file system allows and this
// process can name such files, locked only once it takes a name; else under a fresh unique name,
// locked from the start. The descriptor, or -1 with the error recorded.
int OpenTemporary(ReplaceFile* r) {
  if (!anonymousNamable.load(std::memory_order_relaxed)) return CreateNamedTemporary(r);
  const int fd = SysOpen(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666, r->folder);  // read back should it have to become a named one
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) return CreateNamedTemporary(r);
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

// Links an anonymous temporary under name in the target's folder: by its descriptor where this
// process may, else through its entry in /proc. 0, or -1 with errno (of the last way tried).
int LinkAnonymous(const ReplaceFile* r, const char* name) {
  const int temp = FdOf(r->temp);
  if (SysLink(temp, "", r->folder, name, AT_EMPTY_PATH) == 0) return 0;
  if (!CannotNameThisWay(errno)) return -1;
  char self[SelfPathSize];
  snprintf(self, sizeof self, "/proc/self/fd/%d", temp);
  return SysLink(AT_FDCWD, self, r->folder, name, AT_SYMLINK_FOLLOW);
}

// Copies the whole content of one open file to another, flushed; false with the error recorded.
bool CopyContent(int from, int to) {
  // On the stack, not in each thread's storage: every thread the process starts would clear it.
  char piece[CopyPiece];
  for (uint64_t at = 0;;) {
    const ssize_t n = SysReadAt(from, piece, sizeof piece, at);
    if (n < 0) return FailErrno();
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = SysWriteAt(to, piece + done, static_cast<size_t>(n - done), at + static_cast<uint64_t>(done));
      if (w <= 0) return w < 0 ? FailErrno() : Fail(ERROR_DISK_FULL);
      done += w;
    }
    at += static_cast<uint64_t>(n);
  }
  return SysFlush(to) == 0 || FailErrno();
}

// An anonymous temporary that this process cannot name becomes a named one, its content, owner and
// permissions copied; from then on this process makes named temporaries. False with the error recorded.
bool BecomeNamed(ReplaceFile* r) {
  const int anonymous = FdOf(r->temp);
  const int fd = CreateNamedTemporary(r);
  if (fd < 0) return false;
  struct stat st;
  DWORD error = ERROR_SUCCESS;
  if (SysStatOpen(anonymous, &st) != 0 || SysCopyOwnership(fd, &st) != 0) error = ErrorFromErrno(errno);
  else if (!CopyContent(anonymous, fd)) error = GetLastError();
  if (error != ERROR_SUCCESS) {
    SysRemove(r->tempName, r->folder);
    r->tempName[0] = 0;
    SysClose(fd);
    return Fail(error);
  }
  HANDLE named = NewFileObject(fd);
  if (named == INVALID_HANDLE_VALUE) {
    SysRemove(r->tempName, r->folder);
    r->tempName[0] = 0;
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  CloseHandle(r->temp);
  r->temp = named;
  anonymousNamable.store(false, std::memory_order_relaxed);
  return true;
}

// Gives an anonymous temporary a name unique to this job in the target's folder, locked first so
// that no sweep takes it for a dead run's; false with the error recorded.
bool NameTemporary(ReplaceFile* r) {
  SweepStaleTemporaries(r);
  if (SysLock(FdOf(r->temp), LockKind::Exclusive, false) != 0) return FailErrno();
  UniqueName(r->tempName, sizeof r->tempName);
  if (LinkAnonymous(r, r->tempName) == 0) return true;
  const int e = errno;
  r->tempName[0] = 0;
  if (CannotNameThisWay(e)) return BecomeNamed(r);
  return Fail(ErrorFromErrno(e));
}

// ---- Steps of putting a temporary in place.

// Links the temporary under the target's name, the one change of the folder for a new target:
// ERROR_SUCCESS, ERROR_ALREADY_EXISTS when the name is taken, else the error.
DWORD LinkAsNew(ReplaceFile* r) {
  const char* name = NameOf(r->target);
  if (IsAnonymous(r)) {
    if (LinkAnonymous(r, name) == 0) return ERROR_SUCCESS;
    if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
    if (!CannotNameThisWay(errno)) return ErrorFromErrno(errno);
    if (!BecomeNamed(r)) return GetLastError();
  }
  if (SysLink(r->folder, r->tempName, r->folder, name, 0) != 0) return errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno);
  SysRemove(r->tempName, r->folder);
  r->tempName[0] = 0;
  return ERROR_SUCCESS;
}

// Meets an existing target at commit: held when it is a file, looked at when it is a link replaced
// itself, refused when it may not be replaced. *expected receives the entry that must come out of
// the swap. The error, or ERROR_SUCCESS.
DWORD MeetExisting(ReplaceFile* r, ReplaceCheck check, void* context, int index, struct stat* expected) {
  TargetSeen seen;
  if (!MeetTarget(r, expected, &seen, !IsAnonymous(r))) return GetLastError();
  if (seen == TargetSeen::Nothing) return ERROR_FILE_CHANGED;  // gone again since the link was refused
  int fd = -1;
  if (seen == TargetSeen::Itself && (fd = HoldTarget(r, expected)) < 0) return GetLastError();
  const DWORD refusal = MayReplace(r, StampOf(*expected), check, context, index);
  if (refusal != ERROR_SUCCESS) {
    if (fd >= 0) SysClose(fd);
    return refusal;
  }
  if (fd < 0) return ERROR_SUCCESS;
  // The new content never goes out with wider permissions than the file it replaces.
  if (SysCopyOwnership(FdOf(r->temp), expected) != 0) {
    const DWORD error = ErrorFromErrno(errno);
    SysClose(fd);
    return error;
  }
  r->targetLock = NewFileObject(fd);
  return IsHeld(r) ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

// A target held since begin must still be the file that was read, not rewritten (whether it was
// replaced shows when the names are swapped). *expected receives it. The error, or ERROR_SUCCESS.
DWORD RecheckHeld(const ReplaceFile* r, ReplaceCheck check, void* context, int index, struct stat* expected) {
  if (SysStatOpen(FdOf(r->targetLock), expected) != 0) return ErrorFromErrno(errno);
  const FileStamp now = StampOf(*expected);
  if (WasTargetChanged(r, now)) return ERROR_FILE_CHANGED;
  if (check != nullptr && !check(context, index, &now)) return ERROR_ALREADY_EXISTS;
  return ERROR_SUCCESS;
}

// Keeps a save that came out of a swap and could not be put back: under a name of its own beside
// the target, else where it is; it is never removed. ERROR_SAVE_KEPT, with keptName set.
DWORD KeepSave(ReplaceFile* r) {
  KeptName(NameOf(r->target), r->keptName, sizeof r->keptName);
  // A link first, which never takes another file's name; the temporary's name goes once it stands.
  if (SysLink(r->folder, r->tempName, r->folder, r->keptName, 0) == 0) SysRemove(r->tempName, r->folder);
  else if (SysRename(r->folder, r->tempName, r->folder, r->keptName) != 0) snprintf(r->keptName, sizeof r->keptName, "%s", r->tempName);
  r->tempName[0] = 0;  // it holds the save now: nothing removes it
  return ERROR_SAVE_KEPT;
}

// A save that another program put under the target's name since it was looked at came out of the
// swap: it goes back, whole. Should the swap back fail, the save takes its name back over the new
// content; should that fail too, it is kept under a name of its own. The error to report.
DWORD SwapBack(ReplaceFile* r) {
  const char* name = NameOf(r->target);
  if (SysExchange(r->folder, r->tempName, r->folder, name) == 0) return ERROR_FILE_CHANGED;  // the temporary is ours again
  if (SysRename(r->folder, r->tempName, r->folder, name) == 0) {
    r->tempName[0] = 0;  // the new content is gone under the save
    return ERROR_FILE_CHANGED;
  }
  return KeepSave(r);
}

// Swaps the named temporary with the entry under the target's name, which must be expected: else
// it is swapped back. Where the file system cannot swap, a plain rename after the look at commit.
// The error, or ERROR_SUCCESS with the replaced entry under replacedName (a file, removed once its
// lock is dropped) or gone (a link).
DWORD SwapIn(ReplaceFile* r, const struct stat& expected) {
  const char* name = NameOf(r->target);
  if (SysExchange(r->folder, r->tempName, r->folder, name) != 0) {
    if (errno == ENOENT) return ERROR_FILE_CHANGED;  // the target is gone: it is not brought back
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return ErrorFromErrno(errno);
    if (SysRename(r->folder, r->tempName, r->folder, name) != 0) return ErrorFromErrno(errno);
    r->tempName[0] = 0;
    return ERROR_SUCCESS;
  }
  struct stat out;
  const bool same = SysStat(r->tempName, &out, AT_SYMLINK_NOFOLLOW, r->folder) == 0 && IsSameEntry(out, expected);
  if (!same) return SwapBack(r);
  if (S_ISLNK(out.st_mode)) SysRemove(r->tempName, r->folder);
  else memcpy(r->replacedName, r->tempName, sizeof r->replacedName);
  r->tempName[0] = 0;
  return ERROR_SUCCESS;
}

// Puts a durable temporary in place; the error, or ERROR_SUCCESS.
DWORD PutInPlace(ReplaceFile* r, ReplaceCheck check, void* context, int index) {
  struct stat expected;
  DWORD error;
  if (IsHeld(r)) {
    error = RecheckHeld(r, check, context, index, &expected);
  } else {
    // Most targets are new: linking the whole file under its name is the one change of the folder.
    error = LinkAsNew(r);
    if (error != ERROR_ALREADY_EXISTS) return error;
    if ((r->flags & ReplaceNewOnly) != 0) return ERROR_FILE_EXISTS;
    error = MeetExisting(r, check, context, index, &expected);
  }
  if (error != ERROR_SUCCESS) return error;
  // A swap needs a name: the temporary takes one unique to this job, in the target's folder.
  if (IsAnonymous(r) && !NameTemporary(r)) return GetLastError();
  return SwapIn(r, expected);
}

// Closes what a record holds once it is in place (the target's lock goes only after the swap), or
// drops it. The old file replaced loses its name now; within a group, its close (which frees it)
// is left to the closers.
DWORD Finish(ReplaceFile* r, DWORD error, bool late) {
  if (r->replacedName[0] != 0) {
    SysRemove(r->replacedName, r->folder);
    r->replacedName[0] = 0;
    if (late && IsHeld(r)) {
      FileObject* o = static_cast<FileObject*>(r->targetLock);
      r->targetLock = INVALID_HANDLE_VALUE;
      CloseLater(o->fd);
      free(o);
    }
  }
  AbortReplaceFile(r);
  return error;
}

// Flushes each folder of the group once, so that the new names are durable; a folder that cannot be
// flushed fails every file put in place there (the file stays).
void FlushFolders(ReplaceFile* const* list, int count, DWORD* errors) {
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, int>> byFolder;
  for (int i = 0; i < count; ++i) {
    struct stat st;
    if (errors[i] != ERROR_SUCCESS) continue;
    if (SysStatOpen(list[i]->folder, &st) != 0) errors[i] = ERROR_NOT_DURABLE;
    else byFolder.push_back({{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}, i});
  }
  std::sort(byFolder.begin(), byFolder.end());
  for (size_t at = 0; at < byFolder.size();) {
    size_t end = at;
    while (end < byFolder.size() && byFolder[end].first == byFolder[at].first) ++end;
    if (SysFlush(list[byFolder[at].second]->folder) != 0)
      for (size_t k = at; k < end; ++k) errors[byFolder[k].second] = ERROR_NOT_DURABLE;
    at = end;
  }
}

// Makes every content of the group durable before any takes a name, so that a crash at any moment
// leaves each target whole, old or new. A few files are flushed one by one; more, their file system at once.
void FlushContents(ReplaceFile* const* list, int count, DWORD* errors) {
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
}

// Drops a record that failed at begin; FALSE with error.
BOOL FailBegin(ReplaceFile* r, DWORD error) {
  AbortReplaceFile(r);
  return Fail(error);
}

// Holds an in-place target at begin: it must be the source as it was read. False with the error recorded.
bool HoldSourceTarget(ReplaceFile* r, const FileStamp* source, struct stat* st, TargetSeen seen) {
  if (seen == TargetSeen::Nothing) return Fail(ERROR_FILE_NOT_FOUND);
  if (seen == TargetSeen::Link) return Fail(ERROR_FILE_NOT_FOUND);  // a link left is a dangling one
  const int fd = HoldTarget(r, st);
  if (fd < 0) return false;
  if (source != nullptr && !Unchanged(*source, StampOf(*st))) {
    SysClose(fd);
    return Fail(ERROR_FILE_CHANGED);
  }
  r->targetLock = NewFileObject(fd);
  return IsHeld(r) || Fail(ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace

bool IsReplaceTemporary(const char* name) {
  const size_t n = strlen(name), prefix = strlen(TemporaryPrefix), suffix = strlen(TemporarySuffix);
  return n > prefix + suffix && strncmp(name, TemporaryPrefix, prefix) == 0 && strcmp(name + n - suffix, TemporarySuffix) == 0;
}

void SweepTemporaries(const char* folder, const char* beneath) {
  const char* relative = beneath != nullptr && beneath[0] != 0 ? BelowRoot(beneath, folder) : nullptr;
  if (beneath != nullptr && beneath[0] != 0 && relative == nullptr) return;
  int fd = -1;
  if (relative == nullptr) {
    fd = OpenFolder(folder);
  } else {
    const int top = OpenFolder(beneath);
    fd = top >= 0 && relative[0] != 0 ? OpenBeneath(top, relative) : top;
    if (top >= 0 && fd != top) SysClose(top);
  }
  if (fd < 0) return;
  SweepOpenFolder(fd);
  SysClose(fd);
}

void ReserveReplacementFiles(int count) {
  if (count > 0) SysReserveFiles(count);
}

BOOL MakeFoldersBeneath(const char* root, const char* path) {
  const char* relative = root != nullptr && path != nullptr ? BelowRoot(root, path) : nullptr;
  if (relative == nullptr) return Fail(ERROR_BAD_PATHNAME);
  int at = OpenFolder(root);
  if (at < 0) return FailErrno();
  char step[NAME_MAX + 1];
  Step found;
  while ((found = NextStep(&relative, step)) == Step::Found) {
    int next = strcmp(step, "..") == 0 ? (errno = EXDEV, -1) : OpenStep(at, step);
    if (next < 0 && errno == ENOENT) {
      // Made in its parent, and the parent flushed, so that the folder survives with what goes into it.
      const bool made = SysMakeFolder(step, FolderMode, at) == 0 || errno == EEXIST;
      if (made && SysFlush(at) != 0) next = -1;
      else if (made) next = OpenStep(at, step);
    }
    const int e = errno;
    SysClose(at);
    if (next < 0) return Fail(StepError(e));
    at = next;
  }
  SysClose(at);
  return found == Step::TooLong ? Fail(ERROR_BAD_PATHNAME) : TRUE;
}

BOOL BeginReplaceFile(ReplaceFile* replace, const char* path, unsigned newMode, const FileStamp* source, unsigned flags,
                      const char* beneath) {
  memset(replace, 0, sizeof *replace);
  replace->temp = INVALID_HANDLE_VALUE;
  replace->targetLock = INVALID_HANDLE_VALUE;
  replace->folder = -1;
  replace->beneath = beneath != nullptr;
  replace->flags = flags;
  replace->newMode = newMode;
  if (source != nullptr) replace->source = *source;
  if (path == nullptr || path[0] == 0) return Fail(ERROR_BAD_PATHNAME);
  if ((flags & ReplaceTargetIsSource) != 0 && (flags & ReplaceNewOnly) != 0) return Fail(ERROR_FILE_EXISTS);  // the source exists, and is to be left as it is
  replace->target = CopyOf(path);
  if (replace->target == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  // The temporary is made beside the file that will be replaced, which without a folder to stay
  // beneath is, for a link, the file it names: it may live in another folder, or on another file system.
  const bool opened = beneath != nullptr ? OpenFolderBeneath(replace, beneath) : OpenFolderOfTarget(replace);
  if (!opened) return FailBegin(replace, GetLastError());
  const bool held = (flags & ReplaceTargetIsSource) != 0;
  struct stat st;
  TargetSeen seen = TargetSeen::Nothing;
  // Beneath a folder no link is followed, so only a target held from now needs a look before its
  // commit: a new one's would decide nothing, and waits on the folder that outputs are linked into.
  if ((held || !replace->beneath) && !MeetTarget(replace, &st, &seen, false)) return FailBegin(replace, GetLastError());
  if (held && !HoldSourceTarget(replace, source, &st, seen)) return FailBegin(replace, GetLastError());
  const int fd = OpenTemporary(replace);
  if (fd < 0) {
    const DWORD error = GetLastError();
    return FailBegin(replace, error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
  }
  const bool permitted = held ? SysCopyOwnership(fd, &st) == 0 : newMode == 0 || SysSetPermissions(fd, newMode) == 0;
  if (!permitted) {
    const DWORD error = ErrorFromErrno(errno);
    SysClose(fd);
    return FailBegin(replace, error);
  }
  replace->temp = NewFileObject(fd);
  if (replace->temp == INVALID_HANDLE_VALUE) return FailBegin(replace, ERROR_NOT_ENOUGH_MEMORY);
  ++openReplacements;
  // A target that exists will be swapped with, which takes a name: given now, while the job runs
  // beside the others, so that the commit, which puts whole groups in place one after the other,
  // is left with the swap alone.
  if (held && IsAnonymous(replace) && !NameTemporary(replace)) return FailBegin(replace, GetLastError());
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
  FlushReplacements(list, count, errors);
  PutReplacements(list, count, check, context, errors);
  FinishReplacements(list, count, errors);
}

void FlushReplacements(ReplaceFile* const* list, int count, DWORD* errors) {
  for (int i = 0; i < count; ++i) {
    errors[i] = list[i]->temp == INVALID_HANDLE_VALUE || list[i]->folder < 0 ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
    list[i]->keptName[0] = 0;
  }
  FlushContents(list, count, errors);
  // A flush behind the writes may still run its last round beside these: the content is durable once
  // both ended, and an error that round took is one no later flush reports.
  for (int i = 0; i < count; ++i)
    if (!EndFlushBehind(&list[i]->behind) && errors[i] == ERROR_SUCCESS) errors[i] = GetLastError();
}

void PutReplacements(ReplaceFile* const* list, int count, ReplaceCheck check, void* context, DWORD* errors) {
  for (int i = 0; i < count; ++i)
    if (errors[i] == ERROR_SUCCESS) errors[i] = PutInPlace(list[i], check, context, i);
}

void FinishReplacements(ReplaceFile* const* list, int count, DWORD* errors) {
  FlushFolders(list, count, errors);
  for (int i = 0; i < count; ++i) errors[i] = Finish(list[i], errors[i], count > 1);
}

void AbortReplaceFile(ReplaceFile* replace) {
  EndFlushBehind(&replace->behind);  // before its file is closed
  if (replace->temp != INVALID_HANDLE_VALUE) {
    CloseHandle(replace->temp);
    --openReplacements;
  }
  replace->temp = INVALID_HANDLE_VALUE;
  if (replace->tempName[0] != 0 && replace->folder >= 0) SysRemove(replace->tempName, replace->folder);
  replace->tempName[0] = 0;
  if (replace->targetLock != INVALID_HANDLE_VALUE) CloseHandle(replace->targetLock);
  replace->targetLock = INVALID_HANDLE_VALUE;
  if (replace->folder >= 0) SysClose(replace->folder);
  replace->folder = -1;
  free(replace->target);
  replace->target = nullptr;
}
