#include "service/collector.hpp"

#include "core/values.hpp"
#include "i18n/i18n.hpp"
#include "miners/neighbors.hpp"
#include "service/commands.hpp"
#include "service/config.hpp"
#include "tunnel/tunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdlib>
#include <set>
#include <cxxabi.h>
#include <ctime>
#include <map>
#include <thread>
#include <typeinfo>

namespace korvane::service {

// ---- event queue -------------------------------------------------------------------

void EventQueue::push(UiEvent event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  arrived_.notify_all();
}

std::vector<UiEvent> EventQueue::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<UiEvent> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

std::optional<UiEvent> EventQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  UiEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::optional<UiEvent> EventQueue::pop_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, timeout, [this] { return !events_.empty(); })) return std::nullopt;
  UiEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// ---- merge rules -------------------------------------------------------------------

namespace {

bool is_mock_entry(const Json& entry) {
  const Json& flag = member(entry, "is_mock");
  return flag.is_boolean() ? flag.get<bool>() : !is_empty(flag) && !flag.is_null();
}

std::string key_text(const Json& entry, std::string_view key) { return text_of(member(entry, key)); }

struct NameLookups {
  std::map<std::string, Json> by_id;
  std::map<std::string, Json> by_mac;
  std::map<std::string, Json> by_ip;

  explicit NameLookups(const Json& remote) {
    for (const Json& entry : remote) {
      const Json& name = member(entry, "name");
      if (auto id = key_text(entry, "id"); !id.empty()) by_id[id] = name;
      if (auto mac = lower(key_text(entry, "mac")); !mac.empty()) by_mac[mac] = name;
      if (auto ip = key_text(entry, "ip"); !ip.empty()) by_ip[ip] = name;
    }
  }

  // The first non-empty name found by id, then MAC, then IP.
  std::optional<Json> name_for(const Json& entry) const {
    const std::pair<const std::map<std::string, Json>*, std::string> lookups[] = {
        {&by_id, key_text(entry, "id")}, {&by_mac, lower(key_text(entry, "mac"))}, {&by_ip, key_text(entry, "ip")}};
    for (const auto& [table, key] : lookups) {
      if (key.empty()) continue;
      if (auto found = table->find(key); found != table->end() && !is_empty(found->second)) return found->second;
    }
    return std::nullopt;
  }
};

}  // namespace

Json drop_mock_entries(const Json& miners) {
  Json out = Json::array();
  if (!miners.is_array()) return out;
  for (const Json& entry : miners)
    if (!is_mock_entry(entry)) out.push_back(entry);
  return out;
}

Json merge_remote_miners(Json local, const Json& remote) {
  if (!local.is_array()) local = Json::array();
  const NameLookups lookups(remote);
  std::set<std::string> known_ips;
  for (Json& entry : local) {
    if (!entry.is_object()) continue;
    if (auto name = lookups.name_for(entry)) entry["name"] = *name;
    if (auto ip = key_text(entry, "ip"); !ip.empty()) known_ips.insert(ip);
  }
  for (const Json& entry : remote) {
    const std::string ip = key_text(entry, "ip");
    if (!ip.empty() && known_ips.count(ip) == 0) local.push_back(entry);
  }
  return local;
}

Json apply_renames(Json local, const Json& renames) {
  if (!renames.is_object() || !local.is_array()) return local;
  for (Json& entry : local) {
    if (!entry.is_object()) continue;
    const Json& name = member(renames, key_text(entry, "ip"));
    if (name.is_string() && !name.get<std::string>().empty()) entry["name"] = name;
  }
  return local;
}

std::string describe_failure(const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string kind = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  if (auto colons = kind.rfind("::"); colons != std::string::npos) kind = kind.substr(colons + 2);
  return kind + "('" + failure.what() + "')";
}

// ---- the collector thread ------------------------------------------------------------

struct Collector::Shared {
  std::shared_ptr<EventQueue> ui_events;
  Json config;
  CollectorTimings timings;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> finished{false};

  mutable std::mutex mutex;  // guards the fields below
  // Replaced whole on every change, never changed in place: the relay reads it every
  // second without a copy.
  MinerList miners = share_miners(Json::array());
  bool remote_enabled = false;
  std::string remote_relay_url;

  std::string token() const { return text_of(member(config, "agent_token")); }

  MinerList miners_now() const {
    std::lock_guard lock(mutex);
    return miners;
  }
  void replace_miners(Json next) {
    MinerList shared = share_miners(std::move(next));
    std::lock_guard lock(mutex);
    miners = std::move(shared);
  }

  TunnelState tunnel_state() const {
    std::lock_guard lock(mutex);
    TunnelState state;
    state.enabled = remote_enabled;
    state.relay_url = remote_relay_url;
    state.token = token();
    state.miners = miners;
    state.stopped = stop_requested.load();
    state.version = std::string(AGENT_VERSION);
    return state;
  }

  void put(Json event) { ui_events->push(std::move(event)); }
  void put_status(const std::string& message) { put(Json{{"type", "status"}, {"message", message}}); }
  void put_server_error(const std::string& key, const std::string& error) {
    put(Json{{"type", "server_error"},
             {"error", error},
             {"server_online", false},
             {"message", i18n::t(key, {{"error", error}})}});
  }
};

namespace {

using SharedState = Collector::Shared;

std::atomic<std::size_t> collector_threads{0};

HttpHeaders request_headers(const Json& config) {
  HttpHeaders out;
  for (const auto& [name, value] : cycle_headers(config)) out.push_back({name, value});
  return out;
}

awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Config sync: merges the cloud's list into the collector's and reports it. A success
// status whose body is not an object is thrown (the loop instance ends).
awaitable<void> sync_config(SharedState& shared, HttpClient& client, std::string config_url, HttpHeaders headers) {
  std::string failure;
  std::optional<HttpResponse> response;
  try {
    response = co_await client.get(config_url, headers);
    if (!response->ok()) failure = "HTTP " + std::to_string(response->status);
  } catch (const HttpError& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    shared.put_server_error("collector.sync_failed", redact(failure, shared.token()));
    co_return;
  }
  auto farm = parse_json(response->body);
  if (!farm || !farm->is_object()) throw std::runtime_error("resposta da nuvem não é um objeto JSON");

  const Json remote = drop_mock_entries(member(*farm, "miners"));
  const Json& relay_url = member(*farm, "remote_relay_url");
  MinerList merged;
  {
    std::lock_guard lock(shared.mutex);
    shared.remote_enabled = !is_empty(member(*farm, "remote_access_enabled"));
    shared.remote_relay_url = is_empty(relay_url) ? std::string() : text_of(relay_url);
    merged = share_miners(merge_remote_miners(*shared.miners, remote));
    shared.miners = merged;
  }
  const Json& farm_name = member(*farm, "farm_name");
  shared.put(Json{{"type", "miners_updated"},
                  {"miners", *merged},
                  {"farm_name", is_empty(farm_name) ? std::string() : text_of(farm_name)},
                  {"server_online", true}});
}

// Readings and report: every machine at once, the report posted, renames applied.
awaitable<void> read_and_report(SharedState& shared, HttpClient& client, std::string api_url, HttpHeaders headers) {
  Json miners = *shared.miners_now();
  if (miners.empty()) {
    shared.put_status(i18n::t("collector.no_miners"));
    co_return;
  }
  Json table = co_await miners::neighbor_table();
  miners = miners::refresh_ips(std::move(miners), table);
  shared.replace_miners(miners);
  Json records = co_await poll_all(miners);
  records = miners::attach_macs(std::move(records), table);

  const std::size_t count = records.size();
  // The records go into the report for the post and come back out: no copy of them.
  Json report = make_metrics_report(std::move(records));
  std::string failure;
  std::optional<HttpResponse> response;
  try {
    response = co_await client.post_json_text(api_url, report_text(report), headers);
    if (!response->ok()) failure = "HTTP " + std::to_string(response->status);
  } catch (const HttpError& e) {
    failure = e.what();
  }
  records = std::move(report["metrics"]);
  if (!failure.empty()) {
    shared.put_server_error("collector.send_failed", redact(failure, shared.token()));
    co_return;
  }
  const std::string sent_at = local_clock_text();
  if (auto body = parse_json(response->body)) {
    std::lock_guard lock(shared.mutex);
    shared.miners = share_miners(apply_renames(*shared.miners, member(*body, "renames")));
  }
  shared.put(Json{{"type", "metrics"},
                  {"metrics", std::move(records)},
                  {"message", i18n::t("collector.sent_at", {{"time", sent_at}, {"count", count}})},
                  {"server_online", true}});
}

// One loop instance: cycles until the stop flag is seen; throws what the cycle does not
// handle.
awaitable<void> collector_loop(std::shared_ptr<SharedState> shared) {
  auto ex = co_await asio::this_coro::executor;
  const Json& config = shared->config;
  const HttpHeaders headers = request_headers(config);
  const std::string api_url = text_of(member(config, "api_url"));
  const std::string config_url = config_url_from_api_url(api_url);
  const std::string commands_url = commands_url_from_api_url(api_url);
  const Json& interval = member(config, "poll_interval_seconds");
  const long long pause_s = is_empty(interval) ? DEFAULT_POLL_INTERVAL : trunc_int(number_or(interval, DEFAULT_POLL_INTERVAL));

  HttpOptions http_options;
  http_options.timeout_s = 15.0;
  http_options.follow_redirects = false;
  http_options.verify_tls = true;
  HttpClient client(ex, http_options);

  while (!shared->stop_requested) {
    co_await sync_config(*shared, client, config_url, headers);
    co_await process_command(client, commands_url, headers, std::string(), shared->token(), WINDOW_COMMAND_STEP);
    co_await read_and_report(*shared, client, api_url, headers);
    for (long long slept = 0; slept < pause_s && !shared->stop_requested; ++slept) co_await sleep_for(shared->timings.tick);
  }
}

// Runs one loop instance with its relay task on a fresh event loop. Returns the failure
// text when the instance failed, nullopt when it ended on the stop flag.
std::optional<std::string> run_loop_instance(const std::shared_ptr<SharedState>& shared) {
  std::optional<std::string> failure;
  bool done = false;
  // Declared before the event loop so that the loop (and the coroutine frames it still
  // holds) goes first.
  tunnel::Tunnel relay([shared] { return shared->tunnel_state(); },
                       [shared](const std::string& state, const std::string& message) {
                         shared->put(Json{{"type", "tunnel"}, {"state", state}, {"message", message}});
                       },
                       {}, [shared] { return shared->stop_requested.load(); });
  asio::io_context io(ONE_THREAD_LOOP);
  asio::co_spawn(io, relay.run(), asio::detached);
  asio::co_spawn(io, collector_loop(shared), [&](std::exception_ptr error) {
    done = true;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        failure = describe_failure(e);
      } catch (...) {
        failure = "unknown('')";
      }
    }
    io.stop();  // leaving cancels the relay task with the rest of the loop
  });
  io.run();
  if (!done && !failure) failure = "runtime_error('o ciclo terminou sem concluir')";
  return failure;
}

void collector_thread(std::shared_ptr<SharedState> shared) {
  while (!shared->stop_requested) {
    auto failure = run_loop_instance(shared);
    if (!failure) break;
    shared->put_status(i18n::t("collector.restarted_after_error", {{"error", redact(*failure, shared->token())}}));
    const auto until = std::chrono::steady_clock::now() + shared->timings.restart_wait;
    while (!shared->stop_requested && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min(shared->timings.tick, std::chrono::milliseconds(100)));
  }
  shared->finished = true;
  --collector_threads;  // counted by start()
}

}  // namespace

Collector::Collector(std::shared_ptr<EventQueue> ui_events, Json config, Json miners, CollectorTimings timings)
    : shared_(std::make_shared<Shared>()) {
  shared_->ui_events = std::move(ui_events);
  shared_->config = std::move(config);
  shared_->timings = timings;
  shared_->miners = share_miners(std::move(miners));
}

Collector::~Collector() { stop(); }

void Collector::start() {
  if (started_) return;
  started_ = true;
  ++collector_threads;
  // The thread owns a share of the state and does not keep the process alive.
  std::thread(collector_thread, shared_).detach();
}

void Collector::stop() { shared_->stop_requested = true; }

void Collector::set_miners(Json miners) { shared_->replace_miners(std::move(miners)); }

TunnelState Collector::tunnel_state() const { return shared_->tunnel_state(); }

bool Collector::finished() const { return shared_->finished; }

std::size_t running_collectors() { return collector_threads.load(); }

}  // namespace korvane::service
