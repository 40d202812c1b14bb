// The late closers: a few threads, started for a run and ended by its wait, that close old files
// handed over.
#include "platform/closers.h"

#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>

#include "platform/syscalls.h"

namespace {

// How many threads close old files at once.
constexpr int LateClosers = 8;

// The closers' shared state.
struct LateCloses {
  std::mutex lock;  // guards the fields below
  std::condition_variable changed;  // a file was handed over, one was closed, or the threads are to end
  std::vector<int> waiting;  // files to close
  int busy = 0;  // files being closed
  bool ending = false;  // the run's wait asks the threads to end once nothing waits
  std::vector<std::thread> threads;  // the closers running, joined by the wait
};

LateCloses& Late() {
  static LateCloses* late = new LateCloses;  // never destroyed: a process may end without its run's wait
  return *late;
}

void CloseLate() {
  LateCloses& l = Late();
  std::unique_lock<std::mutex> hold(l.lock);
  for (;;) {
    l.changed.wait(hold, [&] { return !l.waiting.empty() || l.ending; });
    if (l.waiting.empty()) return;
    const int fd = l.waiting.back();
    l.waiting.pop_back();
    ++l.busy;
    hold.unlock();
    SysClose(fd);
    hold.lock();
    --l.busy;
    l.changed.notify_all();
  }
}

// Starts closers up to their number; the lock is held.
void StartThreads(LateCloses& l) {
  while (static_cast<int>(l.threads.size()) < LateClosers) {
    try {
      l.threads.emplace_back(CloseLate);
    } catch (const std::exception&) {  // no thread (or no memory for one) to be had: fewer closers
      return;
    }
  }
}

}  // namespace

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
  if (!l.ending && !l.threads.empty() && l.waiting.size() + static_cast<size_t>(l.busy) < static_cast<size_t>(MostLateCloses)) {
    try {
      l.waiting.push_back(fd);
      queued = true;
    } catch (const std::bad_alloc&) {
    }
  }
  if (queued) {
    l.changed.notify_all();
    return;
  }
  hold.unlock();
  SysClose(fd);
}

void WaitForLateCloses() {
  LateCloses& l = Late();
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> hold(l.lock);
    l.changed.wait(hold, [&] { return l.waiting.empty() && l.busy == 0; });
    l.ending = true;
    l.changed.notify_all();
    threads.swap(l.threads);
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> hold(l.lock);
  l.ending = false;
}
