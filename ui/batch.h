// The batch run of "Convert Files": every entry of the list, last to first, with one status line each.
#pragma once
#include <cstdint>

#include "platform/window.h"

// Converts one file and, with ReportToListBox in flags, appends its status line to the status list; always 1.
int ConvertMidiFile(const char* destination, const char* source, uint32_t target, uint32_t flags, HWND statusList);
// Formats a status line with the file name of path in place of "%s" and appends it when ReportToListBox is set.
void ReportStatus(uint32_t flags, HWND statusList, const char* format, const char* path);

// Converts the whole list with the options the dialog shows now.
INT_PTR RunBatchConversion(HWND dialog);
