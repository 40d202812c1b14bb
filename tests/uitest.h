// Running the whole program headless: the About box, the main dialog driven by a test, quitting.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/headless/headless.h"
#include "settings/store.h"
#include "testutil.h"
#include "ui/maindlg.h"
#include "ui/resources.h"

// A field's text.
std::string Text(HWND dialog, int id);
// The lines of a list box.
std::vector<std::string> Lines(HWND dialog, int id);
// Whether a control takes input.
bool Enabled(HWND dialog, int id);
// Whether a button is checked.
bool Checked(HWND dialog, int id);

// A program run with its settings in a fresh hive.
class ProgramTest : public testing::Test {
 protected:
  TempDir config;  // holds the hive
  TempDir files;  // the user's files

  void SetUp() override;
  void TearDown() override;
  // Stores options before the program starts.
  void Store(const char* name, int32_t value);
  // Runs the program: OK on the About box, then each step on the main dialog, then Close confirmed with OK.
  void Run(std::vector<std::function<void(HWND)>> steps, bool quit = true);
  // An option as the program left it.
  int32_t StoredInt(const char* name, int32_t fallback = -999);
  std::string StoredString(const char* name);
};
