// Converting one file: all tracks merged by time into one, rescaled to a target resolution and
// written as format 0; one status line per conversion; resolution snapping; file names of paths.
#pragma once
#include <cstdint>

#include "platform/window.h"

// Bits of the flag word passed to ConvertMidiFile.
enum ConversionFlags : uint32_t {
  KeepSourceResolution = 1,  // the target is the source's own division
  ReportToListBox = 4,  // status lines go to the status list box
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

// Converts source into destination; always 1. *converted (when given) is 1 only when the output was written.
int ConvertMidiFile(const char* destination, const char* source, uint32_t target, uint32_t flags, HWND statusList,
                    int* converted = nullptr);
// Formats a status line with the file name of path in place of "%s" and appends it when ReportToListBox is set.
void ReportStatus(uint32_t flags, HWND statusList, const char* format, const char* path);
// The supported resolution nearest to a request; the lower one on a tie.
int SnapResolution(int32_t requested);
// Copies the file-name part of path (after the last "/", else "\", else ":") into dest of 260 bytes.
void FileNameFromPath(char* dest, const char* path);
