/*
 * Samples transfer progress on a thread and writes it as a terminal line or log messages. run
 * passes each sample to ProgressView::tick, which returns text only when some is due, and write
 * sends it out. stop must join the thread before it touches the view, which has no lock.
 */
#include "cli/progress_line.h"

#include <fmt/format.h>

#include "cli/daemon_status.h"
#include "cli/output.h"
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
  // Sampled even when nothing is written, so the first line shown already has earlier samples
  // behind its rate.
  rate_.sample(now, progress);
  if (!progress) {
    since_.reset();
    written_.reset();
    return finish();
  }
  if (!since_) since_ = now;
  const std::string text = formatProgress(*progress, rate_.bytesPerSecond());
  if (!terminal_) {
    // With transfers seen from 0 s, ticks at 5 s and 10 s write, but one at 9 s does not.
    if (now - *since_ < kLogEvery || (written_ && now - *written_ < kLogEvery)) return std::nullopt;
    written_ = now;
    return "Sync progress: " + text;
  }
  if (now - *since_ < kTerminalAfter) return std::nullopt;
  std::string line = "\rSyncing: ";
  line += text;
  const size_t width = line.size() - 1;
  // Spaces wipe what a longer line before left.
  if (width < shown_) line.append(shown_ - width, ' ');
  shown_ = width;
  return line;
}

std::optional<std::string> ProgressView::finish() {
  if (!terminal_ || shown_ == 0) return std::nullopt;
  // Two more than the text for the carriage returns: 41 columns shown need 43 characters.
  std::string wipe(shown_ + 2, ' ');
  wipe.front() = '\r';
  wipe.back() = '\r';
  shown_ = 0;
  return wipe;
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
  if (auto wipe = view_.finish()) write(*wipe);
}

void ProgressReporter::run() {
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, kTick, [this] { return stopping_; })) {
    // Unlocked while sampling and writing, so stop can set its flag without waiting for either.
    lock.unlock();
    if (auto text = view_.tick(std::chrono::steady_clock::now(), sample_())) write(*text);
    lock.lock();
  }
}

void ProgressReporter::write(const std::string& text) {
  if (terminal_) {
    printOut(text);
  } else {
    log::printf("{}", text);
  }
}

}  // namespace quorvel::cli
