// The dialog converting a dropped folder in place, in its Qt window on the offscreen platform:
// qs-bench-dialog FOLDER prints the seconds "Convert Files" took and the lines it gave.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/qt/qtbackend.h"
#include "platform/registry.h"
#include "settings/store.h"
#include "ui/maindlg.h"
#include "ui/resources.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qs-bench-dialog FOLDER\n");
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  char settings[] = "/tmp/qs-bench-settings-XXXXXX";
  if (mkdtemp(settings) == nullptr) return 1;
  SetRegistryFolder(settings);
  SetSettingsRoot("SOFTWARE\\Kestrelwyn\\Quillstave");
  EnsureSettingsRoot();
  HWND dialog = CreateDialogParamA(&QuillstaveResources, IDD_MAIN, nullptr, MainDialogProc, 0);
  if (dialog == nullptr) return 1;
  QtShowDialog(dialog);
  UserDropFiles(dialog, {argv[1]});
  const auto start = std::chrono::steady_clock::now();
  UserClickButton(dialog, IDC_CONVERT);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long lines = static_cast<long>(SendDlgItemMessageA(dialog, IDC_STATUS_LIST, LB_GETCOUNT, 0, 0)) - 2;
  printf("%.4f %ld\n", seconds, lines);
  DestroyWindow(dialog);
  std::string cleanup = std::string("rm -rf ") + settings;
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
