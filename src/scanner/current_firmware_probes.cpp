// Probes for devices that answer only through an interface of current firmware: Whatsminer
// API v3, the stock Antminer web pages behind Digest, the Braiins OS public REST API.
#include "scanner/scanner.hpp"

#include "braiins/public_api.hpp"
#include "core/values.hpp"
#include "firmware/transfer.hpp"
#include "miners/whatsminer_v3.hpp"

#include <boost/asio/this_coro.hpp>

#include <random>

namespace korvane::scanner {

namespace {

constexpr const char* SYSTEM_INFO_PATH = "/cgi-bin/get_system_info.cgi";

HttpOptions probe_http_options() {
  HttpOptions o;
  o.timeout_s = HTTP_PROBE_TIMEOUT;
  o.verify_tls = false;
  o.max_body = HTTP_PROBE_BODY_CAP;
  return o;
}

std::optional<Json> json_object_of(std::string_view body) {
  auto parsed = parse_received_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

bool is_v3_device_info(const Json& reply) {
  return member(reply, "code") == 0 && member(member(reply, "msg"), "miner").is_object();
}

bool is_antminer_system_info(int status, std::string_view body) {
  const auto info = json_object_of(body);
  return status == 200 && info && !is_empty(member(*info, "minertype"));
}

bool is_braiins_login_answer(int status, std::string_view body) {
  const auto answer = json_object_of(body);
  return status == 200 && answer && member(*answer, "token").is_string() && !is_empty(member(*answer, "token"));
}

awaitable<bool> probe_whatsminer_v3(std::string ip) {
  const Json reply = co_await miners::v3_call(ip, miners::WHATSMINER_V3_PORT, Json{{"cmd", "get.device.info"}},
                                              SOCKET_COMMAND_TIMEOUT, exchange_deadline(SOCKET_COMMAND_TIMEOUT));
  co_return is_v3_device_info(reply);
}

awaitable<bool> probe_antminer_web(std::string ip, CredentialPair login) {
  try {
    HttpClient client(co_await asio::this_coro::executor, probe_http_options());
    const std::string url = "http://" + ip + SYSTEM_INFO_PATH;
    const HttpResponse challenge = co_await client.get(url);
    const auto digest = challenge.status == 401 ? firmware::pick_digest(challenge.headers) : std::nullopt;
    if (!digest) co_return false;
    const std::string authorization =
        firmware::digest_authorization(*digest, "GET", SYSTEM_INFO_PATH, login.first, login.second,
                                       std::to_string(std::random_device{}()));
    const HttpResponse answer = co_await client.get(url, {{"Authorization", authorization}});
    co_return is_antminer_system_info(answer.status, answer.body);
  } catch (const std::exception&) {
    co_return false;
  }
}

awaitable<bool> probe_braiins_rest(std::string ip, std::vector<CredentialPair> pairs) {
  try {
    HttpClient client(co_await asio::this_coro::executor, probe_http_options());
    for (const auto& [user, password] : pairs) {
      const HttpResponse answer = co_await client.post_json("http://" + ip + braiins::LOGIN_PATH,
                                                            Json{{"username", user}, {"password", password}});
      if (is_braiins_login_answer(answer.status, answer.body)) co_return true;
      if (answer.status != 401 && answer.status != 403) co_return false;  // not a login that refuses a pair
    }
  } catch (const std::exception&) {
  }
  co_return false;
}

awaitable<std::optional<Json>> probe_current_firmware(std::string ip, bool web_port, bool v3_port) {
  if (v3_port && co_await probe_whatsminer_v3(ip))
    co_return make_scan_device(ip, "whatsminer", API_PORT);
  if (!web_port) co_return std::nullopt;
  if (co_await probe_antminer_web(ip, settings().firmware_login) ||
      co_await probe_braiins_rest(ip, braiins::public_api_pairs(settings())))
    co_return make_scan_device(ip, "antminer", 80);
  co_return std::nullopt;
}

}  // namespace korvane::scanner
