// The Qt 6 window backend: what the dialog manager keeps, shown in real windows.
#pragma once
#include "platform/window.h"

class QWidget;

// The widget that shows a window (a dialog or one of its controls), or null.
QWidget* QtWidgetOf(HWND window);
// Shows a dialog made with CreateDialogParamA, as a modal run would (tests and screenshots).
void QtShowDialog(HWND dialog);
