// The dialog manager: windows, dialogs made from templates, controls, messages, cursors, icons
// and message boxes. It keeps every control's state itself, so the user interface runs the same
// with or without a window system; a backend chosen at link time shows the dialogs and turns what
// the user does into the input calls at the end of this header.
#pragma once
#include <vector>

#include "platform/window_types.h"

// Connects to the display the dialogs are shown on, before anything else is done; FALSE, the reason
// said on standard error, when there is none.
BOOL OpenDisplay();
// Runs a dialog from a template modally: WM_INITDIALOG with param, then input until EndDialog; its result.
INT_PTR DialogBoxParamA(HINSTANCE instance, int templateId, HWND owner, DLGPROC proc, LPARAM param);
// Creates a dialog from a template and sends WM_INITDIALOG, without running it; null on failure.
HWND CreateDialogParamA(HINSTANCE instance, int templateId, HWND owner, DLGPROC proc, LPARAM param);
// Ends a dialog: its modal run returns result, after the dialog receives WM_DESTROY.
BOOL EndDialog(HWND dialog, INT_PTR result);
// Creates a list box, as a child of parent (which may be null: a list on its own) with a control id.
HWND CreateListBox(HWND parent, int id, DWORD style);
// Destroys a window and its children; a dialog receives WM_DESTROY first.
BOOL DestroyWindow(HWND window);
// Whether a handle names a live window.
BOOL IsWindow(HWND window);

// Sends a message to a window and returns its answer.
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Queues a message for the dialog loop.
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Delivers every queued message, in order.
void DispatchPostedMessages();
// From a long task on the dialogs' thread (a fill, a run), which keeps the loop from running: a stop
// signal that came meanwhile is handled now, as the loop would handle it. Cheap: call it often.
void HandleStopRequests();
// The control of a dialog with an id, or null.
HWND GetDlgItem(HWND dialog, int id);
// The control id of a window.
int GetDlgCtrlID(HWND window);
// Sends a message to a dialog's control.
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
// Copies at most max - 1 characters of a control's text and a terminator; the count copied.
UINT GetDlgItemTextA(HWND dialog, int id, char* text, int max);
// Sets a control's text.
BOOL SetDlgItemTextA(HWND dialog, int id, const char* text);
// Sets a window's text (a dialog's caption).
BOOL SetWindowTextA(HWND window, const char* text);
// Copies a window's text as GetDlgItemTextA does.
int GetWindowTextA(HWND window, char* text, int max);
// Sets a check box's or radio button's state.
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
// A check box's or radio button's state.
UINT IsDlgButtonChecked(HWND dialog, int id);
// Enables or disables a window; the previous state was disabled when nonzero.
BOOL EnableWindow(HWND window, BOOL enable);
// Whether a window takes input.
BOOL IsWindowEnabled(HWND window);
// Gives a control the keyboard focus, with the notifications of both controls; the previous focus.
HWND SetFocus(HWND window);
// The control with the keyboard focus, or null.
HWND GetFocus();
// Shows a message box owned by a window; IDOK or IDCANCEL.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);
// Sounds a system sound.
BOOL MessageBeep(UINT type);
// A system cursor (instance null, IDC_ARROW or IDC_WAIT).
HCURSOR LoadCursorA(HINSTANCE instance, const char* name);
// Makes a cursor the current one; the previous one.
HCURSOR SetCursor(HCURSOR cursor);
// The current cursor.
HCURSOR GetCursor();
// Sets a value of the dialog window class (GCL_HCURSOR, GCL_HICON); the previous value.
uintptr_t SetClassLongA(HWND window, int index, uintptr_t value);
// A value of the dialog window class.
uintptr_t GetClassLongA(HWND window, int index);
// An icon of a program's resources, or null.
HICON LoadIconA(HINSTANCE instance, int id);
// The template a dialog was made from.
const DialogTemplate* GetDialogTemplate(HWND dialog);
// The dialogs open, the active one last.
const std::vector<HWND>& GetOpenDialogs();

// Input, from the backend or a test: what the user did, turned into the dialog's messages.
// Clicks a button (a check box toggles, a radio button checks and clears its group); BN_CLICKED.
void UserClickButton(HWND dialog, int id);
// Replaces an edit field's text as typing would; EN_CHANGE.
void UserTypeText(HWND dialog, int id, const char* text);
// Selects a list entry; LBN_SELCHANGE when the list notifies.
void UserSelectListEntry(HWND dialog, int id, int index);
// Double-clicks a list entry: selects it, then LBN_DBLCLK.
void UserDoubleClickListEntry(HWND dialog, int id, int index);
// Moves the keyboard focus to a control (null: away from every control).
void UserFocusControl(HWND dialog, int id);
// Enter: clicks the focused push button, else command IDOK.
void UserPressEnter(HWND dialog);
// Esc: command IDCANCEL.
void UserPressEscape(HWND dialog);
// The caption's close box or Alt+F4: WM_CLOSE; when the procedure leaves it, command IDCANCEL.
void UserCloseDialog(HWND dialog);
// Drops paths on a dialog, in the order given; WM_DROPFILES when it accepts drops. 1 when delivered.
int UserDropFiles(HWND dialog, const std::vector<const char*>& paths);
// Tab, or Shift+Tab when backward: the focus to the next or previous enabled tab stop, wrapping; an edit field's text is selected.
void UserPressTab(HWND dialog, int backward);
// An arrow key, forward for Down and Right: on a radio button, the next or previous one of its group is clicked. 1 when used.
int UserPressArrow(HWND dialog, int forward);
// The session ends or the program is told to stop: WM_ENDSESSION (TRUE) to every open dialog, the active one first.
void UserEndSession();
