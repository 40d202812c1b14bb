// Walking a folder tree the way a dropped folder is taken: every file, depth first, in the
// order the file system yields entries, never entering a folder it is already inside.
#pragma once
#include <cstddef>

// Called for each file found, with its full path; the walk goes on whatever it returns.
typedef void (*FolderVisitor)(void* context, const char* path);

// Visits the files of folder (and, with recurse, of all its subfolders). Paths of maxPath bytes or more are skipped.
void WalkFolder(const char* folder, int recurse, size_t maxPath, FolderVisitor visit, void* context);
