// Folders held open for walks.
#include "platform/listing.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/file_objects.h"
#include "platform/files.h"
#include "platform/syscalls.h"

namespace {

// How a folder listed in another is opened: by descriptor, and a link in its place is refused.
constexpr int FolderBelowFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// How a file listed in a folder is opened to read its first bytes: never through a link, and never
// waiting on a FIFO or a terminal that took its name.
constexpr int FileBelowFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

FileIdentity IdentityOf(const struct stat& st) { return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}; }

EntryKind KindOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  return EntryKind::Other;
}

// -1, with error recorded as the reason.
int Refused(DWORD error) {
  Fail(error);
  return -1;
}

// Opens name beneath a folder with flags and checks that it is the file expected and of the kind
// wanted, its size into *size; the descriptor, or -1 with the reason recorded.
int OpenBelowChecked(HANDLE folder, const char* name, int flags, const FileIdentity* expected, EntryKind wanted, uint64_t* size) {
  const int dir = FdOf(folder);
  if (dir < 0) return Refused(ERROR_INVALID_HANDLE);
  if (name == nullptr || name[0] == 0 || strchr(name, '/') != nullptr) return Refused(ERROR_BAD_PATHNAME);
  const int fd = SysOpen(name, flags, 0, dir);
  // A link, or something not a folder, where the folder was listed: another took its name.
  if (fd < 0 && expected != nullptr && (errno == ELOOP || errno == ENOTDIR)) return Refused(ERROR_FILE_CHANGED);
  if (fd < 0) return Refused(ErrorFromErrno(errno));
  struct stat st;
  if (SysStatOpen(fd, &st) != 0) {
    const int e = errno;
    SysClose(fd);
    return Refused(ErrorFromErrno(e));
  }
  const FileIdentity found = IdentityOf(st);
  if (KindOf(st) != wanted || (expected != nullptr && !IsSameFile(&found, expected))) {
    SysClose(fd);
    return Refused(ERROR_FILE_CHANGED);
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

}  // namespace

HANDLE OpenFolder(const char* path, FileIdentity* id) {
  if (path == nullptr || path[0] == 0) {
    Fail(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const int fd = SysOpen(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    FailErrno();
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  if (SysStatOpen(fd, &st) != 0) {
    const int e = errno;
    SysClose(fd);
    Fail(ErrorFromErrno(e));
    return INVALID_HANDLE_VALUE;
  }
  *id = IdentityOf(st);
  return NewFileObject(fd);
}

HANDLE OpenFolderBelow(HANDLE folder, const char* name, const FileIdentity* expected) {
  uint64_t size = 0;
  const int fd = OpenBelowChecked(folder, name, FolderBelowFlags, expected, EntryKind::Folder, &size);
  return fd < 0 ? INVALID_HANDLE_VALUE : NewFileObject(fd);
}

BOOL ListFolderEntries(HANDLE folder, EntryHeard heard, void* context) {
  const int dir = FdOf(folder);
  if (dir < 0) return Fail(ERROR_INVALID_HANDLE);
  // A listing of its own, so that the held descriptor keeps its place for opening beneath it.
  const int fd = SysOpen(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, dir);
  DIR* listing = fd >= 0 ? SysListFolder(fd) : nullptr;
  if (listing == nullptr) return FailErrno();
  const int listed = dirfd(listing);
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    struct dirent* entry = SysNextEntry(listing);
    if (entry == nullptr) {
      if (errno != 0) error = ErrorFromErrno(errno);
      break;
    }
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    // Looked at as it is: a link is a link, and a folder something is mounted on shows what is mounted.
    struct stat st;
    if (SysStat(name, &st, AT_SYMLINK_NOFOLLOW, listed) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      error = ErrorFromErrno(errno);
      break;
    }
    const FileIdentity id = IdentityOf(st);
    heard(context, name, KindOf(st), &id);
  }
  SysEndListing(listing);
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

int ReadFileHeadBelow(HANDLE folder, const char* name, const FileIdentity* expected, void* buffer, DWORD size, uint64_t* fileSize) {
  const int fd = OpenBelowChecked(folder, name, FileBelowFlags, expected, EntryKind::File, fileSize);
  if (fd < 0) return -1;
  const ssize_t n = SysReadAt(fd, buffer, size, 0);
  const int e = errno;
  SysClose(fd);
  return n < 0 ? Refused(ErrorFromErrno(e)) : static_cast<int>(n);
}

bool IsSameFile(const FileIdentity* a, const FileIdentity* b) { return a->device == b->device && a->inode == b->inode; }
