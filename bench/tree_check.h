// Whether a sync directory holds exactly a given tree, for the benchmarks
// that wait for a device to follow another: a listing of paths and sizes is
// cheap enough to poll, the comparison of contents runs once the listing
// matches.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"

namespace quorvel::bench {

// Regular files by path relative to the listed directory ("d000/f00000.bin"),
// with their lengths.
using Listing = std::map<std::string, uint64_t>;

// The regular files below dir, the daemon's own directory ".quorvel" left
// out; empty when dir does not exist. Entries that vanish while it lists are
// left out. Thread-safe.
Listing listFiles(const std::string& dir);

// The files of listing in total.
uint64_t totalBytes(const Listing& listing);

// What a directory must hold: each file by its relative path, with its
// length and the file whose bytes it must have.
struct Expected {
  uint64_t size = 0;
  std::string source;
};
using ExpectedTree = std::map<std::string, Expected>;

// Every file below source, expected at prefix + "/" + its path below source
// (at its path alone when prefix is empty).
ExpectedTree expectTree(const std::string& source, const std::string& prefix);
// Adds one file, expected at path with the bytes of source.
Result<> expectFile(ExpectedTree& tree, const std::string& path, const std::string& source);

// Whether have lists exactly the paths and lengths of want.
bool sameListing(const Listing& have, const ExpectedTree& want);
// Whether have lists every path of want with its length (and maybe more).
bool listsAll(const Listing& have, const ExpectedTree& want);

// Whether each file of want under dir holds the bytes of its source; false
// at the first that differs or is missing. An error when a source cannot be
// read.
Result<bool> sameContents(const std::string& dir, const ExpectedTree& want);

// The first few differences between want and have ("missing a/b (12
// bytes)", "extra c", "d: 10 bytes, not 12"), for a report; "" when they
// are equal.
std::string describeDifference(const ExpectedTree& want, const Listing& have, size_t most = 3);

}  // namespace quorvel::bench
