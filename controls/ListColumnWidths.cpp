#include "controls/ListColumnWidths.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

void ListColumnWidths::SetColumnCount(int count) { mUserWidths.assign(static_cast<size_t>(std::max(1, count)), -1); }

void ListColumnWidths::SetShares(const QString& shares) {
  mShares = shares;
  mUserWidths.assign(mUserWidths.size(), -1);
}

void ListColumnWidths::SetUserWidth(int column, int width) {
  if (column < 0 || column >= ColumnCount()) return;
  mUserWidths[static_cast<size_t>(column)] = width;
}

std::vector<int> ListColumnWidths::Widths(int total, int least, int64_t most) const {
  const int columnCount = ColumnCount();
  auto bounded = [&](int64_t w) {
    return static_cast<int>(std::clamp<int64_t>(w, least, std::max<int64_t>(least, most)));
  };
  const QStringList parts = mShares.split(',', Qt::SkipEmptyParts);
  std::vector<int> widths(static_cast<size_t>(columnCount), -1);  // -1: a share of the rest
  int64_t fixed = 0;
  int stars = 0;
  int lastShared = -1;  // the last column whose width the user did not set
  bool userSet = false;
  for (int c = 0; c < columnCount; ++c) {
    int& w = widths[static_cast<size_t>(c)];
    const int userWidth = mUserWidths[static_cast<size_t>(c)];
    if (userWidth >= 0) {
      w = bounded(userWidth);
      userSet = true;
    } else {
      lastShared = c;
      const QString part = c < parts.size() ? parts[c].trimmed() : QStringLiteral("*");
      bool ok = false;
      if (part.endsWith('%')) {
        const double percent = part.chopped(1).toDouble(&ok);
        if (ok && std::isfinite(percent)) w = bounded(std::llround(total * std::clamp(percent, 0.0, 100.0) / 100.0));
      } else if (part != "*") {
        const int pixels = part.toInt(&ok);
        if (ok) w = bounded(pixels);
      }
    }
    if (w < 0) ++stars;
    else fixed += w;
  }
  // Negative when the columns of fixed width do not fit: the list then
  // scrolls sideways, every column at its least width or more.
  const int64_t rest = total - fixed;
  // Once the user has set a width and no column takes the rest, the last
  // column of the others does, so the columns still fill the list.
  if (stars == 0 && userSet && lastShared >= 0) {
    int& w = widths[static_cast<size_t>(lastShared)];
    w = bounded(w + rest);
  }
  const int64_t shared = std::max<int64_t>(0, rest);
  for (int c = 0, seen = 0; c < columnCount; ++c) {
    int& w = widths[static_cast<size_t>(c)];
    if (w < 0) {  // only here when stars > 0
      ++seen;
      const int64_t part = shared / stars;
      w = bounded(seen == stars ? shared - part * (stars - 1) : part);  // the last takes the remainder
    }
  }
  return widths;
}
