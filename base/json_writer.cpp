#include "base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/json_reference.h"
#include "base/json_scan.h"

namespace quorvel::json {

namespace {

// How a byte that ends a plain run is written, when it is ASCII.
std::string_view asciiEscape(unsigned char c) {
  switch (c) {
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    default:
      break;
  }
  // The other control characters, as nlohmann writes them: "\u%04x".
  static constexpr std::string_view kControl[] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "",        "",        "",        "\\u000b", "",        "",        "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  return kControl[c];
}

// The text being written: bytes go straight into out's storage, sized for
// `expected` more bytes (4 KiB when not known) and grown by doubling;
// finish() cuts it to what was written.
class Output {
 public:
  Output(std::string& out, size_t expected) : out_(out), used_(out.size()) {
    out_.resize(used_ + (expected > 0 ? expected : 4096));
  }

  void finish() { out_.resize(used_); }
  size_t size() const { return used_; }
  void cut(size_t size) { used_ = size; }

  // Room for n more bytes, to be written at at().
  char* room(size_t n) {
    if (out_.size() - used_ < n) out_.resize(std::max(2 * out_.size(), used_ + n));
    return out_.data() + used_;
  }
  void wrote(size_t n) { used_ += n; }

  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    used_ += s.size();
  }
  void fill(size_t n, char c) {
    std::memset(room(n), c, n);
    used_ += n;
  }

 private:
  std::string& out_;
  size_t used_;
};

template <class J>
class Writer {
 public:
  Writer(int indent, Output& out) : indent_(indent), out_(out) {}

  // Writes v, which sits `level` containers deep.
  bool value(const J& v, int level) {
    switch (v.type()) {
      case Json::value_t::object:
        return object(v.template get_ref<const typename J::object_t&>(), level);
      case Json::value_t::array:
        return array(v.template get_ref<const typename J::array_t&>(), level);
      case Json::value_t::string:
        string(v.template get_ref<const std::string&>());
        return true;
      case Json::value_t::boolean:
        out_.put(v.template get<bool>() ? std::string_view("true") : std::string_view("false"));
        return true;
      case Json::value_t::null:
        out_.put("null");
        return true;
      case Json::value_t::number_integer:
        integer(v.template get<int64_t>());
        return true;
      case Json::value_t::number_unsigned:
        integer(v.template get<uint64_t>());
        return true;
      case Json::value_t::number_float:
        out_.put(v.dump());
        return true;
      default:
        return false;
    }
  }

 private:
  // The line break and indentation before a member at `level`.
  void newline(int level) {
    out_.put('\n');
    out_.fill(static_cast<size_t>(level) * static_cast<size_t>(indent_), ' ');
  }

  bool object(const typename J::object_t& members, int level) {
    if (members.empty()) {
      out_.put("{}");
      return true;
    }
    out_.put('{');
    bool first = true;
    for (const auto& [key, item] : members) {
      if (!first) out_.put(',');
      first = false;
      if (indent_ >= 0) newline(level + 1);
      string(key);
      out_.put(indent_ >= 0 ? std::string_view(": ") : std::string_view(":"));
      if (!value(item, level + 1)) return false;
    }
    if (indent_ >= 0) newline(level);
    out_.put('}');
    return true;
  }

  bool array(const typename J::array_t& items, int level) {
    if (items.empty()) {
      out_.put("[]");
      return true;
    }
    out_.put('[');
    bool first = true;
    for (const J& item : items) {
      if (!first) out_.put(',');
      first = false;
      if (indent_ >= 0) newline(level + 1);
      if (!value(item, level + 1)) return false;
    }
    if (indent_ >= 0) newline(level);
    out_.put(']');
    return true;
  }

  template <class Int>
  void integer(Int n) {
    char* at = out_.room(24);
    out_.wrote(static_cast<size_t>(std::to_chars(at, at + 24, n).ptr - at));
  }

  void string(const std::string& s) {
    const size_t start = out_.size();
    out_.put('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    while (true) {
      // The plain run is copied as it is scanned, eight bytes at a time; the
      // room asked for covers the last word, which may go past the run.
      const size_t left = static_cast<size_t>(end - p);
      char* const at = out_.room(left + 8);
      char* q = at;
      while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        std::memcpy(q, &word, 8);
        if (scan::stopByte<scan::Run::write>(word) != 0) break;
        p += 8;
        q += 8;
      }
      while (p != end && scan::kPlain<scan::Run::write>[static_cast<unsigned char>(*p)])
        *q++ = *p++;
      out_.wrote(static_cast<size_t>(q - at));
      if (p == end) break;
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x80) {
        out_.put(asciiEscape(c));
        ++p;
        continue;
      }
      const size_t length = scan::utf8Sequence(p, end);
      if (length == 0) {
        // Invalid UTF-8: nlohmann's replacement rules decide what is written.
        out_.cut(start);
        out_.put(reference::dumpString(s));
        return;
      }
      out_.put(std::string_view(p, length));
      p += length;
    }
    out_.put('"');
  }

  const int indent_;
  Output& out_;
};

// About the length of the text of a document with few values, which is
// then written into room of that size from the start: that saves copying
// the text as it grows and, for large texts, the page faults of each new
// buffer. Most such texts are a few large strings (file contents in
// base64). A document of many values (a folder tree) is not walked twice:
// past kHintValues the hint gives up, and the text grows as it is written.
class SizeHint {
 public:
  static constexpr size_t kHintValues = 1024;

  explicit SizeHint(int indent) : indent_(indent) {}

  // The length, or 0 when v holds too many values.
  template <class J>
  size_t of(const J& v) {
    const size_t n = size(v, 0);
    return values_ > kHintValues ? 0 : n;
  }

 private:
  // More rather than less for a value without escapes at `level`.
  template <class J>
  size_t size(const J& v, int level) {
    if (++values_ > kHintValues) return 0;
    const size_t line = indent_ < 0 ? 0 : 1 + static_cast<size_t>((level + 1) * indent_);
    switch (v.type()) {
      case Json::value_t::object: {
        size_t n = 2 + line;
        for (const auto& [key, item] : v.template get_ref<const typename J::object_t&>()) {
          n += key.size() + 5 + line + size(item, level + 1);
        }
        return n;
      }
      case Json::value_t::array: {
        size_t n = 2 + line;
        for (const J& item : v.template get_ref<const typename J::array_t&>()) {
          n += 1 + line + size(item, level + 1);
        }
        return n;
      }
      case Json::value_t::string:
        return v.template get_ref<const std::string&>().size() + 2;
      default:
        return 24;
    }
  }

  const int indent_;
  size_t values_ = 0;
};

template <class J>
bool write(const J& j, int indent, std::string& out) {
  Output text(out, SizeHint(indent).of(j));
  const bool done = Writer<J>(indent, text).value(j, 0);
  text.finish();
  return done;
}

}  // namespace

bool writeDocument(const Json& j, int indent, std::string& out) {
  return write(j, indent, out);
}

bool writeDocument(const OrderedJson& j, int indent, std::string& out) {
  return write(j, indent, out);
}

}  // namespace quorvel::json
