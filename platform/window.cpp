// The dialog manager.
#include "platform/window.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_set>

#include "platform/backend.h"
#include "platform/window_state.h"

namespace {

// A message waiting for the dialog loop.
struct PostedMessage {
  HWND window;  // the receiver
  UINT message;  // what it is
  WPARAM wParam;  // its first parameter
  LPARAM lParam;  // its second parameter
};

std::unordered_set<HWND> liveWindows;
std::deque<PostedMessage> postedMessages;
std::vector<HWND> openDialogs;  // the last one is the active dialog
constexpr size_t DefaultTextLimit = 30000;
const CursorShape arrowCursor = CursorShape::Arrow;
const CursorShape waitCursor = CursorShape::Wait;
HCURSOR currentCursor = &arrowCursor;
uintptr_t classCursor = 0;
uintptr_t classIcon = 0;

HWND NewWindow(ControlKind kind, int id, DWORD style, HWND parent) {
  HWND w = new Window{kind, id, style, parent, {}, nullptr, nullptr, {}, true, BST_UNCHECKED, 0, 0, DefaultTextLimit, {}, -1, 0,
                      true, false, nullptr, nullptr, false, 0, false, nullptr, nullptr};
  liveWindows.insert(w);
  if (parent != nullptr) parent->children.push_back(w);
  return w;
}

bool IsDialog(HWND w) { return w != nullptr && w->kind == ControlKind::Dialog; }

bool IsPushButton(HWND w) { return w->kind == ControlKind::PushButton || w->kind == ControlKind::DefPushButton; }

bool IsButton(HWND w) { return IsPushButton(w) || w->kind == ControlKind::CheckBox || w->kind == ControlKind::RadioButton; }

// Tells the backend of a change, or holds it while the window's redraw is off, so that a batch of
// changes (thousands of entries added to a list) is shown once instead of once per change.
void Changed(HWND w) {
  if (!w->redraw) {
    w->changeHeld = true;
    return;
  }
  BackendWindowChanged(w);
}

// Sends a control's notification to its dialog.
void Notify(HWND control, WORD code) {
  HWND dialog = control->parent;
  if (!IsDialog(dialog)) return;
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(control->id), code), reinterpret_cast<LPARAM>(control));
}

// A control's focus notification, for the kinds that send one.
void NotifyFocus(HWND control, bool gained) {
  if (control == nullptr) return;
  if (control->kind == ControlKind::ListBox && (control->style & LBS_NOTIFY) != 0) Notify(control, gained ? LBN_SETFOCUS : LBN_KILLFOCUS);
  if (control->kind == ControlKind::Edit) Notify(control, gained ? EN_SETFOCUS : EN_KILLFOCUS);
}

int CompareNoCase(const std::string& a, const std::string& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    int x = tolower(static_cast<unsigned char>(a[i])), y = tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x - y;
  }
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

LRESULT ListBoxMessage(HWND list, UINT message, WPARAM wParam, LPARAM lParam) {
  std::vector<ListEntry>& entries = list->entries;
  const LRESULT count = static_cast<LRESULT>(entries.size());
  const LRESULT index = static_cast<LRESULT>(static_cast<intptr_t>(wParam));
  const bool valid = index >= 0 && index < count;
  switch (message) {
    case LB_ADDSTRING:
    case LB_INSERTSTRING: {
      const char* text = reinterpret_cast<const char*>(lParam);
      std::string line = text != nullptr ? text : "";
      if (message == LB_INSERTSTRING && index > count) return LB_ERR;
      LRESULT at = message == LB_INSERTSTRING && index >= 0 ? index : count;
      if (message == LB_ADDSTRING && (list->style & LBS_SORT) != 0) {
        at = 0;
        while (at < count && CompareNoCase(entries[at].text, line) <= 0) ++at;
      }
      entries.insert(entries.begin() + at, ListEntry{line, 0});
      list->firstChanged = std::min(list->firstChanged, static_cast<size_t>(at));
      if (list->selected >= at) ++list->selected;
      Changed(list);
      return at;
    }
    case LB_DELETESTRING:
      if (!valid) return LB_ERR;
      entries.erase(entries.begin() + index);
      list->firstChanged = std::min(list->firstChanged, static_cast<size_t>(index));
      if (list->selected == index) list->selected = -1;
      else if (list->selected > index) --list->selected;
      Changed(list);
      return count - 1;
    case LB_RESETCONTENT:
      entries.clear();
      list->firstChanged = 0;
      list->selected = -1;
      Changed(list);
      return 0;
    case LB_SETCURSEL:
      if ((list->style & LBS_NOSEL) != 0) return LB_ERR;
      list->selected = valid ? static_cast<int>(index) : -1;
      Changed(list);
      return valid ? index : LB_ERR;
    case LB_GETCURSEL:
      return list->selected;
    case LB_GETTEXT: {
      if (!valid || lParam == 0) return LB_ERR;
      const std::string& text = entries[index].text;
      memcpy(reinterpret_cast<char*>(lParam), text.c_str(), text.size() + 1);
      return static_cast<LRESULT>(text.size());
    }
    case LB_GETTEXTLEN:
      return valid ? static_cast<LRESULT>(entries[index].text.size()) : LB_ERR;
    case LB_GETCOUNT:
      return count;
    case LB_GETITEMDATA:
      return valid ? entries[index].data : LB_ERR;
    case LB_SETITEMDATA:
      if (!valid) return LB_ERR;
      entries[index].data = lParam;
      return 0;
    default:
      return 0;
  }
}

LRESULT ControlMessage(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SETREDRAW:
      w->redraw = wParam != FALSE;
      if (w->redraw && w->changeHeld) {
        w->changeHeld = false;
        Changed(w);
      }
      return 0;
    case WM_SETTEXT: {
      const char* text = reinterpret_cast<const char*>(lParam);
      w->text = text != nullptr ? text : "";
      Changed(w);
      return TRUE;
    }
    case EM_SETSEL:
      if (w->kind != ControlKind::Edit) return 0;
      w->selStart = static_cast<int>(static_cast<intptr_t>(wParam));
      w->selEnd = static_cast<int>(lParam);
      Changed(w);
      return 0;
    case EM_LIMITTEXT:
      if (w->kind != ControlKind::Edit) return 0;
      w->textLimit = wParam != 0 ? static_cast<size_t>(wParam) : DefaultTextLimit;
      Changed(w);
      return 0;
    case EM_GETSEL:
      return static_cast<LRESULT>((static_cast<uint32_t>(w->selEnd) << 16) | (static_cast<uint32_t>(w->selStart) & 0xFFFF));
    case BM_SETCHECK:
      if (!IsButton(w)) return 0;
      w->checked = wParam == BST_CHECKED ? BST_CHECKED : BST_UNCHECKED;
      Changed(w);
      return 0;
    case BM_GETCHECK:
      return w->checked;
    default:
      return w->kind == ControlKind::ListBox ? ListBoxMessage(w, message, wParam, lParam) : 0;
  }
}

const DialogTemplate* FindTemplate(HINSTANCE instance, int id) {
  if (instance == nullptr) return nullptr;
  for (int i = 0; i < instance->dialogCount; ++i)
    if (instance->dialogs[i]->id == id) return instance->dialogs[i];
  return nullptr;
}

// The group that holds a control: from the nearest control with WS_GROUP at or before it up to the next one.
void GroupOf(HWND control, size_t* first, size_t* end) {
  const std::vector<HWND>& all = control->parent->children;
  size_t at = static_cast<size_t>(std::find(all.begin(), all.end(), control) - all.begin());
  *first = at;
  while (*first > 0 && (all[*first]->style & WS_GROUP) == 0) --*first;
  *end = *first + 1;
  while (*end < all.size() && (all[*end]->style & WS_GROUP) == 0) ++*end;
}

// Clears every other radio button of the control's group.
void ClearRadioGroup(HWND control) {
  size_t first = 0, end = 0;
  GroupOf(control, &first, &end);
  for (size_t i = first; i < end; ++i) {
    HWND w = control->parent->children[i];
    if (w != control && w->kind == ControlKind::RadioButton && w->checked != BST_UNCHECKED) {
      w->checked = BST_UNCHECKED;
      Changed(w);
    }
  }
}

// The one tab stop of a radio button's group: its checked enabled button, else its first enabled one;
// null when no button of the group has WS_TABSTOP.
HWND RadioGroupStop(HWND radio) {
  size_t first = 0, end = 0;
  GroupOf(radio, &first, &end);
  const std::vector<HWND>& all = radio->parent->children;
  HWND firstEnabled = nullptr, checked = nullptr;
  bool tabbed = false;
  for (size_t i = first; i < end; ++i) {
    HWND w = all[i];
    if (w->kind != ControlKind::RadioButton) continue;
    tabbed = tabbed || (w->style & WS_TABSTOP) != 0;
    if (!w->enabled) continue;
    if (firstEnabled == nullptr) firstEnabled = w;
    if (checked == nullptr && w->checked == BST_CHECKED) checked = w;
  }
  if (!tabbed) return nullptr;
  return checked != nullptr ? checked : firstEnabled;
}

// Whether Tab stops at a control: enabled, with WS_TABSTOP, or its radio group's stop.
bool IsTabStop(HWND w) {
  if (!w->enabled) return false;
  if (w->kind == ControlKind::RadioButton) return RadioGroupStop(w) == w;
  return (w->style & WS_TABSTOP) != 0;
}

// The tab stop after (or before) from in template order, wrapping; from null starts at either end. Null when there is none.
HWND NextTabStop(HWND dialog, HWND from, bool backward) {
  const std::vector<HWND>& all = dialog->children;
  const size_t n = all.size();
  if (n == 0) return nullptr;
  size_t at = from != nullptr ? static_cast<size_t>(std::find(all.begin(), all.end(), from) - all.begin()) : n;
  if (at >= n) at = backward ? 0 : n - 1;  // one step from here lands on the first (or last) control
  for (size_t step = 1; step <= n; ++step) {
    HWND w = all[backward ? (at + n - step % n) % n : (at + step) % n];
    if (IsTabStop(w)) return w;
  }
  return nullptr;
}

HWND Control(HWND dialog, int id) {
  HWND w = GetDlgItem(dialog, id);
  return w != nullptr && w->enabled ? w : nullptr;
}

}  // namespace

HWND CreateDialogParamA(HINSTANCE instance, int templateId, HWND, DLGPROC proc, LPARAM param) {
  const DialogTemplate* t = FindTemplate(instance, templateId);
  if (t == nullptr) return nullptr;
  HWND dialog = NewWindow(ControlKind::Dialog, t->id, t->style, nullptr);
  dialog->dialog = t;
  dialog->text = t->caption != nullptr ? t->caption : "";
  dialog->proc = proc;
  for (int i = 0; i < t->controlCount; ++i) {
    const ControlTemplate& c = t->controls[i];
    HWND w = NewWindow(c.kind, c.id, c.style, dialog);
    w->control = &c;
    w->text = c.text != nullptr ? c.text : "";
    if (c.kind == ControlKind::Icon) w->icon = LoadIconA(instance, c.icon);
  }
  openDialogs.push_back(dialog);
  BackendDialogCreated(dialog);
  // The procedure is told the stop that takes the focus, by the one rule Tab follows too.
  HWND first = NextTabStop(dialog, nullptr, false);
  INT_PTR focusDefault = proc != nullptr ? proc(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) : TRUE;
  // The procedure may have disabled controls or checked a radio button: the first stop is found again afterwards.
  if (focusDefault && IsWindow(dialog)) {
    if (proc != nullptr) first = NextTabStop(dialog, nullptr, false);
    if (first != nullptr) SetFocus(first);
  }
  return dialog;
}

BOOL OpenDisplay() { return BackendOpenDisplay() ? TRUE : FALSE; }

INT_PTR DialogBoxParamA(HINSTANCE instance, int templateId, HWND owner, DLGPROC proc, LPARAM param) {
  HWND dialog = CreateDialogParamA(instance, templateId, owner, proc, param);
  if (dialog == nullptr) return -1;
  if (!dialog->ended) BackendRunModal(dialog);
  INT_PTR result = dialog->result;
  DestroyWindow(dialog);
  return result;
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
  if (!IsWindow(dialog) || !IsDialog(dialog)) return FALSE;
  dialog->ended = true;
  dialog->result = result;
  return TRUE;
}

HWND CreateListBox(HWND parent, int id, DWORD style) { return NewWindow(ControlKind::ListBox, id, style, parent); }

BOOL DestroyWindow(HWND window) {
  if (!IsWindow(window)) return FALSE;
  if (IsDialog(window)) {
    SendMessageA(window, WM_DESTROY, 0, 0);
    BackendDialogDestroyed(window);
    openDialogs.erase(std::remove(openDialogs.begin(), openDialogs.end(), window), openDialogs.end());
  }
  while (!window->children.empty()) DestroyWindow(window->children.back());
  if (window->parent != nullptr) {
    std::vector<HWND>& siblings = window->parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), window), siblings.end());
    if (window->parent->focus == window) window->parent->focus = nullptr;
  }
  liveWindows.erase(window);
  delete window;
  return TRUE;
}

BOOL IsWindow(HWND window) { return window != nullptr && liveWindows.count(window) != 0 ? TRUE : FALSE; }

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!IsWindow(window)) return 0;
  if (IsDialog(window)) {
    if (message == WM_SETTEXT) return ControlMessage(window, message, wParam, lParam);
    return window->proc != nullptr ? window->proc(window, message, wParam, lParam) : 0;
  }
  return ControlMessage(window, message, wParam, lParam);
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!IsWindow(window)) return FALSE;
  postedMessages.push_back({window, message, wParam, lParam});
  BackendMessagePosted();
  return TRUE;
}

void DispatchPostedMessages() {
  while (!postedMessages.empty()) {
    PostedMessage m = postedMessages.front();
    postedMessages.pop_front();
    SendMessageA(m.window, m.message, m.wParam, m.lParam);
  }
}

void HandleStopRequests() { BackendHandleStopRequests(); }

HWND GetDlgItem(HWND dialog, int id) {
  if (!IsWindow(dialog)) return nullptr;
  for (HWND c : dialog->children)
    if (c->id == id) return c;
  return nullptr;
}

int GetDlgCtrlID(HWND window) { return IsWindow(window) ? window->id : 0; }

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
  return SendMessageA(GetDlgItem(dialog, id), message, wParam, lParam);
}

int GetWindowTextA(HWND window, char* text, int max) {
  if (text == nullptr || max <= 0) return 0;
  text[0] = 0;
  if (!IsWindow(window)) return 0;
  size_t n = std::min(window->text.size(), static_cast<size_t>(max - 1));
  memcpy(text, window->text.data(), n);
  text[n] = 0;
  return static_cast<int>(n);
}

UINT GetDlgItemTextA(HWND dialog, int id, char* text, int max) {
  return static_cast<UINT>(GetWindowTextA(GetDlgItem(dialog, id), text, max));
}

BOOL SetWindowTextA(HWND window, const char* text) {
  if (!IsWindow(window)) return FALSE;
  window->text = text != nullptr ? text : "";
  Changed(window);
  return TRUE;
}

BOOL SetDlgItemTextA(HWND dialog, int id, const char* text) { return SetWindowTextA(GetDlgItem(dialog, id), text); }

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND w = GetDlgItem(dialog, id);
  if (w == nullptr || !IsButton(w)) return FALSE;
  SendMessageA(w, BM_SETCHECK, check, 0);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  HWND w = GetDlgItem(dialog, id);
  return w != nullptr ? w->checked : BST_UNCHECKED;
}

BOOL EnableWindow(HWND window, BOOL enable) {
  if (!IsWindow(window)) return FALSE;
  BOOL wasDisabled = window->enabled ? FALSE : TRUE;
  window->enabled = enable != FALSE;
  Changed(window);
  return wasDisabled;
}

BOOL IsWindowEnabled(HWND window) { return IsWindow(window) && window->enabled ? TRUE : FALSE; }

HWND SetFocus(HWND window) {
  if (window != nullptr && (!IsWindow(window) || !IsDialog(window->parent))) return nullptr;
  HWND dialog = window != nullptr ? window->parent : (openDialogs.empty() ? nullptr : openDialogs.back());
  if (dialog == nullptr) return nullptr;
  HWND previous = dialog->focus;
  if (previous == window) return previous;
  dialog->focus = window;
  Changed(dialog);
  NotifyFocus(previous, false);
  if (IsWindow(window) && dialog->focus == window) NotifyFocus(window, true);
  return previous;
}

HWND GetFocus() { return openDialogs.empty() ? nullptr : openDialogs.back()->focus; }

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
  return BackendMessageBox(owner, text != nullptr ? text : "", caption != nullptr ? caption : "", type);
}

BOOL MessageBeep(UINT type) {
  BackendBeep(type);
  return TRUE;
}

HCURSOR LoadCursorA(HINSTANCE, const char* name) {
  if (name == IDC_WAIT) return &waitCursor;
  if (name == IDC_ARROW) return &arrowCursor;
  return nullptr;
}

HCURSOR SetCursor(HCURSOR cursor) {
  HCURSOR previous = currentCursor;
  currentCursor = cursor;
  BackendCursorChanged(cursor);
  return previous;
}

HCURSOR GetCursor() { return currentCursor; }

uintptr_t SetClassLongA(HWND window, int index, uintptr_t value) {
  uintptr_t* slot = index == GCL_HCURSOR ? &classCursor : index == GCL_HICON ? &classIcon : nullptr;
  if (slot == nullptr || !IsWindow(window)) return 0;
  uintptr_t previous = *slot;
  *slot = value;
  for (HWND d : openDialogs) Changed(d);
  return previous;
}

uintptr_t GetClassLongA(HWND, int index) {
  return index == GCL_HCURSOR ? classCursor : index == GCL_HICON ? classIcon : 0;
}

HICON LoadIconA(HINSTANCE instance, int id) {
  if (instance == nullptr) return nullptr;
  for (int i = 0; i < instance->iconCount; ++i)
    if (instance->icons[i]->id == id) return instance->icons[i];
  return nullptr;
}

const DialogTemplate* GetDialogTemplate(HWND dialog) { return IsDialog(dialog) && IsWindow(dialog) ? dialog->dialog : nullptr; }

const std::vector<HWND>& GetOpenDialogs() { return openDialogs; }

void UserClickButton(HWND dialog, int id) {
  HWND w = Control(dialog, id);
  if (w == nullptr || !IsButton(w)) return;
  SetFocus(w);
  if (!IsWindow(w)) return;
  if (w->kind == ControlKind::CheckBox) {
    w->checked = w->checked == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
    Changed(w);
  } else if (w->kind == ControlKind::RadioButton) {
    ClearRadioGroup(w);
    w->checked = BST_CHECKED;
    Changed(w);
  }
  Notify(w, BN_CLICKED);
}

void UserTypeText(HWND dialog, int id, const char* text) {
  HWND w = Control(dialog, id);
  if (w == nullptr || w->kind != ControlKind::Edit) return;
  SetFocus(w);
  if (!IsWindow(w)) return;
  w->text = text != nullptr ? text : "";
  if (w->text.size() > w->textLimit) w->text.resize(w->textLimit);  // the field takes no more
  w->selStart = w->selEnd = static_cast<int>(w->text.size());
  Changed(w);
  Notify(w, EN_CHANGE);
}

void UserSelectListEntry(HWND dialog, int id, int index) {
  HWND w = Control(dialog, id);
  if (w == nullptr || w->kind != ControlKind::ListBox) return;
  SetFocus(w);
  if (!IsWindow(w) || (w->style & LBS_NOSEL) != 0 || index < 0 || index >= static_cast<int>(w->entries.size())) return;
  bool changed = w->selected != index;
  w->selected = index;
  Changed(w);
  if (changed && (w->style & LBS_NOTIFY) != 0) Notify(w, LBN_SELCHANGE);
}

void UserDoubleClickListEntry(HWND dialog, int id, int index) {
  UserSelectListEntry(dialog, id, index);
  HWND w = Control(dialog, id);
  if (w != nullptr && w->kind == ControlKind::ListBox && (w->style & LBS_NOTIFY) != 0 && index >= 0 &&
      index < static_cast<int>(w->entries.size()))
    Notify(w, LBN_DBLCLK);
}

void UserFocusControl(HWND dialog, int id) {
  if (!IsWindow(dialog)) return;
  if (id == 0) {
    SetFocus(nullptr);
    return;
  }
  HWND w = Control(dialog, id);
  if (w != nullptr) SetFocus(w);
}

void UserPressEnter(HWND dialog) {
  if (!IsWindow(dialog)) return;
  HWND focus = dialog->focus;
  if (focus != nullptr && IsPushButton(focus) && focus->enabled) {
    UserClickButton(dialog, focus->id);
    return;
  }
  int id = IDOK;
  for (HWND c : dialog->children)
    if (c->kind == ControlKind::DefPushButton && c->enabled) id = c->id;
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

void UserPressEscape(HWND dialog) {
  if (!IsWindow(dialog)) return;
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
}

void UserCloseDialog(HWND dialog) {
  if (!IsWindow(dialog)) return;
  if (SendMessageA(dialog, WM_CLOSE, 0, 0) == FALSE && IsWindow(dialog) && !dialog->ended) UserPressEscape(dialog);
}

void UserPressTab(HWND dialog, int backward) {
  if (!IsWindow(dialog) || !IsDialog(dialog)) return;
  HWND next = NextTabStop(dialog, dialog->focus, backward != 0);
  if (next == nullptr) return;
  SetFocus(next);
  // Tabbing into a field selects its text, so what is typed next replaces it.
  if (IsWindow(next) && next->kind == ControlKind::Edit && dialog->focus == next) SendMessageA(next, EM_SETSEL, 0, -1);
}

int UserPressArrow(HWND dialog, int forward) {
  if (!IsWindow(dialog) || !IsDialog(dialog)) return 0;
  HWND focus = dialog->focus;
  if (focus == nullptr || focus->kind != ControlKind::RadioButton) return 0;
  size_t first = 0, end = 0;
  GroupOf(focus, &first, &end);
  const std::vector<HWND>& all = dialog->children;
  const size_t n = end - first;
  const size_t at = static_cast<size_t>(std::find(all.begin(), all.end(), focus) - all.begin()) - first;
  for (size_t step = 1; step < n; ++step) {
    HWND w = all[first + (forward != 0 ? at + step : at + n - step) % n];
    if (w->kind == ControlKind::RadioButton && w->enabled) {
      UserClickButton(dialog, w->id);
      return 1;
    }
  }
  return 1;  // a group of one: the key stays with the button
}

void UserEndSession() {
  // A dialog may end or close others as it answers: each is checked before it is told.
  std::vector<HWND> dialogs(openDialogs.rbegin(), openDialogs.rend());
  for (HWND d : dialogs)
    if (IsWindow(d)) SendMessageA(d, WM_ENDSESSION, TRUE, 0);
}
