#pragma once
// How a list shares its width among its columns: the program's shares, the
// widths the user set by dragging a heading's edge, and each column's least
// width. Numbers only: it touches no widget; the list sets its header's
// sections to what it answers.

#include <QString>

#include <cstdint>
#include <vector>

class ListColumnWidths {
 public:
  int ColumnCount() const { return static_cast<int>(mUserWidths.size()); }
  // Forgets the widths the user set.
  void SetColumnCount(int count);
  // One share per column, comma-separated: "22%", a width in pixels ("80"),
  // or "*" for an equal part of what is left; a missing share is "*". Forgets
  // the widths the user set.
  void SetShares(const QString& shares);
  // Kept until new shares or a new column count are set; the other columns
  // share what it leaves.
  void SetUserWidth(int column, int width);

  // The widths of the columns in a list `total` pixels wide (total > 0),
  // each from `least` to `most` (and at least `least`). When the columns of
  // fixed width do not fit, the sum passes `total` and the list scrolls.
  std::vector<int> Widths(int total, int least, int64_t most) const;

 private:
  QString mShares;
  std::vector<int> mUserWidths = std::vector<int>(1, -1);  // -1 where the user set none
};
