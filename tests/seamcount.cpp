// Runs a piece of work in a child process whose calls through the seam are counted.
#include "seamcount.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/syscalls.h"

namespace {

// The child's count, and where it dies.
struct Counting {
  int calls;  // calls so far
  int killAt;  // 0: none
  int renameAt;  // the first rename onto watched, once made
  std::string watched;  // the file whose renames are watched
};

void CountCall(void* context, const char*) {
  Counting* c = static_cast<Counting*>(context);
  if (++c->calls == c->killAt) raise(SIGKILL);
}

// Whether a rename's target names the watched file: its whole path, or its name within its folder.
bool NamesWatched(const std::string& watched, const std::string& to) {
  if (to.empty()) return false;
  if (to == watched) return true;
  return watched.size() > to.size() && watched.compare(watched.size() - to.size(), to.size(), to) == 0 &&
         watched[watched.size() - to.size() - 1] == '/';
}

void CountRename(void* context, const char* path) {
  Counting* c = static_cast<Counting*>(context);
  if (c->renameAt == 0 && NamesWatched(c->watched, path != nullptr ? path : "")) c->renameAt = c->calls + 1;
  CountCall(context, path);
}

}  // namespace

int RunCounted(const std::function<bool()>& body, const std::string& watched, int killAt, SeamCount* seen) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    Counting count{0, killAt, 0, watched};
    for (int k = 0; k < FileFaultKinds; ++k) {
      const FileFault kind = static_cast<FileFault>(k);
      SetFileHook(kind, nullptr, 0, kind == FileFault::Rename ? CountRename : CountCall, &count);
    }
    const bool done = body();
    ClearFileFaults();
    const int result[2] = {count.calls, count.renameAt};
    _exit(done && write(fds[1], result, sizeof result) == sizeof result ? 0 : 1);
  }
  close(fds[1]);
  int result[2] = {0, 0};
  const bool told = read(fds[0], result, sizeof result) == sizeof result;
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (seen != nullptr) *seen = SeamCount{result[0], result[1]};
  return told ? 0 : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}
