#include "devserver/accounts.h"

#include <algorithm>
#include <cctype>

#include "devserver/exchange.h"
#include "devserver/util.h"

namespace quorvel::devserver {

namespace {

constexpr auto kCodeLifetime = std::chrono::minutes(10);
constexpr int kMaxWrongGuesses = 5;

}  // namespace

Result<std::string> Accounts::normalizeEmail(std::string_view email) {
  while (!email.empty() && std::isspace(static_cast<unsigned char>(email.front()))) {
    email.remove_prefix(1);
  }
  while (!email.empty() && std::isspace(static_cast<unsigned char>(email.back()))) {
    email.remove_suffix(1);
  }
  std::string out(email);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t at = out.find('@');
  // A coarse check: some text on both sides of the first '@', at most 254 bytes, no spaces or
  // control characters. Bytes from 0x80 up pass.
  bool ok =
      out.size() <= 254 && at != std::string::npos && at > 0 && at + 1 < out.size() &&
      std::none_of(out.begin(), out.end(), [](unsigned char c) { return c < 0x21 || c == 0x7f; });
  if (!ok) return fail(httpError(400, "invalid e-mail address"));
  return out;
}

Result<std::string> Accounts::sendCode(const std::string& email) {
  std::string key = QV_TRY(normalizeEmail(email));
  std::string code = fixedCode_.empty() ? randomCode() : fixedCode_;
  {
    std::lock_guard lock(mu_);
    // Asking again replaces the earlier code and starts its lifetime and guess count afresh.
    pending_[key] = PendingCode{code, std::chrono::steady_clock::now() + kCodeLifetime, 0};
    lastCodes_[key] = code;
  }
  printLine(fmt::format("verification code for {}: {}", key, code));
  return code;
}

Result<std::pair<std::string, User>> Accounts::verify(const std::string& email,
                                                      const std::string& code) {
  std::string key = QV_TRY(normalizeEmail(email));
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end() || std::chrono::steady_clock::now() > it->second.expires) {
      if (it != pending_.end()) pending_.erase(it);
      return fail(httpError(401, "invalid or expired code"));
    }
    if (it->second.code != code) {
      // The fifth wrong guess removes the entry, so from then on even the right code gets 401.
      if (++it->second.wrongGuesses >= kMaxWrongGuesses) pending_.erase(it);
      return fail(httpError(401, "invalid or expired code"));
    }
    // Removed under the same lock as the comparison, so two simultaneous requests cannot both use
    // one code. It is also gone if issuing the token then fails; the user must ask for a new one.
    pending_.erase(it);
  }
  return issueToken(key);
}

Result<std::pair<std::string, User>> Accounts::issueToken(const std::string& email) {
  std::string key = QV_TRY(normalizeEmail(email));
  User user = QV_TRY(store_.ensureUser(key));
  std::string token = randomHex(32);
  QV_TRY(store_.addToken(token, user.id));
  return std::pair(std::move(token), std::move(user));
}

// Reads lastCodes_, not pending_, so a code can still be looked up after it was used or has
// expired.
std::string Accounts::lastCode(const std::string& email) {
  auto key = normalizeEmail(email);
  if (!key) return "";
  std::lock_guard lock(mu_);
  auto it = lastCodes_.find(*key);
  return it == lastCodes_.end() ? "" : it->second;
}

Result<std::string> Accounts::authenticate(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  // The "or equal" also refuses a header that holds the scheme and its space but no token.
  if (authorization.size() <= kScheme.size()) {
    return fail(httpError(401, "missing or invalid bearer token"));
  }
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) {
      return fail(httpError(401, "missing or invalid bearer token"));
    }
  }
  std::string token(authorization.substr(kScheme.size()));
  auto userId = QV_TRY(store_.userIdForToken(token));
  if (!userId) return fail(httpError(401, "missing or invalid bearer token"));
  return *userId;
}

}  // namespace quorvel::devserver
