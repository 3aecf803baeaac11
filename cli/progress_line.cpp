/*
 * Reports long transfers from a background thread that wakes at each tick, takes a sample, lets
 * the view decide what is due and writes it. The mutex guards only the stop flag; the view needs
 * no lock because the owner touches it only after joining the thread.
 */
#include "cli/progress_line.h"

#include <unistd.h>

#include <fmt/format.h>

#include "synccore/log/logger.h"

namespace quorvel::cli {

namespace {

using namespace std::chrono_literals;

constexpr auto kTerminalAfter = 1s;
constexpr auto kLogEvery = 5s;
constexpr auto kTick = 500ms;

}  // namespace

std::optional<std::string> ProgressView::tick(TimePoint now,
                                              const std::optional<TransferProgress>& progress) {
  // Every sample feeds the rate, even when no line is due, so the first line can already show a
  // speed.
  rate_.sample(now, progress);
  if (!progress) {
    since_.reset();
    written_.reset();
    return finish();
  }
  if (!since_) since_ = now;
  const std::string text = formatTransfer(*progress, rate_.bytesPerSecond());
  if (!terminal_) {
    if (now - *since_ < kLogEvery || (written_ && now - *written_ < kLogEvery)) return std::nullopt;
    written_ = now;
    return "Sync progress: " + text;
  }
  if (now - *since_ < kTerminalAfter) return std::nullopt;
  shown_ = true;
  return "Syncing: " + text;
}

std::optional<std::string> ProgressView::finish() {
  if (!terminal_ || !shown_) return std::nullopt;
  shown_ = false;
  return std::string();
}

ProgressReporter::ProgressReporter(Sampler sample, bool terminal)
    : sample_(std::move(sample)), view_(terminal), terminal_(terminal) {}

ProgressReporter::~ProgressReporter() {
  stop();
}

void ProgressReporter::start() {
  stop();
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void ProgressReporter::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // Safe only after the join: until then the view belongs to the thread.
  if (auto wipe = view_.finish()) write(*wipe);
}

void ProgressReporter::run() {
  std::unique_lock lock(mu_);
  // False means that the tick ran out, true that a stop was asked for, so the first sample comes
  // one tick after the start.
  while (!cv_.wait_for(lock, kTick, [this] { return stopping_; })) {
    // Sampling and writing run unlocked so that stop can set its flag meanwhile; the next wait
    // checks the flag before sleeping.
    lock.unlock();
    if (auto text = view_.tick(std::chrono::steady_clock::now(), sample_())) write(*text);
    lock.lock();
  }
}

void ProgressReporter::write(const std::string& text) {
  if (terminal_) {
    log::showLine(STDOUT_FILENO, text);
  } else {
    log::printf("{}", text);
  }
}

}  // namespace quorvel::cli
