// The table of configuration keys `quorvel config` works with.
#include "cli/config_keys.h"

#include <array>

#include <fmt/format.h>

namespace quorvel::cli {

namespace {

std::string showRate(const std::optional<int64_t>& rate) {
  return rate ? formatByteRate(*rate) : "unlimited";
}

Result<> setRate(std::optional<int64_t>& rate, std::string_view value) {
  rate = QV_TRY(parseByteRate(value));
  return {};
}

const std::array<ConfigKey, 6> kKeys = {{
    // The server's address.
    {.name = "server_url",
     .show = [](const ClientConfig& c) { return c.ServerURL; },
     .setBy = "'quorvel login' sets it, with the login that goes with it"},
    // The account's e-mail address.
    {.name = "email",
     .show = [](const ClientConfig& c) { return c.Email; },
     .setBy = "'quorvel login' sets it"},
    // The login (never shown).
    {.name = "token",
     .show = [](const ClientConfig& c) { return std::string(c.Token.empty() ? "not set" : "set"); },
     .setBy = "'quorvel login' sets it"},
    // The directory kept in sync (an absolute path).
    {.name = "sync_dir",
     .show = [](const ClientConfig& c) { return c.SyncDir; },
     .set = [](ClientConfig& c, std::string_view value) -> Result<> {
       if (!value.starts_with('/'))
         return fail(Error("the sync directory must be an absolute path"));
       c.SyncDir = std::string(value);
       return {};
     },
     .unset = [](ClientConfig& c) { c.SyncDir = defaultConfig().SyncDir; }},
    // Bytes per second over all uploads together (K, M, G: 1024, 1024², 1024³).
    {.name = "max_upload_rate",
     .show = [](const ClientConfig& c) { return showRate(c.MaxUploadRate); },
     .set = [](ClientConfig& c, std::string_view v) { return setRate(c.MaxUploadRate, v); },
     .unset = [](ClientConfig& c) { c.MaxUploadRate.reset(); },
     .takesEffect = KeyTakesEffect::now},
    // Bytes per second over all downloads together (K, M, G: 1024, 1024², 1024³).
    {.name = "max_download_rate",
     .show = [](const ClientConfig& c) { return showRate(c.MaxDownloadRate); },
     .set = [](ClientConfig& c, std::string_view v) { return setRate(c.MaxDownloadRate, v); },
     .unset = [](ClientConfig& c) { c.MaxDownloadRate.reset(); },
     .takesEffect = KeyTakesEffect::now},
}};

}  // namespace

std::span<const ConfigKey> configKeys() {
  return kKeys;
}

const ConfigKey* findConfigKey(std::string_view name) {
  for (const ConfigKey& key : kKeys) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

Error unknownKeyError(std::string_view name) {
  std::string names;
  for (const ConfigKey& key : kKeys) {
    if (!names.empty()) names += ", ";
    names += key.name;
  }
  return errorf("unknown configuration key \"{}\"; the keys are {} (see 'quorvel config list')",
                name, names);
}

}  // namespace quorvel::cli
