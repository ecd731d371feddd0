#pragma once
// The rows of a list in display order. Rows added while a folder expands go
// into the middle of the list, one after another at the same place; they are
// kept in a gap beside the main vector, so a long run of them does not move
// every later row once per row.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/Variant.h"

// Where the rows of a long listing keep their values: compactly, side by
// side, turned into texts and tags only for the rows that are drawn or read.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual QString Cell(uint32_t index, int column) const = 0;
  virtual Variant CellTag(uint32_t index, int column) const = 0;
  virtual Variant RowTag(uint32_t index) const = 0;
};

struct ListRow {
  std::vector<QString> cells;     // as long as the last cell written
  std::vector<Variant> cellTags;  // empty until a cell tag is set
  Variant tag;
  // Asked for the cells and cell tags beyond the vectors above, and for the
  // tag while it is nil.
  std::shared_ptr<const RowSource> source;
  uint32_t sourceIndex = 0;
  int depth = 0;
  bool folder = false;
  bool expanded = false;
};

class ListRows {
 public:
  size_t size() const { return mMain.size() + mGap.size(); }
  bool empty() const { return size() == 0; }

  ListRow& operator[](size_t i) { return const_cast<ListRow&>(static_cast<const ListRows&>(*this)[i]); }
  const ListRow& operator[](size_t i) const {
    if (i < mGapAt) return mMain[i];
    if (i < mGapAt + mGap.size()) return mGap[i - mGapAt];
    return mMain[i - mGap.size()];
  }

  // Inserts before row i (i == size() appends).
  void insert(size_t i, ListRow row) {
    if (i == size() && (mGap.empty() || mGapAt + mGap.size() < i)) {
      mMain.push_back(std::move(row));
      return;
    }
    if (mGap.empty() || i < mGapAt || i > mGapAt + mGap.size()) {
      merge();
      mGapAt = i;
    }
    mGap.insert(mGap.begin() + static_cast<ptrdiff_t>(i - mGapAt), std::move(row));
  }

  // Moves rows [from, to) out, so the caller decides when their tags go.
  std::vector<ListRow> take(size_t from, size_t to) {
    auto& all = merged();
    std::vector<ListRow> out(std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(from)),
                             std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(to)));
    all.erase(all.begin() + static_cast<ptrdiff_t>(from), all.begin() + static_cast<ptrdiff_t>(to));
    return out;
  }

  std::vector<ListRow> takeAll() {
    merge();
    std::vector<ListRow> out;
    out.swap(mMain);
    return out;
  }

  // Every row in one vector, for whole-list work such as sorting.
  std::vector<ListRow>& merged() {
    merge();
    return mMain;
  }

 private:
  void merge() {
    if (mGap.empty()) return;
    mMain.insert(mMain.begin() + static_cast<ptrdiff_t>(mGapAt), std::make_move_iterator(mGap.begin()),
                 std::make_move_iterator(mGap.end()));
    mGap.clear();
  }

  std::vector<ListRow> mMain;
  std::vector<ListRow> mGap;  // rows mGapAt ... mGapAt + mGap.size() - 1
  size_t mGapAt = 0;
};
