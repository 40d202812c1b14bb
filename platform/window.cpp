// The dialog manager's windows and its list box control.
#include "platform/window.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class WindowKind { ListBox };

// One entry of a list box.
struct ListEntry {
  std::string text;  // the visible line
  LPARAM data;  // the item data attached to it
};

}  // namespace

struct Window {
  WindowKind kind;  // which control this is
  int id;  // control id within its parent
  DWORD style;  // the control's style bits
  HWND parent;  // owning window, or null
  std::vector<HWND> children;  // controls owned by this window
  std::vector<ListEntry> entries;  // list box lines, in display order
  int selected;  // selected list entry, or -1
};

namespace {

LRESULT ListBoxMessage(HWND list, UINT message, WPARAM wParam, LPARAM lParam) {
  std::vector<ListEntry>& entries = list->entries;
  const LRESULT count = static_cast<LRESULT>(entries.size());
  const LRESULT index = static_cast<LRESULT>(static_cast<intptr_t>(wParam));
  const bool valid = index >= 0 && index < count;
  switch (message) {
    case LB_ADDSTRING:
    case LB_INSERTSTRING: {
      const char* text = reinterpret_cast<const char*>(lParam);
      LRESULT at = message == LB_ADDSTRING || index < 0 || index > count ? count : index;
      if (message == LB_INSERTSTRING && index > count) return LB_ERR;
      entries.insert(entries.begin() + at, ListEntry{text != nullptr ? text : "", 0});
      if (list->selected >= at) ++list->selected;
      return at;
    }
    case LB_DELETESTRING:
      if (!valid) return LB_ERR;
      entries.erase(entries.begin() + index);
      if (list->selected == index) list->selected = -1;
      else if (list->selected > index) --list->selected;
      return count - 1;
    case LB_RESETCONTENT:
      entries.clear();
      list->selected = -1;
      return 0;
    case LB_SETCURSEL:
      if ((list->style & LBS_NOSEL) != 0) return LB_ERR;
      list->selected = valid ? static_cast<int>(index) : -1;
      return valid ? index : LB_ERR;
    case LB_GETCURSEL:
      return list->selected;
    case LB_GETTEXT: {
      if (!valid) return LB_ERR;
      char* out = reinterpret_cast<char*>(lParam);
      memcpy(out, entries[index].text.c_str(), entries[index].text.size() + 1);
      return static_cast<LRESULT>(entries[index].text.size());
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

}  // namespace

HWND CreateListBox(HWND parent, int id, DWORD style) {
  HWND list = new Window{WindowKind::ListBox, id, style, parent, {}, {}, -1};
  if (parent != nullptr) parent->children.push_back(list);
  return list;
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (window == nullptr) return 0;
  switch (window->kind) {
    case WindowKind::ListBox: return ListBoxMessage(window, message, wParam, lParam);
  }
  return 0;
}

BOOL DestroyWindow(HWND window) {
  if (window == nullptr) return FALSE;
  while (!window->children.empty()) DestroyWindow(window->children.back());
  if (window->parent != nullptr) {
    std::vector<HWND>& siblings = window->parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), window), siblings.end());
  }
  delete window;
  return TRUE;
}
