#include "service/config.hpp"

#include "core/settings.hpp"
#include "platform/platform.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace korvane::service {

namespace fs = std::filesystem;

namespace {

std::string derive_url(std::string_view api_url, std::string_view leaf) {
  constexpr std::string_view metrics = "/metrics";
  std::string base;
  if (api_url.size() >= metrics.size() && api_url.substr(api_url.size() - metrics.size()) == metrics) {
    base = std::string(api_url.substr(0, api_url.size() - metrics.size()));
  } else {
    std::size_t end = api_url.size();
    while (end > 0 && api_url[end - 1] == '/') --end;
    base = std::string(api_url.substr(0, end));
  }
  return base + "/" + std::string(leaf);
}

std::mutex& profile_mutex() {
  static std::mutex m;
  return m;
}

std::string& profile_storage() {
  static std::string name(profiles::DEFAULT_PROFILE);
  return name;
}

std::string quoted(const fs::path& p) { return "\"" + platform::path_text(p) + "\""; }

std::string reason_of(const std::error_code& ec) { return ec.message(); }

std::string read_config_text(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    throw ConfigError("Não foi possível ler o arquivo de configuração " + quoted(path) + ": é uma pasta");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    throw ConfigError("Não foi possível ler o arquivo de configuração " + quoted(path) + ": " +
                      (err != 0 ? std::string(std::strerror(err)) : std::string("erro de leitura")));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    throw ConfigError("Não foi possível ler o arquivo de configuração " + quoted(path) + ": erro de leitura");
  }
  return buf.str();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string config_url_from_api_url(std::string_view api_url) { return derive_url(api_url, "config"); }
std::string commands_url_from_api_url(std::string_view api_url) { return derive_url(api_url, "commands"); }
std::string firmware_url_from_api_url(std::string_view api_url) { return derive_url(api_url, "firmware"); }

Headers cycle_headers(const AgentConfig& config) {
  std::string token;
  if (config.is_object()) {
    auto it = config.find("agent_token");
    if (it != config.end() && it->is_string()) token = it->get<std::string>();
  }
  return {{"Authorization", "Bearer " + token}, {"X-Agent-Version", std::string(AGENT_VERSION)}};
}

int poll_interval(const AgentConfig& config) {
  if (!config.is_object()) return DEFAULT_POLL_INTERVAL;
  auto it = config.find("poll_interval_seconds");
  if (it == config.end() || !it->is_number()) return DEFAULT_POLL_INTERVAL;
  double whole = std::trunc(it->get<double>());
  if (whole < MIN_POLL_INTERVAL) return MIN_POLL_INTERVAL;
  if (whole > INT_MAX) return INT_MAX;
  return static_cast<int>(whole);
}

std::string current_profile() {
  std::lock_guard lock(profile_mutex());
  return profile_storage();
}

std::string set_current_profile(const profiles::ProfileName& name) {
  std::string clean = profiles::sanitize_profile_name(name);
  std::lock_guard lock(profile_mutex());
  profile_storage() = clean;
  return clean;
}

fs::path base_dir() {
  if (platform::is_development_build()) return platform::source_root();
  fs::path exe = platform::executable_path();
  if (!exe.empty()) return exe.parent_path();
  std::error_code ec;
  return fs::current_path(ec);
}

fs::path config_path() { return profiles::profile_dir(base_dir(), current_profile()) / "config.json"; }

std::string config_file_text(const AgentConfig& config, bool crlf) {
  std::string text = dump_json(config, 2, /*ensure_ascii=*/false);
  if (crlf) replace_all(text, "\n", "\r\n");
  return text;
}

AgentConfig create_config_at(const fs::path& path, const std::string& api_url, const std::string& token,
                             long long interval) {
  AgentConfig config = Json::object();
  config["api_url"] = api_url;
  config["agent_token"] = token;
  config["poll_interval_seconds"] = interval;
  config["miners"] = Json::array();

  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      throw ConfigError("Não foi possível criar a pasta do arquivo de configuração " + quoted(path.parent_path()) +
                        ": " + reason_of(ec));
    }
  }
  if (!platform::write_file_private(path, config_file_text(config, platform::is_windows()), ec)) {
    throw ConfigError("Não foi possível criar o arquivo de configuração " + quoted(path) + ": " + reason_of(ec));
  }
  return config;
}

AgentConfig create_config(const std::string& api_url, const std::string& token, long long interval) {
  return create_config_at(config_path(), api_url, token, interval);
}

AgentConfig load_config(const fs::path& path) {
  std::string text = read_config_text(path);
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) {
    throw ConfigError("O arquivo de configuração " + quoted(path) + " não contém um objeto JSON");
  }
  for (const char* key : {"api_url", "agent_token"}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) {
      throw ConfigError("O arquivo de configuração " + quoted(path) + " não tem o campo \"" + key + "\" em texto");
    }
  }
  return std::move(*parsed);
}

std::string redact(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  replace_all(out, "Bearer " + std::string(secret), "***");
  replace_all(out, secret, "***");
  return out;
}

AgentConfig resolve_start_config(const StartOptions& options, const fs::path& path, const std::string& default_token) {
  std::error_code ec;
  if (fs::exists(path, ec)) return load_config(path);
  std::string api_url =
      options.api_url && !options.api_url->empty() ? *options.api_url : std::string(DEVELOPMENT_API_URL);
  std::string token = options.token && !options.token->empty() ? *options.token : default_token;
  // A file without a token would be refused by the cloud (HTTP 401) on every cycle.
  if (token.empty()) throw ConfigError(std::string(MISSING_TOKEN_MESSAGE));
  return create_config_at(path, api_url, token, options.poll_interval.value_or(DEFAULT_POLL_INTERVAL));
}

AgentConfig resolve_start_config(const StartOptions& options) {
  return resolve_start_config(options, config_path(), settings().default_farm_token);
}

bool acquire_instance_lock() {
  static std::mutex m;
  // Listeners live until the process ends; never destroyed so no exit-time order matters.
  static auto* held = new std::map<std::uint16_t, platform::LoopbackListener>();
  std::uint16_t port = profiles::instance_lock_port(current_profile());
  std::lock_guard lock(m);
  if (held->count(port) != 0) return true;
  platform::LoopbackListener listener;
  if (!listener.listen(port, 1)) return false;
  held->emplace(port, std::move(listener));
  return true;
}

bool write_startup_entry(const fs::path& dir, const std::string& exe_path, const profiles::ProfileName& profile) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  return platform::write_file_private(dir / profiles::startup_launcher_name(profile),
                                      profiles::startup_launcher_command(exe_path, profile), ec);
}

void ensure_startup_entry() {
#ifdef _WIN32
  try {
    auto dir = platform::startup_dir();
    if (!dir) return;
    write_startup_entry(*dir, platform::path_text(platform::executable_path()), current_profile());
  } catch (...) {
  }
#endif
}

}  // namespace korvane::service
