// Process-wide logger.
//
// Two kinds of output end up as one text record format
//   time=2026-03-16T22:33:45.123+01:00 level=INFO msg="sync cycle started" module=sync
// structured records (a message, a level and key/value pairs in order):
//   log::info("file uploaded", {{"module", "sync"}, {"path", p}, {"version", v}});
// and plain log lines, which become INFO records with the line as message:
//   log::printf("Retry {}/{} after {}: {}", attempt, max, log::seconds(wait), err);
// Texts are written bare or quoted as log_text.h describes.
//
// Before InitLogger() records go to standard error only, at INFO and above.
// InitLogger() (the daemon, once at start) adds the rotating log file
// (rotating_writer.h) and sets the minimum level. Each record is written
// whole, under the logger's own lock, to standard error first and then to the
// file; the logger's lock is always taken before the file writer's.
//
// Every function here is thread-safe. Logging never fails the caller: a
// record that cannot be written is lost for that output only.
//
// Never pass a bearer token (or any other secret) in a message or value.
//
// Tests: log::Capture collects, while it lives, every record the program
// emits at or above its level, whatever the logger's minimum level:
//   log::Capture logs;                                 // DEBUG and above
//   runTheThing();
//   EXPECT_TRUE(logs.contains("sync cycle started"));
//   EXPECT_EQ(logs.records()[0].body(), "level=INFO msg=\"sync cycle started\" module=sync");
//   EXPECT_EQ(logs.records()[0].attr("module"), "sync");
//   ASSERT_TRUE(logs.waitFor("file uploaded", 2s));   // records from other threads
// Records still reach the normal outputs too. Captures may nest; each sees
// every record made while it lives, from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "synccore/log/rotating_writer.h"

namespace quorvel::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key/value pair. Values are kept as text: integers in decimal, floating
// point numbers in their shortest form ("0.25", "1e+06"), booleans as
// true/false and errors as their message.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const quorvel::Error& e) : key(k), value(e.message()) {}
  template <std::same_as<bool> B>
  Attr(std::string_view k, B b) : key(k), value(b ? "true" : "false") {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Attr(std::string_view k, I v)
      : key(k), value(std::to_string(v)) {}
  template <std::floating_point F>
  Attr(std::string_view k, F v) : key(k), value(formatFloat(static_cast<double>(v))) {}

  std::string key;
  std::string value;

  static std::string formatFloat(double v);
};
using Attrs = std::initializer_list<Attr>;

void log(Level level, std::string_view msg, Attrs attrs = {});
inline void debug(std::string_view msg, Attrs attrs = {}) {
  log(Level::Debug, msg, attrs);
}
inline void info(std::string_view msg, Attrs attrs = {}) {
  log(Level::Info, msg, attrs);
}
inline void warn(std::string_view msg, Attrs attrs = {}) {
  log(Level::Warn, msg, attrs);
}
inline void error(std::string_view msg, Attrs attrs = {}) {
  log(Level::Error, msg, attrs);
}

// A plain log line: an INFO record whose message is the formatted text
// without a final line break.
void line(std::string_view text);
template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// A duration as whole seconds with the unit letter ("2s"), the plain form
// that log lines use for waits and delays.
inline std::string seconds(std::chrono::nanoseconds d) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Whether a record at this level would be written or captured (to skip
// costly formatting).
bool enabled(Level level);

// Formats one record in local time, line break included.
std::string formatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         Attrs attrs);

// "DEBUG", "INFO", "WARN" or "ERROR".
const char* levelName(Level level);

// Minimum level for an InitLogger argument (case-insensitive): debug, warn,
// error; anything else (info, warning, "") is INFO.
Level parseLevel(std::string_view name);

// ---- Log files ---------------------------------------------------------

// ~/.quorvel/logs (relative to the working directory without HOME).
std::string LogDir();
// LogDir()/quorvel.log, the current log file.
std::string LogFilePath();
// Full paths of every entry of LogDir() whose name begins with
// "quorvel.log", sorted by name descending: the newest rotated file first,
// the current file last. Empty when the directory is missing or unreadable.
std::vector<std::string> AllLogFiles();

// ---- Set-up --------------------------------------------------------------

// Writes records at or above a minimum level to a standard error descriptor
// and then, if it has one, to the rotating file. A failed write to standard
// error does not keep the record from the file.
class Logger {
 public:
  struct Options {
    Level minLevel = Level::Info;
    Clock* clock = &realClock();  // record times; must outlive the logger
    int stderrFd = 2;             // not owned
    std::unique_ptr<RotatingWriter> file;
  };
  explicit Logger(Options options);

  bool enabled(Level level) const { return level >= minLevel_; }
  // Writes one formatted record (formatRecord) to both outputs, around the
  // status line when one shows.
  void write(std::string_view record);
  Clock& clock() const { return *clock_; }

  // Shows text as the status line on the terminal at fd (not owned; it may
  // be the standard error descriptor), in place of the one shown before;
  // empty text clears the line and ends it. text is one line without line
  // breaks; it is cut to one column less than the terminal is wide, so that
  // it never wraps (when fd reports no width, it is left whole). Write
  // failures are ignored, as for records.
  void showLine(int fd, std::string_view text);

 private:
  const Level minLevel_;
  Clock* const clock_;
  const int stderrFd_;
  std::mutex mu_;  // one whole record at a time; taken before the file writer's lock
  const std::unique_ptr<RotatingWriter> file_;
  int lineFd_ = -1;   // guarded by mu_; -1 while no status line shows
  std::string line_;  // guarded by mu_
};

// showLine on the process-wide logger. The line belongs to that logger: set
// the logger up (InitLogger) before a line is shown.
void showLine(int fd, std::string_view text);

// The daemon's set-up: the rotating file in LogDir() and the minimum level
// from `level` (the value of QUORVEL_LOG_LEVEL, or "info"); from then on every
// record of the process goes through this logger. On failure (log directory
// or file unusable) the error is returned and the logger is left as it was.
Result<> InitLogger(std::string_view level);

// Replaces the process-wide logger; returns the previous one. For set-up
// code and tests.
std::shared_ptr<Logger> setDefault(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> defaultLogger();

// ---- Test seam -----------------------------------------------------------

struct Record {
  Level level;
  std::string msg;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string line;  // the formatted record, line break included

  // The line without its time and line break: "level=INFO msg=... k=v".
  std::string body() const;
  // The value of the first pair with this key.
  std::optional<std::string> attr(std::string_view key) const;
};

class Capture {
 public:
  explicit Capture(Level minLevel = Level::Debug);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records with this message.
  std::vector<Record> find(std::string_view msg) const;
  bool contains(std::string_view msg) const;
  // How many records have a message that begins with prefix (for messages
  // that carry values, such as "Retry 1/3 after 1s: ...").
  int count(std::string_view prefix) const;
  // Waits until a record with this message has been captured.
  bool waitFor(std::string_view msg, std::chrono::milliseconds timeout) const;
  void clear();

  // Called by the logger; not for other code.
  void add(Record record);
  Level minLevel() const { return minLevel_; }

 private:
  const Level minLevel_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Record> records_;  // guarded by mu_
};

}  // namespace quorvel::log
