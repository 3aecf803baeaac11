// The account a sync directory belongs to: one user on one server.
//
// The state in <sync dir>/.quorvel/ describes the files as that account's
// server holds them. A daemon that used it for another account, or against
// another server, would find every synced file missing there and delete it
// here. So the directory records its owner, and a daemon for anyone else
// refuses to start in it.
//
// Kept in <sync dir>/.quorvel/account.json, an object with "server_url"
// (normalized), "user_id" and "email", in a file of its own so that the
// state file keeps its format. A directory without the file (new, or synced
// by a version that kept no owner) belongs to the first account that claims
// it.
//
// Pure functions and single file operations; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

struct SyncOwner {
  std::string serverURL;  // as normalizeServerURL gives it
  std::string userID;     // the server's id of the user; may be empty
  std::string email;      // for people; may be empty

  // How the owner is named to people: the e-mail, else the user id, else
  // "an unknown account".
  std::string account() const;

  bool operator==(const SyncOwner&) const = default;
};

// The server address as owners are compared by: surrounding white space
// and every trailing "/" removed, the scheme and the host lower-cased
// ("HTTP://Example.org:8080/" gives "http://example.org:8080"). The path,
// if any, is kept as it is.
std::string normalizeServerURL(std::string_view url);

// Whether the account wanted is the recorded owner: the same server
// (normalized), and the same user id when both records carry one, else the
// same e-mail (letter case aside) when both carry one. Records that carry
// neither on one side cannot be told apart and count as the same.
bool sameOwner(const SyncOwner& recorded, const SyncOwner& wanted);

// <syncDir>/.quorvel/account.json
std::string syncOwnerPath(const std::string& syncDir);

// The recorded owner; nothing when the directory has no record. Fails with
// the read error, or when the file is not an owner record (damaged): the
// directory's owner is then unknown, which is not the same as none.
Result<std::optional<SyncOwner>> readSyncOwner(const std::string& syncDir);
// Writes the record atomically (mode 0600), creating the state folder
// (0755) when missing.
Result<> writeSyncOwner(const std::string& syncDir, const SyncOwner& owner);

// Claims syncDir for wanted. Returns the recorded owner when it is another
// account (nothing is written then); nothing when the directory is wanted's:
// a missing record is written, and one that lacks the user id or e-mail
// that wanted has, or names an old e-mail of the same user, is brought up
// to date. Fails when the record cannot be read or written.
Result<std::optional<SyncOwner>> claimSyncDir(const std::string& syncDir, const SyncOwner& wanted);

}  // namespace quorvel
