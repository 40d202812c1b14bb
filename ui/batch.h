// The batch run of "Convert Files": every entry of the list, last to first, with one status line each.
#pragma once
#include <cstdint>

#include "platform/window.h"

// What the main dialog hands the run besides what the list and the folder controls show.
struct BatchSettings {
  bool keepResolution;  // "Keep as source file": every file keeps its own resolution
  int32_t resolution;  // the resolution typed, as read; snapped to a supported one
  int (*setCursor)(HWND dialog, HCURSOR cursor);  // shows the wait cursor during the run, the arrow after
};

// Converts the whole list with the options the dialog shows now.
INT_PTR RunBatchConversion(HWND dialog, const BatchSettings* settings);
