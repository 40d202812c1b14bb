// Running the whole program headless.
#include "uitest.h"

std::string Text(HWND dialog, int id) {
  char buffer[4096];
  GetDlgItemTextA(dialog, id, buffer, sizeof buffer);
  return buffer;
}

std::vector<std::string> Lines(HWND dialog, int id) {
  std::vector<std::string> lines;
  for (LRESULT i = 0, n = SendDlgItemMessageA(dialog, id, LB_GETCOUNT, 0, 0); i < n; ++i) {
    std::string s(static_cast<size_t>(SendDlgItemMessageA(dialog, id, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0)), '\0');
    SendDlgItemMessageA(dialog, id, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(s.data()));
    lines.push_back(s);
  }
  return lines;
}

bool Enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }

bool Checked(HWND dialog, int id) { return IsDlgButtonChecked(dialog, id) == BST_CHECKED; }

void ProgramTest::SetUp() {
  HeadlessReset();
  SetRegistryFolder(config.path.c_str());
  SetSettingsRoot("SOFTWARE\\Kestrelwyn\\Quillstave");
}

void ProgramTest::TearDown() {
  EXPECT_FALSE(HeadlessScriptRanOut()) << "a dialog was left running";
  SetRegistryFolder(nullptr);
}

void ProgramTest::Store(const char* name, int32_t value) {
  EnsureSettingsRoot();
  WriteSettingInt("Options", name, value);
}

void ProgramTest::Run(std::vector<std::function<void(HWND)>> steps, bool quit) {
  HeadlessScript([](HWND about) { UserClickButton(about, IDOK); });
  for (auto& step : steps) HeadlessScript(step);
  if (quit) {
    HeadlessScript([](HWND main) {
      HeadlessAnswerMessageBox(IDOK);
      UserClickButton(main, IDCANCEL);
    });
  }
  EXPECT_EQ(QuillstaveMain(&QuillstaveResources), 0);
}

int32_t ProgramTest::StoredInt(const char* name, int32_t fallback) {
  int32_t v = 0;
  ReadSettingInt("Options", name, fallback, &v);
  return v;
}

std::string ProgramTest::StoredString(const char* name) {
  char text[MAX_PATH];
  ReadSettingString("Options", name, nullptr, text, sizeof text);
  return text;
}
