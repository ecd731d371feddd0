#pragma once
// A list's rows in display order as Qt's views see them: each row's cells,
// tags and place in the hierarchy (depth, folder, expanded), where the rows
// of an expanding folder go, and a sort's new order. It holds no widget and
// does no I/O; the list (HierListbox) changes it and repaints.

#include <QAbstractTableModel>

#include <cstddef>
#include <functional>
#include <vector>

#include "controls/ListRows.h"
#include "framework/Variant.h"

class ListRowModel : public QAbstractTableModel {
 public:
  // heading: the text the header shows for a column.
  explicit ListRowModel(std::function<QString(int column)> heading);

  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : Count(); }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : mColumnCount; }
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex&) const override;

  // A new column count comes between these two, with the list's own
  // settings per column.
  using QAbstractTableModel::beginResetModel;
  using QAbstractTableModel::endResetModel;

  int ColumnCount() const { return mColumnCount; }
  // Only between beginResetModel and endResetModel.
  void SetColumnCount(int count) { mColumnCount = count; }

  int Count() const { return static_cast<int>(mRows.size()); }
  int LastIndex() const { return mLastIndex; }

  // Outside an expansion a row is added at the end, at the top level.
  void AddRow(const QString& text, bool folder);
  void AddRows(std::vector<ListRow> rows);
  std::vector<ListRow> TakeAll();

  // Rows and columns outside the list read as empty; the setters ignore
  // them and answer false.
  QString Cell(int row, int column) const;
  bool SetCell(int row, int column, const QString& text);
  Variant CellTag(int row, int column) const;
  bool SetCellTag(int row, int column, Variant tag);
  Variant RowTag(int row) const;
  bool SetRowTag(int row, Variant tag);
  bool RowIsFolder(int row) const;
  // A folder row that becomes a plain row is collapsed first.
  bool SetRowFolder(int row, bool folder);
  int RowDepth(int row) const;
  bool Expanded(int row) const;

  // Marks a collapsed folder row expanded: rows added from now on go below
  // it and its children added before, one level deeper, until
  // EndExpansion(depth) with the depth this answers.
  size_t BeginExpansion(int row);
  // Ends that expansion and any inside it; answers where its row now is,
  // -1 once the row was removed.
  int EndExpansion(size_t depth);
  // Removes the descendants of an expanded row (their tags released once
  // the rows are whole again).
  void Collapse(int row);

  // The rows in sorted order: by `less` among siblings, each row's subtree
  // following it when `hierarchical`; answers old row numbers.
  std::vector<int> SortedOrder(bool hierarchical, const std::function<bool(int, int)>& less) const;
  // Puts the rows in `order` (old row numbers, as SortedOrder answers), the
  // view's persistent indexes following them; answers each old row's new
  // number.
  std::vector<int> Reorder(const std::vector<int>& order);

 private:
  struct Expansion {
    int row;  // the expanding row; -1 once it was removed
    int at;   // where its next child goes
  };

  void insertionPoint(int& at, int& depth) const;
  void removeRows(int from, int to);
  int subtreeEnd(int row) const;

  std::function<QString(int column)> mHeading;
  ListRows mRows;
  std::vector<Expansion> mExpanding;  // innermost last
  int mColumnCount = 1;
  int mLastIndex = -1;
};
