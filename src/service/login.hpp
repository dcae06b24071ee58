// The hub's side of signing in to a farm: the cloud URL it talks to, the check of a Farm
// Hash ID against the cloud (which also returns the farm's configuration), the saved login
// per profile (`last_login.json`, owner-only) and the hub's profile-dependent paths.
// No window toolkit here; validate_login blocks its caller, so the window calls it from a
// worker thread.
#pragma once

#include "core/json.hpp"
#include "profiles/profiles.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::login {

// A failed check; what() is a ready-to-show message in the current language (never the ID).
class LoginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The production metrics URL (a deployment setting).
std::string production_api_url();
// ASIC_API_URL when set (even empty); else the production URL in an installed program and
// the development endpoint in a development build. Fixed on first use.
const std::string& default_api_url();
// The rule behind default_api_url, with its inputs given.
std::string choose_default_api_url(const std::optional<std::string>& env_value, bool development,
                                   const std::string& production);

// The hub's base folder: the data folder in an installed program, the source tree in a
// development build.
std::filesystem::path base_dir();
// The hub's profile (shared with the rest of the process) and its files.
std::string current_profile();
// Cleans and sets the profile, and points the language memory at its locale.json (which
// loads the language saved there). Returns the clean name.
std::string set_current_profile(const profiles::ProfileName& name);
std::filesystem::path locale_path();
std::filesystem::path last_login_path();

// {"api_url", "agent_token", "farm_hash_id"} from last_login_path(); a missing or broken file
// (or one that is not an object) gives {default_api_url(), "", ""}. A byte-order mark is skipped.
Json load_last_login();
Json load_last_login_from(const std::filesystem::path& path);
// Writes the file (folders created, 0600); an empty URL stores default_api_url(). File
// errors are ignored.
void save_last_login(const std::string& api_url, const std::string& farm_hash_id);
void save_last_login_to(const std::filesystem::path& path, const std::string& api_url, const std::string& farm_hash_id);
// The saved file's bytes: 2-space indent, non-ASCII as \u escapes, no final line break.
std::string last_login_text(const std::string& api_url, const std::string& farm_hash_id);

// The ID as the login field gives it: white space trimmed, then runs of ' and " removed
// from both ends (white space inside the quotes stays).
std::string clean_farm_hash_id(std::string_view typed);

// The cloud's web site: ".../api/agent/metrics" gives the scheme and host.
std::string web_base_url_from_api_url(std::string_view api_url);

// Checks the ID against the cloud (GET of the config URL, bearer token only, 10 s, no
// redirects) and returns the farm's configuration object. Throws LoginError with the
// translated message: bad scheme, empty ID (no request for either), connection failure,
// 401, another status of 400 or more, or a body that is not a JSON object.
Json validate_login(std::string api_url, const std::string& farm_hash_id, double timeout_s = 10.0);

}  // namespace korvane::login
