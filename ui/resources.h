// Resource and control ids shared by the resource script and the dialog code.
#pragma once
#include "platform/window.h"

// Dialog templates.
constexpr int IDD_MAIN = 101;
constexpr int IDD_ABOUT = 129;

// Icons.
constexpr int IDI_MAIN = 100;  // the main dialog's window icon, 256 colours
constexpr int IDI_ABOUT_RIGHT = 106;  // the About box's right icon, an octave of keys
constexpr int IDI_ABOUT_LEFT = 107;  // the About box's left icon, the program's own

// Controls of the main dialog (IDCANCEL, 2, is its "Close" button).
constexpr int IDC_CONVERSION_LIST = 1000;
constexpr int IDC_STATUS_LIST = 1001;
constexpr int IDC_CONVERT = 1002;
constexpr int IDC_BROWSE_SOURCE = 1003;
constexpr int IDC_SOURCE = 1004;
constexpr int IDC_BROWSE_DESTINATION = 1005;
constexpr int IDC_KEEP_RESOLUTION = 1006;
constexpr int IDC_SET_RESOLUTION = 1007;
constexpr int IDC_DESTINATION = 1008;
constexpr int IDC_RESOLUTION = 1009;
constexpr int IDC_ONE_FOLDER = 1010;
constexpr int IDC_BROWSE_FOLDER = 1011;
constexpr int IDC_FOLDER = 1012;
constexpr int IDC_ADD = 1013;
constexpr int IDC_MODIFY = 1014;
constexpr int IDC_DELETE = 1015;
constexpr int IDC_CLEAR = 1016;

// The program's resources: its instance handle points here.
extern const ModuleResources QuillstaveResources;
