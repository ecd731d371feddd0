#pragma once
// Containers whose opening passes over something (a damaged newest
// checkpoint, a stale block 0) beside whole ones, each with the note the
// library makes of it: for every place that keeps or shows that note.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/Fixtures.h"
#include "testkit/apfsbuilder/ApfsBuilder.h"

namespace testkit {

// The checkpoints of a built image.
struct Checkpoints {
  uint64_t offset = 0;
  bool staleBlockZero = false, damagedNewest = false, areaAfterData = false;
};

// Two volumes, a few files, written to image with the checkpoints as given.
inline std::filesystem::path BuildWithCheckpoints(const std::filesystem::path& image, const Checkpoints& checkpoints) {
  ApfsBuilder::WriteOptions options;
  options.Offset = checkpoints.offset;
  options.StaleBlockZero = checkpoints.staleBlockZero;
  options.DamagedNewestCheckpoint = checkpoints.damagedNewest;
  options.DescriptorAreaAfterData = checkpoints.areaAfterData;
  ApfsBuilder::Container container;
  ApfsBuilder::Volume& one = container.AddVolume("One");
  one.AddFile(one.AddFolder(ApfsBuilder::RootFolder, "docs"), "a.txt", "a\n");
  container.AddVolume("Two").AddFile(ApfsBuilder::RootFolder, "b.txt", "b\n");
  container.Write(image.string(), options);
  return image;
}

struct OpeningNoteImage {
  const char* what;
  std::filesystem::path image;
  uint64_t offset;
  std::string note;  // "" for a container read whole
};

// The real images and built ones (written into dir).
inline std::vector<OpeningNoteImage> OpeningNoteImages(const std::filesystem::path& dir) {
  const std::filesystem::path fixtures = ApfsFixturesDir();
  return {
      {"real bare container", fixtures / "bare-container.raw", 0, ""},
      {"real GPT image", fixtures / "gpt-features.img", 20480, ""},
      {"real case-sensitive GPT image", fixtures / "gpt-case-sensitive.img", 20480, ""},
      {"built", BuildWithCheckpoints(dir / "plain.img", {}), 0, ""},
      {"built at an offset", BuildWithCheckpoints(dir / "offset.img", {.offset = 1 << 20}), 1 << 20, ""},
      {"built, checkpoint area after the data", BuildWithCheckpoints(dir / "moved.img", {.areaAfterData = true}), 0,
       ""},
      {"damaged newest checkpoint", BuildWithCheckpoints(dir / "damaged.img", {.damagedNewest = true}), 0,
       "checkpoint 4 at block 4 fails its checksum, passed over; "
       "the container is read as of transaction 3 (the checkpoint at block 2)"},
      {"stale block 0", BuildWithCheckpoints(dir / "stale.img", {.staleBlockZero = true}), 0,
       "block 0 holds the older checkpoint 2; the container is read as of transaction 3 (the checkpoint at block 4)"},
  };
}

}  // namespace testkit
