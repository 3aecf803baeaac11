// The keys of ~/.quorvel/config.json that `quorvel config` shows and sets:
// for each, what it means, how a value given for it is checked, how it is
// shown, and whether a running daemon takes a change at once.
//
// A key is one entry of the table (config_keys.cpp), with a comment on what
// it means; `config get`, `set`, `unset` and `list` go by the table alone,
// and the help of `quorvel config` names every key.
//
// Constant data and pure functions; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/config.h"

namespace quorvel::cli {

// When a change of a key reaches a running daemon.
enum class KeyTakesEffect {
  now,        // told at once ({"op":"config-changed"})
  nextStart,  // when the daemon starts again
};

struct ConfigKey {
  std::string_view name;
  // The value as `config get` and `config list` show it.
  std::string (*show)(const ClientConfig& config) = nullptr;
  // Checks value and stores it; an error says what a value must be. Null:
  // the key cannot be set here, and setBy says what sets it.
  Result<> (*set)(ClientConfig& config, std::string_view value) = nullptr;
  // Takes the key back to its default. Null: it cannot be unset.
  void (*unset)(ClientConfig& config) = nullptr;
  std::string_view setBy;
  KeyTakesEffect takesEffect = KeyTakesEffect::nextStart;
};

// Every key, in the order `config list` shows them.
std::span<const ConfigKey> configKeys();

// The key called name, or null.
const ConfigKey* findConfigKey(std::string_view name);

// The error for a name no key has: `unknown configuration key "<name>"; the
// keys are server_url, ... (see 'quorvel config list')`.
Error unknownKeyError(std::string_view name);

}  // namespace quorvel::cli
