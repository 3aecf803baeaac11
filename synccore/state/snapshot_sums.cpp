/*
 * Turns a map of file names and digests into text and back, and keeps that text in one file;
 * decoding judges each line alone, so a bad line costs only its own entry.
 */
#include "synccore/state/snapshot_sums.h"

#include <algorithm>

#include "base/fileutil.h"

namespace quorvel {

namespace {

bool isHexDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::string encodeSnapshotSums(const SnapshotSumMap& sums) {
  std::string text;
  for (const auto& [name, hash] : sums) text += hash + "  " + name + "\n";
  return text;
}

SnapshotSumMap decodeSnapshotSums(std::string_view text) {
  SnapshotSumMap out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // Consumed before the checks, since a skipped line would otherwise be found again forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A line without its newline may have been cut short in its name.
    if (end == std::string_view::npos || line.size() <= 66 || line.substr(64, 2) != "  ") continue;
    // At least 67 bytes here: 64 digits, two spaces, a name.
    const std::string_view hash = line.substr(0, 64);
    // A name listed twice keeps its last valid digest.
    if (isHexDigest(hash)) out[std::string(line.substr(66))] = std::string(hash);
  }
  return out;
}

SnapshotSums::SnapshotSums(const std::string& statePath)
    : path_(joinPath(parentDir(statePath), "sync_state.sha256")) {}

SnapshotSumMap SnapshotSums::Read() const {
  auto text = readFile(path_);
  // StateStore::Load takes an empty map, with no journal marks, as no checksums kept.
  if (!text) return {};
  return decodeSnapshotSums(*text);
}

Result<> SnapshotSums::Write(const SnapshotSumMap& sums) const {
  // The prefix must match kTempPrefixes in state.cpp, or RemoveLeftoverTempFiles misses these
  // files.
  return writeFileAtomic(
      path_, encodeSnapshotSums(sums),
      AtomicWriteOptions{
          .tempPrefix = ".sync_state_sums_", .newFileMode = 0600, .keepExistingMode = false});
}

}  // namespace quorvel
