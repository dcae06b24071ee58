// The chip readers (VNish HTTP API, Whatsminer LuCI panel, Avalon estats), the chip stage
// of a poll (read_chips) and its last-read table.
#include "chips/chips.hpp"

#include "core/settings.hpp"
#include "core/values.hpp"
#include "miners/stages.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace korvane::chips {
namespace {

constexpr int DEFAULT_PORT = 4028;

double system_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Address -> time of the last completed read attempt, shared by every thread that polls.
struct LastReadTable {
  std::mutex mutex;
  std::function<double()> clock = system_seconds;
  std::unordered_map<std::string, double> last_read;
};

LastReadTable& table() {
  static LastReadTable t;
  return t;
}

double now() {
  std::function<double()> clock;
  {
    std::lock_guard lock(table().mutex);
    clock = table().clock;
  }
  return clock();
}

double last_read_or_zero(const std::string& address) {
  std::lock_guard lock(table().mutex);
  auto it = table().last_read.find(address);
  return it == table().last_read.end() ? 0.0 : it->second;
}

void remember_read(const std::string& address, double when) {
  std::lock_guard lock(table().mutex);
  table().last_read[address] = when;
}

std::atomic<int> http_port{80};
std::atomic<int> https_port{443};

// A host name or IPv4 text; anything else (paths, user info, blanks) is not put into a URL.
bool is_plain_host(const std::string& address) {
  if (address.empty() || address.size() > 253) return false;
  for (char c : address) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string web_url(const std::string& scheme, const std::string& address, const std::string& path) {
  int port = scheme == "https" ? https_port.load() : http_port.load();
  int standard = scheme == "https" ? 443 : 80;
  std::string authority = port == standard ? address : address + ":" + std::to_string(port);
  return scheme + "://" + authority + path;
}

int socket_port(const Json& v) {
  Json n = to_number(v, Json());
  if (is_empty(v) || !n.is_number()) return DEFAULT_PORT;
  double d = n.get<double>();
  return d >= 1 && d <= 65535 ? static_cast<int>(d) : DEFAULT_PORT;
}

std::optional<Json> json_body(const HttpResponse& response) { return parse_received_json(response.body); }

bool has_session_cookie(const HttpClient& client, const std::string& host) {
  for (const auto& [name, value] : client.cookies(host))
    if (name.rfind("sysauth", 0) == 0) return true;
  return false;
}

// Board models and chip types from the socket API; the snapshot unchanged when either
// answer cannot be had.
awaitable<Json> with_board_info(Json snapshot, std::string address, int port, Deadline deadline) {
  try {
    Json devs = co_await socket_api_json(address, port, "devs", BOARD_INFO_TIMEOUT, deadline);
    Json devdetails = co_await socket_api_json(address, port, "devdetails", BOARD_INFO_TIMEOUT, deadline);
    if (devs.is_null()) devs = Json::object();
    if (devdetails.is_null()) devdetails = Json::object();
    attach_whatsminer_boards(snapshot, devs, devdetails);
  } catch (const std::exception&) {
    // The chip data stays valid without the board information.
  }
  co_return snapshot;
}

// One LuCI sign-in with one credential pair and scheme, then the miner log page.
awaitable<std::optional<Json>> luci_attempt(std::string scheme, std::string address, int port,
                                            CredentialPair credentials, Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  HttpOptions options;
  options.timeout_s = CHIP_TIMEOUT;
  options.deadline = deadline;
  options.follow_redirects = true;
  options.verify_tls = false;
  options.max_body = MACHINE_BODY_CAP;
  HttpClient client(ex, options);
  std::vector<std::pair<std::string, std::string>> form{{"luci_username", credentials.first},
                                                        {"luci_password", credentials.second}};
  co_await client.post_form(web_url(scheme, address, "/cgi-bin/luci/"), std::move(form));
  if (!has_session_cookie(client, address)) co_return std::nullopt;
  HttpResponse page = co_await client.get(web_url(scheme, address, "/cgi-bin/luci/admin/status/btminerapi"));
  if (page.status != 200) co_return std::nullopt;
  std::optional<Json> snapshot = parse_btminer_log(extract_syslog(page.body));
  if (!snapshot) co_return std::nullopt;
  co_return co_await with_board_info(std::move(*snapshot), address, port, deadline);
}

awaitable<std::optional<Json>> read_by_type(const std::string& type, const std::string& address, int port,
                                            Deadline deadline) {
  if (type == "antminer") co_return co_await read_vnish_chips(address, deadline);
  if (type == "whatsminer") co_return co_await read_whatsminer_chips(address, port, deadline);
  co_return co_await read_avalon_chips(address, port, deadline);
}

}  // namespace

// Only the record's online flag counts: nothing of the record goes into the reading.
awaitable<std::optional<Json>> read_chips(const Json& entry, const Json& record, Deadline deadline) {
  try {
    if (!record.is_object() || member(record, "online") != Json(true)) co_return std::nullopt;
    std::string address = trim(text_of(member(entry, "ip")));
    if (!is_plain_host(address)) co_return std::nullopt;
    if (now() - last_read_or_zero(address) < CHIP_TTL) co_return std::nullopt;
    std::string type = lower(text_of(member(entry, "type")));
    if (type != "antminer" && type != "whatsminer" && type != "avalon") co_return std::nullopt;
    int port = socket_port(member(entry, "port"));

    std::optional<Json> snapshot = co_await read_by_type(type, address, port, deadline);

    double when = now();
    remember_read(address, when);
    if (snapshot) (*snapshot)["read_at"] = trunc_int(when);
    co_return snapshot;
  } catch (...) {
    // A reader that fails is tried again on the next poll.
    co_return std::nullopt;
  }
}

void set_chip_clock(std::function<double()> clock) {
  std::lock_guard lock(table().mutex);
  table().clock = clock ? std::move(clock) : std::function<double()>(system_seconds);
}

std::optional<double> chip_last_read(const std::string& address) {
  std::lock_guard lock(table().mutex);
  auto it = table().last_read.find(address);
  if (it == table().last_read.end()) return std::nullopt;
  return it->second;
}

void set_chip_web_ports(ChipWebPorts ports) {
  http_port = ports.http;
  https_port = ports.https;
}

awaitable<Json> socket_api_json(std::string address, int port, std::string command, double timeout_s,
                                Deadline deadline) {
  std::string payload = socket_request_bytes(command);
  std::optional<std::string> raw =
      co_await socket_exchange(address, port, std::move(payload), timeout_s, MAX_CHIP_ANSWER, deadline);
  if (!raw) throw std::runtime_error("no answer to " + command + " from " + address + ":" + std::to_string(port));
  std::string text = drop_invalid_utf8(*raw);
  std::erase(text, '\0');
  std::optional<Json> answer = parse_json(text);
  if (!answer) throw std::runtime_error("answer to " + command + " from " + address + " is not JSON");
  co_return std::move(*answer);
}

awaitable<std::optional<Json>> read_vnish_chips(std::string address, Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  HttpOptions options;
  options.timeout_s = CHIP_TIMEOUT;
  options.deadline = deadline;
  options.max_body = MACHINE_BODY_CAP;
  HttpClient client(ex, options);
  // Only VNish serves the chain page: on other machines this is a probe that fails, which
  // comes back as a failed attempt rather than an exception.
  std::optional<Json> snapshot;
  try {
    const HttpAttempt chains = co_await client.attempt(HttpRequest{"GET", web_url("http", address, "/api/v1/chains"), {}, {}});
    if (!chains.response || chains.response->status != 200) co_return std::nullopt;
    std::optional<Json> answer = json_body(*chains.response);
    if (!answer) co_return std::nullopt;
    snapshot = parse_vnish_chains(*answer);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (!snapshot) co_return std::nullopt;
  try {
    HttpResponse factory = co_await client.get(web_url("http", address, "/api/v1/chains/factory-info"));
    if (factory.status == 200) {
      if (std::optional<Json> answer = json_body(factory)) attach_factory_info(*snapshot, *answer);
    }
  } catch (const std::exception&) {
    // The snapshot stays valid without board models.
  }
  co_return snapshot;
}

awaitable<std::optional<Json>> read_whatsminer_chips(std::string address, int port, Deadline deadline) {
  for (const CredentialPair& credentials : settings().luci_pairs) {
    for (const char* scheme : {"https", "http"}) {
      try {
        if (has_passed(deadline)) co_return std::nullopt;
        std::optional<Json> snapshot = co_await luci_attempt(scheme, address, port, credentials, deadline);
        if (snapshot) co_return snapshot;
      } catch (const std::exception&) {
        // Only this attempt ends.
      }
    }
  }
  co_return std::nullopt;
}

awaitable<std::optional<Json>> read_avalon_chips(std::string address, int port, Deadline deadline) {
  Json answer = co_await socket_api_json(address, port, "estats", CHIP_TIMEOUT, deadline);
  co_return parse_avalon_estats(answer);
}

}  // namespace korvane::chips
