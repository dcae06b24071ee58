// One full collection cycle (config fetch, readings of every machine at once, metrics POST)
// against korvane-minersim and korvane-devcloud running as separate processes, so that the
// CPU time and peak RSS measured here are the agent's own. With two CPUs or more, the agent
// (and the floor) run on one CPU and those processes on another (see SeparateCpus).
//
//   korvane-bench --benchmark_filter='^Cycle/answer/1000/'
//
//   korvane-bench --benchmark_filter='^Cycle/mixed/1000/'   (all five families, chips read)
//
// Two cycles run back to back (one for hang): the first, in which every chip snapshot is
// due, is the one timed; the second is a later cycle, in which none is due yet.
// answer/N also runs the Asio reference (the same later-cycle exchanges made by bare Asio
// coroutines) before and after: asio_reference_us_per_machine_later and
// asio_reference_floor_ratio_later (its CPU against the floor's), asio_reference_replies.
// Counters: wall_s (the first cycle), cpu_us_per_machine (user + system CPU of this process
// during it, divided by N), user_us_per_machine (its user-space part), floor_us_per_machine
// and floor_user_us_per_machine (the same for the floor), for answer/N
// cpu_us_per_machine_later and user_us_per_machine_later (the same for the later cycle,
// whose heap is already warm),
// floor_us_per_machine_later and agent_floor_ratio_later (against a floor without the chip
// page, which a later cycle does not read), faults_per_machine and faults_per_machine_later
// (the process's minor page faults in each cycle, divided by N: the heap grows to its size
// in the first cycle), cpu_s, peak_rss_mb (of
// this process so far: run one case per process, as scripts/bench does), online (machines
// read), with_chips (records carrying a chip snapshot), body_bytes_first and
// body_bytes_later (the metrics POST's body in each cycle), record_bytes_first and
// record_bytes_later (body per machine) and, for mixed, <family>_bytes_first and
// <family>_bytes_later (the mean size of one record of that family).
#include "bench_support.hpp"
#include "asio_reference.hpp"
#include "floor_client.hpp"
#include "platform/platform.hpp"
#include "braiins/braiins.hpp"
#include "core/net.hpp"
#include "core/settings.hpp"
#include "service/cycle.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using korvane::Json;
using korvane::bench::bin_dir;
using korvane::bench::Child;
using korvane::bench::SeparateCpus;
using korvane::bench::wait_for_file;

constexpr const char* TOKEN = "bench-farm-token";
constexpr int CLOUD_PORT = 3981;

bool wait_for_port(int port, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

double user_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return user_cpu_seconds() + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_minflt);
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

// The machines' addresses as korvane-minersim --count lays them out (last octets 0 and 255 skipped).
Json machine_list(int n, const std::string& base3) {
  Json miners = Json::array();
  int a = 0, b = 0, c = 1;
  std::sscanf(base3.c_str(), "127.%d.%d.%d", &a, &b, &c);
  for (int i = 0; i < n; ++i) {
    if (c == 255) {
      c = 1;
      if (++b == 256) b = 0, ++a;
    }
    std::string ip = "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
    miners.push_back(Json{{"name", "m" + std::to_string(i)}, {"ip", ip}, {"type", "antminer"}});
    ++c;
  }
  return miners;
}

// The five firmware families in turn: stock, VNish and Braiins OS Antminers, Whatsminers
// (with their LuCI panel) and Avalons. Every machine answers, and each has chips to read.
constexpr const char* MIXED = "mixed";
constexpr const char* FAMILIES[] = {"stock", "vnish", "braiins", "whatsminer", "avalon"};

Json mixed_scenario(Json& miners) {
  static const Json families[] = {
      Json{{"type", "antminer"}},
      Json{{"type", "antminer"}, {"firmware", "vnish"}, {"model", "Antminer S19 XP"}},
      Json{{"type", "antminer"}, {"firmware", "braiins"}},
      Json{{"type", "whatsminer"}, {"model", "WhatsMiner M30S+"}},
      Json{{"type", "avalon"}},
  };
  Json machines = Json::array();
  for (std::size_t i = 0; i < miners.size(); ++i) {
    Json m = families[i % 5];
    m["ip"] = miners[i]["ip"];
    miners[i]["type"] = m["type"];
    machines.push_back(std::move(m));
  }
  return Json{{"machines", machines}};
}

// N machines that accept and never answer, and one that trickles its replies (40 bytes
// every 3 s, each pause shorter than the chunk wait): neither kind may hold back the report
// past the machine deadline.
constexpr const char* HANG = "hang";
constexpr const char* TRICKLING_MACHINE = "127.59.0.1";

Json hang_scenario(Json& miners, const std::string& base) {
  Json machines = Json::array({Json{{"ip", base}, {"count", miners.size()}, {"behaviour", "hang"}},
                               Json{{"ip", TRICKLING_MACHINE}, {"behaviour", "trickle"}, {"chunk_bytes", 40},
                                    {"delay_ms", 3000}}});
  miners.push_back(Json{{"name", "trickle"}, {"ip", TRICKLING_MACHINE}, {"type", "antminer"}});
  return Json{{"machines", machines}};
}

// The floor's exchanges for one machine: the connections the agent makes for its family, in
// the same order, with the same requests. The floor keeps no cookies, so the LuCI pages after
// the login are asked for without the session (the panel answers its login page instead).
using korvane::bench::FloorExchange;
using korvane::bench::FloorMachine;

FloorExchange socket_command(const std::string& ip, const std::string& command) {
  return {ip, 4028, "{\"command\": \"" + command + "\"}"};
}

FloorExchange http_request(const std::string& ip, const std::string& method, const std::string& path,
                           const std::string& content_type = "", const std::string& body = "", bool tls = false) {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + ip +
                        "\r\nAccept: application/json\r\nConnection: close\r\n";
  if (!content_type.empty())
    request += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return {ip, tls ? 443 : 80, request + "\r\n" + body, tls};
}

void add_socket_commands(FloorMachine& m, const std::string& ip, std::initializer_list<const char*> commands) {
  for (const char* command : commands) m.push_back(socket_command(ip, command));
}

// Stock Antminer: the VNish web API (refused), the socket API, the VNish chip page (refused).
FloorMachine stock_antminer_exchanges(const std::string& ip) {
  FloorMachine m{http_request(ip, "GET", "/api/v1/summary")};
  add_socket_commands(m, ip, {"summary", "version", "pools", "stats"});
  m.push_back(http_request(ip, "GET", "/api/v1/chains"));
  return m;
}

// VNish: its summary and info pages, the socket API's summary for the uptime (the web
// summary has none), then the chip pages.
FloorMachine vnish_exchanges(const std::string& ip) {
  FloorMachine m{http_request(ip, "GET", "/api/v1/summary"), http_request(ip, "GET", "/api/v1/info")};
  add_socket_commands(m, ip, {"summary"});
  for (const char* path : {"/api/v1/chains", "/api/v1/chains/factory-info"}) m.push_back(http_request(ip, "GET", path));
  return m;
}

FloorMachine braiins_exchanges(const std::string& ip) {
  FloorMachine m{http_request(ip, "GET", "/api/v1/summary")};  // not a VNish machine: 404
  add_socket_commands(m, ip, {"summary", "version", "pools", "temps"});
  for (const std::string* query : {&korvane::braiins::BOSMINER_QUERY, &korvane::braiins::MODEL_QUERY})
    m.push_back(http_request(ip, "POST", "/graphql", "application/json", Json{{"query", *query}}.dump()));
  m.push_back(http_request(ip, "GET", "/api/v1/chains"));  // no VNish chip page: 404
  return m;
}

FloorMachine whatsminer_exchanges(const std::string& ip) {
  FloorMachine m;
  add_socket_commands(m, ip, {"summary", "pools", "devs", "version"});
  const auto& [user, password] = korvane::settings().luci_pairs.front();
  const std::string form = "luci_username=" + korvane::url_encode(user) + "&luci_password=" + korvane::url_encode(password);
  m.push_back(http_request(ip, "POST", "/cgi-bin/luci/", "application/x-www-form-urlencoded", form, true));
  m.push_back(http_request(ip, "GET", "/cgi-bin/luci/admin/status/overview", "", "", true));
  m.push_back(http_request(ip, "GET", "/cgi-bin/luci/admin/status/btminerapi", "", "", true));
  add_socket_commands(m, ip, {"devs", "devdetails"});
  return m;
}

FloorMachine avalon_exchanges(const std::string& ip) {
  FloorMachine m;
  add_socket_commands(m, ip, {"summary", "stats", "pools", "estats"});
  return m;
}

// For answer/N every machine is a stock Antminer; for mixed/N the families come in turn.
std::vector<FloorMachine> floor_plan(const Json& miners, bool mixed) {
  using Family = FloorMachine (*)(const std::string&);
  static const Family families[] = {stock_antminer_exchanges, vnish_exchanges, braiins_exchanges,
                                    whatsminer_exchanges, avalon_exchanges};
  std::vector<FloorMachine> plan;
  for (std::size_t i = 0; i < miners.size(); ++i)
    plan.push_back((mixed ? families[i % 5] : stock_antminer_exchanges)(miners[i]["ip"].get<std::string>()));
  return plan;
}

// The connections of a later cycle of stock Antminers: no chip page, none being due yet.
std::vector<FloorMachine> without_chip_pages(std::vector<FloorMachine> plan) {
  for (auto& machine : plan) machine.pop_back();
  return plan;
}

// CPU seconds of this process spent by the floor client on the plan; user_seconds, when
// given, gets their user-space part.
double floor_cpu_seconds(const std::vector<korvane::bench::FloorMachine>& plan, korvane::bench::FloorFigures& figures,
                         double* user_seconds = nullptr) {
  const double cpu0 = cpu_seconds();
  const double user0 = user_cpu_seconds();
  figures = korvane::bench::run_floor(plan, 60.0);
  if (user_seconds) *user_seconds = user_cpu_seconds() - user0;
  return cpu_seconds() - cpu0;
}

// CPU seconds of this process spent by the Asio reference on a plain TCP plan.
double asio_reference_cpu_seconds(const std::vector<korvane::bench::FloorMachine>& plan,
                                  korvane::bench::FloorFigures& figures) {
  const double cpu0 = cpu_seconds();
  figures = korvane::bench::run_asio_reference(plan);
  return cpu_seconds() - cpu0;
}

void Cycle(benchmark::State& state, const char* behaviour) {
  const int n = static_cast<int>(state.range(0));
  korvane::platform::raise_fd_limit();
  korvane::platform::keep_heap_between_cycles();
  const fs::path work = fs::temp_directory_path() / ("korvane-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const std::string base = "127.60.0.1";
  Json miners = machine_list(n, base);
  const bool mixed = std::string(behaviour) == MIXED;
  const bool hang = std::string(behaviour) == HANG;
  if (mixed) std::ofstream(work / "scenario.json") << mixed_scenario(miners).dump();
  if (hang) std::ofstream(work / "scenario.json") << hang_scenario(miners, base).dump();
  {
    Json farm = {{"farm_name", "bench"}, {"remote_access_enabled", false}, {"remote_relay_url", ""}, {"miners", miners}};
    std::ofstream(work / "farm.json") << farm.dump();
  }
  SeparateCpus cpus;
  Child cloud({(bin_dir() / "korvane-devcloud").string(), "--port", std::to_string(CLOUD_PORT), "--token", TOKEN,
               "--farm", (work / "farm.json").string()});
  std::vector<std::string> sim_args = {(bin_dir() / "korvane-minersim").string()};
  if (mixed || hang)
    sim_args.insert(sim_args.end(), {"--scenario", (work / "scenario.json").string()});
  else
    sim_args.insert(sim_args.end(), {"--count", std::to_string(n), "--type", "antminer", "--base", base,
                                     "--behaviour", behaviour});
  sim_args.insert(sim_args.end(), {"--ready-file", (work / "ready").string()});
  Child sim(sim_args);
  cpus.children_started();
  if (!cloud.started() || !sim.started() || !wait_for_file(work / "ready", std::chrono::seconds(60)) ||
      !wait_for_port(CLOUD_PORT, std::chrono::seconds(20))) {
    state.SkipWithError("korvane-minersim or korvane-devcloud did not start");
    fs::remove_all(work);
    return;
  }

  Json config = {{"api_url", "http://127.0.0.1:" + std::to_string(CLOUD_PORT) + "/api/agent/metrics"},
                 {"agent_token", TOKEN},
                 {"poll_interval_seconds", 30},
                 {"miners", Json::array()}};
  // The floor runs just before and just after the agent's cycle, against the same fleet; the
  // mean of the two is compared with the agent.
  const bool with_floor = std::string(behaviour) == "answer" || mixed;
  const auto plan = floor_plan(miners, mixed);
  const bool with_later_floor = std::string(behaviour) == "answer";
  const auto later_plan = without_chip_pages(plan);
  korvane::bench::FloorFigures floor_figures;
  korvane::bench::FloorFigures later_figures;
  korvane::bench::FloorFigures asio_figures;
  for (auto _ : state) {
    double floor_user_before = 0, floor_user_after = 0;
    const double floor_before = with_floor ? floor_cpu_seconds(plan, floor_figures, &floor_user_before) : 0.0;
    const double later_floor_before = with_later_floor ? floor_cpu_seconds(later_plan, later_figures) : 0.0;
    const double asio_before = with_later_floor ? asio_reference_cpu_seconds(later_plan, asio_figures) : 0.0;
    boost::asio::io_context io(korvane::service::ONE_THREAD_LOOP);  // as the agent's
    int online = 0;
    int with_chips = 0;
    std::optional<std::string> send_error;
    // The cycle ends when it reports; the relay task beside it winds down afterwards.
    std::chrono::steady_clock::time_point t_end;
    double cpu_end = 0, user_end = 0, faults_end = 0;
    double later_cpu_start = 0, later_cpu_end = 0, later_user_start = 0, later_user_end = 0;
    double later_faults_start = 0, later_faults_end = 0;
    int cycle = 0;
    double family_bytes[2][std::size(FAMILIES)] = {};
    auto observer = [&](const Json&, const Json& records, const std::optional<std::string>& err) {
      if (++cycle == 1) {
        t_end = std::chrono::steady_clock::now();
        cpu_end = cpu_seconds();
        user_end = user_cpu_seconds();
        faults_end = minor_faults();
        for (const auto& r : records) {
          online += r.value("online", false) ? 1 : 0;
          with_chips += r.contains("chips") ? 1 : 0;
        }
        send_error = err;
      }
      if (cycle == 2) later_cpu_end = cpu_seconds(), later_user_end = user_cpu_seconds(), later_faults_end = minor_faults();
      // Measured after the cycle's figures were taken, so it costs the cycle nothing.
      for (std::size_t i = 0; i < records.size(); ++i)
        family_bytes[cycle - 1][i % std::size(FAMILIES)] += korvane::dump_json(records[i]).size();
      if (cycle == 1)
        later_cpu_start = cpu_seconds(), later_user_start = user_cpu_seconds(), later_faults_start = minor_faults();
    };
    std::vector<std::size_t> body_bytes;
    korvane::service::RunOptions options;
    // A later cycle of machines that never answer adds nothing but time.
    options.max_cycles = hang ? 1 : 2;
    options.pause = std::chrono::milliseconds(0);
    options.on_summary = [&](const korvane::service::CycleSummary& summary) {
      body_bytes.push_back(summary.post ? summary.post->bytes : 0);
    };
    const double cpu0 = cpu_seconds();
    const double user0 = user_cpu_seconds();
    const double faults0 = minor_faults();
    const auto t0 = std::chrono::steady_clock::now();
    auto done = boost::asio::co_spawn(io, korvane::service::run(config, observer, options), boost::asio::use_future);
    io.run();
    done.get();
    const double wall = std::chrono::duration<double>(t_end - t0).count();
    const double cpu = cpu_end - cpu0;
    const double user = user_end - user0;
    state.SetIterationTime(wall);
    state.counters["wall_s"] = wall;
    state.counters["cpu_s"] = cpu;
    state.counters["cpu_us_per_machine"] = cpu * 1e6 / n;
    state.counters["user_us_per_machine"] = user * 1e6 / n;
    state.counters["faults_per_machine"] = (faults_end - faults0) / n;
    state.counters["online"] = online;
    state.counters["with_chips"] = with_chips;
    state.counters["posted"] = send_error ? 0 : 1;
    body_bytes.resize(2, 0);
    const char* cycle_names[] = {"first", "later"};
    for (int c = 0; c < 2; ++c) {
      const std::string suffix = std::string("_bytes_") + cycle_names[c];
      state.counters["body" + suffix] = static_cast<double>(body_bytes[c]);
      state.counters["record" + suffix] = static_cast<double>(body_bytes[c]) / static_cast<double>(miners.size());
      if (!mixed) continue;
      for (std::size_t f = 0; f < std::size(FAMILIES); ++f) {
        const int count = n / 5 + (static_cast<int>(f) < n % 5 ? 1 : 0);
        if (count > 0) state.counters[FAMILIES[f] + suffix] = family_bytes[c][f] / count;
      }
    }
    if (!with_floor) continue;
    const double floor_after = floor_cpu_seconds(plan, floor_figures, &floor_user_after);
    const double floor_us = (floor_before + floor_after) / 2 * 1e6 / n;
    state.counters["floor_us_per_machine"] = floor_us;
    state.counters["floor_user_us_per_machine"] = (floor_user_before + floor_user_after) / 2 * 1e6 / n;
    state.counters["agent_floor_ratio"] = cpu * 1e6 / n / floor_us;
    state.counters["floor_replies"] = static_cast<double>(floor_figures.replies);
    if (!with_later_floor) continue;
    const double later_floor_after = floor_cpu_seconds(later_plan, later_figures);
    const double later_floor_us = (later_floor_before + later_floor_after) / 2 * 1e6 / n;
    const double later_cpu_us = (later_cpu_end - later_cpu_start) * 1e6 / n;
    state.counters["cpu_us_per_machine_later"] = later_cpu_us;
    state.counters["user_us_per_machine_later"] = (later_user_end - later_user_start) * 1e6 / n;
    state.counters["faults_per_machine_later"] = (later_faults_end - later_faults_start) / n;
    state.counters["floor_us_per_machine_later"] = later_floor_us;
    state.counters["agent_floor_ratio_later"] = later_cpu_us / later_floor_us;
    const double asio_after = asio_reference_cpu_seconds(later_plan, asio_figures);
    const double asio_us = (asio_before + asio_after) / 2 * 1e6 / n;
    state.counters["asio_reference_us_per_machine_later"] = asio_us;
    state.counters["asio_reference_floor_ratio_later"] = asio_us / later_floor_us;
    state.counters["asio_reference_replies"] = static_cast<double>(asio_figures.replies);
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
  fs::remove_all(work);
}

BENCHMARK_CAPTURE(Cycle, answer, "answer")->Arg(1)->Arg(1000)->Arg(5000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Cycle, hang, HANG)->Arg(1)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Cycle, mixed, MIXED)->Arg(5)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
