// A streaming reader of multipart/form-data bodies (RFC 7578): the body may
// arrive in pieces of any size, and each part's content is handed on as it
// comes, so a file part of any length passes through in constant memory.
//
// Not thread-safe; one parser per body. Malformed input is an Error with
// status 400 (exchange.h); an error from the PartHandler stops the parser
// and is returned unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::devserver {

struct PartHeaders {
  std::string name;                     // the form field's name
  std::optional<std::string> filename;  // set for a file part
  std::string contentType;
};

class PartHandler {
 public:
  virtual ~PartHandler() = default;
  virtual Result<> begin(const PartHeaders& headers) = 0;
  virtual Result<> data(std::string_view bytes) = 0;
  virtual Result<> end() = 0;
};

class MultipartParser {
 public:
  // The boundary named by a Content-Type header value; 400 when the type is
  // not multipart/form-data or names no usable boundary.
  static Result<std::string> boundaryOf(std::string_view contentType);

  MultipartParser(std::string_view boundary, PartHandler& handler);

  Result<> write(std::string_view data);
  // The body has ended; 400 when the closing boundary was not seen.
  Result<> finish();

 private:
  enum class State { Preamble, AfterBoundary, Headers, Body, Epilogue };

  Result<> run();
  Result<PartHeaders> parseHeaders(std::string_view block);

  const std::string delimiter_;  // "\r\n--" + boundary
  PartHandler& handler_;
  State state_ = State::Preamble;
  std::string buf_;  // received bytes not yet consumed
  size_t pos_ = 0;   // start of the unconsumed bytes in buf_
};

}  // namespace quorvel::devserver
