// Start-up, the About box and the main dialog.
#include "ui/maindlg.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filedlg/filedialogs.h"
#include "platform/files.h"
#include "platform/shell.h"
#include "settings/store.h"
#include "ui/batch.h"
#include "ui/convlist.h"
#include "ui/resources.h"

namespace {

HINSTANCE moduleInstance = nullptr;
std::vector<std::string> startPaths;  // files and folders named on the command line, absolute

constexpr const char* SettingsRoot = "SOFTWARE\\Kestrelwyn\\Quillstave";
constexpr const char* OptionsSection = "Options";
constexpr const char* ProgramName = "Quillstave";
constexpr const char* VersionText = "quillstave " QS_VERSION "\n";
constexpr const char* UsageText =
    "usage: quillstave [FILE|FOLDER]...\n"
    "Opens the conversion dialog. Each FILE is added to the conversion list to be converted in place,\n"
    "each FOLDER with every file in it and in its subfolders, as files dropped on the dialog are.\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "\n"
    "To convert from a terminal or a script, use quillstave-convert.\n";
// Exit statuses of the command line.
constexpr int ExitDone = 0;
constexpr int ExitUsage = 2;
constexpr int ExitNoDisplay = 1;

// The two file slots and their filter groups.
constexpr int AllFilesFilter = 1;
constexpr int MidiFilesFilter = 2;
constexpr int AnyFileSlot = 1;
constexpr int MidiFileSlot = 2;

INT_PTR OnInitDialog(HWND dialog) {
  ResetFileDialogs(dialog, nullptr);
  RegisterFileFilter(AllFilesFilter, "All Files", "*.*", nullptr);
  RegisterFileFilter(MidiFilesFilter, "MIDI Files", "*.mid;*.midi;*.kar;*.rmi;*.smf", nullptr);
  RegisterFilterGroup(AnyFileSlot, {AllFilesFilter});
  RegisterFilterGroup(MidiFileSlot, {MidiFilesFilter, AllFilesFilter});
  RegisterFileSlot(AnyFileSlot, nullptr, nullptr, AnyFileSlot, 0);
  RegisterFileSlot(MidiFileSlot, nullptr, nullptr, MidiFileSlot, 0);
  SetWindowTextA(dialog, ProgramName);
  // The fields take no more than their paths can hold, so what is shown is what is used.
  for (int field : {IDC_SOURCE, IDC_DESTINATION, IDC_FOLDER, IDC_RESOLUTION})
    SendDlgItemMessageA(dialog, field, EM_LIMITTEXT, MAX_PATH - 1, 0);
  int32_t value = 0;
  char text[MAX_PATH];
  ReadSettingInt(OptionsSection, "PQN", 384, &value);
  snprintf(text, sizeof text, "%d", value);
  SetDlgItemTextA(dialog, IDC_RESOLUTION, text);
  ReadSettingInt(OptionsSection, "UseGivenPQN", 1, &value);
  SetResolutionMode(dialog, value);
  ReadSettingInt(OptionsSection, "UseOneDir", 0, &value);
  CheckDlgButton(dialog, IDC_ONE_FOLDER, value != 0 ? BST_CHECKED : BST_UNCHECKED);
  SetOneDirMode(dialog, value);
  ReadSettingString(OptionsSection, "UseDirName", nullptr, text, sizeof text);
  SetDlgItemTextA(dialog, IDC_FOLDER, text);
  SendDlgItemMessageA(dialog, IDC_STATUS_LIST, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Welcome..."));
  DragAcceptFiles(dialog, TRUE);
  SetClassLongA(dialog, GCL_HICON, reinterpret_cast<uintptr_t>(LoadIconA(moduleInstance, IDI_MAIN)));
  if (!startPaths.empty()) {
    // Files from the command line arrive as one drop once the dialog runs.
    std::vector<const char*> paths;
    for (const std::string& p : startPaths) paths.push_back(p.c_str());
    PostMessageA(dialog, WM_DROPFILES, reinterpret_cast<WPARAM>(CreateDrop(paths)), 0);
  }
  return TRUE;  // the first tab stop, the source field, takes the focus
}

INT_PTR OnDestroy(HWND dialog) {
  SaveOptions(dialog);
  FreeListItems(GetDlgItem(dialog, IDC_CONVERSION_LIST));
  DragAcceptFiles(dialog, FALSE);
  ReleaseFileDialogs();
  return FALSE;
}

// The session ends or the program is stopped: the dialog may not get to close, so its options are kept now.
INT_PTR OnEndSession(HWND dialog, WPARAM ending) {
  if (ending) SaveOptions(dialog);
  return FALSE;
}

INT_PTR OnClose(HWND dialog) {
  if (MessageBoxA(dialog, "Are you sure you want to quit?", ProgramName, MB_OKCANCEL) == IDOK) EndDialog(dialog, 0);
  return TRUE;
}

INT_PTR OnCloseCommand(HWND dialog) {
  PostMessageA(dialog, WM_CLOSE, 0, 0);
  return FALSE;
}

INT_PTR OnBrowseSource(HWND dialog) {
  if (!ChooseFile(MidiFileSlot, nullptr, nullptr, ChooseOpen | RememberOpenDir)) return FALSE;
  SetDlgItemTextA(dialog, IDC_SOURCE, FileSlotPath(MidiFileSlot));
  char destination[MAX_PATH];
  GetDlgItemTextA(dialog, IDC_DESTINATION, destination, sizeof destination);
  if (destination[0] == 0) SetDlgItemTextA(dialog, IDC_DESTINATION, FileSlotPath(MidiFileSlot));
  return FALSE;
}

INT_PTR OnBrowseDestination(HWND dialog) {
  if (!ChooseFile(MidiFileSlot, nullptr, nullptr, ChooseSave | RememberSaveDir)) return FALSE;
  SetDlgItemTextA(dialog, IDC_DESTINATION, FileSlotPath(MidiFileSlot));
  return FALSE;
}

INT_PTR OnKeepResolution(HWND dialog) {
  SetResolutionMode(dialog, IsDlgButtonChecked(dialog, IDC_KEEP_RESOLUTION) == BST_CHECKED);
  return FALSE;
}

INT_PTR OnSetResolution(HWND dialog) {
  SendDlgItemMessageA(dialog, IDC_RESOLUTION, EM_SETSEL, 0, -1);
  return OnKeepResolution(dialog);
}

INT_PTR OnOneFolder(HWND dialog) {
  const bool one = IsDlgButtonChecked(dialog, IDC_ONE_FOLDER) == BST_CHECKED;
  SetOneDirMode(dialog, one);
  if (one) SetFocus(GetDlgItem(dialog, IDC_FOLDER));
  return FALSE;
}

INT_PTR OnBrowseFolder(HWND dialog) {
  char name[MAX_PATH];
  BROWSEINFOA info = {dialog, nullptr, name, "Choose a destination folder:", BIF_RETURNONLYFSDIRS | BIF_DONTGOBELOWDOMAIN,
                      nullptr, 0, 0};
  PIDLIST_ABSOLUTE item = SHBrowseForFolderA(&info);
  if (item == nullptr) return FALSE;
  char path[MAX_PATH];
  if (SHGetPathFromIDListA(item, path)) SetDlgItemTextA(dialog, IDC_FOLDER, path);
  CoTaskMemFree(item);
  return FALSE;
}

// "Convert Files": the run gets the resolution as the dialog reads it, and its cursor.
INT_PTR OnConvert(HWND dialog) {
  char text[MAX_PATH];
  GetDlgItemTextA(dialog, IDC_RESOLUTION, text, sizeof text);
  const BatchSettings settings = {IsDlgButtonChecked(dialog, IDC_SET_RESOLUTION) != BST_CHECKED, ReadDecimalText(text), SetDialogCursor};
  return RunBatchConversion(dialog, &settings);
}

INT_PTR OnCommand(HWND dialog, int id) {
  switch (id) {
    case IDCANCEL: return OnCloseCommand(dialog);
    case IDC_CONVERSION_LIST: return OnConversionListNotify(dialog);
    case IDC_CONVERT: return OnConvert(dialog);
    case IDC_BROWSE_SOURCE: return OnBrowseSource(dialog);
    case IDC_BROWSE_DESTINATION: return OnBrowseDestination(dialog);
    case IDC_KEEP_RESOLUTION: return OnKeepResolution(dialog);
    case IDC_SET_RESOLUTION: return OnSetResolution(dialog);
    case IDC_ONE_FOLDER: return OnOneFolder(dialog);
    case IDC_BROWSE_FOLDER: return OnBrowseFolder(dialog);
    case IDC_ADD: return OnAddToList(dialog);
    case IDC_MODIFY: return OnModifyItem(dialog);
    case IDC_DELETE: return OnDeleteItem(dialog);
    case IDC_CLEAR: return OnClearList(dialog);
    default: return FALSE;
  }
}

// A command-line path as an absolute one, against the current folder.
std::string AbsolutePath(const char* path) {
  while (path[0] == '.' && path[1] == '/') path += 2;
  if (path[0] == '/') return path;
  char folder[PATH_MAX];
  if (GetCurrentDirectoryA(static_cast<DWORD>(sizeof folder), folder) == 0) return path;
  std::string joined = folder;
  if (joined.back() != '/') joined += '/';
  return path[0] == '.' && path[1] == 0 ? joined : joined + path;
}

}  // namespace

int RunQuillstave(HINSTANCE instance, int argc, char** argv) {
  std::vector<std::string> paths;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (optionsEnded || a[0] != '-' || a[1] == 0) {
      paths.push_back(AbsolutePath(a));
    } else if (strcmp(a, "--") == 0) {
      optionsEnded = true;
    } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      fputs(UsageText, stdout);
      return ExitDone;
    } else if (strcmp(a, "--version") == 0) {
      fputs(VersionText, stdout);
      return ExitDone;
    } else {
      fprintf(stderr, "quillstave: unknown option %s\n%s", a, UsageText);
      return ExitUsage;
    }
  }
  // Nothing is written, the settings neither, when there is no window to show.
  if (!OpenDisplay()) return ExitNoDisplay;
  return QuillstaveMain(instance, paths);
}

int QuillstaveMain(HINSTANCE instance, const std::vector<std::string>& paths) {
  moduleInstance = instance;
  startPaths = paths;
  SetSettingsRoot(SettingsRoot);
  EnsureSettingsRoot();
  DialogBoxParamA(instance, IDD_ABOUT, nullptr, AboutDialogProc, 0);
  DialogBoxParamA(instance, IDD_MAIN, nullptr, MainDialogProc, 0);
  startPaths.clear();
  return 0;
}

INT_PTR AboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) return TRUE;  // OK takes the focus
  if (message == WM_CLOSE || (message == WM_COMMAND && LOWORD(wParam) == IDOK)) EndDialog(dialog, 0);
  return FALSE;
}

INT_PTR MainDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG: return OnInitDialog(dialog);
    case WM_CLOSE: return OnClose(dialog);
    case WM_DESTROY: return OnDestroy(dialog);
    case WM_ENDSESSION: return OnEndSession(dialog, wParam);
    case WM_DROPFILES: return OnDropFiles(dialog, reinterpret_cast<HDROP>(wParam));
    case WM_COMMAND: return OnCommand(dialog, static_cast<int16_t>(LOWORD(wParam)));
    default: return FALSE;
  }
}

void SaveOptions(HWND dialog) {
  char text[MAX_PATH];
  GetDlgItemTextA(dialog, IDC_RESOLUTION, text, sizeof text);
  WriteSettingInt(OptionsSection, "PQN", ReadDecimalText(text));
  WriteSettingInt(OptionsSection, "UseGivenPQN", IsDlgButtonChecked(dialog, IDC_KEEP_RESOLUTION) == BST_CHECKED ? 1 : 0);
  WriteSettingInt(OptionsSection, "UseOneDir", IsDlgButtonChecked(dialog, IDC_ONE_FOLDER) == BST_CHECKED ? 1 : 0);
  GetDlgItemTextA(dialog, IDC_FOLDER, text, sizeof text);
  WriteSettingString(OptionsSection, "UseDirName", text);
}

void SetResolutionMode(HWND dialog, int keep) {
  CheckDlgButton(dialog, IDC_KEEP_RESOLUTION, keep != 0 ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(dialog, IDC_SET_RESOLUTION, keep == 0 ? BST_CHECKED : BST_UNCHECKED);
  EnableWindow(GetDlgItem(dialog, IDC_RESOLUTION), keep == 0);
}

void SetOneDirMode(HWND dialog, int one) {
  EnableWindow(GetDlgItem(dialog, IDC_DESTINATION), one == 0);
  EnableWindow(GetDlgItem(dialog, IDC_FOLDER), one != 0);
  EnableWindow(GetDlgItem(dialog, IDC_BROWSE_FOLDER), one != 0);
}

int SetDialogCursor(HWND dialog, HCURSOR cursor) {
  SetCursor(cursor);
  SetClassLongA(dialog, GCL_HCURSOR, reinterpret_cast<uintptr_t>(cursor));
  return 1;
}

int32_t ReadDecimalText(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}
