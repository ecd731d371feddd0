#pragma once
// What paints a list's cells: the backgrounds, the selection, a hierarchical
// list's indentation and disclosure triangles, and the texts, raising the
// list's paint events on the way. It reads the list's rows and settings and
// changes none of them; it also gives the view its row height.

#include <QAbstractItemDelegate>

#include "framework/Variant.h"

class HierListbox;
class QPainter;

// What a paint event gets: the painter set to the cell ((0, 0) is its
// top-left corner, drawing is clipped to it), the cell's size, and the
// style in which the list will draw the cell's text.
struct CellGraphics {
  QPainter* Painter = nullptr;
  int Width = 0;
  int Height = 0;
  Color ForeColor{0x000000};
  bool Bold = false;
  bool Italic = false;

  // Fills in ForeColor.
  void FillRect(int x, int y, int width, int height) const;
};

class ListDelegate : public QAbstractItemDelegate {
 public:
  explicit ListDelegate(HierListbox* list);

  // The list's drawRow paints its rows cell by cell, by the header's
  // sections, through PaintCell.
  void paint(QPainter*, const QStyleOptionViewItem&, const QModelIndex&) const override {}
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override;

  // Paints one cell at rect of the viewport; a row from ListCount() on (the
  // room below the last row) gets its background only. Nothing raises out
  // of it: the first failure of a list is logged.
  void PaintCell(QPainter* painter, const QRect& rect, int row, int column, bool selected);

 private:
  HierListbox* mList;
  bool mPaintFailed = false;
};
