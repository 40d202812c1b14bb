// Converting one file: all tracks merged by time into one, rescaled to a target resolution and
// written as format 0. What came of it is a value, with the status line that tells it; resolution
// snapping; file names of paths.
#pragma once
#include <cstddef>
#include <cstdint>

// Bits of the flag word of a conversion.
enum ConversionFlags : uint32_t {
  KeepSourceResolution = 1,  // the target is the source's own division
  ReportToListBox = 4,  // the dialog's conversions append their line to the status list
};

// The resolutions a typed value snaps to, in the order they are tried.
constexpr int SupportedResolutionCount = 12;
constexpr int SupportedResolutions[SupportedResolutionCount] = {48, 72, 96, 120, 144, 168, 192, 216, 240, 360, 384, 480};

// The status lines; "%s" stands for a file name.
constexpr const char* MsgNotFound = "Error: %s does not exist.";
constexpr const char* MsgFormat2 = "Error: %s is in format 2. Quillstave does not currently support this conversion.";
constexpr const char* MsgCannotWrite =
    "Error: %s can not be written to. Please check that the file does not already exist, and is read only";
constexpr const char* MsgSuccess = "Success! %s converted sucessfully";
constexpr const char* MsgIncomplete = "Error: %s is incomplete. Quillstave does not currently support this conversion.";
constexpr const char* MsgTooManyTracks =
    "Error: %s has more than 256 tracks. Quillstave does not currently support this conversion.";
constexpr const char* MsgNoDivision =
    "Error: %s has a resolution of 0. Quillstave does not currently support this conversion.";
constexpr const char* MsgTimeCode =
    "Error: %s uses time code timing, which can not be rescaled. Quillstave does not currently support this conversion.";
constexpr const char* MsgTimeRange =
    "Error: %s has event times out of range. Quillstave does not currently support this conversion.";

// What came of one conversion.
enum class ConversionResult : uint8_t {
  Converted,  // the output was written and took the destination's place
  Refused,  // the source cannot be converted (missing, not a song, or one this converter cannot take)
  NotWritten,  // the destination cannot be written; nothing of it changed
};

// The outcome of one conversion: what came of it and its status line.
struct ConversionOutcome {
  ConversionResult result;  // converted, or why not
  const char* message;  // the status line's format, one of the Msg texts above; "%s" stands for the path
  const char* path;  // the path the line is about: the source, or the destination it could not write
};

// Converts source into destination (the same path replaces the source) at target, or at the source's
// own resolution with KeepSourceResolution.
ConversionOutcome ConvertFile(const char* destination, const char* source, uint32_t target, uint32_t flags);
// Formats a status line into out (size bytes, cut to fit) with the file name of path in place of "%s".
void FormatStatusLine(char* out, size_t size, const char* format, const char* path);
// The supported resolution nearest to a request; the lower one on a tie.
int SnapResolution(int32_t requested);
// Copies the file-name part of path (after the last "/", else "\", else ":") into dest of 260 bytes.
void FileNameFromPath(char* dest, const char* path);
