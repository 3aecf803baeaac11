/*
 * Turns log calls into one-line text records for the process-wide logger and for live captures.
 * log() takes the current logger once, returns early when neither side wants the level, formats
 * the record a single time, writes it and then delivers it to the captures. The logger sits in an
 * atomic slot that setDefault() swaps, so a record in flight finishes on the logger it began with.
 * Captures register in a global list whose lowest level is mirrored in an atomic, so the level
 * check needs no lock. gCaptureMu is taken before a capture's own mu_, and the logger's lock is
 * released before either.
 */
#include "synccore/log/logger.h"

#include <dirent.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <ctime>

#include "base/fileutil.h"
#include "synccore/log/log_text.h"

namespace quorvel::log {

namespace {

// The slot is a function-local static, built on first use, so logging works even from another
// file's static initialiser. It starts with a default logger, without a log file.
std::atomic<std::shared_ptr<Logger>>& defaultSlot() {
  static std::atomic<std::shared_ptr<Logger>> slot{std::make_shared<Logger>(Logger::Options{})};
  return slot;
}

// Active captures. Records are delivered under gCaptureMu, so a capture
// cannot go away while it receives one; each capture then takes its own lock.
std::mutex gCaptureMu;
std::vector<Capture*> gCaptures;  // guarded by gCaptureMu
// The lowest level any active capture wants; INT_MAX when there is none.
std::atomic<int> gCaptureMin{INT_MAX};

// The caller must hold gCaptureMu. With captures at Warn (4) and Debug (-4) the result is -4; once
// the Debug one is gone it goes back to 4.
void updateCaptureMin() {
  int lowest = INT_MAX;
  for (const Capture* c : gCaptures) lowest = std::min(lowest, static_cast<int>(c->minLevel()));
  gCaptureMin.store(lowest);
}

// A relaxed load is enough because this is only a first filter: deliver() compares the level with
// each capture again under gCaptureMu.
bool captureWants(Level level) {
  return static_cast<int>(level) >= gCaptureMin.load(std::memory_order_relaxed);
}

// gCaptureMu is held across add() and is not recursive, so nothing add() calls may log, or create
// or destroy a Capture.
void deliver(Level level, std::string_view msg, Attrs attrs, const std::string& text) {
  std::lock_guard lock(gCaptureMu);
  for (Capture* c : gCaptures) {
    if (level < c->minLevel()) continue;
    Record r{level, std::string(msg), {}, text};
    for (const Attr& a : attrs) r.attrs.emplace_back(a.key, a.value);
    c->add(std::move(r));
  }
}

// write() may take only part of the data, so the loop goes on with the rest and retries after a
// signal. A return of 0 counts as failure, which keeps the loop from spinning without progress.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string Attr::formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const std::string sci(buf,
                        std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr);
  // The exponent picks the form: 0.25 gives "2.5e-01", so -1 and fixed "0.25"; 1000000 gives
  // "1e+06", so 6 and the text stays as it is. sci is its own copy because buf is reused below.
  const int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  // Exponent form for very small and large numbers, as %g does with the
  // shortest digits.
  if (exp < -4 || exp >= 6) return sci;
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
}

const char* levelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

std::string formatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         Attrs attrs) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Floor division, so that times before 1970 keep a positive fraction.
  long long secs = sinceEpoch / 1000;
  long long millis = sinceEpoch % 1000;
  // One millisecond before 1970 divides to 0 s and -1 ms, which becomes -1 s and 999 ms.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  const time_t tt = static_cast<time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    // The sign is taken off first so that the division and remainder stay positive: an offset of
    // -12600 seconds prints as "-03:30".
    const long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
    zone =
        fmt::format("{}{:02}:{:02}", tm.tm_gmtoff < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
  }

  std::string out =
      fmt::format("time={}.{:03}{} level={} msg=", stamp, millis, zone, levelName(level));
  appendText(out, msg);
  for (const Attr& a : attrs) {
    out += ' ';
    appendText(out, a.key);
    out += '=';
    appendText(out, a.value);
  }
  out += '\n';
  return out;
}

Level parseLevel(std::string_view name) {
  std::string lower;
  // The cast to unsigned char matters: tolower() is undefined for negative values, which bytes
  // above 127 can be where char is signed.
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return Level::Debug;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return Level::Info;
}

// ---- Log files ---------------------------------------------------------

std::string LogDir() {
  return joinPath(joinPath(homeDir(), ".quorvel"), "logs");
}

std::string LogFilePath() {
  return joinPath(LogDir(), kLogFileName);
}

std::vector<std::string> AllLogFiles() {
  const std::string dir = LogDir();
  std::vector<std::string> paths;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return paths;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.starts_with(kLogFileName)) paths.push_back(joinPath(dir, name));
  }
  ::closedir(d);
  // A string sorts before any longer one that begins with it, so in descending order the bare
  // current name comes last.
  std::sort(paths.begin(), paths.end(), std::greater<>());
  return paths;
}

// ---- The logger ----------------------------------------------------------

Logger::Logger(Options options)
    : minLevel_(options.minLevel),
      clock_(options.clock),
      stderrFd_(options.stderrFd),
      file_(std::move(options.file)) {}

namespace {

// Back to the start of the line and erase it to the end.
constexpr std::string_view kClearLine = "\r\x1b[K";

}  // namespace

void Logger::write(std::string_view record) {
  std::lock_guard lock(mu_);
  // Standard error first; the file still gets the record when the terminal
  // is gone, since the file is the log that outlives the session.
  if (lineFd_ < 0) {
    writeAll(stderrFd_, record);
  } else if (lineFd_ == stderrFd_) {
    // The record ends in a line break, so the status line is redrawn on the fresh row below it.
    // All three parts go out from one buffer.
    writeAll(stderrFd_, fmt::format("{}{}{}", kClearLine, record, line_));
  } else {
    // The two descriptors may lead to the same terminal, so the line is cleared before the record
    // and drawn again after it.
    writeAll(lineFd_, kClearLine);
    writeAll(stderrFd_, record);
    writeAll(lineFd_, line_);
  }
  if (file_) (void)file_->Write(record);
}

void Logger::showLine(int fd, std::string_view text) {
  std::lock_guard lock(mu_);
  if (text.empty()) {
    if (lineFd_ >= 0) writeAll(lineFd_, kClearLine);
    lineFd_ = -1;
    line_.clear();
    return;
  }
  winsize size{};
  // At 80 columns, a text of 80 or more is cut to 79. A reported width of 0 or 1 leaves it whole.
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && text.size() >= size.ws_col) {
    text = text.substr(0, size.ws_col - 1u);
  }
  lineFd_ = fd;
  // Kept so that write() can redraw the line after each record.
  line_ = text;
  writeAll(fd, fmt::format("{}{}", kClearLine, line_));
}

void showLine(int fd, std::string_view text) {
  defaultLogger()->showLine(fd, text);
}

Result<> InitLogger(std::string_view level) {
  // The file is opened before the swap, so an error returns here with the old logger still in
  // place.
  auto file = QV_TRY(newRotatingWriter(LogDir()));
  setDefault(std::make_shared<Logger>(
      Logger::Options{.minLevel = parseLevel(level), .file = std::move(file)}));
  return {};
}

std::shared_ptr<Logger> setDefault(std::shared_ptr<Logger> logger) {
  return defaultSlot().exchange(std::move(logger));
}

std::shared_ptr<Logger> defaultLogger() {
  return defaultSlot().load();
}

bool enabled(Level level) {
  return captureWants(level) || defaultLogger()->enabled(level);
}

void log(Level level, std::string_view msg, Attrs attrs) {
  // This reference keeps the logger alive through the call, and its level, clock and outputs all
  // come from the same logger even if setDefault() runs meanwhile.
  const std::shared_ptr<Logger> logger = defaultLogger();
  const bool write = logger->enabled(level);
  const bool capture = captureWants(level);
  if (!write && !capture) return;
  const std::string text = formatRecord(logger->clock().now(), level, msg, attrs);
  if (write) logger->write(text);
  if (capture) deliver(level, msg, attrs, text);
}

void line(std::string_view text) {
  // Just one line break is removed; a second one stays in the message and is written as an escape.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  log(Level::Info, text);
}

// ---- Test seam -----------------------------------------------------------

std::string Record::body() const {
  std::string_view s = line;
  if (s.ends_with('\n')) s.remove_suffix(1);
  // The time field comes first and holds no space, so the first space ends it.
  const size_t space = s.find(' ');
  return std::string(space == std::string_view::npos ? s : s.substr(space + 1));
}

std::optional<std::string> Record::attr(std::string_view key) const {
  for (const auto& [k, v] : attrs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Capture::Capture(Level minLevel) : minLevel_(minLevel) {
  std::lock_guard lock(gCaptureMu);
  gCaptures.push_back(this);
  updateCaptureMin();
}

Capture::~Capture() {
  std::lock_guard lock(gCaptureMu);
  std::erase(gCaptures, this);
  // When the last capture goes, the minimum returns to INT_MAX and captureWants() is false for
  // every level.
  updateCaptureMin();
}

void Capture::add(Record record) {
  {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(record));
  }
  // Notifying after the lock is released lets a waiter take mu_ at once. The capture still exists
  // here, as deliver() holds gCaptureMu, which the destructor needs.
  changed_.notify_all();
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<Record> Capture::find(std::string_view msg) const {
  std::lock_guard lock(mu_);
  std::vector<Record> found;
  for (const Record& r : records_) {
    if (r.msg == msg) found.push_back(r);
  }
  return found;
}

bool Capture::contains(std::string_view msg) const {
  // find() takes mu_, so it must not be held here.
  return !find(msg).empty();
}

int Capture::count(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(records_.begin(), records_.end(), [&](const Record& r) {
    return std::string_view(r.msg).starts_with(prefix);
  }));
}

bool Capture::waitFor(std::string_view msg, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested before waiting, so a record captured earlier returns true at once. mu_
  // is released during the wait, which lets add() get in; on timeout the result is false unless
  // the record has arrived by then.
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(records_.begin(), records_.end(),
                       [&](const Record& r) { return r.msg == msg; });
  });
}

void Capture::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

}  // namespace quorvel::log
