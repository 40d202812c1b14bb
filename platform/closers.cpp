// The late closers: a few threads, started for a run and ended by its wait, that close old files
// handed over.
#include "platform/closers.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "platform/files.h"
#include "platform/syscalls.h"

namespace {

// How many threads close old files at once: a disk that discards what is freed takes many
// removals at once before its rate is reached.
constexpr int LateClosers = 32;
// A closer only closes and removes: its stack is small, or the closers alone would take 256 MB
// of the address space, which a limit on it may not have.
constexpr size_t CloserStackSize = 256u << 10;
// Old files waiting at most, and the share of the files the process may open they may take.
constexpr int LateClosesCap = 1024;
constexpr int LateClosesShare = 8;

// The closers' shared state.
struct LateCloses {
  std::mutex lock;  // guards the fields below
  std::condition_variable work;  // a file was handed over, or the threads are to end
  std::condition_variable idle;  // the last file waiting was closed
  std::vector<int> waiting;  // files to close
  int busy = 0;  // files being closed
  int most = 1;  // how many may wait or be closing at once, taken when the threads start
  bool ending = false;  // the run's wait asks the threads to end once nothing waits
  std::vector<pthread_t> threads;  // the closers running, joined by the wait
};

LateCloses* late = nullptr;  // made once, never destroyed: a process may end without its run's wait

void* CloseLate(void*);

// A child process has none of its parent's threads: it starts with no closer, and closes at once
// its copies of the files its parent's closers were given, so that they do not keep old files alive.
void BeforeFork() { late->lock.lock(); }
void AfterForkInParent() { late->lock.unlock(); }
void AfterForkInChild() {
  for (const int fd : late->waiting) close(fd);
  late->waiting.clear();
  late->threads.clear();
  late->busy = 0;
  late->ending = false;
  new (&late->work) std::condition_variable;  // the parent's waiters are not in this process
  new (&late->idle) std::condition_variable;
  late->lock.unlock();
}

LateCloses& Late() {
  static std::once_flag made;
  std::call_once(made, [] {
    late = new LateCloses;
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
  });
  return *late;
}

void* CloseLate(void*) {
  LateCloses& l = Late();
  std::unique_lock<std::mutex> hold(l.lock);
  for (;;) {
    l.work.wait(hold, [&] { return !l.waiting.empty() || l.ending; });
    if (l.waiting.empty()) return nullptr;
    const int fd = l.waiting.back();
    l.waiting.pop_back();
    ++l.busy;
    hold.unlock();
    SysClose(fd);
    hold.lock();
    // Only the wait at the run's end hears of closes, and only of the last: a close wakes no other closer.
    if (--l.busy == 0 && l.waiting.empty()) l.idle.notify_all();
  }
}

// Starts closers up to their number; the lock is held.
void StartThreads(LateCloses& l) {
  try {
    l.threads.reserve(LateClosers);
    l.most = MostLateCloses();
  } catch (const std::bad_alloc&) {  // no memory for the list: no closers, files are closed at once
    return;
  }
  pthread_attr_t attr;
  const bool sized = pthread_attr_init(&attr) == 0;
  if (sized) pthread_attr_setstacksize(&attr, CloserStackSize);
  while (static_cast<int>(l.threads.size()) < LateClosers) {
    pthread_t thread;
    if (pthread_create(&thread, sized ? &attr : nullptr, CloseLate, nullptr) != 0) break;  // fewer closers
    l.threads.push_back(thread);
  }
  if (sized) pthread_attr_destroy(&attr);
}

}  // namespace

int MostLateCloses() {
  return std::clamp(OpenFileAllowance() / LateClosesShare, 1, LateClosesCap);
}

void StartLateClosers() {
  LateCloses& l = Late();
  std::lock_guard<std::mutex> hold(l.lock);
  if (!l.ending) StartThreads(l);
}

void CloseLater(int fd) {
  LateCloses& l = Late();
  std::unique_lock<std::mutex> hold(l.lock);
  if (!l.ending && l.threads.empty()) StartThreads(l);
  // Past the bound the caller closes it: the files the process may open are not all used up by old ones.
  bool queued = false;
  if (!l.ending && !l.threads.empty() && l.waiting.size() + static_cast<size_t>(l.busy) < static_cast<size_t>(l.most)) {
    try {
      l.waiting.push_back(fd);
      queued = true;
    } catch (const std::bad_alloc&) {
    }
  }
  if (queued) {
    l.work.notify_one();
    return;
  }
  hold.unlock();
  SysClose(fd);
}

void WaitForLateCloses() {
  LateCloses& l = Late();
  std::vector<pthread_t> threads;
  {
    std::unique_lock<std::mutex> hold(l.lock);
    l.idle.wait(hold, [&] { return l.waiting.empty() && l.busy == 0; });
    l.ending = true;
    l.work.notify_all();
    threads.swap(l.threads);
  }
  for (const pthread_t thread : threads) pthread_join(thread, nullptr);
  std::lock_guard<std::mutex> hold(l.lock);
  l.ending = false;
}
