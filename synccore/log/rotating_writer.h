// The daemon's log file: appends whole records to <dir>/quorvel.log and, when
// a record would take the file past its size limit, first renames the file to
// quorvel.log.YYYYMMDD-HHMMSS (local time of the rotation) and starts a new
// one. Only the newest rotated files are kept (five by default); older ones
// are deleted. After a restart the existing file is appended to and its size
// counts toward the limit.
//
// Thread-safe: every Write takes the writer's own lock, so size accounting,
// rotation and the write are one step and records never interleave. Rename,
// delete and reopen failures during a rotation are ignored (a failed reopen
// makes the following writes fail, and each of them tries the rotation
// again); a failed write is returned to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace quorvel::log {

inline constexpr int64_t defaultMaxSize = 10 * 1024 * 1024;
inline constexpr int defaultMaxBackups = 5;
inline constexpr const char* kLogFileName = "quorvel.log";

struct RotatingWriterOptions {
  int64_t maxSize = defaultMaxSize;
  int maxFiles = defaultMaxBackups;
  // Names the rotated files; must outlive the writer.
  Clock* clock = &realClock();
};

class RotatingWriter {
 public:
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes all of data to the current file, rotating first when it would not
  // fit. Returns the number of bytes written, or the write's error.
  Result<size_t> Write(std::string_view data);
  // Closes the current file; later writes fail until a rotation reopens one.
  Result<> Close();

  const std::string& filePath() const { return filePath_; }
  // Bytes counted in the current file.
  int64_t size() const;

 private:
  friend Result<std::unique_ptr<RotatingWriter>> newRotatingWriter(const std::string& dir,
                                                                   RotatingWriterOptions options);
  RotatingWriter(std::string filePath, RotatingWriterOptions options);

  Result<> openFile();
  Result<> rotate();
  void cleanOldBackups();

  const std::string filePath_;
  const int64_t maxSize_;
  const int maxFiles_;
  Clock* const clock_;

  mutable std::mutex mu_;  // guards the fields below and every write
  int fd_ = -1;            // -1 while no file is open
  int64_t size_ = 0;
};

// Creates dir (and missing parents, mode 0700) and opens dir/quorvel.log for
// appending (created with mode 0600). Fails with "create log dir: ..." or
// the open error.
Result<std::unique_ptr<RotatingWriter>> newRotatingWriter(const std::string& dir,
                                                          RotatingWriterOptions options = {});

// The local time t as YYYYMMDD-HHMMSS: the stamp of rotated log names and of
// log export archives. Such names sort by name in time order.
std::string fileTimeStamp(std::chrono::system_clock::time_point t);

}  // namespace quorvel::log
