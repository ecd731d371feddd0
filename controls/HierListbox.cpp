#include "controls/HierListbox.h"

#include <QCollator>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QStyle>
#include <QStyleOptionHeader>

#include <algorithm>
#include <exception>
#include <optional>
#include <set>

#include "foundation/Debugging.h"
#include "framework/MenuActions.h"

namespace {

// An exception from an owner's handler must not cross Qt's event
// dispatch: it goes to the application's unhandled-exception report.
template <typename F>
void Reporting(F&& fn) {
  try {
    fn();
  } catch (const RuntimeException& e) {
    Debugging::ReportUnhandledException(e);
  } catch (const std::exception& e) {
    Debugging::ReportUnhandledException(e);
  } catch (...) {
    Debugging::ReportUnhandledException(RuntimeException("unknown exception"));
  }
}

// The framework's key codes for the keys that have no text of their own.
QString KeyText(const QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Left: return QString(QChar(28));
    case Qt::Key_Right: return QString(QChar(29));
    case Qt::Key_Up: return QString(QChar(30));
    case Qt::Key_Down: return QString(QChar(31));
    case Qt::Key_Return: return QString(QChar(13));
    case Qt::Key_Enter: return QString(QChar(3));
    case Qt::Key_Escape: return QString(QChar(27));
    case Qt::Key_Tab: return QString(QChar(9));
    case Qt::Key_Backspace: return QString(QChar(8));
    case Qt::Key_Delete: return QString(QChar(127));
    case Qt::Key_Home: return QString(QChar(1));
    case Qt::Key_End: return QString(QChar(4));
    case Qt::Key_PageUp: return QString(QChar(11));
    case Qt::Key_PageDown: return QString(QChar(12));
    default: return event->text();
  }
}

// A chord with Ctrl or Meta, or with Alt on any key but Right (where Alt
// stands for the Option key), is none of the list's keys. Under X its text
// is a control character (Ctrl+C gives 3, Ctrl+[ 27), which would pass for
// Enter, Return, an arrow or Esc.
bool IsChord(const QKeyEvent* event) {
  const Qt::KeyboardModifiers modifiers = event->modifiers();
  if (modifiers & (Qt::ControlModifier | Qt::MetaModifier)) return true;
  return (modifiers & Qt::AltModifier) && event->key() != Qt::Key_Right;
}

}  // namespace

HierListbox::HierListbox(QWidget* parent)
    : QTreeView(parent),
      mModel(std::make_unique<ListRowModel>([this](int column) { return shownHeading(column); })),
      mDelegate(new ListDelegate(this)) {
  mHeadings.resize(1);
  mAlignments.resize(1, Alignment::Left);
  mOffsets.resize(1, 0);
  setModel(mModel.get());
  setItemDelegate(mDelegate);
  setUniformRowHeights(true);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setExpandsOnDoubleClick(false);
  setIndentation(0);
  setSortingEnabled(false);  // the list sorts itself, by its own rule
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setAllColumnsShowFocus(true);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Columns that do not fit (each has its least width) scroll sideways.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  header()->setStretchLastSection(false);
  header()->setSectionsMovable(false);
  header()->setSectionsClickable(true);
  header()->setSectionResizeMode(QHeaderView::Interactive);
  connect(header(), &QHeaderView::sectionClicked, this, [this](int column) { headingClicked(column); });
  connect(header(), &QHeaderView::sectionResized, this,
          [this](int column, int, int width) { columnResized(column, width); });
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (!mMuteChange && Change) Reporting(Change);
  });
  connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
    if (index.isValid() && index.row() < ListCount() && DoubleClick) Reporting(DoubleClick);
  });
  MenuActions::Bind(
      this, "EditSelectAll", [this] { return _EditSelectAll_Action(); }, [this] { return mMultiple; });
}

HierListbox::~HierListbox() {
  // The view lets go of the model before the model goes.
  setModel(nullptr);
}

// ---- set-up

void HierListbox::SetHierarchical(bool hierarchical) {
  mHierarchical = hierarchical;
  viewport()->update();
}

void HierListbox::SetMultipleSelection(bool multiple) {
  mMultiple = multiple;
  setSelectionMode(multiple ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

void HierListbox::SetColumnCount(int count) {
  count = std::max(1, count);
  const bool settingBefore = std::exchange(mSettingWidths, true);  // the header makes its sections anew
  mModel->beginResetModel();
  mModel->SetColumnCount(count);
  mHeadings.resize(static_cast<size_t>(count));
  mAlignments.resize(static_cast<size_t>(count), Alignment::Left);
  mOffsets.resize(static_cast<size_t>(count), 0);
  mColumnWidths.SetColumnCount(count);
  if (mSortedColumn >= count) mSortedColumn = -1;
  mModel->endResetModel();
  mSettingWidths = settingBefore;
  applyColumnWidths();
}

bool HierListbox::HasHeading() const { return !isHeaderHidden(); }

void HierListbox::SetHasHeading(bool shown) { setHeaderHidden(!shown); }

QString HierListbox::Heading(int column) const {
  return column >= 0 && column < ColumnCount() ? mHeadings[static_cast<size_t>(column)] : QString();
}

void HierListbox::SetHeading(int column, const QString& text) {
  if (column < 0 || column >= ColumnCount()) return;
  mHeadings[static_cast<size_t>(column)] = text;
  emit mModel->headerDataChanged(Qt::Horizontal, column, column);
}

// The width of a heading's label in a section of this width: the style
// draws it there, clipped only to the section.
int HierListbox::headingRoom(int width, bool sorted) const {
  const QHeaderView* head = header();
  QStyleOptionHeader option;
  option.initFrom(head);
  option.state |= QStyle::State_Horizontal;
  option.orientation = Qt::Horizontal;
  option.rect = QRect(0, 0, width, std::max(head->height(), head->sizeHint().height()));
  if (sorted) option.sortIndicator = QStyleOptionHeader::SortDown;
  return std::max(0, head->style()->subElementRect(QStyle::SE_HeaderLabel, &option, head).width());
}

// The header asks for the text at every paint and would cut it at the
// section's edge: it gets the heading elided to the label's room.
QString HierListbox::shownHeading(int column) const {
  const QString text = Heading(column);
  const QHeaderView* head = header();
  if (text.isEmpty() || column >= head->count()) return text;
  const bool sorted = head->isSortIndicatorShown() && head->sortIndicatorSection() == column;
  return head->fontMetrics().elidedText(text, Qt::ElideRight, headingRoom(head->sectionSize(column), sorted));
}

void HierListbox::SetHeadings(const QString& tabSeparated) {
  const QStringList parts = tabSeparated.split('\t');
  for (int c = 0; c < ColumnCount(); ++c) mHeadings[static_cast<size_t>(c)] = c < parts.size() ? parts[c] : QString();
  emit mModel->headerDataChanged(Qt::Horizontal, 0, ColumnCount() - 1);
}

void HierListbox::SetColumnWidths(const QString& shares) {
  mColumnWidths.SetShares(shares);
  applyColumnWidths();
}

HierListbox::Alignment HierListbox::ColumnAlignment(int column) const {
  return column >= 0 && column < ColumnCount() ? mAlignments[static_cast<size_t>(column)] : Alignment::Left;
}

void HierListbox::SetColumnAlignment(int column, Alignment alignment) {
  if (column < 0 || column >= ColumnCount()) return;
  mAlignments[static_cast<size_t>(column)] = alignment;
  viewport()->update();
}

int HierListbox::ColumnAlignmentOffset(int column) const {
  return column >= 0 && column < ColumnCount() ? mOffsets[static_cast<size_t>(column)] : 0;
}

void HierListbox::SetColumnAlignmentOffset(int column, int pixels) {
  if (column < 0 || column >= ColumnCount()) return;
  mOffsets[static_cast<size_t>(column)] = pixels;
  viewport()->update();
}

void HierListbox::SetRowHeight(int height) {
  mRowHeight = std::max(1, height);
  scheduleDelayedItemsLayout();
}

int HierListbox::LeastColumnWidth() const {
  // What the header lets a drag leave, and room for a heading's "…" beside
  // a sort indicator.
  const QHeaderView* head = header();
  const int probe = 200;
  const int around = probe - headingRoom(probe, true);
  const int ellipsis = head->fontMetrics().horizontalAdvance(QChar(0x2026));
  return std::max({10, head->minimumSectionSize(), ellipsis + around + 1});
}

void HierListbox::applyColumnWidths() {
  const int total = viewport()->width();
  const int least = LeastColumnWidth();
  const bool settingBefore = std::exchange(mSettingWidths, true);
  if (total <= 0) {
    // No room to share out (squeezed to nothing): only the least widths
    // hold; the shares come back with the room.
    for (int c = 0; c < ColumnCount(); ++c)
      if (header()->sectionSize(c) < least) header()->resizeSection(c, least);
  } else {
    const std::vector<int> widths = mColumnWidths.Widths(total, least, header()->maximumSectionSize());
    for (int c = 0; c < ColumnCount(); ++c) header()->resizeSection(c, widths[static_cast<size_t>(c)]);
  }
  mSettingWidths = settingBefore;
}

void HierListbox::columnResized(int column, int width) {
  // Only a width the user set is kept; the list's own come from the shares.
  if (mSettingWidths || column < 0 || column >= ColumnCount()) return;
  mColumnWidths.SetUserWidth(column, std::max(width, LeastColumnWidth()));
  applyColumnWidths();
}

// ---- rows

void HierListbox::AddRow(const QString& text) { mModel->AddRow(text, false); }

void HierListbox::AddFolder(const QString& text) { mModel->AddRow(text, true); }

void HierListbox::AddRows(std::vector<ListRow> rows) { mModel->AddRows(std::move(rows)); }

int HierListbox::LastIndex() const { return mModel->LastIndex(); }

int HierListbox::ListCount() const { return mModel->Count(); }

void HierListbox::DeleteAllRows() { std::vector<ListRow> removed = TakeAllRows(); }

std::vector<ListRow> HierListbox::TakeAllRows() { return mModel->TakeAll(); }

QString HierListbox::Cell(int row, int column) const { return mModel->Cell(row, column); }

void HierListbox::SetCell(int row, int column, const QString& text) {
  if (mModel->SetCell(row, column, text)) rowChanged(row);
}

Variant HierListbox::CellTag(int row, int column) const { return mModel->CellTag(row, column); }

void HierListbox::SetCellTag(int row, int column, Variant tag) {
  if (mModel->SetCellTag(row, column, std::move(tag))) rowChanged(row);  // painting may depend on tags
}

Variant HierListbox::RowTag(int row) const { return mModel->RowTag(row); }

void HierListbox::SetRowTag(int row, Variant tag) {
  if (mModel->SetRowTag(row, std::move(tag))) rowChanged(row);
}

bool HierListbox::RowIsFolder(int row) const { return mModel->RowIsFolder(row); }

void HierListbox::SetRowFolder(int row, bool folder) {
  if (mModel->SetRowFolder(row, folder)) rowChanged(row);
}

int HierListbox::RowDepth(int row) const { return mModel->RowDepth(row); }

bool HierListbox::Expanded(int row) const { return mModel->Expanded(row); }

void HierListbox::SetExpanded(int row, bool expanded) {
  if (row < 0 || row >= ListCount() || !mHierarchical) return;
  if (!expanded) {
    collapse(row);
    return;
  }
  if (!RowIsFolder(row) || Expanded(row)) return;
  // The owner adds the children now; they go below the row.
  const size_t depthBefore = mModel->BeginExpansion(row);
  rowChanged(row);
  std::exception_ptr failure;
  try {
    if (ExpandRow) ExpandRow(row);
  } catch (...) {
    failure = std::current_exception();
  }
  const int at = mModel->EndExpansion(depthBefore);  // sorting may have moved the row
  if (failure) {
    // A row whose expansion failed is closed, so that it can be tried
    // again. Within a whole subtree the walk goes on with the rows around
    // it, and the first failure is raised once the outermost one is done.
    if (at >= 0) collapse(at);
    if (!mExpandFailure) mExpandFailure = failure;
  }
  if (depthBefore == 0 && mExpandFailure) std::rethrow_exception(std::exchange(mExpandFailure, nullptr));
}

void HierListbox::collapse(int row) {
  if (!Expanded(row)) return;
  mModel->Collapse(row);
  rowChanged(row);
}

void HierListbox::rowChanged(int) {
  // The view reads the rows when it paints; one update covers any change.
  viewport()->update();
}

// ---- selection

int HierListbox::ListIndex() const {
  int first = -1;
  for (const auto& range : selectionModel()->selection())
    if (first < 0 || range.top() < first) first = range.top();
  return first;
}

void HierListbox::SetListIndex(int row) {
  if (row < 0) {
    selectionModel()->clearSelection();
    return;
  }
  if (row >= ListCount()) return;
  selectionModel()->setCurrentIndex(mModel->index(row, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

int HierListbox::SelCount() const {
  const QItemSelection selection = selectionModel()->selection();
  if (selection.size() == 1) return selection.front().height();
  std::set<int> rows;
  for (const auto& range : selection)
    for (int r = range.top(); r <= range.bottom(); ++r) rows.insert(r);
  return static_cast<int>(rows.size());
}

bool HierListbox::Selected(int row) const {
  return row >= 0 && row < ListCount() && selectionModel()->isRowSelected(row, QModelIndex());
}

void HierListbox::SetSelected(int row, bool selected) {
  if (row < 0 || row >= ListCount()) return;
  QItemSelectionModel::SelectionFlags how = QItemSelectionModel::Rows;
  if (!selected) how |= QItemSelectionModel::Deselect;
  else how |= mMultiple ? QItemSelectionModel::Select : QItemSelectionModel::ClearAndSelect;
  selectionModel()->select(mModel->index(row, 0), how);
}

// ---- keys and menu

bool HierListbox::Event_KeyDown(const QString& key, bool optionKey) {
  if (KeyDown && KeyDown(key)) return true;
  if (key.isEmpty()) return false;
  const int selCount = SelCount();
  const int code = key.at(0).unicode();
  if (mHierarchical) {
    switch (code) {
      case 29: {  // right: expand the selected rows
        DeepExpand = optionKey;
        struct Reset {
          bool& flag;
          ~Reset() { flag = false; }
        } reset{DeepExpand};
        for (int row = 0; row < ListCount(); ++row) {  // the count grows as rows expand
          if (!Selected(row)) continue;
          if (!Expanded(row)) SetExpanded(row, true);
          else if (selCount != 1) SetSelected(row, false);
        }
        return true;
      }
      case 28: {  // left: collapse, or climb to the nearest expanded folder above
        bool collapsed = false;
        for (int row = 0; row < ListCount(); ++row) {
          if (Selected(row) && Expanded(row)) {
            SetExpanded(row, false);
            collapsed = true;
          }
        }
        if (!collapsed && selCount == 1) {
          for (int row = ListIndex() - 1; row >= 0; --row) {
            if (IsFolder && IsFolder(row) && Expanded(row)) {
              SetListIndex(row);
              break;
            }
          }
        }
        return true;
      }
      case 32: {  // space: open or close the selected row
        int row = ListIndex();
        if (row >= 0 && row < ListCount()) {
          SetExpanded(row, !Expanded(row));
          return true;
        }
        break;
      }
      default:
        break;
    }
  }
  if (code == 27) {
    handleClearSelection();
    return true;
  }
  return false;
}

bool HierListbox::_EditSelectAll_Action() {
  if (!mMultiple) return false;
  selectAll();
  return true;
}

void HierListbox::handleClearSelection() { SetListIndex(-1); }

void HierListbox::keyPressEvent(QKeyEvent* event) {
  if (IsChord(event)) {
    event->ignore();  // the window's, for its shortcuts
    return;
  }
  const QString key = KeyText(event);
  bool handled = false;
  if (!key.isEmpty()) {
    Reporting([&] {
      handled = true;  // a reported failure ends the key too
      handled = Event_KeyDown(key, event->modifiers() & Qt::AltModifier);
    });
  }
  if (handled) {
    event->accept();
    return;
  }
  if (event->matches(QKeySequence::SelectAll)) {
    event->ignore();  // the menu item "EditSelectAll" decides
    return;
  }
  QTreeView::keyPressEvent(event);
}

// ---- mouse and focus

bool HierListbox::onDisclosure(const QPoint& pos, int* row) const {
  if (!mHierarchical) return false;
  QModelIndex index = indexAt(pos);
  if (!index.isValid() || index.column() != 0 || index.row() >= ListCount()) return false;
  if (!RowIsFolder(index.row())) return false;
  int left = visualRect(index).left() + RowDepth(index.row()) * kIndent;
  if (pos.x() < left || pos.x() >= left + kIndent) return false;
  *row = index.row();
  return true;
}

void HierListbox::mousePressEvent(QMouseEvent* event) {
  int row = -1;
  if (event->button() == Qt::LeftButton && onDisclosure(event->position().toPoint(), &row)) {
    Reporting([&] { SetExpanded(row, !Expanded(row)); });
    event->accept();
    return;
  }
  QTreeView::mousePressEvent(event);
}

void HierListbox::mouseDoubleClickEvent(QMouseEvent* event) {
  int row = -1;
  if (event->button() == Qt::LeftButton && onDisclosure(event->position().toPoint(), &row)) {
    event->accept();  // its press has toggled the row already; no DoubleClick for a triangle
    return;
  }
  QTreeView::mouseDoubleClickEvent(event);
}

void HierListbox::focusInEvent(QFocusEvent* event) {
  QTreeView::focusInEvent(event);
  viewport()->update();  // the selection's colour follows the focus
  if (GotFocus) Reporting(GotFocus);
}

void HierListbox::focusOutEvent(QFocusEvent* event) {
  QTreeView::focusOutEvent(event);
  viewport()->update();
}

bool HierListbox::viewportEvent(QEvent* event) {
  bool result = QTreeView::viewportEvent(event);
  if (event->type() == QEvent::Resize) applyColumnWidths();
  return result;
}

// ---- sorting

const QCollator& HierListbox::Collator() {
  static const QCollator collator = [] {
    // The C locale would compare code points; texts sort as in a dictionary.
    QLocale locale;
    if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator c(locale);
    c.setCaseSensitivity(Qt::CaseSensitive);
    return c;
  }();
  return collator;
}

HierListbox::SortKey HierListbox::RowSortKey(int row, int column) const { return {2, 0, Cell(row, column)}; }

void HierListbox::SetSortedColumn(int column) {
  mSortedColumn = column >= 0 && column < ColumnCount() ? column : -1;
  header()->setSortIndicatorShown(mSortedColumn >= 0);
  if (mSortedColumn >= 0) header()->setSortIndicator(mSortedColumn, mAscending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void HierListbox::SetSortAscending(bool ascending) {
  mAscending = ascending;
  SetSortedColumn(mSortedColumn);
}

void HierListbox::headingClicked(int column) {
  if (column == mSortedColumn) {
    mAscending = !mAscending;
  } else {
    mAscending = true;
  }
  SetSortedColumn(column);
  Reporting([this] { Sort(); });
}

void HierListbox::Sort() {
  const int column = mSortedColumn;
  const int n = ListCount();
  if (column < 0 || column >= ColumnCount() || n < 2) return;

  std::vector<SortKey> keys;
  keys.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) keys.push_back(RowSortKey(i, column));
  std::vector<std::optional<QCollatorSortKey>> texts(static_cast<size_t>(n));
  const QCollator& collator = Collator();
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i].group != 0) texts[i] = collator.sortKey(keys[i].text);
  auto less = [&](int a, int b) {
    const SortKey& ka = keys[static_cast<size_t>(a)];
    const SortKey& kb = keys[static_cast<size_t>(b)];
    int c;
    if (ka.group != kb.group) c = ka.group < kb.group ? -1 : 1;
    else if (ka.group == 0) c = ka.number < kb.number ? -1 : (ka.number > kb.number ? 1 : 0);
    else c = texts[static_cast<size_t>(a)]->compare(*texts[static_cast<size_t>(b)]);
    return mAscending ? c < 0 : c > 0;
  };

  const std::vector<int> order = mModel->SortedOrder(mHierarchical, less);
  bool unchanged = true;
  for (int k = 0; k < n && unchanged; ++k) unchanged = order[static_cast<size_t>(k)] == k;
  if (unchanged) return;

  std::vector<int> selected;
  if (mMultiple) {
    for (const auto& range : selectionModel()->selection())
      for (int r = range.top(); r <= range.bottom(); ++r) selected.push_back(r);
  }
  const std::vector<int> newIndex = mModel->Reorder(order);
  if (selected.size() > 1) {
    // Ranges of several rows do not survive a reordering: select anew.
    QItemSelection again;
    for (int old : selected) {
      const int r = newIndex[static_cast<size_t>(old)];
      again.select(mModel->index(r, 0), mModel->index(r, ColumnCount() - 1));
    }
    mMuteChange = true;
    selectionModel()->select(again, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    mMuteChange = false;
  }
  viewport()->update();
}

// ---- painting

bool HierListbox::Event_CellBackgroundPaint(CellGraphics& g, int row, int column) {
  return CellBackgroundPaint && CellBackgroundPaint(g, row, column);
}

bool HierListbox::Event_CellTextPaint(CellGraphics& g, int row, int column, int x, int y) {
  return CellTextPaint && CellTextPaint(g, row, column, x, y);
}

void HierListbox::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const int row = index.row();
  if (row < 0 || row >= ListCount()) return;
  const bool selected = selectionModel()->isRowSelected(row, QModelIndex());
  const QHeaderView* head = header();
  for (int visual = 0; visual < head->count(); ++visual) {
    int column = head->logicalIndex(visual);
    if (column < 0 || head->isSectionHidden(column)) continue;
    QRect cell(head->sectionViewportPosition(column), option.rect.y(), head->sectionSize(column), option.rect.height());
    if (cell.right() < 0 || cell.left() > viewport()->width()) continue;
    mDelegate->PaintCell(painter, cell, row, column, selected);
  }
}

void HierListbox::paintEvent(QPaintEvent* event) {
  QTreeView::paintEvent(event);
  // The room below the last row is painted as rows without cells, so that
  // the owner's and the list's backgrounds reach down to the bottom edge.
  const int count = ListCount();
  int top = 0;
  if (count > 0) {
    const QRect last = visualRect(mModel->index(count - 1, 0));
    if (!last.isValid()) return;  // not laid out yet; another paint follows
    top = last.bottom() + 1;
  }
  const int bottom = viewport()->height();
  if (top >= bottom) return;
  QPainter painter(viewport());
  painter.setClipRegion(event->region());
  const QHeaderView* head = header();
  for (int row = count, y = top; y < bottom; ++row, y += mRowHeight) {
    for (int visual = 0; visual < head->count(); ++visual) {
      const int column = head->logicalIndex(visual);
      if (column < 0 || head->isSectionHidden(column)) continue;
      const QRect cell(head->sectionViewportPosition(column), y, head->sectionSize(column), mRowHeight);
      if (cell.right() < 0 || cell.left() > viewport()->width()) continue;
      mDelegate->PaintCell(&painter, cell, row, column, false);
    }
  }
}
