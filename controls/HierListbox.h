#pragma once
// The list of both windows: rows of cells under a heading row and, when the
// list is hierarchical, folder rows that expand and collapse.
//
// The rows are a flat model in display order (ListRowModel: depth, folder
// and expanded flags per row) under a QTreeView with a delegate
// (ListDelegate) that draws the indentation, the disclosure triangles, the
// row backgrounds and the texts, and raises the owner's paint events on the
// way. The columns share the list's width by ListColumnWidths. Counts and
// the selection test are O(1) for a single selection.
//
// Expanding a folder row raises ExpandRow at once; the rows the owner adds
// meanwhile go directly below it, one level deeper. Collapsing removes the
// row's descendants and releases their tags, so every expansion starts
// empty. An expansion that fails (ExpandRow raises) leaves its row closed;
// within a whole subtree the other rows still open, and the first failure is
// raised when the outermost expansion ends. Sorting is the list's own:
// siblings are ordered by the sort column and children stay under their
// parents.
//
// With the focus, the keys do this after the owner's KeyDown has declined
// them: Right expands the selected rows (with Alt, which stands for the
// Option key, whole subtrees: DeepExpand is set during the walk), Left
// collapses them or climbs to the nearest expanded folder above, Space
// opens or closes the selected row, Esc clears the selection. Chords with
// Ctrl or Meta, and with Alt on any key but Right, are left to the window:
// neither the owner nor the list sees them. Select All is the menu item
// "EditSelectAll".

#include <QTreeView>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "controls/ListColumnWidths.h"
#include "controls/ListDelegate.h"
#include "controls/ListRowModel.h"
#include "framework/Variant.h"

class QCollator;
class QPainter;

class HierListbox : public QTreeView {
 public:
  enum class Alignment { Left, Center, Right };

  explicit HierListbox(QWidget* parent = nullptr);
  ~HierListbox() override;

  // Set-up.
  bool Hierarchical() const { return mHierarchical; }
  void SetHierarchical(bool hierarchical);
  bool MultipleSelection() const { return mMultiple; }
  void SetMultipleSelection(bool multiple);
  int ColumnCount() const { return mModel->ColumnCount(); }
  void SetColumnCount(int count);
  bool HasHeading() const;
  void SetHasHeading(bool shown);
  QString Heading(int column) const;
  void SetHeading(int column, const QString& text);
  void SetHeadings(const QString& tabSeparated);
  // Shares of the list's width, one per column: "22%", a width in pixels
  // ("80"), or "*" for an equal part of what is left. A width the user sets
  // by dragging a heading's edge is kept until new shares are set, and the
  // other columns share what it leaves. No column is narrower than
  // LeastColumnWidth; columns that do not fit scroll sideways.
  void SetColumnWidths(const QString& shares);
  int LeastColumnWidth() const;
  Alignment ColumnAlignment(int column) const;
  void SetColumnAlignment(int column, Alignment alignment);
  // Moves the column's text by this many pixels (negative: to the left).
  int ColumnAlignmentOffset(int column) const;
  void SetColumnAlignmentOffset(int column, int pixels);
  int RowHeight() const { return mRowHeight; }
  void SetRowHeight(int height);

  // Rows. Outside ExpandRow a row is added at the end, at the top level.
  void AddRow(const QString& text);
  void AddFolder(const QString& text);
  // Many rows in one step, placed as AddRow places one (depth and the
  // expansion's place are the list's); LastIndex is the last of them.
  void AddRows(std::vector<ListRow> rows);
  int LastIndex() const;
  int ListCount() const;
  void DeleteAllRows();
  // DeleteAllRows, handing the rows to the caller, who decides where their
  // tags are released.
  std::vector<ListRow> TakeAllRows();

  // Rows and columns outside the list read as empty, and writes to them
  // are ignored.
  QString Cell(int row, int column) const;
  void SetCell(int row, int column, const QString& text);
  Variant CellTag(int row, int column) const;
  void SetCellTag(int row, int column, Variant tag);
  Variant RowTag(int row) const;
  void SetRowTag(int row, Variant tag);
  bool RowIsFolder(int row) const;
  // A folder row that becomes a plain row is collapsed first.
  void SetRowFolder(int row, bool folder);
  int RowDepth(int row) const;
  bool Expanded(int row) const;
  void SetExpanded(int row, bool expanded);

  // Selection: ListIndex is the first selected row, -1 for none.
  int ListIndex() const;
  void SetListIndex(int row);
  int SelCount() const;
  bool Selected(int row) const;
  void SetSelected(int row, bool selected);

  // Sorting: -1 for no sort column.
  int SortedColumn() const { return mSortedColumn; }
  void SetSortedColumn(int column);
  bool SortAscending() const { return mAscending; }
  void SetSortAscending(bool ascending);
  void Sort();
  // The collation of every text comparison of the lists.
  static const QCollator& Collator();

  // True while a right-arrow walk with Alt held runs.
  bool DeepExpand = false;

  // The owner's events.
  std::function<void()> Change;
  std::function<void()> DoubleClick;
  std::function<void()> GotFocus;
  std::function<void(int row)> ExpandRow;
  std::function<bool(const QString& key)> KeyDown;
  std::function<bool(int row)> IsFolder;
  std::function<bool(CellGraphics& g, int row, int column, int x, int y)> CellTextPaint;
  std::function<bool(CellGraphics& g, int row, int column)> CellBackgroundPaint;

  // The key as one character: 28 to 31 the arrows left, right, up, down; 13
  // Return, 3 Enter, 27 Esc, 32 the space bar. True when the key was used.
  virtual bool Event_KeyDown(const QString& key, bool optionKey);
  // The handler of "EditSelectAll" (bound when the list is made).
  virtual bool _EditSelectAll_Action();
  virtual void handleClearSelection();

  // Width of the disclosure column of each level in a hierarchical list.
  static constexpr int kIndent = 16;

 protected:
  // Answer true when the cell was painted.
  virtual bool Event_CellBackgroundPaint(CellGraphics& g, int row, int column);
  virtual bool Event_CellTextPaint(CellGraphics& g, int row, int column, int x, int y);

  // Where a row goes when sorted by a column: rows are ordered by group
  // first, then by number (group 0) or by text (other groups).
  struct SortKey {
    int group = 2;
    int64_t number = 0;
    QString text;
  };
  // The list's own rule: by the cell's text.
  virtual SortKey RowSortKey(int row, int column) const;

  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  friend class ListDelegate;  // raises the paint events

  void collapse(int row);
  int headingRoom(int width, bool sorted) const;
  QString shownHeading(int column) const;
  void applyColumnWidths();
  void columnResized(int column, int width);
  bool onDisclosure(const QPoint& pos, int* row) const;
  void rowChanged(int row);
  void headingClicked(int column);

  std::unique_ptr<ListRowModel> mModel;
  ListDelegate* mDelegate;  // a child of the list
  std::exception_ptr mExpandFailure;  // the first failure within the outermost expansion
  std::vector<QString> mHeadings;
  std::vector<Alignment> mAlignments;
  std::vector<int> mOffsets;
  ListColumnWidths mColumnWidths;
  int mRowHeight = 20;
  int mSortedColumn = -1;
  bool mAscending = true;
  bool mHierarchical = false;
  bool mMultiple = false;
  bool mMuteChange = false;
  bool mSettingWidths = false;
};
