// The process's one pool of worker threads, made once and shared by every user (a batch's jobs, a
// long song's slices), with one budget: no more threads than it run tasks at once, the callers'
// own included. A task may run tasks of its own: its thread works on them too, idle workers help,
// and nothing waits on a thread that is not working.
#pragma once

// Sets the budget (threads running tasks at once, at least 1) and makes the workers it needs; the
// number of processors when never called. May be called again: a lower budget holds from the next task.
void StartWorkers(int budget);
// The budget in force (it starts the workers when they were never started).
int WorkerBudget();
// Runs task(context, index) for every index below count and returns once all have returned; the
// calling thread runs them too, while the budget allows, and idle workers take the rest.
void RunTasks(int count, void (*task)(void* context, int index), void* context);
// Lets the idle workers end once no more tasks are expected (at a run's last commit, so that they end during its flush, not at the process's exit); the next call that asks for tasks makes them again.
void EndWorkers();
