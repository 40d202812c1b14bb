// The dialog manager: windows, dialogs made from templates, controls, messages, cursors, icons
// and message boxes. It keeps every control's state itself, so the user interface runs the same
// with or without a window system; a backend chosen at link time shows the dialogs and turns what
// the user does into the input calls at the end of this header.
#pragma once
#include <vector>

#include "platform/types.h"

struct Window;
typedef Window* HWND;
typedef intptr_t INT_PTR;
typedef INT_PTR (*DLGPROC)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Window messages.
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SETREDRAW = 0x000B;  // wParam FALSE: a window's changes are held from the backend; TRUE: shown, at once
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_ENDSESSION = 0x0016;  // wParam TRUE: the session ends, or the program is told to stop
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_DROPFILES = 0x0233;

// Commands of a dialog's Enter and Esc keys, and the answers of a message box.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
// Id of controls that are never addressed.
constexpr int IDC_STATIC = -1;

// Notifications, in the high 16 bits of WM_COMMAND's wParam.
constexpr WORD BN_CLICKED = 0;
constexpr WORD LBN_SELCHANGE = 1;
constexpr WORD LBN_DBLCLK = 2;
constexpr WORD LBN_SETFOCUS = 4;
constexpr WORD LBN_KILLFOCUS = 5;
constexpr WORD EN_SETFOCUS = 0x0100;
constexpr WORD EN_KILLFOCUS = 0x0200;
constexpr WORD EN_CHANGE = 0x0300;

// List box messages and results.
constexpr UINT LB_ADDSTRING = 0x0180;
constexpr UINT LB_INSERTSTRING = 0x0181;
constexpr UINT LB_DELETESTRING = 0x0182;
constexpr UINT LB_RESETCONTENT = 0x0184;
constexpr UINT LB_SETCURSEL = 0x0186;
constexpr UINT LB_GETCURSEL = 0x0188;
constexpr UINT LB_GETTEXT = 0x0189;
constexpr UINT LB_GETTEXTLEN = 0x018A;
constexpr UINT LB_GETCOUNT = 0x018B;
constexpr UINT LB_GETITEMDATA = 0x0199;
constexpr UINT LB_SETITEMDATA = 0x019A;
constexpr LRESULT LB_ERR = -1;
// Edit field messages.
constexpr UINT EM_GETSEL = 0x00B0;
constexpr UINT EM_SETSEL = 0x00B1;
constexpr UINT EM_LIMITTEXT = 0x00C5;  // wParam: the most characters the user can enter
// Button messages and check states.
constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT BST_UNCHECKED = 0;
constexpr UINT BST_CHECKED = 1;

// Window and dialog styles.
constexpr DWORD WS_POPUP = 0x80000000u;
constexpr DWORD WS_CAPTION = 0x00C00000u;
constexpr DWORD WS_SYSMENU = 0x00080000u;
constexpr DWORD WS_BORDER = 0x00800000u;
constexpr DWORD WS_VSCROLL = 0x00200000u;
constexpr DWORD WS_HSCROLL = 0x00100000u;
constexpr DWORD WS_GROUP = 0x00020000u;
constexpr DWORD WS_TABSTOP = 0x00010000u;
constexpr DWORD DS_MODALFRAME = 0x0080;
constexpr DWORD DS_CENTER = 0x0800;
// Control styles.
constexpr DWORD LBS_NOTIFY = 0x0001;
constexpr DWORD LBS_SORT = 0x0002;
constexpr DWORD LBS_NOINTEGRALHEIGHT = 0x0100;
constexpr DWORD LBS_NOSEL = 0x4000;
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD SS_LEFT = 0x0000;
constexpr DWORD SS_CENTER = 0x0001;
constexpr DWORD SS_SUNKEN = 0x1000;

// Message box buttons and answers; beep kinds.
constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_OKCANCEL = 0x0001;
constexpr UINT MB_ICONWARNING = 0x0030;

// Class values of the dialog window class.
constexpr int GCL_HCURSOR = -12;
constexpr int GCL_HICON = -14;

// What a control is.
enum class ControlKind { Dialog, PushButton, DefPushButton, CheckBox, RadioButton, Edit, ListBox, Text, GroupBox, Icon };

// A picture of width x height pixels, each 0xAARRGGBB.
struct IconResource {
  int id;  // resource id
  int width;  // in pixels
  int height;  // in pixels
  int colours;  // the palette size it was drawn with (16 or 256)
  const uint32_t* pixels;  // row by row, top first
  int (*draw)(int id, int size, uint32_t* pixels);  // draws the picture anew at size x size pixels (1), or null: pixels only
};
typedef const IconResource* HICON;

// A system cursor.
enum class CursorShape { Arrow, Wait };
typedef const CursorShape* HCURSOR;
#define IDC_ARROW (reinterpret_cast<const char*>(static_cast<uintptr_t>(32512)))
#define IDC_WAIT (reinterpret_cast<const char*>(static_cast<uintptr_t>(32514)))

// One control of a dialog template.
struct ControlTemplate {
  int id;  // control id, IDC_STATIC for labels and frames
  ControlKind kind;  // what it is
  DWORD style;  // WS_ and control style bits
  const char* text;  // caption or initial text
  int x, y, cx, cy;  // position and size in dialog units
  int icon;  // ControlKind::Icon: the icon resource shown
  const char* name;  // what screen readers call the control; null: its caption
};

// A dialog template: the dialog's frame and its controls in tab order. A control with WS_GROUP
// starts a group that runs to the next one; the radio buttons of a group are one tab stop, on the
// checked button, when any of them has WS_TABSTOP.
struct DialogTemplate {
  int id;  // resource id
  DWORD style;  // WS_ and DS_ bits
  const char* caption;  // the caption
  int cx, cy;  // size in dialog units
  int fontSize;  // points
  const char* fontName;  // the dialog font
  const ControlTemplate* controls;  // controls in template order
  int controlCount;  // number of controls
};

// The resources of a program: its templates and icons. A program's instance handle points here.
struct ModuleResources {
  const DialogTemplate* const* dialogs;  // every dialog template
  int dialogCount;  // number of templates
  const IconResource* const* icons;  // every icon
  int iconCount;  // number of icons
};
typedef const ModuleResources* HINSTANCE;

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
