// The headless backend's script: what a test makes the user do and answer, and what it reads back.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/commdlg.h"
#include "platform/shell.h"

// What the user does next while a modal dialog runs; it is handed the running dialog.
typedef std::function<void(HWND dialog)> UserStep;

// One Open or Save dialog as it was run.
struct HeadlessFileDialog {
  bool open;  // Open (true) or Save
  OPENFILENAMEA record;  // the record as given; its pointers may no longer be valid
  std::string filter;  // the filter list, its zeros included, up to and with the final extra zero
  std::string initialFile;  // lpstrFile's text as given
  std::string initialDir;  // lpstrInitialDir's text ("" when null)
  bool defExtGiven;  // lpstrDefExt was not null
};

// One message box as it was shown.
struct HeadlessMessageBox {
  HWND owner;  // its owner
  std::string text;  // the message
  std::string caption;  // the title
  UINT type;  // MB_* bits
};

// One run of the folder browser.
struct HeadlessFolderBrowser {
  HWND owner;  // its owner
  std::string title;  // the text above the tree
  UINT flags;  // BIF_* bits
};

// Appends a step of the user to the script that modal dialogs run.
void HeadlessScript(UserStep step);
// True when a modal dialog ran out of script and was ended with -1.
bool HeadlessScriptRanOut();
// The next message box is answered so (IDOK or IDCANCEL); unscripted ones answer IDCANCEL.
void HeadlessAnswerMessageBox(int answer);
// The message boxes shown so far.
const std::vector<HeadlessMessageBox>& HeadlessMessageBoxes();
// The next file dialog chooses this path; null makes it cancel. Unscripted dialogs cancel.
void HeadlessAnswerFileDialog(const char* path);
// The file dialogs run so far, oldest first.
const std::vector<HeadlessFileDialog>& HeadlessFileDialogs();
// The next folder browser chooses this folder; null cancels. Unscripted ones cancel.
void HeadlessAnswerFolderBrowser(const char* path);
// The folder browsers run so far.
const std::vector<HeadlessFolderBrowser>& HeadlessFolderBrowsers();
// The sounds played so far (MessageBeep types).
const std::vector<UINT>& HeadlessBeeps();
// The cursors made current so far, in order.
const std::vector<HCURSOR>& HeadlessCursorChanges();
// How many times the backend was told that a window changed, since the last reset.
int HeadlessChangesOf(HWND window);
// Forgets scripted file dialog answers and recorded file dialogs.
void HeadlessResetFileDialogs();
// Forgets every script, answer and record.
void HeadlessReset();
