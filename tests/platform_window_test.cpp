// The dialog manager's list box on its own.
#include <gtest/gtest.h>

#include <string>

#include "platform/headless/headless.h"
#include "platform/window.h"

namespace {

std::string Text(HWND list, int i) {
  char buffer[64] = {};
  SendMessageA(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buffer));
  return buffer;
}

LRESULT Send(HWND w, UINT m, intptr_t wp, const char* text) {
  return SendMessageA(w, m, static_cast<WPARAM>(wp), reinterpret_cast<LPARAM>(text));
}

TEST(ListBox, AddInsertDeleteAndReset) {
  HWND list = CreateListBox(nullptr, 1001, LBS_NOTIFY);
  EXPECT_EQ(Send(list, LB_ADDSTRING, 0, "b"), 0);
  EXPECT_EQ(Send(list, LB_ADDSTRING, 0, "c"), 1);
  EXPECT_EQ(Send(list, LB_INSERTSTRING, 0, "a"), 0);
  EXPECT_EQ(Send(list, LB_INSERTSTRING, -1, "d"), 3) << "-1 appends";
  EXPECT_EQ(SendMessageA(list, LB_GETCOUNT, 0, 0), 4);
  EXPECT_EQ(Text(list, 0) + Text(list, 1) + Text(list, 2) + Text(list, 3), "abcd");
  EXPECT_EQ(SendMessageA(list, LB_GETTEXTLEN, 2, 0), 1);
  EXPECT_EQ(SendMessageA(list, LB_GETTEXT, 9, 0), LB_ERR);

  EXPECT_EQ(SendMessageA(list, LB_SETITEMDATA, 1, 42), 0);
  EXPECT_EQ(SendMessageA(list, LB_GETITEMDATA, 1, 0), 42);
  EXPECT_EQ(SendMessageA(list, LB_SETCURSEL, 2, 0), 2);
  EXPECT_EQ(SendMessageA(list, LB_DELETESTRING, 0, 0), 3);
  EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 1) << "the selection follows its entry";
  EXPECT_EQ(SendMessageA(list, LB_GETITEMDATA, 0, 0), 42);
  EXPECT_EQ(SendMessageA(list, LB_DELETESTRING, 1, 0), 2);
  EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), LB_ERR) << "deleting the selected entry leaves none";
  EXPECT_EQ(SendMessageA(list, LB_DELETESTRING, 7, 0), LB_ERR);
  SendMessageA(list, LB_RESETCONTENT, 0, 0);
  EXPECT_EQ(SendMessageA(list, LB_GETCOUNT, 0, 0), 0);
  DestroyWindow(list);
}

// With its redraw off a list holds its changes from the backend, however many, and shows them
// once as it is turned back on; a list whose redraw is off and unchanged is not shown again.
TEST(ListBox, ChangesWhileRedrawIsOffAreShownOnceItIsOn) {
  constexpr int Entries = 20000;
  HWND list = CreateListBox(nullptr, 1001, LBS_NOTIFY);
  HeadlessReset();
  SendMessageA(list, WM_SETREDRAW, FALSE, 0);
  for (int i = 0; i < Entries; ++i) {
    Send(list, LB_ADDSTRING, 0, "entry");
    SendMessageA(list, LB_SETCURSEL, static_cast<WPARAM>(i), 0);
  }
  EXPECT_EQ(HeadlessChangesOf(list), 0) << "nothing shown while redraw is off";
  SendMessageA(list, WM_SETREDRAW, TRUE, 0);
  EXPECT_EQ(HeadlessChangesOf(list), 1) << "every change shown at once";
  EXPECT_EQ(SendMessageA(list, LB_GETCOUNT, 0, 0), Entries);
  EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), Entries - 1);
  SendMessageA(list, WM_SETREDRAW, FALSE, 0);
  SendMessageA(list, WM_SETREDRAW, TRUE, 0);
  EXPECT_EQ(HeadlessChangesOf(list), 1) << "nothing changed: nothing to show";
  Send(list, LB_ADDSTRING, 0, "one more");
  EXPECT_EQ(HeadlessChangesOf(list), 2) << "with redraw on, a change is shown as it comes";
  DestroyWindow(list);
}

TEST(ListBox, NoSelectionStyle) {
  HWND parent = CreateListBox(nullptr, 0, 0);
  HWND status = CreateListBox(parent, 1001, LBS_NOSEL);
  Send(status, LB_ADDSTRING, 0, "Welcome...");
  EXPECT_EQ(SendMessageA(status, LB_SETCURSEL, 0, 0), LB_ERR);
  EXPECT_EQ(SendMessageA(status, LB_GETCURSEL, 0, 0), LB_ERR);
  DestroyWindow(parent);  // takes its children with it
}

// A dialog whose first control with WS_TABSTOP is not the first stop: its radio group stops on the
// group's first button, which has no WS_TABSTOP of its own.
constexpr int FocusDialogId = 1, FirstRadio = 10, SecondRadio = 11, Field = 12;
const ControlTemplate FocusControls[] = {
    {FirstRadio, ControlKind::RadioButton, WS_GROUP, "One", 0, 0, 40, 10, 0, nullptr},
    {SecondRadio, ControlKind::RadioButton, WS_TABSTOP, "Two", 0, 12, 40, 10, 0, nullptr},
    {Field, ControlKind::Edit, WS_GROUP | WS_TABSTOP, "", 0, 24, 40, 14, 0, nullptr},
};
const DialogTemplate FocusDialog = {FocusDialogId, WS_POPUP, "Focus", 60, 40, 8, "MS Sans Serif", FocusControls, 3};
const DialogTemplate* const FocusDialogs[] = {&FocusDialog};
const ModuleResources FocusResources = {FocusDialogs, 1, nullptr, 0};

// What the dialog procedure was told at WM_INITDIALOG, and whether it turns the radio group off there.
HWND toldFocus = nullptr;
bool disableRadios = false;
INT_PTR FocusProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message != WM_INITDIALOG) return FALSE;
  toldFocus = reinterpret_cast<HWND>(wParam);
  if (disableRadios)
    for (int id : {FirstRadio, SecondRadio}) EnableWindow(GetDlgItem(dialog, id), FALSE);
  return TRUE;
}

TEST(DialogFocus, TheStopNamedAtInitIsTheOneThatTakesTheFocus) {
  disableRadios = false;
  HWND dialog = CreateDialogParamA(&FocusResources, FocusDialogId, nullptr, FocusProc, 0);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(toldFocus, GetDlgItem(dialog, FirstRadio)) << "the radio group's stop, not the first control with WS_TABSTOP";
  EXPECT_EQ(GetFocus(), toldFocus);
  DestroyWindow(dialog);

  // Controls the procedure turns off are passed over, as Tab would pass over them.
  disableRadios = true;
  dialog = CreateDialogParamA(&FocusResources, FocusDialogId, nullptr, FocusProc, 0);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(toldFocus, GetDlgItem(dialog, FirstRadio));
  EXPECT_EQ(GetFocus(), GetDlgItem(dialog, Field));
  DestroyWindow(dialog);
}

}  // namespace
