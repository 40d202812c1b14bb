// What every backend of the Open and Save dialogs does with the user's choice.
#include "platform/commdlg.h"

#include <cstring>

BOOL StoreChosenFile(OPENFILENAMEA* record, const char* path) {
  const size_t n = strlen(path);
  if (record->lpstrFile == nullptr || n + 1 > record->nMaxFile) return FALSE;
  memcpy(record->lpstrFile, path, n + 1);
  const char* slash = strrchr(path, '/');
  const size_t name = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
  const char* dot = strrchr(path + name, '.');
  record->nFileOffset = static_cast<WORD>(name);
  record->nFileExtension = static_cast<WORD>(dot != nullptr ? static_cast<size_t>(dot - path) + 1 : n);
  return TRUE;
}
