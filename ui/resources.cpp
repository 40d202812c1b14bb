// The resource script: dialog templates and icons.
#include "ui/resources.h"

#include "ui/pictures.h"

namespace {

constexpr DWORD DialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
constexpr DWORD EditStyle = WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
constexpr DWORD Label = SS_LEFT | WS_GROUP;
constexpr ControlKind Push = ControlKind::PushButton;

// In layout order, which is the tab order: each group top to bottom, left to right, then the lists and Close.
const ControlTemplate MainControls[] = {
    {IDC_STATIC, ControlKind::GroupBox, 0, "MIDI Filenames", 135, 7, 221, 63, 0, nullptr},
    {IDC_STATIC, ControlKind::Text, Label, "Source", 141, 19, 24, 8, 0, nullptr},
    {IDC_SOURCE, ControlKind::Edit, EditStyle, "", 184, 16, 114, 14, 0, "Source"},
    {IDC_BROWSE_SOURCE, Push, WS_TABSTOP, "Browse", 301, 16, 50, 14, 0, "Browse for the source"},
    {IDC_STATIC, ControlKind::Text, Label, "Destination:", 141, 37, 38, 8, 0, nullptr},
    {IDC_DESTINATION, ControlKind::Edit, EditStyle, "", 184, 34, 114, 14, 0, "Destination"},
    {IDC_BROWSE_DESTINATION, Push, WS_TABSTOP, "Browse", 301, 34, 50, 14, 0, "Browse for the destination"},
    {IDC_ADD, Push, WS_TABSTOP, "&Add To List", 139, 52, 50, 14, 0, nullptr},
    {IDC_MODIFY, Push, WS_TABSTOP, "&Modify Item", 193, 52, 50, 14, 0, nullptr},
    {IDC_DELETE, Push, WS_TABSTOP, "&Delete Item", 247, 52, 50, 14, 0, nullptr},
    {IDC_CLEAR, Push, WS_TABSTOP, "&Clear List", 301, 52, 50, 14, 0, nullptr},
    {IDC_STATIC, ControlKind::GroupBox, 0, "Options", 135, 72, 221, 74, 0, nullptr},
    {IDC_STATIC, ControlKind::Text, Label, "PQN", 142, 83, 16, 8, 0, nullptr},
    {IDC_STATIC, ControlKind::Text, Label, "(MIDI timing)", 143, 94, 40, 8, 0, nullptr},
    // The two radio buttons are one group, ended by the field: one tab stop, the arrow keys between them.
    {IDC_KEEP_RESOLUTION, ControlKind::RadioButton, WS_GROUP | WS_TABSTOP, "Keep as source file", 187, 83, 76, 10, 0, nullptr},
    {IDC_SET_RESOLUTION, ControlKind::RadioButton, 0, "Set manually to", 187, 95, 64, 10, 0, nullptr},
    {IDC_RESOLUTION, ControlKind::Edit, EditStyle | WS_GROUP, "", 252, 94, 31, 14, 0, "Resolution"},
    {IDC_ONE_FOLDER, ControlKind::CheckBox, WS_TABSTOP, "Copy all new MIDI files into new directory:", 141, 115, 147, 10, 0, nullptr},
    {IDC_FOLDER, ControlKind::Edit, EditStyle, "", 184, 127, 114, 14, 0, "Output folder"},
    {IDC_BROWSE_FOLDER, Push, WS_TABSTOP, "Browse", 301, 128, 50, 14, 0, "Browse for the output folder"},
    {IDC_CONVERT, Push, WS_TABSTOP, "Convert Files", 284, 150, 72, 19, 0, nullptr},
    {IDC_CONVERSION_LIST, ControlKind::ListBox, WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY | LBS_SORT | LBS_NOINTEGRALHEIGHT,
     "", 7, 7, 126, 197, 0, "Conversion list"},
    {IDC_STATIC, ControlKind::Text, Label, "Status:", 139, 162, 23, 8, 0, nullptr},
    {IDC_STATUS_LIST, ControlKind::ListBox,
     WS_BORDER | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | LBS_NOTIFY | LBS_NOSEL | LBS_NOINTEGRALHEIGHT, "", 137, 172, 219, 32, 0, "Status"},
    {IDCANCEL, Push, WS_TABSTOP, "Close", 306, 208, 50, 14, 0, nullptr},
};

const ControlTemplate AboutControls[] = {
    {IDOK, ControlKind::DefPushButton, WS_TABSTOP, "OK", 129, 74, 50, 14, 0, nullptr},
    {IDC_STATIC, ControlKind::Text, SS_CENTER | SS_SUNKEN | WS_GROUP,
     "\nQuillstave\nVersion " QS_VERSION "\nEvery track of a song merged into one,\nat the resolution your instrument reads.", 7, 7, 172,
     59, 0, nullptr},
    {IDC_STATIC, ControlKind::Icon, 0, "", 16, 14, 20, 20, IDI_ABOUT_LEFT, "Quillstave icon"},
    {IDC_STATIC, ControlKind::Icon, 0, "", 151, 14, 20, 20, IDI_ABOUT_RIGHT, "An octave of piano keys"},
};

const DialogTemplate MainDialog = {IDD_MAIN, DialogStyle, "Dialog", 363, 229, 8, "MS Sans Serif",
                                   MainControls, static_cast<int>(sizeof MainControls / sizeof MainControls[0])};
const DialogTemplate AboutDialog = {IDD_ABOUT, DialogStyle, "About...", 186, 95, 8, "MS Sans Serif",
                                    AboutControls, static_cast<int>(sizeof AboutControls / sizeof AboutControls[0])};

// The icons at the size the dialogs show them, drawn once from the pictures; larger sizes are drawn on demand.
constexpr int IconSize = 32;

// An icon's pixels.
struct Painted {
  uint32_t pixels[IconSize * IconSize];  // 0xAARRGGBB, row by row
};

Painted Paint(int id) {
  Painted p{};
  DrawPicture(id, IconSize, p.pixels);
  return p;
}

const Painted MainPicture = Paint(IDI_MAIN);
const Painted RightPicture = Paint(IDI_ABOUT_RIGHT);

const IconResource MainIcon = {IDI_MAIN, IconSize, IconSize, 256, MainPicture.pixels, DrawPicture};
// The About box's left icon is the program's own picture: its pixels are the main icon's.
const IconResource LeftIcon = {IDI_ABOUT_LEFT, IconSize, IconSize, 16, MainPicture.pixels, DrawPicture};
const IconResource RightIcon = {IDI_ABOUT_RIGHT, IconSize, IconSize, 16, RightPicture.pixels, DrawPicture};

const DialogTemplate* const Dialogs[] = {&MainDialog, &AboutDialog};
const IconResource* const Icons[] = {&MainIcon, &LeftIcon, &RightIcon};

}  // namespace

const ModuleResources QuillstaveResources = {Dialogs, 2, Icons, 3};
