/*
 * Tests FileIcon drawing, the start-up creation of the six shared generic icons, and the stripe
 * row color. The local helper paints an icon onto a white 40 by 40 canvas and returns the bounding
 * box of its non-white pixels, so each check compares whole rectangles instead of single pixels.
 * The start-up test resets the icon references and shows a FilesListbox to see an empty icon
 * square. It then calls Init twice to check that each call builds new icon objects over the same
 * pictures.
 */
#include "controls/FileIcon.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <unistd.h>

#include "controls/FilesListbox.h"
#include "controls/tests/ListTestKit.h"

namespace {

// Draws the icon into a white canvas; answers the bounding box of what it drew.
QRect Drawn(const FileIcon& icon, int size, int x, int y) {
  // 40 by 40 holds the largest case, a 20-pixel square at (5, 7) that ends at 25.
  QImage canvas(40, 40, QImage::Format_RGB32);
  canvas.fill(Qt::white);
  {
    QPainter p(&canvas);
    icon.DrawInto(&p, size, x, y);
  }
  QRect box;
  // The alpha byte is masked off so only the color counts; each non-white pixel widens the box,
  // and the box stays null when nothing was drawn.
  for (int py = 0; py < canvas.height(); ++py)
    for (int px = 0; px < canvas.width(); ++px)
      if ((canvas.pixel(px, py) & 0xFFFFFF) != 0xFFFFFF) box |= QRect(px, py, 1, 1);
  return box;
}

PictureRef Solid(int width, int height) {
  auto image = std::make_shared<QImage>(width, height, QImage::Format_ARGB32);
  // Opaque red keeps every drawn pixel apart from the white canvas, so the box spans the whole
  // drawn square.
  image->fill(Qt::red);
  return image;
}

}  // namespace

TEST(FileIcon, DrawsTheWholePictureStretchedIntoTheSquare) {
  struct Case {
    int width, height, size, x, y;
  } cases[] = {{32, 32, 16, 0, 1}, {40, 20, 16, 0, 1}, {8, 8, 20, 5, 7}};
  for (const auto& c : cases) {
    FileIcon icon(Solid(c.width, c.height));
    // A 40 by 20 picture must still fill the full size by size square, so the picture is stretched
    // and not letterboxed; the x and y offsets check where it lands.
    EXPECT_EQ(Drawn(icon, c.size, c.x, c.y), QRect(c.x, c.y, c.size, c.size)) << c.width << "x" << c.height;
  }
  // Without a picture or a painter nothing is drawn, and nothing fails.
  FileIcon empty(nullptr);
  EXPECT_TRUE(Drawn(empty, 16, 0, 1).isNull());
  // With a null painter DrawInto must return without drawing, both without a picture and, on the
  // next line, with one.
  empty.DrawInto(nullptr, 16, 0, 1);
  FileIcon(Solid(4, 4)).DrawInto(nullptr, 16, 0, 1);
}

TEST(FileIcon, InitMakesTheSixIconsFromTheirPicturesAndListsDrawNoIconBefore) {
  listtest::EnsureApp();
  for (FileIconRef* icon : {&FileIcon::GenericDiskIcon, &FileIcon::GenericPartitionIcon, &FileIcon::GenericVolumeIcon,
                            &FileIcon::GenericFileIcon, &FileIcon::GenericFolderIcon, &FileIcon::GenericAppIcon})
    icon->reset();  // as before start-up
  FilesListbox list;
  listtest::AddEntryRow(list, 2, "file");
  list.resize(200, 100);
  list.show();
  QImage shot = list.grab().toImage();
  QRect cell = listtest::CellRect(list, 0, 0);
  // Before Init the first cell's 16 by 16 icon square, at x 0 to 15 and y 1 to 16, must be all
  // white.
  for (int y = 1; y < 17; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(listtest::Pixel(shot, cell.left() + x, cell.top() + y), 0xFFFFFFu);

  FileIcon::Init();
  EXPECT_EQ(FileIcon::GenericDiskIcon->Picture(), icon_disk1());
  EXPECT_EQ(FileIcon::GenericPartitionIcon->Picture(), icon_part());
  EXPECT_EQ(FileIcon::GenericVolumeIcon->Picture(), icon_disk2());
  EXPECT_EQ(FileIcon::GenericFileIcon->Picture(), icon_file());
  EXPECT_EQ(FileIcon::GenericFolderIcon->Picture(), icon_folder());
  EXPECT_EQ(FileIcon::GenericAppIcon->Picture(), icon_app());
  EXPECT_NE(FileIcon::GenericDiskIcon->Picture(), nullptr);
  FileIconRef before = FileIcon::GenericFileIcon;
  FileIcon::Init();
  EXPECT_NE(FileIcon::GenericFileIcon, before);  // new objects over the same picture
  EXPECT_EQ(FileIcon::GenericFileIcon->Picture(), before->Picture());
}

TEST(FileIcon, StripeRowColorIsBlackUntilItIsSet) {
  // Looked at in a fresh run of this program: another test may have set it in this one.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // The threadsafe style starts the child by running the test binary again, so the child reads the
  // color in a fresh process and not in a copy of this one's state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(StripeRowColor().rgb == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
  // Restores the earlier style so later death tests keep theirs.
  GTEST_FLAG_SET(death_test_style, style);
  InitStripeRowColor();
  EXPECT_EQ(StripeRowColor().rgb, 0xF7F7F7u);
}
