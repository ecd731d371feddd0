#include "controls/FilesListbox.h"

#include <QApplication>
#include <QColor>

FilesListbox::FilesListbox(QWidget* parent) : HierListbox(parent) {
  // Room for the icon before the text of column 0.
  SetColumnAlignmentOffset(0, RowHeight() + 2);
}

bool FilesListbox::HasFocus() const { return window() && window()->focusWidget() == this; }

bool FilesListbox::getCellBackgroundColor(int row, int column, Color& c) const {
  const bool stripe = AlternatingRowColors && row % 2 == 1 && row >= 0 && row < ListCount() && !Selected(row);
  c = stripe ? AlternateRowColor : BackgroundColor;
  if (HighlightSortedColumn && column == SortedColumn() && column >= 0) {
    QColor color = QColor::fromRgb(c.rgb);
    float h, s, v, a;
    color.getHsvF(&h, &s, &v, &a);
    c = Color{QColor::fromHsvF(h, s, v * 0.965f, 1.0f).rgb() & 0xFFFFFFu};
  }
  return true;
}

bool FilesListbox::Event_CellBackgroundPaint(CellGraphics& g, int row, int column) {
  if (HierListbox::Event_CellBackgroundPaint(g, row, column)) return true;
  if (!g.Painter) return false;
  Color c;
  getCellBackgroundColor(row, column, c);
  g.ForeColor = c;
  g.FillRect(0, 0, g.Width, g.Height);
  return false;
}

int FilesListbox::IconSize(int rowHeight) {
  int s = rowHeight - 3;
  s -= s % 2;
  return s < 12 ? 16 : s;
}

FileIconRef FilesListbox::IconForRow(int row, bool* italicGreen) const {
  *italicGreen = false;
  // A row whose tag is not an entry pair gets no icon.
  auto pair = RowTag(row).As<EntryPairBase>();
  if (!pair || !pair->Left) return nullptr;
  const Corvane::APFSDirEntry& entry = *pair->Left;
  switch (entry.type) {
    case Corvane::kVolumeRootType:
      return FileIcon::GenericVolumeIcon;
    case 1:
      return entry.name.ends_with(".app") ? FileIcon::GenericAppIcon : FileIcon::GenericFolderIcon;
    case 2:
      return FileIcon::GenericFileIcon;
    case 3:
      *italicGreen = true;
      return FileIcon::GenericFileIcon;
    case CORVANE_TYPE_OTHER:  // a FIFO, socket or device: the plain file icon
      return FileIcon::GenericFileIcon;
    default:
      return nullptr;
  }
}

void FilesListbox::drawIcon(CellGraphics& g, int row) {
  bool link = false;
  FileIconRef icon = IconForRow(row, &link);
  if (link) {
    g.Italic = true;
    g.ForeColor = Color{kLinkColor};
  }
  if (icon) icon->DrawInto(g.Painter, IconSize(RowHeight()), 0, 1);
}

bool FilesListbox::Event_CellTextPaint(CellGraphics& g, int row, int column, int, int) {
  if (row >= 0 && row < ListCount() && column == 0) drawIcon(g, row);
  return false;
}

HierListbox::SortKey FilesListbox::RowSortKey(int row, int column) const {
  const Variant tag = CellTag(row, column);
  if (tag.IsNil()) return HierListbox::RowSortKey(row, column);
  if (tag.TypeCode() == Variant::TypeString) return {1, 0, QString::fromStdString(tag.StringValue())};
  return {0, tag.Int64Value(), {}};
}
