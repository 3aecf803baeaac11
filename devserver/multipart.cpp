/*
 * Turns a multipart/form-data body that arrives in arbitrary pieces into begin, data and end calls
 * on a PartHandler. write() appends a piece to buf_ and run() drives a state machine as far as the
 * bytes allow, moving pos_ past what it has settled; write() then drops that prefix, so just the
 * undecided tail waits for the next piece. finish() has to follow the last write(), since a body
 * that stops early is noticed there. The header helpers serve both the request's Content-Type and
 * the headers of the parts.
 */
#include "devserver/multipart.h"

#include <algorithm>
#include <cctype>

#include "devserver/exchange.h"

namespace quorvel::devserver {

namespace {

// Compared with the waiting bytes while the blank line after the headers has not come, so headers
// that never end cannot make buf_ grow forever.
constexpr size_t kMaxHeaderBlock = 16 * 1024;
constexpr size_t kMaxBoundaryLine = 256;

Error malformed(std::string_view what) {
  return httpError(400, fmt::format("malformed multipart body: {}", what));
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The result points into the argument's memory and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parameters of a header value such as `form-data; name="a"; filename="b"`,
// after its first element. Keys are lower-cased; quoted values unescaped.
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = value.find(';');
  // At the top of a round i stands on a ';', or is npos once no further parameter follows.
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t keyEnd = i;
    while (keyEnd < value.size() && value[keyEnd] != '=' && value[keyEnd] != ';') ++keyEnd;
    std::string key = lower(trim(value.substr(i, keyEnd - i)));
    std::string val;
    i = keyEnd;
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      if (i < value.size() && value[i] == '"') {
        ++i;
        // A ';' inside quotes belongs to the value, and a backslash makes the next character
        // literal, so a quote can be part of it.
        while (i < value.size() && value[i] != '"') {
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          val += value[i++];
        }
        // Searching from the closing quote ignores stray text before the next ';'.
        i = value.find(';', i);
      } else {
        size_t end = value.find(';', i);
        val = std::string(trim(value.substr(i, end == std::string_view::npos ? end : end - i)));
        i = end;
      }
    } else if (i >= value.size()) {
      i = std::string_view::npos;
    }
    if (!key.empty()) out.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

}  // namespace

Result<std::string> MultipartParser::boundaryOf(std::string_view contentType) {
  std::string_view type = trim(contentType.substr(0, contentType.find(';')));
  if (lower(type) != "multipart/form-data") {
    return fail(httpError(400, "expected a multipart/form-data body"));
  }
  for (auto& [key, value] : headerParams(contentType)) {
    if (key != "boundary") continue;
    // A value of 70 characters passes, one of 71 does not. The break leads to the error below, so
    // a second boundary parameter is not tried.
    if (value.empty() || value.size() > 70) break;
    return value;
  }
  return fail(httpError(400, "multipart/form-data without a usable boundary"));
}

// buf_ starts with a CRLF the body did not send, so a first boundary at the very start of the body
// matches delimiter_ like the later ones. The handler is held by reference and must outlive the
// parser.
MultipartParser::MultipartParser(std::string_view boundary, PartHandler& handler)
    : delimiter_("\r\n--" + std::string(boundary)), handler_(handler), buf_("\r\n") {}

Result<> MultipartParser::write(std::string_view data) {
  if (state_ == State::Epilogue) return {};
  buf_.append(data);
  auto r = run();
  buf_.erase(0, pos_);
  pos_ = 0;
  return r;
}

Result<> MultipartParser::finish() {
  if (state_ != State::Epilogue) return fail(malformed("it ends before its closing boundary"));
  return {};
}

Result<> MultipartParser::run() {
  const std::string_view delim = delimiter_;
  for (;;) {
    std::string_view rest = std::string_view(buf_).substr(pos_);
    switch (state_) {
      case State::Preamble:
      case State::Body: {
        // With the 5-byte delimiter of boundary "b" and 12 bytes without a match, 12 - 5 + 1 = 8
        // are settled; the last 4 stay, as they may begin a delimiter that the next piece
        // completes.
        size_t at = rest.find(delim);
        // Everything that cannot be the start of a delimiter is settled.
        size_t settled = at != std::string_view::npos
                             ? at
                             : (rest.size() >= delim.size() ? rest.size() - delim.size() + 1 : 0);
        // The view points into buf_, which write() erases from afterwards, so a handler must copy
        // what it wants to keep. An empty part gets no data() call.
        if (state_ == State::Body && settled > 0) QV_TRY(handler_.data(rest.substr(0, settled)));
        if (at == std::string_view::npos) {
          pos_ += settled;
          return {};
        }
        if (state_ == State::Body) QV_TRY(handler_.end());
        pos_ += at + delim.size();
        state_ = State::AfterBoundary;
        break;
      }
      case State::AfterBoundary: {
        // Two bytes are needed to tell the closing "--" from the rest of an ordinary boundary
        // line.
        if (rest.size() < 2) return {};
        if (rest.starts_with("--")) {
          state_ = State::Epilogue;
          break;
        }
        size_t eol = rest.find("\r\n");
        if (eol == std::string_view::npos) {
          if (rest.size() > kMaxBoundaryLine) return fail(malformed("bad boundary line"));
          return {};
        }
        // Spaces and tabs may pad the line after the boundary; other text is refused.
        if (!trim(rest.substr(0, eol)).empty()) return fail(malformed("bad boundary line"));
        pos_ += eol + 2;
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        if (rest.size() < 2) return {};
        std::string_view block;
        // A CRLF right here means a part without headers; parseHeaders() then refuses the empty
        // block because it has no name.
        if (rest.starts_with("\r\n")) {
          pos_ += 2;
        } else {
          size_t end = rest.find("\r\n\r\n");
          if (end == std::string_view::npos) {
            if (rest.size() > kMaxHeaderBlock) return fail(malformed("part headers too large"));
            return {};
          }
          block = rest.substr(0, end);
          pos_ += end + 4;
        }
        PartHeaders headers = QV_TRY(parseHeaders(block));
        QV_TRY(handler_.begin(headers));
        state_ = State::Body;
        break;
      }
      case State::Epilogue:
        pos_ = buf_.size();
        return {};
    }
  }
}

Result<PartHeaders> MultipartParser::parseHeaders(std::string_view block) {
  PartHeaders out;
  bool named = false;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(malformed("bad part header"));
    std::string name = lower(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      if (lower(trim(value.substr(0, value.find(';')))) != "form-data") {
        return fail(malformed("part is not form-data"));
      }
      for (auto& [key, v] : headerParams(value)) {
        if (key == "name") {
          out.name = v;
          // Records that the parameter was there, so name="" is accepted while a missing name is
          // not.
          named = true;
        } else if (key == "filename") {
          out.filename = v;
        }
      }
    } else if (name == "content-type") {
      out.contentType = std::string(value);
    }
  }
  if (!named) return fail(malformed("part without a name"));
  return out;
}

}  // namespace quorvel::devserver
