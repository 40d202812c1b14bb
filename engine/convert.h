// Converting one file: all tracks merged by time into one, rescaled to a target resolution and
// written as format 0. What came of it is a value, with the status line that tells it; resolution
// snapping; file names of paths.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/file_stamp.h"
#include "platform/replace.h"

// Bits of the flag word of a conversion.
enum ConversionFlags : uint32_t {
  KeepSourceResolution = 1,  // the target is the source's own division
  ReportToListBox = 4,  // the dialog's conversions append their line to the status list
  RefuseToReplaceSource = 8,  // a copy elsewhere was asked for: a destination that turns out to be the source is refused
  NoClobber = 16,  // a destination that already exists is left as it is: the job is skipped
};

// The resolutions a typed value snaps to, in the order they are tried.
constexpr int SupportedResolutionCount = 12;
constexpr int SupportedResolutions[SupportedResolutionCount] = {48, 72, 96, 120, 144, 168, 192, 216, 240, 360, 384, 480};

// The status lines; "%s" stands for a path (the dialog shows its file name).
constexpr const char* MsgNotFound = "Error: %s does not exist.";
constexpr const char* MsgFormat2 = "Error: %s is in format 2. Quillstave does not currently support this conversion.";
constexpr const char* MsgCannotWrite =
    "Error: %s can not be written to. Please check that the file does not already exist, and is read only";
constexpr const char* MsgSuccess = "Success! %s converted sucessfully";
constexpr const char* MsgIncomplete = "Error: %s is incomplete. Quillstave does not currently support this conversion.";
constexpr const char* MsgNoDivision =
    "Error: %s has a resolution of 0. Quillstave does not currently support this conversion.";
constexpr const char* MsgTimeCode =
    "Error: %s uses time code timing, which can not be rescaled. Quillstave does not currently support this conversion.";
constexpr const char* MsgTimeRange =
    "Error: %s has event times out of range. Quillstave does not currently support this conversion.";
constexpr const char* MsgNotMidi = "Error: %s is not a MIDI file. Quillstave does not currently support this conversion.";
constexpr const char* MsgUnreadable = "Error: %s can not be read. Please check that it is a file you may read.";
constexpr const char* MsgLocked = "Error: %s is locked by another process. Please try again once it is free.";
constexpr const char* MsgChanged = "Error: %s was changed while it was converted. It was left as it is.";
constexpr const char* MsgNoMemory = "Error: %s is too large to convert with the memory available.";
constexpr const char* MsgTooLarge = "Error: %s is too large. Quillstave does not currently support this conversion.";
constexpr const char* MsgPathTooLong = "Error: %s is a path too long to be converted.";
constexpr const char* MsgSkipped = "Skipped: %s already exists and was left as it is.";

// What came of one conversion.
enum class ConversionResult : uint8_t {
  Converted,  // the output was written and took the destination's place (held: is ready to)
  Refused,  // the source cannot be converted (missing, unreadable, not a song, or one this converter cannot take)
  NotWritten,  // the destination cannot be written, or changed under the conversion; nothing of it changed
  Skipped,  // the destination already existed and was to be left as it is
};

// The outcome of one conversion: what came of it and its status line.
struct ConversionOutcome {
  ConversionResult result;  // converted, or why not
  const char* message;  // the status line's format, one of the Msg texts above; "%s" stands for the path
  const char* path;  // the path the line is about: the source, or the destination it could not write
};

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
ConversionOutcome ConvertFileHeld(const char* destination, const char* source, uint32_t target, uint32_t flags,
                                  HeldOutput* held);
// The outcome of a held conversion once its commit returned error for it.
ConversionOutcome OutcomeOfCommit(DWORD error, const char* destination, const char* source);
// Formats a status line into out (size bytes, cut to fit) with the file name of path in place of "%s";
// control characters of the name are shown escaped, so a line stays one line.
void FormatStatusLine(char* out, size_t size, const char* format, const char* path);
// As FormatStatusLine, with the whole path in place of "%s".
void FormatStatusLineWithPath(char* out, size_t size, const char* format, const char* path);
// The supported resolution nearest to a request; the lower one on a tie.
int SnapResolution(int32_t requested);
// Copies the file-name part of path (after the last "/", else "\", else ":") into dest of 260 bytes.
void FileNameFromPath(char* dest, const char* path);
