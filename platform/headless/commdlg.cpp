// Headless Open and Save dialogs: they answer as scripted and record what they were given.
#include <cstring>
#include <deque>
#include <vector>

#include "platform/files.h"
#include "platform/headless/headless.h"

namespace {

// A scripted answer: a path, or a cancel.
struct Answer {
  bool choose;  // false: cancel
  std::string path;  // the path chosen
};

std::deque<Answer> answers;
std::vector<HeadlessFileDialog> runs;

std::string FilterText(const char* filter) {
  if (filter == nullptr) return {};
  const char* p = filter;
  while (*p != 0) p += strlen(p) + 1;
  return std::string(filter, static_cast<size_t>(p - filter) + 1);
}

BOOL Run(OPENFILENAMEA* record, bool open) {
  runs.push_back({open, *record, FilterText(record->lpstrFilter), record->lpstrFile != nullptr ? record->lpstrFile : "",
                  record->lpstrInitialDir != nullptr ? record->lpstrInitialDir : "", record->lpstrDefExt != nullptr});
  if (answers.empty()) return FALSE;
  Answer a = answers.front();
  answers.pop_front();
  if (!a.choose) return FALSE;
  // The dialog itself refuses what its flags rule out; the user would have to choose again.
  if ((record->Flags & OFN_FILEMUSTEXIST) != 0 && GetFileAttributesA(a.path.c_str()) == INVALID_FILE_ATTRIBUTES) return FALSE;
  return StoreChosenFile(record, a.path.c_str());
}

}  // namespace

BOOL GetOpenFileNameA(OPENFILENAMEA* record) { return Run(record, true); }

BOOL GetSaveFileNameA(OPENFILENAMEA* record) { return Run(record, false); }

void HeadlessAnswerFileDialog(const char* path) { answers.push_back({path != nullptr, path != nullptr ? path : ""}); }

const std::vector<HeadlessFileDialog>& HeadlessFileDialogs() { return runs; }

void HeadlessResetFileDialogs() {
  answers.clear();
  runs.clear();
}
