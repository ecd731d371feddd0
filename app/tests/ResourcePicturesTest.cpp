#include <gtest/gtest.h>

#include <QImage>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/Resources.h"
#include "platform/system/SystemLog.h"

namespace fs = std::filesystem;

TEST(ResourcePictures, AFailedLoadIsLoggedAndTriedAgainThenTheLoadedPictureIsKept) {
  std::vector<std::string> logged;
  SystemLog::SetObserver([&](int, const std::string& message) { logged.push_back(message); });
  fs::path dir = fs::temp_directory_path() / ("ordanix-pictures-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  SetResourcesFolderForTesting(dir);
  ForgetPicturesForTesting();

  EXPECT_EQ(icon_csv(), nullptr);  // missing
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("icon_csv.png"), std::string::npos);
  std::ofstream(dir / "icon_csv.png") << "not a picture";
  EXPECT_EQ(icon_csv(), nullptr);  // unreadable
  EXPECT_EQ(logged.size(), 2u);

  fs::copy_file(fs::path(ORDANIX_TEST_BUILD_DIR) / "share/ordanix/icon_csv.png", dir / "icon_csv.png",
                fs::copy_options::overwrite_existing);
  PictureRef first = icon_csv();
  ASSERT_NE(first, nullptr);
  fs::remove(dir / "icon_csv.png");
  EXPECT_EQ(icon_csv(), first);  // kept: the file is not read again
  EXPECT_EQ(logged.size(), 2u);

  SetResourcesFolderForTesting({});
  ForgetPicturesForTesting();  // the bundle's own pictures for the tests after this one
  SystemLog::SetObserver(nullptr);
  fs::remove_all(dir);
}

TEST(ResourcePictures, TheBundleHoldsAllTenPictures) {
  struct Case {
    PictureRef (*getter)();
    int side;
  } cases[] = {
      {icon_app, 32},     {icon_disk1, 32},   {icon_disk2, 32}, {icon_file, 32},   {icon_folder, 32},
      {icon_part, 32},    {icon_eye_64, 64},  {icon_sync_64, 64}, {icon_copy, 64}, {icon_csv, 64},
  };
  for (const auto& c : cases) {
    PictureRef pic = c.getter();
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(pic->size(), QSize(c.side, c.side));
    EXPECT_EQ(c.getter(), pic);
    // Drawn, not blank: some pixels are opaque, the corners are see-through.
    int opaque = 0;
    for (int y = 0; y < pic->height(); ++y)
      for (int x = 0; x < pic->width(); ++x) opaque += qAlpha(pic->pixel(x, y)) == 255;
    EXPECT_GT(opaque, c.side * c.side / 16);
    EXPECT_EQ(qAlpha(pic->pixel(0, 0)), 0);
  }
}
