// The watcher's test fixture: a temporary tree, a recorder of the paths
// handed on, and short periods.
//
// Only the watcher's tests include this header.
#pragma once

#include <sys/inotify.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "synccore/local/watcher.h"
#include "testutil/tempdir.h"

namespace quorvel::watcher_testing {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using testutil::TempDir;

// Short periods for tests where the real ones are not the point; the ratio
// to the writes they race against is what matters.
inline FileWatcherOptions fastOptions() {
  FileWatcherOptions options;
  options.tick = 20ms;
  options.quietPeriod = 100ms;
  return options;
}

// Long enough for a path to settle and be handed on under fastOptions(),
// with room for a busy machine.
constexpr auto kSettle = 3s;

struct Call {
  std::string path;
  SteadyClock::time_point at;
  std::thread::id thread;
  ChangeKind kind = ChangeKind::Any;
};

// Collects callbacks and lets the test wait for them.
class Recorder {
 public:
  void add(const std::string& path, ChangeKind kind = ChangeKind::Any) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({path, SteadyClock::now(), std::this_thread::get_id(), kind});
    }
    cv_.notify_all();
  }

  FileWatcher::ChangeCallback callback() {
    return [this](const std::string& path, ChangeKind kind) { add(path, kind); };
  }

  // Waits until `path` has been reported `times` times (true) or the time
  // is up (false).
  bool waitFor(const std::string& path, size_t times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSettle, [&] { return countLocked(path) >= times; });
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const Call& c : calls()) out.push_back(c.path);
    return out;
  }

  size_t count(const std::string& path) {
    std::lock_guard lock(mu_);
    return countLocked(path);
  }

 private:
  size_t countLocked(const std::string& path) const {
    size_t n = 0;
    for (const Call& c : calls_) n += c.path == path;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;  // guarded by mu_
};

inline void writeNow(const std::string& path, std::string_view data = "x") {
  ASSERT_TRUE(writeFile(path, data, 0644).has_value()) << path;
}

inline void makeDir(const std::string& path) {
  ASSERT_TRUE(makeDirs(path, 0755).has_value()) << path;
}

inline void renamePath(const std::string& from, const std::string& to) {
  ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

inline size_t threadCount() {
  // Some runtimes (ThreadSanitizer's) start a helper thread of their own at
  // the first thread creation; make that happen before anything is counted.
  static const bool warmedUp = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmedUp;
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

inline std::unique_ptr<FileWatcher> startWatcher(const std::string& dir,
                                                 FileWatcher::ChangeCallback cb,
                                                 FileWatcherOptions options = fastOptions()) {
  auto watcher = NewFileWatcher(dir, std::move(cb), std::move(options));
  EXPECT_TRUE(watcher.has_value()) << watcher.error().message();
  if (!watcher) return nullptr;
  auto started = (*watcher)->Start();
  EXPECT_TRUE(started.has_value()) << started.error().message();
  return std::move(*watcher);
}

// A raw kernel record, as read from an inotify descriptor.
inline std::string rawEvent(int wd, uint32_t mask, uint32_t cookie = 0,
                            std::string_view name = {}) {
  struct inotify_event header {};
  header.wd = wd;
  header.mask = mask;
  header.cookie = cookie;
  if (!name.empty()) header.len = static_cast<uint32_t>((name.size() + 16) / 16 * 16);
  std::string out(sizeof header + header.len, '\0');
  std::memcpy(out.data(), &header, sizeof header);
  out.replace(sizeof header, name.size(), name);
  return out;
}

class WatcherTest : public ::testing::Test {
 protected:
  TempDir tmp;
  Recorder rec;
};

}  // namespace quorvel::watcher_testing
