// Deployment settings: read once from korvane-settings.json beside the executable (in a
// development build, config/korvane-settings.json of the source tree), each value
// overridable by an environment variable KORVANE_<KEY in upper case>. Secrets are never
// printed.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

using CredentialPair = std::pair<std::string, std::string>;

struct Settings {
  std::string production_api_url;
  std::string default_farm_token;
  std::string vnish_web_password;
  std::string pool_password_placeholder = "x";
  std::string braiins_user = "root";
  std::vector<CredentialPair> braiins_fallback_pairs;
  std::vector<CredentialPair> luci_pairs;
  CredentialPair firmware_login;
};

// The process's settings (loaded on first use; a missing or broken file gives defaults).
const Settings& settings();
// For tests: parse a settings text with an environment lookup. A text that is not a JSON
// object, or a value of the wrong type, leaves the defaults; a non-empty environment value
// replaces the file's (pairs and the firmware login as JSON: [["user","pass"], ...] and
// ["user","pass"]; an unparsable one is ignored). Never throws.
Settings parse_settings(const std::string& json_text, const char* (*getenv_fn)(const char*));
// The file settings() reads: korvane-settings.json beside the executable, else (in a
// development build) config/korvane-settings.json of the source tree; empty when neither
// exists.
std::filesystem::path settings_path();

}  // namespace korvane
