/*
 * Tests FilesListbox: cell background colors, icons and link styling chosen from each row's tag,
 * icon size from row height, tag-aware sorting, heading clicks, focus tracking, and how a paint
 * handler that throws is contained. Most tests build a list with the shared list test kit, show
 * it, grab a screenshot and read single pixels at cell positions. The helpers join one column's
 * texts so a row order can be compared as one string, and count the non-white pixels in a cell's
 * icon square.
 */
#include "controls/FilesListbox.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QTest>

#include <string>
#include <vector>

#include "controls/FileIcon.h"
#include "controls/tests/ListTestKit.h"
#include "platform/system/SystemLog.h"

using listtest::AddEntryRow;
using listtest::CellRect;
using listtest::EnsureApp;
using listtest::Pixel;

namespace {

QString Column(const HierListbox& list, int column) {
  QStringList out;
  // Texts are joined with single spaces, so an order reads as "a ä b C".
  for (int r = 0; r < list.ListCount(); ++r) out << list.Cell(r, column);
  return out.join(' ');
}

// Pixels of the 16 × 16 square at (0, 1) of a cell that are not white.
int IconPixels(const QImage& image, const QRect& cell) {
  int count = 0;
  for (int y = 1; y < 17; ++y)
    for (int x = 0; x < 16; ++x) count += Pixel(image, cell.left() + x, cell.top() + y) != 0xFFFFFF;
  return count;
}

}  // namespace

TEST(FilesListbox, RowBackgroundsStripesAndTheShadedSortColumn) {
  EnsureApp();
  FilesListbox list;
  list.SetColumnCount(3);
  list.SetColumnWidths("40%,30%,*");
  for (int i = 0; i < 4; ++i) list.AddRow(QString("row %1").arg(i));
  list.AlternatingRowColors = true;
  list.AlternateRowColor = Color{0xE8F0FF};
  list.HighlightSortedColumn = true;
  list.SetSortedColumn(2);
  // Row 3 is both an odd, striped row and the selected one, and column 2 is the sorted, shaded
  // column.
  list.SetListIndex(3);

  struct Case {
    int row, column;
    uint32_t rgb;
  } cases[] = {
      {0, 0, 0xFFFFFF}, {1, 0, 0xE8F0FF}, {2, 1, 0xFFFFFF},
      {3, 0, 0xFFFFFF},  // odd but selected
      {5, 0, 0xFFFFFF},  // odd, below the last row
      {-1, 0, 0xFFFFFF}, {0, 2, 0xF6F6F6}, {4, 2, 0xF6F6F6},
  };
  for (const auto& c : cases) {
    Color color;
    // The call answers true for every case, including row -1 and rows past the end.
    EXPECT_TRUE(list.getCellBackgroundColor(c.row, c.column, color));
    EXPECT_EQ(color.rgb, c.rgb) << c.row << "," << c.column;
  }

  // The same on screen in a background that is not white, down to the
  // list's bottom edge; an owner that paints a cell itself gets it
  // untouched by the list.
  const uint32_t back = 0xE4E9ED;
  // With a non-white background the even rows must show this color, which proves the list does not
  // lay white under its cells.
  list.BackgroundColor = Color{back};
  Color shaded;
  // The shade is read after BackgroundColor is set, so the on-screen check of column 2 compares
  // with the value for the current background.
  list.getCellBackgroundColor(0, 2, shaded);
  // Only cell (1, 1) is claimed; since the handler draws nothing there, the white the list itself
  // starts from shows through.
  list.CellBackgroundPaint = [](CellGraphics&, int row, int column) { return row == 1 && column == 1; };
  list.resize(400, 200);
  list.show();
  QImage shot = list.grab().toImage();
  auto at = [&](int row, int column) {
    QRect cell = CellRect(list, row, column);
    // Two pixels in from the right edge at mid-height stays clear of the row text at the left of
    // column 0.
    return Pixel(shot, cell.right() - 2, cell.center().y());
  };
  EXPECT_EQ(at(0, 1), back);
  EXPECT_EQ(at(1, 0), 0xE8F0FFu);
  EXPECT_EQ(at(1, 1), 0xFFFFFFu);  // the owner's, on the list's own white
  EXPECT_EQ(at(0, 2), shaded.rgb);
  EXPECT_NE(at(3, 1), back);  // the selection's highlight
  // Below the last row: the background, no stripe, the sort column shaded,
  // also in the last rows of pixels.
  const QRect viewport(list.viewport()->mapTo(&list, QPoint(0, 0)), list.viewport()->size());
  const QRect last = CellRect(list, 3, 1);
  // The samples below reach 45 pixels under the last row, so the viewport must extend past that.
  ASSERT_LT(last.bottom() + 45, viewport.bottom());
  // The last sample is the viewport's bottom pixel row, where a fill that stops short would show.
  for (int y : {last.bottom() + 1, last.bottom() + 10, last.bottom() + 25, last.bottom() + 45, viewport.bottom()}) {
    for (int column : {0, 1, 2}) {
      QRect cell = CellRect(list, 3, column);
      EXPECT_EQ(Pixel(shot, cell.center().x(), y), column == 2 ? shaded.rgb : back) << column << " at y " << y;
    }
  }
  QDir().mkpath(listtest::ScreensFolder());
  shot.save(listtest::ScreensFolder() + "/files-list-background.png");
}

TEST(FilesListbox, IconsByEntryTypeAndLinksInItalicGreen) {
  EnsureApp();
  FileIcon::Init();
  struct Case {
    int type;
    std::string name;
    FileIconRef icon;
    bool link;
  } cases[] = {
      {-2, "Macintosh HD", FileIcon::GenericVolumeIcon, false},
      {1, "Tools.app", FileIcon::GenericAppIcon, false},
      {1, ".app", FileIcon::GenericAppIcon, false},
      {1, "Tools.APP", FileIcon::GenericFolderIcon, false},
      {1, "app", FileIcon::GenericFolderIcon, false},
      {2, "x.app", FileIcon::GenericFileIcon, false},
      {3, "link", FileIcon::GenericFileIcon, true},
      {CORVANE_TYPE_OTHER, "fifo", FileIcon::GenericFileIcon, false},
      {7, "unknown type", nullptr, false},
  };
  FilesListbox list;
  for (const auto& c : cases) AddEntryRow(list, c.type, c.name);
  // Two more rows with no entry tag, one untagged and one with a plain string; both must give no
  // icon and no link.
  list.AddRow("no tag");
  list.AddRow("not a pair");
  list.SetRowTag(list.LastIndex(), std::string("text"));
  for (int r = 0; r < list.ListCount(); ++r) {
    // Starts true so the check proves IconForRow clears the flag for rows that are not links.
    bool link = true;
    FileIconRef icon = list.IconForRow(r, &link);
    if (r < static_cast<int>(std::size(cases))) {
      EXPECT_EQ(icon, cases[r].icon) << cases[r].name;
      EXPECT_EQ(link, cases[r].link) << cases[r].name;
    } else {
      EXPECT_EQ(icon, nullptr);
      EXPECT_FALSE(link);
    }
  }

  // On screen: a 16-pixel icon at (0, 1) where there is one, the text at
  // row height + 2, the link's text green.
  EXPECT_EQ(list.ColumnAlignmentOffset(0), 22);
  list.resize(300, 300);
  list.show();
  QImage shot = list.grab().toImage();
  for (int r = 0; r < list.ListCount(); ++r) {
    QRect cell = CellRect(list, r, 0);
    // The first eight cases have icons; the unknown type and the two rows without an entry tag do
    // not.
    bool hasIcon = r < 8;
    EXPECT_EQ(IconPixels(shot, cell) > 20, hasIcon) << r;
    EXPECT_EQ(Pixel(shot, cell.left() + 8, cell.top()), 0xFFFFFFu) << r;  // y 0 stays clear
    int green = 0, dark = 0;
    // From x 22, the column's text offset, over 58 pixels and the whole cell height; green means
    // green above both red and blue by more than 60, dark means lightness below 100.
    for (int x = cell.left() + 22; x < cell.left() + 80; ++x)
      for (int y = cell.top(); y <= cell.bottom(); ++y) {
        QColor c = QColor::fromRgb(shot.pixel(x, y));
        green += c.green() > c.red() + 60 && c.green() > c.blue() + 60;
        dark += c.lightness() < 100;
      }
    // Only row 6, the link, has green text; every other row must show dark text.
    EXPECT_EQ(green > 0, r == 6) << r;
    if (r != 6) {
      EXPECT_GT(dark, 0) << r;
    }
    // Nothing of the text left of its offset.
    for (int x = cell.left() + 17; x < cell.left() + 21; ++x)
      EXPECT_EQ(Pixel(shot, x, cell.center().y()), 0xFFFFFFu) << r;
  }
}

TEST(FilesListbox, IconSizeFollowsTheRowHeight) {
  struct Case {
    int rowHeight, side;
  } cases[] = {{20, 16}, {18, 14}, {16, 12}, {15, 12}, {14, 16}, {13, 16}, {40, 36}};
  for (const auto& c : cases) EXPECT_EQ(FilesListbox::IconSize(c.rowHeight), c.side) << c.rowHeight;
}

TEST(FilesListbox, SortsByCellTagsTextWithCollationNumbersAs64BitAndUntaggedRowsByText) {
  EnsureApp();
  struct Case {
    const char* what;
    std::vector<std::pair<QString, Variant>> rows;  // cell text, tag
    QString ascending;
  } cases[] = {
      {"text tags",
       {{"1", "beta"}, {"2", "Alpha"}, {"3", "alpha"}, {"4", "Beta"}, {"5", "a10"}, {"6", "a9"}},
       "5 6 3 2 1 4"},  // code points would give Alpha Beta a10 a9 alpha beta
      {"integer tags",
       {{"12", int64_t(12)}, {"5", int32_t(5)}, {"-5", int64_t(-5)}, {"3000000000", int64_t(3000000000)},
        {"0", false}},
       "-5 0 5 12 3000000000"},
      {"no tags", {{"b", {}}, {"a", {}}, {"C", {}}, {"ä", {}}}, "a ä b C"},
      {"some tags", {{"z", {}}, {"x", int64_t(9)}, {"y", int64_t(1)}, {"a", {}}}, "y x a z"},
  };
  for (const auto& c : cases) {
    FilesListbox list;
    list.SetColumnCount(2);
    for (const auto& [text, tag] : c.rows) {
      list.AddRow(text);
      list.SetCellTag(list.LastIndex(), 0, tag);
    }
    list.SetSortedColumn(0);
    list.Sort();
    EXPECT_EQ(Column(list, 0), c.ascending) << c.what;
    // Descending must be the exact reverse, including ties and the split between tagged and
    // untagged rows.
    list.SetSortAscending(false);
    list.Sort();
    QStringList reversed = c.ascending.split(' ');
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(Column(list, 0), reversed.join(' ')) << c.what;
  }
}

TEST(FilesListbox, ClickingAHeadingSortsByItsColumnAndAgainTurnsTheOrder) {
  EnsureApp();
  FilesListbox list;
  list.SetColumnCount(3);
  list.SetHeadings("Name\tKind\tSize");
  const std::pair<const char*, int64_t> files[] = {{"small", 10}, {"large", 5000}, {"empty", 0}, {"mid", 700}};
  for (const auto& [name, size] : files) {
    int row = AddEntryRow(list, 2, name);
    list.SetCell(row, 2, QString::number(size));
    // The numeric tag makes Size sort by value; by text alone 5000 would come before 700.
    list.SetCellTag(row, 2, size);
  }
  list.resize(400, 200);
  listtest::ShowFocused(&list);
  list.SetListIndex(1);  // large
  QHeaderView* head = list.header();
  QPoint sizeHeading(head->sectionViewportPosition(2) + 10, head->height() / 2);
  // The first click on Size sorts ascending, the second click on it reverses the order, and a
  // click on another heading sorts by that column.
  QTest::mouseClick(head->viewport(), Qt::LeftButton, {}, sizeHeading);
  EXPECT_EQ(list.SortedColumn(), 2);
  EXPECT_EQ(Column(list, 0), "empty small mid large");
  EXPECT_EQ(list.ListIndex(), 3);  // the selection follows its row
  QTest::mouseClick(head->viewport(), Qt::LeftButton, {}, sizeHeading);
  EXPECT_EQ(Column(list, 0), "large mid small empty");
  // Clicking Name after the descending Size order gives Name ascending.
  QTest::mouseClick(head->viewport(), Qt::LeftButton, {}, QPoint(head->sectionViewportPosition(0) + 10, 5));
  EXPECT_EQ(Column(list, 0), "empty large mid small");
}

TEST(FilesListbox, HasFocusTellsWhichOfTwoListsHoldsTheFocus) {
  EnsureApp();
  QWidget window;
  auto* layout = new QHBoxLayout(&window);
  auto* dirs = new FilesListbox;
  auto* flat = new FilesListbox;
  layout->addWidget(dirs);
  layout->addWidget(flat);
  int dirsFocus = 0;
  dirs->GotFocus = [&] { ++dirsFocus; };
  listtest::ShowFocused(flat);
  dirsFocus = 0;  // the window's first focus may have passed through dirs
  EXPECT_TRUE(flat->HasFocus());
  EXPECT_FALSE(dirs->HasFocus());
  // A click in the other list's viewport moves the focus there and fires its GotFocus exactly
  // once.
  QTest::mouseClick(dirs->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(dirs->HasFocus());
  EXPECT_FALSE(flat->HasFocus());
  EXPECT_EQ(dirsFocus, 1);
}

TEST(FilesListbox, APaintHandlerThatFailsLeavesTheOtherCellsAndIsLoggedOnce) {
  EnsureApp();
  FileIcon::Init();
  std::vector<std::string> logged;
  // The observer collects every logged message so the test can count them.
  SystemLog::SetObserver([&](int, const std::string& message) { logged.push_back(message); });
  FilesListbox list;
  list.SetColumnCount(2);
  for (int i = 0; i < 3; ++i) AddEntryRow(list, 2, "file " + std::to_string(i));
  std::vector<std::pair<int, int>> painted;
  list.CellBackgroundPaint = [&](CellGraphics&, int row, int column) -> bool {
    painted.emplace_back(row, column);
    // Row 1 throws for each of its two cells, yet only one message may be logged.
    if (row == 1) throw std::runtime_error("broken handler");
    return false;
  };
  list.resize(300, 150);
  list.show();
  QImage shot = list.grab().toImage();
  // Detached before the checks, so later logging no longer writes into this local vector once it
  // goes out of scope.
  SystemLog::SetObserver(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("broken handler"), std::string::npos);
  // Cells only, down to the rows without cells below the last one.
  for (const auto& [row, column] : painted) EXPECT_TRUE(row >= 0 && column >= 0 && column < 2);
  EXPECT_GT(IconPixels(shot, CellRect(list, 2, 0)), 20);  // the row after still has its icon
}
