// Walking a folder tree.
#include "engine/folders.h"

#include "platform/files.h"
#include "platform/listing.h"
#include "platform/replace.h"
#include "smf/midifile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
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

// Entries of a folder sorted at a time, and the bytes of their names at most, into one run of its
// listing: what is set aside to sort stays small however many files the folder holds.
constexpr size_t RunEntries = 4096;
constexpr size_t RunNameBytes = 65536;
// The bytes of a run's block: each freed once it has been read.
constexpr size_t RunBlockBytes = 4096;
// A coded number's bits a byte holds, and the bit that says another byte follows.
constexpr unsigned CountBits = 7;
constexpr uint8_t CountMore = 0x80;

// One entry of a folder set aside to be sorted, in 16 bytes besides its name.
struct Listed {
  uint64_t inode;  // which file it is on its device
  uint32_t nameAt;  // where its name starts in the names set aside
  uint8_t nameLength;  // its name's length (a name is at most 255 bytes)
  uint8_t kind;  // its EntryKind
  uint16_t device;  // its device's place in the listing's devices
};

// Entries of a folder in byte order, each coded as the length of the name it shares with the one
// before, the rest of its name, its kind, device and inode, in blocks read once, from the first.
struct Run {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;  // the coded entries; those read are freed
  size_t size;  // bytes coded
  size_t at;  // the next byte to read
  std::string name;  // the name of the entry read last: the run's head, while it has one
  EntryKind kind;  // the head's kind
  size_t device;  // the head's device, by its place in the listing's devices
  uint64_t inode;  // the head's inode
};

// The entries of one folder as listed: sorted runs, met smallest head first.
struct Listing {
  std::vector<uint64_t> devices;  // the devices the entries live on: one, but for what is mounted there
  std::vector<Run> runs;  // the runs with entries left
  std::vector<size_t> heads;  // the runs with a head, as a heap: the smallest head name first
  std::string names;  // the names of the entries set aside, one after another
  std::vector<Listed> aside;  // the entries heard and not yet in a run
  bool tooMany;  // an entry could not be kept: the rest is not kept
};

// One folder of the walk's own stack: the folders from the top one down to the one walked now.
struct Level {
  std::string name;  // its name in the folder above (the top one: unused)
  FileIdentity id;  // which folder it is, as listed
  HANDLE folder;  // the folder held open, or INVALID_HANDLE_VALUE while let go
  Listing listing;  // its entries not met yet, in byte order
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

// Appends a byte to a run.
void PutByte(Run* r, uint8_t byte) {
  if (r->size % RunBlockBytes == 0) r->blocks.emplace_back(new uint8_t[RunBlockBytes]);
  r->blocks.back()[r->size % RunBlockBytes] = byte;
  ++r->size;
}

// Appends a number in 7-bit pieces, the lowest first.
void PutCount(Run* r, uint64_t n) {
  for (; n >= CountMore; n >>= CountBits) PutByte(r, static_cast<uint8_t>((n & (CountMore - 1)) | CountMore));
  PutByte(r, static_cast<uint8_t>(n));
}

// The next byte of a run, its block freed once read through.
uint8_t TakeByte(Run* r) {
  const size_t i = r->at++;
  const uint8_t byte = r->blocks[i / RunBlockBytes][i % RunBlockBytes];
  if (r->at % RunBlockBytes == 0) r->blocks[i / RunBlockBytes].reset();
  return byte;
}

// Reads a number PutCount wrote.
uint64_t TakeCount(Run* r) {
  uint64_t n = 0;
  for (unsigned shift = 0;; shift += CountBits) {
    const uint8_t byte = TakeByte(r);
    n |= static_cast<uint64_t>(byte & (CountMore - 1)) << shift;
    if ((byte & CountMore) == 0) return n;
  }
}

// Reads a run's next entry as its head; false when it has none left.
bool NextHead(Run* r) {
  if (r->at == r->size) return false;
  const size_t shared = static_cast<size_t>(TakeCount(r));
  const size_t rest = static_cast<size_t>(TakeCount(r));
  r->name.resize(shared);
  for (size_t i = 0; i < rest; ++i) r->name.push_back(static_cast<char>(TakeByte(r)));
  r->kind = static_cast<EntryKind>(TakeByte(r));
  r->device = static_cast<size_t>(TakeCount(r));
  r->inode = TakeCount(r);
  return true;
}

// The name of an entry set aside.
std::string_view NameOf(const Listing& l, const Listed& e) { return std::string_view(l.names).substr(e.nameAt, e.nameLength); }

// Sorts the entries set aside into a run of their own.
void Seal(Listing* l) {
  if (l->aside.empty()) return;
  std::sort(l->aside.begin(), l->aside.end(), [l](const Listed& a, const Listed& b) { return NameOf(*l, a) < NameOf(*l, b); });
  Run r{{}, 0, 0, {}, EntryKind::File, 0, 0};
  std::string_view before;
  for (const Listed& e : l->aside) {
    const std::string_view name = NameOf(*l, e);
    size_t shared = 0;
    while (shared < name.size() && shared < before.size() && name[shared] == before[shared]) ++shared;
    PutCount(&r, shared);
    PutCount(&r, name.size() - shared);
    for (size_t i = shared; i < name.size(); ++i) PutByte(&r, static_cast<uint8_t>(name[i]));
    PutByte(&r, e.kind);
    PutCount(&r, e.device);
    PutCount(&r, e.inode);
    before = name;
  }
  l->aside.clear();
  l->names.clear();
  l->runs.push_back(std::move(r));
}

void Heard(void* context, const char* name, EntryKind kind, const FileIdentity* id) {
  // The program's own temporaries are never anyone's songs.
  if (IsReplaceTemporary(name)) return;
  Listing* l = static_cast<Listing*>(context);
  const size_t length = strlen(name);
  size_t device = 0;
  while (device < l->devices.size() && l->devices[device] != id->device) ++device;
  if (device == l->devices.size()) l->devices.push_back(id->device);
  if (length > UINT8_MAX || device > UINT16_MAX) {
    l->tooMany = true;
    return;
  }
  if (l->aside.size() == RunEntries || l->names.size() + length > RunNameBytes) Seal(l);
  if (l->aside.empty()) {
    l->aside.reserve(RunEntries);
    l->names.reserve(RunNameBytes);
  }
  l->aside.push_back(Listed{id->inode, static_cast<uint32_t>(l->names.size()), static_cast<uint8_t>(length),
                            static_cast<uint8_t>(kind), static_cast<uint16_t>(device)});
  l->names.append(name, length);
}

// Whether run a's head comes after run b's: the heap's order, smallest first.
struct HeadAfter {
  const Listing* l;  // whose runs
  bool operator()(size_t a, size_t b) const { return l->runs[a].name > l->runs[b].name; }
};

// Ends a listing heard: the entries set aside sorted into the last run, and every run's head read.
void EndListing(Listing* l) {
  Seal(l);
  std::string().swap(l->names);
  std::vector<Listed>().swap(l->aside);
  for (size_t i = 0; i < l->runs.size(); ++i)
    if (NextHead(&l->runs[i])) l->heads.push_back(i);
  std::make_heap(l->heads.begin(), l->heads.end(), HeadAfter{l});
}

// Takes the listing's next entry in byte order into *e; false once every entry is met.
bool NextEntry(Listing* l, Entry* e) {
  if (l->heads.empty()) return false;
  std::pop_heap(l->heads.begin(), l->heads.end(), HeadAfter{l});
  Run& r = l->runs[l->heads.back()];
  e->name = r.name;
  e->kind = r.kind;
  e->id = FileIdentity{l->devices[r.device], r.inode};
  if (NextHead(&r)) {
    std::push_heap(l->heads.begin(), l->heads.end(), HeadAfter{l});
  } else {
    // Its blocks are all read, and so freed.
    std::string().swap(r.name);
    l->heads.pop_back();
  }
  return true;
}

// Adds a folder opened as level of the walk, with its entries in byte order, so that a run
// repeats the same on every file system.
void Push(Walk* w, const std::string& name, const FileIdentity& id, HANDLE folder, size_t pathStart) {
  Level level = {name, id, folder, {}, pathStart, ERROR_SUCCESS};
  level.listing.tooMany = false;
  if (!ListFolderEntries(folder, Heard, &level.listing)) level.listError = GetLastError();
  else if (level.listing.tooMany) level.listError = ERROR_NOT_ENOUGH_MEMORY;
  EndListing(&level.listing);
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
    // Taken out: meeting it may grow the stack and move the level.
    Entry e;
    if (!NextEntry(&w->levels.back().listing, &e)) {
      Pop(w);
      continue;
    }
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
