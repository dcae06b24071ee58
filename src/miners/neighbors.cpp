#include "miners/neighbors.hpp"

#include "core/values.hpp"
#include "platform/platform.hpp"
#include "platform/run_command.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <re2/re2.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <iterator>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace korvane::miners {
namespace {

RE2::Options byte_options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& mac_re() {
  static const RE2 re("((?:[0-9a-fA-F]{2}[:-]){5}[0-9a-fA-F]{2})", byte_options());
  return re;
}

const RE2& ipv4_re() {
  static const RE2 re(R"(\b((?:\d{1,3}\.){3}\d{1,3})\b)", byte_options());
  return re;
}

bool excluded_mac(const std::string& mac) {
  return mac == "ff:ff:ff:ff:ff:ff" || mac == "00:00:00:00:00:00";
}

// Length of the line break starting at text[i] (0 when none): \n, \r, \r\n, \v, \f, the
// separators \x1c-\x1e and U+0085, U+2028, U+2029 in UTF-8.
std::size_t line_break_at(std::string_view text, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == '\r') return (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) return 1;
  if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
  if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9))
    return 3;
  return 0;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t br = line_break_at(text, i);
    if (br == 0) {
      ++i;
      continue;
    }
    f(text.substr(start, i - start));
    i += br;
    start = i;
  }
  if (start < text.size()) f(text.substr(start));
}

// The table as a lookup map (the JSON object's own find is a linear search).
std::unordered_map<std::string, std::string> lookup_of(const Json& table) {
  std::unordered_map<std::string, std::string> out;
  if (!table.is_object()) return out;
  for (auto it = table.begin(); it != table.end(); ++it)
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

bool is_online(const Json& record) { return record.is_object() && !is_empty(member(record, "online")); }

asio::thread_pool& neighbor_workers() {
  static asio::thread_pool pool(2);
  return pool;
}

// Keeps an event loop from being destroyed while a table read started on it still runs on a
// worker: the loop's shutdown waits until every such read has handed its result back (the
// read itself is bounded by its command's time limit). Without it, a loop that ended
// during a read would be reached by the worker after it was freed.
class ReadsInFlight : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ReadsInFlight(asio::execution_context& context) : asio::execution_context::service(context) {}

  void begin() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    idle_.notify_all();
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  int count_ = 0;
};

// Runs the blocking read on a worker thread and resumes the awaiting coroutine on its own
// executor with the table.
awaitable<Json> read_on_worker() {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Json)>(
      [](auto handler) {
        auto caller = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto& reads = asio::use_service<ReadsInFlight>(asio::query(caller, asio::execution::context));
        reads.begin();
        asio::post(neighbor_workers(), [handler = std::move(handler), caller = std::optional(std::move(caller)),
                                        &reads]() mutable {
          Json table = Json::object();
          try {
            table = neighbor_table_sync();
          } catch (...) {
            table = Json::object();
          }
          asio::dispatch(*caller, [handler = std::move(handler), table = std::move(table)]() mutable {
            std::move(handler)(std::move(table));
          });
          caller.reset();  // its hold on the loop ends before the loop may go
          reads.end();
        });
      },
      asio::use_awaitable);
}

}  // namespace

Json parse_neighbor_macs(std::string_view text) {
  Json table = Json::object();
  for_each_line(text, [&](std::string_view line) {
    re2::StringPiece piece(line.data(), line.size());
    re2::StringPiece mac_text, ip_text;
    if (!RE2::PartialMatch(piece, mac_re(), &mac_text)) return;
    if (!RE2::PartialMatch(piece, ipv4_re(), &ip_text)) return;
    std::string mac = normalize_mac(Json(std::string(mac_text.data(), mac_text.size())));
    if (mac.empty() || excluded_mac(mac)) return;
    table[std::string(ip_text.data(), ip_text.size())] = mac;
  });
  return table;
}

std::string proc_net_arp_text() {
  try {
    std::ifstream in("/proc/net/arp", std::ios::binary);
    if (!in) return "";
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return "";
    return text;
  } catch (...) {
    return "";
  }
}

NeighborSources system_neighbor_sources() {
  NeighborSources s;
  s.windows = platform::is_windows();
  s.proc_net_arp = proc_net_arp_text;
  s.on_path = [](const std::string& program) { return platform::find_on_path(program).has_value(); };
  s.run = platform::run_command;
  return s;
}

Json neighbor_table_sync(const NeighborSources& sources) {
  std::string program = "arp";
  std::vector<std::string> args{"-a"};
  if (!sources.windows) {
    std::string text = sources.proc_net_arp ? sources.proc_net_arp() : std::string();
    if (!text.empty()) {
      Json table = parse_neighbor_macs(text);
      if (!table.empty()) return table;
    }
    if (sources.on_path && sources.on_path("ip")) {
      program = "ip";
      args = {"neigh", "show"};
    }
  }
  if (!sources.run) return Json::object();
  std::optional<std::string> output = sources.run(program, args, NEIGHBOR_TIMEOUT);
  if (!output) return Json::object();
  return parse_neighbor_macs(*output);
}

namespace {

struct SourcesInForce {
  std::mutex mutex;
  std::optional<NeighborSources> replaced;
};

SourcesInForce& sources_in_force() {
  static SourcesInForce s;
  return s;
}

NeighborSources current_sources() {
  auto& s = sources_in_force();
  std::lock_guard lock(s.mutex);
  return s.replaced ? *s.replaced : system_neighbor_sources();
}

}  // namespace

void set_neighbor_sources(NeighborSources sources) {
  auto& s = sources_in_force();
  std::lock_guard lock(s.mutex);
  s.replaced = std::move(sources);
}

void reset_neighbor_sources() {
  auto& s = sources_in_force();
  std::lock_guard lock(s.mutex);
  s.replaced.reset();
}

Json neighbor_table_sync() { return neighbor_table_sync(current_sources()); }

awaitable<Json> neighbor_table() {
  try {
    co_return co_await read_on_worker();
  } catch (...) {
    co_return Json::object();
  }
}

Json macs_for(const Json& ips, const Json& table) {
  Json out = Json::object();
  std::unordered_set<std::string> wanted;
  if (ips.is_array())
    for (const auto& ip : ips)
      if (!is_empty(ip)) wanted.insert(text_of(ip));
  if (wanted.empty() || !table.is_object()) return out;
  for (auto it = table.begin(); it != table.end(); ++it)
    if (wanted.count(it.key())) out[it.key()] = it.value();
  return out;
}

namespace {
bool wants_any(const Json& ips) {
  if (!ips.is_array()) return false;
  for (const auto& ip : ips)
    if (!is_empty(ip)) return true;
  return false;
}
}  // namespace

awaitable<Json> macs_for(Json ips) {
  if (!wants_any(ips)) co_return Json::object();
  Json table = co_await neighbor_table();
  co_return macs_for(ips, table);
}

Json refresh_ips(Json miners, const Json& table) {
  if (!miners.is_array()) return miners;
  std::unordered_map<std::string, std::string> address_of_mac;
  if (table.is_object())
    for (auto it = table.begin(); it != table.end(); ++it)
      if (it.value().is_string()) address_of_mac.emplace(it.value().get<std::string>(), it.key());
  if (address_of_mac.empty()) return miners;

  for (Json& entry : miners) {
    std::string mac = normalize_mac(member(entry, "mac"));
    auto found = mac.empty() ? address_of_mac.end() : address_of_mac.find(mac);
    if (found != address_of_mac.end() && found->second != text_of(member(entry, "ip"))) entry["ip"] = found->second;
  }
  return miners;
}

awaitable<Json> refresh_ips(Json miners) {
  if (!miners.is_array() || miners.empty()) co_return miners;
  Json table = co_await neighbor_table();
  co_return refresh_ips(std::move(miners), table);
}

namespace {

// Addresses of the online records, the ones attach_macs looks up.
Json online_ips(const Json& records) {
  Json ips = Json::array();
  if (records.is_array())
    for (const auto& record : records)
      if (is_online(record) && !is_empty(member(record, "ip"))) ips.push_back(member(record, "ip"));
  return ips;
}

// Gives every online record whose address is in `macs` that MAC.
Json apply_macs(Json records, const Json& macs) {
  if (!records.is_array()) return records;
  auto lookup = lookup_of(macs);
  for (auto& record : records) {
    if (!is_online(record)) continue;
    auto found = lookup.find(text_of(member(record, "ip")));
    if (found != lookup.end()) record["mac"] = found->second;
  }
  return records;
}

}  // namespace

Json attach_macs(Json records, const Json& table) {
  Json macs = macs_for(online_ips(records), table);
  return apply_macs(std::move(records), macs);
}

awaitable<Json> attach_macs(Json records) {
  Json macs = co_await macs_for(online_ips(records));
  co_return apply_macs(std::move(records), macs);
}

Json fill_macs(Json devices, const Json& table) {
  if (!devices.is_array()) return devices;
  auto macs = lookup_of(table);
  for (auto& device : devices) {
    if (!device.is_object()) continue;
    auto found = macs.find(text_of(member(device, "ip")));
    if (found != macs.end()) device["mac"] = found->second;
  }
  return devices;
}

Json fill_macs(Json devices) {
  Json table = Json::object();
  try {
    table = neighbor_table_sync();
  } catch (...) {
    table = Json::object();
  }
  return fill_macs(std::move(devices), table);
}

}  // namespace korvane::miners
