// The worker pool. Tasks are handed out under one lock from a list of groups, the newest first, so
// that a long song's slices, asked for from inside a batch's job, are helped with before more jobs
// start. A thread runs a task only while it holds one of the budget's seats; a thread that asks for
// tasks while it runs one keeps its seat and works on them itself, so a group never waits for a
// thread that is not working on it.
#include "engine/workers.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/files.h"

namespace {

// Room for a worker's stack: a conversion keeps its data on the heap, and a small stack keeps a
// process with many workers within a tight address-space limit.
constexpr size_t WorkerStackSize = 2u << 20;
// Workers each new worker makes as it starts, while the budget wants more.
constexpr int WorkersMadeByEach = 2;
// Workers the thread that sets the budget makes itself: on a busy machine a new thread may wait
// milliseconds for a core, and then holds up only its own share of the pool's making, not all of it.
constexpr int WorkersMadeByCaller = 3;

// The tasks of one call of RunTasks; it lives on the caller's stack.
struct TaskGroup {
  void (*task)(void* context, int index);  // what each task runs
  void* context;  // handed to each task
  int count;  // tasks in all
  int next;  // the next index to hand out
  int done;  // tasks that returned
  TaskGroup* later;  // the next group with tasks to hand out, in the pool's list
  std::condition_variable changed;  // its last task returned, or a seat came free for its caller
};

// The pool's state; made once and never freed, since workers wait on it until the process ends.
struct Pool {
  std::mutex lock;  // guards what follows
  std::condition_variable work;  // tasks wait to be handed out and a seat is free
  TaskGroup* groups;  // groups with tasks not yet handed out, newest first
  int budget;  // threads that may run tasks at once
  int running;  // threads running tasks now: the seats taken
  int workers;  // worker threads made
  bool started;  // the budget was set
  bool ending;  // idle workers end: no more tasks are expected until a caller asks for some
};

Pool* pool = nullptr;
// Whether this thread holds a seat: it runs a task now.
thread_local bool seated = false;

void ResetInChild();

Pool* ThePool() {
  static Pool* const made = [] {
    pool = new Pool();
    // A child of fork has none of the workers: it starts its own pool when it asks for one.
    pthread_atfork([] { pool->lock.lock(); }, [] { pool->lock.unlock(); }, ResetInChild);
    return pool;
  }();
  (void)made;
  return pool;
}

void ResetInChild() {
  // The parent's pool, and its lock held by the forking thread, are left behind as they are.
  pool = new (std::nothrow) Pool();
}

// Takes the next task of a group, which leaves the list once it has handed all out; lock held.
int Claim(Pool* p, TaskGroup* g) {
  const int index = g->next++;
  if (g->next == g->count) {
    TaskGroup** at = &p->groups;
    while (*at != g) at = &(*at)->later;
    *at = g->later;
  }
  return index;
}

// A seat came free: a worker, or a caller waiting for a seat, may take it; lock held.
void SeatFreed(Pool* p) {
  if (p->groups == nullptr) return;
  p->work.notify_one();
  for (TaskGroup* g = p->groups; g != nullptr; g = g->later) g->changed.notify_all();
}

// Counts a task of g as returned; its caller wakes once all have; lock held, g not touched after.
void Returned(TaskGroup* g) {
  if (++g->done == g->count) g->changed.notify_all();
}

bool MayRun(const Pool* p) { return p->groups != nullptr && p->running < p->budget; }

// Whether an idle worker should end rather than wait for tasks; lock held.
bool MayEnd(const Pool* p) { return p->ending && !MayRun(p); }

void MakeWorkers(Pool* p, std::unique_lock<std::mutex>* hold, int most);

void* WorkerMain(void*) {
  Pool* p = pool;
  std::unique_lock<std::mutex> hold(p->lock);
  MakeWorkers(p, &hold, WorkersMadeByEach);
  for (;;) {
    p->work.wait(hold, [p] { return MayRun(p) || MayEnd(p); });
    if (MayEnd(p)) break;
    TaskGroup* g = p->groups;
    const int index = Claim(p, g);
    ++p->running;
    seated = true;
    hold.unlock();
    g->task(g->context, index);
    hold.lock();
    seated = false;
    --p->running;
    Returned(g);
    SeatFreed(p);
  }
  --p->workers;
  return nullptr;
}

// Makes up to `most` workers while the budget wants more, letting the lock go while each is made;
// fewer when threads cannot be had (callers still run their own tasks). Lock held.
void MakeWorkers(Pool* p, std::unique_lock<std::mutex>* hold, int most) {
  for (int made = 0; made < most && p->workers < p->budget && !p->ending; ++made) {
    ++p->workers;  // counted at once, so that no other thread makes it too
    hold->unlock();
    pthread_attr_t attr;
    const bool sized = pthread_attr_init(&attr) == 0;
    if (sized) pthread_attr_setstacksize(&attr, WorkerStackSize);
    pthread_t thread;
    const bool ok = pthread_create(&thread, sized ? &attr : nullptr, WorkerMain, nullptr) == 0;
    if (ok) pthread_detach(thread);
    if (sized) pthread_attr_destroy(&attr);
    hold->lock();
    if (!ok) {
      --p->workers;
      return;
    }
  }
}

// Sets the budget; lock held. The caller makes a few workers, and each worker more as it starts: the
// caller goes on with its own tasks at once, and the pool is up in a few rounds.
void SetBudget(Pool* p, std::unique_lock<std::mutex>* hold, int budget) {
  p->budget = std::max(budget, 1);
  p->started = true;
  p->ending = false;
  MakeWorkers(p, hold, WorkersMadeByCaller);
  SeatFreed(p);
}

Pool* StartedPool(std::unique_lock<std::mutex>* hold) {
  Pool* p = ThePool();
  *hold = std::unique_lock<std::mutex>(p->lock);
  if (!p->started) {
    SetBudget(p, hold, GetActiveProcessorCount());
  } else if (p->ending) {
    // Workers that ended are made again; those still waiting stay.
    p->ending = false;
    MakeWorkers(p, hold, 1);
  }
  return p;
}

}  // namespace

void StartWorkers(int budget) {
  Pool* p = ThePool();
  std::unique_lock<std::mutex> hold(p->lock);
  SetBudget(p, &hold, budget);
}

void EndWorkers() {
  Pool* p = ThePool();
  std::unique_lock<std::mutex> hold(p->lock);
  if (!p->started) return;
  p->ending = true;
  p->work.notify_all();
}

int WorkerBudget() {
  std::unique_lock<std::mutex> hold;
  return StartedPool(&hold)->budget;
}

void RunTasks(int count, void (*task)(void* context, int index), void* context) {
  if (count <= 0) return;
  std::unique_lock<std::mutex> hold;
  Pool* p = StartedPool(&hold);
  TaskGroup g;
  g.task = task;
  g.context = context;
  g.count = count;
  g.next = 0;
  g.done = 0;
  g.later = p->groups;
  p->groups = &g;
  // Every idle worker is wanted: one call wakes them all, where one a worker took a call each.
  const int wanted = std::min(count, p->budget) - 1;
  if (wanted > 0 && wanted >= p->workers - p->running) {
    p->work.notify_all();
  } else {
    for (int i = 0; i < wanted; ++i) p->work.notify_one();
  }
  // A thread inside a task keeps its seat; another takes one for as long as its tasks last.
  const bool ownSeat = !seated;
  for (;;) {
    if (g.next < g.count && (seated || p->running < p->budget)) {
      if (!seated) {
        ++p->running;
        seated = true;
      }
      const int index = Claim(p, &g);
      hold.unlock();
      task(context, index);
      hold.lock();
      Returned(&g);
      continue;
    }
    if (ownSeat && seated) {
      seated = false;
      --p->running;
      SeatFreed(p);
    }
    if (g.done == g.count) break;
    g.changed.wait(hold);
  }
}
