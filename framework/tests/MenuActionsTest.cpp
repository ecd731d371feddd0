#include "framework/MenuActions.h"
#include "testkit/WidgetsApp.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

namespace {

void EnsureApp() { testkit::WidgetsApp(); }

// A shown, active window holding one focused text field.
struct FrontWindow {
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  QWidget* panel = new QWidget(window.get());
  QLineEdit* field = new QLineEdit(panel);

  FrontWindow() {
    auto* layout = new QVBoxLayout(window.get());
    layout->addWidget(panel);
    new QVBoxLayout(panel);
    panel->layout()->addWidget(field);
    window->show();
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    field->setFocus();
    QApplication::processEvents();
  }
};

}  // namespace

TEST(MenuActions, OneActionPerNameThatDispatchesWhenChosen) {
  EnsureApp();
  // Names no earlier run in this process (--gtest_repeat) has made.
  static int run = 0;
  ++run;
  const QString one = QStringLiteral("TestMenuOne%1").arg(run), two = QStringLiteral("TestMenuTwo%1").arg(run);
  EXPECT_EQ(MenuActions::Find(one), nullptr);
  QAction* a = MenuActions::Action(one);
  EXPECT_EQ(MenuActions::Action(one), a);
  EXPECT_EQ(MenuActions::Find(one), a);
  EXPECT_EQ(a->objectName(), one);
  EXPECT_NE(MenuActions::Action(two), a);

  int taken = 0;
  MenuActions::Bind(nullptr, one, [&] { return ++taken > 0; });
  a->trigger();
  EXPECT_EQ(taken, 1);
  MenuActions::Unbind(nullptr, one);
  a->trigger();
  EXPECT_EQ(taken, 1);
  EXPECT_FALSE(MenuActions::Dispatch(one));
}

TEST(MenuActions, FocusedControlThenItsHoldersThenTheWindowThenTheApplication) {
  EnsureApp();
  FrontWindow front;
  ASSERT_EQ(QApplication::focusWidget(), front.field);

  // Which owners answer true, and who hears the command in which order.
  struct Case {
    std::vector<std::string> takers;
    std::string heard;
  } cases[] = {
      {{"field", "panel", "window", "app"}, "field"},
      {{"panel", "window", "app"}, "field panel"},
      {{"window", "app"}, "field panel window"},
      {{"app"}, "field panel window app"},
      {{}, "field panel window app"},
  };
  for (const auto& c : cases) {
    std::string heard;
    auto bind = [&](const QObject* owner, const std::string& who) {
      bool takes = std::find(c.takers.begin(), c.takers.end(), who) != c.takers.end();
      MenuActions::Bind(owner, "TestChain", [&heard, who, takes] {
        heard += (heard.empty() ? "" : " ") + who;
        return takes;
      });
    };
    bind(front.field, "field");
    bind(front.panel, "panel");
    bind(front.window.get(), "window");
    bind(nullptr, "app");
    EXPECT_EQ(MenuActions::Dispatch("TestChain"), !c.takers.empty()) << c.heard;
    EXPECT_EQ(heard, c.heard);
  }
  MenuActions::Unbind(nullptr, "TestChain");
}

TEST(MenuActions, TheNearestBoundOwnerDecidesEnablingAndClosedWindowsLoseTheirBindings) {
  EnsureApp();
  QAction* selectAll = MenuActions::Action("TestSelectAll");
  QAction* close = MenuActions::Action("TestClose");
  QAction* quit = MenuActions::Action("TestQuit");  // nobody binds it
  quit->setEnabled(false);

  bool multiple = false;
  {
    FrontWindow front;
    MenuActions::Bind(front.field, "TestSelectAll", [] { return true; }, [&] { return multiple; });
    MenuActions::Bind(nullptr, "TestSelectAll", [] { return true; });  // enabled, but the field decides first
    MenuActions::Bind(front.window.get(), "TestClose", [] { return true; });
    MenuActions::UpdateEnabling();
    EXPECT_FALSE(selectAll->isEnabled());
    EXPECT_TRUE(close->isEnabled());
    EXPECT_FALSE(quit->isEnabled());
    multiple = true;
    MenuActions::UpdateEnabling();
    EXPECT_TRUE(selectAll->isEnabled());
  }
  QApplication::processEvents();
  // The window is gone: the application's binding now decides Select All,
  // and nothing handles Close any more.
  MenuActions::UpdateEnabling();
  EXPECT_TRUE(selectAll->isEnabled());
  EXPECT_FALSE(close->isEnabled());
  EXPECT_FALSE(MenuActions::Dispatch("TestClose"));
  MenuActions::Unbind(nullptr, "TestSelectAll");
  EXPECT_FALSE(MenuActions::IsEnabled("TestSelectAll"));
}

TEST(MenuActions, AHandlerMayCloseItsOwnWindow) {
  EnsureApp();
  auto* front = new FrontWindow;
  bool appHeard = false;
  MenuActions::Bind(front->field, "TestCloseWindow", [front] {
    delete front;  // the window and the field go while the command is under way
    return false;
  });
  MenuActions::Bind(nullptr, "TestCloseWindow", [&] { return appHeard = true; });
  EXPECT_TRUE(MenuActions::Dispatch("TestCloseWindow"));
  EXPECT_TRUE(appHeard);
  MenuActions::Unbind(nullptr, "TestCloseWindow");
}

TEST(MenuActions, AnItemNothingCanTakeIsDisabledEvenIfItsMakerEnabledIt) {
  EnsureApp();
  // Made enabled, as the menu bar makes its items, but bound by nobody yet
  // (Refresh Disks before any disk list exists).
  QAction* refresh = MenuActions::Action("TestRefreshUnbound");
  refresh->setEnabled(true);
  FrontWindow front;
  MenuActions::UpdateEnabling();
  EXPECT_FALSE(refresh->isEnabled());
  EXPECT_FALSE(MenuActions::Dispatch("TestRefreshUnbound"));

  // Once something in front binds it, it is enabled; when that goes, not.
  MenuActions::Bind(front.window.get(), "TestRefreshUnbound", [] { return true; });
  MenuActions::UpdateEnabling();
  EXPECT_TRUE(refresh->isEnabled());
  MenuActions::Unbind(front.window.get(), "TestRefreshUnbound");
  MenuActions::UpdateEnabling();
  EXPECT_FALSE(refresh->isEnabled());
}
