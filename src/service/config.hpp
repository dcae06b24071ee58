// The headless agent's configuration: the version text, the development endpoint, the
// config file (AgentConfig) with its folder per collector profile, the cloud URLs derived
// from the one metrics URL, the request headers and the poll interval of a cycle, the
// process-wide current profile, the single-instance lock and the Windows start-up entry,
// and the start-up choice between an existing config file and a new one.
#pragma once

#include "core/json.hpp"
#include "profiles/profiles.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::service {

inline constexpr std::string_view AGENT_VERSION = "0.24.29";
inline constexpr std::string_view DEVELOPMENT_API_URL = "http://127.0.0.1:3080/api/agent/metrics";
inline constexpr int DEFAULT_POLL_INTERVAL = 30;
inline constexpr int MIN_POLL_INTERVAL = 10;

// The config file's record: {"api_url", "agent_token", "poll_interval_seconds", "miners"}.
using AgentConfig = Json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A config file that cannot be read or created, or is not a usable record. The message
// is one line and never contains the file's content.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ".../metrics" -> ".../config"; otherwise trailing '/' removed and "/config" appended.
std::string config_url_from_api_url(std::string_view api_url);
std::string commands_url_from_api_url(std::string_view api_url);
std::string firmware_url_from_api_url(std::string_view api_url);

// Authorization: "Bearer <agent_token>" and X-Agent-Version: AGENT_VERSION.
Headers cycle_headers(const AgentConfig& config);
// Seconds between cycles: the whole part of poll_interval_seconds, 30 when missing or
// not a number, at least 10.
int poll_interval(const AgentConfig& config);

// The process-wide profile ("default" until set). set_current_profile stores the cleaned
// name and returns it. Thread-safe.
std::string current_profile();
std::string set_current_profile(const profiles::ProfileName& name);

// The executable's folder (links resolved); in a development build, the source root.
std::filesystem::path base_dir();
// profile_dir(base_dir(), current_profile()) / "config.json".
std::filesystem::path config_path();

// The bytes of a new config file: 2-space indent, non-ASCII as is, "\n" (CR LF when
// `crlf`) between lines and no line break at the end.
std::string config_file_text(const AgentConfig& config, bool crlf);
// A new record with an empty machine list, written to `path` (folders created, file
// created 0600). Throws ConfigError when it cannot be written.
AgentConfig create_config_at(const std::filesystem::path& path, const std::string& api_url,
                             const std::string& token, long long interval = DEFAULT_POLL_INTERVAL);
// The same at config_path().
AgentConfig create_config(const std::string& api_url, const std::string& token,
                          long long interval = DEFAULT_POLL_INTERVAL);
// Reads a config file as it is. Throws ConfigError when the file cannot be read, is not a
// JSON object, or lacks a text api_url or agent_token.
AgentConfig load_config(const std::filesystem::path& path);

// Every occurrence of "Bearer <secret>" and of the secret itself replaced by "***".
std::string redact(std::string_view text, std::string_view secret);

// Why no config file is made when neither the options nor the deployment give a token.
inline constexpr std::string_view MISSING_TOKEN_MESSAGE =
    "Hash ID da Farm não informado: use --farm-hash-id TOKEN (ou defina KORVANE_DEFAULT_FARM_TOKEN)";

// Options of the headless program that shape a new config file.
struct StartOptions {
  std::optional<std::string> api_url;
  std::optional<std::string> token;
  std::optional<long long> poll_interval;
};

// An existing file at `path` wins (the options are ignored); otherwise a new one is made
// from the options, the development endpoint for a missing/empty URL and `default_token`
// for a missing/empty token. Throws ConfigError, also when no token is given at all (no
// file is written then).
AgentConfig resolve_start_config(const StartOptions& options, const std::filesystem::path& path,
                                 const std::string& default_token);
// The same at config_path() with the deployment's default farm token.
AgentConfig resolve_start_config(const StartOptions& options);

// Holds a listening 127.0.0.1 socket on the current profile's lock port for the rest of
// the process. True when this process is (now or already) the profile's only collector.
bool acquire_instance_lock();

// Writes the current profile's start-up launcher into `dir` (created when missing),
// naming `exe_path`. False on a file-system error.
bool write_startup_entry(const std::filesystem::path& dir, const std::string& exe_path,
                         const profiles::ProfileName& profile);
// On Windows with APPDATA set: the launcher of the current profile in the user's start-up
// folder. Does nothing elsewhere; errors are swallowed.
void ensure_startup_entry();

}  // namespace korvane::service
