// The batch run.
#include "ui/batch.h"

#include <cstring>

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
  char folder[MAX_PATH + 1];
  if (IsDlgButtonChecked(dialog, IDC_ONE_FOLDER) == BST_CHECKED) {
    oneFolder = true;
    size_t n = GetDlgItemTextA(dialog, IDC_FOLDER, folder, MAX_PATH);
    if (n == 0 || folder[n - 1] != '/') {
      folder[n] = '/';
      folder[n + 1] = 0;
    }
    CreateDirectoryA(folder, nullptr);
  }
  HWND list = GetDlgItem(dialog, IDC_CONVERSION_LIST);
  for (LRESULT i = SendMessageA(list, LB_GETCOUNT, 0, 0) - 1; i >= 0; --i) {
    const ListItem* item = reinterpret_cast<const ListItem*>(SendMessageA(list, LB_GETITEMDATA, static_cast<WPARAM>(i), 0));
    if (item == nullptr) continue;
    if (!oneFolder) {
      ConvertMidiFile(item->destination, item->source, target, flags, status);
      continue;
    }
    char name[MAX_PATH], destination[MAX_PATH];
    FileNameFromPath(name, item->source);
    // A destination that would not fit its buffer is refused rather than cut, which would name another file.
    if (Compose(destination, folder, name)) ConvertMidiFile(destination, item->source, target, flags, status);
    else ReportStatus(flags, status, MsgCannotWrite, item->source);
  }
  SendMessageA(status, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Completed..."));
  SetDialogCursor(dialog, LoadCursorA(nullptr, IDC_ARROW));
  MessageBeep(MB_ICONWARNING);
  return FALSE;
}
