#include "controls/HierListbox.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QScrollBar>
#include <QStyle>
#include <QTest>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "controls/tests/ListTestKit.h"
#include "framework/MenuActions.h"
#include "framework/RecordingUi.h"
#include "framework/RuntimeException.h"

using listtest::EnsureApp;
using listtest::ShowFocused;

namespace {

const QString kRight(QChar(29)), kLeft(QChar(28)), kSpace(" "), kEsc(QChar(27));

// The rows as "name" with one dot per level: "A .A1 ..A1a B".
QString Names(const HierListbox& list) {
  QStringList out;
  for (int r = 0; r < list.ListCount(); ++r) out << QString(list.RowDepth(r), '.') + list.Cell(r, 0);
  return out.join(' ');
}

QString SelectedNames(const HierListbox& list) {
  QStringList out;
  for (int r = 0; r < list.ListCount(); ++r)
    if (list.Selected(r)) out << list.Cell(r, 0);
  return out.join(' ');
}

int RowNamed(const HierListbox& list, const QString& name) {
  for (int r = 0; r < list.ListCount(); ++r)
    if (list.Cell(r, 0) == name) return r;
  return -1;
}

// The tag of a row: its release tells that the list let go of the row.
struct Handle : Object {};

// An owner that fills the list from a small folder tree, as the windows do
// from a disk: each expansion adds the row's children again.
struct TreeOwner {
  HierListbox& list;
  std::map<QString, std::vector<std::pair<QString, bool>>> kids{
      {"A", {{"A1", true}, {"A2", false}, {"A3", true}}},
      {"A1", {{"A1a", true}, {"A1b", false}}},
      {"A1a", {{"deep", false}}},
      {"A3", {{"A3a", false}}},
      {"B", {{"B1", false}}},
  };
  std::map<QString, std::weak_ptr<Handle>> handles;
  std::vector<bool> deepSeen;  // DeepExpand at each expansion
  QString failOn;              // the expansion of this row throws at once
  QString failAfter;           // ... and of this one after adding its children
  bool sortAfterExpanding = false;

  explicit TreeOwner(HierListbox& l) : list(l) {
    list.SetHierarchical(true);
    list.ExpandRow = [this](int row) {
      deepSeen.push_back(list.DeepExpand);
      QString name = list.Cell(row, 0);
      if (name == failOn) throw RuntimeException("can't read " + name.toStdString());
      for (const auto& [child, folder] : kids[name]) {
        add(child, folder);
        if (list.DeepExpand) list.SetExpanded(list.LastIndex(), true);
      }
      if (name == failAfter) throw RuntimeException("can't read all of " + name.toStdString());
      if (sortAfterExpanding) list.Sort();
    };
    add("A", true);
    add("B", true);
    add("C", false);
  }

  void add(const QString& name, bool folder) {
    if (folder) list.AddFolder(name);
    else list.AddRow(name);
    auto handle = std::make_shared<Handle>();
    handles[name] = handle;
    list.SetRowTag(list.LastIndex(), handle);
  }
  bool alive(const QString& name) { return !handles[name].expired(); }
};

}  // namespace

TEST(HierListbox, ChildrenGoBelowTheExpandingRowAndCollapsingRemovesThemAndReleasesTheirTags) {
  EnsureApp();
  HierListbox list;
  TreeOwner owner(list);
  EXPECT_EQ(Names(list), "A B C");

  list.SetExpanded(1, true);
  EXPECT_EQ(Names(list), "A B .B1 C");
  EXPECT_EQ(list.LastIndex(), 2);
  list.SetExpanded(0, true);
  list.SetExpanded(RowNamed(list, "A1"), true);
  EXPECT_EQ(Names(list), "A .A1 ..A1a ..A1b .A2 .A3 B .B1 C");
  EXPECT_EQ(list.model()->rowCount(), list.ListCount());
  EXPECT_TRUE(list.Expanded(0) && list.Expanded(1) && !list.Expanded(2));

  // A selected row keeps its selection while rows above it come and go.
  list.SetListIndex(RowNamed(list, "B1"));
  list.SetExpanded(0, false);
  EXPECT_EQ(Names(list), "A B .B1 C");
  EXPECT_EQ(SelectedNames(list), "B1");
  EXPECT_EQ(list.ListIndex(), 2);
  for (const char* gone : {"A1", "A1a", "A1b", "A2", "A3"}) EXPECT_FALSE(owner.alive(gone)) << gone;
  EXPECT_TRUE(owner.alive("B1"));
  EXPECT_EQ(list.model()->rowCount(), 4);

  // Every expansion starts empty; the owner adds the children again.
  list.SetExpanded(0, true);
  EXPECT_EQ(Names(list), "A .A1 .A2 .A3 B .B1 C");
  EXPECT_FALSE(list.Expanded(1));

  // Outside an expansion rows go to the end, at the top level; plain rows
  // and lists that are not hierarchical do not expand.
  list.AddFolder("D");
  EXPECT_EQ(list.RowDepth(list.LastIndex()), 0);
  EXPECT_EQ(list.LastIndex(), list.ListCount() - 1);
  size_t expansions = owner.deepSeen.size();
  list.SetExpanded(RowNamed(list, "C"), true);
  list.SetHierarchical(false);
  list.SetExpanded(RowNamed(list, "B"), false);
  list.SetExpanded(RowNamed(list, "A1"), true);
  EXPECT_EQ(owner.deepSeen.size(), expansions);
  EXPECT_EQ(Names(list), "A .A1 .A2 .A3 B .B1 C D");

  list.DeleteAllRows();
  EXPECT_EQ(list.ListCount(), 0);
  EXPECT_EQ(list.LastIndex(), -1);
  EXPECT_FALSE(owner.alive("A") || owner.alive("B1"));
}

TEST(HierListbox, TheDisclosureTriangleTogglesAndTheRestOfTheRowSelects) {
  EnsureApp();
  HierListbox list;
  TreeOwner owner(list);
  int changes = 0, doubleClicks = 0;
  list.Change = [&] { ++changes; };
  list.DoubleClick = [&] { ++doubleClicks; };
  list.resize(300, 200);
  ShowFocused(&list);
  QRect first = list.visualRect(list.model()->index(0, 0));
  QPoint triangle(first.left() + HierListbox::kIndent / 2, first.center().y());
  QPoint text(first.left() + 60, first.center().y());
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, triangle);
  EXPECT_EQ(Names(list), "A .A1 .A2 .A3 B C");
  EXPECT_EQ(list.ListIndex(), -1);
  QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, triangle);  // two clicks: closed and open again
  EXPECT_EQ(Names(list), "A .A1 .A2 .A3 B C");
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, triangle);
  EXPECT_EQ(Names(list), "A B C");
  EXPECT_EQ(changes + doubleClicks, 0);
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, text);
  EXPECT_EQ(Names(list), "A B C");
  EXPECT_EQ(list.ListIndex(), 0);
  EXPECT_EQ(changes, 1);
  QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, text);
  EXPECT_EQ(doubleClicks, 1);
  EXPECT_EQ(Names(list), "A B C");
}

TEST(HierListbox, RightExpandsTheSelectedRowsAndAltExpandsWholeSubtrees) {
  EnsureApp();
  HierListbox list;
  TreeOwner owner(list);
  ShowFocused(&list);

  list.SetListIndex(0);
  QTest::keyClick(&list, Qt::Key_Right);
  EXPECT_EQ(Names(list), "A .A1 .A2 .A3 B C");
  EXPECT_EQ(owner.deepSeen, std::vector<bool>{false});
  // Already expanded and the only selected row: nothing changes.
  EXPECT_TRUE(list.Event_KeyDown(kRight, false));
  EXPECT_EQ(Names(list), "A .A1 .A2 .A3 B C");
  EXPECT_EQ(SelectedNames(list), "A");

  list.SetExpanded(0, false);
  owner.deepSeen.clear();
  QTest::keyClick(&list, Qt::Key_Right, Qt::AltModifier);
  EXPECT_EQ(Names(list), "A .A1 ..A1a ...deep ..A1b .A2 .A3 ..A3a B C");
  EXPECT_EQ(owner.deepSeen, std::vector<bool>(4, true));
  EXPECT_FALSE(list.DeepExpand);

  // Several selected rows: the collapsed ones expand, the expanded ones
  // are deselected.
  list.SetExpanded(0, false);
  list.SetMultipleSelection(true);
  list.SetExpanded(1, true);  // B
  list.SetSelected(0, true);
  list.SetSelected(1, true);
  list.SetSelected(3, true);  // C, a plain row
  EXPECT_EQ(SelectedNames(list), "A B C");
  QTest::keyClick(&list, Qt::Key_Right);
  EXPECT_EQ(Names(list), "A .A1 .A2 .A3 B .B1 C");
  EXPECT_EQ(SelectedNames(list), "A C");
}

TEST(HierListbox, LeftCollapsesOrClimbsToTheNearestExpandedFolderAbove) {
  EnsureApp();
  HierListbox list;
  TreeOwner owner(list);
  ShowFocused(&list);
  list.SetExpanded(0, true);
  list.SetExpanded(RowNamed(list, "A1"), true);
  ASSERT_EQ(Names(list), "A .A1 ..A1a ..A1b .A2 .A3 B C");

  // No IsFolder handler: nothing above counts as a folder.
  list.SetListIndex(RowNamed(list, "A2"));
  EXPECT_TRUE(list.Event_KeyDown(kLeft, false));
  EXPECT_EQ(SelectedNames(list), "A2");

  std::vector<int> asked;
  list.IsFolder = [&](int row) {
    asked.push_back(row);
    return list.RowIsFolder(row);
  };
  QTest::keyClick(&list, Qt::Key_Left);
  EXPECT_EQ(SelectedNames(list), "A1");  // A1b is no folder, A1a is not expanded
  EXPECT_EQ(asked, (std::vector<int>{3, 2, 1}));

  QTest::keyClick(&list, Qt::Key_Left);  // selected and expanded: collapses, stays selected
  EXPECT_EQ(Names(list), "A .A1 .A2 .A3 B C");
  EXPECT_EQ(SelectedNames(list), "A1");

  list.SetListIndex(0);
  EXPECT_TRUE(list.Event_KeyDown(kLeft, false));  // collapses A
  EXPECT_TRUE(list.Event_KeyDown(kLeft, false));  // row 0, nothing above
  EXPECT_EQ(Names(list), "A B C");
  EXPECT_EQ(SelectedNames(list), "A");

  // Two selected rows, neither expanded: no climb.
  list.SetExpanded(0, true);
  list.SetMultipleSelection(true);
  list.SetListIndex(RowNamed(list, "A2"));
  list.SetSelected(RowNamed(list, "A3"), true);
  EXPECT_TRUE(list.Event_KeyDown(kLeft, false));
  EXPECT_EQ(SelectedNames(list), "A2 A3");
}

TEST(HierListbox, SpaceTogglesEscClearsAndTheOwnerHearsEveryKeyFirst) {
  EnsureApp();
  HierListbox list;
  TreeOwner owner(list);
  ShowFocused(&list);

  EXPECT_FALSE(list.Event_KeyDown(kSpace, false));  // nothing selected
  list.SetListIndex(1);
  QTest::keyClick(&list, Qt::Key_Space);
  EXPECT_EQ(Names(list), "A B .B1 C");
  QTest::keyClick(&list, Qt::Key_Space);
  EXPECT_EQ(Names(list), "A B C");

  // Keys the list leaves alone go on to the view: Down moves the selection.
  EXPECT_FALSE(list.Event_KeyDown("x", false));
  QTest::keyClick(&list, Qt::Key_Down);
  EXPECT_EQ(SelectedNames(list), "C");

  std::vector<QString> heard;
  list.KeyDown = [&](const QString& key) {
    heard.push_back(key);
    return key == kEsc;
  };
  QTest::keyClick(&list, Qt::Key_Escape);
  EXPECT_EQ(SelectedNames(list), "C");
  QTest::keyClick(&list, Qt::Key_Return);
  QTest::keyClick(&list, Qt::Key_Enter);
  EXPECT_EQ(heard, (std::vector<QString>{kEsc, QString(QChar(13)), QString(QChar(3))}));

  // Not hierarchical: arrows and space are the view's; Esc still clears.
  list.KeyDown = nullptr;
  list.SetHierarchical(false);
  for (const QString& key : {kRight, kLeft, kSpace, QString(QChar(30))}) EXPECT_FALSE(list.Event_KeyDown(key, false));
  QTest::keyClick(&list, Qt::Key_Escape);
  EXPECT_EQ(list.ListIndex(), -1);
}

TEST(HierListbox, ChordsWithCtrlMetaOrAnUnnamedAltAreNeverTheListsKeys) {
  EnsureApp();
  HierListbox list;
  TreeOwner owner(list);
  list.IsFolder = [&](int row) { return list.RowIsFolder(row); };
  std::vector<QString> heard;
  list.KeyDown = [&](const QString& key) {
    heard.push_back(key);
    return false;
  };
  ShowFocused(&list);

  // As a real X server gives them: xkb turns Ctrl+letter into a control
  // character in the key's text.
  struct Chord {
    const char* what;
    int key;
    Qt::KeyboardModifiers modifiers;
    QString text;
  } chords[] = {
      {"Ctrl+C", Qt::Key_C, Qt::ControlModifier, QString(QChar(3))},
      {"Ctrl+M", Qt::Key_M, Qt::ControlModifier, QString(QChar(13))},
      {"Ctrl+[", Qt::Key_BracketLeft, Qt::ControlModifier, QString(QChar(27))},
      {"Ctrl+\\", Qt::Key_Backslash, Qt::ControlModifier, QString(QChar(28))},
      {"Ctrl+]", Qt::Key_BracketRight, Qt::ControlModifier, QString(QChar(29))},
      {"Ctrl+^", Qt::Key_AsciiCircum, Qt::ControlModifier | Qt::ShiftModifier, QString(QChar(30))},
      {"Ctrl+_", Qt::Key_Underscore, Qt::ControlModifier | Qt::ShiftModifier, QString(QChar(31))},
      {"Ctrl+Space", Qt::Key_Space, Qt::ControlModifier, QString(QChar(0))},
      {"Ctrl+Right", Qt::Key_Right, Qt::ControlModifier, QString()},
      {"Ctrl+Alt+Right", Qt::Key_Right, Qt::ControlModifier | Qt::AltModifier, QString()},
      {"Meta+Right", Qt::Key_Right, Qt::MetaModifier, QString()},
      {"Alt+Left", Qt::Key_Left, Qt::AltModifier, QString()},
      {"Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, QString(QChar(13))},
      {"Alt+Return", Qt::Key_Return, Qt::AltModifier, QString(QChar(13))},
      {"Meta+Enter", Qt::Key_Enter, Qt::MetaModifier | Qt::KeypadModifier, QString(QChar(13))},
      {"Alt+Esc", Qt::Key_Escape, Qt::AltModifier, QString(QChar(27))},
      {"Alt+Space", Qt::Key_Space, Qt::AltModifier, QString(" ")},
  };
  auto send = [&](int key, Qt::KeyboardModifiers modifiers, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(&list, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(&list, &release);
  };
  list.SetExpanded(0, true);
  const QString rows = "A .A1 .A2 .A3 B C";
  ASSERT_EQ(Names(list), rows);
  for (const Chord& c : chords) {
    list.SetListIndex(RowNamed(list, "B"));  // a closed folder below an open one
    heard.clear();
    send(c.key, c.modifiers, c.text);
    for (const QString& key : heard) {
      const int code = key.isEmpty() ? -1 : key.at(0).unicode();
      EXPECT_TRUE(code != 3 && code != 13 && code != 27 && (code < 28 || code > 32)) << c.what << " heard as " << code;
    }
    EXPECT_EQ(Names(list), rows) << c.what;
    EXPECT_EQ(SelectedNames(list), "B") << c.what;
  }

  // The same keys without the chord, and Alt with Right (the Option key),
  // are the list's.
  list.SetListIndex(RowNamed(list, "B"));
  heard.clear();
  send(Qt::Key_Return, {}, QString(QChar(13)));
  send(Qt::Key_Enter, Qt::KeypadModifier, QString(QChar(13)));
  EXPECT_EQ(heard, (std::vector<QString>{QString(QChar(13)), QString(QChar(3))}));
  send(Qt::Key_Right, Qt::AltModifier, QString());
  EXPECT_EQ(Names(list), "A .A1 .A2 .A3 B .B1 C");
  EXPECT_EQ(owner.deepSeen.back(), true);
  send(Qt::Key_Left, {}, QString());
  EXPECT_EQ(Names(list), rows);
  send(Qt::Key_Left, {}, QString());
  EXPECT_EQ(SelectedNames(list), "A");
  send(Qt::Key_Escape, {}, QString(QChar(27)));
  EXPECT_EQ(list.ListIndex(), -1);
}

TEST(HierListbox, AFailedExpansionLeavesItsRowClosedAndTheOtherRowsWhole) {
  EnsureApp();
  HierListbox list;
  TreeOwner owner(list);

  // On its own: the children added before the failure go again, and the
  // row is closed, so it can be tried again.
  owner.failAfter = "A";
  EXPECT_THROW(list.SetExpanded(0, true), RuntimeException);
  EXPECT_EQ(Names(list), "A B C");
  EXPECT_FALSE(list.Expanded(0));
  EXPECT_FALSE(owner.alive("A1") || owner.alive("A3"));
  owner.failAfter.clear();
  list.SetExpanded(0, true);
  EXPECT_EQ(Names(list), "A .A1 .A2 .A3 B C");
  list.SetExpanded(0, false);

  // Within a whole subtree: the failing row is closed, every other row of
  // the subtree is there, and the failure is raised once the walk is done.
  for (const char* failing : {"A1a", "A1"}) {
    SCOPED_TRACE(failing);
    owner.failOn = failing;
    list.SetListIndex(0);
    EXPECT_THROW(list.Event_KeyDown(kRight, true), RuntimeException);
    EXPECT_FALSE(list.DeepExpand);
    EXPECT_EQ(Names(list), QString(failing) == "A1" ? "A .A1 .A2 .A3 ..A3a B C" : "A .A1 ..A1a ..A1b .A2 .A3 ..A3a B C");
    EXPECT_FALSE(list.Expanded(RowNamed(list, failing)));
    EXPECT_TRUE(list.Expanded(0) && list.Expanded(RowNamed(list, "A3")));
    EXPECT_EQ(list.model()->rowCount(), list.ListCount());
    // No expansion is left open: new rows go to the end; the failed row
    // opens once it can be read.
    list.AddRow("Z");
    EXPECT_EQ(list.RowDepth(list.LastIndex()), 0);
    EXPECT_EQ(list.LastIndex(), list.ListCount() - 1);
    owner.failOn.clear();
    list.SetExpanded(RowNamed(list, failing), true);
    EXPECT_NE(RowNamed(list, QString(failing) == "A1" ? "A1b" : "deep"), -1);
    list.DeleteAllRows();
    owner.add("A", true);
    owner.add("B", true);
    owner.add("C", false);
  }
  EXPECT_FALSE(owner.alive("A1a"));

  // From a real key press the failure goes to the unhandled-exception
  // report instead of through Qt's event dispatch.
  owner.failOn = "A1a";
  auto ui = std::make_shared<RecordingUi>();
  Ui::SetCurrent(ui);
  ShowFocused(&list);
  list.SetListIndex(0);
  QTest::keyClick(&list, Qt::Key_Right, Qt::AltModifier);
  Ui::SetCurrent(nullptr);
  ASSERT_EQ(ui->Dialogs().size(), 1u);
  EXPECT_EQ(ui->Dialogs()[0].Message, "Internal Exception");
  EXPECT_FALSE(list.DeepExpand);
  EXPECT_EQ(Names(list), "A .A1 ..A1a ..A1b .A2 .A3 ..A3a B C");
}

TEST(HierListbox, SortingOrdersSiblingsAndKeepsChildrenUnderTheirParentsAlsoDuringExpansion) {
  EnsureApp();
  HierListbox list;
  TreeOwner owner(list);
  owner.kids = {
      {"A", {{"a3", true}, {"a1", false}, {"A2", true}}},
      {"a3", {{"z", false}, {"y", false}}},
      {"A2", {{"q", false}, {"p", true}}},
      {"B", {{"b2", false}, {"b1", false}}},
  };
  list.DeleteAllRows();
  owner.add("B", true);
  owner.add("C", false);
  owner.add("A", true);
  list.SetSortedColumn(0);
  owner.sortAfterExpanding = true;  // as the folder tree does after each expansion
  list.SetListIndex(RowNamed(list, "C"));
  int changes = 0;
  list.Change = [&] { ++changes; };
  list.SetListIndex(2);  // A
  list.Event_KeyDown(kRight, true);
  // Dictionary order, not code points: a1 < A2 < a3.
  EXPECT_EQ(Names(list), "A .a1 .A2 ..p ..q .a3 ..y ..z B C");
  EXPECT_EQ(SelectedNames(list), "A");
  EXPECT_EQ(changes, 1);  // only the selection made above

  list.SetSortAscending(false);
  list.Sort();
  EXPECT_EQ(Names(list), "C B A .a3 ..z ..y .A2 ..q ..p .a1");
  EXPECT_EQ(SelectedNames(list), "A");
  EXPECT_EQ(changes, 1);
}

// Rows whose values stay with a source: the list shows and sorts the
// source's cells and tags, hands out its row tag while the row has none, and
// a cell or tag set on such a row changes that one and keeps the others.
TEST(HierListbox, RowsOfASourceShowItsCellsUntilTheyAreSet) {
  EnsureApp();
  struct Numbers : RowSource {
    QString Cell(uint32_t i, int column) const override { return QStringLiteral("r%1c%2").arg(i).arg(column); }
    Variant CellTag(uint32_t i, int column) const override {
      return column == 1 ? Variant(int64_t(10 - i)) : Variant();
    }
    Variant RowTag(uint32_t i) const override { return Variant(std::string("tag ") + std::to_string(i)); }
  };
  auto source = std::make_shared<Numbers>();
  HierListbox list;
  list.SetColumnCount(3);
  std::vector<ListRow> rows(3);
  for (uint32_t i = 0; i < 3; ++i) {
    rows[i].source = source;
    rows[i].sourceIndex = i;
  }
  list.AddRows(std::move(rows));
  ASSERT_EQ(list.ListCount(), 3);
  EXPECT_EQ(list.Cell(1, 0), "r1c0");
  EXPECT_EQ(list.Cell(1, 2), "r1c2");
  EXPECT_EQ(list.CellTag(2, 1).Int64Value(), 8);
  EXPECT_TRUE(list.CellTag(2, 0).IsNil());
  EXPECT_EQ(list.RowTag(0).StringValue(), "tag 0");

  list.SetCell(1, 1, "set");
  list.SetCellTag(1, 2, Variant(int64_t(-5)));
  list.SetRowTag(1, Variant("own"));
  EXPECT_EQ(list.Cell(1, 0), "r1c0");
  EXPECT_EQ(list.Cell(1, 1), "set");
  EXPECT_EQ(list.Cell(1, 2), "r1c2");
  EXPECT_EQ(list.CellTag(1, 1).Int64Value(), 9);
  EXPECT_EQ(list.CellTag(1, 2).Int64Value(), -5);
  EXPECT_EQ(list.RowTag(1).StringValue(), "own");
  EXPECT_EQ(list.RowTag(2).StringValue(), "tag 2");

  // By the source's texts, the set cell going along with its row.
  list.SetSortedColumn(0);
  list.SetSortAscending(false);
  list.Sort();
  EXPECT_EQ(list.Cell(0, 0), "r2c0");
  EXPECT_EQ(list.Cell(1, 0), "r1c0");
  EXPECT_EQ(list.Cell(1, 1), "set");
  EXPECT_EQ(list.Cell(2, 0), "r0c0");
  list.DeleteAllRows();
  EXPECT_EQ(source.use_count(), 1);
}

TEST(HierListbox, AColumnWidthTheUserSetIsKeptAndOnlyTheRestIsSharedOut) {
  EnsureApp();
  HierListbox list;
  list.SetColumnCount(3);
  list.SetHeadings("Name\tKind\tInfo");
  list.SetColumnWidths("40%,30%,*");
  for (int i = 0; i < 3; ++i) list.AddRow(QString("row %1").arg(i));
  list.resize(400, 200);
  ShowFocused(&list);
  QHeaderView* head = list.header();
  auto widths = [&] {
    std::vector<int> out;
    for (int c = 0; c < list.ColumnCount(); ++c) out.push_back(head->sectionSize(c));
    return out;
  };
  auto total = [&] { return list.viewport()->width(); };
  auto share = [&](double part) { return static_cast<int>(total() * part + 0.5); };
  ASSERT_EQ(widths()[0], share(0.4));

  // The user drags the edge between the first two columns 50 pixels right.
  auto mouse = [&](QEvent::Type type, int x, Qt::MouseButtons buttons) {
    QPointF at(x, head->height() / 2);
    QMouseEvent event(type, at, head->viewport()->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(head->viewport(), &event);
  };
  const int edge = head->sectionViewportPosition(1) - 1;
  const int set = share(0.4) + 50;
  mouse(QEvent::MouseButtonPress, edge, Qt::LeftButton);
  mouse(QEvent::MouseMove, edge + 25, Qt::LeftButton);
  mouse(QEvent::MouseMove, edge + 50, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, edge + 50, Qt::NoButton);
  ASSERT_EQ(widths()[0], set);
  EXPECT_EQ(widths()[1], share(0.3));
  EXPECT_EQ(widths()[0] + widths()[1] + widths()[2], total());  // the last column gave the room

  // Every resize keeps what the user set and shares out what remains.
  for (int width : {600, 300, 450}) {
    list.resize(width, 200);
    QApplication::processEvents();
    EXPECT_EQ(widths()[0], set) << width;
    EXPECT_EQ(widths()[1], share(0.3)) << width;
    EXPECT_EQ(widths()[2], std::max(list.LeastColumnWidth(), total() - set - share(0.3))) << width;
  }

  // New shares from the program replace what the user set.
  list.SetColumnWidths("50%,*,*");
  EXPECT_EQ(widths()[0], share(0.5));
}

// Narrow columns, the sorted one with its arrow too: the heading the header
// paints is the whole heading or its start with "…", and its ink stays
// inside the section's label, clear of the section's edge.
TEST(HierListbox, ANarrowColumnsHeadingIsElidedNeverCut) {
  EnsureApp();
  HierListbox list;
  list.SetColumnCount(2);
  list.SetHeadings("Folder\tItems");
  list.SetColumnWidths("*,50");
  list.SetSortedColumn(0);
  for (int i = 0; i < 3; ++i) list.AddRow(QString("row %1").arg(i));
  list.resize(250, 120);
  ShowFocused(&list);
  QHeaderView* head = list.header();
  const int least = list.LeastColumnWidth();
  const int room = list.viewport()->width();
  const int margin = head->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, head);
  int elided = 0;
  // Folder widened step by step until Items is at its least width, then
  // Folder itself narrowed to its least width.
  std::vector<int> folderWidths;
  for (int items = 60; items >= least - 4; items -= 2) folderWidths.push_back(room - items);
  for (int folder = 60; folder >= least - 4; folder -= 2) folderWidths.push_back(folder);
  for (int folderWidth : folderWidths) {
    head->resizeSection(0, folderWidth);
    list.horizontalScrollBar()->setValue(0);
    QApplication::processEvents();
    const QImage shot = head->grab().toImage();
    for (int c = 0; c < 2; ++c) {
      SCOPED_TRACE(
          QString("Folder %1, column %2 of %3 px").arg(folderWidth).arg(c).arg(head->sectionSize(c)).toStdString());
      const QString heading = list.Heading(c);
      const QString shown = list.model()->headerData(c, Qt::Horizontal).toString();
      ASSERT_FALSE(shown.isEmpty());
      if (head->fontMetrics().horizontalAdvance(heading) > head->sectionSize(c) - 2 * margin) {
        EXPECT_NE(shown.toStdString(), heading.toStdString()) << "a heading wider than its section is shown whole";
      }
      if (shown != heading) {
        ++elided;
        ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
        EXPECT_TRUE(heading.startsWith(shown.chopped(1))) << shown.toStdString();
      }
      // The text's ink: dark pixels in the middle band of the section.
      const int left = head->sectionViewportPosition(c);
      const int right = std::min(left + head->sectionSize(c), head->viewport()->width());
      if (right - left < head->sectionSize(c)) continue;  // scrolled partly out of view: the edge cuts it
      int inkRight = -1;
      for (int x = left + 1; x < right - 1; ++x)
        for (int y = head->height() / 4; y < head->height() * 3 / 4; ++y)
          if (qGray(shot.pixel(x, y)) < 110) inkRight = std::max(inkRight, x);
      EXPECT_GT(inkRight, left) << "no heading drawn";
      EXPECT_LT(inkRight, right - margin) << shown.toStdString() << " margin " << margin;
    }
  }
  EXPECT_GT(elided, 4);
  head->resizeSection(1, least);
  QApplication::processEvents();
  EXPECT_TRUE(head->grab().save(listtest::ScreensFolder() + "/hierlistbox-narrow-headings.png"));
}

TEST(HierListbox, SelectAllComesThroughTheMenuItemForListsOfSeveralRowsOnly) {
  EnsureApp();
  QMainWindow window;
  QAction* selectAll = MenuActions::Action("EditSelectAll");
  selectAll->setShortcut(QKeySequence::SelectAll);
  window.menuBar()->addMenu("&Edit")->addAction(selectAll);
  auto* list = new HierListbox;
  window.setCentralWidget(list);
  for (int i = 0; i < 5; ++i) list->AddRow(QString::number(i));
  ShowFocused(list);

  QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(list->SelCount(), 0);
  EXPECT_FALSE(MenuActions::IsEnabled("EditSelectAll"));
  EXPECT_FALSE(list->_EditSelectAll_Action());

  list->SetMultipleSelection(true);
  EXPECT_TRUE(MenuActions::IsEnabled("EditSelectAll"));
  QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(list->SelCount(), 5);
  EXPECT_EQ(list->ListIndex(), 0);
}
