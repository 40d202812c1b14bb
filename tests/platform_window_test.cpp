// The dialog manager's list box on its own.
#include <gtest/gtest.h>

#include <string>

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

TEST(ListBox, NoSelectionStyle) {
  HWND parent = CreateListBox(nullptr, 0, 0);
  HWND status = CreateListBox(parent, 1001, LBS_NOSEL);
  Send(status, LB_ADDSTRING, 0, "Welcome...");
  EXPECT_EQ(SendMessageA(status, LB_SETCURSEL, 0, 0), LB_ERR);
  EXPECT_EQ(SendMessageA(status, LB_GETCURSEL, 0, 0), LB_ERR);
  DestroyWindow(parent);  // takes its children with it
}

}  // namespace
