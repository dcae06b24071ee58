// The Braiins OS public REST API: login with the configured pairs, a bearer token kept per
// machine until refused, and the five reads of the record.
#include "braiins/public_api.hpp"

#include "core/values.hpp"

#include <boost/asio/this_coro.hpp>

#include <map>
#include <mutex>

namespace korvane::braiins {

namespace {

// Tokens by machine address. Polls of different machines (and the scanner's model pass on
// other threads) share it.
class TokenStore {
 public:
  std::optional<std::string> get(const std::string& ip) {
    std::lock_guard lock(mutex_);
    const auto it = tokens_.find(ip);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& ip, std::string token) {
    std::lock_guard lock(mutex_);
    tokens_[ip] = std::move(token);
  }
  void drop(const std::string& ip) {
    std::lock_guard lock(mutex_);
    tokens_.erase(ip);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    tokens_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> tokens_;
};

TokenStore& tokens() {
  static TokenStore store;
  return store;
}

bool refused(const HttpResponse& response) { return response.status == 401 || response.status == 403; }

class PublicApi {
 public:
  PublicApi(asio::any_io_executor ex, std::string ip, int port, std::vector<CredentialPair> pairs, double timeout_s,
            Deadline deadline)
      : ex_(std::move(ex)),
        ip_(std::move(ip)),
        origin_("http://" + ip_ + (port == 80 ? std::string() : ":" + std::to_string(port))),
        pairs_(std::move(pairs)),
        timeout_s_(timeout_s),
        deadline_(deadline) {}

  // The reply of a read, or null. A refused token is replaced once by a fresh login.
  awaitable<Json> read(std::string path) {
    try {
      if (!token_) token_ = tokens().get(ip_);
      if (!token_ && !co_await sign_in()) co_return Json(nullptr);
      HttpResponse response = co_await send("GET", path, {});
      if (refused(response) && !signed_in_again_) {
        tokens().drop(ip_);
        token_.reset();
        signed_in_again_ = true;
        if (!co_await sign_in()) co_return Json(nullptr);
        response = co_await send("GET", path, {});
      }
      if (refused(response)) tokens().drop(ip_);
      if (!response.ok()) co_return Json(nullptr);
      co_return parse_received_json(response.body).value_or(Json(nullptr));
    } catch (const std::exception&) {
      co_return Json(nullptr);
    }
  }

 private:
  // Tries each pair; the first token returned is kept for this machine.
  awaitable<bool> sign_in() {
    for (const auto& [user, password] : pairs_) {
      const Json body = {{"username", user}, {"password", password}};
      const HttpResponse response = co_await send("POST", LOGIN_PATH, dump_json(body));
      if (!response.ok()) continue;
      const Json reply = parse_received_json(response.body).value_or(Json(nullptr));
      const Json& token = member(reply, "token");
      if (!token.is_string() || trim(token.get<std::string>()).empty()) continue;
      token_ = token.get<std::string>();
      tokens().put(ip_, *token_);
      co_return true;
    }
    co_return false;
  }

  awaitable<HttpResponse> send(const char* method, const std::string& path, std::string body) {
    if (has_passed(deadline_)) throw HttpError("exchange time-out");
    HttpOptions options;
    options.timeout_s = timeout_s_;
    options.deadline = deadline_;
    options.max_body = MACHINE_BODY_CAP;
    HttpClient client(ex_, options);
    HttpRequest request{method, origin_ + path, {{"Accept", "application/json"}}, std::move(body)};
    if (!request.body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    if (token_ && path != LOGIN_PATH) request.headers.push_back({"Authorization", "Bearer " + *token_});
    co_return co_await client.send(std::move(request));
  }

  asio::any_io_executor ex_;
  std::string ip_;
  std::string origin_;
  std::vector<CredentialPair> pairs_;
  double timeout_s_;
  Deadline deadline_;
  std::optional<std::string> token_;
  bool signed_in_again_ = false;
};

}  // namespace

std::vector<CredentialPair> public_api_pairs(const Settings& settings) {
  if (!settings.braiins_fallback_pairs.empty()) return settings.braiins_fallback_pairs;
  return {{settings.braiins_user, ""}};
}

awaitable<std::optional<Json>> public_api_route(std::string name, std::string ip, std::vector<CredentialPair> pairs,
                                                double timeout_s, Deadline machine_deadline, int port) {
  PublicApi api(co_await asio::this_coro::executor, ip, port, std::move(pairs), timeout_s,
                exchange_deadline(timeout_s, machine_deadline));
  Json stats = co_await api.read(MINER_STATS_PATH);
  if (!stats.is_object()) co_return std::nullopt;
  Json details = co_await api.read(MINER_DETAILS_PATH);
  Json hashboards = co_await api.read(HASHBOARDS_PATH);
  Json pools = co_await api.read(POOLS_PATH);
  Json cooling = co_await api.read(COOLING_PATH);
  co_return parse_braiins_public_api(name, ip, stats, details, hashboards, pools, cooling);
}

void forget_public_api_tokens() { tokens().clear(); }

}  // namespace korvane::braiins
