// The Qt window on Qt's offscreen platform, on a screen of 1280 x 900 pixels at the scale the
// test is run with: layout, keyboard, screen readers, clicks, typing, drops, icons and stopping.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QScreen>
#include <QStyleOption>
#include <QSvgRenderer>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <csignal>
#include <cstdio>
#include <set>

#include "platform/qt/qtbackend.h"
#include "platform/syscalls.h"
#include "platform/shell.h"
#include "platform/window_state.h"
#include "settings/store.h"
#include "taborder.h"
#include "testutil.h"
#include "ui/maindlg.h"
#include "ui/pictures.h"
#include "ui/resources.h"

namespace {

// The argument that makes this program the child of the stop test.
constexpr const char* StoppableProgramFlag = "--stoppable-program";
constexpr const char* IconName = QS_APP_ID;

// Whether a kind of control is one a user can reach.
bool Reachable(HWND c) { return c->kind != ControlKind::Text && c->kind != ControlKind::GroupBox && c->kind != ControlKind::Icon; }

// A picture drawn by the program at size x size.
QImage Drawn(int id, int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  EXPECT_EQ(DrawPicture(id, size, reinterpret_cast<uint32_t*>(image.bits())), 1);
  return image;
}

// Whether two pictures are the same, premultiplied as the window system keeps them.
bool Same(const QImage& a, const QImage& b) {
  return a.convertToFormat(QImage::Format_ARGB32_Premultiplied) == b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// The mean difference of two pictures' channels, premultiplied, from 0 to 255.
double MeanDifference(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied), y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (x.size() != y.size()) return 255;
  double total = 0;
  for (int row = 0; row < x.height(); ++row)
    for (int col = 0; col < x.width(); ++col) {
      const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
      total += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) + std::abs(qAlpha(p) - qAlpha(q));
    }
  return total / (4.0 * x.width() * x.height());
}

// A colour's relative luminance, from 0 (black) to 1 (white).
double Luminance(QColor c) {
  auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

// The contrast of two colours, from 1 (the same) to 21 (black and white).
double Contrast(QColor a, QColor b) {
  const double x = Luminance(a), y = Luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The most contrast any pixel of a check box's or radio button's indicator has with the window.
double IndicatorContrast(QAbstractButton* button) {
  QStyleOptionButton option;
  option.initFrom(button);
  const bool radio = qobject_cast<QRadioButton*>(button) != nullptr;
  const QRect at = button->style()->subElementRect(radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator, &option, button);
  const QImage shown = button->grab(at).toImage();
  const QColor window = button->palette().color(QPalette::Window);
  double most = 1;
  for (int y = 0; y < shown.height(); ++y)
    for (int x = 0; x < shown.width(); ++x) most = std::max(most, Contrast(shown.pixelColor(x, y), window));
  return most;
}

// The value of a key of a desktop entry's main group, or empty.
std::string EntryValue(const std::string& entry, const std::string& key) {
  size_t at = entry.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 2;
  return entry.substr(at, entry.find('\n', at) - at);
}

// The palette a dark desktop theme gives Qt's own style.
QPalette DarkPalette() {
  QPalette dark;
  const QColor window(0x35, 0x35, 0x35), base(0x2a, 0x2a, 0x2a), text(0xf0, 0xf0, 0xf0), off(0x80, 0x80, 0x80);
  dark.setColor(QPalette::Window, window);
  dark.setColor(QPalette::WindowText, text);
  dark.setColor(QPalette::Base, base);
  dark.setColor(QPalette::AlternateBase, window);
  dark.setColor(QPalette::Text, text);
  dark.setColor(QPalette::Button, window);
  dark.setColor(QPalette::ButtonText, text);
  dark.setColor(QPalette::Light, window.lighter(150));
  dark.setColor(QPalette::Midlight, window.lighter(125));
  dark.setColor(QPalette::Mid, window.darker(125));
  dark.setColor(QPalette::Dark, window.darker(150));
  dark.setColor(QPalette::Shadow, Qt::black);
  dark.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::ToolTipBase, base);
  dark.setColor(QPalette::ToolTipText, text);
  dark.setColor(QPalette::PlaceholderText, off);
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    dark.setColor(QPalette::Disabled, role, off);
  return dark;
}

// The application's palette for a scope: a light or a dark theme.
struct Theme {
  const QPalette normal = QApplication::palette();  // restored at the end
  explicit Theme(bool dark) {
    if (dark) QApplication::setPalette(DarkPalette());
  }
  ~Theme() { QApplication::setPalette(normal); }
};

class QtWindow : public testing::Test {
 protected:
  TempDir config, files;
  HWND dialog = nullptr;
  void SetUp() override {
    SetRegistryFolder(config.path.c_str());
    SetSettingsRoot("SOFTWARE\\Kestrelwyn\\Quillstave");
  }
  void TearDown() override {
    if (IsWindow(dialog)) DestroyWindow(dialog);
    QApplication::processEvents();
    SetRegistryFolder(nullptr);
  }
  HWND Open(int id, DLGPROC proc) {
    dialog = CreateDialogParamA(&QuillstaveResources, id, nullptr, proc, 0);
    QtShowDialog(dialog);
    EXPECT_TRUE(QTest::qWaitForWindowActive(QtWidgetOf(dialog)));
    return dialog;
  }
  template <typename T>
  T* Widget(int id) {
    return dynamic_cast<T*>(QtWidgetOf(GetDlgItem(dialog, id)));
  }
  std::vector<std::string> Entries(int id) {
    std::vector<std::string> out;
    for (const ListEntry& e : GetDlgItem(dialog, id)->entries) out.push_back(e.text);
    return out;
  }
};

// Every control of the open dialog is shown inside it with its caption whole, and the dialog lies on its screen.
void ExpectShownWhole(HWND dialog) {
  QWidget* frame = QtWidgetOf(dialog);
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->isVisible());
  const QRect screen = frame->screen()->availableGeometry();
  EXPECT_TRUE(screen.contains(frame->frameGeometry())) << "the dialog lies on the screen";
  ASSERT_EQ(dialog->children.size(), static_cast<size_t>(GetDialogTemplate(dialog)->controlCount));
  for (HWND c : dialog->children) {
    QWidget* w = QtWidgetOf(c);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible()) << c->text;
    EXPECT_TRUE(frame->rect().contains(w->geometry())) << c->text << " lies inside the dialog";
    if (c->text.empty() || c->kind == ControlKind::Edit) continue;
    QFontMetrics fm(w->font());
    int widest = 0;
    for (const QString& line : QString::fromStdString(c->text).remove('&').split('\n')) widest = std::max(widest, fm.horizontalAdvance(line));
    int indicator = c->kind == ControlKind::CheckBox || c->kind == ControlKind::RadioButton ? fm.height() : 0;
    EXPECT_LE(widest + indicator, w->width()) << c->text << " is not clipped";
  }
}

TEST_F(QtWindow, EveryControlShownWithItsCaptionWhole) {
  for (int id : {IDD_MAIN, IDD_ABOUT}) {
    Open(id, id == IDD_MAIN ? MainDialogProc : AboutDialogProc);
    ExpectShownWhole(dialog);
    DestroyWindow(dialog);
  }
}

TEST_F(QtWindow, BothDialogsFitTheScreenWithALargeFont) {
  const QFont normal = QApplication::font();
  QFont large = normal;
  large.setPointSizeF(16);
  QApplication::setFont(large);
  for (int id : {IDD_MAIN, IDD_ABOUT}) {
    Open(id, id == IDD_MAIN ? MainDialogProc : AboutDialogProc);
    SCOPED_TRACE(id);
    ExpectShownWhole(dialog);
    QWidget* frame = QtWidgetOf(dialog);
    if (frame->font().pointSizeF() < large.pointSizeF()) {
      const QSize room = frame->screen()->availableGeometry().size();
      EXPECT_TRUE(frame->width() * 10 >= room.width() * 8 || frame->height() * 10 >= room.height() * 8)
          << "shrunk no further than it must: " << frame->width() << "x" << frame->height();
    }
    DestroyWindow(dialog);
  }
  QApplication::setFont(normal);
}

TEST_F(QtWindow, ClicksKeysAndTypingReachTheDialog) {
  Open(IDD_MAIN, MainDialogProc);
  QLineEdit* source = Widget<QLineEdit>(IDC_SOURCE);
  QTest::mouseClick(source, Qt::LeftButton);
  QTest::keyClicks(source, "/music/song.mid");
  char text[MAX_PATH];
  GetDlgItemTextA(dialog, IDC_SOURCE, text, sizeof text);
  EXPECT_STREQ(text, "/music/song.mid");
  QTest::mouseClick(Widget<QPushButton>(IDC_ADD), Qt::LeftButton);
  EXPECT_EQ(Entries(IDC_CONVERSION_LIST), std::vector<std::string>{"song.mid"});
  EXPECT_EQ(Widget<QListWidget>(IDC_CONVERSION_LIST)->count(), 1) << "the widget shows the manager's entries";
  EXPECT_EQ(Widget<QPushButton>(IDC_ADD)->shortcut(), QKeySequence(Qt::ALT | Qt::Key_A)) << "the &Add mnemonic is bound";
  QTest::keyClick(Widget<QPushButton>(IDC_ADD), Qt::Key_Space);
  EXPECT_EQ(Entries(IDC_CONVERSION_LIST).size(), 2u) << "Space on a focused button clicks it";

  QTest::mouseClick(Widget<QWidget>(IDC_SET_RESOLUTION), Qt::LeftButton);
  EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_SET_RESOLUTION), BST_CHECKED);
  EXPECT_TRUE(Widget<QWidget>(IDC_RESOLUTION)->isEnabled());
  EXPECT_EQ(Widget<QLineEdit>(IDC_RESOLUTION)->selectedText(), "384") << "the field's text is selected";

  source->setFocus();
  QTest::keyClicks(source, "x");
  QListWidget* list = Widget<QListWidget>(IDC_CONVERSION_LIST);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
  GetDlgItemTextA(dialog, IDC_SOURCE, text, sizeof text);
  EXPECT_STREQ(text, "/music/song.mid") << "selecting an entry refills the field";
  EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_CONVERSION_LIST, LB_GETCURSEL, 0, 0), 0);

  QTest::keyClick(source, Qt::Key_Return);
  EXPECT_TRUE(IsWindow(dialog)) << "Enter in a field does nothing";
}

TEST_F(QtWindow, DroppedFilesAndFoldersArriveInOrder) {
  mkdir((files / "folder").c_str(), 0755);
  WriteBytes(files / "folder/inner.mid", {});
  WriteBytes(files / "a.mid", {});
  WriteBytes(files / "b.mid", {});
  Open(IDD_MAIN, MainDialogProc);
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(files / "a.mid")), QUrl::fromLocalFile(QString::fromStdString(files / "b.mid")),
                QUrl::fromLocalFile(QString::fromStdString(files / "folder"))});
  QWidget* frame = QtWidgetOf(dialog);
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(frame, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(frame, &drop);
  EXPECT_EQ(Entries(IDC_CONVERSION_LIST), (std::vector<std::string>{"inner.mid", "b.mid", "a.mid"}));
  // The widget shows what the manager holds after changes anywhere in the list.
  SendDlgItemMessageA(dialog, IDC_CONVERSION_LIST, LB_DELETESTRING, 1, 0);
  SendDlgItemMessageA(dialog, IDC_CONVERSION_LIST, LB_INSERTSTRING, 0, reinterpret_cast<LPARAM>("first.mid"));
  QListWidget* list = Widget<QListWidget>(IDC_CONVERSION_LIST);
  std::vector<std::string> shown;
  for (int i = 0; i < list->count(); ++i) shown.push_back(list->item(i)->text().toStdString());
  EXPECT_EQ(shown, (std::vector<std::string>{"first.mid", "inner.mid", "a.mid"}));

  DragAcceptFiles(dialog, FALSE);
  QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(frame, &refused);
  EXPECT_FALSE(refused.isAccepted()) << "no drops once the dialog stops accepting them";
}

// The line a run reports for a song of a long name can be scrolled to, whole, however short the
// lines before it.
TEST_F(QtWindow, LongStatusLinesScrollSideways) {
  Open(IDD_MAIN, MainDialogProc);
  QListWidget* list = Widget<QListWidget>(IDC_STATUS_LIST);
  SendDlgItemMessageA(dialog, IDC_STATUS_LIST, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("short"));
  QApplication::processEvents();
  const std::string song = files / (std::string(200, 'x') + " the end of a long name.mid");
  SetDlgItemTextA(dialog, IDC_SOURCE, song.c_str());
  QTest::mouseClick(Widget<QPushButton>(IDC_ADD), Qt::LeftButton);
  const int before = list->count();
  QTest::mouseClick(Widget<QPushButton>(IDC_CONVERT), Qt::LeftButton);
  QTRY_VERIFY(list->count() > before && QApplication::overrideCursor() == nullptr);
  QApplication::processEvents();
  const QList<QListWidgetItem*> found = list->findItems("the end of a long name", Qt::MatchContains);
  ASSERT_EQ(found.size(), 1);
  QListWidgetItem* last = found[0];
  QScrollBar* bar = list->horizontalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the list scrolls sideways";
  bar->setValue(bar->maximum());
  const QRect row = list->visualItemRect(last);
  const int lineWidth = QFontMetrics(list->font()).horizontalAdvance(last->text());
  EXPECT_GE(row.width(), lineWidth) << "the row is as wide as its line";
  EXPECT_LE(row.left() + lineWidth, list->viewport()->width() + 8) << "scrolled to its end, the line's end is in view";
}

// A run's lines come faster than the list is painted during it; once it ends, the list shows its last line.
TEST_F(QtWindow, AfterARunTheStatusListShowsItsLastLine) {
  constexpr int Songs = 40;
  for (int i = 0; i < Songs; ++i) WriteBytes(files / ("song" + std::to_string(i) + ".mid"), {});
  Open(IDD_MAIN, MainDialogProc);
  const std::string folder = files.path;
  ASSERT_EQ(UserDropFiles(dialog, {folder.c_str()}), 1);
  ASSERT_EQ(Entries(IDC_CONVERSION_LIST).size(), static_cast<size_t>(Songs));
  QListWidget* list = Widget<QListWidget>(IDC_STATUS_LIST);
  QTest::mouseClick(Widget<QPushButton>(IDC_CONVERT), Qt::LeftButton);
  ASSERT_EQ(QApplication::overrideCursor(), nullptr) << "the run has ended";
  ASSERT_GT(list->count(), Songs);
  // Looked at before any event is processed: what the run's end left on the screen.
  QScrollBar* bar = list->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0) << "more lines than the list shows";
  EXPECT_EQ(bar->value(), bar->maximum());
  const QRect last = list->visualItemRect(list->item(list->count() - 1));
  EXPECT_GE(last.top(), 0) << "the last line is in view";
  EXPECT_LE(last.bottom(), list->viewport()->rect().bottom()) << "the last line is in view";
}

// A dropped folder of 20,000 songs is laid out a few times as the list grows, never once per
// entry, and the list then shows every entry with the last one selected.
TEST_F(QtWindow, ALargeFolderIsLaidOutAFewTimesAsItFills) {
  constexpr int Songs = 20000;
  constexpr int MostLayouts = 32;  // one each time the list grows by half, and the last
  const std::string folder = files / "collection";
  mkdir(folder.c_str(), 0755);
  for (int i = 0; i < Songs; ++i) close(open((folder + "/song" + std::to_string(i) + ".mid").c_str(), O_CREAT | O_WRONLY, 0644));
  Open(IDD_MAIN, MainDialogProc);
  QListWidget* list = Widget<QListWidget>(IDC_CONVERSION_LIST);
  // Each layout of the list sets its scroll bar's range anew, and a list that grew has a new range.
  int layouts = 0;
  QObject::connect(list->verticalScrollBar(), &QScrollBar::rangeChanged, [&layouts] { ++layouts; });
  ASSERT_EQ(UserDropFiles(dialog, {folder.c_str()}), 1);
  QApplication::processEvents();  // a layout put off until the list is next shown
  EXPECT_LE(layouts, MostLayouts);
  EXPECT_GE(layouts, 1);
  EXPECT_EQ(list->count(), Songs);
  EXPECT_EQ(list->currentRow(), Songs - 1);
  EXPECT_EQ(list->item(Songs - 1)->text().toStdString(), Entries(IDC_CONVERSION_LIST).back());
}

// Writes both dialogs as pictures for review.
TEST_F(QtWindow, Screenshots) {
  mkdir(QS_SCREENSHOTS, 0755);
  // One set of pictures at each scale the tests run at: main.png, main@2x.png, ...
  const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
  const QString suffix = scale == "1" ? QString() : "@" + scale + "x";
  Open(IDD_ABOUT, AboutDialogProc);
  EXPECT_TRUE(QtWidgetOf(dialog)->grab().save(QS_SCREENSHOTS "/about" + suffix + ".png"));
  DestroyWindow(dialog);
  Open(IDD_MAIN, MainDialogProc);
  SendDlgItemMessageA(dialog, IDC_STATUS_LIST, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Success! song.mid converted sucessfully"));
  EXPECT_TRUE(QtWidgetOf(dialog)->grab().save(QS_SCREENSHOTS "/main" + suffix + ".png"));
  DestroyWindow(dialog);
  Theme dark(true);
  Open(IDD_MAIN, MainDialogProc);
  EXPECT_TRUE(QtWidgetOf(dialog)->grab().save(QS_SCREENSHOTS "/main-dark" + suffix + ".png"));
}

TEST_F(QtWindow, KeyboardFollowsTheLayoutInTheWindow) {
  Open(IDD_MAIN, MainDialogProc);
  EXPECT_EQ(QApplication::focusWidget(), Widget<QWidget>(IDC_SOURCE)) << "the keyboard starts on the source field";
  for (int id : FirstTabOrder) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Widget<QWidget>(id)) << id;
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, id)) << "the manager and the window agree";
  }
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(QApplication::focusWidget(), Widget<QWidget>(IDCANCEL)) << "Shift+Tab goes back";
  for (int i = 0; i < 5; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
  ASSERT_EQ(QApplication::focusWidget(), Widget<QWidget>(IDC_KEEP_RESOLUTION));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_SET_RESOLUTION), BST_CHECKED) << "the arrow key chose the other button";
  EXPECT_TRUE(Widget<QAbstractButton>(IDC_SET_RESOLUTION)->isChecked());
  EXPECT_FALSE(Widget<QAbstractButton>(IDC_KEEP_RESOLUTION)->isChecked());
  EXPECT_EQ(QApplication::focusWidget(), Widget<QWidget>(IDC_SET_RESOLUTION));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), Widget<QWidget>(IDC_RESOLUTION)) << "the field, on now, is the next stop";
  QTest::keyClicks(QApplication::focusWidget(), "96");
  char text[MAX_PATH];
  GetDlgItemTextA(dialog, IDC_RESOLUTION, text, sizeof text);
  EXPECT_STREQ(text, "96") << "typing replaced the selected text";
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
  EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_SET_RESOLUTION), BST_CHECKED) << "in a field the arrow keys move the cursor";
}

// Tabbing shows at every stop where the keyboard is: the control looks different with the focus.
TEST_F(QtWindow, TheFocusShowsAtEveryStopInLightAndDarkThemes) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark theme" : "light theme");
    Theme theme(dark);
    Open(IDD_MAIN, MainDialogProc);
    for (int id : FirstTabOrder) {
      QWidget* w = Widget<QWidget>(id);
      const QImage before = w->grab().toImage();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      ASSERT_EQ(QApplication::focusWidget(), w) << id;
      EXPECT_FALSE(Same(before, w->grab().toImage())) << id << " shows the focus";
    }
    DestroyWindow(dialog);
    // The About box's one stop: Tab stays on OK, and shows it there.
    Open(IDD_ABOUT, AboutDialogProc);
    QWidget* ok = Widget<QWidget>(IDOK);
    ASSERT_EQ(QApplication::focusWidget(), ok);
    const QImage before = ok->grab().toImage();
    QTest::keyClick(ok, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), ok);
    EXPECT_FALSE(Same(before, ok->grab().toImage())) << "OK shows the focus";
    DestroyWindow(dialog);
  }
}

// The check box and the radio buttons, checked or not, stand out from the window as much as a
// control must (three to one), in a dark theme as in a light one.
TEST_F(QtWindow, CheckBoxesAndRadioButtonsStandOutInLightAndDarkThemes) {
  constexpr double LeastContrast = 3.0;
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark theme" : "light theme");
    Theme theme(dark);
    Open(IDD_MAIN, MainDialogProc);
    for (int id : {IDC_KEEP_RESOLUTION, IDC_SET_RESOLUTION, IDC_ONE_FOLDER})
      EXPECT_GE(IndicatorContrast(Widget<QAbstractButton>(id)), LeastContrast) << id;
    DestroyWindow(dialog);
  }
}

// Screen readers hear which label goes with which field, the two resolution buttons as one group,
// the About box's pictures by name and its text from its first word.
TEST_F(QtWindow, ScreenReadersHearLabelsGroupsAndPictures) {
  Open(IDD_MAIN, MainDialogProc);
  auto accessible = [this](int id) { return QAccessible::queryAccessibleInterface(QtWidgetOf(GetDlgItem(dialog, id))); };
  const std::pair<int, const char*> labelled[] = {{IDC_SOURCE, "Source"},
                                                  {IDC_DESTINATION, "Destination:"},
                                                  {IDC_RESOLUTION, "Set manually to"},
                                                  {IDC_FOLDER, "Copy all new MIDI files into new directory:"}};
  for (const auto& [id, label] : labelled) {
    QAccessibleInterface* field = accessible(id);
    QStringList labels;
    for (const auto& [other, relation] : field->relations(QAccessible::Label)) {
      labels << other->text(QAccessible::Name);
      bool back = false;  // the label names the field as the one it labels
      for (const auto& [of, inverse] : other->relations(QAccessible::Labelled)) back = back || of->object() == field->object();
      EXPECT_TRUE(back) << label;
    }
    EXPECT_EQ(labels, QStringList{label}) << id;
  }
  QAccessibleInterface* keep = accessible(IDC_KEEP_RESOLUTION);
  QAccessibleInterface* group = keep->parent();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->role(), QAccessible::Grouping);
  EXPECT_EQ(group->text(QAccessible::Name), "PQN (MIDI timing)");
  EXPECT_EQ(accessible(IDC_SET_RESOLUTION)->parent()->object(), group->object()) << "both buttons in the one group";
  EXPECT_EQ(group->childCount(), 2) << "and nothing else";
  QStringList groupLabels;
  for (const auto& [other, relation] : group->relations(QAccessible::Label)) groupLabels << other->text(QAccessible::Name);
  EXPECT_EQ(groupLabels, (QStringList{"PQN", "(MIDI timing)"}));
  DestroyWindow(dialog);

  Open(IDD_ABOUT, AboutDialogProc);
  std::set<QString> pictures;
  for (HWND c : dialog->children) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(QtWidgetOf(c));
    const QString name = a->text(QAccessible::Name);
    if (c->kind == ControlKind::Icon) {
      EXPECT_EQ(a->role(), QAccessible::Graphic);
      EXPECT_FALSE(name.isEmpty()) << "a picture has a name";
      pictures.insert(name);
    } else if (c->kind == ControlKind::Text) {
      EXPECT_TRUE(name.startsWith("Quillstave\nVersion ")) << name.toStdString();
    }
  }
  EXPECT_EQ(pictures.size(), 2u) << "each picture its own name";
}

// The window's class (Qt's application name) is the one the desktop entry names, and it names the
// entry as its desktop file, so that docks show the window under the launcher's icon.
TEST_F(QtWindow, TheWindowNamesItsDesktopEntry) {
  Open(IDD_MAIN, MainDialogProc);
  const std::string entry = ReadText(QS_DESKTOP_ENTRY);
  ASSERT_NE(entry, "");
  EXPECT_EQ(QCoreApplication::applicationName().toStdString(), EntryValue(entry, "StartupWMClass"));
  EXPECT_EQ(QGuiApplication::desktopFileName(), QS_APP_ID);
}

TEST_F(QtWindow, ScreenReadersHearANameAndTheRightRoleForEveryControl) {
  for (int id : {IDD_MAIN, IDD_ABOUT}) {
    Open(id, id == IDD_MAIN ? MainDialogProc : AboutDialogProc);
    std::set<QString> names;
    for (HWND c : dialog->children) {
      if (!Reachable(c)) continue;
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(QtWidgetOf(c));
      ASSERT_NE(a, nullptr);
      const QString name = a->text(QAccessible::Name);
      EXPECT_FALSE(name.isEmpty()) << c->id;
      EXPECT_TRUE(names.insert(name).second) << name.toStdString() << " names one control only";
      const QAccessible::Role role = c->kind == ControlKind::RadioButton ? QAccessible::RadioButton
                                     : c->kind == ControlKind::CheckBox  ? QAccessible::CheckBox
                                     : c->kind == ControlKind::Edit      ? QAccessible::EditableText
                                     : c->kind == ControlKind::ListBox   ? QAccessible::List
                                                                         : QAccessible::Button;
      EXPECT_EQ(a->role(), role) << name.toStdString();
    }
    if (id == IDD_MAIN) {
      const std::pair<int, const char*> named[] = {
          {IDC_SOURCE, "Source"}, {IDC_DESTINATION, "Destination"}, {IDC_FOLDER, "Output folder"}, {IDC_RESOLUTION, "Resolution"},
          {IDC_CONVERSION_LIST, "Conversion list"}, {IDC_STATUS_LIST, "Status"}, {IDC_BROWSE_SOURCE, "Browse for the source"},
          {IDC_BROWSE_DESTINATION, "Browse for the destination"}, {IDC_BROWSE_FOLDER, "Browse for the output folder"},
          {IDC_ADD, "Add To List"}, {IDC_SET_RESOLUTION, "Set manually to"}};
      for (const auto& [control, name] : named)
        EXPECT_EQ(QAccessible::queryAccessibleInterface(QtWidgetOf(GetDlgItem(dialog, control)))->text(QAccessible::Name), name);
      QAccessibleInterface* keep = QAccessible::queryAccessibleInterface(Widget<QWidget>(IDC_KEEP_RESOLUTION));
      EXPECT_TRUE(keep->state().checkable && keep->state().checked) << "the chosen button is heard as checked";
    }
    DestroyWindow(dialog);
  }
}

TEST_F(QtWindow, OpenDialogShowsMidiSongsInAnyCase) {
  Open(IDD_MAIN, MainDialogProc);
  QStringList filters;
  QTimer::singleShot(0, [&] {
    auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (chooser == nullptr) return;
    filters = chooser->nameFilters();
    chooser->reject();
  });
  QTest::mouseClick(Widget<QPushButton>(IDC_BROWSE_SOURCE), Qt::LeftButton);
  ASSERT_EQ(filters.size(), 2) << "MIDI files, then every file";
  const QString midi = filters[0];
  const QStringList patterns = midi.mid(midi.indexOf('(') + 1).chopped(1).split(' ');
  // Matched case by case, as the platform's own file chooser may match them.
  auto shown = [&](const QString& name) {
    for (const QString& p : patterns)
      if (QRegularExpression::fromWildcard(p, Qt::CaseSensitive).match(name).hasMatch()) return true;
    return false;
  };
  for (const char* name : {"a.mid", "B.MID", "c.Midi", "d.kar", "E.KAR", "f.rmi", "G.RMI", "h.smf", "i.SMF"}) EXPECT_TRUE(shown(name)) << name;
  for (const char* name : {"j.txt", "k.mid.bak", "mid", "l.mi"}) EXPECT_FALSE(shown(name)) << name;
}

TEST_F(QtWindow, IconsAreDrawnFromOnePictureAtEverySize) {
  for (int size : ThemeIconSizes) {
    const QString path = QString(QS_ICON_DIR "/%1x%1/apps/").arg(size) + IconName + ".png";
    const QImage file(path);
    ASSERT_FALSE(file.isNull()) << path.toStdString();
    EXPECT_EQ(file.size(), QSize(size, size));
    EXPECT_TRUE(Same(file, Drawn(IDI_MAIN, size))) << "the theme's file is the program's picture at " << size;
  }
  QSvgRenderer svg(QString(QS_ICON_DIR "/scalable/apps/") + IconName + ".svg");
  ASSERT_TRUE(svg.isValid());
  for (int size : {32, 64, 128, 256}) {
    QImage rendered(size, size, QImage::Format_ARGB32_Premultiplied);
    rendered.fill(Qt::transparent);
    QPainter painter(&rendered);
    svg.render(&painter);
    painter.end();
    EXPECT_LT(MeanDifference(rendered, Drawn(IDI_MAIN, size)), 1.5) << "the scalable file draws the same picture at " << size;
  }
  Open(IDD_MAIN, MainDialogProc);
  SetClassLongA(dialog, GCL_HICON, reinterpret_cast<uintptr_t>(LoadIconA(&QuillstaveResources, IDI_MAIN)));  // as the program's start sets it
  const QIcon window = QtWidgetOf(dialog)->windowIcon();
  for (int size : {16, 48, 256})
    EXPECT_TRUE(Same(window.pixmap(QSize(size, size), 1.0).toImage(), Drawn(IDI_MAIN, size))) << "the window icon at " << size;
  DestroyWindow(dialog);
  Open(IDD_ABOUT, AboutDialogProc);
  for (HWND c : dialog->children) {
    if (c->kind != ControlKind::Icon) continue;
    auto* label = static_cast<QLabel*>(QtWidgetOf(c));
    const QImage shown = label->pixmap().toImage();
    EXPECT_TRUE(Same(shown, Drawn(c->icon->id, shown.width()))) << "drawn at the size shown, " << shown.width();
    EXPECT_GE(shown.width(), static_cast<int>(32 * label->devicePixelRatioF())) << "sharp at the screen's scale";
  }
  EXPECT_TRUE(Same(Drawn(IDI_ABOUT_LEFT, 32), Drawn(IDI_MAIN, 32))) << "the About box shows the window's icon";
}

TEST(IconResources, EachHoldsItsOwnPictureAtItsSize) {
  ASSERT_EQ(QuillstaveResources.iconCount, 3);
  for (int i = 0; i < QuillstaveResources.iconCount; ++i) {
    HICON icon = QuillstaveResources.icons[i];
    ASSERT_EQ(icon->width, icon->height);
    const QImage stored(reinterpret_cast<const uchar*>(icon->pixels), icon->width, icon->height, icon->width * 4, QImage::Format_ARGB32);
    EXPECT_TRUE(Same(stored, Drawn(icon->id, icon->width))) << "icon " << icon->id;
    EXPECT_EQ(LoadIconA(&QuillstaveResources, icon->id), icon);
  }
}

// An icon whose drawings are counted, kept at one pixel so that every size shown must be drawn.
constexpr uint32_t OnePixel = 0xFF336699u;
int iconDraws = 0;
int CountedDraw(int, int size, uint32_t* pixels) {
  ++iconDraws;
  for (int i = 0; i < size * size; ++i) pixels[i] = OnePixel;
  return 1;
}
constexpr int CountedIconId = 1, IconDialogId = 1;
const IconResource CountedIcon = {CountedIconId, 1, 1, 256, &OnePixel, CountedDraw};
const IconResource* const CountedIcons[] = {&CountedIcon};
const ControlTemplate IconControls[] = {{IDOK, ControlKind::DefPushButton, WS_TABSTOP, "OK", 40, 40, 50, 14, 0, nullptr},
                                        {IDC_STATIC, ControlKind::Icon, 0, "", 8, 8, 20, 20, CountedIconId, nullptr}};
const DialogTemplate IconDialog = {IconDialogId, WS_POPUP | WS_CAPTION, "Icon", 100, 60, 8, "MS Sans Serif", IconControls, 2};
const DialogTemplate* const IconDialogs[] = {&IconDialog};
const ModuleResources IconResources = {IconDialogs, 1, CountedIcons, 1};

TEST_F(QtWindow, AnIconIsDrawnOnceAtTheSizeShown) {
  iconDraws = 0;
  dialog = CreateDialogParamA(&IconResources, IconDialogId, nullptr, nullptr, 0);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(iconDraws, 1) << "a dialog's icon is drawn once, when it is laid out";
  QtShowDialog(dialog);
  auto* label = static_cast<QLabel*>(QtWidgetOf(dialog->children[1]));
  const QImage shown = label->pixmap().toImage();
  EXPECT_GE(shown.width(), static_cast<int>(32 * label->devicePixelRatioF())) << "drawn at the size shown, not its stored one";
  EXPECT_EQ(shown.pixel(0, 0), OnePixel);
}

// The folder of the stop tests: subfolders one to Subfolders each hold one song. Stopped during
// its fill, the stop signal comes as the fill opens the subfolder StoppedAt, and opening the last
// one prints "late"; stopped during the run that converts it (the list's last entry first), the
// signal comes as the StoppedAt-th song converted is opened, and opening the last one prints "late".
constexpr int Subfolders = 300;
constexpr int StoppedAt = 100;
constexpr const char* StopDuringFill = "fill";
constexpr const char* StopDuringRun = "run";
std::string SubfolderName(int n) {
  char name[16];
  snprintf(name, sizeof name, "d%04d", n);
  return name;
}
void RaiseStop(void*, const char*) { raise(SIGTERM); }
void SayLate(void*, const char*) {
  fputs("late\n", stdout);
  fflush(stdout);
}

// The child of the stop tests: the program as a user runs it, the About box closed with OK and the
// options changed in the main dialog; "ready" on standard output, then it waits to be stopped, or
// with a folder argument drops it on the dialog and is stopped during the fill.
int RunStoppableProgram(int argc, char** argv) {
  SetRegistryFolder(argv[2]);
  static const char* folder = argc > 4 ? argv[3] : nullptr;
  static const bool duringRun = argc > 4 && strcmp(argv[4], StopDuringRun) == 0;
  QApplication app(argc, argv);
  struct Script : QObject {
    bool eventFilter(QObject* object, QEvent* event) override {
      auto* widget = qobject_cast<QWidget*>(object);
      if (event->type() == QEvent::Show && widget != nullptr && widget->isWindow()) QTimer::singleShot(0, [] { Act(); });
      return false;
    }
    static void Act() {
      HWND focus = GetFocus();
      if (focus == nullptr) return;
      HWND d = focus->parent;
      if (GetDialogTemplate(d)->id == IDD_ABOUT) {
        QTest::mouseClick(static_cast<QPushButton*>(QtWidgetOf(GetDlgItem(d, IDOK))), Qt::LeftButton);
        return;
      }
      QTest::mouseClick(static_cast<QAbstractButton*>(QtWidgetOf(GetDlgItem(d, IDC_SET_RESOLUTION))), Qt::LeftButton);
      QTest::keyClicks(QtWidgetOf(GetDlgItem(d, IDC_RESOLUTION)), "96");
      QTest::mouseClick(static_cast<QAbstractButton*>(QtWidgetOf(GetDlgItem(d, IDC_ONE_FOLDER))), Qt::LeftButton);
      QTest::keyClicks(QtWidgetOf(GetDlgItem(d, IDC_FOLDER)), "/music/out");
      fputs("ready\n", stdout);
      fflush(stdout);
      if (folder == nullptr) return;
      if (duringRun) {
        // In place: the run converts the songs where they are.
        QTest::mouseClick(static_cast<QAbstractButton*>(QtWidgetOf(GetDlgItem(d, IDC_ONE_FOLDER))), Qt::LeftButton);
        UserDropFiles(d, {folder});
        const std::string stopped = SubfolderName(Subfolders + 1 - StoppedAt) + "/song.mid", last = SubfolderName(1) + "/song.mid";
        SetFileHook(FileFault::Open, stopped.c_str(), 1, RaiseStop, nullptr);
        SetFileHook(FileFault::Open, last.c_str(), 1, SayLate, nullptr);
        // One processor: the dialog's thread converts every song, and hears the signal after its song.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
        UserClickButton(d, IDC_CONVERT);
        fputs("converted\n", stdout);
      } else {
        SetFileHook(FileFault::Open, SubfolderName(StoppedAt).c_str(), 1, RaiseStop, nullptr);
        SetFileHook(FileFault::Open, SubfolderName(Subfolders).c_str(), 1, SayLate, nullptr);
        UserDropFiles(d, {folder});
        fputs("filled\n", stdout);
      }
      fflush(stdout);
    }
  } script;
  app.installEventFilter(&script);
  return QuillstaveMain(&QuillstaveResources);
}

// Starts the stop tests' child on the hive in config (with a folder, to be stopped during its fill
// or during the run that converts it); its output pipe into *out.
pid_t StartStoppableProgram(const std::string& config, const std::string& folder, const char* during, int* out) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[0]);
    const char* given = folder.empty() ? nullptr : folder.c_str();
    execl("/proc/self/exe", "qt_window_test", StoppableProgramFlag, config.c_str(), given, during, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeEnds[1]);
  *out = pipeEnds[0];
  return child;
}

// The next line of a child's output, or what came before its end.
std::string ReadLine(int fd) {
  std::string said;
  char c = 0;
  while (said.find('\n') == std::string::npos && read(fd, &c, 1) == 1) said += c;
  return said;
}

// The options the child of the stop tests set, as it saved them.
void ExpectOptionsSaved(bool oneFolder = true) {
  int32_t value = 0;
  char folder[MAX_PATH];
  ReadSettingInt("Options", "PQN", -1, &value);
  EXPECT_EQ(value, 96);
  ReadSettingInt("Options", "UseGivenPQN", -1, &value);
  EXPECT_EQ(value, 0);
  ReadSettingInt("Options", "UseOneDir", -1, &value);
  EXPECT_EQ(value, oneFolder ? 1 : 0);
  ReadSettingString("Options", "UseDirName", nullptr, folder, sizeof folder);
  EXPECT_STREQ(folder, "/music/out");
}

TEST_F(QtWindow, OptionsSurviveSigterm) {
  int out = -1;
  const pid_t child = StartStoppableProgram(config.path, "", nullptr, &out);
  ASSERT_GT(child, 0);
  const std::string said = ReadLine(out);
  close(out);
  ASSERT_EQ(said, "ready\n") << "the program changed its options";
  EXPECT_EQ(kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "it stopped as the signal asked, status " << status;
  ExpectOptionsSaved();
}

// SIGTERM while a dropped folder fills the list, or while a run converts it, which keeps the event
// loop from running, is heard at the fill's next entry or after the song being converted: the
// options are saved and the program stops, the rest abandoned.
TEST_F(QtWindow, SigtermDuringAFillOrARunIsHeardAtItsNextStep) {
  const std::string folder = files / "collection";
  mkdir(folder.c_str(), 0755);
  for (int n = 1; n <= Subfolders; ++n) {
    mkdir((folder + "/" + SubfolderName(n)).c_str(), 0755);
    WriteBytes(folder + "/" + SubfolderName(n) + "/song.mid", Smf(0, 96, {{0x00, 0xC0, 0x01}}));
  }
  for (const char* during : {StopDuringFill, StopDuringRun}) {
    for (const std::string& name : ListFolder(config.path)) unlink((config / name).c_str());
    int32_t stored = 0;
    ReadSettingInt("Options", "PQN", -1, &stored);
    ASSERT_EQ(stored, -1) << "each child starts with no options kept";
    int out = -1;
    const pid_t child = StartStoppableProgram(config.path, folder, during, &out);
    ASSERT_GT(child, 0);
    ASSERT_EQ(ReadLine(out), "ready\n") << "the program changed its options";
    const std::string after = ReadLine(out);
    close(out);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(after, "") << "the " << during << " went on after the signal";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "it stopped as the signal asked, status " << status;
    ExpectOptionsSaved(during != StopDuringRun);
  }
}

}  // namespace

// Qt's libraries keep some allocations (fontconfig's) until exit, which a leak check would count.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  // Every run, the stop test's child too, sees the same screen.
  qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" QS_SCREEN_CONFIG);
  if ((argc == 3 || argc == 5) && strcmp(argv[1], StoppableProgramFlag) == 0) return RunStoppableProgram(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
