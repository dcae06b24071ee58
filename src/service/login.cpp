#include "service/login.hpp"

#include "core/net.hpp"
#include "core/settings.hpp"
#include "i18n/i18n.hpp"
#include "platform/background.hpp"
#include "platform/platform.hpp"
#include "service/config.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <sstream>

namespace korvane::login {

namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

Json default_login() {
  return Json{{"api_url", default_api_url()}, {"agent_token", ""}, {"farm_hash_id", ""}};
}

awaitable<HttpResponse> fetch_farm_config(std::string config_url, std::string farm_hash_id, double timeout_s) {
  HttpOptions options;
  options.timeout_s = timeout_s;
  options.follow_redirects = false;
  options.verify_tls = true;
  HttpClient client(co_await asio::this_coro::executor, options);
  HttpHeaders headers{{"Authorization", "Bearer " + farm_hash_id}};
  co_return co_await client.get(config_url, headers);
}

}  // namespace

std::string production_api_url() { return settings().production_api_url; }

std::string choose_default_api_url(const std::optional<std::string>& env_value, bool development,
                                   const std::string& production) {
  if (env_value) return *env_value;
  return development ? std::string(service::DEVELOPMENT_API_URL) : production;
}

const std::string& default_api_url() {
  static const std::string url =
      choose_default_api_url(platform::env("ASIC_API_URL"), platform::is_development_build(), production_api_url());
  return url;
}

fs::path base_dir() { return platform::is_development_build() ? platform::source_root() : background::data_dir(); }

std::string current_profile() { return service::current_profile(); }

std::string set_current_profile(const profiles::ProfileName& name) {
  std::string clean = service::set_current_profile(name);
  i18n::configure_persistence(locale_path());
  return clean;
}

fs::path locale_path() { return profiles::profile_dir(base_dir(), current_profile()) / "locale.json"; }

fs::path last_login_path() { return profiles::last_login_path(base_dir(), current_profile()); }

Json load_last_login_from(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return default_login();
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return default_login();
  return std::move(*parsed);
}

Json load_last_login() { return load_last_login_from(last_login_path()); }

std::string last_login_text(const std::string& api_url, const std::string& farm_hash_id) {
  Json saved = Json::object();
  saved["api_url"] = api_url.empty() ? default_api_url() : api_url;
  saved["agent_token"] = farm_hash_id;
  saved["farm_hash_id"] = farm_hash_id;
  std::string text = dump_json(saved, 2, /*ensure_ascii=*/true);
  if (platform::is_windows()) {
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    text = std::move(crlf);
  }
  return text;
}

void save_last_login_to(const fs::path& path, const std::string& api_url, const std::string& farm_hash_id) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return;
  platform::write_file_private(path, last_login_text(api_url, farm_hash_id), ec);
}

void save_last_login(const std::string& api_url, const std::string& farm_hash_id) {
  save_last_login_to(last_login_path(), api_url, farm_hash_id);
}

std::string clean_farm_hash_id(std::string_view typed) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  auto is_quote = [](char c) { return c == '\'' || c == '"'; };
  while (!typed.empty() && is_space(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && is_space(typed.back())) typed.remove_suffix(1);
  while (!typed.empty() && is_quote(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && is_quote(typed.back())) typed.remove_suffix(1);
  return std::string(typed);
}

std::string web_base_url_from_api_url(std::string_view api_url) {
  std::string_view base = ends_with(api_url, "/metrics") ? api_url.substr(0, api_url.size() - 8)
                                                         : without_trailing_slashes(api_url);
  if (ends_with(base, "/api/agent")) base.remove_suffix(10);
  return std::string(without_trailing_slashes(base));
}

Json validate_login(std::string api_url, const std::string& farm_hash_id, double timeout_s) {
  if (api_url.empty()) api_url = default_api_url();
  if (!api_url.starts_with("http://") && !api_url.starts_with("https://"))
    throw LoginError(i18n::t("login.err_url_scheme"));
  if (farm_hash_id.empty()) throw LoginError(i18n::t("login.err_missing_token"));

  asio::io_context io;
  auto pending =
      asio::co_spawn(io, fetch_farm_config(service::config_url_from_api_url(api_url), farm_hash_id, timeout_s),
                     asio::use_future);
  io.run();
  HttpResponse response;
  try {
    response = pending.get();
  } catch (const HttpError& e) {
    throw LoginError(i18n::t("login.err_connect_fail", {{"error", service::redact(e.what(), farm_hash_id)}}));
  }
  if (response.status == 401) throw LoginError(i18n::t("login.err_invalid_token"));
  if (response.status >= 400) throw LoginError(i18n::t("login.err_server", {{"status", response.status}}));
  auto farm = parse_json(response.body);
  if (!farm) throw LoginError("resposta da nuvem não é JSON válido");
  if (!farm->is_object()) throw LoginError("resposta da nuvem não é um objeto JSON");
  return std::move(*farm);
}

}  // namespace korvane::login
