// The benchmarks' data sets, written from fixed seeds so that every run (and
// every build compared) syncs the same bytes under the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace quorvel::bench {

// What a data set came to.
struct DatasetSize {
  long files = 0;
  double bytes = 0;  // apparent size, the sum of the files' lengths
};

// files files of random content, lengths uniform in 1-8 KiB, perDirectory
// to a directory: root/d000/f00000.bin, root/d000/f00001.bin, ...
// root/d001/... The same seed gives the same tree (10,000 files at 100 to a
// directory: 100 directories, about 44 MiB; 100,000 files: 1,000
// directories, about 450 MiB). perDirectory must be at least 1.
Result<DatasetSize> makeSmallFilesTree(const std::string& root, long files, uint64_t seed = 42,
                                       long perDirectory = 100);

// files files of random content that come to about bytes in all, lengths
// uniform between half and one and a half times the mean, perDirectory to a
// directory, named as by makeSmallFilesTree.
Result<DatasetSize> makeSizedFilesTree(const std::string& root, long files, double bytes,
                                       long perDirectory, uint64_t seed = 11);

// count files of mib MiB of random content each, root/big000.bin, ...
Result<DatasetSize> makeLargeFilesTree(const std::string& root, int count, size_t mib,
                                       uint64_t seed = 7);

// One file of mib MiB of random content.
Result<> makeBigFile(const std::string& path, size_t mib, uint64_t seed = 7);

}  // namespace quorvel::bench
