// The file layer: locks, refusals of what is not a regular file, searches, and safe replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>

#include "platform/files.h"
#include "testutil.h"

namespace {

bool RemoveDirectoryForTest(const std::string& path) { return rmdir(path.c_str()) == 0; }

HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  return CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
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
  pid_t child = fork();
  if (child == 0) _exit(Open(path, GENERIC_READ, 0, OPEN_EXISTING) == INVALID_HANDLE_VALUE ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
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

TEST(Files, ReadWriteSizeAndSearch) {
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
  WIN32_FIND_DATAA data;
  HANDLE s = FindFirstFileA((dir / "*.*").c_str(), &data);
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  std::map<std::string, DWORD> seen;
  do seen[data.cFileName] = data.dwFileAttributes;
  while (FindNextFileA(s, &data));
  FindClose(s);
  EXPECT_EQ(seen, (std::map<std::string, DWORD>{{".", FILE_ATTRIBUTE_DIRECTORY}, {"..", FILE_ATTRIBUTE_DIRECTORY},
                                                {"data", FILE_ATTRIBUTE_NORMAL}, {"link", FILE_ATTRIBUTE_DIRECTORY},
                                                {"sub", FILE_ATTRIBUTE_DIRECTORY}}));
  EXPECT_EQ(FindFirstFileA((dir / "missing/*.*").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_TRUE(DeleteFileA(path.c_str()));
  EXPECT_FALSE(PathExists(path));
}

TEST(Files, ReplacementCommitsWholeOrNotAtAll) {
  TempDir dir;
  std::string target = dir / "t.mid";
  WriteBytes(target, {1, 1, 1});
  chmod(target.c_str(), 0604);
  for (FileFault kind : {FileFault::Write, FileFault::Flush, FileFault::Rename}) {
    ReplaceFile r;
    ASSERT_TRUE(BeginReplaceFile(&r, target.c_str()));
    SetFileFault(kind, 1);
    DWORD done = 0;
    bool ok = WriteFile(r.temp, "new", 3, &done, nullptr) && CommitReplaceFile(&r);
    if (!ok && r.temp != INVALID_HANDLE_VALUE) AbortReplaceFile(&r);
    ClearFileFaults();
    EXPECT_FALSE(ok);
    EXPECT_EQ(ReadBytes(target), (Bytes{1, 1, 1}));
    EXPECT_EQ(ListFolder(dir.path), std::vector<std::string>{"t.mid"});
  }
  ReplaceFile r;
  ASSERT_TRUE(BeginReplaceFile(&r, target.c_str()));
  EXPECT_EQ(Open(target, GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE) << "the target is held while replaced";
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(r.temp, "new", 3, &done, nullptr));
  ASSERT_TRUE(CommitReplaceFile(&r));
  EXPECT_EQ(ReadBytes(target), (Bytes{'n', 'e', 'w'}));
  struct stat st;
  stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_FALSE(BeginReplaceFile(&r, (dir / "missing/x.mid").c_str()));
  EXPECT_FALSE(BeginReplaceFile(&r, dir.path.c_str())) << "a folder is not replaced";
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
         WIN32_FIND_DATAA data;
         HANDLE s = FindFirstFileA((dir / "*.*").c_str(), &data);
         return s != INVALID_HANDLE_VALUE && FindClose(s);
       }},
      {FileFault::Link, "link of a new file", [&] {
         ReplaceFile r;
         DWORD done = 0;
         bool ok = BeginReplaceFile(&r, (dir / "new.mid").c_str()) && WriteFile(r.temp, "x", 1, &done, nullptr) && CommitReplaceFile(&r);
         if (!ok && r.temp != INVALID_HANDLE_VALUE) AbortReplaceFile(&r);
         if (ok) DeleteFileA((dir / "new.mid").c_str());
         return ok;
       }},
      {FileFault::Remove, "remove", [&] {
         WriteBytes(dir / "gone", {});
         return DeleteFileA((dir / "gone").c_str()) != FALSE;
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

}  // namespace
