// The Qt window on Qt's offscreen platform: layout, clicks, typing and drops reach the dialog.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include "platform/qt/qtbackend.h"
#include "platform/shell.h"
#include "platform/window_state.h"
#include "settings/store.h"
#include "testutil.h"
#include "ui/maindlg.h"
#include "ui/resources.h"

namespace {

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

TEST_F(QtWindow, EveryControlShownWithItsCaptionWhole) {
  for (int id : {IDD_MAIN, IDD_ABOUT}) {
    Open(id, id == IDD_MAIN ? MainDialogProc : AboutDialogProc);
    QWidget* frame = QtWidgetOf(dialog);
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->isVisible());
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
    DestroyWindow(dialog);
  }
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

// Writes both dialogs as pictures for review.
TEST_F(QtWindow, Screenshots) {
  mkdir(QS_SCREENSHOTS, 0755);
  Open(IDD_ABOUT, AboutDialogProc);
  EXPECT_TRUE(QtWidgetOf(dialog)->grab().save(QS_SCREENSHOTS "/about.png"));
  DestroyWindow(dialog);
  Open(IDD_MAIN, MainDialogProc);
  SendDlgItemMessageA(dialog, IDC_STATUS_LIST, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Success! song.mid converted sucessfully"));
  EXPECT_TRUE(QtWidgetOf(dialog)->grab().save(QS_SCREENSHOTS "/main.png"));
}

}  // namespace

// Qt's libraries keep some allocations (fontconfig's) until exit, which a leak check would count.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
