#include "miners/poll.hpp"

#include "core/values.hpp"
#include "miners/readers.hpp"
#include "miners/record.hpp"
#include "miners/stages.hpp"

#include <cmath>
#include <stdexcept>

namespace korvane::miners {
namespace {

// Port rule: missing/null/empty/zero -> 4028; a whole number 1..65535 is used; anything
// else is reported on the machine's record rather than guessed.
int entry_port(const Json& v, std::string& error) {
  if (is_empty(v)) return DEFAULT_API_PORT;
  Json n = to_number(v, Json());
  if (n.is_null() || !n.is_number()) {
    error = "Porta inválida: " + text_of(v);
    return DEFAULT_API_PORT;
  }
  double d = n.get<double>();
  if (!std::isfinite(d) || d < 1 || d > 65535) {
    error = "Porta inválida: " + text_of(v);
    return DEFAULT_API_PORT;
  }
  return static_cast<int>(d);
}

awaitable<Json> antminer_route(const Json& entry, const EntryTarget& t) {
  if (auto vnish = co_await vnish_stage(t.name, t.ip, t.port)) co_return std::move(*vnish);

  Json summary = co_await api_call(t.ip, DEFAULT_API_PORT, "summary");
  if (is_empty(summary)) {
    if (auto web = co_await antminer_web_stage(t.name, t.ip)) co_return std::move(*web);
    co_return no_answer(entry, t, NO_ANSWER_ANTMINER);
  }
  Json version = co_await api_call(t.ip, DEFAULT_API_PORT, "version");
  Json pools = co_await api_call(t.ip, DEFAULT_API_PORT, "pools");
  if (braiins::is_braiins(version)) {
    co_return co_await braiins::braiins_route(t.name, t.ip, std::move(summary), std::move(pools));
  }
  Json stats = co_await api_call(t.ip, DEFAULT_API_PORT, "stats");
  co_return parse_antminer_stock(t.name, t.ip, DEFAULT_API_PORT, summary, stats, pools);
}

awaitable<Json> whatsminer_route(const Json& entry, const EntryTarget& t) {
  Json summary = co_await api_call(t.ip, t.port, "summary");
  if (is_empty(summary)) {
    if (auto v3 = co_await whatsminer_v3_stage(t.name, t.ip)) co_return std::move(*v3);
    co_return no_answer(entry, t, NO_ANSWER_SOCKET);
  }
  Json pools = co_await api_call(t.ip, t.port, "pools");
  Json devs = co_await api_call(t.ip, t.port, "devs");
  Json version = co_await api_call(t.ip, t.port, "version");
  co_return parse_whatsminer(t.name, t.ip, t.port, summary, pools, devs, version);
}

awaitable<Json> avalon_route(const Json& entry, const EntryTarget& t) {
  Json summary = co_await api_call(t.ip, t.port, "summary");
  if (is_empty(summary)) co_return no_answer(entry, t, NO_ANSWER_SOCKET);
  Json stats = co_await api_call(t.ip, t.port, "stats");
  Json pools = co_await api_call(t.ip, t.port, "pools");
  co_return parse_avalon(t.name, t.ip, t.port, summary, stats, pools);
}

awaitable<Json> dispatch(const Json& entry, const EntryTarget& t) {
  if (!t.port_error.empty()) co_return offline_record(t.name, t.ip, t.port, t.type, t.port_error);
  if (t.type == "antminer") co_return co_await antminer_route(entry, t);
  if (t.type == "whatsminer") co_return co_await whatsminer_route(entry, t);
  if (t.type == "avalon") co_return co_await avalon_route(entry, t);
  co_return offline_record(t.name, t.ip, t.port, t.type, "Tipo desconhecido: " + t.type);
}

}  // namespace

EntryTarget entry_target(const Json& entry) {
  EntryTarget t;
  t.ip = trim(text_of(member(entry, "ip")));
  const Json& name = member(entry, "name");
  t.name = !is_empty(name) ? text_of(name) : (!t.ip.empty() ? t.ip : std::string("ASIC"));
  t.port = entry_port(member(entry, "port"), t.port_error);
  const Json& type = member(entry, "type");
  t.type = lower(is_empty(type) ? std::string("antminer") : text_of(type));
  return t;
}

Json no_answer(const Json& entry, const EntryTarget& t, const std::string& text) {
  bool carries_reading = !is_empty(member(entry, "hashrate_ths")) ||
                         (!is_empty(member(entry, "online")) && is_empty(member(entry, "error")));
  if (carries_reading && entry.is_object()) return entry;
  return offline_record(t.name, t.ip, t.port, t.type, text);
}

awaitable<Json> read_machine(Json entry) {
  EntryTarget t = entry_target(entry);
  std::string failure;
  try {
    co_return co_await dispatch(entry, t);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return offline_record(t.name, t.ip, t.port, t.type, failure);
}

awaitable<Json> poll_miner(Json entry) {
  Json record = co_await read_machine(entry);
  std::string mac = normalize_mac(member(entry, "mac"));
  if (!mac.empty() && record.is_object() && is_empty(member(record, "mac"))) record["mac"] = mac;
  if (auto chips = co_await chips::read_chips(entry, record)) record["chips"] = std::move(*chips);
  co_return record;
}

}  // namespace korvane::miners
