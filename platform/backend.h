// What a backend provides to the dialog manager: each backend (headless, Qt) defines these, and
// the program links exactly one of them.
#pragma once
#include <string>

#include "platform/window_types.h"

// Connects to the display before the first dialog; false, the reason said, when there is none.
bool BackendOpenDisplay();
// A dialog and its controls exist and hold their first state.
void BackendDialogCreated(HWND dialog);
// A window's state changed (text, check, enabled, entries, selection, caption, focus).
void BackendWindowChanged(HWND window);
// A dialog is about to be destroyed.
void BackendDialogDestroyed(HWND dialog);
// Runs input for a modal dialog until it has ended, delivering posted messages as they come.
void BackendRunModal(HWND dialog);
// A message was posted: the loop should deliver it soon.
void BackendMessagePosted();
// Handles a request to stop that came while the loop did not run (see HandleStopRequests).
void BackendHandleStopRequests();
// Shows a message box; IDOK or IDCANCEL.
int BackendMessageBox(HWND owner, const char* text, const char* caption, UINT type);
// Sounds a system sound.
void BackendBeep(UINT type);
// The current cursor changed.
void BackendCursorChanged(HCURSOR cursor);
// Asks for a folder; true with its path when one was chosen.
bool BackendBrowseForFolder(HWND owner, const char* title, UINT flags, std::string* path);
