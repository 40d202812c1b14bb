// The headless backend: nothing is shown; input comes from the test's script.
#include <deque>
#include <unordered_map>

#include "platform/backend.h"
#include "platform/headless/headless.h"
#include "platform/window_state.h"

namespace {

std::deque<UserStep> steps;
bool ranOut = false;
std::deque<int> messageBoxAnswers;
std::vector<HeadlessMessageBox> messageBoxes;
std::deque<std::pair<bool, std::string>> folderAnswers;
std::vector<HeadlessFolderBrowser> folderBrowsers;
std::vector<UINT> beeps;
std::vector<HCURSOR> cursors;
std::unordered_map<HWND, int> changes;

}  // namespace

void BackendDialogCreated(HWND) {}

void BackendWindowChanged(HWND window) { ++changes[window]; }

void BackendDialogDestroyed(HWND) {}

void BackendMessagePosted() {}

void BackendHandleStopRequests() {}

void BackendRunModal(HWND dialog) {
  while (IsWindow(dialog) && !dialog->ended) {
    DispatchPostedMessages();
    if (!IsWindow(dialog) || dialog->ended) break;
    if (steps.empty()) {
      // Nobody is left to close the dialog: end it as an abandoned run would.
      ranOut = true;
      EndDialog(dialog, -1);
      break;
    }
    UserStep step = steps.front();
    steps.pop_front();
    step(dialog);
  }
}

int BackendMessageBox(HWND owner, const char* text, const char* caption, UINT type) {
  messageBoxes.push_back({owner, text, caption, type});
  if (messageBoxAnswers.empty()) return IDCANCEL;
  int answer = messageBoxAnswers.front();
  messageBoxAnswers.pop_front();
  return answer;
}

bool BackendOpenDisplay() { return true; }

void BackendBeep(UINT type) { beeps.push_back(type); }

void BackendCursorChanged(HCURSOR cursor) { cursors.push_back(cursor); }

bool BackendBrowseForFolder(HWND owner, const char* title, UINT flags, std::string* path) {
  folderBrowsers.push_back({owner, title != nullptr ? title : "", flags});
  if (folderAnswers.empty()) return false;
  auto answer = folderAnswers.front();
  folderAnswers.pop_front();
  *path = answer.second;
  return answer.first;
}

void HeadlessScript(UserStep step) { steps.push_back(step); }

bool HeadlessScriptRanOut() { return ranOut; }

void HeadlessAnswerMessageBox(int answer) { messageBoxAnswers.push_back(answer); }

const std::vector<HeadlessMessageBox>& HeadlessMessageBoxes() { return messageBoxes; }

void HeadlessAnswerFolderBrowser(const char* path) { folderAnswers.push_back({path != nullptr, path != nullptr ? path : ""}); }

const std::vector<HeadlessFolderBrowser>& HeadlessFolderBrowsers() { return folderBrowsers; }

const std::vector<UINT>& HeadlessBeeps() { return beeps; }

const std::vector<HCURSOR>& HeadlessCursorChanges() { return cursors; }

int HeadlessChangesOf(HWND window) {
  auto found = changes.find(window);
  return found != changes.end() ? found->second : 0;
}

void HeadlessReset() {
  steps.clear();
  ranOut = false;
  messageBoxAnswers.clear();
  messageBoxes.clear();
  folderAnswers.clear();
  folderBrowsers.clear();
  beeps.clear();
  cursors.clear();
  changes.clear();
  HeadlessResetFileDialogs();
}
