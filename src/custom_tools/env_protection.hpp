#pragma once

// Protection at rest of the environment values of external tool servers (often access keys of the server's own
// service). A value is stored sealed: "enc:v1:" followed by the base64 of a random nonce and the value sealed
// with crypto_secretbox under a per-user key. The key lives in the Secret Service when one answers (asked with a
// short time limit, so a missing or stuck service never holds up a save or a list), else in the file
// "custom_tools.key" of the data folder, readable by the user alone (mode 0600).

#include "core/result.hpp"
#include "platform/app_handle.hpp"

#include <map>
#include <string>
#include <string_view>

namespace kestrune {

inline constexpr std::string_view SEALED_VALUE_PREFIX = "enc:v1:";

// The key file in the data folder, used when no Secret Service holds the key.
inline constexpr std::string_view ENV_KEY_FILE_NAME = "custom_tools.key";

// The values as they go into a definition file. A value that already carries the prefix is kept as it stands:
// it is one that no key at hand could open (the key was lost or is out of reach), and sealing it again would
// bury it for good. Fails when no key can be found or made (for instance a damaged key file, which is never
// replaced).
Result<std::map<std::string, std::string>> seal_env_values(
    const AppHandle& app, const std::map<std::string, std::string>& plain);

// The values as a definition file holds them, made plain: sealed ones are opened with the keys at hand, values
// without the prefix (written by hand or by an older version) are taken as they stand, and a sealed value that
// no key opens is kept as stored.
std::map<std::string, std::string> open_env_values(
    const AppHandle& app, const std::map<std::string, std::string>& stored);

} // namespace kestrune
