// The batch run.
#include "ui/batch.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "engine/batch.h"
#include "engine/convert.h"
#include "platform/files.h"
#include "ui/convlist.h"
#include "ui/maindlg.h"
#include "ui/resources.h"

namespace {

// Composes folder + name into out (MAX_PATH bytes); false when it would not fit.
bool Compose(char* out, const char* folder, const char* name) {
  size_t a = strlen(folder), b = strlen(name);
  if (a + b >= static_cast<size_t>(MAX_PATH)) return false;
  memcpy(out, folder, a);
  memcpy(out + a, name, b + 1);
  return true;
}

// Appends an outcome's status line, with the file name of its path, to the status list.
void ShowOutcome(HWND statusList, const ConversionOutcome* outcome) {
  char line[520];
  FormatStatusLine(line, sizeof line, outcome);
  SendMessageA(statusList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line));
}

// One entry of a run, in the order converted (the list's last entry first).
struct RunJob {
  const char* source;  // the entry's source
  std::string destination;  // where its output goes
  bool settled;  // its line is known without converting it
};

// A run converting on several threads; only the dialog's thread touches the dialog.
struct DialogRun {
  ConversionBatch* batch;  // the run's batch
  std::vector<RunJob> jobs;  // every job
  uint32_t target;  // resolution in the manual mode
  uint32_t flags;  // conversion flags
  std::mutex lock;  // guards the fields below
  std::condition_variable changed;  // a job was taken or done, a line is ready, or the segment grew
  std::deque<ConversionOutcome> lines;  // final outcomes not shown yet, in order
  size_t next;  // the next job to take
  size_t limit;  // jobs below this may be taken: the end of the segment being converted
  size_t done;  // jobs finished
  bool closing;  // the workers are to stop
};

// Each final outcome, in job order, waits for the dialog's thread to show it.
void QueueLine(void* context, size_t, const ConversionOutcome* outcome) {
  DialogRun* run = static_cast<DialogRun*>(context);
  std::lock_guard<std::mutex> hold(run->lock);
  run->lines.push_back(*outcome);
  run->changed.notify_all();
}

// Converts the next job if one may be taken; false when none may.
bool ConvertNext(DialogRun* run, std::unique_lock<std::mutex>* hold) {
  if (run->next >= run->limit) return false;
  const size_t job = run->next++;
  hold->unlock();
  const RunJob& j = run->jobs[job];
  if (!j.settled) ConvertJob(run->batch, job, j.destination.c_str(), j.source, run->target, run->flags);
  hold->lock();
  ++run->done;
  run->changed.notify_all();
  return true;
}

void* Worker(void* context) {
  DialogRun* run = static_cast<DialogRun*>(context);
  std::unique_lock<std::mutex> hold(run->lock);
  while (!run->closing)
    if (!ConvertNext(run, &hold)) run->changed.wait(hold);
  return nullptr;
}

// Shows the lines that are ready; called on the dialog's thread without the lock.
void ShowLines(DialogRun* run, HWND status) {
  std::deque<ConversionOutcome> ready;
  {
    std::lock_guard<std::mutex> hold(run->lock);
    ready.swap(run->lines);
  }
  for (const ConversionOutcome& o : ready) ShowOutcome(status, &o);
}

// Converts jobs [from, to) on the workers and this thread, showing lines as they come.
void ConvertSegment(DialogRun* run, size_t to, HWND status) {
  std::unique_lock<std::mutex> hold(run->lock);
  run->limit = to;
  run->changed.notify_all();
  while (run->done < to) {
    if (!ConvertNext(run, &hold) && run->lines.empty()) run->changed.wait(hold);
    hold.unlock();
    ShowLines(run, status);
    hold.lock();
  }
}

}  // namespace

INT_PTR RunBatchConversion(HWND dialog) {
  SetDialogCursor(dialog, LoadCursorA(nullptr, IDC_WAIT));
  HWND status = GetDlgItem(dialog, IDC_STATUS_LIST);
  SendMessageA(status, LB_RESETCONTENT, 0, 0);
  SendMessageA(status, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Running..."));
  DialogRun run;
  run.flags = 0;
  run.target = 0;
  if (IsDlgButtonChecked(dialog, IDC_SET_RESOLUTION) == BST_CHECKED) {
    char text[MAX_PATH];
    GetDlgItemTextA(dialog, IDC_RESOLUTION, text, sizeof text);
    run.target = static_cast<uint32_t>(SnapResolution(ReadDecimalText(text)));
  } else {
    run.flags |= KeepSourceResolution;
  }
  bool oneFolder = false;
  bool noFolder = false;
  char folder[MAX_PATH + 1];
  if (IsDlgButtonChecked(dialog, IDC_ONE_FOLDER) == BST_CHECKED) {
    oneFolder = true;
    size_t n = GetDlgItemTextA(dialog, IDC_FOLDER, folder, MAX_PATH);
    // No folder named: the outputs go nowhere rather than into the file system's root.
    noFolder = n == 0;
    if (n == 0 || folder[n - 1] != '/') {
      folder[n] = '/';
      folder[n + 1] = 0;
    }
    if (!noFolder) CreateDirectoryA(folder, nullptr);
  }
  HWND list = GetDlgItem(dialog, IDC_CONVERSION_LIST);
  const LRESULT count = SendMessageA(list, LB_GETCOUNT, 0, 0);
  const size_t jobs = static_cast<size_t>(count > 0 ? count : 0);
  // The outputs are made durable together and put in place in groups; the lines come as they do.
  run.batch = BeginConversionBatch(jobs, QueueLine, &run);
  run.jobs.assign(jobs, RunJob{"", {}, true});
  run.next = run.limit = run.done = 0;
  run.closing = false;
  // Destinations are claimed in the order of the run; an entry reading what an earlier one writes
  // starts a new segment, converted once the earlier outputs are in place.
  std::vector<size_t> segments;
  char key[DestinationKeySize];
  for (size_t job = 0; job < jobs; ++job) {
    const LRESULT i = count - 1 - static_cast<LRESULT>(job);
    const ListItem* item = reinterpret_cast<const ListItem*>(SendMessageA(list, LB_GETITEMDATA, static_cast<WPARAM>(i), 0));
    RunJob& j = run.jobs[job];
    if (item == nullptr) {
      const ConversionOutcome none = {ConversionResult::Refused, ConversionReason::NotFound, ""};
      SettleJob(run.batch, job, &none);
      continue;
    }
    j.source = item->source;
    if (!oneFolder) {
      j.destination = item->destination;
    } else {
      char name[MAX_PATH], composed[MAX_PATH];
      FileNameFromPath(name, item->source);
      // A destination that would not fit its buffer is refused rather than cut, which would name another file.
      if (noFolder || !Compose(composed, folder, name)) {
        const ConversionOutcome refused = {ConversionResult::NotWritten, ConversionReason::CannotWrite, item->source};
        SettleJob(run.batch, job, &refused);
        continue;
      }
      j.destination = composed;
    }
    if (j.destination != item->source) {
      DestinationKeyOf(item->source, true, key, sizeof key);
      if (IsClaimed(run.batch, key)) segments.push_back(job);
    }
    DestinationKeyOf(j.destination.c_str(), true, key, sizeof key);
    j.settled = !ClaimDestination(run.batch, job, key, j.destination.c_str());
  }
  segments.push_back(jobs);
  std::vector<pthread_t> workers;
  for (int w = 1; w < std::min<int>(GetActiveProcessorCount(), static_cast<int>(jobs)); ++w) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Worker, &run) != 0) break;  // fewer threads, the same run
    workers.push_back(thread);
  }
  for (size_t end : segments) {
    ConvertSegment(&run, end, status);
    CommitConversionBatch(run.batch);
    ShowLines(&run, status);
  }
  {
    std::lock_guard<std::mutex> hold(run.lock);
    run.closing = true;
    run.changed.notify_all();
  }
  for (pthread_t thread : workers) pthread_join(thread, nullptr);
  EndConversionBatch(run.batch);
  ShowLines(&run, status);
  SendMessageA(status, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Completed..."));
  SetDialogCursor(dialog, LoadCursorA(nullptr, IDC_ARROW));
  MessageBeep(MB_ICONWARNING);
  return FALSE;
}
