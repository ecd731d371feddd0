#include "diskswin/EnterPathDlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "controls/PlacedControls.h"
#include "framework/Ui.h"

EnterPathDlg::EnterPathDlg(const std::string& path, const std::string& sectorOffset, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("Open Path…"));
  setModal(true);
  setMinimumSize(350, 130);
  setMaximumSize(600, 130);
  setWindowFlags((windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) &
                 ~Qt::WindowMaximizeButtonHint & ~Qt::WindowContextHelpButtonHint);
  auto* layer = new PlacedControls(this, 350, 130);

  auto* label1 = new QLabel(QStringLiteral("Path to device:"), this);
  layer->Place(label1, {20, 14, 100, 20}, {true, true, false, false});
  mPathEdit = new QLineEdit(QString::fromStdString(path), this);
  mPathEdit->setObjectName(QStringLiteral("pathEdit"));
  layer->Place(mPathEdit, {132, 12, 198, 22}, {true, true, true, false});
  auto* label2 = new QLabel(QStringLiteral("Sector offset:"), this);
  layer->Place(label2, {20, 46, 100, 20}, {true, true, false, false});
  mOfsEdit = new QLineEdit(QString::fromStdString(sectorOffset), this);
  mOfsEdit->setObjectName(QStringLiteral("ofsEdit"));
  layer->Place(mOfsEdit, {132, 45, 113, 22}, {true, true, false, false});
  mOkBut = new QPushButton(QStringLiteral("OK"), this);
  mOkBut->setObjectName(QStringLiteral("okBut"));
  mOkBut->setDefault(true);
  mOkBut->setAutoDefault(true);
  layer->Place(mOkBut, {250, 90, 80, 20}, {false, false, true, true});
  mCancelBut = new QPushButton(QStringLiteral("Cancel"), this);
  mCancelBut->setObjectName(QStringLiteral("cancelBut"));
  mCancelBut->setAutoDefault(false);
  layer->Place(mCancelBut, {152, 90, 80, 20}, {false, false, true, true});
  setTabOrder(mPathEdit, mOfsEdit);
  setTabOrder(mOfsEdit, mOkBut);
  setTabOrder(mOkBut, mCancelBut);

  connect(mOkBut, &QPushButton::clicked, this, [this] { okBut_Action(); });
  connect(mCancelBut, &QPushButton::clicked, this, [this] { cancelBut_Action(); });
  mPathEdit->setFocus();
}

bool EnterPathDlg::Enter(std::string& path, std::string& sectorOffset) {
  EnterPathDlg dialog(path, sectorOffset);
  dialog.exec();
  path = dialog.Path();
  sectorOffset = dialog.SectorOffset();
  return dialog.OK();
}

std::string EnterPathDlg::Path() const { return mPathEdit->text().toStdString(); }

std::string EnterPathDlg::SectorOffset() const { return mOfsEdit->text().toStdString(); }

// Decimal digits, or hexadecimal ones behind "$" or "0x" or before "h"
// ("d" after decimal ones is allowed too), blanks around them ignored. The
// general number parser takes a lone prefix or suffix as 0 and lets long
// hexadecimal numbers wrap; an offset must be a number, and one that fits.
bool EnterPathDlg::ParseSectorOffset(const std::string& text, int64_t& sectors) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  size_t first = 0, last = text.size();
  while (first < last && blank(text[first])) ++first;
  while (last > first && blank(text[last - 1])) --last;
  std::string t = text.substr(first, last - first);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  int base = 10;
  if (!t.empty() && t[0] == '$') {
    base = 16;
    t.erase(0, 1);
  } else if (t.size() >= 2 && t[0] == '0' && lower(t[1]) == 'x') {
    base = 16;
    t.erase(0, 2);
  } else if (!t.empty() && lower(t.back()) == 'h') {
    base = 16;
    t.pop_back();
  } else if (!t.empty() && lower(t.back()) == 'd') {
    t.pop_back();
  }
  if (base == 10 && !t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty()) return false;
  int64_t value = 0;
  for (char c : t) {
    const char l = lower(c);
    int digit = l >= '0' && l <= '9' ? l - '0' : (base == 16 && l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1);
    if (digit < 0) return false;
    if (value > (kMaxSectors - digit) / base) return false;
    value = value * base + digit;
  }
  sectors = value;
  return true;
}

void EnterPathDlg::okBut_Action() {
  int64_t sectors = 0;
  if (!ParseSectorOffset(SectorOffset(), sectors)) {
    Ui::Beep();
    mOfsEdit->setFocus();
    mOfsEdit->selectAll();
    return;
  }
  mOK = true;
  accept();
}

// Escape and the close box reject the dialog too; mOK stays false.
void EnterPathDlg::cancelBut_Action() {
  mOK = false;
  reject();
}
