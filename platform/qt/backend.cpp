// The Qt 6 window backend. The dialog manager keeps every state and rule; the widgets here show
// that state and turn what the user does into the manager's input calls.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTimer>
#include <QUrl>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/backend.h"
#include "platform/commdlg.h"
#include "platform/qt/qtbackend.h"
#include "platform/shell.h"
#include "platform/window_state.h"

namespace {

int argumentCount = 1;
char programName[] = "quillstave";
char* arguments[] = {programName, nullptr};

// Why the manager moves the focus while a key is handled: moved by the keyboard, the focus is
// drawn on every control, as the style draws it only after the keyboard has moved it.
Qt::FocusReason focusReason = Qt::OtherFocusReason;

// Runs the manager's handling of a key that may move the focus, the focus then moved by the keyboard.
template <typename Handling>
auto ByKeyboard(Qt::FocusReason reason, Handling handling) {
  focusReason = reason;
  auto result = handling();
  focusReason = Qt::OtherFocusReason;
  return result;
}

// Modal runs in progress, innermost last.
std::vector<std::pair<HWND, QEventLoop*>> runningLoops;
bool waitCursorShown = false;

// The signals that ask the program to stop: the dialogs keep what they must before it does.
constexpr int StopSignals[] = {SIGTERM, SIGHUP, SIGINT};
// The signal handler only writes the signal's number here, and raises the flag below; the event
// loop reads the pipe, and a long task that keeps the loop from running looks at the flag.
int stopPipe[2] = {-1, -1};
volatile sig_atomic_t stopPending = 0;
bool stopRequestsWatched = false;

void OnStopSignal(int signal) {
  const unsigned char number = static_cast<unsigned char>(signal);
  const int saved = errno;
  [[maybe_unused]] const ssize_t written = write(stopPipe[1], &number, 1);  // when the pipe is full, it already holds a request
  stopPending = 1;
  errno = saved;
}

// The dialogs are told the session ends, then the program stops as the signal asked.
void OnStopRequest() {
  unsigned char number = 0;
  if (read(stopPipe[0], &number, 1) != 1) return;
  stopPending = 0;
  UserEndSession();
  signal(number, SIG_DFL);
  raise(number);
}

// Stop signals and the session manager's request to save reach the dialogs from the event loop.
void WatchStopRequests() {
  stopRequestsWatched = true;
  QObject::connect(qApp, &QGuiApplication::commitDataRequest, [](QSessionManager&) { UserEndSession(); });
  if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, [] { OnStopRequest(); });
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : StopSignals) sigaction(s, &action, nullptr);
}

// Whether there is no display for Qt to open: without one, Qt would abort the program.
bool NoDisplay() {
  return QApplication::instance() == nullptr && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
         qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

void SayNoDisplay() {
  fputs("quillstave: no display to show the window on; to convert from a terminal, use quillstave-convert --help\n", stderr);
}

// The property that marks the widget holding one group of radio buttons.
constexpr const char* RadioGroupProperty = "quillstaveRadioGroup";

// The holder of a group of radio buttons, which screen readers present as one group.
QWidget* MakeRadioGroup(QWidget* dialog) {
  auto* group = new QWidget(dialog);
  group->setProperty(RadioGroupProperty, true);
  group->setFocusPolicy(Qt::NoFocus);
  return group;
}

// Screen readers see a group of radio buttons as a grouping, not as a bare pane.
QAccessibleInterface* RadioGroupAccessible(const QString& className, QObject* object) {
  if (className != QLatin1String("QWidget") || !object->isWidgetType() || !object->property(RadioGroupProperty).toBool()) return nullptr;
  return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Grouping);
}

// The least contrast, as a ratio of luminances, that the edge of a check box or radio button keeps
// against the window, as controls need it to be seen (three to one).
constexpr double LeastEdgeContrast = 3.0;

// A colour's relative luminance, from 0 (black) to 1 (white).
double Luminance(QColor c) {
  auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

double Contrast(QColor a, QColor b) {
  const double x = Luminance(a), y = Luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The colour of a pixel drawn over a background.
QColor Over(QRgb pixel, QColor background) {
  const double alpha = qAlpha(pixel) / 255.0;
  auto channel = [alpha](int over, int under) { return static_cast<int>(std::lround(over + under * (1 - alpha))); };
  return QColor(channel(qRed(pixel), background.red()), channel(qGreen(pixel), background.green()), channel(qBlue(pixel), background.blue()));
}

// The platform's own style, with two things every theme gets: the focus drawn wherever the keyboard
// moved it, lists included, and check boxes and radio buttons whose edge stands out from the window
// in a dark theme as in a light one.
class DialogStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter, const QWidget* widget) const override {
    if ((element == PE_IndicatorCheckBox || element == PE_IndicatorRadioButton) && (option->state & State_Enabled) != 0) {
      DrawIndicator(element, option, painter, widget);
      return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    if (element == PE_Frame && qobject_cast<const QAbstractItemView*>(widget) != nullptr && (option->state & State_HasFocus) != 0 &&
        (option->state & State_KeyboardFocusChange) != 0)
      DrawEdge(painter, option->rect, option->palette.color(QPalette::Highlight), false);
  }

 private:
  // A one-pixel line just inside a rectangle, or the ellipse inside it.
  static void DrawEdge(QPainter* painter, const QRect& rect, const QColor& color, bool round) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, round);
    painter->setPen(QPen(color, 1));
    painter->setBrush(Qt::NoBrush);
    const QRectF inside = QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5);
    if (round) painter->drawEllipse(inside);
    else painter->drawRect(inside);
    painter->restore();
  }

  // The indicator as the platform's style draws it; when none of its pixels stands out from the
  // window, an edge between the window's colour and its text's that does.
  void DrawIndicator(PrimitiveElement element, const QStyleOption* option, QPainter* painter, const QWidget* widget) const {
    const QColor window = option->palette.color(QPalette::Window), text = option->palette.color(QPalette::WindowText);
    const double ratio = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
    QImage drawn(option->rect.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    drawn.setDevicePixelRatio(ratio);
    drawn.fill(Qt::transparent);
    {
      QPainter into(&drawn);
      into.translate(-option->rect.topLeft());
      QProxyStyle::drawPrimitive(element, option, &into, widget);
    }
    painter->drawImage(option->rect.topLeft(), drawn);
    double most = 1;
    for (int y = 0; y < drawn.height(); ++y)
      for (int x = 0; x < drawn.width(); ++x) most = std::max(most, Contrast(Over(drawn.pixel(x, y), window), window));
    if (most >= LeastEdgeContrast) return;
    constexpr int Steps = 10;
    QColor edge = text;
    for (int step = Steps / 2; step <= Steps; ++step) {
      const double t = static_cast<double>(step) / Steps;
      edge = QColor::fromRgbF(static_cast<float>(window.redF() + (text.redF() - window.redF()) * t),
                              static_cast<float>(window.greenF() + (text.greenF() - window.greenF()) * t),
                              static_cast<float>(window.blueF() + (text.blueF() - window.blueF()) * t));
      if (Contrast(edge, window) >= LeastEdgeContrast) break;
    }
    DrawEdge(painter, option->rect, edge, element == PE_IndicatorRadioButton);
  }
};

void EnsureApplication() {
  if (QApplication::instance() == nullptr) {
    if (NoDisplay()) {
      SayNoDisplay();
      exit(1);
    }
    new QApplication(argumentCount, arguments);
  }
  if (!stopRequestsWatched) {
    // The window's class and the desktop file it names are the ones of the program's desktop entry,
    // by which docks and task bars find its launcher and icon.
    QCoreApplication::setApplicationName(QString::fromLatin1(programName));
    QGuiApplication::setDesktopFileName(QStringLiteral(QS_APP_ID));
    QAccessible::installFactory(RadioGroupAccessible);
    QApplication::setStyle(new DialogStyle(QStyleFactory::create(QApplication::style()->name())));
    WatchStopRequests();
  }
}

QString FromBytes(const std::string& text) { return QFile::decodeName(QByteArray::fromStdString(text)); }

std::string ToBytes(const QString& text) { return QFile::encodeName(text).toStdString(); }

// Ends the event loops of dialogs that have ended.
void AfterInput() {
  for (auto& [dialog, loop] : runningLoops)
    if (!IsWindow(dialog) || dialog->ended) loop->quit();
}

// Dialog units from the dialog font's average character width and height, as the templates were laid out in.
struct DialogUnits {
  double baseX;  // pixels per 4 horizontal units (whole at the font's own size, fractional once scaled)
  double baseY;  // pixels per 8 vertical units
  QRect ToPixels(int x, int y, int cx, int cy) const {
    auto at = [](int n, double base, int units) { return static_cast<int>(std::floor((n * base + units / 2) / units)); };
    return QRect(at(x, baseX, 4), at(y, baseY, 8), at(cx, baseX, 4), at(cy, baseY, 8));
  }
};

DialogUnits UnitsOf(const QFont& font) {
  QFontMetrics fm(font);
  int width = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return {static_cast<double>((width / 26 + 1) / 2), static_cast<double>(fm.height())};
}

// The size icons are shown at, in pixels at scale 1.
constexpr int IconPixels = 32;

// The property a scrolling list keeps the size of its widest line in.
constexpr const char* WidestLineProperty = "quillstaveWidestLine";

// An icon's picture at size x size device pixels, drawn anew at that size when the icon can be.
QImage ImageOf(HICON icon, int size) {
  if (icon == nullptr) return {};
  if (icon->draw == nullptr || size == icon->width) {
    QImage image(reinterpret_cast<const uchar*>(icon->pixels), icon->width, icon->height, icon->width * 4, QImage::Format_ARGB32);
    return image.copy();
  }
  QImage image(size, size, QImage::Format_ARGB32);
  icon->draw(icon->id, size, reinterpret_cast<uint32_t*>(image.bits()));
  return image;
}

// An icon at a size in pixels, sharp at the widget's device pixel ratio.
QPixmap PixmapOf(HICON icon, int size, double ratio) {
  QPixmap pixmap = QPixmap::fromImage(ImageOf(icon, static_cast<int>(std::lround(size * ratio))));
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

// An icon at every size a window manager or task bar may ask for.
QIcon WindowIconOf(HICON icon) {
  QIcon all;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) all.addPixmap(QPixmap::fromImage(ImageOf(icon, size)));
  return all;
}

void ShowIcon(QLabel* label, HICON icon, int size) { label->setPixmap(PixmapOf(icon, size, label->devicePixelRatioF())); }

std::vector<QByteArray> LocalPaths(const QMimeData* mime) {
  std::vector<QByteArray> paths;
  if (mime == nullptr || !mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls())
    if (url.isLocalFile()) paths.push_back(QFile::encodeName(url.toLocalFile()));
  return paths;
}

// The window of a dialog: keys, the close box and drops become the manager's input.
class DialogWidget : public QDialog {
 public:
  explicit DialogWidget(HWND dialog) : dialog_(dialog) {}
  bool closingFromManager = false;  // set when the manager itself takes the window down
  HICON shownIcon = nullptr;  // the window icon last shown, which is drawn at every size only once

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
      UserPressEnter(dialog_);
    } else if (e->key() == Qt::Key_Escape) {
      UserPressEscape(dialog_);
    } else {
      QWidget::keyPressEvent(e);
      return;
    }
    AfterInput();
  }
  void closeEvent(QCloseEvent* e) override {
    if (closingFromManager) {
      e->accept();
      return;
    }
    e->ignore();
    UserCloseDialog(dialog_);
    AfterInput();
  }
  void reject() override {}
  // Tab and Shift+Tab, from any control: the manager picks the next stop, and the focus is shown
  // there, even where the stop is the one the focus was on.
  bool focusNextPrevChild(bool next) override {
    ByKeyboard(next ? Qt::TabFocusReason : Qt::BacktabFocusReason, [this, next] {
      UserPressTab(dialog_, next ? 0 : 1);
      return 0;
    });
    if (IsWindow(dialog_) && !testAttribute(Qt::WA_KeyboardFocusChange)) {
      setAttribute(Qt::WA_KeyboardFocusChange);
      if (QWidget* focus = focusWidget()) focus->update();
    }
    AfterInput();
    return true;
  }
  void dragEnterEvent(QDragEnterEvent* e) override {
    if (AcceptsDroppedFiles(dialog_) && !LocalPaths(e->mimeData()).empty()) e->acceptProposedAction();
  }
  void dragMoveEvent(QDragMoveEvent* e) override {
    if (AcceptsDroppedFiles(dialog_)) e->acceptProposedAction();
  }
  void dropEvent(QDropEvent* e) override {
    std::vector<QByteArray> paths = LocalPaths(e->mimeData());
    std::vector<const char*> pointers;
    for (const QByteArray& p : paths) pointers.push_back(p.constData());
    if (!pointers.empty() && UserDropFiles(dialog_, pointers)) e->acceptProposedAction();
    AfterInput();
  }

 private:
  HWND dialog_;
};

// Reports a control gaining the keyboard focus, and hands a radio button's arrow keys to the manager.
class ControlWatcher : public QObject {
 public:
  ControlWatcher(HWND dialog, int id, bool radio, QObject* parent) : QObject(parent), dialog_(dialog), id_(id), radio_(radio) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::FocusIn) {
      UserFocusControl(dialog_, id_);
      AfterInput();
    } else if (radio_ && event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      const bool forward = key == Qt::Key_Down || key == Qt::Key_Right;
      if ((forward || key == Qt::Key_Up || key == Qt::Key_Left) &&
          ByKeyboard(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason, [this, forward] { return UserPressArrow(dialog_, forward ? 1 : 0); })) {
        AfterInput();
        return true;
      }
    }
    return false;
  }

 private:
  HWND dialog_;
  int id_;
  bool radio_;
};

// Shows a button's check state; Qt's own group rule is held off, since the manager keeps the group.
void ShowCheck(QAbstractButton* b, bool checked) {
  const bool exclusive = b->autoExclusive();
  b->setAutoExclusive(false);
  b->setChecked(checked);
  b->setAutoExclusive(exclusive);
}

// After a click on a radio button, every radio button shows the manager's state again.
void ShowRadioButtons(HWND dialog) {
  if (!IsWindow(dialog)) return;
  for (HWND c : dialog->children)
    if (c->kind == ControlKind::RadioButton && c->backend != nullptr) ShowCheck(static_cast<QAbstractButton*>(c->backend), c->checked == BST_CHECKED);
}

// What a screen reader says for a control: its own name, else its caption without the mnemonic's
// mark and the blank lines that only space it out on the screen.
QString SpokenText(HWND c) {
  const char* name = c->control != nullptr ? c->control->name : nullptr;
  if (name != nullptr) return FromBytes(name);
  QString text = FromBytes(c->text).remove('&');
  while (text.startsWith('\n')) text.remove(0, 1);
  while (text.endsWith('\n')) text.chop(1);
  return text;
}

// Links each field to its label, as the layout shows them side by side: a field's label is the text
// just before it in the template, or the check box or radio button that switches it on; a group of
// radio buttons is labelled by the texts before it. A button's caption cannot be a label's buddy,
// so a label of the same words, seen by screen readers only, stands in for it.
void LinkLabels(HWND dialog) {
  auto* widget = static_cast<QWidget*>(dialog->backend);
  const std::vector<HWND>& children = dialog->children;
  for (size_t i = 1; i < children.size(); ++i) {
    HWND c = children[i], before = children[i - 1];
    auto* w = static_cast<QWidget*>(c->backend);
    if (c->kind == ControlKind::Edit || c->kind == ControlKind::ListBox) {
      if (before->kind == ControlKind::Text) {
        static_cast<QLabel*>(before->backend)->setBuddy(w);
      } else if (before->kind == ControlKind::CheckBox || before->kind == ControlKind::RadioButton) {
        auto* spoken = new QLabel(SpokenText(before), widget);
        spoken->setTextFormat(Qt::PlainText);
        spoken->setBuddy(w);
        spoken->hide();
      }
    } else if (c->kind == ControlKind::RadioButton && w->parentWidget() != widget && before->backend != nullptr &&
               static_cast<QWidget*>(before->backend)->parentWidget() != w->parentWidget()) {
      QStringList words;
      for (size_t j = i; j > 0 && children[j - 1]->kind == ControlKind::Text; --j) {
        static_cast<QLabel*>(children[j - 1]->backend)->setBuddy(w->parentWidget());
        words.prepend(SpokenText(children[j - 1]));
      }
      w->parentWidget()->setAccessibleName(words.join(' '));
    }
  }
}

QWidget* MakeControl(HWND dialog, HWND c, QWidget* parent) {
  const int id = c->id;
  const QString text = FromBytes(c->text);
  QWidget* w = nullptr;
  switch (c->kind) {
    case ControlKind::PushButton:
    case ControlKind::DefPushButton: {
      auto* b = new QPushButton(text, parent);
      b->setAutoDefault(false);
      QObject::connect(b, &QPushButton::clicked, [dialog, id] { UserClickButton(dialog, id); AfterInput(); });
      w = b;
      break;
    }
    case ControlKind::CheckBox: {
      auto* b = new QCheckBox(text, parent);
      QObject::connect(b, &QCheckBox::clicked, [dialog, id] { UserClickButton(dialog, id); AfterInput(); });
      w = b;
      break;
    }
    case ControlKind::RadioButton: {
      auto* b = new QRadioButton(text, parent);
      // Auto-exclusive, so the accessibility layer presents a radio button; ShowCheck keeps the manager's state.
      b->setAutoExclusive(true);
      QObject::connect(b, &QRadioButton::clicked, [dialog, id] {
        UserClickButton(dialog, id);
        ShowRadioButtons(dialog);
        AfterInput();
      });
      w = b;
      break;
    }
    case ControlKind::Edit: {
      auto* e = new QLineEdit(text, parent);
      e->setAcceptDrops(false);  // dropped files go to the dialog
      QObject::connect(e, &QLineEdit::textEdited, [dialog, id](const QString& typed) {
        UserTypeText(dialog, id, ToBytes(typed).c_str());
        AfterInput();
      });
      w = e;
      break;
    }
    case ControlKind::ListBox: {
      auto* l = new QListWidget(parent);
      l->setSelectionMode((c->style & LBS_NOSEL) != 0 ? QAbstractItemView::NoSelection : QAbstractItemView::SingleSelection);
      l->setHorizontalScrollBarPolicy((c->style & WS_HSCROLL) != 0 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
      l->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      l->setUniformItemSizes(true);  // one line each: no list of thousands is measured row by row
      if ((c->style & WS_HSCROLL) != 0) l->setTextElideMode(Qt::ElideNone);
      QObject::connect(l, &QListWidget::currentRowChanged, [dialog, id](int row) {
        if (row >= 0) UserSelectListEntry(dialog, id, row);
        AfterInput();
      });
      QObject::connect(l, &QListWidget::itemDoubleClicked, [dialog, id, l](QListWidgetItem* item) {
        UserDoubleClickListEntry(dialog, id, l->row(item));
        AfterInput();
      });
      w = l;
      break;
    }
    case ControlKind::Text: {
      auto* label = new QLabel(text, parent);
      label->setAlignment(((c->style & SS_CENTER) != 0 ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
      if ((c->style & SS_SUNKEN) != 0) label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
      label->setTextFormat(Qt::PlainText);
      w = label;
      break;
    }
    case ControlKind::GroupBox:
      w = new QGroupBox(text, parent);
      break;
    case ControlKind::Icon: {
      auto* label = new QLabel(parent);  // its picture comes with the layout, drawn at the scale fitted
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      w = label;
      break;
    }
    case ControlKind::Dialog:
      return nullptr;
  }
  if (c->kind == ControlKind::Text || c->kind == ControlKind::GroupBox || c->kind == ControlKind::Icon) {
    w->setFocusPolicy(Qt::NoFocus);
  } else {
    // Every radio button may be its group's tab stop, as it becomes the checked one.
    const bool tabbed = (c->style & WS_TABSTOP) != 0 || c->kind == ControlKind::RadioButton;
    w->setFocusPolicy(tabbed ? Qt::StrongFocus : Qt::ClickFocus);
    w->installEventFilter(new ControlWatcher(dialog, id, c->kind == ControlKind::RadioButton, w));
  }
  w->setAccessibleName(SpokenText(c));
  return w;
}

// A status list laid out with every line it holds, then scrolled to the last one.
void ShowListEnd(QListWidget* list) {
  list->doItemsLayout();
  list->scrollToBottom();
}

void SyncList(QListWidget* list, HWND w) {
  QSignalBlocker block(list);
  // Only the entries from the first one changed are shown anew, so a long drop stays linear.
  const int n = static_cast<int>(w->entries.size());
  const int same = static_cast<int>(std::min<size_t>({w->firstChanged, static_cast<size_t>(n), static_cast<size_t>(list->count())}));
  w->firstChanged = SIZE_MAX;
  while (list->count() > same) delete list->takeItem(list->count() - 1);
  // Rows of one size are laid out from the last row's size hint, so the last row carries the size
  // of the widest line: a list with a horizontal scroll bar then shows every line whole.
  const bool scrolls = (w->style & WS_HSCROLL) != 0;
  QSize widest = same == 0 || !scrolls ? QSize() : list->property(WidestLineProperty).toSize();
  for (int i = same; i < n; ++i) {
    list->addItem(FromBytes(w->entries[static_cast<size_t>(i)].text));
    if (scrolls) widest = widest.expandedTo(list->sizeHintForIndex(list->model()->index(i, 0)));
  }
  if (scrolls && n > 0) {
    list->setProperty(WidestLineProperty, widest);
    list->item(n - 1)->setSizeHint(widest);
  }
  if (w->selected >= 0) {
    list->setCurrentRow(w->selected);
  } else {
    list->clearSelection();
    list->setCurrentRow(-1);
  }
  if ((w->style & LBS_NOSEL) != 0) {
    // During a run no input is processed, but new lines are shown as they come, at most once a
    // screen frame, so that showing a list of thousands does not outweigh the conversions.
    static QElapsedTimer lastPaint;
    if (!waitCursorShown) {
      ShowListEnd(list);
    } else if (!lastPaint.isValid() || lastPaint.elapsed() >= 16) {
      ShowListEnd(list);
      list->viewport()->repaint();
      lastPaint.start();
    }
  }
}

void SyncDialog(HWND d) {
  auto* widget = static_cast<DialogWidget*>(d->backend);
  widget->setWindowTitle(FromBytes(d->text));
  widget->setAcceptDrops(d->acceptsDrops);
  HICON icon = reinterpret_cast<HICON>(GetClassLongA(d, GCL_HICON));
  if (icon != nullptr && icon != widget->shownIcon) {
    widget->setWindowIcon(WindowIconOf(icon));
    widget->shownIcon = icon;
  }
  HCURSOR cursor = reinterpret_cast<HCURSOR>(GetClassLongA(d, GCL_HCURSOR));
  if (cursor != nullptr && *cursor == CursorShape::Wait) widget->setCursor(Qt::WaitCursor);
  else widget->unsetCursor();
  QWidget* focus = d->focus != nullptr ? static_cast<QWidget*>(d->focus->backend) : nullptr;
  if (focus != nullptr && !focus->hasFocus()) focus->setFocus(focusReason);
}

void SyncControl(HWND w) {
  QWidget* q = static_cast<QWidget*>(w->backend);
  q->setEnabled(w->enabled);
  const QString text = FromBytes(w->text);
  switch (w->kind) {
    case ControlKind::PushButton:
    case ControlKind::DefPushButton:
      static_cast<QPushButton*>(q)->setText(text);
      break;
    case ControlKind::CheckBox:
    case ControlKind::RadioButton: {
      auto* b = static_cast<QAbstractButton*>(q);
      QSignalBlocker block(b);
      b->setText(text);
      ShowCheck(b, w->checked == BST_CHECKED);
      break;
    }
    case ControlKind::Edit: {
      auto* e = static_cast<QLineEdit*>(q);
      QSignalBlocker block(e);
      e->setMaxLength(static_cast<int>(std::min<size_t>(w->textLimit, 32767)));
      if (e->text() != text) e->setText(text);
      if (w->selEnd == -1) e->selectAll();
      else if (w->selEnd > w->selStart) e->setSelection(w->selStart, w->selEnd - w->selStart);
      break;
    }
    case ControlKind::ListBox:
      SyncList(static_cast<QListWidget*>(q), w);
      break;
    case ControlKind::Text:
      static_cast<QLabel*>(q)->setText(text);
      q->setAccessibleName(SpokenText(w));
      break;
    case ControlKind::GroupBox:
      static_cast<QGroupBox*>(q)->setTitle(text);
      break;
    default:
      break;
  }
}

QWidget* OwnerWidget(HWND owner) {
  if (IsWindow(owner) && owner->backend != nullptr) return static_cast<QWidget*>(owner->backend);
  return QApplication::activeWindow();
}

// A wildcard pattern that matches its letters in either case ("*.mid" as "*.[mM][iI][dD]"), since
// the platform's own file chooser may match patterns case by case.
QString AnyCase(const QString& pattern) {
  QString out;
  for (QChar c : pattern) out += c.toLower() != c.toUpper() ? QStringLiteral("[%1%2]").arg(c.toLower(), c.toUpper()) : QString(c);
  return out;
}

// The filter list's pairs as Qt name filters; "*.*" means every file here.
QStringList NameFilters(const char* list) {
  QStringList filters;
  for (const char* p = list; p != nullptr && *p != 0;) {
    QString description = QString::fromLocal8Bit(p);
    p += strlen(p) + 1;
    QStringList patterns;
    for (const QString& one : QString::fromLocal8Bit(p).split(';', Qt::SkipEmptyParts))
      patterns << (one == QStringLiteral("*.*") ? QStringLiteral("*") : AnyCase(one));
    p += strlen(p) + 1;
    filters << QStringLiteral("%1 (%2)").arg(description, patterns.join(' '));
  }
  return filters;
}

BOOL RunFileDialog(OPENFILENAMEA* record, bool open) {
  EnsureApplication();
  QFileDialog dialog(OwnerWidget(record->hwndOwner));
  if (record->lpstrTitle != nullptr) dialog.setWindowTitle(QString::fromLocal8Bit(record->lpstrTitle));
  dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  dialog.setFileMode(open && (record->Flags & OFN_FILEMUSTEXIST) != 0 ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  if ((record->Flags & OFN_OVERWRITEPROMPT) == 0) dialog.setOption(QFileDialog::DontConfirmOverwrite);
  if ((record->Flags & OFN_READONLY) != 0) dialog.setOption(QFileDialog::ReadOnly);
  dialog.setOption(QFileDialog::HideNameFilterDetails);  // the descriptions say what the any-case patterns would spell out
  QStringList filters = NameFilters(record->lpstrFilter);
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    int index = static_cast<int>(record->nFilterIndex) - 1;
    if (index >= 0 && index < filters.size()) dialog.selectNameFilter(filters[index]);
  }
  if (record->lpstrInitialDir != nullptr && record->lpstrInitialDir[0] != 0) dialog.setDirectory(QFile::decodeName(record->lpstrInitialDir));
  if (record->lpstrFile != nullptr && record->lpstrFile[0] != 0) dialog.selectFile(QFile::decodeName(record->lpstrFile));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return FALSE;
  return StoreChosenFile(record, QFile::encodeName(dialog.selectedFiles().first()).constData());
}


// The width a control's caption needs, or 0 for controls without one.
int CaptionWidth(QWidget* w, HWND c) {
  if (c->text.empty()) return 0;
  QFontMetrics fm(w->font());
  switch (c->kind) {
    case ControlKind::PushButton:
    case ControlKind::DefPushButton:
      return fm.horizontalAdvance(static_cast<QPushButton*>(w)->text().remove('&')) + 2 * fm.averageCharWidth();
    case ControlKind::CheckBox:
    case ControlKind::RadioButton:
      return w->sizeHint().width();
    case ControlKind::Text:
    case ControlKind::GroupBox: {
      int widest = 0;
      for (const QString& line : FromBytes(c->text).split('\n')) widest = std::max(widest, fm.horizontalAdvance(line));
      if (c->kind == ControlKind::GroupBox) return widest + 2 * fm.averageCharWidth();
      return widest + 2 * static_cast<QLabel*>(w)->frameWidth();
    }
    default:
      return 0;
  }
}

// Where the font sets some caption wider than its box, the horizontal unit grows until every caption fits.
DialogUnits WidenedForCaptions(HWND dialog, DialogUnits units) {
  for (HWND c : dialog->children) {
    const int need = CaptionWidth(static_cast<QWidget*>(c->backend), c);
    if (c->control->cx > 0 && units.ToPixels(0, 0, c->control->cx, 0).width() < need)
      units.baseX = std::max(units.baseX, (4.0 * need - 2) / c->control->cx);
  }
  return units;
}

// Room left around a window for the window manager's frame, which is not known before it is shown.
constexpr int FrameAllowance = 8;
// The smallest font a dialog is shrunk to, in points; steps of shrinking tried before giving up.
constexpr double SmallestFontPoints = 5.0;
constexpr int FitSteps = 8;

// The size a dialog may take on its screen, frame included.
QSize RoomOnScreen(QWidget* widget) {
  QScreen* screen = widget->screen() != nullptr ? widget->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return QSize(INT_MAX, INT_MAX);
  const int title = widget->style()->pixelMetric(QStyle::PM_TitleBarHeight);
  return screen->availableGeometry().size() - QSize(2 * FrameAllowance, 2 * FrameAllowance + title);
}

double PointSize(const QFont& font) { return font.pointSizeF() > 0 ? font.pointSizeF() : QFontInfo(font).pointSizeF(); }

// The dialog's units at its font; when the layout would not fit on the screen, the units and the
// font scaled down alike, so that the dialog looks the same, only smaller. The scale chosen.
DialogUnits FittedUnits(HWND dialog, double* scale) {
  auto* widget = static_cast<QWidget*>(dialog->backend);
  const QSize room = RoomOnScreen(widget);
  const QFont font = widget->font();
  const double points = PointSize(font);
  const DialogUnits natural = UnitsOf(font);
  DialogUnits units = WidenedForCaptions(dialog, natural);
  *scale = 1;
  for (int step = 0; step < FitSteps; ++step) {
    const QSize size = units.ToPixels(0, 0, dialog->dialog->cx, dialog->dialog->cy).size();
    if ((size.width() <= room.width() && size.height() <= room.height()) || points * *scale <= SmallestFontPoints) break;
    const double ratio = std::min(static_cast<double>(room.width()) / size.width(), static_cast<double>(room.height()) / size.height());
    *scale = std::max(*scale * std::min(ratio, 0.995), SmallestFontPoints / points);
    QFont smaller = font;
    smaller.setPointSizeF(points * *scale);
    widget->setFont(smaller);
    units = WidenedForCaptions(dialog, {natural.baseX * *scale, natural.baseY * *scale});
  }
  return units;
}

void LayOut(HWND dialog, const DialogUnits& units, double scale) {
  auto* widget = static_cast<QWidget*>(dialog->backend);
  widget->setFixedSize(units.ToPixels(0, 0, dialog->dialog->cx, dialog->dialog->cy).size());
  // A group of radio buttons is held by a widget just as large as the buttons together.
  std::vector<std::pair<QWidget*, QRect>> groups;
  for (HWND c : dialog->children) {
    QWidget* holder = static_cast<QWidget*>(c->backend)->parentWidget();
    if (holder == widget) continue;
    const QRect at = units.ToPixels(c->control->x, c->control->y, c->control->cx, c->control->cy);
    if (groups.empty() || groups.back().first != holder) groups.push_back({holder, at});
    else groups.back().second |= at;
  }
  for (const auto& [holder, at] : groups) holder->setGeometry(at);
  for (HWND c : dialog->children) {
    const ControlTemplate* ct = c->control;
    auto* w = static_cast<QWidget*>(c->backend);
    const QPoint origin = w->parentWidget() == widget ? QPoint() : w->parentWidget()->pos();
    w->setGeometry(units.ToPixels(ct->x, ct->y, ct->cx, ct->cy).translated(-origin));
    if (c->kind == ControlKind::Icon) ShowIcon(static_cast<QLabel*>(w), c->icon, static_cast<int>(std::lround(IconPixels * scale)));
  }
}

}  // namespace

bool BackendOpenDisplay() {
  if (NoDisplay()) {
    SayNoDisplay();
    return false;
  }
  EnsureApplication();
  return true;
}

void BackendDialogCreated(HWND dialog) {
  EnsureApplication();
  auto* widget = new DialogWidget(dialog);
  dialog->backend = widget;
  widget->setWindowModality(Qt::ApplicationModal);
  QWidget* previous = nullptr;
  QWidget* group = nullptr;  // the holder of the radio buttons being made
  for (HWND c : dialog->children) {
    if (c->kind != ControlKind::RadioButton) group = nullptr;
    else if (group == nullptr || (c->style & WS_GROUP) != 0) group = MakeRadioGroup(widget);
    QWidget* w = MakeControl(dialog, c, group != nullptr ? group : widget);
    c->backend = w;
    if (c->kind == ControlKind::GroupBox) w->lower();  // a frame behind the controls it holds
    if (w->focusPolicy() != Qt::NoFocus) {
      if (previous != nullptr) QWidget::setTabOrder(previous, w);
      previous = w;
    }
    SyncControl(c);
  }
  LinkLabels(dialog);
  double scale = 1;
  DialogUnits units = FittedUnits(dialog, &scale);
  LayOut(dialog, units, scale);
  SyncDialog(dialog);
}

void BackendWindowChanged(HWND window) {
  if (window->backend == nullptr) return;
  if (window->kind == ControlKind::Dialog) SyncDialog(window);
  else SyncControl(window);
}

void BackendDialogDestroyed(HWND dialog) {
  auto* widget = static_cast<DialogWidget*>(dialog->backend);
  if (widget == nullptr) return;
  for (HWND c : dialog->children) c->backend = nullptr;
  dialog->backend = nullptr;
  widget->closingFromManager = true;
  widget->hide();
  widget->deleteLater();
}

void QtShowDialog(HWND dialog) {
  auto* widget = static_cast<DialogWidget*>(dialog->backend);
  if (widget == nullptr) return;
  QScreen* screen = widget->screen() != nullptr ? widget->screen() : QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    // Centred, and never beyond the screen's top left corner, where the caption would be out of reach.
    const QRect room = screen->availableGeometry();
    QPoint at = room.center() - widget->rect().center();
    at.setX(std::max(at.x(), room.left() + FrameAllowance));
    at.setY(std::max(at.y(), room.top() + FrameAllowance));
    widget->move(at);
  }
  widget->show();
  widget->raise();
  widget->activateWindow();
}

void BackendRunModal(HWND dialog) {
  QtShowDialog(dialog);
  QEventLoop loop;
  runningLoops.push_back({dialog, &loop});
  DispatchPostedMessages();
  if (IsWindow(dialog) && !dialog->ended) loop.exec();
  runningLoops.pop_back();
}

void BackendHandleStopRequests() {
  if (stopPending != 0) OnStopRequest();
}

void BackendMessagePosted() {
  if (QApplication::instance() == nullptr) return;
  QTimer::singleShot(0, [] {
    DispatchPostedMessages();
    AfterInput();
  });
}

int BackendMessageBox(HWND owner, const char* text, const char* caption, UINT type) {
  EnsureApplication();
  QMessageBox box(QMessageBox::NoIcon, QString::fromLocal8Bit(caption), QString::fromLocal8Bit(text),
                  (type & MB_OKCANCEL) != 0 ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok, OwnerWidget(owner));
  return box.exec() == QMessageBox::Ok ? IDOK : IDCANCEL;
}

void BackendBeep(UINT) { QApplication::beep(); }

void BackendCursorChanged(HCURSOR cursor) {
  bool wait = cursor != nullptr && *cursor == CursorShape::Wait;
  if (wait == waitCursorShown || QApplication::instance() == nullptr) return;
  waitCursorShown = wait;
  if (wait) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QApplication::restoreOverrideCursor();
    // The last lines of a run may have come between two frames: the status lists show their end.
    for (HWND d : GetOpenDialogs())
      for (HWND c : d->children)
        if (c->kind == ControlKind::ListBox && (c->style & LBS_NOSEL) != 0 && c->backend != nullptr)
          ShowListEnd(static_cast<QListWidget*>(c->backend));
  }
  QGuiApplication::sync();
}

bool BackendBrowseForFolder(HWND owner, const char* title, UINT, std::string* path) {
  EnsureApplication();
  QString chosen = QFileDialog::getExistingDirectory(OwnerWidget(owner), QString::fromLocal8Bit(title != nullptr ? title : ""));
  if (chosen.isEmpty()) return false;
  *path = ToBytes(chosen);
  return true;
}

BOOL GetOpenFileNameA(OPENFILENAMEA* record) { return RunFileDialog(record, true); }

BOOL GetSaveFileNameA(OPENFILENAMEA* record) { return RunFileDialog(record, false); }

QWidget* QtWidgetOf(HWND window) { return IsWindow(window) ? static_cast<QWidget*>(window->backend) : nullptr; }
