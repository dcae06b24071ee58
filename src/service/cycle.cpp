#include "service/cycle.hpp"

#include "core/async.hpp"
#include "core/cloud_tls.hpp"
#include "core/values.hpp"
#include "i18n/i18n.hpp"
#include "miners/neighbors.hpp"
#include "miners/poll.hpp"
#include "miners/record.hpp"
#include "service/config.hpp"
#include "service/output.hpp"
#include "service/stages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <ctime>

namespace korvane::service {
namespace {

constexpr double CLOUD_TIMEOUT_S = 15.0;

HttpHeaders to_http_headers(const std::vector<std::pair<std::string, std::string>>& pairs) {
  HttpHeaders out;
  for (const auto& [name, value] : pairs) out.push_back({name, value});
  return out;
}

std::string status_failure(const HttpResponse& resp) { return "HTTP " + std::to_string(resp.status); }

// Sets the state's `stopped` whatever way the cycle ends, so the relay task winds down.
struct StopOnExit {
  std::shared_ptr<TunnelState> state;
  ~StopOnExit() { state->stopped = true; }
};


std::size_t count_online(const Json& records) {
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const Json& record) {
    const Json& online = member(record, "online");
    return online.is_boolean() && online.get<bool>();
  }));
}

awaitable<void> pause_for(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(pause);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

MinerList share_miners(Json miners) {
  return std::make_shared<const Json>(miners.is_array() ? std::move(miners) : Json::array());
}

std::string local_clock_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

awaitable<std::optional<Json>> fetch_remote_miners(HttpClient& client, std::string config_url,
                                                   HttpHeaders headers, TunnelState* state,
                                                   std::string secret) {
  std::string failure;
  Json farm;
  try {
    HttpResponse resp = co_await client.get(config_url, headers);
    if (!resp.ok()) {
      failure = status_failure(resp);
    } else if (auto body = parse_json(resp.body); body && body->is_object()) {
      farm = std::move(*body);
    } else {
      failure = "resposta da nuvem não é um objeto JSON";
    }
  } catch (const HttpError& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    say("Falha ao buscar configuração da nuvem: " + redact(failure, secret));
    co_return std::nullopt;
  }

  auto field = [&farm](const char* key) -> const Json& { return member(farm, key); };
  Json miners = std::move(farm["miners"]);
  if (state) {
    state->enabled = !is_empty(field("remote_access_enabled"));
    state->relay_url = is_empty(field("remote_relay_url")) ? std::string() : text_of(field("remote_relay_url"));
    state->miners = share_miners(miners);
  }
  // A list that is not an array is no list: the cycle keeps the one it has.
  if (!miners.is_array()) co_return std::nullopt;
  co_return std::move(miners);
}

Json make_metrics_report(Json records) {
  Json report = Json::object();
  report["observed_at"] = now_iso();
  report["metrics"] = std::move(records);
  return report;
}

std::string report_text(const Json& report) {
  // A record with its pools and boards takes one to three kilobytes; one with chip
  // readings takes more, and only then does the text grow past its first room.
  constexpr std::size_t ROOM_PER_RECORD = 4096;
  return dump_json_in_room(report, ROOM_PER_RECORD * member(report, "metrics").size());
}

awaitable<PostOutcome> post_metrics(HttpClient& client, std::string api_url, HttpHeaders headers, std::string body,
                                    std::string secret) {
  PostOutcome outcome;
  HttpRequest request{"POST", std::move(api_url), std::move(headers), std::move(body)};
  request.headers.push_back({"Content-Type", "application/json"});
  outcome.bytes = request.body.size();
  try {
    auto sending = client.send(std::move(request));
    HttpResponse resp = co_await std::move(sending);
    outcome.status = resp.status;
    if (!resp.ok()) outcome.error = redact(status_failure(resp), secret);
  } catch (const HttpError& e) {
    outcome.error = redact(e.what(), secret);
  }
  co_return outcome;
}

std::string summary_line(const CycleSummary& summary) {
  std::string status = i18n::t("collector.nothing_posted");
  if (summary.post) status = summary.post->error.value_or("HTTP " + std::to_string(summary.post->status));
  return i18n::t("collector.cycle_summary", {{"time", summary.time},
                                             {"read", summary.machines_read},
                                             {"online", summary.machines_online},
                                             {"bytes", summary.post ? summary.post->bytes : 0},
                                             {"status", status}});
}

std::string send_failure_line(std::string_view error) {
  return i18n::t("collector.send_failed", {{"error", std::string(error)}});
}

awaitable<Json> poll_all(const Json& miners) {
  std::vector<awaitable<Json>> tasks;
  tasks.reserve(miners.size());
  for (const Json& entry : miners) tasks.push_back(miners::poll_miner(entry));
  auto fallback = [&miners](std::size_t i) {
    auto t = miners::entry_target(miners[i]);
    return miners::offline_record(t.name, t.ip, t.port, t.type, "Falha interna ao ler a máquina");
  };
  std::vector<Json> records = co_await gather<Json>(std::move(tasks), fallback);
  Json out = Json::array();
  for (auto& r : records) out.push_back(std::move(r));
  co_return out;
}

awaitable<void> run(Json config, CycleObserver on_cycle, RunOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const HttpHeaders headers = to_http_headers(cycle_headers(config));
  const int interval = poll_interval(config);
  const std::string api_url = text_of(config.value("api_url", Json()));
  const std::string token = text_of(config.value("agent_token", Json()));
  const std::string config_url = config_url_from_api_url(api_url);
  const std::string commands_url = commands_url_from_api_url(api_url);
  const std::string firmware_url = firmware_url_from_api_url(api_url);
  Json miners = config.contains("miners") && config["miners"].is_array() ? config["miners"] : Json::array();

  auto state = std::make_shared<TunnelState>();
  state->token = token;
  state->miners = share_miners(miners);
  state->version = AGENT_VERSION;
  StopOnExit stop_on_exit{state};

  HttpClient client(ex, cloud_http_options(CLOUD_TIMEOUT_S));

  asio::co_spawn(ex, relay_task(state, [](const std::string& message) { say(message); }), asio::detached);

  for (int cycle = 1; options.max_cycles == 0 || cycle <= options.max_cycles; ++cycle) {
    if (auto fetched = co_await fetch_remote_miners(client, config_url, headers, state.get(), token)) {
      miners = std::move(*fetched);
    }
    co_await handle_pending_command(client, commands_url, headers, firmware_url, token);

    Json records = Json::array();
    CycleSummary summary;
    if (!miners.empty()) {
      Json table = co_await miners::neighbor_table();
      miners = miners::refresh_ips(std::move(miners), table);
      records = co_await poll_all(miners);
      records = miners::attach_macs(std::move(records), table);
      // The records go into the report for the dump and come back out: no copy of them.
      Json report = make_metrics_report(std::move(records));
      summary.post = co_await post_metrics(client, api_url, headers, report_text(report), token);
      records = std::move(report["metrics"]);
      // A cloud that refuses every report must not look like a healthy console.
      if (summary.post->error) say(send_failure_line(*summary.post->error));
    }
    summary.time = local_clock_text();
    summary.machines_read = records.size();
    summary.machines_online = count_online(records);
    if (options.verbose) say(summary_line(summary));
    if (options.on_summary) options.on_summary(summary);
    if (on_cycle) on_cycle(miners, records, summary.post ? summary.post->error : std::nullopt);
    free_json(records);
    if (options.max_cycles != 0 && cycle == options.max_cycles) break;
    co_await pause_for(options.pause.value_or(std::chrono::seconds(interval)));
  }
}

}  // namespace korvane::service
