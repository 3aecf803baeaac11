/*
 * Keeps a small JSON record of which account a sync directory belongs to, and decides whether a
 * given account may use it. claimSyncDir ties the parts together: it reads the record, compares it
 * through sameOwner, and writes it back only when something changed. Addresses pass through
 * normalizeServerURL both when compared and when written by writeSyncOwner, so two spellings of
 * one server give the same owner.
 */
#include "synccore/state/sync_owner.h"

#include <algorithm>
#include <cctype>

#include "base/fileutil.h"
#include "base/json.h"

namespace quorvel {

namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // tolower needs a value in unsigned char range; a plain char may be negative for non-ASCII
  // bytes, which is undefined.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

Result<SyncOwner> decodeOwner(std::string_view text) {
  const Json j = QV_TRY(json::parse(text));
  if (!j.is_object()) return fail(json::typeError(j, "object"));
  SyncOwner owner;
  QV_TRY(json::read(j, "server_url", owner.serverURL));
  QV_TRY(json::read(j, "user_id", owner.userID));
  QV_TRY(json::read(j, "email", owner.email));
  // An empty address fails here, so a decoded owner has a server to compare.
  if (owner.serverURL.empty()) return fail(Error("json: field \"server_url\" missing"));
  return owner;
}

}  // namespace

std::string SyncOwner::account() const {
  if (!email.empty()) return email;
  if (!userID.empty()) return "user " + userID;
  return "an unknown account";
}

std::string normalizeServerURL(std::string_view url) {
  while (!url.empty() && isSpace(url.front())) url.remove_prefix(1);
  while (!url.empty() && (isSpace(url.back()) || url.back() == '/')) url.remove_suffix(1);
  // Scheme and host name are case-insensitive; the path is not.
  const size_t scheme = url.find("://");
  const size_t hostFrom = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t hostTo = std::min(url.find('/', hostFrom), url.size());
  return lowerCase(url.substr(0, hostTo)) + std::string(url.substr(hostTo));
}

bool sameOwner(const SyncOwner& recorded, const SyncOwner& wanted) {
  if (normalizeServerURL(recorded.serverURL) != normalizeServerURL(wanted.serverURL)) {
    return false;
  }
  // When both sides have an id it is final: u1 and u9 differ even under one e-mail, as the e-mail
  // check is not reached.
  if (!recorded.userID.empty() && !wanted.userID.empty()) {
    return recorded.userID == wanted.userID;
  }
  if (!recorded.email.empty() && !wanted.email.empty()) {
    return lowerCase(recorded.email) == lowerCase(wanted.email);
  }
  return true;
}

std::string syncOwnerPath(const std::string& syncDir) {
  return joinPath(joinPath(syncDir, ".quorvel"), "account.json");
}

Result<std::optional<SyncOwner>> readSyncOwner(const std::string& syncDir) {
  const std::string path = syncOwnerPath(syncDir);
  auto text = readFile(path);
  if (!text) {
    // No sync directory (yet), or something else in its place: no owner.
    if (text.error().is(std::errc::no_such_file_or_directory) ||
        text.error().is(std::errc::not_a_directory)) {
      return std::optional<SyncOwner>();
    }
    return fail(std::move(text).error());
  }
  auto owner = decodeOwner(*text);
  if (!owner) return fail(wrapf(std::move(owner).error(), "read {}", path));
  return std::optional<SyncOwner>(std::move(*owner));
}

Result<> writeSyncOwner(const std::string& syncDir, const SyncOwner& owner) {
  const std::string path = syncOwnerPath(syncDir);
  QV_TRY(makeDirs(parentDir(path), 0755));
  OrderedJson j;
  j["server_url"] = normalizeServerURL(owner.serverURL);
  j["user_id"] = owner.userID;
  j["email"] = owner.email;
  return writeFileAtomic(
      path, json::dumpIndented(j),
      {.tempPrefix = ".account_", .newFileMode = 0600, .keepExistingMode = false});
}

Result<std::optional<SyncOwner>> claimSyncDir(const std::string& syncDir, const SyncOwner& wanted) {
  const std::optional<SyncOwner> recorded = QV_TRY(readSyncOwner(syncDir));
  if (recorded && !sameOwner(*recorded, wanted)) return recorded;
  // Starting from the record keeps an id or e-mail that wanted leaves empty.
  SyncOwner owner = recorded.value_or(SyncOwner{});
  owner.serverURL = normalizeServerURL(wanted.serverURL);
  if (!wanted.userID.empty()) owner.userID = wanted.userID;
  if (!wanted.email.empty()) owner.email = wanted.email;
  // An empty optional differs from any owner, so a first claim writes, while repeating an
  // identical claim leaves the file alone.
  if (owner != recorded) QV_TRY(writeSyncOwner(syncDir, owner));
  return std::optional<SyncOwner>();
}

}  // namespace quorvel
