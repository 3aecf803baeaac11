/*
 * Builds error values for the program's own conditions and for errno failures, and searches a
 * chain of wrapped errors for a code. Each wrap adds an outer error without a code of its own, so
 * a test for a condition has to walk down the causes.
 */
#include "base/error.h"

#include <cstring>

namespace quorvel {

namespace {

class QuorvelCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorvel"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::eof:
        return "EOF";
      case Errc::timed_out:
        return "timed out";
      case Errc::hash_mismatch:
        return "hash mismatch";
      case Errc::stopped:
        return "stopped";
      case Errc::remote_changed:
        return "remote file changed";
      case Errc::outside_sync_dir:
        return "outside the sync directory";
      case Errc::refused:
        return "refused by the server";
      case Errc::unauthorized:
        return "unauthorized";
      case Errc::damaged:
        return "damaged";
      case Errc::moved_meanwhile:
        return "moved meanwhile";
    }
    return "unknown error";
  }
};

}  // namespace

const std::error_category& quorvelCategory() {
  // Error categories compare by address, so all codes must share this one instance to be equal.
  static const QuorvelCategory category;
  return category;
}

std::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), quorvelCategory()};
}

Error Error::fromErrno(std::string_view what, int errnum) {
  return Error(fmt::format("{}: {}", what, std::strerror(errnum)),
               std::error_code(errnum, std::generic_category()));
}

Error Error::wrap(std::string_view context, Error cause) {
  Error e(fmt::format("{}: {}", context, cause.message()));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::is(std::error_code code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Errors without a code are skipped. Comparing with the default condition as well lets a
    // system-category ENOENT match std::errc::no_such_file_or_directory, whose code is in the
    // generic category.
    if (e->code_ && (e->code_ == code || e->code_ == code.default_error_condition())) return true;
  }
  return false;
}

}  // namespace quorvel
