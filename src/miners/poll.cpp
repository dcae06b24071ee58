#include "miners/poll.hpp"

#include "core/values.hpp"
#include "miners/readers.hpp"
#include "miners/record.hpp"
#include "miners/stages.hpp"

#include <cmath>
#include <cstdio>
#include <initializer_list>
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

// One socket command of a route, ended by the machine's deadline; with keep_row_member,
// only the members of the reply's rows that the route's readers read are built.
awaitable<Json> ask(const EntryTarget& t, int port, std::string command, RowMemberFilter keep_row_member = nullptr) {
  return api_call(t.ip, port, std::move(command), SOCKET_TIMEOUT, t.deadline, keep_row_member);
}

// Frees the replies a record was read from at once, rather than with the coroutine frame
// (see free_json).
void free_replies(std::initializer_list<Json*> replies) {
  for (Json* reply : replies) free_json(*reply);
}

// The Antminer routes always read the standard ports (80 for VNish, 4028 for the socket
// API), so the entry's port plays no part in reading them.
awaitable<Json> antminer_route(const Json& entry, const EntryTarget& t) {
  if (auto vnish = co_await vnish_stage(t.name, t.ip, t.port, t.deadline)) co_return std::move(*vnish);

  Json summary = co_await ask(t, DEFAULT_API_PORT, "summary");
  if (is_empty(summary)) {
    if (auto web = co_await antminer_web_stage(t.name, t.ip, t.deadline)) co_return std::move(*web);
    co_return no_answer(entry, t, NO_ANSWER_ANTMINER);
  }
  Json version = co_await ask(t, DEFAULT_API_PORT, "version", braiins::is_read_braiins_version_member);
  Json pools = co_await ask(t, DEFAULT_API_PORT, "pools", is_read_pools_member);
  if (braiins::is_braiins(version)) {
    co_return co_await braiins::braiins_route(t.name, t.ip, std::move(summary), std::move(pools), t.deadline);
  }
  Json stats = co_await ask(t, DEFAULT_API_PORT, "stats", is_read_antminer_stats_member);
  Json record = parse_antminer_stock(t.name, t.ip, DEFAULT_API_PORT, summary, stats, pools);
  free_replies({&summary, &version, &pools, &stats});
  co_return record;
}

awaitable<Json> whatsminer_route(const Json& entry, const EntryTarget& t) {
  Json summary = co_await ask(t, t.port, "summary");
  if (is_empty(summary)) {
    if (auto v3 = co_await whatsminer_v3_stage(t.name, t.ip, t.deadline)) co_return std::move(*v3);
    co_return no_answer(entry, t, NO_ANSWER_SOCKET);
  }
  Json pools = co_await ask(t, t.port, "pools", is_read_pools_member);
  Json devs = co_await ask(t, t.port, "devs", is_read_devs_member);
  Json version = co_await ask(t, t.port, "version");
  Json record = parse_whatsminer(t.name, t.ip, t.port, summary, pools, devs, version);
  free_replies({&summary, &pools, &devs, &version});
  co_return record;
}

awaitable<Json> avalon_route(const Json& entry, const EntryTarget& t) {
  Json summary = co_await ask(t, t.port, "summary");
  if (is_empty(summary)) co_return no_answer(entry, t, NO_ANSWER_SOCKET);
  Json stats = co_await ask(t, t.port, "stats", is_read_avalon_stats_member);
  Json pools = co_await ask(t, t.port, "pools", is_read_pools_member);
  Json record = parse_avalon(t.name, t.ip, t.port, summary, stats, pools);
  free_replies({&summary, &stats, &pools});
  co_return record;
}

awaitable<Json> dispatch(const Json& entry, const EntryTarget& t) {
  if (t.type == "antminer") co_return co_await antminer_route(entry, t);
  if (t.type != "whatsminer" && t.type != "avalon")
    co_return offline_record(t.name, t.ip, t.port, t.type, "Tipo desconhecido: " + t.type);
  if (!t.port_error.empty()) co_return offline_record(t.name, t.ip, t.port, t.type, t.port_error);
  if (t.type == "whatsminer") co_return co_await whatsminer_route(entry, t);
  co_return co_await avalon_route(entry, t);
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

std::string timed_out_text(double deadline_s) { return "Tempo de leitura esgotado (" + seconds_text(deadline_s) + " s)"; }

EntryTarget entry_target(const Json& entry, Deadline deadline) {
  EntryTarget t;
  t.deadline = deadline;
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

namespace {

// read_machine of an entry that outlives the reading.
awaitable<Json> read_entry(const Json& entry, Deadline deadline) {
  EntryTarget t = entry_target(entry, deadline);
  std::string failure;
  try {
    co_return co_await dispatch(entry, t);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return offline_record(t.name, t.ip, t.port, t.type, failure);
}

}  // namespace

awaitable<Json> read_machine(Json entry, Deadline deadline) { co_return co_await read_entry(entry, deadline); }

awaitable<Json> poll_miner(Json entry, double deadline_s) {
  const Deadline deadline = deadline_after(deadline_s);
  Json record = co_await read_entry(entry, deadline);
  // A reading cut short by the deadline is incomplete, whatever the reader made of it.
  if (has_passed(deadline)) record = no_answer(entry, entry_target(entry, deadline), timed_out_text(deadline_s));
  std::string mac = normalize_mac(member(entry, "mac"));
  if (!mac.empty() && record.is_object() && is_empty(member(record, "mac"))) record["mac"] = mac;
  // The snapshot is read within what is left of the deadline; a reading is never lost to a
  // slow chip panel, it is only posted without its snapshot.
  if (!has_passed(deadline)) {
    if (auto chips = co_await chips::read_chips(entry, record, deadline); chips && !has_passed(deadline))
      record["chips"] = std::move(*chips);
  }
  co_return record;
}

}  // namespace korvane::miners
