// The batch run.
#include "ui/batch.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/convert.h"
#include "engine/runner.h"
#include "platform/files.h"
#include "ui/convlist.h"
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
void ShowOutcome(void* context, size_t, const ConversionOutcome* outcome) {
  char line[3 * MAX_PATH + 256];  // a line names up to three files
  FormatStatusLine(line, sizeof line, outcome);
  SendMessageA(static_cast<HWND>(context), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line));
}

// A run keeps the dialog loop from running: a stop signal is heard between the jobs this thread converts.
void HearStopRequests(void*) { HandleStopRequests(); }

// The folder the one-folder mode writes into, with its separator; "" when none is named.
std::string OneFolder(HWND dialog) {
  char folder[MAX_PATH + 1];
  size_t n = GetDlgItemTextA(dialog, IDC_FOLDER, folder, MAX_PATH);
  // No folder named: the outputs go nowhere rather than into the file system's root.
  if (n == 0) return std::string();
  if (folder[n - 1] != '/') {
    folder[n] = '/';
    folder[n + 1] = 0;
  }
  CreateDirectoryA(folder, nullptr);
  return folder;
}

// The folder a destination must stay below: its own.
std::string FolderOf(const std::string& destination) {
  const size_t cut = destination.find_last_of('/');
  return cut == std::string::npos ? "." : cut == 0 ? "/" : destination.substr(0, cut);
}

// One entry of the run, in the order converted (the list's last entry first).
struct Entry {
  std::string source;  // the entry's source
  std::string destination;  // where its output goes
  std::string beneath;  // the folder it must stay below
  ConversionOutcome settled;  // with decided, the line given in its place
  bool decided;  // the entry is a line only
  FileIdentity listed;  // with walked, the file a walk found as its source
  bool walked;  // the source must still be the file listed
};

// The entries of the list, last to first, with their destinations as the folder controls say.
std::vector<Entry> EntriesOf(HWND dialog) {
  const bool oneFolder = IsDlgButtonChecked(dialog, IDC_ONE_FOLDER) == BST_CHECKED;
  const std::string folder = oneFolder ? OneFolder(dialog) : std::string();
  HWND list = GetDlgItem(dialog, IDC_CONVERSION_LIST);
  const LRESULT count = SendMessageA(list, LB_GETCOUNT, 0, 0);
  std::vector<Entry> entries(static_cast<size_t>(count > 0 ? count : 0));
  for (size_t job = 0; job < entries.size(); ++job) {
    const LRESULT i = count - 1 - static_cast<LRESULT>(job);
    const ListItem* item = reinterpret_cast<const ListItem*>(SendMessageA(list, LB_GETITEMDATA, static_cast<WPARAM>(i), 0));
    Entry& e = entries[job];
    e.decided = true;
    if (item == nullptr) {
      e.settled = {ConversionResult::Refused, ConversionReason::NotFound, ""};
      continue;
    }
    e.source = item->source;
    e.listed = item->listed;
    e.walked = item->walked;
    e.settled = {ConversionResult::NotWritten, ConversionReason::CannotWrite, nullptr};
    if (!oneFolder) {
      e.destination = item->destination;
    } else {
      char name[MAX_PATH], composed[MAX_PATH];
      FileNameFromPath(name, item->source);
      // A destination that would not fit its buffer is refused rather than cut, which would name another file.
      if (folder.empty() || !Compose(composed, folder.c_str(), name)) continue;
      e.destination = composed;
    }
    // Into the one folder, a link found there is replaced itself; a destination named by the user is
    // taken where it leads.
    if (oneFolder) e.beneath = FolderOf(e.destination);
    e.decided = false;
  }
  return entries;
}

}  // namespace

INT_PTR RunBatchConversion(HWND dialog, const BatchSettings* settings) {
  settings->setCursor(dialog, LoadCursorA(nullptr, IDC_WAIT));
  HWND status = GetDlgItem(dialog, IDC_STATUS_LIST);
  SendMessageA(status, LB_RESETCONTENT, 0, 0);
  SendMessageA(status, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Running..."));
  RunOptions options = {0, 0, GetActiveProcessorCount(), ShowOutcome, status};
  options.between = HearStopRequests;
  if (settings->keepResolution) options.flags |= KeepSourceResolution;
  else options.target = static_cast<uint32_t>(SnapResolution(settings->resolution));
  const std::vector<Entry> entries = EntriesOf(dialog);
  std::vector<RunJob> jobs(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    ConversionOutcome settled = e.settled;
    if (settled.path == nullptr) settled.path = e.source.c_str();
    jobs[i] = RunJob{e.source.c_str(), e.destination.c_str(), e.beneath.c_str(), settled, e.decided, e.walked ? &e.listed : nullptr};
  }
  // The run hears each line in the order of the entries, on this thread, as soon as it is final.
  RunConversions(jobs.data(), jobs.size(), &options);
  SendMessageA(status, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Completed..."));
  settings->setCursor(dialog, LoadCursorA(nullptr, IDC_ARROW));
  MessageBeep(MB_ICONWARNING);
  return FALSE;
}
