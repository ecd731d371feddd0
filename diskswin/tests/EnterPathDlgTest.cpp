// The open-by-path dialog, driven without a modal loop: made, shown, pressed
// and collected.

#include "diskswin/EnterPathDlg.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "framework/RecordingUi.h"
#include "framework/WidgetsUi.h"
#include "testkit/WidgetsApp.h"

namespace {

class PathDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::WidgetsApp();
    static auto* const kWidgetsUi = &WidgetsUi::Make;  // links its leak-check suppressions of Qt's font caches
    (void)kWidgetsUi;
    Ui::SetCurrent(mUi);
  }
  void TearDown() override { Ui::SetCurrent(nullptr); }
  std::shared_ptr<RecordingUi> mUi = std::make_shared<RecordingUi>();
};

TEST_F(PathDialog, OffsetsThatOKAcceptsAndRefuses) {
  const std::string max = std::to_string(EnterPathDlg::kMaxSectors);
  const std::string pastMax = std::to_string(EnterPathDlg::kMaxSectors + 1);
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {"2048", true},  {"0", true},      {" 40 ", true},  {max, true},
      {"", false},     {"-1", false},    {"abc", false},  {"1.5", false},
      {"12 34", false}, {pastMax, false}, {"99999999999999999999", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    mUi->Clear();
    EnterPathDlg dialog("/dev/sda", c.text);
    dialog.show();
    QTest::mouseClick(dialog.okBut(), Qt::LeftButton);
    EXPECT_EQ(dialog.OK(), c.accepted);
    EXPECT_EQ(dialog.isVisible(), !c.accepted);  // a refusal leaves the dialog up
    EXPECT_EQ(mUi->Beeps(), c.accepted ? 0 : 1);
    EXPECT_EQ(dialog.SectorOffset(), c.text);
  }
}

// Prefixes and suffixes name the base, and need digits; a value must fit.
TEST_F(PathDialog, HexadecimalAndDecimalForms) {
  struct Case {
    std::string text;
    int64_t sectors;  // -1: refused
  } cases[] = {
      {"$28", 40},  {"0x28", 40},  {"0X28", 40},  {"28h", 40},  {"28H", 40},  {"40d", 40},  {" $ff ", 255},
      {"h", -1},    {"H", -1},     {"$", -1},     {"0x", -1},   {"d", -1},    {" $ ", -1},  {"$-1", -1},
      {"0x$28", -1}, {"$3FFFFFFFFFFFFF", EnterPathDlg::kMaxSectors},          {"$40000000000000", -1},
      {"$10000000000000030", -1},  {"0xFFFFFFFFFFFFFFFF", -1},              {"18014398509481984", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t sectors = -1;
    EXPECT_EQ(EnterPathDlg::ParseSectorOffset(c.text, sectors), c.sectors >= 0);
    EXPECT_EQ(sectors, c.sectors);
    mUi->Clear();
    EnterPathDlg dialog("/dev/loop0", c.text);
    dialog.show();
    QTest::keyClick(dialog.ofsEdit(), Qt::Key_Return);
    EXPECT_EQ(dialog.OK(), c.sectors >= 0);
    EXPECT_EQ(mUi->Beeps(), c.sectors >= 0 ? 0 : 1);
  }
}

TEST_F(PathDialog, ReturnAcceptsEscapeAndCancelDoNot) {
  {
    EnterPathDlg dialog("/dev/sdb", "2048");
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "Open Path…");
    EXPECT_EQ(dialog.pathEdit()->text(), "/dev/sdb");
    EXPECT_EQ(dialog.ofsEdit()->text(), "2048");
    dialog.pathEdit()->selectAll();
    QTest::keyClicks(dialog.pathEdit(), "/dev/nvme0n1");
    QTest::keyClick(dialog.pathEdit(), Qt::Key_Return);
    EXPECT_TRUE(dialog.OK());
    EXPECT_EQ(dialog.Path(), "/dev/nvme0n1");
    EXPECT_EQ(dialog.SectorOffset(), "2048");
  }
  {
    EnterPathDlg dialog("/dev/sdb", "2048");
    dialog.show();
    dialog.ofsEdit()->setText("77");
    QTest::mouseClick(dialog.cancelBut(), Qt::LeftButton);
    EXPECT_FALSE(dialog.OK());
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.SectorOffset(), "77");  // the caller gets the fields all the same
  }
  {
    EnterPathDlg dialog("/dev/sdb", "2048");
    dialog.show();
    QTest::keyClick(dialog.ofsEdit(), Qt::Key_Escape);
    EXPECT_FALSE(dialog.OK());
    EXPECT_FALSE(dialog.isVisible());
  }
}

// Enter runs the dialog modally and hands back the fields.
TEST_F(PathDialog, EnterRunsModallyAndCollects) {
  QTimer::singleShot(0, [] {
    auto* dialog = dynamic_cast<EnterPathDlg*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    dialog->ofsEdit()->setText("409640");
    dialog->okBut()->click();
  });
  std::string path = "/dev/sdc", offset = "0";
  EXPECT_TRUE(EnterPathDlg::Enter(path, offset));
  EXPECT_EQ(path, "/dev/sdc");
  EXPECT_EQ(offset, "409640");
}

TEST_F(PathDialog, OnlyTheWidthChangesAndTheRightSideFollows) {
  EnterPathDlg dialog("/dev/sda", "0");
  dialog.show();
  EXPECT_EQ(dialog.size(), QSize(350, 130));
  dialog.resize(700, 300);
  EXPECT_EQ(dialog.size(), QSize(600, 130));
  EXPECT_EQ(dialog.pathEdit()->geometry(), QRect(132, 12, 448, 22));
  EXPECT_EQ(dialog.ofsEdit()->geometry(), QRect(132, 45, 113, 22));
  EXPECT_EQ(dialog.okBut()->geometry(), QRect(500, 90, 80, 20));
  EXPECT_EQ(dialog.cancelBut()->geometry(), QRect(402, 90, 80, 20));
  QDir dir(ORDANIX_TEST_BUILD_DIR "/screens");
  dir.mkpath(".");
  dialog.grab().save(dir.filePath("open-path-dialog.png"));
}

}  // namespace
