// The batch run of "Convert Files": every entry of the list, last to first, with one status line each.
#pragma once
#include <cstdint>

#include "platform/window.h"

// Converts the whole list with the options the dialog shows now.
INT_PTR RunBatchConversion(HWND dialog);
