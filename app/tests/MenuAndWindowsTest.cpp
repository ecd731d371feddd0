// The menu bar, the enabling of its items, the about window and the
// open-by-path command, driven through real widgets and key presses.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "app/AboutWin.h"
#include "app/MenuBar1.h"
#include "app/tests/AppShellTestKit.h"
#include "controls/ShowURLText.h"
#include "framework/MenuActions.h"

namespace {

using appshelltest::Browser;

using appshelltest::shell;

bool enabled(const char* name) { return MenuActions::Find(QString::fromLatin1(name))->isEnabled(); }

// A window of ours: the menu bar, a text field and a list.
struct TestWindow {
  QWidget window;
  QLineEdit* field;
  QListWidget* list;
  TestWindow() {
    MenuBar1::InstallOn(&window);
    field = new QLineEdit(QStringLiteral("some text"), &window);
    list = new QListWidget(&window);
    list->addItems({QStringLiteral("one"), QStringLiteral("two")});
    window.layout()->addWidget(field);
    window.layout()->addWidget(list);
    window.resize(400, 300);
    window.show();
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::qWait(1);
  }
  QMenu* menu(const char* name) { return window.findChild<QMenu*>(QString::fromLatin1(name)); }
};

// Brings a window to the front, as the window system reports it to the widgets.
void activate(QWidget* window) {
  window->activateWindow();
  EXPECT_TRUE(QTest::qWaitFor([window] { return QApplication::activeWindow() == window; }));
}

// Opens a menu as the user would; the picture goes to screens/.
void openMenu(QMenu* menu, const char* picture) {
  menu->popup(QPoint(0, 0));
  QTest::qWait(1);
  if (picture) menu->grab().save(QString::fromStdString((appshelltest::ScreensFolder() / picture).string()));
  menu->hide();
}

class MenuAndWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell();
    appshelltest::CloseAllWindows();
    shell().ui->Clear();
    shell().urls.clear();
    shell().windows->browsers.clear();
    shell().windows->offered.clear();
  }
  void TearDown() override { appshelltest::CloseAllWindows(); }
};

TEST_F(MenuAndWindowsTest, MenuBarTable) {
  struct Row {
    const char* name;
    const char* caption;  // "-": a separator
    const char* shortcut;
  };
  struct MenuRow {
    const char* name;
    const char* title;
    std::vector<Row> rows;
  };
  const std::vector<MenuRow> expected = {
      {"FileMenu",
       "&File",
       {{"FileNew", "New Disk Browser", "Ctrl+N"},
        {"FileOpenPath", "Open By Path\u2026", "Ctrl+Shift+O"},
        {"FileOpenFile", "&Open File\u2026", "Ctrl+O"},
        {"FileClose", "Close", "Ctrl+W"},
        {"UntitledSeparator0", "-", ""},
        {"FileRefresh", "Refresh Disks", ""},
        {"UntitledSeparator", "-", ""},
        {"FileQuit", "&Quit", "Ctrl+Q"}}},
      {"EditMenu",
       "&Edit",
       {{"EditUndo", "&Undo", "Ctrl+Z"},
        {"UntitledMenu1", "-", ""},
        {"EditCut", "Cu&t", "Ctrl+X"},
        {"EditCopy", "&Copy", "Ctrl+C"},
        {"EditPaste", "&Paste", "Ctrl+V"},
        {"EditClear", "&Delete", ""},
        {"UntitledMenu0", "-", ""},
        {"EditSelectAll", "Select &All", "Ctrl+A"}}},
      {"HelpMenu",
       "Help",
       {{"AppAbout", "About Ordanix", ""},
        {"HelpVisitWebSite", "Visit Web Site", ""},
        {"HelpContactSupport", "Contact Support via E-Mail", ""}}},
  };

  TestWindow w;
  QMenuBar* bar = w.window.findChild<QMenuBar*>();
  ASSERT_TRUE(bar);
  const QList<QAction*> menus = bar->actions();
  ASSERT_EQ(menus.size(), 3);
  for (size_t m = 0; m < expected.size(); ++m) {
    QMenu* menu = menus[static_cast<int>(m)]->menu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->objectName().toStdString(), expected[m].name);
    EXPECT_EQ(menu->title().toStdString(), expected[m].title);
    const QList<QAction*> items = menu->actions();
    ASSERT_EQ(static_cast<size_t>(items.size()), expected[m].rows.size()) << expected[m].name;
    for (size_t i = 0; i < expected[m].rows.size(); ++i) {
      const Row& row = expected[m].rows[i];
      QAction* item = items[static_cast<int>(i)];
      EXPECT_EQ(item->objectName().toStdString(), row.name);
      EXPECT_EQ(item->isSeparator(), std::string(row.caption) == "-") << row.name;
      if (item->isSeparator()) continue;
      EXPECT_EQ(item->text().toStdString(), row.caption) << row.name;
      EXPECT_EQ(item->shortcut().toString(QKeySequence::PortableText).toStdString(), row.shortcut) << row.name;
    }
  }
  EXPECT_EQ(MenuActions::Find(QStringLiteral("DiskEject")), nullptr);
  EXPECT_EQ(AppAbout(), MenuActions::Find(QStringLiteral("AppAbout")));
  EXPECT_EQ(FileNew()->objectName(), QStringLiteral("FileNew"));
  EXPECT_EQ(EditSelectAll()->objectName(), QStringLiteral("EditSelectAll"));

  // Every window shows the same items: a second window's bar holds the very same actions.
  TestWindow other;
  EXPECT_EQ(other.menu("FileMenu")->actions().first(), w.menu("FileMenu")->actions().first());

  openMenu(w.menu("FileMenu"), "menu-file.png");
  openMenu(w.menu("EditMenu"), "menu-edit.png");
  openMenu(w.menu("HelpMenu"), "menu-help.png");
}

TEST_F(MenuAndWindowsTest, NewDiskBrowserIsEnabledExactlyWhileNoDiskListIsOpen) {
  TestWindow w;
  EXPECT_TRUE(enabled("FileNew"));
  const int before = shell().windows->disksShown;

  QTest::keyClick(&w.window, Qt::Key_N, Qt::ControlModifier);
  EXPECT_EQ(shell().windows->disksShown, before + 1);
  QTest::qWait(1);
  ASSERT_TRUE(shell().windows->DisksWindowIsOpen());
  EXPECT_FALSE(enabled("FileNew"));  // before any menu was opened

  w.window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w.window));
  QTest::keyClick(&w.window, Qt::Key_N, Qt::ControlModifier);
  EXPECT_EQ(shell().windows->disksShown, before + 1);

  // Closing the disk list through File > Close enables the item again.
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->isVisible() && top != &w.window) {
      top->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(top));
      QTest::keyClick(top, Qt::Key_W, Qt::ControlModifier);
    }
  QTest::qWait(1);
  EXPECT_FALSE(shell().windows->DisksWindowIsOpen());
  EXPECT_TRUE(w.window.isVisible());
  EXPECT_TRUE(enabled("FileNew"));
  openMenu(w.menu("FileMenu"), nullptr);
  EXPECT_TRUE(enabled("FileNew"));
  activate(&w.window);
  QTest::keyClick(&w.window, Qt::Key_N, Qt::ControlModifier);
  EXPECT_EQ(shell().windows->disksShown, before + 2);
}

TEST_F(MenuAndWindowsTest, EditItemsWorkOnTheFocusedTextFieldOnly) {
  TestWindow w;
  const char* const textItems[] = {"EditUndo", "EditCut", "EditCopy", "EditPaste", "EditClear"};

  w.list->setFocus();
  QTest::qWait(1);
  openMenu(w.menu("EditMenu"), nullptr);
  for (const char* name : textItems) EXPECT_FALSE(enabled(name)) << name;
  EXPECT_FALSE(enabled("EditSelectAll"));  // nobody enables it

  // A list that binds Select All enables it while it has the focus.
  MenuActions::Bind(w.list, QStringLiteral("EditSelectAll"), [] { return true; }, [] { return true; });
  openMenu(w.menu("EditMenu"), nullptr);
  EXPECT_TRUE(enabled("EditSelectAll"));

  w.field->setFocus();
  w.field->setSelection(0, 4);
  QTest::qWait(1);
  openMenu(w.menu("EditMenu"), "menu-edit-text-field.png");
  EXPECT_FALSE(enabled("EditSelectAll"));
  EXPECT_TRUE(enabled("EditCut"));
  EXPECT_TRUE(enabled("EditCopy"));
  EXPECT_TRUE(enabled("EditPaste"));
  EXPECT_TRUE(enabled("EditClear"));
  EXPECT_FALSE(enabled("EditUndo"));  // nothing typed yet

  EXPECT_TRUE(MenuActions::Dispatch(QStringLiteral("EditCopy")));
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("some"));
  EXPECT_TRUE(MenuActions::Dispatch(QStringLiteral("EditClear")));
  EXPECT_EQ(w.field->text(), QStringLiteral(" text"));
  openMenu(w.menu("EditMenu"), nullptr);
  EXPECT_TRUE(enabled("EditUndo"));
  EXPECT_TRUE(MenuActions::Dispatch(QStringLiteral("EditUndo")));
  EXPECT_EQ(w.field->text(), QStringLiteral("some text"));
  w.field->setCursorPosition(0);
  EXPECT_TRUE(MenuActions::Dispatch(QStringLiteral("EditPaste")));
  EXPECT_EQ(w.field->text(), QStringLiteral("somesome text"));

  // A read-only field can only be copied from.
  w.field->setReadOnly(true);
  w.field->selectAll();
  openMenu(w.menu("EditMenu"), nullptr);
  EXPECT_TRUE(enabled("EditCopy"));
  for (const char* name : {"EditUndo", "EditCut", "EditPaste", "EditClear"}) EXPECT_FALSE(enabled(name)) << name;
}

TEST_F(MenuAndWindowsTest, AboutWindowIsOneFixedWindowInFront) {
  TestWindow w;
  EXPECT_TRUE(MenuActions::Dispatch(QStringLiteral("AppAbout")));
  EXPECT_TRUE(MenuActions::Dispatch(QStringLiteral("AppAbout")));
  QTest::qWait(1);
  std::vector<AboutWin*> abouts;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* a = dynamic_cast<AboutWin*>(top); a && a->isVisible()) abouts.push_back(a);
  ASSERT_EQ(abouts.size(), 1u);
  AboutWin* about = abouts.front();
  ASSERT_TRUE(QTest::qWaitForWindowActive(about));
  EXPECT_EQ(QApplication::activeWindow(), about);

  EXPECT_EQ(about->windowTitle(), QStringLiteral("About Ordanix"));
  EXPECT_EQ(about->centralWidget()->size(), QSize(280, 387));
  EXPECT_EQ(about->minimumSize(), about->maximumSize());  // not resizable
  EXPECT_FALSE(about->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(about->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(about->versTxt()->text(), QStringLiteral("Version ") + QApplication::applicationVersion());
  EXPECT_FALSE(QApplication::applicationVersion().isEmpty());
  EXPECT_TRUE(about->builtTxt()->text().startsWith(QStringLiteral("Built with ")));
  EXPECT_FALSE(about->builtTxt()->text().startsWith(QStringLiteral("Built with  ")));
  EXPECT_TRUE(about->builtTxt()->text().contains(QStringLiteral("Qt 6.")));
  for (const char* credit : {"Qt", "Lesser General Public License", "SQLite", "public domain", "zlib", "zlib license"})
    EXPECT_TRUE(about->content()->text().contains(QString::fromLatin1(credit))) << credit;
  EXPECT_EQ(about->ShowURLText1()->text(), QString::fromLatin1(App::kWebSite));
  EXPECT_EQ(about->ShowURLText1()->URL, QString::fromLatin1(App::kWebSite));
  struct Place {
    QWidget* label;
    QRect at;
  };
  for (const Place& p : {Place{about->versTxt(), {20, 14, 240, 20}}, Place{about->content(), {20, 70, 240, 237}},
                         Place{about->builtTxt(), {20, 319, 240, 20}}, Place{about->ShowURLText1(), {20, 358, 240, 20}}})
    EXPECT_EQ(p.label->geometry(), p.at) << p.label->objectName().toStdString();
  about->grab().save(QString::fromStdString((appshelltest::ScreensFolder() / "about-window.png").string()));

  // The link and Help > Visit Web Site open the same address; support is a mail.
  QTest::mouseClick(about->ShowURLText1(), Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_TRUE(MenuActions::Dispatch(QStringLiteral("HelpVisitWebSite")));
  EXPECT_TRUE(MenuActions::Dispatch(QStringLiteral("HelpContactSupport")));
  EXPECT_EQ(shell().urls, (std::vector<std::string>{App::kWebSite, App::kWebSite, App::kSupportMail}));

  // Ctrl+W closes the about window in front, and no other.
  QTest::keyClick(about, Qt::Key_W, Qt::ControlModifier);
  QTest::qWait(1);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (QWidget* top : QApplication::topLevelWidgets()) EXPECT_FALSE(dynamic_cast<AboutWin*>(top));
  EXPECT_TRUE(w.window.isVisible());
  // The next About makes a new one.
  EXPECT_TRUE(MenuActions::Dispatch(QStringLiteral("AppAbout")));
  EXPECT_TRUE(AboutWin::Instance()->isVisible());
}

TEST_F(MenuAndWindowsTest, OpenByPathRemembersConfirmedChoicesAndRefusesBadOffsets) {
  auto& windows = *shell().windows;
  SmartPreferences& prefs = CurrentApp()->Prefs();
  prefs.Remove("LastBrowserPath");
  prefs.Remove("LastBrowserBlockStart");

  windows.typedPath = "/dev/sdb";
  windows.typedOffset = "8";
  windows.confirm = true;
  EXPECT_TRUE(MenuActions::Dispatch(QStringLiteral("FileOpenPath")));
  EXPECT_EQ(windows.browsers, (std::vector<Browser>{{"/dev/sdb", 4096}}));
  EXPECT_EQ(prefs.Value("LastBrowserPath", "", false).StringValue(), "/dev/sdb");
  EXPECT_EQ(prefs.Value("LastBrowserBlockStart", int32_t(0), false).Int64Value(), 8);

  // Cancelled: nothing stored, no window; the dialog offered the last choice.
  windows.typedPath = "/dev/other";
  windows.typedOffset = "99";
  windows.confirm = false;
  EXPECT_TRUE(MenuActions::Dispatch(QStringLiteral("FileOpenPath")));
  EXPECT_EQ(windows.browsers.size(), 1u);
  EXPECT_EQ(prefs.Value("LastBrowserPath", "", false).StringValue(), "/dev/sdb");
  ASSERT_EQ(windows.offered.size(), 2u);
  EXPECT_EQ(windows.offered[0], (std::pair<std::string, std::string>{"/dev/", "0"}));
  EXPECT_EQ(windows.offered[1], (std::pair<std::string, std::string>{"/dev/sdb", "8"}));

  // The offset is exact: a value beyond what a double holds keeps its last digit.
  struct Case {
    const char* typed;
    bool accepted;
    int64_t bytes;
  };
  for (const Case& k : {Case{"18014398509481983", true, INT64_C(18014398509481983) * 512},
                        Case{" 2048 ", true, 2048 * 512}, Case{"$10", true, 16 * 512}, Case{"0", true, 0},
                        Case{"18014398509481984", false, 0}, Case{"-1", false, 0}, Case{"1.5", false, 0},
                        Case{"1e3", false, 0}, Case{"abc", false, 0}, Case{"", false, 0},
                        Case{"99999999999999999999", false, 0}, Case{"h", false, 0}, Case{"0x", false, 0},
                        Case{"$", false, 0}, Case{"$10000000000000030", false, 0}}) {
    windows.browsers.clear();
    shell().ui->Clear();
    windows.typedPath = "/images/disk.img";
    windows.typedOffset = k.typed;
    windows.confirm = true;
    prefs.SetValue("LastBrowserPath", "/dev/sdb");
    prefs.SetValue("LastBrowserBlockStart", int64_t(8));
    EXPECT_TRUE(MenuActions::Dispatch(QStringLiteral("FileOpenPath")));
    if (k.accepted) {
      EXPECT_EQ(windows.browsers, (std::vector<Browser>{{"/images/disk.img", k.bytes}})) << k.typed;
      EXPECT_TRUE(shell().ui->MessageBoxes().empty()) << k.typed;
    } else {
      EXPECT_TRUE(windows.browsers.empty()) << k.typed;
      EXPECT_EQ(shell().ui->Beeps(), 1) << k.typed;
      ASSERT_EQ(shell().ui->MessageBoxes().size(), 1u) << k.typed;
      EXPECT_NE(shell().ui->MessageBoxes()[0].find("is not a sector offset"), std::string::npos);
      EXPECT_EQ(prefs.Value("LastBrowserPath", "", false).StringValue(), "/dev/sdb") << k.typed;
      EXPECT_EQ(prefs.Value("LastBrowserBlockStart", int32_t(0), false).Int64Value(), 8) << k.typed;
    }
  }
}

TEST_F(MenuAndWindowsTest, OpenFileDialogOffersTheDiskImageTypes) {
  QStringList offered;
  QTimer::singleShot(0, [&] {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* dialog = qobject_cast<QFileDialog*>(top); dialog && dialog->isVisible()) {
        offered = dialog->nameFilters();
        dialog->reject();
      }
  });
  EXPECT_TRUE(MenuActions::Dispatch(QStringLiteral("FileOpenFile")));
  EXPECT_EQ(offered, (QStringList{QStringLiteral("All files (*)"),
                                  QStringLiteral("Ostrel compressed disk image (*.ostrelimg)")}));
  EXPECT_TRUE(shell().windows->browsers.empty());
  EXPECT_TRUE(shell().ui->MessageBoxes().empty());
}

}  // namespace
