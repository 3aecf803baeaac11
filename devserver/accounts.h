// Sign-in: verification codes per e-mail address, bearer tokens and the
// check of the Authorization header.
//
// A code is printed on standard output instead of being mailed; it is valid
// for ten minutes, for one successful verification and at most five wrong
// guesses. Tokens are stored through Store and stay valid across restarts.
// Thread-safe. Failures are Errors with HTTP statuses (400, 401, 500).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "devserver/store.h"

namespace quorvel::devserver {

class Accounts {
 public:
  // fixedCode: the code of every send-code instead of a random one.
  Accounts(Store& store, std::string fixedCode) : store_(store), fixedCode_(std::move(fixedCode)) {}

  // Makes and prints a code for the address; returns it.
  Result<std::string> sendCode(const std::string& email);
  // A fresh token and the account for a matching code; 401 otherwise.
  Result<std::pair<std::string, User>> verify(const std::string& email, const std::string& code);
  // A fresh token without a code (for tests and their admin route).
  Result<std::pair<std::string, User>> issueToken(const std::string& email);
  std::string lastCode(const std::string& email);
  // The user ID of "Bearer <token>"; 401 when missing or unknown.
  Result<std::string> authenticate(std::string_view authorization);

  // The address as accounts are keyed: trimmed and lower-cased; 400 when
  // it cannot be an e-mail address.
  static Result<std::string> normalizeEmail(std::string_view email);

 private:
  struct PendingCode {
    std::string code;
    std::chrono::steady_clock::time_point expires;
    int wrongGuesses = 0;
  };

  Store& store_;
  const std::string fixedCode_;
  std::mutex mu_;
  // Guarded by mu_:
  std::map<std::string, PendingCode> pending_;
  std::map<std::string, std::string> lastCodes_;
};

}  // namespace quorvel::devserver
