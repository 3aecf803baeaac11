/*
 * Writes files of pseudo-random bytes from a seeded generator. makeSmallFilesTree and
 * makeSizedFilesTree choose a range of lengths and leave the work to makeTree, while
 * makeLargeFilesTree calls makeBigFile with a different seed for each file. The first error ends
 * the work and leaves the files written so far in place.
 */
#include "bench/datasets.h"

#include <cstring>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "base/fileutil.h"

namespace quorvel::bench {

namespace {

void fillRandom(std::string& data, std::mt19937_64& rng) {
  for (size_t i = 0; i < data.size(); i += 8) {
    const uint64_t v = rng();
    // The last word is cut to fit: for 13 bytes the second copy takes 5.
    std::memcpy(data.data() + i, &v, std::min<size_t>(8, data.size() - i));
  }
}

// files files with lengths drawn from size, perDirectory to a directory.
Result<DatasetSize> makeTree(const std::string& root, long files, long perDirectory,
                             std::uniform_int_distribution<size_t> size, uint64_t seed) {
  if (perDirectory < 1) return fail(errorf("{} files to a directory", perDirectory));
  std::mt19937_64 rng(seed);
  DatasetSize made;
  std::string data;
  for (long i = 0; i < files; ++i) {
    const std::string dir = fmt::format("{}/d{:03}", root, i / perDirectory);
    // A directory is made when its first file comes up: at 100 to a directory, file 250 goes to
    // d002, made at i = 200.
    if (i % perDirectory == 0) QV_TRY(makeDirs(dir, 0755));
    // Length and content come from the same generator, so changing the order of the draws changes
    // the tree a seed gives.
    data.resize(size(rng));
    fillRandom(data, rng);
    QV_TRY(writeFile(fmt::format("{}/f{:05}.bin", dir, i), data, 0644));
    ++made.files;
    made.bytes += static_cast<double>(data.size());
  }
  return made;
}

}  // namespace

Result<DatasetSize> makeSmallFilesTree(const std::string& root, long files, uint64_t seed,
                                       long perDirectory) {
  return makeTree(root, files, perDirectory, std::uniform_int_distribution<size_t>(1024, 8192),
                  seed);
}

Result<DatasetSize> makeSizedFilesTree(const std::string& root, long files, double bytes,
                                       long perDirectory, uint64_t seed) {
  const size_t mean = files > 0 ? static_cast<size_t>(bytes / static_cast<double>(files)) : 0;
  // For 1,000 files and 10,000,000 bytes the mean is 10,000 and lengths run from 5,000 to 15,000.
  return makeTree(root, files, perDirectory,
                  std::uniform_int_distribution<size_t>(mean / 2, mean + mean / 2), seed);
}

Result<> makeBigFile(const std::string& path, size_t mib, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string block(1 << 20, '\0');
  std::ofstream out(path, std::ios::binary);
  for (size_t m = 0; m < mib && out; ++m) {
    fillRandom(block, rng);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // Closing flushes the buffer, so an error that shows up only here is still caught below.
  out.close();
  if (!out) return fail(errorf("write {}", path));
  return {};
}

Result<DatasetSize> makeLargeFilesTree(const std::string& root, int count, size_t mib,
                                       uint64_t seed) {
  QV_TRY(makeDirs(root, 0755));
  DatasetSize made;
  for (int i = 0; i < count; ++i) {
    QV_TRY(
        makeBigFile(fmt::format("{}/big{:03}.bin", root, i), mib, seed + static_cast<uint64_t>(i)));
    ++made.files;
    made.bytes += static_cast<double>(mib) * 1048576.0;
  }
  return made;
}

}  // namespace quorvel::bench
