#include <QImage>
#include <QImageReader>

#include <map>
#include <mutex>

#include "app/Resources.h"
#include "platform/system/SystemLog.h"

namespace {

std::mutex gPicturesLock;
std::map<std::string, PictureRef> gPictures;  // only pictures that loaded

PictureRef Picture(const std::string& fileName) {
  {
    std::lock_guard<std::mutex> hold(gPicturesLock);
    auto it = gPictures.find(fileName);
    if (it != gPictures.end()) return it->second;
  }
  auto path = ResourcesFolder() / fileName;
  QImageReader reader(QString::fromStdString(path.string()));
  QImage image = reader.read();
  if (image.isNull()) {
    SystemLog::Log(SystemLog::LevelWarning,
                   "Can't load the picture " + path.string() + ": " + reader.errorString().toStdString());
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(gPicturesLock);
  // Another caller may have loaded it meanwhile: keep the first.
  return gPictures.emplace(fileName, std::make_shared<const QImage>(std::move(image))).first->second;
}

}  // namespace

PictureRef icon_eye_64() { return Picture("icon_eye_64.png"); }
PictureRef icon_sync_64() { return Picture("icon_sync_64.png"); }
PictureRef icon_copy() { return Picture("icon_copy.png"); }
PictureRef icon_csv() { return Picture("icon_csv.png"); }
PictureRef icon_app() { return Picture("icon_app.png"); }
PictureRef icon_disk1() { return Picture("icon_disk1.png"); }
PictureRef icon_disk2() { return Picture("icon_disk2.png"); }
PictureRef icon_file() { return Picture("icon_file.png"); }
PictureRef icon_folder() { return Picture("icon_folder.png"); }
PictureRef icon_part() { return Picture("icon_part.png"); }

void ForgetPicturesForTesting() {
  std::lock_guard<std::mutex> hold(gPicturesLock);
  gPictures.clear();
}
