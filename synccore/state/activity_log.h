// What sync did lately, kept for `quorvel activity`: one JSON line per
// finished transfer, deletion, conflict or move in
// <sync dir>/.quorvel/activity.jsonl, appended, oldest first.
//
// A line is {"time": RFC 3339 text, "direction": one of "up", "down",
// "deleted here", "deleted there", "conflict", "move", "path": sync path,
// "size": bytes, and "from": the old path of a move}. The file is bounded:
// once it holds more than ActivityBound allows it is rewritten atomically
// with its newest half, so that a reader always finds whole lines and the
// newest records survive a crash in the middle.
//
// Records are gathered with add() and written with flush(), one append for
// all of them, without fsync: losing the last records in a power cut costs
// only history.
//
// ActivityLog is not thread-safe: its owner (the engine loop) uses it from
// one thread. readActivity is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvel {

struct ActivityRecord {
  std::string time;       // formatRfc3339 of when it was recorded
  std::string direction;  // "up", "down", "deleted here", "deleted there", "conflict", "move"
  std::string path;
  int64_t size = 0;
  std::string from;  // a move's old path; empty for every other direction

  bool operator==(const ActivityRecord&) const = default;
};

// When the file is rewritten with its newest half: past either limit.
struct ActivityBound {
  size_t maxBytes = 1 << 20;
  size_t maxRecords = 10000;
};

// <syncDir>/.quorvel/activity.jsonl
std::string activityFilePath(const std::string& syncDir);

class ActivityLog {
 public:
  // Writes to activityFilePath(syncDir); reads nothing until the first flush.
  explicit ActivityLog(const std::string& syncDir, ActivityBound bound = {});

  // Keeps a record for the next flush.
  void add(ActivityRecord record);
  // Whether records wait for a flush.
  bool pending() const { return !buffer_.empty(); }
  // Appends the records kept since the last flush in one write (creating
  // the state folder and the file when missing), then rewrites the file
  // with its newest half when it passed the bound. Fails with the
  // operation and the file; the records of a failed append are dropped, so
  // that a full disk does not grow the buffer.
  Result<> flush();

 private:
  Result<> compact();

  std::string path_;
  ActivityBound bound_;
  std::string buffer_;
  size_t buffered_ = 0;  // records in buffer_
  // What the file holds, learnt at the first flush.
  std::optional<size_t> bytes_;
  size_t records_ = 0;
};

// The records of the file at path, oldest first; a missing file gives none,
// and a line that is not a whole record (cut short by a crash) is skipped.
// Fails when the file exists but cannot be read.
Result<std::vector<ActivityRecord>> readActivity(const std::string& path);

}  // namespace quorvel
