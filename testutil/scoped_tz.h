// Tests only: sets the process's time zone (TZ) for one scope and puts the
// previous one back, so that local-time texts are the same on every
// machine. Not thread-safe: use it where no other thread formats times.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quorvel {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace quorvel
