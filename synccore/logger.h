// Process-wide logger.
//
// Two kinds of output end up as one text record format
//   time=2026-03-16T22:33:45.123+01:00 level=INFO msg="sync cycle started" module=sync
// structured records (a message, a level and key/value pairs in order):
//   log::info("file uploaded", {{"module", "sync"}, {"path", p}, {"version", v}});
// and plain log lines, which become INFO records with the line as message:
//   log::printf("Retry {}/{} after {}: {}", attempt, max, log::seconds(wait), err);
//
// Before InitLogger() records go to standard error only, at INFO and above.
// InitLogger() adds the rotating log file and sets the minimum level. Every
// function here is thread-safe; each record is written whole, under one lock.
#pragma once

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace quorvel::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key/value pair. Values are kept as text; integers are written in
// decimal and errors as their message.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const quorvel::Error& e) : key(k), value(e.message()) {}
  Attr(std::string_view k, bool b) : key(k), value(b ? "true" : "false") {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Attr(std::string_view k, I v)
      : key(k), value(fmt::to_string(v)) {}

  std::string key;
  std::string value;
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

// Whether a record at this level would be written (to skip costly formatting).
bool enabled(Level level);

// Formats one record, line break included. Exposed for tests and for the
// logs command's own checks.
std::string formatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         Attrs attrs);

// Minimum level for an InitLogger argument (case-insensitive): debug, warn,
// error; anything else is INFO.
Level parseLevel(std::string_view name);

}  // namespace quorvel::log
