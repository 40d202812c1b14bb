// Safe replacement of files: a temporary beside the target, made durable, then put in its place.
#pragma once
#include "platform/file_stamp.h"
#include "platform/types.h"

struct BehindFlush;

// How a replacement treats the file its content was made from.
enum ReplaceFlags : unsigned {
  ReplaceTargetIsSource = 1,  // the target is the source: held from now, replaced only if it is unchanged at commit
  ReplaceRefuseSource = 2,  // the target must not turn out to be the source (a copy elsewhere was asked for)
  ReplaceNewOnly = 4,  // an existing target is left as it is: the commit fails with ERROR_FILE_EXISTS
};

// How long a kept save's name may be: a file name's limit.
constexpr int KeptNameSize = 256;

// Safe replacement of a file: the new content goes to a temporary file of the target's folder, with
// no name (or a name unique to the job where the file system has no anonymous files), locked from
// its creation until after it took the target's place. Commit makes the content durable, then
// links it under the target's name or, for an existing target, swaps it with the target, and
// flushes the folder. The folder is opened once, at begin, and every later step works inside it.
// Without a folder to stay beneath, links are followed to the real target, whose permissions are
// kept; beneath one, no link is followed on the way, and a link in the target's place is replaced
// itself. Failure at any step, or a target that changed, leaves the target as it was.
struct ReplaceFile {
  HANDLE temp;  // the temporary file, open for writing
  FileStamp tempStamp;  // the temporary's identity: the target's once committed
  HANDLE targetLock;  // an existing target held and locked from begin to commit, or INVALID_HANDLE_VALUE
  FileStamp source;  // the file the content was made from (all zero: none)
  unsigned flags;  // ReplaceFlags
  unsigned newMode;  // permissions of a new target (0: the usual ones)
  int folder;  // the target's folder, open from begin until the record is finished, else -1
  bool beneath;  // the target was opened beneath a folder: no link under its name is followed
  char* target;  // the path that will be replaced, links followed where known; owned
  char tempName[64];  // the temporary's name in the target's folder once it has one, else empty
  char replacedName[64];  // the name the replaced file took in the swap, until it is removed, else empty
  char keptName[KeptNameSize];  // after ERROR_SAVE_KEPT, the name in the target's folder that a save found there was kept under
  BehindFlush* behind;  // a flush of the temporary run behind its writes, handed over with it, or null; ended before the content takes a name
};
// Why a commit refused an existing target it met: decides whether it may be replaced.
typedef bool (*ReplaceCheck)(void* context, int index, const FileStamp* target);
// Makes room at once for count files of replacements open together, so that threads opening them
// never wait, one doubling at a time, for the table of open files to grow; a failure leaves it to grow so.
void ReserveReplacementFiles(int count);
// Makes the missing folders of path, which must lie below root (an existing folder), each below
// the last: no link is followed on the way, and each folder made is flushed in its parent. FALSE
// with ERROR_ACCESS_DENIED for a step that is a link or not a folder, else the failing call's error.
BOOL MakeFoldersBeneath(const char* root, const char* path);
// Opens the temporary in the target's folder, which must exist. Beneath a folder (null: none), the
// target must lie below it, and every step there is opened without following links; else a link is
// followed now, to the folder of the file it names. Only with ReplaceTargetIsSource is the target
// held and checked against source now; otherwise it is met at commit.
BOOL BeginReplaceFile(ReplaceFile* replace, const char* path, unsigned newMode = 0, const FileStamp* source = nullptr,
                      unsigned flags = 0, const char* beneath = nullptr);
// Starts writing a range of the temporary to the disk without waiting, unless its commit will flush
// the whole file system anyway (many replacements are open at once).
void StartFlushingReplacement(const ReplaceFile* replace, uint64_t offset, uint64_t count);
// Puts one replacement in place at once; FALSE (GetLastError) when it could not, the target as it was.
BOOL CommitReplaceFile(ReplaceFile* replace);
// Puts replacements in place together: their content made durable first (one flush per file system),
// then each linked or swapped in, then each folder flushed once. errors[i] receives ERROR_SUCCESS or
// why the ith failed: ERROR_FILE_CHANGED for a target that changed since begin, ERROR_ALREADY_EXISTS
// for one that check (may be null) refused (check sees every existing entry met, links included),
// ERROR_SAVE_KEPT for a target changed meanwhile whose save could not be put back (the new content
// took its name; the save is kept under keptName), ERROR_NOT_DURABLE for a file put in place whose
// folder could not be flushed, else the failing call's error. Every record is finished.
void CommitReplaceFiles(ReplaceFile* const* list, int count, ReplaceCheck check, void* context, DWORD* errors);
// The first step of CommitReplaceFiles on its own, so that one group's content can be flushed while
// another group is put in place: makes each content durable; errors[i] as there.
void FlushReplacements(ReplaceFile* const* list, int count, DWORD* errors);
// The second step, after FlushReplacements with the same errors: links or swaps in, in order, each
// replacement whose content is durable.
void PutReplacements(ReplaceFile* const* list, int count, ReplaceCheck check, void* context, DWORD* errors);
// The last step, after PutReplacements with the same errors (another group may be put in place
// meanwhile): flushes each folder once and finishes every record.
void FinishReplacements(ReplaceFile* const* list, int count, DWORD* errors);
// Whether a name is one that replacements give their temporaries, which walks pass over.
bool IsReplaceTemporary(const char* name);
// Removes from a folder the temporaries of runs that died: those no live process holds locked.
// Beneath a folder (null or empty: none) it is reached as a replacement's would be, through no link.
// Replacements do so once per folder and process by themselves.
void SweepTemporaries(const char* folder, const char* beneath = nullptr);
// Drops the temporary; the target stays untouched. Safe on a finished record.
void AbortReplaceFile(ReplaceFile* replace);
