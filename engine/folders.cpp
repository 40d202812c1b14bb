// Walking a folder tree.
#include "engine/folders.h"

#include "platform/files.h"
#include "platform/listing.h"
#include "platform/replace.h"
#include "smf/midifile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The most folders a walk holds open at once: a deeper one is let go while the walk is below it,
// and opened again from the nearest one still held, so that a deep tree never uses up the
// process's open files.
constexpr size_t MostHeldFolders = 32;

// One entry of a folder, as it is met.
struct Entry {
  std::string name;  // its name
  EntryKind kind;  // what it is, links not followed
  FileIdentity id;  // which file it is
};

// One entry of a folder as its listing keeps it, in 16 bytes besides its name: a folder of many
// files costs little more than their names while the walk is in it.
struct Listed {
  uint64_t inode;  // which file it is on its device
  uint32_t nameAt;  // where its name starts in the listing's names
  uint8_t nameLength;  // its name's length (a name is at most 255 bytes)
  uint8_t kind;  // its EntryKind
  uint16_t device;  // its device's place in the listing's devices
};

// The entries of one folder as listed.
struct Listing {
  std::string names;  // every entry's name, one after another
  std::vector<uint64_t> devices;  // the devices the entries live on: one, but for what is mounted there
  std::vector<Listed> entries;  // the entries
  bool tooMany;  // the listing outgrew what an entry can locate: the rest is not kept
};

// One folder of the walk's own stack: the folders from the top one down to the one walked now.
struct Level {
  std::string name;  // its name in the folder above (the top one: unused)
  FileIdentity id;  // which folder it is, as listed
  HANDLE folder;  // the folder held open, or INVALID_HANDLE_VALUE while let go
  Listing listing;  // its entries, in byte order
  size_t next;  // the next entry to meet
  size_t pathStart;  // where its name starts in the walk's path: the length of the path above it
  DWORD listError;  // why its listing ended early, or ERROR_SUCCESS
};

}  // namespace

// The state of one walk.
struct FolderWalk {
  bool recurse;  // whether subfolders are walked too
  size_t maxPath;  // paths this long or longer are not taken
  unsigned flags;  // WalkFlags
  bool ready;  // a find is waiting to be taken: what, found, id, error
  WalkFind what;  // what the waiting find is
  std::string found;  // its path
  FileIdentity id;  // for a file, which one
  DWORD error;  // for an unlisted folder, why
  const FileIdentity* skip;  // a folder not to enter, or null
  std::set<std::pair<uint64_t, uint64_t>> entered;  // the folders entered, by device and inode
  std::vector<Level> levels;  // the folders open on the way down, the top one first
  size_t held;  // how many levels hold their folder open
  std::string top;  // the top folder's path, as given
  std::string path;  // the path of the deepest level, with its closing "/" (none for a top one given empty)
};

namespace {

typedef FolderWalk Walk;

// Keeps what the walk met for the taker of its step; a step meets one thing at most.
void Tell(Walk* w, const char* path, WalkFind what, const FileIdentity* id, DWORD error) {
  w->ready = true;
  w->what = what;
  w->found = path;
  w->id = id != nullptr ? *id : FileIdentity{0, 0};
  w->error = error;
}

void Heard(void* context, const char* name, EntryKind kind, const FileIdentity* id) {
  // The program's own temporaries are never anyone's songs.
  if (IsReplaceTemporary(name)) return;
  Listing* l = static_cast<Listing*>(context);
  const size_t length = strlen(name);
  size_t device = 0;
  while (device < l->devices.size() && l->devices[device] != id->device) ++device;
  if (device == l->devices.size()) l->devices.push_back(id->device);
  if (length > UINT8_MAX || l->names.size() + length > UINT32_MAX || device > UINT16_MAX) {
    l->tooMany = true;
    return;
  }
  l->entries.push_back(Listed{id->inode, static_cast<uint32_t>(l->names.size()), static_cast<uint8_t>(length),
                              static_cast<uint8_t>(kind), static_cast<uint16_t>(device)});
  l->names.append(name, length);
}

// The name of a listed entry.
std::string_view NameOf(const Listing& l, const Listed& e) { return std::string_view(l.names).substr(e.nameAt, e.nameLength); }

// A listed entry as it is met.
Entry EntryOf(const Listing& l, const Listed& e) {
  return Entry{std::string(NameOf(l, e)), static_cast<EntryKind>(e.kind), FileIdentity{l.devices[e.device], e.inode}};
}

// Adds a folder opened as level of the walk, with its entries in byte order, so that a run
// repeats the same on every file system.
void Push(Walk* w, const std::string& name, const FileIdentity& id, HANDLE folder, size_t pathStart) {
  Level level = {name, id, folder, {}, 0, pathStart, ERROR_SUCCESS};
  level.listing.tooMany = false;
  if (!ListFolderEntries(folder, Heard, &level.listing)) level.listError = GetLastError();
  else if (level.listing.tooMany) level.listError = ERROR_NOT_ENOUGH_MEMORY;
  const Listing& l = level.listing;
  std::sort(level.listing.entries.begin(), level.listing.entries.end(),
            [&l](const Listed& a, const Listed& b) { return NameOf(l, a) < NameOf(l, b); });
  w->entered.insert({id.device, id.inode});
  w->levels.push_back(std::move(level));
  ++w->held;
}

// Lets go of the shallowest folder held below the top one and above level below, while more are held than allowed.
void LetGo(Walk* w, size_t below) {
  for (size_t i = 1; i < below && w->held > MostHeldFolders; ++i) {
    if (w->levels[i].folder == INVALID_HANDLE_VALUE) continue;
    CloseHandle(w->levels[i].folder);
    w->levels[i].folder = INVALID_HANDLE_VALUE;
    --w->held;
  }
}

// The open folder of a level, opened again from the nearest level above it still held when it was
// let go: step by step, never through a link and only into the folders listed. Null on failure.
HANDLE FolderOf(Walk* w, size_t at) {
  size_t from = at;
  while (w->levels[from].folder == INVALID_HANDLE_VALUE) --from;  // the top level is always held
  for (size_t i = from + 1; i <= at; ++i) {
    Level& level = w->levels[i];
    level.folder = OpenFolderBelow(w->levels[i - 1].folder, level.name.c_str(), &level.id);
    if (level.folder == INVALID_HANDLE_VALUE) return nullptr;
    ++w->held;
    LetGo(w, i);
  }
  return w->levels[at].folder;
}

// Leaves the deepest level, its entries all met.
void Pop(Walk* w) {
  Level& level = w->levels.back();
  if (level.folder != INVALID_HANDLE_VALUE) {
    CloseHandle(level.folder);
    --w->held;
  }
  const DWORD error = level.listError;
  const size_t pathStart = level.pathStart;
  w->levels.pop_back();
  // What could not be listed is told once what could be is met.
  if (error != ERROR_SUCCESS) {
    const std::string folder = w->levels.empty() ? w->top : w->path.substr(0, w->path.size() - 1);
    Tell(w, folder.c_str(), WalkFind::Unlisted, nullptr, error);
  }
  w->path.resize(pathStart);
}

// Whether a file begins as a song does, by the reader's rule.
bool BeginsAsSong(HANDLE folder, const Entry& e) {
  uint8_t head[SongTagBytes] = {};
  uint64_t size = 0;
  const int done = folder != nullptr ? ReadFileHeadBelow(folder, e.name.c_str(), &e.id, head, sizeof head, &size) : -1;
  return done > 0 && LooksLikeSong(head, static_cast<uint32_t>(done), size) != 0;
}

// Goes down into a folder listed in the deepest level.
void Descend(Walk* w, const std::string& path, const Entry& e) {
  if (w->skip != nullptr && IsSameFile(&e.id, w->skip)) return;
  if (w->entered.count({e.id.device, e.id.inode}) != 0) return;
  HANDLE parent = FolderOf(w, w->levels.size() - 1);
  HANDLE folder = parent != nullptr ? OpenFolderBelow(parent, e.name.c_str(), &e.id) : INVALID_HANDLE_VALUE;
  if (folder == INVALID_HANDLE_VALUE) return Tell(w, path.c_str(), WalkFind::Unlisted, nullptr, GetLastError());
  const size_t pathStart = w->path.size();
  w->path = path + "/";
  Push(w, e.name, e.id, folder, pathStart);
  LetGo(w, w->levels.size() - 1);
}

void Meet(Walk* w, const Entry& e) {
  const bool songsOnly = (w->flags & WalkSongsOnly) != 0;
  const std::string path = w->path + e.name;
  // A link could lead out of the tree, or round it many times over; a link to a file is taken only when named.
  if ((songsOnly && e.name[0] == '.') || e.kind == EntryKind::Link) {
    if (songsOnly) Tell(w, path.c_str(), WalkFind::PassedOver, nullptr, ERROR_SUCCESS);
    return;
  }
  if (path.size() >= w->maxPath) return Tell(w, path.c_str(), WalkFind::TooLong, nullptr, ERROR_SUCCESS);
  if (e.kind == EntryKind::Folder) {
    if (w->recurse) Descend(w, path, e);
    return;
  }
  if (songsOnly && (e.kind != EntryKind::File ||
                    !(HasSongName(e.name.c_str()) || BeginsAsSong(FolderOf(w, w->levels.size() - 1), e))))
    return Tell(w, path.c_str(), WalkFind::PassedOver, nullptr, ERROR_SUCCESS);
  Tell(w, path.c_str(), WalkFind::File, &e.id, ERROR_SUCCESS);
}

}  // namespace

FolderWalk* StartWalk(const char* folder, int recurse, size_t maxPath, unsigned flags, const FileIdentity* skip) {
  Walk* w = new Walk{recurse != 0, maxPath, flags, false, WalkFind::File, {}, {0, 0}, ERROR_SUCCESS, skip, {}, {}, 0, folder, folder};
  FileIdentity id;
  HANDLE top = OpenFolder(folder, &id);
  if (top == INVALID_HANDLE_VALUE) {
    Tell(w, folder, WalkFind::Unlisted, nullptr, GetLastError());
    return w;
  }
  if (skip != nullptr && IsSameFile(&id, skip)) {
    CloseHandle(top);
    return w;
  }
  if (!w->path.empty() && w->path.back() != '/') w->path += '/';
  Push(w, std::string(), id, top, 0);
  return w;
}

int NextWalkStep(FolderWalk* w, WalkStep* step) {
  // Depth first on the walk's own stack, so that the depth of a tree costs no depth of calls.
  while (!w->ready && !w->levels.empty()) {
    Level& level = w->levels.back();
    if (level.next == level.listing.entries.size()) {
      Pop(w);
      continue;
    }
    // Taken out: meeting it may grow the stack and move the level.
    const Entry e = EntryOf(level.listing, level.listing.entries[level.next++]);
    Meet(w, e);
  }
  if (!w->ready) return 0;
  w->ready = false;
  *step = WalkStep{w->what, w->found.c_str(), w->id, w->error};
  return 1;
}

void EndWalk(FolderWalk* w) {
  for (Level& level : w->levels)
    if (level.folder != INVALID_HANDLE_VALUE) CloseHandle(level.folder);
  delete w;
}

void WalkFolder(const char* folder, int recurse, size_t maxPath, unsigned flags, FolderVisitor visit, void* context,
                const FileIdentity* skip) {
  FolderWalk* w = StartWalk(folder, recurse, maxPath, flags, skip);
  WalkStep step;
  while (NextWalkStep(w, &step)) visit(context, step.path, step.what, step.what == WalkFind::File ? &step.id : nullptr, step.error);
  EndWalk(w);
}

bool HasSongName(const char* name) {
  const char* dot = strrchr(name, '.');
  if (dot == nullptr) return false;
  static const char* const endings[] = {".mid", ".midi", ".kar", ".smf", ".rmi"};
  for (const char* ending : endings)
    if (strcasecmp(dot, ending) == 0) return true;
  return false;
}
