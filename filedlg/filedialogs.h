// The file dialog registry behind the Open and Save dialogs: file filters, filter groups offered
// together as a dialog's type list, and file slots that each remember one choice.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "platform/commdlg.h"
#include "platform/files.h"

// Table sizes and text limits.
constexpr int MaxFileSlots = 10;
constexpr int MaxFilters = 50;  // filter ids run from 1 to 49
constexpr int MaxFilterGroups = 50;
constexpr int MaxGroupFilters = 50;
constexpr int FilterDescriptionSize = 50;
constexpr int FilterPatternSize = 64;  // a pattern list of up to 63 characters; a longer one is refused, never cut
constexpr char FilterPatternSeparator = ';';  // between the patterns of one filter: "*.mid;*.midi"
constexpr int FilterListSize = 1504;

// The flag word of a slot and of a ChooseFile call.
enum FileDialogFlags : uint32_t {
  SeparateDirs = 0x0001,  // slot: separate Open and Save start directories
  ChooseOpen = 0x0002,  // run the Open dialog (else Save); a handler gets the file opened for reading
  ChooseSave = 0x0004,  // marks a Save request, passed on to a handler
  RememberSaveDir = 0x0010,  // slot: a successful Save keeps the chosen file's folder as start directory
  RememberOpenDir = 0x0020,  // slot: the same for Open
  ForgetSaveDir = 0x0040,  // call: RememberSaveDir off for this call
  ForgetOpenDir = 0x0080,  // call: RememberOpenDir off for this call
  ExtraArgs = 0x0200,  // call: a tag/value list follows
  NoDialog = 0x4000,  // show no dialog: the path given is the choice
};

// Reads or writes a file handed to a handler; the arguments of ReadFile.
typedef BOOL (*FileIoCallback)(HANDLE file, void* buffer, DWORD count, DWORD* done, void* overlapped);
// Called with a chosen file, opened; its result becomes ChooseFile's.
typedef int (*FileHandler)(int slotId, HANDLE file, const char* path, FileIoCallback io, uint32_t flags);

// Tags of the extra list of a ChooseFile call.
enum FileDialogTag : uint32_t {
  ArgEnd = 0,  // ends the list
  ArgGroupKey = 1,  // offer this group instead of the slot's
  ArgHandler = 2,  // call this handler (which may be none) instead of looking one up
};

// One entry of the extra list: a tag and its value.
struct FileDialogArg {
  uint32_t tag;  // a FileDialogTag; other tags carry no value and are passed over
  uint32_t groupKey;  // ArgGroupKey: the group's key
  FileHandler handler;  // ArgHandler: the handler, or null
};

// One registered filter; its index in the table is its id.
struct FileFilter {
  char description[FilterDescriptionSize];  // shown in the type list
  char pattern[FilterPatternSize];  // wildcard patterns such as "*.mid;*.midi", separated by FilterPatternSeparator
  FileHandler handler;  // called for a chosen file whose extension matches, or null
  bool registered;  // the entry was registered
};

// Filters offered together.
struct FilterGroup {
  uint32_t key;  // unique among groups
  int32_t count;  // ids in filterIds
  uint16_t filterIds[MaxGroupFilters];  // in the order offered
};

// One remembered file choice.
struct FileSlot {
  int32_t id;  // nonzero, unique among slots
  uint32_t flags;  // FileDialogFlags given at registration
  char lastPath[MAX_PATH];  // the path chosen last through the slot
  char openDirBuf[MAX_PATH];  // the Open dialog's start directory
  char saveDirBuf[MAX_PATH];  // the Save dialog's, with SeparateDirs
  char* openDir;  // always openDirBuf
  char* saveDir;  // saveDirBuf with SeparateDirs, else openDirBuf
  uint32_t groupKey;  // the slot's default filter group
};

// Reads from a file for a handler.
BOOL ReadCallback(HANDLE file, void* buffer, DWORD count, DWORD* done, void* overlapped);
// Writes to a file for a handler.
BOOL WriteCallback(HANDLE file, void* buffer, DWORD count, DWORD* done, void* overlapped);

// Forgets all slots and groups (filters stay) and keeps the owner and instance for the dialogs; 1.
int ResetFileDialogs(HWND owner, HINSTANCE instance);
// Nothing is held between calls; 1.
int ReleaseFileDialogs();
// Registers (or overwrites) filter id. 0, leaving it as it was, for an id out of range or a description or pattern list that would not fit.
int RegisterFileFilter(int id, const char* description, const char* pattern, FileHandler handler);
// Registers a group of filter ids (a 0 ends the list); 0 for a duplicate key, a full table or an id out of range.
int RegisterFilterGroup(uint32_t key, std::initializer_list<uint32_t> filterIds);
// The registered group with a key, or null.
FilterGroup* FindFilterGroup(uint32_t key);
// Registers a slot; 0 for id 0, a duplicate id, a full table or a start directory too long.
int RegisterFileSlot(int id, const char* openDir, const char* saveDir, uint32_t groupKey, uint32_t flags);
// The registered slot with an id, or null.
FileSlot* FindFileSlot(int id);
// Runs the slot's dialog (or takes the path given, with NoDialog); 0 on cancel or failure, 1 or a handler's result.
int ChooseFile(int slotId, const char* initialPath, char* copyTo, uint32_t flags, std::initializer_list<FileDialogArg> extra = {});
// The slot's last path, or null for an unregistered id.
const char* FileSlotPath(int slotId);
// The id of the first registered filter with a "*.ext" pattern that names the path's extension exactly, or 0.
int FindFilterByExtension(const char* path);
// Runs the Open or Save dialog for a slot with the effective flags; nonzero when a file was chosen.
int RunFileDialog(int slotId, const char* initialPath, uint32_t groupKey, uint32_t flags);
