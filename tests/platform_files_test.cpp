// The file layer: locks, refusals of what is not a regular file, listings, and safe replacement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/closers.h"
#include "platform/files.h"
#include "platform/listing.h"
#include "platform/replace.h"
#include "platform/source.h"
#include "platform/syscalls.h"
#include "testutil.h"

namespace {

bool RemoveDirectoryForTest(const std::string& path) { return rmdir(path.c_str()) == 0; }

HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  return CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// What a folder's listing holds: each entry's kind and identity, by name.
struct Listing {
  std::map<std::string, EntryKind> kinds;  // what each entry is
  std::map<std::string, std::pair<uint64_t, uint64_t>> ids;  // which file each is, by device and inode
};

void Hear(void* context, const char* name, EntryKind kind, const FileIdentity* id) {
  Listing* l = static_cast<Listing*>(context);
  l->kinds[name] = kind;
  l->ids[name] = {id->device, id->inode};
}

// Lists a folder opened by its path; false when it could not be opened or listed.
bool ListByPath(const std::string& folder, Listing* listing) {
  FileIdentity id;
  HANDLE h = OpenFolder(folder.c_str(), &id);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool listed = ListFolderEntries(h, Hear, listing) != FALSE;
  CloseHandle(h);
  return listed;
}

TEST(Files, ShareModeZeroLocksAcrossProcesses) {
  TempDir dir;
  std::string path = dir / "a.mid";
  WriteBytes(path, {1, 2, 3});
  HANDLE held = Open(path, GENERIC_WRITE, 0, OPEN_EXISTING);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open(path, GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Open(path, GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  const int status = ChildStatus([&] { return Open(path, GENERIC_READ, 0, OPEN_EXISTING) == INVALID_HANDLE_VALUE ? 0 : 1; }, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another process cannot open it either";
  EXPECT_EQ(Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadBytes(path), (Bytes{1, 2, 3})) << "a refused CREATE_ALWAYS cuts nothing";
  CloseHandle(held);
  HANDLE again = Open(path, GENERIC_READ, 0, OPEN_EXISTING);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the lock goes with the handle";
  CloseHandle(again);
}

TEST(Files, OnlyRegularFilesOpen) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  mkdir((dir / "sub").c_str(), 0755);
  for (const std::string& path : {dir / "fifo", dir / "sub", std::string("/dev/null"), dir / "missing"}) {
    EXPECT_EQ(Open(path, GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE) << path;
  }
  EXPECT_EQ(GetFileAttributesA((dir / "sub").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesA((dir / "missing").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(Files, NoWriteBitMeansReadOnly) {
  TempDir dir;
  std::string path = dir / "ro.mid";
  WriteBytes(path, {5});
  chmod(path.c_str(), 0444);
  EXPECT_EQ(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE) << "refused even for root";
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadBytes(path), Bytes{5});
}

TEST(Files, ReadWriteSizeAndListing) {
  TempDir dir;
  std::string path = dir / "data";
  HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(h, "hello", 5, &done, nullptr));
  EXPECT_EQ(done, 5u);
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  EXPECT_EQ(Open(path, GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE) << "CREATE_NEW never replaces";
  h = Open(path, GENERIC_READ, 0, OPEN_EXISTING);
  DWORD high = 9;
  EXPECT_EQ(GetFileSize(h, &high), 5u);
  EXPECT_EQ(high, 0u);
  char buffer[16] = {};
  EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(done, 5u) << "a read asks for more than there is and gets what there is";
  CloseHandle(h);

  EXPECT_TRUE(CreateDirectoryA((dir / "sub").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryA((dir / "sub").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryA((dir / "no/deeper").c_str(), nullptr)) << "only the last level is created";
  ASSERT_EQ(symlink("sub", (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  Listing seen;
  ASSERT_TRUE(ListByPath(dir.path, &seen));
  EXPECT_EQ(seen.kinds, (std::map<std::string, EntryKind>{{"data", EntryKind::File}, {"link", EntryKind::Link},
                                                          {"pipe", EntryKind::Other}, {"sub", EntryKind::Folder}}))
      << "each entry as it is, a link as a link";
  Listing none;
  EXPECT_FALSE(ListByPath(dir / "missing", &none));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  unlink((dir / "pipe").c_str());
  EXPECT_TRUE(DeleteFileA(path.c_str()));
  EXPECT_FALSE(PathExists(path));
}

// A listing gives each entry the identity its path has, links not followed, also a folder that
// another file system is mounted on, whose entry in the listing names the folder underneath.
TEST(Files, AListingGivesEachEntryTheIdentityOfItsPath) {
  TempDir dir;
  for (const char* folder : {"mnt", "sub"}) mkdir((dir / folder).c_str(), 0755);
  WriteBytes(dir / "file", {1});
  ASSERT_EQ(symlink("mnt", (dir / "link").c_str()), 0);
  const char* const names[] = {"mnt", "sub", "file", "link"};
  pid_t child = fork();
  if (child == 0) {
    if (!OwnMounts() || mount("tmpfs", (dir / "mnt").c_str(), "tmpfs", 0, "size=64k") != 0) _exit(CannotMount);
    Listing found;
    if (!ListByPath(dir.path, &found)) _exit(CannotMount + 1);
    int wrong = 0;
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
      struct stat st;
      const bool known = lstat((dir / names[i]).c_str(), &st) == 0;
      if (!known || found.ids[names[i]] != std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino))) wrong |= 1 << i;
    }
    _exit(wrong);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == CannotMount) GTEST_SKIP() << "no mount namespace of its own may be had here";
  ASSERT_LT(WEXITSTATUS(status), CannotMount) << "the listing failed";
  std::string wrong;
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
    if ((WEXITSTATUS(status) & (1 << i)) != 0) wrong += std::string(" ") + names[i];
  EXPECT_EQ(wrong, "") << "entries whose identity is not their path's";
}

// Writes bytes into a replacement's temporary and commits it.
bool Replace(ReplaceFile* r, const std::string& bytes) {
  DWORD done = 0;
  bool ok = WriteFile(r->temp, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && CommitReplaceFile(r);
  if (!ok) AbortReplaceFile(r);
  return ok;
}

// The next anonymous temporary is refused, as on a file system that has none.
void RefuseAnonymousFiles() { SetFileFaultOn(FileFault::Open, ".", 1, EOPNOTSUPP); }

FileStamp StampOf(const std::string& path) {
  struct stat st;
  stat(path.c_str(), &st);
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// A source's stamp tells a change of the file's inode (here its permissions, its content and
// modification time alike) from none, so that a conversion can see its source was touched.
TEST(Files, ASourceStampTellsItsChangeTime) {
  TempDir dir;
  const std::string song = dir / "song.mid";
  WriteBytes(song, {1, 2, 3});
  SourceFile first, second;
  ASSERT_TRUE(OpenSourceFile(song.c_str(), &first));
  CloseSourceFile(&first);
  usleep(10000);  // a later change time, whatever the clock's grain
  ASSERT_EQ(chmod(song.c_str(), 0640), 0);
  ASSERT_TRUE(OpenSourceFile(song.c_str(), &second));
  CloseSourceFile(&second);
  EXPECT_EQ(second.stamp.changed, StampOf(song).changed);
  EXPECT_EQ(first.stamp.modified, second.stamp.modified);
  EXPECT_LT(first.stamp.changed, second.stamp.changed);
}

TEST(Files, ReplacementCommitsWholeOrNotAtAll) {
  TempDir dir;
  std::string target = dir / "t.mid";
  WriteBytes(target, {1, 1, 1});
  chmod(target.c_str(), 0604);
  for (FileFault kind : {FileFault::Write, FileFault::Flush, FileFault::Link, FileFault::Rename}) {
    ReplaceFile r;
    ASSERT_TRUE(BeginReplaceFile(&r, target.c_str()));
    SetFileFault(kind, 1);
    bool ok = Replace(&r, "new");
    ClearFileFaults();
    EXPECT_FALSE(ok);
    EXPECT_EQ(ReadBytes(target), (Bytes{1, 1, 1}));
    EXPECT_EQ(ListFolder(dir.path), std::vector<std::string>{"t.mid"});
  }
  const FileStamp stamp = StampOf(target);
  ReplaceFile r;
  ASSERT_TRUE(BeginReplaceFile(&r, target.c_str(), 0, &stamp, ReplaceTargetIsSource));
  EXPECT_EQ(Open(target, GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE) << "a source being replaced is held";
  ASSERT_TRUE(Replace(&r, "new"));
  EXPECT_EQ(ReadBytes(target), (Bytes{'n', 'e', 'w'}));
  struct stat st;
  stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0604u) << "permissions kept";
  EXPECT_FALSE(BeginReplaceFile(&r, (dir / "missing/x.mid").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  mkdir((dir / "folder").c_str(), 0755);
  ASSERT_TRUE(BeginReplaceFile(&r, (dir / "folder").c_str())) << "nothing is looked at before the commit";
  EXPECT_FALSE(Replace(&r, "x")) << "a folder is not replaced";
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ListFolder(dir.path), (std::vector<std::string>{"folder", "t.mid"}));
}

// A source replaced by its conversion must still be the file that was read: one saved anew meanwhile
// (rewritten, or a new file renamed over it) is left as it is, and so is the copy asked for elsewhere
// when its destination turns out to be the source.
TEST(Files, ChangedOrMistakenTargetsAreLeftAlone) {
  TempDir dir;
  const std::string song = dir / "song.mid";
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    bool inPlace;  // written into the same file, else a new file renamed over it
  } cases[] = {
      {"rewritten in place", [&] { WriteBytes(song, {9, 9, 9, 9}); }, true},
      {"saved anew and renamed over", [&] {
         WriteBytes(dir / "saved.tmp", {8, 8});
         rename((dir / "saved.tmp").c_str(), song.c_str());
       },
       false},
  };
  for (const Case& c : cases) {
    WriteBytes(song, {1, 2, 3});
    const FileStamp stamp = StampOf(song);
    usleep(10000);  // a later modification time, whatever the clock's grain
    ReplaceFile r;
    ASSERT_TRUE(BeginReplaceFile(&r, song.c_str(), 0, &stamp, ReplaceTargetIsSource)) << c.what;
    Bytes before = ReadBytes(song);
    CloseHandle(r.targetLock);  // the other program does not honour our lock
    r.targetLock = CreateFileA(song.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    c.meanwhile();
    if (c.inPlace) {
      CloseHandle(r.targetLock);
      r.targetLock = CreateFileA(song.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    const Bytes saved = ReadBytes(song);
    EXPECT_FALSE(Replace(&r, "converted")) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_FILE_CHANGED) << c.what;
    EXPECT_EQ(ReadBytes(song), saved) << c.what << ": the new save is kept";
    EXPECT_EQ(ListFolder(dir.path), std::vector<std::string>{"song.mid"}) << c.what;
  }
  WriteBytes(song, {1, 2, 3});
  ASSERT_EQ(symlink("song.mid", (dir / "copy.mid").c_str()), 0);
  const FileStamp stamp = StampOf(song);
  ReplaceFile r;
  ASSERT_TRUE(BeginReplaceFile(&r, (dir / "copy.mid").c_str(), 0, &stamp, ReplaceRefuseSource));
  EXPECT_FALSE(Replace(&r, "converted")) << "a copy's destination that is a link to the source";
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ReadBytes(song), (Bytes{1, 2, 3}));
}

bool RefuseSecond(void*, int index, const FileStamp*) { return index != 1; }

// A group is made durable together and put in place file by file; what the check refuses stays.
TEST(Files, GroupCommitPutsEachInPlaceOrLeavesIt) {
  TempDir dir;
  WriteBytes(dir / "b.mid", {7});
  ReplaceFile a, b, c;
  ASSERT_TRUE(BeginReplaceFile(&a, (dir / "a.mid").c_str()));
  ASSERT_TRUE(BeginReplaceFile(&b, (dir / "b.mid").c_str()));
  ASSERT_TRUE(BeginReplaceFile(&c, (dir / "c.mid").c_str()));
  DWORD done = 0;
  for (ReplaceFile* r : {&a, &b, &c}) ASSERT_TRUE(WriteFile(r->temp, "new", 3, &done, nullptr));
  ReplaceFile* list[] = {&a, &b, &c};
  DWORD errors[3];
  CommitReplaceFiles(list, 3, RefuseSecond, nullptr, errors);
  EXPECT_EQ(errors[0], static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(errors[1], static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(errors[2], static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(ReadBytes(dir / "a.mid"), (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(ReadBytes(dir / "b.mid"), Bytes{7});
  EXPECT_EQ(ListFolder(dir.path), (std::vector<std::string>{"a.mid", "b.mid", "c.mid"}));
}

// The exit code of a child that could not become the user asked for.
constexpr int CannotDrop = 120;
// The user that owns nothing of the tests' files.
constexpr uid_t Nobody = 65534;

// Runs body in a child process, as root or as a user who cannot write what root owns; the child's
// exit code (body's), or CannotDrop.
int InChild(bool unprivileged, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    if (unprivileged && (setgroups(0, nullptr) != 0 || setresgid(Nobody, Nobody, Nobody) != 0 || setresuid(Nobody, Nobody, Nobody) != 0))
      _exit(CannotDrop);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : CannotDrop + 1;
}

// How many threads this process runs.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The thread count once it has fallen to `expected`, or after a few seconds whatever it is: a joined
// thread has ended for the process, but the kernel counts it until its own exit is through.
int ThreadCountOnceAt(int expected) {
  for (int tries = 0; tries < 500 && ThreadCount() != expected; ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ThreadCount();
}

// Replaces two existing files of a folder in one group, so that the old ones go to the closers;
// whether both were replaced.
bool ReplaceTwoTogether(const TempDir& dir) {
  ReplaceFile a, b;
  ReplaceFile* list[] = {&a, &b};
  DWORD done = 0, errors[2];
  for (ReplaceFile* r : list) {
    const std::string path = dir / (r == &a ? "a.mid" : "b.mid");
    WriteBytes(path, {1});
    if (!BeginReplaceFile(r, path.c_str()) || !WriteFile(r->temp, "new", 3, &done, nullptr)) return false;
  }
  CommitReplaceFiles(list, 2, nullptr, nullptr, errors);
  return errors[0] == ERROR_SUCCESS && errors[1] == ERROR_SUCCESS;
}

// The old files a group replaced are closed by threads of the run's own, which its wait ends: no
// thread outlives the run, and a later run starts them again. A child process forked meanwhile has
// none of them, and runs and waits as a process of its own.
TEST(Files, TheLateClosersEndWithTheirRun) {
  TempDir dir;
  const int before = ThreadCount();
  for (int run = 0; run < 2; ++run) {
    StartLateClosers();
    ASSERT_TRUE(ReplaceTwoTogether(dir)) << run;
    EXPECT_GT(ThreadCount(), before) << run;
    if (run == 1) {
      EXPECT_EQ(InChild(false, [&] {
                  WaitForLateCloses();
                  const bool ok = ReplaceTwoTogether(dir);
                  WaitForLateCloses();
                  return ok && ThreadCountOnceAt(1) == 1 ? 0 : 1;
                }),
                0);
    }
    WaitForLateCloses();
    EXPECT_EQ(ThreadCountOnceAt(before), before) << run;
    EXPECT_EQ(ListFolder(dir.path), (std::vector<std::string>{"a.mid", "b.mid"})) << run;
  }
}

// The temporaries of a folder, by name.
std::vector<std::string> TemporariesIn(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : ListFolder(folder))
    if (name.rfind(".quillstave-", 0) == 0) found.push_back(name);
  return found;
}

// A target reached through a link: the file the link names takes the content and the link stays a
// link, with no temporary left anywhere, wherever that file lives and whether or not its file
// system has anonymous files (without them, the temporary has a name from the start).
TEST(Files, ALinkedTargetIsReplacedWhereItLives) {
  TempDir dir;
  SmallDisk disk(256);
  mkdir((dir / "elsewhere").c_str(), 0755);
  const struct {
    const char* what;
    std::string file;  // the file the link names
    bool named;  // the temporary has a name from the start
  } cases[] = {
      {"beside the link", dir / "real.mid", false},
      {"beside the link, named", dir / "real.mid", true},
      {"in another folder", dir / "elsewhere/real.mid", false},
      {"in another folder, named", dir / "elsewhere/real.mid", true},
      {"on another file system", disk / "real.mid", false},
      {"on another file system, named", disk / "real.mid", true},
  };
  const std::string link = dir / "link.mid";
  for (const auto& c : cases) {
    if (c.file.rfind(disk.dir.path, 0) == 0 && !disk.mounted) GTEST_SKIP() << "mounting a small tmpfs is not allowed here";
    WriteBytes(c.file, {1, 2, 3});
    unlink(link.c_str());
    ASSERT_EQ(symlink(c.file.c_str(), link.c_str()), 0);
    ReplaceFile r;
    if (c.named) RefuseAnonymousFiles();
    ASSERT_TRUE(BeginReplaceFile(&r, link.c_str())) << c.what;
    ClearFileFaults();
    EXPECT_TRUE(Replace(&r, "new")) << c.what << ": error " << GetLastError();
    EXPECT_EQ(ReadBytes(c.file), (Bytes{'n', 'e', 'w'})) << c.what;
    char named[PATH_MAX] = {};
    EXPECT_GT(readlink(link.c_str(), named, sizeof named - 1), 0) << c.what << ": the link stays a link";
    EXPECT_EQ(named, c.file) << c.what;
    for (const std::string& folder : {dir.path, dir / "elsewhere", disk.dir.path})
      EXPECT_EQ(TemporariesIn(folder), std::vector<std::string>{}) << c.what << ": in " << folder;
  }
}

// A link that names nothing is replaced itself, whether it was there at begin or appeared since:
// there is no file to follow it to.
TEST(Files, ADanglingLinkIsReplacedItself) {
  TempDir dir;
  const std::string link = dir / "link.mid";
  for (const bool atBegin : {true, false}) {
    unlink(link.c_str());
    ReplaceFile r;
    if (atBegin) {
      ASSERT_EQ(symlink("nowhere.mid", link.c_str()), 0);
    }
    ASSERT_TRUE(BeginReplaceFile(&r, link.c_str())) << atBegin;
    if (!atBegin) {
      ASSERT_EQ(symlink("nowhere.mid", link.c_str()), 0);
    }
    EXPECT_TRUE(Replace(&r, "new")) << atBegin << ": error " << GetLastError();
    struct stat st;
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << atBegin;
    EXPECT_EQ(ReadBytes(link), (Bytes{'n', 'e', 'w'})) << atBegin;
    EXPECT_EQ(ListFolder(dir.path), std::vector<std::string>{"link.mid"}) << atBegin;
  }
}

// A link that takes the target's place between begin and commit is followed where the temporary can
// follow it; a named temporary cannot leave its folder, and the target counts as changed.
TEST(Files, ALinkThatAppearsBeforeTheCommitIsFollowedOrRefused) {
  TempDir dir;
  mkdir((dir / "elsewhere").c_str(), 0755);
  const std::string link = dir / "link.mid", file = dir / "elsewhere/real.mid";
  for (const bool named : {false, true}) {
    WriteBytes(file, {1, 2, 3});
    unlink(link.c_str());
    ReplaceFile r;
    if (named) RefuseAnonymousFiles();
    ASSERT_TRUE(BeginReplaceFile(&r, link.c_str())) << named;
    ClearFileFaults();
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    const bool replaced = Replace(&r, "new");
    EXPECT_EQ(replaced, !named) << named;
    if (!replaced) {
      EXPECT_EQ(GetLastError(), ERROR_FILE_CHANGED) << named;
    }
    EXPECT_EQ(ReadBytes(file), named ? (Bytes{1, 2, 3}) : (Bytes{'n', 'e', 'w'})) << named;
    EXPECT_TRUE(PathExists(link)) << named;
    for (const std::string& folder : {dir.path, dir / "elsewhere"})
      EXPECT_EQ(TemporariesIn(folder), std::vector<std::string>{}) << named << ": in " << folder;
  }
}

// Where the file system has no anonymous files, the temporaries of runs that died are swept too, and
// not one a live process holds; a fresh temporary that another process's sweep took before it was
// locked (the sweep holds its lock) costs a new name, not the job.
TEST(Files, NamedTemporariesAreSweptAndNotLostToASweep) {
  TempDir dir;
  const std::string dead = ".quillstave-1-2-3.partial", live = ".quillstave-4-5-6.partial";
  WriteBytes(dir / dead, {1});
  WriteBytes(dir / live, {2});
  HANDLE held = Open(dir / live, GENERIC_WRITE, 0, OPEN_EXISTING);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const struct {
    const char* what;
    const char* target;
    bool sweepHoldsIt;  // the fresh temporary's lock is held elsewhere (the folder was swept already: it is the first lock)
  } cases[] = {
      {"a sweep beside the new file", "a.mid", false},
      {"a fresh temporary held by a sweep", "b.mid", true},
  };
  for (const auto& c : cases) {
    ReplaceFile r;
    if (c.sweepHoldsIt) SetFileFault(FileFault::Lock, 1, EAGAIN);
    RefuseAnonymousFiles();
    ASSERT_TRUE(BeginReplaceFile(&r, (dir / c.target).c_str())) << c.what << ": error " << GetLastError();
    ClearFileFaults();
    EXPECT_TRUE(Replace(&r, "new")) << c.what;
    EXPECT_EQ(ReadBytes(dir / c.target), (Bytes{'n', 'e', 'w'})) << c.what;
  }
  CloseHandle(held);
  EXPECT_EQ(ListFolder(dir.path), (std::vector<std::string>{live, "a.mid", "b.mid"}));
}

// What each call of a child's body must do, as bits of its exit code: set when the call did not.
enum ChildFaults { FolderLinkTaken = 1, FolderLinkMade = 2, FileLinkNotReplaced = 4, FoldersNotMade = 8, FolderNotReached = 16 };

// A temporary of a dead run, as a sweep would remove it.
constexpr const char* DeadTemporary = ".quillstave-1-2-3.partial";

// Beneath a folder no step is a link: a planted link to a folder outside refuses the job there, and
// no folder is made or swept through it; a link in the target's place is replaced itself, never written
// through. As root and as a user who cannot write the victim, opened in one call and step by step.
TEST(Files, NothingBeneathTheFolderFollowsALink) {
  TempDir dir;
  chmod(dir.path.c_str(), 0755);
  const std::string out = dir / "out", victim = dir / "victim";
  mkdir(victim.c_str(), 0755);
  WriteBytes(victim + "/passwd", {1, 2, 3});
  chmod((victim + "/passwd").c_str(), 0644);
  WriteBytes(victim + "/" + DeadTemporary, {4});
  for (const bool unprivileged : {false, true}) {
    for (const int without : {0, ENOSYS, EPERM}) {  // the one call works; the system has none; a filter refuses it
      const bool stepByStep = without != 0;
      const std::string what = std::string(unprivileged ? "as a user" : "as root") + (stepByStep ? ", step by step" : ", in one call") +
                               (without == EPERM ? " (filtered)" : "");
      TempDir fresh(dir.path);
      const std::string o = fresh / "out";
      chmod(fresh.path.c_str(), 0755);
      mkdir(o.c_str(), 0777);
      chmod(o.c_str(), 0777);
      mkdir((o + "/real").c_str(), 0777);
      chmod((o + "/real").c_str(), 0777);
      ASSERT_EQ(symlink(victim.c_str(), (o + "/sub").c_str()), 0);
      ASSERT_EQ(symlink((victim + "/passwd").c_str(), (o + "/x.mid").c_str()), 0);
      const int faults = InChild(unprivileged, [&] {
        int wrong = 0;
        ReplaceFile r;
        if (stepByStep) SetFileFaultOn(FileFault::Open, "real", 1, without);
        if (!BeginReplaceFile(&r, (o + "/real/y.mid").c_str(), 0, nullptr, 0, o.c_str()) || !Replace(&r, "new")) wrong |= FolderNotReached;
        if (stepByStep) SetFileFaultOn(FileFault::Open, "sub", 1, without);
        if (BeginReplaceFile(&r, (o + "/sub/keep.mid").c_str(), 0, nullptr, 0, o.c_str()) || GetLastError() != ERROR_ACCESS_DENIED)
          wrong |= FolderLinkTaken;
        ClearFileFaults();
        if (MakeFoldersBeneath(o.c_str(), (o + "/sub/deeper").c_str()) || GetLastError() != ERROR_ACCESS_DENIED) wrong |= FolderLinkMade;
        if (!BeginReplaceFile(&r, (o + "/x.mid").c_str(), 0, nullptr, 0, o.c_str()) || !Replace(&r, "new")) wrong |= FileLinkNotReplaced;
        if (!MakeFoldersBeneath(o.c_str(), (o + "/new/deeper").c_str())) wrong |= FoldersNotMade;
        SweepTemporaries((o + "/sub").c_str(), o.c_str());
        return wrong;
      });
      if (faults == CannotDrop) GTEST_SKIP() << "no other user may be had here";
      EXPECT_EQ(faults, 0) << what;
      EXPECT_EQ(ListFolder(victim), (std::vector<std::string>{DeadTemporary, "passwd"})) << what;
      EXPECT_EQ(ReadBytes(victim + "/passwd"), (Bytes{1, 2, 3})) << what;
      struct stat st;
      EXPECT_TRUE(lstat((o + "/x.mid").c_str(), &st) == 0 && S_ISREG(st.st_mode)) << what << ": the link itself is replaced";
      EXPECT_EQ(ReadBytes(o + "/x.mid"), (Bytes{'n', 'e', 'w'})) << what;
      EXPECT_TRUE(lstat((o + "/new/deeper").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << what;
    }
  }
}

// A racing swap of a folder for a link.
struct FolderSwap {
  std::string folder;  // the folder swapped away
  std::string link;  // what the link in its place names
};

void SwapFolderForLink(void* context, const char* /*path*/) {
  const FolderSwap* swap = static_cast<const FolderSwap*>(context);
  rename(swap->folder.c_str(), (swap->folder + ".moved").c_str());
  symlink(swap->link.c_str(), swap->folder.c_str());
}

// A folder swapped for a link just before the step that opens it, or that makes it, is refused; one
// swapped once it is open takes the file in the folder that was opened, never through the link.
TEST(Files, AFolderSwappedForALinkIsNeverFollowed) {
  TempDir dir;
  const std::string victim = dir / "victim";
  mkdir(victim.c_str(), 0755);
  const struct {
    const char* what;
    FileFault kind;  // the call the swap comes just before; Close: between begin and commit
    int n;  // which of the calls on the folder
    bool made;  // the folder is one the run makes
  } cases[] = {
      {"at its open by the replacement", FileFault::Open, 2, false},  // the first is the look of the folders' making
      {"as it is made", FileFault::MakeFolder, 1, true},
      {"between begin and commit", FileFault::Close, 0, false},
  };
  for (const auto& c : cases) {
    TempDir fresh(dir.path);
    const std::string out = fresh / "out", sub = out + "/sub";
    mkdir(out.c_str(), 0755);
    if (!c.made) mkdir(sub.c_str(), 0755);
    FolderSwap swap{sub, victim};
    if (c.kind != FileFault::Close) SetFileHook(c.kind, "sub", c.n, SwapFolderForLink, &swap);
    const bool made = MakeFoldersBeneath(out.c_str(), sub.c_str());
    ReplaceFile r;
    const bool begun = made && BeginReplaceFile(&r, (sub + "/a.mid").c_str(), 0, nullptr, 0, out.c_str());
    ClearFileFaults();
    if (c.kind == FileFault::Close) {
      ASSERT_TRUE(begun) << c.what;
      SwapFolderForLink(&swap, nullptr);
      EXPECT_TRUE(Replace(&r, "new")) << c.what;
      EXPECT_EQ(ReadBytes(sub + ".moved/a.mid"), (Bytes{'n', 'e', 'w'})) << c.what << ": in the folder opened";
    } else {
      EXPECT_FALSE(begun) << c.what;
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.what;
      if (begun) AbortReplaceFile(&r);
    }
    EXPECT_EQ(ListFolder(victim), std::vector<std::string>{}) << c.what;
  }
}

// The folders flushed after a group: a failed flush of one is an error for every file put in place
// there, and for no other; the files stay.
TEST(Files, AFolderThatCannotBeFlushedFailsTheFilesItNames) {
  TempDir dir;
  mkdir((dir / "one").c_str(), 0755);
  mkdir((dir / "two").c_str(), 0755);
  const std::string paths[] = {dir / "one/a.mid", dir / "two/b.mid", dir / "one/c.mid"};
  struct stat one, two;
  stat((dir / "one").c_str(), &one);
  stat((dir / "two").c_str(), &two);
  // The folders are flushed in the order of their identities, after the one flush of the contents.
  const bool oneFirst = std::make_pair(one.st_dev, one.st_ino) < std::make_pair(two.st_dev, two.st_ino);
  for (const bool failOne : {true, false}) {
    ReplaceFile a, b, c;
    ReplaceFile* list[] = {&a, &b, &c};
    DWORD done = 0;
    for (int i = 0; i < 3; ++i) {
      unlink(paths[i].c_str());
      ASSERT_TRUE(BeginReplaceFile(list[i], paths[i].c_str()));
      ASSERT_TRUE(WriteFile(list[i]->temp, "new", 3, &done, nullptr));
    }
    SetFileFault(FileFault::Flush, failOne == oneFirst ? 2 : 3, EIO);
    DWORD errors[3];
    CommitReplaceFiles(list, 3, nullptr, nullptr, errors);
    ClearFileFaults();
    const DWORD failed = ERROR_NOT_DURABLE, fine = ERROR_SUCCESS;
    EXPECT_EQ(errors[0], failOne ? failed : fine) << failOne;
    EXPECT_EQ(errors[1], failOne ? fine : failed) << failOne;
    EXPECT_EQ(errors[2], failOne ? failed : fine) << failOne;
    for (const std::string& path : paths) EXPECT_EQ(ReadBytes(path), (Bytes{'n', 'e', 'w'})) << path;
  }
}

// The last round of a flush behind the writes may still run when the commit flushes the content: the
// commit waits for it before the name is given, and a failure of that round, which no later flush
// of the file reports, fails the commit and leaves nothing behind.
TEST(Files, AFlushBehindStillRunningAtTheCommitEndsBeforeTheNameAndItsFailureCounts) {
  struct Gate {
    std::mutex lock;  // guards open
    std::condition_variable opened;  // open became true
    bool open = false;  // the commit's own flush is being made
  };
  TempDir dir;
  const std::string path = dir / "out.mid";
  for (const int error : {0, ENOSPC}) {
    unlink(path.c_str());
    ReplaceFile r;
    ASSERT_TRUE(BeginReplaceFile(&r, path.c_str()));
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(r.temp, "new", 3, &done, nullptr));
    Gate gate;
    // The round on the flusher thread is held until the commit's flush of the content is made.
    SetFileHook(
        FileFault::FlushData, nullptr, 1,
        [](void* g, const char*) {
          Gate* held = static_cast<Gate*>(g);
          std::unique_lock<std::mutex> hold(held->lock);
          held->opened.wait(hold, [held] { return held->open; });
        },
        &gate);
    SetFileHook(
        FileFault::Flush, nullptr, 1,
        [](void* g, const char*) {
          Gate* opening = static_cast<Gate*>(g);
          std::lock_guard<std::mutex> hold(opening->lock);
          opening->open = true;
          opening->opened.notify_all();
        },
        &gate);
    if (error != 0) SetFileFault(FileFault::FlushData, 1, error);
    ASSERT_TRUE(FlushBehind(r.temp, &r.behind));
    const bool committed = CommitReplaceFile(&r) != FALSE;
    const DWORD why = GetLastError();
    ClearFileFaults();
    EXPECT_EQ(r.behind, nullptr);
    if (error == 0) {
      EXPECT_TRUE(committed);
      EXPECT_EQ(ReadBytes(path), (Bytes{'n', 'e', 'w'}));
    } else {
      EXPECT_FALSE(committed);
      EXPECT_EQ(why, ERROR_DISK_FULL);
      EXPECT_FALSE(PathExists(path));
      EXPECT_TRUE(ListFolder(dir.path).empty()) << "no temporary left";
    }
  }
}

// A file flushed behind its writes has their writeback started on the flusher's side: a start that
// waits for a busy disk holds no writer up, and what is written meanwhile is started after it, in one.
TEST(Files, AFileFlushedBehindHasItsWritebackStartedOffTheWritersThread) {
  struct Starts {
    std::thread::id writer;  // the thread that writes
    std::mutex lock;  // guards what follows
    std::condition_variable changed;  // entered or open changed
    int made = 0;  // starts made off the writer's thread
    bool onWriter = false;  // a start was made on the writer's thread
    bool entered = false;  // the first start is being made
    bool open = false;  // the first start may end
  };
  for (const bool prepared : {false, true}) {
    TempDir dir;
    ReplaceFile r;
    ASSERT_TRUE(BeginReplaceFile(&r, (dir / "out.mid").c_str()));
    Starts starts;
    starts.writer = std::this_thread::get_id();
    SetFileHook(
        FileFault::Writeback, nullptr, 0,
        [](void* context, const char*) {
          Starts* s = static_cast<Starts*>(context);
          std::unique_lock<std::mutex> hold(s->lock);
          if (std::this_thread::get_id() == s->writer) {
            s->onWriter = true;
            s->changed.notify_all();
            return;
          }
          if (++s->made > 1) {
            s->changed.notify_all();
            return;
          }
          // The first start waits, as for a busy disk, until the writer has written and started more.
          s->entered = true;
          s->changed.notify_all();
          s->changed.wait(hold, [s] { return s->open; });
        },
        &starts);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(r.temp, "new", 3, &done, nullptr));
    // Made by its first flush, or ahead of any flush.
    ASSERT_TRUE(prepared ? PrepareFlushBehind(r.temp, &r.behind) : FlushBehind(r.temp, &r.behind));
    ASSERT_NE(r.behind, nullptr);
    StartFlushingBehind(r.behind, 0, 3);
    {
      std::unique_lock<std::mutex> hold(starts.lock);
      starts.changed.wait(hold, [&starts] { return starts.entered || starts.onWriter; });
    }
    ASSERT_FALSE(starts.onWriter);
    ASSERT_TRUE(WriteFile(r.temp, "new", 3, &done, nullptr));
    StartFlushingBehind(r.behind, 3, 3);  // returns while the first start waits
    {
      // The bytes written while the first start waited are started after it.
      std::unique_lock<std::mutex> hold(starts.lock);
      starts.open = true;
      starts.changed.notify_all();
      starts.changed.wait(hold, [&starts] { return starts.made == 2 || starts.onWriter; });
    }
    EXPECT_TRUE(EndFlushBehind(&r.behind));
    ClearFileFaults();
    EXPECT_FALSE(starts.onWriter);
    EXPECT_EQ(starts.made, 2);
    AbortReplaceFile(&r);
  }
}

// Pieces written with one call come out whole and in order, though a call moves only some of
// their bytes or is interrupted; empty pieces are passed by, and a full disk fails the write.
TEST(Files, PiecesWrittenTogetherComeOutWholeOrFailAsAFullDisk) {
  TempDir dir;
  const std::string path = dir / "out.mid";
  const Bytes a = {1, 2, 3}, b = {4, 5, 6, 7, 8}, c = {9, 10, 11, 12, 13, 14, 15};
  const FilePiece pieces[] = {{a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}, {c.data(), c.size()}, {nullptr, 0}};
  const Bytes whole = Cat({a, b, c});
  const auto write = [&](bool* ok) {
    HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    *ok = h != INVALID_HANDLE_VALUE && WriteFilePieces(h, pieces, 5);
    const DWORD error = GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return error;
  };
  bool ok = false;
  for (int n = 1; n <= 4; ++n) {
    // Two calls in a row cut short: the second goes on from inside a piece.
    SetShortTransfer(FileFault::Write, n);
    SetFileHook(FileFault::Write, nullptr, n, [](void*, const char*) { SetShortTransfer(FileFault::Write, 1); }, nullptr);
    write(&ok);
    ClearFileFaults();
    EXPECT_TRUE(ok) << "short at call " << n;
    EXPECT_EQ(ReadBytes(path), whole) << "short at call " << n;
    SetInterruptedCall(FileFault::Write, n);
    write(&ok);
    ClearFileFaults();
    EXPECT_TRUE(ok && ReadBytes(path) == whole) << "interrupted at call " << n;
  }
  SetShortTransfer(FileFault::Write, 1);
  SetFileFault(FileFault::Write, 2, ENOSPC);
  const DWORD error = write(&ok);
  ClearFileFaults();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, ERROR_DISK_FULL);
  HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
  EXPECT_TRUE(WriteFilePieces(h, pieces + 4, 1)) << "nothing to write is no full disk";
  EXPECT_TRUE(CloseHandle(h));
}

// A save that another program renames over the target.
struct RacingSave {
  std::string target;  // the target it is renamed over
  std::string saved;  // where it is written first
};

void SaveOver(void* context, const char* /*path*/) {
  const RacingSave* save = static_cast<const RacingSave*>(context);
  WriteBytes(save->saved, {9, 9});
  rename(save->saved.c_str(), save->target.c_str());
}

// A save renamed over the target just before the swap comes out of it and goes back, whole; should
// the swap back fail, it takes its name back by a rename; should that fail too, it is kept under a
// name the commit tells. Never is it removed.
TEST(Files, ASaveMetInTheSwapIsNeverLost) {
  const struct {
    const char* what;
    bool swapBackFails;  // the second swap of names fails
    bool renameBackFails;  // and so does the rename that would give the save its name back
  } cases[] = {
      {"swapped back", false, false},
      {"renamed back", true, false},
      {"kept beside", true, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string target = dir / "t.mid";
    WriteBytes(target, {1, 2, 3});
    ReplaceFile r;
    ASSERT_TRUE(BeginReplaceFile(&r, target.c_str())) << c.what;
    RacingSave save{target, dir / "saving"};
    SetFileHook(FileFault::Rename, nullptr, 1, SaveOver, &save);
    if (c.swapBackFails) SetFileFault(FileFault::Rename, 2, EIO);
    if (c.renameBackFails) SetFileFaultOn(FileFault::Rename, "t.mid", 3, EIO);
    EXPECT_FALSE(Replace(&r, "new")) << c.what;
    ClearFileFaults();
    const Bytes saved = {9, 9};
    if (c.renameBackFails) {
      EXPECT_EQ(GetLastError(), ERROR_SAVE_KEPT) << c.what;
      ASSERT_NE(r.keptName[0], 0) << c.what;
      EXPECT_EQ(ReadBytes(dir / r.keptName), saved) << c.what;
      EXPECT_EQ(ListFolder(dir.path), (std::vector<std::string>{"t.mid", r.keptName})) << c.what;
      EXPECT_FALSE(IsReplaceTemporary(r.keptName)) << c.what << ": no sweep takes it";
    } else {
      EXPECT_EQ(GetLastError(), ERROR_FILE_CHANGED) << c.what;
      EXPECT_EQ(ReadBytes(target), saved) << c.what;
      EXPECT_EQ(ListFolder(dir.path), std::vector<std::string>{"t.mid"}) << c.what;
    }
  }
}

// Without /proc, as root, as another user, and where a file may not be linked by its descriptor
// (anonymous files then give way to named ones), new and existing targets are replaced alike, and
// nothing is left behind.
TEST(Files, ReplacementsNeedNoProc) {
  TempDir dir;
  chmod(dir.path.c_str(), 0777);
  const struct {
    const char* what;
    bool unprivileged;  // run as a user who owns nothing here
    bool noLinkByDescriptor;  // the first link by descriptor is refused as without the right to it
  } cases[] = {
      {"as root", false, false},
      {"as a user", true, false},
      {"without linking by descriptor", false, true},
  };
  for (const auto& c : cases) {
    TempDir fresh(dir.path);
    chmod(fresh.path.c_str(), 0777);
    const std::string existing = fresh / "old.mid", added = fresh / "new.mid";
    WriteBytes(existing, {1});
    chmod(existing.c_str(), 0666);
    const int faults = InChild(false, [&] {
      if (!OwnMounts() || mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") != 0) return CannotMount;
      return InChild(c.unprivileged, [&] {
        int wrong = 0;
        if (c.noLinkByDescriptor) SetFileFaultOn(FileFault::Link, "new.mid", 1, ENOENT);
        for (int round = 0; round < 2; ++round) {  // the second after the process learned what it can do
          ReplaceFile r;
          if (!BeginReplaceFile(&r, added.c_str()) || !Replace(&r, "new") || ReadBytes(added) != Bytes{'n', 'e', 'w'})
            wrong |= 1 << (2 * round);
          if (!BeginReplaceFile(&r, existing.c_str()) || !Replace(&r, "old")) wrong |= 2 << (2 * round);
          unlink(added.c_str());
        }
        return wrong;
      });
    });
    if (faults == CannotMount) GTEST_SKIP() << "no mount namespace of its own may be had here";
    if (faults == CannotDrop) GTEST_SKIP() << "no other user may be had here";
    EXPECT_EQ(faults, 0) << c.what;
    EXPECT_EQ(ReadBytes(existing), (Bytes{'o', 'l', 'd'})) << c.what;
    EXPECT_EQ(ListFolder(fresh.path), std::vector<std::string>{"old.mid"}) << c.what;
  }
}

// Every kind of system call can be made to fail through the one seam, and the failing call
// reports it with the error the system would give.
TEST(Files, EveryKindOfCallCanBeMadeToFail) {
  TempDir dir;
  const std::string file = dir / "f.mid";
  WriteBytes(file, {1, 2, 3});
  struct Case {
    FileFault kind;
    const char* what;
    std::function<bool()> call;  // true when the call succeeded
  } cases[] = {
      {FileFault::Open, "open", [&] {
         HANDLE h = Open(file, GENERIC_READ, 0, OPEN_EXISTING);
         return h != INVALID_HANDLE_VALUE && CloseHandle(h);
       }},
      {FileFault::Lock, "lock", [&] {
         HANDLE h = Open(file, GENERIC_READ, 0, OPEN_EXISTING);
         return h != INVALID_HANDLE_VALUE && CloseHandle(h);
       }},
      {FileFault::Read, "read", [&] {
         HANDLE h = Open(file, GENERIC_READ, 0, OPEN_EXISTING);
         char b[4];
         DWORD done = 0;
         bool ok = ReadFile(h, b, 3, &done, nullptr) && done == 3;
         CloseHandle(h);
         return ok;
       }},
      {FileFault::Close, "close", [&] { return CloseHandle(Open(file, GENERIC_READ, 0, OPEN_EXISTING)) != FALSE; }},
      {FileFault::Stat, "stat", [&] { return GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES; }},
      {FileFault::MakeFolder, "mkdir", [&] { return CreateDirectoryA((dir / "sub").c_str(), nullptr) && RemoveDirectoryForTest(dir / "sub"); }},
      {FileFault::List, "list", [&] {
         Listing listing;
         return ListByPath(dir.path, &listing);
       }},
      {FileFault::Link, "link of a new file", [&] {
         ReplaceFile r;
         const bool ok = BeginReplaceFile(&r, (dir / "new.mid").c_str()) && Replace(&r, "x");
         if (ok) DeleteFileA((dir / "new.mid").c_str());
         return ok;
       }},
      {FileFault::Remove, "remove", [&] {
         WriteBytes(dir / "gone", {});
         return DeleteFileA((dir / "gone").c_str()) != FALSE;
       }},
      {FileFault::Truncate, "cut of an existing file", [&] {
         HANDLE h = Open(dir / "cut.mid", GENERIC_WRITE, 0, CREATE_ALWAYS);
         return h != INVALID_HANDLE_VALUE && CloseHandle(h);
       }},
      {FileFault::Permissions, "permissions of a new file", [&] {
         ReplaceFile r;
         const bool ok = BeginReplaceFile(&r, (dir / "private.mid").c_str(), 0600) && Replace(&r, "x");
         if (ok) DeleteFileA((dir / "private.mid").c_str());
         return ok;
       }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.call()) << c.what << " works without a fault";
    SetFileFault(c.kind, 1);
    EXPECT_FALSE(c.call()) << c.what << " fails when its call is made to fail";
    ClearFileFaults();
    EXPECT_TRUE(c.call()) << c.what << " works again once the fault is spent";
  }
  SetFileFault(FileFault::Open, 1, ENOENT);
  EXPECT_EQ(Open(file, GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "the error given is the one reported";
  SetFileFault(FileFault::Stat, 2);
  EXPECT_NE(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES) << "the second call fails, not the first";
  EXPECT_EQ(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES);
  ClearFileFaults();
}

// A step run at a call: what it saw, and what it does there.
struct Step {
  int runs = 0;  // how often it ran
  std::string path;  // the path of the last call it ran before
  std::string remove;  // a file it removes, if any
};

void RunStep(void* context, const char* path) {
  Step* step = static_cast<Step*>(context);
  ++step->runs;
  step->path = path != nullptr ? path : "";
  if (!step->remove.empty()) unlink(step->remove.c_str());
}

// Short transfers and interrupted calls are finished by the callers; a fault on one path leaves the
// others alone; a hook runs just before the call it names, at the occurrence it names.
TEST(Files, TheSeamShortensInterruptsMatchesAndRunsSteps) {
  TempDir dir;
  const std::string a = dir / "a.mid", b = dir / "b.mid";
  const Bytes content = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  WriteBytes(a, content);
  WriteBytes(b, content);
  const auto readWhole = [&](const std::string& path) {
    HANDLE h = Open(path, GENERIC_READ, 0, OPEN_EXISTING);
    Bytes got(content.size() + 1);
    DWORD done = 0;
    const bool ok = h != INVALID_HANDLE_VALUE && ReadFile(h, got.data(), static_cast<DWORD>(got.size()), &done, nullptr);
    if (h != INVALID_HANDLE_VALUE && !CloseHandle(h)) return false;
    got.resize(done);
    return ok && got == content;
  };
  const auto writeWhole = [&](const std::string& path) {
    HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    DWORD done = 0;
    const bool ok = h != INVALID_HANDLE_VALUE && WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &done, nullptr);
    return h != INVALID_HANDLE_VALUE && CloseHandle(h) && ok && done == content.size() && ReadBytes(path) == content;
  };
  const auto replaceWhole = [&](const std::string& path) {
    ReplaceFile r;
    return BeginReplaceFile(&r, path.c_str()) && Replace(&r, "new") && ReadBytes(path) == (Bytes{'n', 'e', 'w'});
  };
  struct Case {
    const char* what;
    std::function<void()> arm;
    std::function<bool()> call;  // true when the call did its whole work
  } cases[] = {
      {"short read", [] { SetShortTransfer(FileFault::Read, 1); }, [&] { return readWhole(a); }},
      {"short write", [] { SetShortTransfer(FileFault::Write, 1); }, [&] { return writeWhole(b); }},
      {"interrupted open", [] { SetInterruptedCall(FileFault::Open, 1); }, [&] { return readWhole(a); }},
      {"interrupted read", [] { SetInterruptedCall(FileFault::Read, 1); }, [&] { return readWhole(a); }},
      {"interrupted lock", [] { SetInterruptedCall(FileFault::Lock, 1); }, [&] { return readWhole(a); }},
      {"interrupted close", [] { SetInterruptedCall(FileFault::Close, 1); }, [&] { return readWhole(a); }},
      {"interrupted write", [] { SetInterruptedCall(FileFault::Write, 1); }, [&] { return writeWhole(b); }},
      {"interrupted flush and rename", [] {
         SetInterruptedCall(FileFault::Flush, 1);
         SetInterruptedCall(FileFault::Rename, 1);
       }, [&] { return replaceWhole(b); }},
  };
  for (const Case& c : cases) {
    WriteBytes(b, content);
    c.arm();
    EXPECT_TRUE(c.call()) << c.what;
    ClearFileFaults();
  }
  WriteBytes(b, content);

  SetFileFaultOn(FileFault::Open, "b.mid", 1, EACCES);
  EXPECT_TRUE(readWhole(a)) << "another path is left alone";
  EXPECT_FALSE(readWhole(b)) << "the path named fails";
  EXPECT_TRUE(readWhole(b)) << "once";
  SetFileFaultOn(FileFault::Open, "a.mid", 2, EACCES);
  EXPECT_TRUE(readWhole(b) && readWhole(a)) << "only calls on the path count";
  EXPECT_FALSE(readWhole(a));
  SetFileFaultOn(FileFault::Open, "mid", 1, EACCES);
  EXPECT_TRUE(readWhole(a)) << "a path matches by whole names only";
  ClearFileFaults();
  SetFileFaultOn(FileFault::Write, "b.mid", 1, ENOSPC);
  EXPECT_TRUE(writeWhole(a)) << "a descriptor goes by the path it was opened by";
  EXPECT_FALSE(writeWhole(b));
  ClearFileFaults();

  Step step;
  step.remove = a;
  SetFileHook(FileFault::Stat, "a.mid", 2, RunStep, &step);
  EXPECT_NE(GetFileAttributesA(b.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesA(a.c_str()), INVALID_FILE_ATTRIBUTES) << "the first call on the path is not the hook's";
  EXPECT_EQ(step.runs, 0);
  EXPECT_EQ(GetFileAttributesA(a.c_str()), INVALID_FILE_ATTRIBUTES) << "the file went just before the second";
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(step.path, a);
  WriteBytes(a, content);
  EXPECT_NE(GetFileAttributesA(a.c_str()), INVALID_FILE_ATTRIBUTES) << "a hook at one occurrence is spent";
  Step flushed;
  SetFileHook(FileFault::Flush, nullptr, 1, RunStep, &flushed);
  EXPECT_TRUE(replaceWhole(b));
  EXPECT_EQ(flushed.path, dir.path) << "a file made without a name goes by its folder";
  WriteBytes(b, content);
  Step every;
  SetFileHook(FileFault::Stat, nullptr, 0, RunStep, &every);
  GetFileAttributesA(a.c_str());
  GetFileAttributesA(b.c_str());
  ClearFileFaults();
  GetFileAttributesA(a.c_str());
  EXPECT_EQ(every.runs, 2) << "a hook at every occurrence runs until cleared";
  EXPECT_EQ(step.runs, 1);
}

// A replacement's writes are started on their way to the disk while it is one of the few a commit
// flushes one by one; among many, the flush of the whole file system follows, and nothing is started.
TEST(Files, WritesAreStartedAheadOnlyWhereEachFileIsFlushedOnItsOwn) {
  TempDir dir;
  for (int open : {1, 2, 3, 8}) {
    std::vector<ReplaceFile> replacements(static_cast<size_t>(open));
    for (int i = 0; i < open; ++i) ASSERT_TRUE(BeginReplaceFile(&replacements[i], (dir / std::to_string(i)).c_str()));
    Step started;
    SetFileHook(FileFault::Writeback, nullptr, 0, RunStep, &started);
    StartFlushingReplacement(&replacements[0], 0, 1);
    ClearFileFaults();
    EXPECT_EQ(started.runs, open <= 2 ? 1 : 0) << open << " open";
    for (ReplaceFile& r : replacements) AbortReplaceFile(&r);
  }
  ReplaceFile alone;
  ASSERT_TRUE(BeginReplaceFile(&alone, (dir / "alone").c_str()));
  Step started;
  SetFileHook(FileFault::Writeback, nullptr, 0, RunStep, &started);
  StartFlushingReplacement(&alone, 0, 1);
  ClearFileFaults();
  EXPECT_EQ(started.runs, 1) << "the replacements that were dropped are no longer counted";
  AbortReplaceFile(&alone);
}

// Sources up to about a megabyte are read into memory, larger ones mapped; either way the bytes are
// the file's, whether the memory is a thread's reused one (one source at a time) or the file's own,
// and whichever thread closes the source, while its thread lives or after.
TEST(Files, SourcesAreReadOrMappedWhole) {
  TempDir dir;
  const auto contentOf = [](size_t size, unsigned salt = 0) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251 + salt);
    return b;
  };
  const auto whole = [](const SourceFile& f) { return Bytes(f.bytes, f.bytes + f.size); };
  struct Case {
    size_t size;
    bool mapped;
  } cases[] = {{1, false}, {64 << 10, false}, {(64 << 10) + 1, false}, {1 << 20, false}, {(1 << 20) + 1, true}, {3 << 20, true}};
  for (const Case& c : cases) {
    const std::string path = dir / std::to_string(c.size);
    WriteBytes(path, contentOf(c.size));
    SourceFile f;
    ASSERT_TRUE(OpenSourceFile(path.c_str(), &f)) << c.size;
    ASSERT_TRUE(MapSourceFile(&f)) << c.size;
    EXPECT_EQ(f.mapped, c.mapped) << c.size;
    EXPECT_EQ(whole(f), contentOf(c.size)) << c.size;
    CloseSourceFile(&f);
  }
  // Two at once on one thread, the second in memory of its own; the first closed on another thread
  // after the thread that opened it ended.
  const std::string a = dir / "a", b = dir / "b";
  WriteBytes(a, contentOf(300000));
  WriteBytes(b, contentOf(200000, 1));
  SourceFile first, second;
  std::thread opener([&] {
    ASSERT_TRUE(OpenSourceFile(a.c_str(), &first) && MapSourceFile(&first));
    ASSERT_TRUE(OpenSourceFile(b.c_str(), &second) && MapSourceFile(&second));
    CloseSourceFile(&second);
  });
  opener.join();
  EXPECT_EQ(whole(first), contentOf(300000));
  CloseSourceFile(&first);
  // A source that shrinks between its first bytes and the rest is a changed file.
  SourceFile cut;
  ASSERT_TRUE(OpenSourceFile(a.c_str(), &cut));
  ASSERT_EQ(truncate(a.c_str(), 100000), 0);
  EXPECT_FALSE(MapSourceFile(&cut));
  EXPECT_EQ(GetLastError(), ERROR_FILE_CHANGED);
  CloseSourceFile(&cut);
}

// Each reason a replacement or a source fails for has its own error: a target another of our runs
// holds, a full disk or quota at any step, too many open files.
TEST(Files, FailuresTellTheirReason) {
  TempDir dir;
  const std::string target = dir / "t.mid";
  WriteBytes(target, {1, 2, 3});
  const FileStamp stamp = StampOf(target);
  HANDLE held = Open(target, GENERIC_WRITE, 0, OPEN_EXISTING);  // as another run replacing it holds it
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ReplaceFile r;
  EXPECT_FALSE(BeginReplaceFile(&r, target.c_str(), 0, &stamp, ReplaceTargetIsSource));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << "in place";
  ASSERT_TRUE(BeginReplaceFile(&r, target.c_str()));
  EXPECT_FALSE(Replace(&r, "new"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << "into another file";
  CloseHandle(held);
  EXPECT_EQ(ReadBytes(target), (Bytes{1, 2, 3}));

  struct Case {
    FileFault kind;
    int error;
    const char* what;
    DWORD reported;
  } cases[] = {
      {FileFault::Open, ENOSPC, "the temporary's creation", ERROR_DISK_FULL},
      {FileFault::Write, ENOSPC, "a write", ERROR_DISK_FULL},
      {FileFault::Write, EDQUOT, "a write over the quota", ERROR_DISK_FULL},
      {FileFault::Flush, ENOSPC, "the flush", ERROR_DISK_FULL},
      {FileFault::Flush, EDQUOT, "the flush over the quota", ERROR_DISK_FULL},
      {FileFault::Link, ENOSPC, "the name", ERROR_DISK_FULL},
      {FileFault::Open, EMFILE, "the temporary's creation, the process's files used up", ERROR_TOO_MANY_OPEN_FILES},
      {FileFault::Open, ENFILE, "the temporary's creation, the system's files used up", ERROR_TOO_MANY_OPEN_FILES},
  };
  for (const Case& c : cases) {
    for (const char* name : {"new.mid", "t.mid"}) {
      SetFileFault(c.kind, 1, c.error);
      const bool ok = BeginReplaceFile(&r, (dir / name).c_str()) && Replace(&r, "new");
      const DWORD error = GetLastError();
      ClearFileFaults();
      EXPECT_FALSE(ok) << c.what << ", " << name;
      EXPECT_EQ(error, c.reported) << c.what << ", " << name;
    }
  }
  EXPECT_EQ(ListFolder(dir.path), std::vector<std::string>{"t.mid"});

  // A source opened with every file of the process already in use.
  const int status = ChildStatus([&] {
    const rlimit few = {16, 16};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 100;
    while (open(target.c_str(), O_RDONLY) >= 0) {
    }
    SourceFile f;
    const bool opened = OpenSourceFile(target.c_str(), &f);
    return FirstFailed({!opened, GetLastError() == static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES)});
  }, LoopAlarmSeconds);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// A path is resolved as opening it would: made absolute, its empty and "." parts gone, the links
// of the folders that exist followed, and what does not exist yet kept as written.
TEST(Files, APathResolvesAsOpeningItWould) {
  TempDir dir;
  char real[PATH_MAX], cwd[PATH_MAX];
  ASSERT_NE(realpath(dir.path.c_str(), real), nullptr);
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string base = real;
  mkdir((dir / "out").c_str(), 0755);
  mkdir((dir / "out/x").c_str(), 0755);
  ASSERT_EQ(symlink((dir / "out").c_str(), (dir / "outlink").c_str()), 0);
  ASSERT_EQ(symlink("missing", (dir / "out/dangling").c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {dir / "out/x/b.mid", base + "/out/x/b.mid"},
      {dir / "outlink/x/b.mid", base + "/out/x/b.mid"},
      {dir / "outlink//./x/new/deeper/b.mid", base + "/out/x/new/deeper/b.mid"},
      {dir / "outlink/dangling", base + "/out/dangling"},  // the file itself is not looked at
      {dir / "outlink/../b.mid", base + "/b.mid"},  // ".." goes up from where the link leads
      {dir / "out/none/../b.mid", base + "/out/none/../b.mid"},  // below a part that does not exist it stays
      {"relative-missing/b.mid", std::string(cwd) + "/relative-missing/b.mid"},
      {"/", "/"},
  };
  for (const auto& [path, resolved] : cases) {
    char out[PATH_MAX];
    ASSERT_GT(GetResolvedPathA(path.c_str(), out, sizeof out), 0u) << path;
    EXPECT_EQ(std::string(out), resolved) << path;
  }
  char tiny[4];
  EXPECT_EQ(GetResolvedPathA((dir / "out/x/b.mid").c_str(), tiny, sizeof tiny), 0u) << "a result that does not fit is refused";
}
