// Walking a folder tree: entries in byte order at each level, depth first on the walk's own stack
// (any depth the path limit allows), never through a link (as find -type f: a link is passed over)
// and never into one folder twice. Each folder is opened by descriptor beneath the one it was listed
// in, and only while it is the folder listed; the program's own temporaries are passed over. What
// cannot be listed or named is told, not skipped in silence.
#pragma once
#include <cstddef>

#include "platform/files.h"

// What a walk met.
enum class WalkFind {
  File,  // a file to take
  Unlisted,  // a folder that could not be listed, or is another since it was (the error tells why): its files are unknown
  TooLong,  // an entry whose path would be maxPath bytes or more
  PassedOver,  // an entry not taken: a link, hidden, not a song, not a file (told only with WalkSongsOnly)
};

// How a walk chooses.
enum WalkFlags : unsigned {
  WalkSongsOnly = 1,  // take regular files named as songs are (.mid, .midi, .kar, .smf, .rmi, any case) or
                      // beginning as one does; pass over hidden names and everything else
};

// Called for what the walk meets, with its path; for a file, which file it is as listed; for an unlisted folder, why.
typedef void (*FolderVisitor)(void* context, const char* path, WalkFind what, const FileIdentity* id, DWORD error);

// One thing a walk met.
struct WalkStep {
  WalkFind what;  // what it is
  const char* path;  // its path, until the walk's next step
  FileIdentity id;  // for a file, which file it is as listed
  DWORD error;  // for an unlisted folder, why
};

struct FolderWalk;

// Walks folder (with recurse, its subfolders too). A folder met by its identity in skip is neither entered nor told.
void WalkFolder(const char* folder, int recurse, size_t maxPath, unsigned flags, FolderVisitor visit, void* context,
                const FileIdentity* skip = nullptr);
// Starts the same walk, to be taken one step at a time, so that what it meets can be used as it is met.
FolderWalk* StartWalk(const char* folder, int recurse, size_t maxPath, unsigned flags, const FileIdentity* skip = nullptr);
// The walk's next find into *step and 1, or 0 once it has met everything.
int NextWalkStep(FolderWalk* walk, WalkStep* step);
// Ends a walk, done or not.
void EndWalk(FolderWalk* walk);
// Whether a name is one a song file goes by (.mid, .midi, .kar, .smf, .rmi, in any case).
bool HasSongName(const char* name);
