/*
 * Turns log calls into single text lines and writes them to standard error. A call passes the
 * level check, is formatted into one complete string with its text quoted where needed, and is
 * then written under a process-wide mutex. Plain lines take the same path as INFO records. The
 * minimum level is atomic, so the check needs no lock.
 */
#include "synccore/logger.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <mutex>

namespace quorvel::log {

namespace {

std::atomic<int> gMinLevel{static_cast<int>(Level::Info)};
std::mutex gRecordMu;  // one whole record at a time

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

// True for text that would blur the key=value layout: empty text, blanks, control characters, '=',
// quotes and non-ASCII bytes. A backslash alone does not force quotes.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f || c >= 0x80) return true;
  }
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (!needsQuoting(s)) {
    out += s;
    return;
  }
  out += '"';
  // Unsigned, so that bytes from 0x80 up are not taken for control characters; UTF-8 text is
  // copied unchanged, while an escape byte becomes \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void writeAll(int fd, std::string_view s) {
  // write may accept only part of the record, so the loop goes on with the remainder.
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string formatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         Attrs attrs) {
  using namespace std::chrono;
  const time_t secs = system_clock::to_time_t(t);
  const auto millis = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string zone;
  if (tm.tm_gmtoff == 0) {
    zone = "Z";
  } else {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that hours and minutes both come out positive: -12600 seconds
    // gives -03:30.
    off = off < 0 ? -off : off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }

  // Times before 1970 can give a negative remainder, which is shown as 000.
  std::string out = fmt::format("time={}.{:03}{} level={} msg=", stamp, millis < 0 ? 0 : millis,
                                zone, levelName(level));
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
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return Level::Debug;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return Level::Info;
}

bool enabled(Level level) {
  return static_cast<int>(level) >= gMinLevel.load();
}

void log(Level level, std::string_view msg, Attrs attrs) {
  if (!enabled(level)) return;
  std::string record = formatRecord(std::chrono::system_clock::now(), level, msg, attrs);
  // Taken only after formatting, so threads wait just for the write; records may therefore appear
  // slightly out of time order.
  std::lock_guard lock(gRecordMu);
  writeAll(STDERR_FILENO, record);
}

void line(std::string_view text) {
  // Removes one line break only; any others stay in the message and are escaped as \n, keeping the
  // record on one line.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  log(Level::Info, text);
}

}  // namespace quorvel::log
