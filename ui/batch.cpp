// The batch run.
#include "ui/batch.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/batch.h"

#include "engine/convert.h"
#include "platform/files.h"
#include "ui/convlist.h"
#include "ui/maindlg.h"
#include "ui/resources.h"

namespace {

// Room for a key naming a destination.
constexpr size_t KeySize = 4096 + 64;

// Composes folder + name into out (MAX_PATH bytes); false when it would not fit.
bool Compose(char* out, const char* folder, const char* name) {
  size_t a = strlen(folder), b = strlen(name);
  if (a + b >= static_cast<size_t>(MAX_PATH)) return false;
  memcpy(out, folder, a);
  memcpy(out + a, name, b + 1);
  return true;
}

}  // namespace

int ConvertMidiFile(const char* destination, const char* source, uint32_t target, uint32_t flags, HWND statusList) {
  ConversionOutcome outcome = ConvertFile(destination, source, target, flags);
  ReportStatus(flags, statusList, outcome.message, outcome.path);
  return 1;
}

void ReportStatus(uint32_t flags, HWND statusList, const char* format, const char* path) {
  char line[520];
  FormatStatusLine(line, sizeof line, format, path);
  if ((flags & ReportToListBox) != 0) SendMessageA(statusList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line));
}

namespace {

// Each final outcome of a run, as a line of the status list, in the order of the entries.
void AddToStatusList(void* statusList, size_t, const ConversionOutcome* outcome) {
  ReportStatus(ReportToListBox, static_cast<HWND>(statusList), outcome->message, outcome->path);
}

}  // namespace

INT_PTR RunBatchConversion(HWND dialog) {
  SetDialogCursor(dialog, LoadCursorA(nullptr, IDC_WAIT));
  HWND status = GetDlgItem(dialog, IDC_STATUS_LIST);
  SendMessageA(status, LB_RESETCONTENT, 0, 0);
  SendMessageA(status, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Running..."));
  uint32_t flags = ReportToListBox;
  uint32_t target = 0;
  if (IsDlgButtonChecked(dialog, IDC_SET_RESOLUTION) == BST_CHECKED) {
    char text[MAX_PATH];
    GetDlgItemTextA(dialog, IDC_RESOLUTION, text, sizeof text);
    target = static_cast<uint32_t>(SnapResolution(ReadDecimalText(text)));
  } else {
    flags |= KeepSourceResolution;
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
  // The outputs are made durable together and put in place in groups; the lines come as they do.
  ConversionBatch* batch = BeginConversionBatch(static_cast<size_t>(count > 0 ? count : 0), AddToStatusList, status);
  std::vector<std::string> destinations(static_cast<size_t>(count > 0 ? count : 0));
  char key[KeySize];
  for (LRESULT i = count - 1; i >= 0; --i) {
    const size_t job = static_cast<size_t>(count - 1 - i);
    const ListItem* item = reinterpret_cast<const ListItem*>(SendMessageA(list, LB_GETITEMDATA, static_cast<WPARAM>(i), 0));
    if (item == nullptr) {
      const ConversionOutcome none = {ConversionResult::Refused, MsgNotFound, ""};
      SettleJob(batch, job, &none);
      continue;
    }
    std::string& destination = destinations[job];
    if (!oneFolder) {
      destination = item->destination;
    } else {
      char name[MAX_PATH], composed[MAX_PATH];
      FileNameFromPath(name, item->source);
      // A destination that would not fit its buffer is refused rather than cut, which would name another file.
      if (noFolder || !Compose(composed, folder, name)) {
        const ConversionOutcome refused = {ConversionResult::NotWritten, MsgCannotWrite, item->source};
        SettleJob(batch, job, &refused);
        continue;
      }
      destination = composed;
    }
    // No output of the run is written twice; a source that an earlier entry writes is read once it is in place.
    DestinationKeyOf(destination.c_str(), true, key, sizeof key);
    if (!ClaimDestination(batch, job, key, destination.c_str())) continue;
    if (destination != item->source) {
      DestinationKeyOf(item->source, true, key, sizeof key);
      if (IsClaimed(batch, key)) CommitConversionBatch(batch);
    }
    ConvertJob(batch, job, destination.c_str(), item->source, target, flags);
  }
  EndConversionBatch(batch);
  SendMessageA(status, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Completed..."));
  SetDialogCursor(dialog, LoadCursorA(nullptr, IDC_ARROW));
  MessageBeep(MB_ICONWARNING);
  return FALSE;
}
