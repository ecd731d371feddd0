#include "imagecodec/fuzz/ImageReaderHarness.h"

#include <vector>

#include "corvane/fuzz/ContainerExercise.h"
#include "imagecodec/CompressedImageReader.h"

namespace ImageReaderHarness {

bool RunOne(const uint8_t* data, size_t size) {
  CompressedImageReader reader(12);
  if (!reader.OpenMemory(data, size)) return false;
  const auto& layout = reader.Layout();
  // Chunks of many megabytes are legal but make each input slow; the header
  // and table checks above still ran for them.
  if (layout.chunkSize > (8u << 20)) return false;
  const uint64_t total = layout.totalSize;
  const uint64_t probes[][2] = {
      {0, 512}, {layout.chunkSize - 100, 200}, {total > 300 ? total - 300 : 0, 600}, {total, 10}, {UINT64_MAX - 5, 10}};
  // Exactly as large as the longest probe, so that a read past its count
  // lands in the sanitizer's red zone (a buffer of chunks, zeroed for every
  // input, took a third of each run).
  std::vector<uint8_t> buffer(600);
  for (const auto& p : probes) CompressedImageReader::ReadCallback(&reader, p[0], p[1], buffer.data());

  uint32_t blockSize = 0;
  CorvaneDisk* disk = openDiskWithReader(&CompressedImageReader::ReadCallback, &reader, total, 0, &blockSize);
  corvane::fuzz::ExerciseLimits limits;
  limits.maxEntries = 2000;
  limits.maxReadBytes = 64 * 1024;
  return corvane::fuzz::ExerciseDisk(disk, blockSize, limits).opened;
}

}  // namespace ImageReaderHarness
