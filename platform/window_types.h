// The dialog manager's words: window handles, messages, styles, and the templates and resources
// dialogs are made from. The backends and the window records use them without the operations.
#pragma once
#include <cstdint>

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
