// The relay's state kept by Cloud (remote access switch, relay URL, the agent's relay
// connections and its hello frame), and queuing a command on a running development cloud.
#include "devcloud/relay.hpp"

#include "core/net.hpp"
#include "devcloud/cloud.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cctype>
#include <iostream>

namespace korvane::devcloud {

namespace {

constexpr std::size_t MAX_HELLO_KEPT = 4096;

HttpResponse json_answer(int status, const Json& body) {
  HttpResponse response;
  response.status = status;
  response.body = dump_json(body);
  return response;
}

bool json_content_type(std::string_view content_type) {
  std::string lowered(content_type.substr(0, content_type.find(';')));
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!lowered.empty() && lowered.back() == ' ') lowered.pop_back();
  return lowered == "application/json";
}

}  // namespace

Json Cloud::set_remote_access(bool enabled) {
  std::lock_guard lock(mutex_);
  farm_["remote_access_enabled"] = enabled;
  if (enabled && !relay_url_.empty()) farm_["remote_relay_url"] = relay_url_;
  save_farm_locked(farm_);
  return farm_;
}

void Cloud::set_relay_url(std::string url) {
  std::lock_guard lock(mutex_);
  relay_url_ = std::move(url);
}

std::string Cloud::relay_url() const {
  std::lock_guard lock(mutex_);
  return relay_url_;
}

bool Cloud::relay_authorized(std::string_view authorization) const {
  std::lock_guard lock(mutex_);
  return is_authorized(authorization);
}

void Cloud::relay_opened() {
  std::lock_guard lock(mutex_);
  ++relay_connected_;
  ++relay_connections_;
}

void Cloud::relay_hello(std::string_view frame) {
  std::lock_guard lock(mutex_);
  relay_hello_ = std::string(frame.substr(0, MAX_HELLO_KEPT));
}

void Cloud::relay_closed() {
  std::lock_guard lock(mutex_);
  if (relay_connected_ > 0) --relay_connected_;
}

Json Cloud::relay_state_locked() const {
  return Json{{"url", relay_url_},
              {"connected", relay_connected_},
              {"connections", relay_connections_},
              {"last_hello", relay_hello_}};
}

// POST /dev/remote {"enabled": true|false}; called with the lock held.
HttpResponse Cloud::remote_post(const HttpRequest& request) {
  if (request.method != "POST") {
    HttpResponse response = json_answer(405, Json{{"error", "method not allowed"}});
    response.headers.emplace_back("Allow", "POST");
    return response;
  }
  if (!json_content_type(request.content_type))
    return json_answer(415, Json{{"error", "send the body as Content-Type: application/json"}});
  const auto body = parse_json(request.body);
  if (!body || !body->is_object() || !body->contains("enabled") || !(*body)["enabled"].is_boolean())
    return json_answer(400, Json{{"error", "send {\"enabled\": true} or {\"enabled\": false}"}});
  const bool enabled = (*body)["enabled"].get<bool>();
  farm_["remote_access_enabled"] = enabled;
  if (enabled && !relay_url_.empty()) farm_["remote_relay_url"] = relay_url_;
  save_farm_locked(farm_);
  return json_answer(200, Json{{"ok", true},
                               {"remote_access_enabled", farm_["remote_access_enabled"]},
                               {"remote_relay_url", farm_["remote_relay_url"]}});
}

int queue_on_running_cloud(const std::string& host, unsigned short port, const std::string& command_json) {
  const auto command = parse_json(command_json);
  if (!command || !command->is_object()) {
    std::cerr << "korvane-devcloud: --queue needs a JSON object (a CloudCommand)" << std::endl;
    return 1;
  }
  const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  const std::string url =
      "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/dev/commands";
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(
      io,
      [url, body = *command]() -> awaitable<korvane::HttpResponse> {
        HttpOptions options;
        options.timeout_s = 10.0;
        HttpClient client(co_await boost::asio::this_coro::executor, options);
        co_return co_await client.post_json(url, body);
      },
      boost::asio::use_future);
  io.run();
  try {
    const korvane::HttpResponse response = answer.get();
    if (!response.ok()) {
      std::cerr << "korvane-devcloud: the development cloud answered " << response.status << ": " << response.body
                << std::endl;
      return 1;
    }
    std::cout << response.body << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "korvane-devcloud: no development cloud answered at " << url << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace korvane::devcloud
