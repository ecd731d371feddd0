/*
 * Paints each cell of a HierListbox, one call per cell. PaintCell fills the base colour, raises
 * the owner's background event, and shades selected rows. In a hierarchical list's column 0 it
 * then indents by depth and draws the disclosure triangle. Next it offers the text to the owner's
 * text event, and if the owner declines, draws the cell text elided, aligned and offset per
 * column. The painter's state is saved and restored around each cell, and failures are caught so
 * they never leave the paint.
 */
#include "controls/ListDelegate.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "controls/HierListbox.h"
#include "framework/RuntimeException.h"
#include "platform/system/SystemLog.h"

namespace {

const QColor kFocusedSelection(0xB4, 0xD5, 0xFE);
const QColor kUnfocusedSelection(0xDC, 0xDC, 0xDC);
const QColor kTriangle(0x6E, 0x6E, 0x6E);
constexpr int kIndent = HierListbox::kIndent;

}  // namespace

void CellGraphics::FillRect(int x, int y, int width, int height) const {
  if (Painter) Painter->fillRect(x, y, width, height, QColor::fromRgb(ForeColor.rgb));
}

ListDelegate::ListDelegate(HierListbox* list) : QAbstractItemDelegate(list), mList(list) {}

// Every row is as tall as the list's RowHeight at the time of the call.
QSize ListDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return QSize(50, mList->RowHeight());
}

void ListDelegate::PaintCell(QPainter* painter, const QRect& rect, int row, int column, bool selected) {
  painter->save();
  painter->setClipRect(rect, Qt::IntersectClip);
  // From here on, coordinates are relative to the cell, so both paint events draw from (0,0).
  painter->translate(rect.topLeft());
  const int width = rect.width();
  const int height = rect.height();
  painter->fillRect(0, 0, width, height, mList->palette().color(QPalette::Base));
  // Nothing raises out of a paint: a failing handler leaves the cell as far
  // as it got, and the first failure of a list is logged.
  try {
    CellGraphics back{painter, width, height, Color{0xFFFFFF}};
    mList->Event_CellBackgroundPaint(back, row, column);
    // The background event runs even for rows past the end, so the owner can paint the empty area
    // below the last row.
    if (row >= mList->ListCount()) {  // below the last row: a background only
      painter->restore();
      return;
    }
    if (selected) painter->fillRect(0, 0, width, height, mList->hasFocus() ? kFocusedSelection : kUnfocusedSelection);

    int left = 0;
    if (column == 0 && mList->Hierarchical()) {
      // Example: depth 2 puts the triangle's column at x=32 and, after the += below, the text at
      // x=48.
      left = std::max(0, mList->RowDepth(row)) * kIndent;
      if (mList->RowIsFolder(row)) {
        const double cx = left + kIndent / 2.0, cy = height / 2.0;
        QPainterPath triangle;
        // An expanded folder's triangle points down; a closed one points right.
        if (mList->Expanded(row)) {
          triangle.moveTo(cx - 4, cy - 2);
          triangle.lineTo(cx + 4, cy - 2);
          triangle.lineTo(cx, cy + 3);
        } else {
          triangle.moveTo(cx - 2, cy - 4);
          triangle.lineTo(cx - 2, cy + 4);
          triangle.lineTo(cx + 3, cy);
        }
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->fillPath(triangle, kTriangle);
        painter->restore();
      }
      left += kIndent;
      painter->translate(left, 0);
      // After the shift, the clip is narrowed so the text cannot run past the cell's right edge.
      painter->setClipRect(0, 0, width - left, height, Qt::IntersectClip);
    }

    // Column 0 begins after the triangle and any icon; the other columns
    // keep a few pixels off their neighbours.
    const int inset = column == 0 ? 0 : 3;
    const int offset = mList->ColumnAlignmentOffset(column);
    const HierListbox::Alignment alignment = mList->ColumnAlignment(column);
    CellGraphics text{painter, width - left, height, Color{0x000000}};
    const QString cellText = mList->Cell(row, column);
    QFont font = mList->font();
    QFontMetrics metrics(font);
    auto place = [&](const QFontMetrics& m, const QString& shown) {
      int w = m.horizontalAdvance(shown);
      switch (alignment) {
        case HierListbox::Alignment::Right: return text.Width - w - inset + offset;
        case HierListbox::Alignment::Center: return (text.Width - w) / 2 + offset;
        case HierListbox::Alignment::Left: break;
      }
      return inset + offset;
    };
    // Centres the font's height in the row and answers the baseline of the unstyled font.
    const int baseline = (height - metrics.height()) / 2 + metrics.ascent();
    // The owner gets the position of the plain text; answering true skips the default drawing
    // entirely.
    if (mList->Event_CellTextPaint(text, row, column, place(metrics, cellText), baseline)) {
      painter->restore();
      return;
    }
    font.setBold(text.Bold);
    font.setItalic(text.Italic);
    QFontMetrics styled(font);
    // A positive offset takes room from the text, and a negative one adds none. Example: width
    // 100, inset 3, offset 5 gives room 92.
    const int room = std::max(0, text.Width - inset - std::max(0, offset));
    const QString shown = styled.elidedText(cellText, Qt::ElideRight, room);
    painter->setFont(font);
    painter->setPen(QColor::fromRgb(text.ForeColor.rgb));
    // The position is worked out again with the bold or italic metrics and the shortened text.
    painter->drawText(place(styled, shown), (height - styled.height()) / 2 + styled.ascent(), shown);
  } catch (const RuntimeException& e) {
    // std::exchange answers the old flag, so only the first failure is logged.
    if (!std::exchange(mPaintFailed, true)) SystemLog::Log(SystemLog::LevelError, "List cell not painted: " + e.Message);
  } catch (const std::exception& e) {
    if (!std::exchange(mPaintFailed, true)) SystemLog::Log(SystemLog::LevelError, std::string("List cell not painted: ") + e.what());
  } catch (...) {
    if (!std::exchange(mPaintFailed, true)) SystemLog::Log(SystemLog::LevelError, "List cell not painted");
  }
  painter->restore();
}
