// The headless backend's script: what a test makes the user do and answer, and what it reads back.
#pragma once
#include <string>
#include <vector>

#include "platform/commdlg.h"

// One Open or Save dialog as it was run.
struct HeadlessFileDialog {
  bool open;  // Open (true) or Save
  OPENFILENAMEA record;  // the record as given; its pointers may no longer be valid
  std::string filter;  // the filter list, its zeros included, up to and with the final extra zero
  std::string initialFile;  // lpstrFile's text as given
  std::string initialDir;  // lpstrInitialDir's text ("" when null)
  bool defExtGiven;  // lpstrDefExt was not null
};

// The next file dialog chooses this path; null makes it cancel. Unscripted dialogs cancel.
void HeadlessAnswerFileDialog(const char* path);
// The file dialogs run so far, oldest first.
const std::vector<HeadlessFileDialog>& HeadlessFileDialogs();
// Forgets scripted answers and recorded dialogs.
void HeadlessResetFileDialogs();
