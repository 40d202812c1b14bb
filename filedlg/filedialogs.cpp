// The file dialog registry.
#include "filedlg/filedialogs.h"

#include <cstring>

namespace {

FileSlot slots[MaxFileSlots];
int slotCount = 0;
FileFilter filters[MaxFilters];
FilterGroup groups[MaxFilterGroups];
int groupCount = 0;
HWND ownerWindow = nullptr;
HINSTANCE ownerInstance = nullptr;
char filterListText[FilterListSize];

// Copies text (null: empty) into a buffer of size bytes; false when it would not fit.
bool CopyText(char* out, size_t size, const char* text) {
  size_t n = text != nullptr ? strlen(text) : 0;
  if (n >= size) return false;
  if (n > 0) memcpy(out, text, n);
  out[n] = 0;
  return true;
}

// Appends a text and its zero to the filter list; false when the list is full.
bool AppendFilterText(size_t* used, const char* text) {
  size_t n = strlen(text) + 1;
  if (*used + n >= sizeof filterListText) return false;  // room must remain for the final zero
  memcpy(filterListText + *used, text, n);
  *used += n;
  return true;
}

bool ComposeFilterList(uint32_t groupKey) {
  size_t used = 0;
  const FilterGroup* group = FindFilterGroup(groupKey);
  if (group == nullptr) {
    if (!AppendFilterText(&used, "*.*") || !AppendFilterText(&used, "*.*")) return false;
  } else {
    for (int i = 0; i < group->count; ++i) {
      const FileFilter& f = filters[group->filterIds[i]];
      if (!AppendFilterText(&used, f.description) || !AppendFilterText(&used, f.pattern)) return false;
    }
  }
  filterListText[used] = 0;
  return true;
}

// Keeps the directory of a chosen path, with its separator.
void RememberDirectory(char* dir, const char* path, WORD fileOffset) {
  size_t n = strlen(path);
  if (fileOffset < n) n = fileOffset;
  if (n >= MAX_PATH) n = MAX_PATH - 1;
  memcpy(dir, path, n);
  dir[n] = 0;
}

}  // namespace

BOOL ReadCallback(HANDLE file, void* buffer, DWORD count, DWORD* done, void* overlapped) {
  return ReadFile(file, buffer, count, done, overlapped);
}

BOOL WriteCallback(HANDLE file, void* buffer, DWORD count, DWORD* done, void* overlapped) {
  return WriteFile(file, buffer, count, done, overlapped);
}

int ResetFileDialogs(HWND owner, HINSTANCE instance) {
  slotCount = 0;
  groupCount = 0;
  ownerWindow = owner;
  ownerInstance = instance;
  return 1;
}

int ReleaseFileDialogs() { return 1; }

int RegisterFileFilter(int id, const char* description, const char* pattern, FileHandler handler) {
  if (id < 1 || id >= MaxFilters) return 0;
  FileFilter& f = filters[id];
  char kept[FilterDescriptionSize];
  // A pattern list cut to fit would end in part of a pattern, which matches other files.
  char patterns[FilterPatternSize];
  if (!CopyText(kept, sizeof kept, description) || !CopyText(patterns, sizeof patterns, pattern)) return 0;
  memcpy(f.description, kept, sizeof kept);
  memcpy(f.pattern, patterns, sizeof patterns);
  f.handler = handler;
  f.registered = true;
  return 1;
}

int RegisterFilterGroup(uint32_t key, std::initializer_list<uint32_t> filterIds) {
  if (FindFilterGroup(key) != nullptr || groupCount >= MaxFilterGroups) return 0;
  FilterGroup candidate{key, 0, {}};
  for (uint32_t id : filterIds) {
    if (id == 0) break;
    if (id >= MaxFilters || candidate.count >= MaxGroupFilters) return 0;
    candidate.filterIds[candidate.count++] = static_cast<uint16_t>(id);
  }
  groups[groupCount++] = candidate;
  return 1;
}

FilterGroup* FindFilterGroup(uint32_t key) {
  for (int i = 0; i < groupCount; ++i)
    if (groups[i].key == key) return &groups[i];
  return nullptr;
}

int RegisterFileSlot(int id, const char* openDir, const char* saveDir, uint32_t groupKey, uint32_t flags) {
  if (id == 0 || FindFileSlot(id) != nullptr || slotCount >= MaxFileSlots) return 0;
  if ((openDir != nullptr && strlen(openDir) >= MAX_PATH) || (saveDir != nullptr && strlen(saveDir) >= MAX_PATH)) return 0;
  FileSlot& s = slots[slotCount++];
  s.id = id;
  s.lastPath[0] = 0;
  s.openDir = s.openDirBuf;
  s.saveDir = (flags & SeparateDirs) != 0 ? s.saveDirBuf : s.openDirBuf;
  // Without SeparateDirs both names point at one buffer, so the Open text written last wins.
  CopyText(s.saveDir, MAX_PATH, saveDir);
  CopyText(s.openDirBuf, MAX_PATH, openDir);
  s.groupKey = groupKey;
  s.flags = flags;
  return 1;
}

FileSlot* FindFileSlot(int id) {
  for (int i = 0; i < slotCount; ++i)
    if (slots[i].id == id) return &slots[i];
  return nullptr;
}

int ChooseFile(int slotId, const char* initialPath, char* copyTo, uint32_t flags, std::initializer_list<FileDialogArg> extra) {
  FileSlot* slot = FindFileSlot(slotId);
  if (slot == nullptr) return 0;
  if (initialPath != nullptr && strlen(initialPath) >= MAX_PATH) return 0;
  uint32_t effective = slot->flags | (flags & (ChooseOpen | ChooseSave | NoDialog));
  if ((flags & ForgetSaveDir) != 0) effective &= ~static_cast<uint32_t>(RememberSaveDir);
  if ((flags & ForgetOpenDir) != 0) effective &= ~static_cast<uint32_t>(RememberOpenDir);
  uint32_t groupKey = slot->groupKey;
  FileHandler handler = nullptr;
  bool handlerGiven = false;
  if ((flags & ExtraArgs) != 0) {
    for (const FileDialogArg& a : extra) {
      if (a.tag == ArgEnd) break;
      if (a.tag == ArgGroupKey) groupKey = a.groupKey;
      if (a.tag == ArgHandler) {
        handler = a.handler;
        handlerGiven = true;
      }
    }
  }
  const char* choice = nullptr;
  if ((effective & NoDialog) != 0) {
    if (initialPath == nullptr) return 0;
    choice = initialPath;
  } else {
    if (!RunFileDialog(slotId, initialPath, groupKey, effective)) return 0;
    choice = slot->lastPath;
  }
  if (copyTo != nullptr) memcpy(copyTo, choice, strlen(choice) + 1);
  if (!handlerGiven) {
    int id = FindFilterByExtension(choice);
    if (id != 0) handler = filters[id].handler;
  }
  if (handler == nullptr) return 1;
  const bool open = (effective & ChooseOpen) != 0;
  HANDLE file = CreateFileA(choice, open ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            open ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  int result = handler(slotId, file, choice, open ? ReadCallback : WriteCallback, effective);
  CloseHandle(file);
  return result;
}

const char* FileSlotPath(int slotId) {
  FileSlot* slot = FindFileSlot(slotId);
  return slot != nullptr ? slot->lastPath : nullptr;
}

int FindFilterByExtension(const char* path) {
  if (path == nullptr) return 0;
  const char* dot = strrchr(path, '.');
  if (dot == nullptr) return 0;
  const char* extension = dot + 1;
  const size_t length = strlen(extension);
  for (int id = 1; id < MaxFilters; ++id) {
    const FileFilter& f = filters[id];
    if (!f.registered) continue;
    for (const char* p = f.pattern; *p != 0;) {
      const char* end = strchr(p, FilterPatternSeparator);
      if (end == nullptr) end = p + strlen(p);
      const size_t n = static_cast<size_t>(end - p);
      if (n == length + 2 && p[0] == '*' && p[1] == '.' && memcmp(p + 2, extension, length) == 0) return id;
      p = *end != 0 ? end + 1 : end;
    }
  }
  return 0;
}

int RunFileDialog(int slotId, const char* initialPath, uint32_t groupKey, uint32_t flags) {
  FileSlot* slot = FindFileSlot(slotId);
  if (slot == nullptr) return 0;
  if (!ComposeFilterList(groupKey != 0 ? groupKey : slot->groupKey)) return 0;
  char file[MAX_PATH];
  if (!CopyText(file, sizeof file, initialPath != nullptr ? initialPath : slot->lastPath)) return 0;
  const bool open = (flags & ChooseOpen) != 0;
  OPENFILENAMEA record;
  memset(&record, 0, sizeof record);
  record.lStructSize = OPENFILENAME_SIZE;
  record.hwndOwner = ownerWindow;
  record.hInstance = ownerInstance;
  record.lpstrFilter = filterListText;
  record.nFilterIndex = 1;
  record.lpstrFile = file;
  record.nMaxFile = MAX_PATH;
  record.lpstrInitialDir = open ? slot->openDir : slot->saveDir;
  record.lpstrDefExt = "";
  record.Flags = open ? OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY
                      : OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
  BOOL chosen = open ? GetOpenFileNameA(&record) : GetSaveFileNameA(&record);
  if (!chosen) return 0;
  if (open && (flags & RememberOpenDir) != 0) RememberDirectory(slot->openDir, file, record.nFileOffset);
  if (!open && (flags & RememberSaveDir) != 0) RememberDirectory(slot->saveDir, file, record.nFileOffset);
  CopyText(slot->lastPath, MAX_PATH, file);
  return chosen;
}
