// The events of a JSON text read piece by piece, for the state file and its
// journal.
//
// JsonScanner reads a text through a callback in pieces of a fixed size and
// hands its values to a JsonHandler as they come, with strings given as
// views that are valid during the call only: no document, no copy of the
// text, no allocation for a string that needs no unescaping. It is several
// times faster than the JSON library's event parser, which remains the
// reference: for any text the scanner takes (Complete or Stopped), the
// handler sees exactly the events that parseWithLibrary() gives it. What
// the scanner does not take (Refused: a syntax error, a leading byte order
// mark, a number longer than 64 characters or beyond a double's range) the
// library decides, and its message is the error's.
//
// Like the library, the scanner takes a NUL byte where a token would start
// for the end of the text. Numbers follow the library: a negative integer that fits int64 is an
// integer, a non-negative one that fits uint64 an unsigned integer, any
// other finite number a number (a number that is not finite is an error).
//
// Not thread-safe; one scanner reads one text once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel {

// Receives the events; each returns false to stop the reading.
class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool v) = 0;
  virtual bool integer(int64_t v) = 0;
  virtual bool unsignedInteger(uint64_t v) = 0;
  virtual bool number(double v) = 0;
  virtual bool string(std::string_view v) = 0;
  virtual bool key(std::string_view k) = 0;
  virtual bool startObject() = 0;
  virtual bool endObject() = 0;
  virtual bool startArray() = 0;
  virtual bool endArray() = 0;
};

enum class JsonOutcome {
  Complete,  // one whole value and nothing after it but white space (or a NUL byte)
  Stopped,   // the handler returned false
  Refused,   // the scanner does not take the text (only JsonScanner says this)
};

class JsonScanner {
 public:
  // Fills `into` with up to `room` bytes of the text and returns how many;
  // 0 at its end.
  using Read = std::function<Result<size_t>(char* into, size_t room)>;

  static constexpr size_t kPiece = 256 * 1024;

  explicit JsonScanner(Read read, size_t piece = kPiece);
  // A scanner of a text in memory, read in place.
  explicit JsonScanner(std::string_view text);

  // Reads the text to its end (or to the handler's stop) and returns how it
  // went; a failed read is the error.
  Result<JsonOutcome> scan(JsonHandler& h);

 private:
  enum class Step { Ok, Stop, Refuse, Failed };

  // Makes at least `n` bytes available after p_ unless the text ends first.
  bool fill(size_t n);
  bool available(size_t n) const { return static_cast<size_t>(end_ - p_) >= n; }
  bool skipSpace();  // false when a read failed
  Step value(JsonHandler& h, char c);
  Step scanString(std::string_view& out);
  bool unescape();  // one escape at p_ (after the backslash) onto scratch_
  Step scanNumber(JsonHandler& h);
  Step literal(JsonHandler& h, std::string_view word);

  Read read_;
  std::string buf_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  bool atEnd_ = false;
  std::optional<Error> readError_;
  std::string scratch_;     // a string that needed unescaping or crossed pieces
  std::vector<char> open_;  // '{' or '[' per open container
};

// The library's event parser over a whole text, feeding h. Its syntax
// errors (and numbers out of range) are the error, "json: " and the
// library's message.
Result<JsonOutcome> parseWithLibrary(std::string_view text, JsonHandler& h);

}  // namespace quorvel
