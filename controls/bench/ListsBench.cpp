// Fills a file list with 100,000 rows of five columns, sorts it by the size
// tags and paints it once, beside a bare QTreeView over a minimal table
// model that holds the same rows, sorted by the same keys, in the same run.
// The rows' order in both lists is compared; a difference fails the benchmark.
//
//   build/bin/lists_bench [runs] [rows]

#include <QAbstractTableModel>
#include <QApplication>
#include <QImage>
#include <QTreeView>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <vector>

#include "controls/FileIcon.h"
#include "controls/FilesListbox.h"
#include "testkit/bench/BenchArgs.h"
#include "testkit/bench/BenchClock.h"

namespace {

struct RowData {
  std::array<QString, 5> cells;
  int64_t size;
};

// The same made-up entries for both lists.
RowData MakeRow(int i) {
  uint64_t x = static_cast<uint64_t>(i) * 6364136223846793005ull + 1442695040888963407ull;
  int64_t size = static_cast<int64_t>((x >> 20) % 5000000000ull);
  QString date = QString("12 Mar 2024 10:%1:%2").arg(i / 60 % 60, 2, 10, QChar('0')).arg(i % 60, 2, 10, QChar('0'));
  return {{QString("file%1.dat").arg(i, 6, 10, QChar('0')), "File", QString::number(size / 1000) + " KB", date, date},
          size};
}

const QSize kViewSize(1000, 700);

// order, when given, gets the names in the list's order after the timing.
double TimeFilesListbox(int rows, std::vector<QString>* order = nullptr) {
  auto start = bench::Clock::now();
  FilesListbox list;
  list.SetColumnCount(5);
  list.SetHeadings("Name\tKind\tSize\tDate Modified\tDate Created");
  list.SetColumnWidths("30%,12%,14%,22%,*");
  list.resize(kViewSize);
  for (int i = 0; i < rows; ++i) {
    RowData data = MakeRow(i);
    list.AddRow(data.cells[0]);
    int r = list.LastIndex();
    auto entry = std::make_shared<Corvane::APFSDirEntry>(std::weak_ptr<Corvane::APFSVolume>(), data.cells[0].toStdString());
    entry->type = 2;
    list.SetRowTag(r, std::make_shared<EntryPair<int>>(std::move(entry), 0));
    for (int c = 1; c < 5; ++c) list.SetCell(r, c, data.cells[static_cast<size_t>(c)]);
    list.SetCellTag(r, 2, data.size);
  }
  list.SetSortedColumn(2);
  list.Sort();
  QImage shot = list.grab().toImage();
  double seconds = bench::Seconds(start);
  if (shot.isNull() || list.ListCount() != rows) std::fprintf(stderr, "file list: nothing painted\n");
  if (order)
    for (int r = 0; r < list.ListCount(); ++r) order->push_back(list.Cell(r, 0));
  return seconds;
}

class BareModel : public QAbstractTableModel {
 public:
  std::vector<RowData> rows;
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : static_cast<int>(rows.size()); }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 5; }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole) return {};
    return rows[static_cast<size_t>(index.row())].cells[static_cast<size_t>(index.column())];
  }
  void append(RowData row) {
    int at = static_cast<int>(rows.size());
    beginInsertRows(QModelIndex(), at, at);
    rows.push_back(std::move(row));
    endInsertRows();
  }
  void sortBySize() {
    emit layoutAboutToBeChanged();
    std::stable_sort(rows.begin(), rows.end(), [](const RowData& a, const RowData& b) { return a.size < b.size; });
    emit layoutChanged();
  }
};

double TimeBareView(int rows, std::vector<QString>* order = nullptr) {
  auto start = bench::Clock::now();
  BareModel model;
  QTreeView view;
  view.setUniformRowHeights(true);
  view.setRootIsDecorated(false);
  view.setModel(&model);
  view.resize(kViewSize);
  for (int i = 0; i < rows; ++i) model.append(MakeRow(i));
  model.sortBySize();
  QImage shot = view.grab().toImage();
  double seconds = bench::Seconds(start);
  if (shot.isNull()) std::fprintf(stderr, "bare view: nothing painted\n");
  if (order)
    for (const auto& row : model.rows) order->push_back(row.cells[0]);
  return seconds;
}

struct Figures {
  double min, median, max;
};

Figures Summary(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return {t.front(), t[t.size() / 2], t.back()};
}

// The two lists' rows against each other: the same names, in an order of
// the same sizes (rows of equal size may stand either way round). Prints the
// first differences; false then.
bool SameOrder(const std::vector<QString>& ours, const std::vector<QString>& bare, int rows) {
  std::map<QString, int64_t> sizes;
  for (int i = 0; i < rows; ++i) {
    RowData d = MakeRow(i);
    sizes[d.cells[0]] = d.size;
  }
  std::vector<QString> a = ours, b = bare;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) {
    std::printf("the file list's rows DIFFER from the bare view's: %zu and %zu rows, not the same names\n", ours.size(),
                bare.size());
    return false;
  }
  int shown = 0;
  for (size_t i = 0; i < ours.size(); ++i)
    if (sizes[ours[i]] != sizes[bare[i]] && shown++ < 5)
      std::printf("the file list's row %zu is %s, the bare view's %s: the orders DIFFER\n", i,
                  qPrintable(ours[i]), qPrintable(bare[i]));
  return shown == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string runsText, rowsText;
  bench::Args args("lists_bench",
                   "usage: lists_bench [RUNS] [ROWS]\n"
                   "Fills, sorts and paints a file list of ROWS rows (default 100000) beside a bare\n"
                   "QTreeView, RUNS times (default 5, at least 3).\n");
  args.Positional(runsText).Positional(rowsText);
  if (int status = args.Parse(argc, argv); status >= 0) return status;
  uint64_t runsNumber = 5, rowsNumber = 100000;
  if (!runsText.empty() && !bench::Args::ParseNumber(runsText, runsNumber)) return args.Fail("RUNS is a whole number");
  if (!rowsText.empty() && (!bench::Args::ParseNumber(rowsText, rowsNumber) || rowsNumber < 1 || rowsNumber > 10000000))
    return args.Fail("ROWS is a whole number from 1 to 10000000");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  int runs = std::max<int>(3, int(std::min<uint64_t>(runsNumber, 1000)));
  int rows = int(rowsNumber);
  FileIcon::Init();

  // One untimed round first: the first paint loads the fonts, and the first
  // fill grows the heap (page faults cost much on a virtual machine).
  std::vector<QString> bareOrder, oursOrder;
  double coldBare = TimeBareView(rows, &bareOrder);
  double coldOurs = TimeFilesListbox(rows, &oursOrder);
  std::printf("untimed first round: file list %.3f s, bare view %.3f s\n", coldOurs, coldBare);
  std::vector<double> ours, bare;
  for (int run = 0; run < runs; ++run) {  // interleaved, taking turns to go first
    if (run % 2 == 0) ours.push_back(TimeFilesListbox(rows));
    bare.push_back(TimeBareView(rows));
    if (run % 2 == 1) ours.push_back(TimeFilesListbox(rows));
    std::printf("run %d: file list %.3f s, bare view %.3f s\n", run + 1, ours.back(), bare.back());
  }
  Figures o = Summary(ours), b = Summary(bare);
  std::printf("%d rows x 5 columns, fill + sort by size + one paint, %d runs\n", rows, runs);
  std::printf("FilesListbox     min %.3f s  median %.3f s  max %.3f s\n", o.min, o.median, o.max);
  std::printf("bare QTreeView   min %.3f s  median %.3f s  max %.3f s\n", b.min, b.median, b.max);
  std::printf("ratio of medians %.2f\n", o.median / b.median);
  if (!SameOrder(oursOrder, bareOrder, rows)) return 1;
  std::printf("both lists hold the same rows in the same order of sizes\n");
  return 0;
}
