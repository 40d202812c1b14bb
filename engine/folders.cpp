// Walking a folder tree.
#include "engine/folders.h"

#include "platform/files.h"
#include "platform/replace.h"
#include "smf/midifile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// One entry of a folder, as listed.
struct Entry {
  std::string name;  // its name
  DWORD attributes;  // as the search gave them
  FileIdentity id;  // which file it is
};

// The state of one walk.
struct Walk {
  bool recurse;  // whether subfolders are walked too
  size_t maxPath;  // paths this long or longer are not taken
  unsigned flags;  // WalkFlags
  FolderVisitor visit;  // hears what is met
  void* context;  // for visit
  const FileIdentity* skip;  // a folder not to enter, or null
  std::set<std::pair<uint64_t, uint64_t>> entered;  // the folders entered, by device and inode
};

// Whether a file begins as a song does, by the reader's rule.
bool BeginsAsSong(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  uint8_t head[SongTagBytes] = {};
  DWORD done = 0, high = 0;
  const DWORD low = GetFileSize(h, &high);
  ReadFile(h, head, sizeof head, &done, nullptr);
  CloseHandle(h);
  return LooksLikeSong(head, done, uint64_t{high} << 32 | low) != 0;
}

void Visit(Walk* w, const std::string& folder, const FileIdentity* id);

void Meet(Walk* w, const std::string& path, const Entry& e) {
  const bool songsOnly = (w->flags & WalkSongsOnly) != 0;
  const bool folder = (e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool link = (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  const bool nothing = link && (e.attributes & FILE_ATTRIBUTE_DEVICE) != 0;  // a dangling link
  // A link to a folder could lead out of the tree, or round it many times over.
  if ((songsOnly && e.name[0] == '.') || (folder && link) || nothing) {
    if (songsOnly) w->visit(w->context, path.c_str(), WalkFind::PassedOver, nullptr, ERROR_SUCCESS);
    return;
  }
  if (path.size() >= w->maxPath) return w->visit(w->context, path.c_str(), WalkFind::TooLong, nullptr, ERROR_SUCCESS);
  if (folder) {
    if (w->recurse) Visit(w, path, &e.id);
    return;
  }
  if (songsOnly && ((e.attributes & FILE_ATTRIBUTE_DEVICE) != 0 || !(HasSongName(e.name.c_str()) || BeginsAsSong(path.c_str()))))
    return w->visit(w->context, path.c_str(), WalkFind::PassedOver, nullptr, ERROR_SUCCESS);
  w->visit(w->context, path.c_str(), WalkFind::File, &e.id, ERROR_SUCCESS);
}

void Visit(Walk* w, const std::string& folder, const FileIdentity* id) {
  FileIdentity self = {0, 0};
  if (id == nullptr && GetFileIdentityA(folder.c_str(), &self)) id = &self;
  if (id != nullptr) {
    if (w->skip != nullptr && id->device == w->skip->device && id->inode == w->skip->inode) return;
    if (!w->entered.insert({id->device, id->inode}).second) return;
  }
  std::vector<Entry> entries;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "/*.*").c_str(), &found);
  DWORD error = search == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_NO_MORE_FILES;
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (strcmp(found.cFileName, ".") == 0 || strcmp(found.cFileName, "..") == 0 || IsReplaceTemporary(found.cFileName)) continue;
      entries.push_back({found.cFileName, found.dwFileAttributes, {found.fileDevice, found.fileIndex}});
    } while (FindNextFileA(search, &found));
    error = GetLastError();
    FindClose(search);
  }
  // Byte order, so that a run repeats the same on every file system.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  for (const Entry& e : entries) Meet(w, prefix + e.name, e);
  if (error != ERROR_NO_MORE_FILES) w->visit(w->context, folder.c_str(), WalkFind::Unlisted, nullptr, error);
}

}  // namespace

void WalkFolder(const char* folder, int recurse, size_t maxPath, unsigned flags, FolderVisitor visit, void* context,
                const FileIdentity* skip) {
  Walk w = {recurse != 0, maxPath, flags, visit, context, skip, {}};
  Visit(&w, folder, nullptr);
}

bool HasSongName(const char* name) {
  const char* dot = strrchr(name, '.');
  if (dot == nullptr) return false;
  static const char* const endings[] = {".mid", ".midi", ".kar", ".smf", ".rmi"};
  for (const char* ending : endings)
    if (strcasecmp(dot, ending) == 0) return true;
  return false;
}
