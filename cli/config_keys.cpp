// The table of configuration keys `quorvel config` works with.
#include "cli/config_keys.h"

#include <array>
#include <charconv>
#include <filesystem>
#include <system_error>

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

Result<> setAgeDays(std::optional<int64_t>& days, std::string_view value) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < 1) {
    return fail(errorf("\"{}\" is no number of days: a whole number of 1 or more", value));
  }
  days = n;
  return {};
}

// 0 keeps no versions; anything else is a size as rates are written.
Result<> setVersionBytes(std::optional<int64_t>& bytes, std::string_view value) {
  if (value == "0") {
    bytes = 0;
    return {};
  }
  bytes = QV_TRY(parseByteRate(value));
  return {};
}

const std::array<ConfigKey, 9> kKeys = {{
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
    // A PEM file of certificate authorities trusted for the server beside the
    // system store; kept as an absolute path.
    {.name = "ca_file",
     .show =
         [](const ClientConfig& c) { return c.CaFile.empty() ? std::string("none") : c.CaFile; },
     .set = [](ClientConfig& c, std::string_view value) -> Result<> {
       std::error_code ec;
       const std::filesystem::path path = std::filesystem::absolute(value, ec);
       if (ec || !std::filesystem::is_regular_file(path, ec)) {
         return fail(errorf("\"{}\" is no file: ca_file names a PEM file of certificates", value));
       }
       c.CaFile = path.string();
       return {};
     },
     .unset = [](ClientConfig& c) { c.CaFile.clear(); }},
    // How many days versions of replaced and deleted files are kept.
    {.name = "versions_max_age_days",
     .show =
         [](const ClientConfig& c) {
           return c.VersionsMaxAgeDays ? std::to_string(*c.VersionsMaxAgeDays)
                                       : std::string("30 (the default)");
         },
     .set = [](ClientConfig& c, std::string_view v) { return setAgeDays(c.VersionsMaxAgeDays, v); },
     .unset = [](ClientConfig& c) { c.VersionsMaxAgeDays.reset(); }},
    // How many bytes those versions may take; 0 keeps none.
    {.name = "versions_max_bytes",
     .show =
         [](const ClientConfig& c) {
           if (!c.VersionsMaxBytes)
             return std::string("10% of the file system or 5G (the default)");
           return *c.VersionsMaxBytes == 0 ? std::string("0 (no versions kept)")
                                           : formatByteRate(*c.VersionsMaxBytes);
         },
     .set = [](ClientConfig& c,
               std::string_view v) { return setVersionBytes(c.VersionsMaxBytes, v); },
     .unset = [](ClientConfig& c) { c.VersionsMaxBytes.reset(); }},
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
