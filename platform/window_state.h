// The state the dialog manager keeps for each window; backends read it to show the window.
#pragma once
#include <string>
#include <vector>

#include "platform/window_types.h"

// One entry of a list box.
struct ListEntry {
  std::string text;  // the visible line
  LPARAM data;  // the item data attached to it
};

struct Window {
  ControlKind kind;  // what the window is
  int id;  // control id within its dialog (a dialog: its template id)
  DWORD style;  // style bits from the template
  HWND parent;  // the dialog of a control; null for a dialog or a list on its own
  std::vector<HWND> children;  // a dialog's controls, in template order
  const ControlTemplate* control;  // a control's template entry, or null
  const DialogTemplate* dialog;  // a dialog's template, or null
  std::string text;  // caption or edit text
  bool enabled;  // takes input
  UINT checked;  // check boxes and radio buttons: BST_CHECKED or BST_UNCHECKED
  int selStart, selEnd;  // edit fields: the selection (selEnd -1: to the end)
  size_t textLimit;  // edit fields: the most characters the user can enter
  std::vector<ListEntry> entries;  // list boxes: lines in display order
  int selected;  // list boxes: selected entry, or -1
  size_t firstChanged;  // list boxes: the first entry changed since the backend last showed them (SIZE_MAX: none)
  bool redraw;  // changes reach the backend as they come (WM_SETREDRAW TRUE, the start)
  bool changeHeld;  // a change came while redraw was off: shown once it is back on
  HICON icon;  // icon controls: the picture shown
  DLGPROC proc;  // dialogs: the dialog procedure
  bool ended;  // dialogs: EndDialog was called
  INT_PTR result;  // dialogs: EndDialog's result
  bool acceptsDrops;  // dialogs: DragAcceptFiles(TRUE) is in force
  HWND focus;  // dialogs: the control with the keyboard focus, or null
  void* backend;  // the backend's own record of the window
};
