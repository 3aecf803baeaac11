// Error values shared by every component.
//
// Operations that can fail return Result<T> (std::expected<T, Error>); nothing
// is thrown across component boundaries. An Error carries its message, an
// optional std::error_code that callers can test for (for example
// std::errc::no_such_file_or_directory), and the error it wraps, if any.
// Wrapping ("load folders: %w") keeps the cause, so Error::is() still finds
// the original code after any number of wraps.
//
// Errors are immutable values; copies share the cause chain, so they are cheap
// and safe to pass between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace quorvel {

// Conditions of this program that callers test for, beside errno codes.
enum class Errc {
  eof = 1,           // input ended before what was expected
  timed_out,         // a transfer or handshake ran out of time
  hash_mismatch,     // content did not match its announced hash
  stopped,           // the operation was cut short by a stop request
  remote_changed,    // the server refused a write or delete: its file is no longer
                     // the version the request was based on
  outside_sync_dir,  // a path would lead out of the sync directory
  refused,           // the server refused the request for good (a client error such as
                     // 400, 403, 404 or 413): sending it again cannot succeed
  unauthorized,      // the server refused the credentials (401)
  damaged,           // stored content that cannot be read as what it must be
  moved_meanwhile,   // a directory opened for a placement is no longer at its path: the
                     // user moved, removed or replaced it before the name was given
};
const std::error_category& quorvelCategory();
std::error_code make_error_code(Errc e);

class Error {
 public:
  explicit Error(std::string message, std::error_code code = {})
      : message_(std::move(message)), code_(code) {}

  // An error for a failed system call: "<what>: <strerror(errnum)>", testable
  // for the errno through is().
  static Error fromErrno(std::string_view what, int errnum);

  // "<context>: <cause message>", keeping cause testable through is().
  static Error wrap(std::string_view context, Error cause);

  const std::string& message() const { return message_; }
  // The code of this error itself (not of its causes); may be empty.
  std::error_code code() const { return code_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // Whether this error or any error it wraps carries `code`.
  bool is(std::error_code code) const;
  bool is(std::errc e) const { return is(std::make_error_code(e)); }
  bool is(Errc e) const { return is(make_error_code(e)); }

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

// A new error with a formatted message: errorf("download failed: {}", status).
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A wrapped error with a formatted context: wrapf(err, "create folder {}", name)
// gives "create folder <name>: <err>".
template <class... Args>
Error wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

}  // namespace quorvel

template <>
struct std::is_error_code_enum<quorvel::Errc> : std::true_type {};

// Errors print as their message, so they fit "{}" wherever a format says %v.
template <>
struct fmt::formatter<quorvel::Error> : fmt::formatter<std::string_view> {
  auto format(const quorvel::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// Propagation helpers (GNU statement expressions, supported by g++ and clang).
//
//   auto body = QV_TRY(api.get(path));          // value, or return its error
//   QV_TRY(state.Save());                       // Result<void> works too
//   auto f = QV_TRY_WRAP(load(), "load folders"); // returns "load folders: ..."
#define QV_TRY(expr)                                                      \
  ({                                                                      \
    auto&& qv_try_r_ = (expr);                                            \
    if (!qv_try_r_) return ::quorvel::fail(std::move(qv_try_r_).error()); \
    *std::move(qv_try_r_);                                                \
  })

#define QV_TRY_WRAP(expr, ...)                                                             \
  ({                                                                                       \
    auto&& qv_try_r_ = (expr);                                                             \
    if (!qv_try_r_)                                                                        \
      return ::quorvel::fail(::quorvel::wrapf(std::move(qv_try_r_).error(), __VA_ARGS__)); \
    *std::move(qv_try_r_);                                                                 \
  })
