#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QWidgetAction>

#include "controls/BrowserToolbars.h"
#include "controls/NativeToolbar.h"
#include "controls/tests/WidgetTests.h"
#include "framework/RuntimeException.h"

namespace {

QImage Picture(int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::darkBlue);
  return image;
}

struct Press {
  NSToolbarButton* button = nullptr;
  std::string ref;
};

// The disk list's native toolbar: Refresh and View, as the window builds it.
struct NativeWindow {
  QApplication& app = WidgetTests::App();
  QMainWindow window;
  DiskBrowserToolbar* tb = new DiskBrowserToolbar(&window);
  std::vector<Press> presses;
  NSToolbarButton* refresh = button("ToolRefresh", "Refresh", "Reloads all disks");
  NSToolbarButton* view = button("ToolOpen", "View", "Opens new window showing the APFS container");
  NSToolbarMain* native = new NSToolbarMain("window1_toolbar");

  // What the window does not own yet goes with the test.
  ~NativeWindow() {
    for (QWidget* w : {static_cast<QWidget*>(refresh), static_cast<QWidget*>(view), static_cast<QWidget*>(native)})
      if (!w->parent()) delete w;
  }

  NSToolbarButton* button(const char* name, const char* title, const char* tip) {
    return new NSToolbarButton(name, title, tip, Picture(64), 34,
                               [this](NSToolbarButton* b, const Variant& ref) { presses.push_back({b, ref.StringValue()}); },
                               Variant(name));
  }
  void addAndLink() {
    for (NSToolbarButton* b : {refresh, view}) {
      native->AddButton(b);
      static_cast<MyToolButton*>(ToolItemNamed(*tb, b->Name))->MacButton = b;
    }
  }
  void attach() {
    tb->hide();  // the native toolbar is shown in its place
    window.setCentralWidget(new QWidget);
    window.resize(360, 120);
    native->AttachTo(&window);
    WidgetTests::ShowActive(&window);
  }
};

}  // namespace

TEST(Toolbars, BothToolbarsHoldTheirNamedItemsInOrder) {
  WidgetTests::App();
  DiskBrowserToolbar disks;
  FileBrowserToolbar files;
  struct Case {
    QToolBar* tb;
    QStringList names;
    QStringList captions;
  };
  for (const Case& c : {Case{&disks, {"ToolRefresh", "ToolItem1", "ToolOpen"}, {"Refresh", "Untitled", "View"}},
                        Case{&files, {"ToolSave", "ToolItem1", "ToolWriteReport"}, {"Copy Files", "Untitled", "Create Report"}}}) {
    QStringList names, captions;
    for (QAction* item : c.tb->actions()) {
      names << item->objectName();
      captions << item->text();
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(captions, c.captions);
    for (const QString& name : c.names) EXPECT_EQ(ToolItemNamed(*c.tb, name)->objectName(), name);
    EXPECT_EQ(ToolItemNamed(*c.tb, "ToolNothing"), nullptr);

    // The middle item is a disabled flexible space; the push buttons start as
    // new items do, whatever their constructor passed to Enabled.
    auto* space = qobject_cast<QWidgetAction*>(ToolItemNamed(*c.tb, "ToolItem1"));
    ASSERT_NE(space, nullptr);
    EXPECT_FALSE(space->isEnabled());
    EXPECT_EQ(space->defaultWidget()->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_TRUE(c.tb->actions().first()->isEnabled());
    EXPECT_TRUE(c.tb->actions().last()->isEnabled());
    EXPECT_NE(dynamic_cast<MyToolButton*>(c.tb->actions().first()), nullptr);
    EXPECT_NE(dynamic_cast<MyToolButton*>(c.tb->actions().last()), nullptr);
  }
  EXPECT_EQ(disks.ToolOpen, ToolItemNamed(disks, "ToolOpen"));
  EXPECT_EQ(files.ToolWriteReport, ToolItemNamed(files, "ToolWriteReport"));
}

TEST(Toolbars, EnabledReachesTheLinkedNativeItemOnly) {
  NativeWindow w;
  // Unlinked: nothing changes at all.
  w.tb->ToolOpen->Enabled(false);
  EXPECT_TRUE(w.tb->ToolOpen->isEnabled());

  // Linked before the native toolbar has made the item: raises, changes nothing.
  w.addAndLink();
  EXPECT_THROW(w.tb->ToolOpen->Enabled(false), NilObjectException);
  EXPECT_TRUE(w.tb->ToolOpen->isEnabled());
  EXPECT_TRUE(w.view->isEnabled());

  w.attach();
  w.tb->ToolOpen->setEnabled(false);
  w.tb->ToolOpen->Enabled(true);
  EXPECT_TRUE(w.view->Owner()->Enabled());
  EXPECT_FALSE(w.tb->ToolOpen->isEnabled());
  w.tb->ToolOpen->Enabled(false);
  EXPECT_FALSE(w.view->Owner()->Enabled());
  EXPECT_FALSE(w.view->isEnabled());
  EXPECT_TRUE(w.refresh->isEnabled());

  // A disabled native button takes no press.
  QTest::mouseClick(w.view, Qt::LeftButton);
  EXPECT_TRUE(w.presses.empty());
}

TEST(Toolbars, TheNativeToolbarShowsItsButtonsAndCallsBack) {
  NativeWindow w;
  EXPECT_EQ(w.refresh->geometry(), QRect(0, 0, 34, 23));
  EXPECT_EQ(w.refresh->iconSize(), QSize(15, 15));
  EXPECT_TRUE(w.refresh->text().isEmpty());
  EXPECT_THROW(w.refresh->Owner(), NilObjectException);

  w.addAndLink();
  EXPECT_EQ(w.native->Event_toolbarDefaultItemIdentifiers(), QStringList({"ToolRefresh", "ToolOpen"}));
  EXPECT_EQ(&w.native->Event_toolbarAllowedItemIdentifiers(), &w.native->Event_toolbarDefaultItemIdentifiers());
  w.attach();

  auto item = w.view->Owner();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->Identifier, "ToolOpen");
  EXPECT_EQ(item->Label, "View");
  EXPECT_EQ(item->PaletteLabel, "View");
  EXPECT_EQ(item->ToolTip, "Opens new window showing the APFS container");
  EXPECT_EQ(item->View, w.view);
  // Shown in the order added, with nothing between them, each with its
  // label under it.
  EXPECT_TRUE(w.refresh->isVisible());
  EXPECT_TRUE(w.view->isVisible());
  auto inBar = [&](QWidget* widget) { return QRect(widget->mapTo(w.native, QPoint(0, 0)), widget->size()); };
  EXPECT_LT(inBar(w.refresh).right(), inBar(w.view).left());
  EXPECT_EQ(w.native->actions().size(), 2);
  EXPECT_EQ(w.refresh->size(), QSize(34, 23));
  QImage shot = w.window.grab().toImage();
  WidgetTests::SaveScreen(&w.window, "native-toolbar");
  for (NSToolbarButton* b : {w.refresh, w.view}) {
    SCOPED_TRACE(b->Title.toStdString());
    QLabel* label = nullptr;
    for (QLabel* l : w.native->findChildren<QLabel*>())
      if (l->text() == b->Title) label = l;
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->isVisible());
    QRect button = inBar(b), caption = inBar(label);
    EXPECT_GE(caption.top(), button.bottom());
    EXPECT_LE(std::abs(caption.center().x() - button.center().x()), 1);
    EXPECT_TRUE(w.native->rect().contains(caption));
    // The caption's letters are on screen: dark pixels in its rectangle.
    QRect text = QRect(label->mapTo(&w.window, QPoint(0, 0)), label->size());
    int dark = 0;
    for (int y = text.top(); y <= text.bottom(); ++y)
      for (int x = text.left(); x <= text.right(); ++x) dark += QColor::fromRgb(shot.pixel(x, y)).lightness() < 110;
    EXPECT_GT(dark, 8);
  }
  // A disabled item greys its caption with its button.
  w.view->Owner()->SetEnabled(false);
  for (QLabel* l : w.native->findChildren<QLabel*>()) EXPECT_EQ(l->isEnabled(), l->text() != "View");
  w.view->Owner()->SetEnabled(true);

  QTest::mouseClick(w.view, Qt::LeftButton);
  QTest::mouseClick(w.refresh, Qt::LeftButton);
  ASSERT_EQ(w.presses.size(), 2u);
  EXPECT_EQ(w.presses[0].button, w.view);
  EXPECT_EQ(w.presses[0].ref, "ToolOpen");
  EXPECT_EQ(w.presses[1].button, w.refresh);
  EXPECT_EQ(w.presses[1].ref, "ToolRefresh");

  // A button made without an action takes the press and does nothing.
  NSToolbarButton silent("ToolSilent", "Silent", "", Picture(16), 34, nullptr, Variant());
  QTest::mouseClick(&silent, Qt::LeftButton);
  EXPECT_EQ(w.presses.size(), 2u);
}

TEST(Toolbars, InTheIconOnlyModeTheNativeToolbarShowsNoCaptions) {
  NativeWindow w;
  EXPECT_EQ(w.native->displayMode, NativeToolbar::DisplayMode::IconAndLabel);
  w.native->displayMode = NativeToolbar::DisplayMode::IconOnly;
  w.addAndLink();
  w.attach();
  EXPECT_TRUE(w.refresh->isVisible() && w.view->isVisible());
  EXPECT_EQ(w.view->Owner()->Label, "View");
  EXPECT_TRUE(w.native->findChildren<QLabel*>().isEmpty());
}

TEST(Toolbars, EveryRequestMakesANewItemThatTheButtonThenNames) {
  NativeWindow w;
  w.addAndLink();
  std::weak_ptr<NativeToolbarItem> first = w.native->Event_itemForItemIdentifier("ToolOpen", false);
  auto second = w.native->Event_itemForItemIdentifier("ToolOpen", true);
  // The map kept only the second: the first is gone, and the owner moved on.
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(w.view->Owner(), second);
  EXPECT_EQ(w.native->Event_itemForItemIdentifier("ToolNothing", true), nullptr);

  // An item that is gone leaves the button without an owner: Enabled raises.
  auto gone = std::make_shared<NativeToolbarItem>("ToolRefresh");
  w.refresh->SetOwner(gone);
  gone.reset();
  EXPECT_EQ(w.refresh->Owner(), nullptr);
  EXPECT_THROW(w.tb->ToolRefresh->Enabled(true), NilObjectException);
}

TEST(Toolbars, DuplicateNamesAndTheFlexibleSpace) {
  NativeWindow w;
  auto* again = w.button("ToolRefresh", "Refresh again", "");
  w.native->AddButton(w.refresh);
  w.native->AddFlexibleSpace(nullptr);
  w.native->AddButton(again);
  EXPECT_EQ(w.native->Event_toolbarDefaultItemIdentifiers(),
            QStringList({"ToolRefresh", NativeToolbarItem::FlexibleSpaceIdentifier, "ToolRefresh"}));
  EXPECT_EQ(w.native->Event_itemForItemIdentifier(NativeToolbarItem::FlexibleSpaceIdentifier, true), nullptr);
  w.attach();
  // Both requests for the name were served by the later button, shown once,
  // after the space.
  EXPECT_EQ(again->Owner()->Label, "Refresh again");
  EXPECT_EQ(w.native->actions().size(), 2);
  EXPECT_FALSE(w.refresh->isVisible());
}
