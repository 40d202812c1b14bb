// Converting one file: all tracks merged by time into one, rescaled to a target resolution and
// written as format 0. What came of it is a value, with the reason whose status line tells it; resolution
// snapping; file names of paths.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/file_stamp.h"
#include "platform/replace.h"

// Bits of the flag word of a conversion besides the file layer's own: ReplaceNewOnly (a destination
// that already exists is left as it is: the job is skipped) and ReplaceRefuseSource (a copy elsewhere
// was asked for: a destination that turns out to be the source is refused) are passed down as they are.
constexpr uint32_t KeepSourceResolution = 0x100;  // the target is the source's own division
constexpr uint32_t DryRun = 0x200;  // nothing is written: the source is read and measured, and the outcome tells what would be done

// The resolutions a typed value snaps to, in the order they are tried.
constexpr int SupportedResolutionCount = 12;
constexpr int SupportedResolutions[SupportedResolutionCount] = {48, 72, 96, 120, 144, 168, 192, 216, 240, 360, 384, 480};

// What came of one conversion.
enum class ConversionResult : uint8_t {
  Converted,  // the output was written and took the destination's place (held: is ready to)
  Refused,  // the source cannot be converted (missing, unreadable, not a song, or one this converter cannot take)
  NotWritten,  // the destination cannot be written, or changed under the conversion; nothing of it changed
  Skipped,  // the destination already existed and was to be left as it is
};

// Why it came to that: each reason has one status line (MessageOf).
enum class ConversionReason : uint8_t {
  Converted,  // the output is in place
  Skipped,  // the destination exists and was left as it is
  NotFound,  // the source does not exist
  Format2,  // a song of format 2 or above
  CannotWrite,  // the destination cannot be written
  Incomplete,  // the song ends before its data does
  NoDivision,  // a resolution of 0
  TimeCode,  // time code timing, which cannot be rescaled
  TimeRange,  // event times out of range
  NotMidi,  // not a song at all
  Unreadable,  // the source cannot be read
  Locked,  // the source or the destination is held by another of our processes
  Changed,  // the source or destination changed under the conversion
  NoMemory,  // too large for the memory available
  TooLarge,  // too large for any memory
  PathTooLong,  // a path too long to be converted
  DiskFull,  // the destination's disk (or the user's quota there) is full
  TooManyFiles,  // this process holds as many files open as it may
  NotDurable,  // the output took its place, but its folder could not be flushed: the name may not last
  SaveKept,  // a save made during the conversion could not be put back: the output took the name, the save has another
  Collision,  // an earlier job of the run writes the same destination
  WouldConvert,  // a dry run: the source would be converted
};
constexpr int ConversionReasonCount = 22;

// The outcome of one conversion: what came of it, why, and the files its status line is about.
struct ConversionOutcome {
  ConversionResult result;  // converted, or why not
  ConversionReason reason;  // which status line tells it
  const char* path;  // the path the line is about: the source, or the destination it could not write
  const char* more[2] = {nullptr, nullptr};  // the further paths of a line naming more than one, in its order
};

struct SongFigures;

// A converted file whose output is written but not yet in place.
struct HeldOutput {
  ReplaceFile replace;  // the finished replacement, to be committed or aborted
  FileStamp source;  // the source as it was read
};

// Converts source into destination (the same path replaces the source) at target, or at the source's
// own resolution with KeepSourceResolution; the output is in place when this returns.
ConversionOutcome ConvertFile(const char* destination, const char* source, uint32_t target, uint32_t flags);
// As ConvertFile, but a written output is left in *held for the caller to put in place (CommitReplaceFiles),
// alone or with others; its outcome says Converted only once committed (OutcomeOfCommit).
// beneath: the folder the destination must stay below, or null; figures, when given, receive the
// report's figures of the song (see engine/report.h); listed, when given, is the file a walk found
// under the source's path: another opened there now is refused as changed, and nothing is written.
ConversionOutcome ConvertFileHeld(const char* destination, const char* source, uint32_t target, uint32_t flags,
                                  HeldOutput* held, const char* beneath = nullptr, SongFigures* figures = nullptr,
                                  const FileIdentity* listed = nullptr);
// The outcome of a held conversion once its commit returned error for it; kept is the path a save
// was kept under (ERROR_SAVE_KEPT), else null.
ConversionOutcome OutcomeOfCommit(DWORD error, const char* destination, const char* source, const char* kept = nullptr);
// The path of a save kept under name in a destination's folder, into out (size bytes, cut to fit).
void KeptPathOf(char* out, size_t size, const char* destination, const char* name);
// The status line's format of a reason; its first "%s" stands for the path the line is about, any
// further one for the outcome's further paths.
const char* MessageOf(ConversionReason reason);
// The word naming a result in a report: converted, refused, not written, skipped.
const char* ResultWordOf(ConversionResult result);
// Formats an outcome's status line into out (size bytes, cut to fit) with the file names of its
// paths; control characters of a name are shown escaped, so a line stays one line.
void FormatStatusLine(char* out, size_t size, const ConversionOutcome* outcome);
// As FormatStatusLine, with the whole paths.
void FormatStatusLineWithPath(char* out, size_t size, const ConversionOutcome* outcome);
// Copies text into out (size bytes, cut to fit) escaped as the status lines show a path.
void EscapeForLine(char* out, size_t size, const char* text);
// The supported resolution nearest to a request; the lower one on a tie.
int SnapResolution(int32_t requested);
// Copies the file-name part of path (after the last "/", else "\", else ":") into dest of 260 bytes.
void FileNameFromPath(char* dest, const char* path);
