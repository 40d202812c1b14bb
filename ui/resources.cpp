// The resource script: dialog templates and icons.
#include "ui/resources.h"

#include <cmath>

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
     "\nQuillstave\nVersion 1.00\nEvery track of a song merged into one,\nat the resolution your instrument reads.", 7, 7, 172,
     59, 0, nullptr},
    {IDC_STATIC, ControlKind::Icon, 0, "", 16, 14, 20, 20, IDI_ABOUT_LEFT, nullptr},
    {IDC_STATIC, ControlKind::Icon, 0, "", 151, 14, 20, 20, IDI_ABOUT_RIGHT, nullptr},
};

const DialogTemplate MainDialog = {IDD_MAIN, DialogStyle, "Dialog", 363, 229, 8, "MS Sans Serif",
                                   MainControls, static_cast<int>(sizeof MainControls / sizeof MainControls[0])};
const DialogTemplate AboutDialog = {IDD_ABOUT, DialogStyle, "About...", 186, 95, 8, "MS Sans Serif",
                                    AboutControls, static_cast<int>(sizeof AboutControls / sizeof AboutControls[0])};

// Icons are drawn by the program: a few shapes on a 32 x 32 canvas.
constexpr int IconSize = 32;

// A canvas with a drawing palette.
struct Canvas {
  uint32_t pixels[IconSize * IconSize];  // 0xAARRGGBB, row by row
  void Set(int x, int y, uint32_t c) {
    if (x >= 0 && y >= 0 && x < IconSize && y < IconSize) pixels[y * IconSize + x] = c;
  }
  void Rect(int x0, int y0, int x1, int y1, uint32_t c) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) Set(x, y, c);
  }
  void Ellipse(double cx, double cy, double rx, double ry, double tilt, uint32_t c) {
    for (int y = 0; y < IconSize; ++y)
      for (int x = 0; x < IconSize; ++x) {
        double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
        double u = dx * std::cos(tilt) + dy * std::sin(tilt), v = -dx * std::sin(tilt) + dy * std::cos(tilt);
        if (u * u / (rx * rx) + v * v / (ry * ry) <= 1.0) Set(x, y, c);
      }
  }
  void Line(double x0, double y0, double x1, double y1, double width, uint32_t c) {
    for (int y = 0; y < IconSize; ++y)
      for (int x = 0; x < IconSize; ++x) {
        double px = x + 0.5, py = y + 0.5, vx = x1 - x0, vy = y1 - y0;
        double t = std::fmax(0.0, std::fmin(1.0, ((px - x0) * vx + (py - y0) * vy) / (vx * vx + vy * vy)));
        double ex = px - (x0 + t * vx), ey = py - (y0 + t * vy);
        if (ex * ex + ey * ey <= width * width / 4) Set(x, y, c);
      }
  }
};

// The window icon: a note on a stave with a quill across it, on a night-blue tile.
void DrawMain(Canvas* k) {
  const uint32_t tile = 0xFF1D3557, line = 0xFFF1FAEE, note = 0xFFF4A261, quill = 0xFFE9ECEF, nib = 0xFF457B9D;
  k->Rect(1, 1, 30, 30, tile);
  for (int c : {1, 30}) {
    k->Set(c, 1, 0);
    k->Set(c, 30, 0);
  }
  for (int i = 0; i < 5; ++i) k->Rect(3, 9 + 3 * i, 28, 9 + 3 * i, line);
  k->Ellipse(11, 20.5, 3.2, 2.2, -0.4, note);
  k->Rect(13, 8, 14, 20, note);
  k->Line(13.5, 8, 18, 11, 2, note);
  k->Line(27, 3, 17, 26, 3.5, quill);
  k->Line(17.6, 24.5, 16.2, 28.5, 1.2, nib);
}

// The About box's left icon: a pair of beamed notes.
void DrawNotes(Canvas* k) {
  const uint32_t ink = 0xFF000080, accent = 0xFF008080;
  k->Ellipse(9, 24, 4, 3, -0.4, ink);
  k->Ellipse(23, 21, 4, 3, -0.4, ink);
  k->Rect(12, 6, 13, 24, ink);
  k->Rect(26, 3, 27, 21, ink);
  k->Line(12.5, 7, 26.5, 4, 3, accent);
}

// The About box's right icon: an octave of keys.
void DrawKeys(Canvas* k) {
  const uint32_t white = 0xFFFFFFFF, black = 0xFF000000, frame = 0xFF808080;
  k->Rect(2, 6, 29, 26, frame);
  for (int i = 0; i < 7; ++i) k->Rect(3 + 4 * i, 7, 5 + 4 * i, 25, white);
  for (int i : {0, 1, 3, 4, 5}) k->Rect(5 + 4 * i, 7, 7 + 4 * i, 17, black);
}

Canvas Painted(void (*draw)(Canvas*)) {
  Canvas k{};
  draw(&k);
  return k;
}

const Canvas MainPicture = Painted(DrawMain);
const Canvas NotesPicture = Painted(DrawNotes);
const Canvas KeysPicture = Painted(DrawKeys);

const IconResource MainIcon = {IDI_MAIN, IconSize, IconSize, 256, MainPicture.pixels};
const IconResource LeftIcon = {IDI_ABOUT_LEFT, IconSize, IconSize, 16, NotesPicture.pixels};
const IconResource RightIcon = {IDI_ABOUT_RIGHT, IconSize, IconSize, 16, KeysPicture.pixels};

const DialogTemplate* const Dialogs[] = {&MainDialog, &AboutDialog};
const IconResource* const Icons[] = {&MainIcon, &LeftIcon, &RightIcon};

}  // namespace

const ModuleResources QuillstaveResources = {Dialogs, 2, Icons, 3};
