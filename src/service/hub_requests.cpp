#include "service/hub_requests.hpp"

#include "core/cloud_tls.hpp"
#include "core/values.hpp"
#include "service/config.hpp"
#include "service/login.hpp"
#include "updater/updater.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

namespace korvane::service {

namespace {

constexpr std::size_t MAX_ANSWER_BYTES = 16u * 1024 * 1024;

awaitable<HttpResponse> send_to_cloud(HttpRequest request, double timeout_s) {
  HttpOptions options = cloud_http_options(timeout_s);
  options.max_body = MAX_ANSWER_BYTES;
  HttpClient client(co_await asio::this_coro::executor, options);
  co_return co_await client.send(std::move(request));
}

// One request on an event loop of the calling thread; transfer failures come back as
// HttpError.
HttpResponse send_blocking(HttpRequest request, double timeout_s) {
  asio::io_context io;
  auto pending = asio::co_spawn(io, send_to_cloud(std::move(request), timeout_s), asio::use_future);
  io.run();
  return pending.get();
}

HttpRequest farm_config_request(const Json& config_data, std::string method, const Json& body) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = config_url_from_api_url(text_of(member(config_data, "api_url")));
  request.headers = {{"Authorization", "Bearer " + text_of(member(config_data, "agent_token"))},
                     {"Content-Type", "application/json"}};
  request.body = dump_json(body);
  return request;
}

// "HTTP 409", with the cloud's own explanation when its answer carries one.
std::string refusal_text(const HttpResponse& response) {
  std::string text = "HTTP " + std::to_string(response.status);
  if (const auto answer = parse_json(response.body); answer && answer->is_object()) {
    const std::string reason = trim(text_of(member(*answer, "error")));
    if (!reason.empty()) text += ": " + reason;
  }
  return text;
}

HttpResponse send_farm_edit(const Json& config_data, std::string method, const Json& body, double timeout_s) {
  const std::string token = text_of(member(config_data, "agent_token"));
  HttpResponse response;
  try {
    response = send_blocking(farm_config_request(config_data, std::move(method), body), timeout_s);
  } catch (const std::exception& e) {
    throw FarmEditError(redact(e.what(), token));
  }
  if (!response.ok()) throw FarmEditError(redact(refusal_text(response), token));
  return response;
}

}  // namespace

Json manual_machine_record(const std::string& name, const std::string& ip, const std::string& type) {
  return Json{{"name", trim(name)}, {"ip", trim(ip)}, {"port", 4028}, {"type", lower(trim(type))}};
}

Json send_added_machines(const Json& config_data, const Json& machines, double timeout_s) {
  const HttpResponse response = send_farm_edit(config_data, "POST", Json{{"miners", machines}}, timeout_s);
  auto answer = parse_json(response.body);
  if (!answer || !answer->is_object()) throw FarmEditError("resposta da nuvem não é um objeto JSON");
  return std::move(*answer);
}

void send_machine_removal(const Json& config_data, const Json& id, const Json& ip, double timeout_s) {
  send_farm_edit(config_data, "DELETE", Json{{"id", id}, {"ip", ip}}, timeout_s);
}

std::string detected_version(const Json& manifest) {
  std::string version = trim(text_of(member(manifest, "latest_version")));
  if (version.empty()) version = trim(text_of(member(member(manifest, "windows"), "version")));
  return version;
}

std::string changelog_text(const Json& manifest) {
  const Json& changelog = member(manifest, "changelog");
  if (changelog.is_null()) return "";
  if (!changelog.is_array()) return text_of(changelog);
  std::string text;
  for (const Json& item : changelog) {
    if (!text.empty()) text += "\n";
    text += "• " + text_of(item);
  }
  return text;
}

HubUpdateCheck check_hub_update(const std::string& api_url, const std::string& current_version,
                                double timeout_s) {
  const std::string base = login::web_base_url_from_api_url(api_url.empty() ? login::default_api_url() : api_url);
  HttpRequest request;
  request.url = base + updater::MANIFEST_PATH;
  HubUpdateCheck check;
  HttpResponse response;
  try {
    response = send_blocking(std::move(request), timeout_s);
  } catch (const std::exception& e) {
    check.error = e.what();
    return check;
  }
  if (response.status != 200) {
    check.outcome = HubUpdateCheck::Outcome::refused;
    check.status = response.status;
    return check;
  }
  auto manifest = parse_json(response.body);
  if (!manifest || !manifest->is_object()) {
    check.error = "o manifesto de atualização não é um objeto JSON";
    return check;
  }
  const std::string version = detected_version(*manifest);
  check.outcome = !version.empty() && updater::is_newer(version, trim(current_version))
                      ? HubUpdateCheck::Outcome::newer
                      : HubUpdateCheck::Outcome::up_to_date;
  check.manifest = std::move(*manifest);
  return check;
}

}  // namespace korvane::service
