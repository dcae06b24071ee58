// The stock Antminer web pages over HTTP Digest: one challenge, then every page answered
// with the same nonce and a growing nonce count (a stale nonce is answered once more).
#include "miners/antminer_web.hpp"

#include "core/port_check.hpp"
#include "core/settings.hpp"
#include "core/values.hpp"
#include "firmware/transfer.hpp"
#include "miners/stages.hpp"

#include <boost/asio/this_coro.hpp>

#include <random>

namespace korvane::miners {

namespace {

constexpr const char* SYSTEM_INFO_PATH = "/cgi-bin/get_system_info.cgi";
constexpr const char* SUMMARY_PATH = "/cgi-bin/summary.cgi";
constexpr const char* STATS_PATH = "/cgi-bin/stats.cgi";
constexpr const char* POOLS_PATH = "/cgi-bin/pools.cgi";

std::string random_cnonce() {
  static constexpr char digits[] = "0123456789abcdef";
  std::random_device device;
  std::string out;
  for (int i = 0; i < 16; ++i) out += digits[device() % 16];
  return out;
}

class DigestPages {
 public:
  DigestPages(asio::any_io_executor ex, std::string origin, std::string username, std::string password,
              double timeout_s, Deadline deadline)
      : ex_(std::move(ex)),
        origin_(std::move(origin)),
        username_(std::move(username)),
        password_(std::move(password)),
        timeout_s_(timeout_s),
        deadline_(deadline),
        cnonce_(random_cnonce()) {}

  // True when the page asks for Digest and takes the login; the page's JSON is kept.
  awaitable<bool> sign_in(std::string path, Json& page) {
    HttpResponse first = co_await send(path, false);
    if (first.status != 401) co_return false;
    challenge_ = firmware::pick_digest(first.headers);
    if (!challenge_) co_return false;
    HttpResponse answered = co_await send(path, true);
    if (answered.status == 401 || answered.status == 403) co_return false;
    page = json_of(answered);
    co_return true;
  }

  // The page's JSON, or null when it does not answer with JSON.
  awaitable<Json> page(std::string path) {
    try {
      HttpResponse response = co_await send(path, true);
      if (response.status == 401) {
        auto renewed = firmware::pick_digest(response.headers);
        if (!renewed) co_return Json(nullptr);
        challenge_ = std::move(renewed);
        nonce_count_ = 0;
        response = co_await send(path, true);
      }
      co_return json_of(response);
    } catch (const std::exception&) {
      co_return Json(nullptr);
    }
  }

 private:
  static Json json_of(const HttpResponse& response) {
    if (!response.ok()) return nullptr;
    return parse_json(drop_invalid_utf8(response.body)).value_or(Json(nullptr));
  }

  awaitable<HttpResponse> send(const std::string& path, bool answered) {
    if (has_passed(deadline_)) throw HttpError("exchange time-out");
    HttpOptions options;
    options.timeout_s = timeout_s_;
    options.deadline = deadline_;
    options.max_body = MACHINE_BODY_CAP;
    HttpClient client(ex_, options);
    HttpRequest request{"GET", origin_ + path, {{"Accept", "application/json"}}, {}};
    if (answered && challenge_)
      request.headers.push_back({"Authorization", firmware::digest_authorization(*challenge_, "GET", path, username_,
                                                                                 password_, cnonce_, ++nonce_count_)});
    co_return co_await client.send(std::move(request));
  }

  asio::any_io_executor ex_;
  std::string origin_;
  std::string username_;
  std::string password_;
  double timeout_s_;
  Deadline deadline_;
  std::string cnonce_;
  std::optional<firmware::DigestChallenge> challenge_;
  unsigned nonce_count_ = 0;
};

std::string origin_of(const std::string& ip, int port) {
  return "http://" + ip + (port == 80 ? std::string() : ":" + std::to_string(port));
}

}  // namespace

awaitable<std::optional<Json>> antminer_web_route(std::string name, std::string ip, std::string username,
                                                  std::string password, double timeout_s, Deadline machine_deadline,
                                                  int port) {
  DigestPages pages(co_await asio::this_coro::executor, origin_of(ip, port), std::move(username), std::move(password),
                    timeout_s, exchange_deadline(timeout_s, machine_deadline));
  Json system_info;
  try {
    if (!co_await pages.sign_in(SYSTEM_INFO_PATH, system_info)) co_return std::nullopt;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  Json summary = co_await pages.page(SUMMARY_PATH);
  if (!member(summary, "SUMMARY").is_array()) co_return std::nullopt;
  Json stats = co_await pages.page(STATS_PATH);
  Json pools = co_await pages.page(POOLS_PATH);
  co_return parse_antminer_web(name, ip, summary, stats, pools, system_info);
}

awaitable<std::optional<Json>> antminer_web_stage(std::string name, std::string ip, Deadline deadline) {
  const auto& [username, password] = settings().firmware_login;
  try {
    if (!co_await port_accepts_within(ip, ANTMINER_WEB_PORT, FALLBACK_PORT_CHECK, deadline)) co_return std::nullopt;
    co_return co_await antminer_web_route(std::move(name), std::move(ip), username, password, HTTP_TIMEOUT, deadline);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace korvane::miners
