#include "core/settings.hpp"

#include "core/json.hpp"
#include "platform/platform.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace korvane {

namespace {

constexpr const char* SETTINGS_FILE = "korvane-settings.json";

std::optional<CredentialPair> pair_of(const Json& v) {
  if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_string()) return std::nullopt;
  return CredentialPair{v[0].get<std::string>(), v[1].get<std::string>()};
}

// An array of [user, pass] pairs; nullopt when the value is not such an array.
std::optional<std::vector<CredentialPair>> pairs_of(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<CredentialPair> out;
  for (const auto& item : v) {
    auto p = pair_of(item);
    if (!p) return std::nullopt;
    out.push_back(std::move(*p));
  }
  return out;
}

void take_text(const Json& obj, const char* key, std::string& field) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) field = it->get<std::string>();
}

void take_pairs(const Json& obj, const char* key, std::vector<CredentialPair>& field) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (auto p = pairs_of(*it)) field = std::move(*p);
}

void take_pair(const Json& obj, const char* key, CredentialPair& field) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (auto p = pair_of(*it)) field = std::move(*p);
}

std::optional<std::string> env_value(const char* (*getenv_fn)(const char*), const char* name) {
  if (getenv_fn == nullptr) return std::nullopt;
  const char* v = getenv_fn(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

void override_text(const char* (*getenv_fn)(const char*), const char* name, std::string& field) {
  if (auto v = env_value(getenv_fn, name)) field = std::move(*v);
}

void override_pairs(const char* (*getenv_fn)(const char*), const char* name, std::vector<CredentialPair>& field) {
  auto v = env_value(getenv_fn, name);
  if (!v) return;
  if (auto parsed = parse_json(*v)) {
    if (auto p = pairs_of(*parsed)) field = std::move(*p);
  }
}

void override_pair(const char* (*getenv_fn)(const char*), const char* name, CredentialPair& field) {
  auto v = env_value(getenv_fn, name);
  if (!v) return;
  if (auto parsed = parse_json(*v)) {
    if (auto p = pair_of(*parsed)) field = std::move(*p);
  }
}

const char* process_getenv(const char* name) { return std::getenv(name); }

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace

Settings parse_settings(const std::string& json_text, const char* (*getenv_fn)(const char*)) {
  Settings s;
  auto parsed = parse_json(json_text);
  if (parsed && parsed->is_object()) {
    const Json& obj = *parsed;
    take_text(obj, "production_api_url", s.production_api_url);
    take_text(obj, "default_farm_token", s.default_farm_token);
    take_text(obj, "vnish_web_password", s.vnish_web_password);
    take_text(obj, "pool_password_placeholder", s.pool_password_placeholder);
    take_text(obj, "braiins_user", s.braiins_user);
    take_pairs(obj, "braiins_fallback_pairs", s.braiins_fallback_pairs);
    take_pairs(obj, "luci_pairs", s.luci_pairs);
    take_pair(obj, "firmware_login", s.firmware_login);
  }
  override_text(getenv_fn, "KORVANE_PRODUCTION_API_URL", s.production_api_url);
  override_text(getenv_fn, "KORVANE_DEFAULT_FARM_TOKEN", s.default_farm_token);
  override_text(getenv_fn, "KORVANE_VNISH_WEB_PASSWORD", s.vnish_web_password);
  override_text(getenv_fn, "KORVANE_POOL_PASSWORD_PLACEHOLDER", s.pool_password_placeholder);
  override_text(getenv_fn, "KORVANE_BRAIINS_USER", s.braiins_user);
  override_pairs(getenv_fn, "KORVANE_BRAIINS_FALLBACK_PAIRS", s.braiins_fallback_pairs);
  override_pairs(getenv_fn, "KORVANE_LUCI_PAIRS", s.luci_pairs);
  override_pair(getenv_fn, "KORVANE_FIRMWARE_LOGIN", s.firmware_login);
  return s;
}

std::filesystem::path settings_path() {
  std::error_code ec;
  auto exe = platform::executable_path();
  if (!exe.empty()) {
    auto beside = exe.parent_path() / SETTINGS_FILE;
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
  }
  if (platform::is_development_build()) {
    auto in_tree = platform::source_root() / "config" / SETTINGS_FILE;
    if (std::filesystem::is_regular_file(in_tree, ec)) return in_tree;
  }
  return {};
}

const Settings& settings() {
  static const Settings loaded = [] {
    try {
      auto path = settings_path();
      return parse_settings(path.empty() ? std::string() : read_text(path), &process_getenv);
    } catch (...) {
      return parse_settings(std::string(), &process_getenv);
    }
  }();
  return loaded;
}

}  // namespace korvane
