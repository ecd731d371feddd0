#include "controls/ListRowModel.h"

#include <algorithm>
#include <numeric>
#include <utility>

ListRowModel::ListRowModel(std::function<QString(int column)> heading) : mHeading(std::move(heading)) {}

QVariant ListRowModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid()) return {};
  return Cell(index.row(), index.column());
}

QVariant ListRowModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return mHeading(section);
}

Qt::ItemFlags ListRowModel::flags(const QModelIndex&) const {
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

// Where added rows go: directly below the expanding row and the children
// added before, one level deeper; at the end, at the top level, otherwise.
void ListRowModel::insertionPoint(int& at, int& depth) const {
  at = Count();
  depth = 0;
  if (!mExpanding.empty() && mExpanding.back().row >= 0) {
    const Expansion& e = mExpanding.back();
    at = e.at;
    depth = mRows[static_cast<size_t>(e.row)].depth + 1;
  }
}

void ListRowModel::AddRow(const QString& text, bool folder) {
  int at = 0, depth = 0;
  insertionPoint(at, depth);
  ListRow row;
  row.cells.reserve(static_cast<size_t>(mColumnCount));  // one allocation for the row's cells
  row.cells.push_back(text);
  row.depth = depth;
  row.folder = folder;
  beginInsertRows(QModelIndex(), at, at);
  mRows.insert(static_cast<size_t>(at), std::move(row));
  endInsertRows();
  for (auto& e : mExpanding) {
    if (e.row >= at) ++e.row;
    if (e.at >= at) ++e.at;
  }
  mLastIndex = at;
}

void ListRowModel::AddRows(std::vector<ListRow> rows) {
  if (rows.empty()) return;
  int at = 0, depth = 0;
  insertionPoint(at, depth);
  const int count = static_cast<int>(rows.size());
  beginInsertRows(QModelIndex(), at, at + count - 1);
  for (int i = 0; i < count; ++i) {
    ListRow& row = rows[static_cast<size_t>(i)];
    row.depth = depth;
    row.expanded = false;
    mRows.insert(static_cast<size_t>(at + i), std::move(row));
  }
  endInsertRows();
  for (auto& e : mExpanding) {
    if (e.row >= at) e.row += count;
    if (e.at >= at) e.at += count;
  }
  mLastIndex = at + count - 1;
}

void ListRowModel::removeRows(int from, int to) {
  if (from >= to) return;
  beginRemoveRows(QModelIndex(), from, to - 1);
  std::vector<ListRow> removed = mRows.take(static_cast<size_t>(from), static_cast<size_t>(to));
  endRemoveRows();
  const int count = to - from;
  for (auto& e : mExpanding) {
    if (e.row >= to) e.row -= count;
    else if (e.row >= from) e.row = -1;  // its rows now go to the end
    if (e.at >= to) e.at -= count;
    else if (e.at > from) e.at = from;
  }
  if (mLastIndex >= to) mLastIndex -= count;
  else if (mLastIndex >= from) mLastIndex = -1;
  // `removed` goes last: the tags are released once the list is whole again.
}

std::vector<ListRow> ListRowModel::TakeAll() {
  beginResetModel();
  std::vector<ListRow> removed = mRows.takeAll();
  for (auto& e : mExpanding) e = {-1, 0};
  mLastIndex = -1;
  endResetModel();
  return removed;
}

int ListRowModel::subtreeEnd(int row) const {
  const int depth = mRows[static_cast<size_t>(row)].depth;
  int end = row + 1;
  while (end < Count() && mRows[static_cast<size_t>(end)].depth > depth) ++end;
  return end;
}

QString ListRowModel::Cell(int row, int column) const {
  if (row < 0 || row >= Count() || column < 0) return {};
  const ListRow& r = mRows[static_cast<size_t>(row)];
  if (static_cast<size_t>(column) < r.cells.size()) return r.cells[static_cast<size_t>(column)];
  return r.source ? r.source->Cell(r.sourceIndex, column) : QString();
}

bool ListRowModel::SetCell(int row, int column, const QString& text) {
  if (row < 0 || row >= Count() || column < 0 || column >= mColumnCount) return false;
  ListRow& r = mRows[static_cast<size_t>(row)];
  auto& cells = r.cells;
  // The cells before this one keep what the source gave them.
  while (r.source && cells.size() < static_cast<size_t>(column))
    cells.push_back(r.source->Cell(r.sourceIndex, static_cast<int>(cells.size())));
  if (cells.size() <= static_cast<size_t>(column)) cells.resize(static_cast<size_t>(column) + 1);
  cells[static_cast<size_t>(column)] = text;
  return true;
}

Variant ListRowModel::CellTag(int row, int column) const {
  if (row < 0 || row >= Count() || column < 0) return {};
  const ListRow& r = mRows[static_cast<size_t>(row)];
  if (static_cast<size_t>(column) < r.cellTags.size()) return r.cellTags[static_cast<size_t>(column)];
  return r.source ? r.source->CellTag(r.sourceIndex, column) : Variant();
}

bool ListRowModel::SetCellTag(int row, int column, Variant tag) {
  if (row < 0 || row >= Count() || column < 0 || column >= mColumnCount) return false;
  ListRow& r = mRows[static_cast<size_t>(row)];
  auto& tags = r.cellTags;
  while (r.source && tags.size() < static_cast<size_t>(column))
    tags.push_back(r.source->CellTag(r.sourceIndex, static_cast<int>(tags.size())));
  if (tags.size() <= static_cast<size_t>(column)) tags.resize(static_cast<size_t>(column) + 1);
  Variant old = std::exchange(tags[static_cast<size_t>(column)], std::move(tag));
  return true;
}

Variant ListRowModel::RowTag(int row) const {
  if (row < 0 || row >= Count()) return {};
  const ListRow& r = mRows[static_cast<size_t>(row)];
  return r.tag.IsNil() && r.source ? r.source->RowTag(r.sourceIndex) : r.tag;
}

bool ListRowModel::SetRowTag(int row, Variant tag) {
  if (row < 0 || row >= Count()) return false;
  Variant old = std::exchange(mRows[static_cast<size_t>(row)].tag, std::move(tag));
  return true;
}

bool ListRowModel::RowIsFolder(int row) const {
  return row >= 0 && row < Count() && mRows[static_cast<size_t>(row)].folder;
}

bool ListRowModel::SetRowFolder(int row, bool folder) {
  if (row < 0 || row >= Count()) return false;
  if (!folder) Collapse(row);
  mRows[static_cast<size_t>(row)].folder = folder;
  return true;
}

int ListRowModel::RowDepth(int row) const {
  return row >= 0 && row < Count() ? mRows[static_cast<size_t>(row)].depth : 0;
}

bool ListRowModel::Expanded(int row) const {
  return row >= 0 && row < Count() && mRows[static_cast<size_t>(row)].expanded;
}

size_t ListRowModel::BeginExpansion(int row) {
  mRows[static_cast<size_t>(row)].expanded = true;
  const size_t depth = mExpanding.size();
  mExpanding.push_back({row, subtreeEnd(row)});
  return depth;
}

int ListRowModel::EndExpansion(size_t depth) {
  const int at = mExpanding[depth].row;  // sorting may have moved it
  mExpanding.resize(depth);
  return at;
}

void ListRowModel::Collapse(int row) {
  ListRow& r = mRows[static_cast<size_t>(row)];
  if (!r.expanded) return;
  r.expanded = false;
  removeRows(row + 1, subtreeEnd(row));
}

std::vector<int> ListRowModel::SortedOrder(bool hierarchical, const std::function<bool(int, int)>& lessThan) const {
  // Sorting copies its comparator: a reference to the one given costs no
  // copy of the function per group of siblings.
  auto less = [&lessThan](int x, int y) { return lessThan(x, y); };
  const int n = Count();
  std::vector<int> order;
  order.reserve(static_cast<size_t>(n));
  if (!hierarchical) {
    order.resize(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), less);
    return order;
  }
  // Siblings are sorted among themselves; each row's subtree follows it.
  std::vector<std::vector<int>> children(static_cast<size_t>(n) + 1);  // [n]: the top level
  std::vector<int> ancestors;
  for (int i = 0; i < n; ++i) {
    size_t depth = static_cast<size_t>(std::max(0, mRows[static_cast<size_t>(i)].depth));
    while (ancestors.size() > depth) ancestors.pop_back();
    children[ancestors.empty() ? static_cast<size_t>(n) : static_cast<size_t>(ancestors.back())].push_back(i);
    ancestors.push_back(i);
  }
  for (auto& siblings : children)
    if (siblings.size() > 1) std::stable_sort(siblings.begin(), siblings.end(), less);
  std::vector<std::pair<int, size_t>> walk{{n, 0}};
  while (!walk.empty()) {
    auto [node, next] = walk.back();
    const auto& list = children[static_cast<size_t>(node)];
    if (next == list.size()) {
      walk.pop_back();
      continue;
    }
    ++walk.back().second;
    order.push_back(list[next]);
    walk.emplace_back(list[next], 0);
  }
  return order;
}

std::vector<int> ListRowModel::Reorder(const std::vector<int>& order) {
  const int n = Count();
  std::vector<int> newIndex(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) newIndex[static_cast<size_t>(order[static_cast<size_t>(k)])] = k;

  emit layoutAboutToBeChanged();
  auto& all = mRows.merged();
  std::vector<ListRow> sorted;
  sorted.reserve(all.size());
  for (int old : order) sorted.push_back(std::move(all[static_cast<size_t>(old)]));
  all.swap(sorted);
  const QModelIndexList from = persistentIndexList();
  QModelIndexList to;
  to.reserve(from.size());
  for (const QModelIndex& index : from)
    to.push_back(index.row() < n ? this->index(newIndex[static_cast<size_t>(index.row())], index.column())
                                 : QModelIndex());
  changePersistentIndexList(from, to);
  emit layoutChanged();

  if (mLastIndex >= 0) mLastIndex = newIndex[static_cast<size_t>(mLastIndex)];
  for (auto& e : mExpanding) {
    if (e.row < 0) continue;
    e.row = newIndex[static_cast<size_t>(e.row)];
    e.at = subtreeEnd(e.row);
  }
  return newIndex;
}
