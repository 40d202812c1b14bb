// Start-up, the About box and the main dialog: initialisation, options, Browse buttons, quitting.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/window.h"

// The command line: --help and --version print; other arguments are paths for QuillstaveMain. The exit status.
int RunQuillstave(HINSTANCE instance, int argc, char** argv);
// The program: settings root, the About box, then the main dialog, given the paths as one drop, until quitting is confirmed; 0.
int QuillstaveMain(HINSTANCE instance, const std::vector<std::string>& paths = {});
// The About box's procedure: OK, Enter and the close box end it; Esc does not.
INT_PTR AboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// The main dialog's procedure: one handler per message and command.
INT_PTR MainDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Stores the options the dialog shows: the resolution and its mode, one-folder mode and its folder.
void SaveOptions(HWND dialog);
// Checks "Keep as source file" when keep is nonzero, else "Set manually to", which enables the field 1009.
void SetResolutionMode(HWND dialog, int keep);
// One-folder mode: the destination field off, the folder field and its Browse button on (and the reverse).
void SetOneDirMode(HWND dialog, int one);
// Makes a cursor the current one and the dialog class's cursor; 1.
int SetDialogCursor(HWND dialog, HCURSOR cursor);
// A text read as a decimal integer: white space, a sign, digits up to the first other character; clamped to 32 bits.
int32_t ReadDecimalText(const char* text);
