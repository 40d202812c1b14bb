// Walking a folder tree.
#include "engine/folders.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace {

// A folder being walked, linked to the one that contains it.
struct Ancestor {
  FileIdentity id;  // which folder it is, links followed
  const Ancestor* parent;  // the folder it lies in, or null at the top
};

bool IsAncestor(const Ancestor* chain, const FileIdentity& id) {
  for (; chain != nullptr; chain = chain->parent) {
    if (chain->id.device == id.device && chain->id.inode == id.inode) return true;
  }
  return false;
}

void Walk(const char* folder, int recurse, size_t maxPath, FolderVisitor visit, void* context, const Ancestor* parent) {
  Ancestor self{{0, 0}, parent};
  if (!GetFileIdentityA(folder, &self.id) || IsAncestor(parent, self.id)) return;  // a link back up: a loop
  const size_t room = strlen(folder) + MAX_PATH + 2;
  char* path = static_cast<char*>(malloc(room));
  if (path == nullptr) return;
  snprintf(path, room, "%s/*.*", folder);
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(path, &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (isFolder && (strcmp(found.cFileName, ".") == 0 || strcmp(found.cFileName, "..") == 0)) continue;
      int n = snprintf(path, room, "%s/%s", folder, found.cFileName);
      // A path cut to fit would name another file: it is skipped instead.
      if (n < 0 || static_cast<size_t>(n) >= maxPath) continue;
      if (!isFolder) visit(context, path);
      else if (recurse) Walk(path, recurse, maxPath, visit, context, &self);
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  free(path);
}

}  // namespace

void WalkFolder(const char* folder, int recurse, size_t maxPath, FolderVisitor visit, void* context) {
  Walk(folder, recurse, maxPath, visit, context, nullptr);
}
