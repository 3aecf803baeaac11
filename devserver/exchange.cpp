/*
 * Carries an HTTP status inside an Error as an error_code of a private category: httpError puts it
 * in, and errorResponse gets it back through httpStatusOf to build the JSON answer.
 */
#include "devserver/exchange.h"

namespace quorvel::devserver {

namespace {

class HttpStatusCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "http-status"; }
  std::string message(int status) const override { return fmt::format("HTTP {}", status); }
};

// Categories compare by address, so every code must use this one instance for httpStatusOf to
// recognise it.
const std::error_category& httpStatusCategory() {
  static HttpStatusCategory category;
  return category;
}

}  // namespace

Error httpError(int status, std::string message) {
  return Error(std::move(message), std::error_code(status, httpStatusCategory()));
}

int httpStatusOf(const Error& error) {
  // The outermost status wins; a 404 wrapped in an error without a status still answers 404.
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->code().category() == httpStatusCategory()) return e->code().value();
  }
  return 500;
}

Response jsonResponse(int status, const OrderedJson& body) {
  Response r;
  r.status = status;
  r.body = json::dumpCompact(body);
  return r;
}

Response errorResponse(const Error& error) {
  OrderedJson body;
  body["error"] = error.message();
  return jsonResponse(httpStatusOf(error), body);
}

}  // namespace quorvel::devserver
