// Range scans of a /22 (1024 addresses, the largest range one scan accepts) inside a private
// network namespace that this program creates at start (it needs root), so that nftables can
// make addresses silent the way empty LAN addresses are: their SYNs are dropped and every
// connection attempt waits for its time-out.
//   Scan/realistic  441 machines of the five families (korvane-minersim) at scattered
//                   addresses; the other 583 addresses are silent. Scan/realistic_in_turn is
//                   the same scan with each address's ports checked one after another.
//   Scan/silent     1024 silent addresses.
//   Scan/refusing   nothing listens anywhere: every port check is refused at once.
//   Scan/silent80   every address listens on port 80 and never accepts nor answers, so each
//                   costs the HTTP API probe's time-out plus one LuCI attempt per credential
//                   pair over http (443 refuses).
// Counters: wall_s (the scan), found, missing (machines of the fleet not found) and bound_s,
// the time set by SCAN_WORKERS addresses in flight and the time-outs the case cannot avoid.
//
//   korvane-bench-scan --benchmark_filter='Scan/realistic'
#include "bench_support.hpp"
#include "core/settings.hpp"
#include "scanner/scanner.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

using namespace korvane;
namespace fs = std::filesystem;

constexpr const char* RANGE_START = "127.210.0.0";
constexpr const char* RANGE_END = "127.210.3.255";
constexpr const char* RANGE_CIDR = "127.210.0.0/22";
constexpr std::size_t REALISTIC_MINERS = 441;

bool in_private_network = false;

// Moves this process (before any thread exists) into a network namespace of its own, with
// its loopback interface up. Children started later share it.
bool enter_private_network() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up") == 0;
}

// Replaces the namespace's firewall: SYNs to the range's addresses outside `answering` are
// dropped (no rules at all when nothing is silent).
bool make_silent_except(const std::vector<std::string>& answering, bool anything_silent) {
  const fs::path rules = fs::temp_directory_path() / ("korvane-scan-bench-" + std::to_string(::getpid()) + ".nft");
  {
    std::ofstream out(rules);
    out << "flush ruleset\n";
    if (anything_silent) {
      out << "table inet scan_bench {\n";
      if (!answering.empty()) {
        out << "  set answering { type ipv4_addr; elements = { ";
        for (std::size_t i = 0; i < answering.size(); ++i) out << (i ? ", " : "") << answering[i];
        out << " } }\n";
      }
      out << "  chain out { type filter hook output priority 0; ip daddr " << RANGE_CIDR;
      if (!answering.empty()) out << " ip daddr != @answering";
      out << " tcp flags syn drop; }\n}\n";
    }
  }
  const bool ok = std::system(("nft -f " + rules.string()).c_str()) == 0;
  fs::remove(rules);
  return ok;
}

void raise_open_files() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Listening sockets that never accept: the kernel completes the handshakes, nobody reads.
class SilentListeners {
 public:
  SilentListeners(const std::vector<std::string>& ips, int port) {
    for (const auto& ip : ips) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) throw std::runtime_error("socket");
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
        close(fd);
        throw std::runtime_error("cannot listen on " + ip);
      }
      fds_.push_back(fd);
    }
  }
  ~SilentListeners() {
    for (int fd : fds_) close(fd);
  }

 private:
  std::vector<int> fds_;
};

// 441 addresses of the range chosen with a fixed seed (none ending in .0 or .255, which the
// simulator does not serve), the five families in turn.
Json realistic_fleet() {
  auto hosts = scanner::hosts_in_range(RANGE_START, RANGE_END);
  std::erase_if(hosts, [](const std::string& ip) { return ip.ends_with(".0") || ip.ends_with(".255"); });
  std::mt19937 pick(20261215);
  std::shuffle(hosts.begin(), hosts.end(), pick);
  hosts.resize(REALISTIC_MINERS);
  static const Json families[] = {
      Json{{"type", "antminer"}},
      Json{{"type", "antminer"}, {"firmware", "vnish"}},
      Json{{"type", "antminer"}, {"firmware", "braiins"}},
      Json{{"type", "whatsminer"}},
      Json{{"type", "avalon"}},
  };
  Json machines = Json::array();
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    Json m = families[i % 5];
    m["ip"] = hosts[i];
    machines.push_back(std::move(m));
  }
  return Json{{"machines", machines}};
}

struct ScanFigures {
  double wall_s = 0;
  std::set<std::string> found;
};

ScanFigures run_scan(scanner::PortChecks checks = scanner::PortChecks::at_once) {
  ScanFigures f;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& d : scanner::scan_range(RANGE_START, RANGE_END, {}, checks)) f.found.insert(d["ip"].get<std::string>());
  f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return f;
}

// Waves of SCAN_WORKERS addresses, each costing `per_address` seconds.
double waves_bound(std::size_t addresses, double per_address) {
  return std::ceil(static_cast<double>(addresses) / scanner::SCAN_WORKERS) * per_address;
}

void report(benchmark::State& state, const ScanFigures& f, double bound_s, std::size_t missing) {
  state.counters["wall_s"] = f.wall_s;
  state.counters["found"] = static_cast<double>(f.found.size());
  state.counters["missing"] = static_cast<double>(missing);
  state.counters["bound_s"] = bound_s;
}

bool ready_network(benchmark::State& state, const std::vector<std::string>& answering, bool anything_silent) {
  if (!in_private_network) {
    state.SkipWithError("needs root: no private network namespace (unshare)");
    return false;
  }
  if (!make_silent_except(answering, anything_silent)) {
    state.SkipWithError("nft failed (is nftables installed?)");
    return false;
  }
  return true;
}

void BM_ScanRealistic(benchmark::State& state, scanner::PortChecks checks) {
  raise_open_files();
  const Json scenario = realistic_fleet();
  std::vector<std::string> miners;
  for (const auto& m : scenario["machines"]) miners.push_back(m["ip"].get<std::string>());
  if (!ready_network(state, miners, true)) return;
  const fs::path work = fs::temp_directory_path() / ("korvane-scan-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  std::ofstream(work / "scenario.json") << scenario.dump();
  bench::Child sim({(bench::bin_dir() / "korvane-minersim").string(), "--scenario", (work / "scenario.json").string(),
                    "--ready-file", (work / "ready").string()});
  if (!sim.started() || !bench::wait_for_file(work / "ready", std::chrono::seconds(60))) {
    state.SkipWithError("korvane-minersim did not start");
    fs::remove_all(work);
    return;
  }
  ScanFigures f;
  for (auto _ : state) {
    f = run_scan(checks);
    state.SetIterationTime(f.wall_s);
  }
  std::size_t missing = 0;
  for (const auto& ip : miners) missing += f.found.count(ip) ? 0 : 1;
  const double silent_cost = checks == scanner::PortChecks::at_once ? scanner::PORT_TIMEOUT : 4 * scanner::PORT_TIMEOUT;
  report(state, f, waves_bound(scanner::MAX_RANGE - miners.size(), silent_cost), missing);
  fs::remove_all(work);
}

void BM_ScanSilent(benchmark::State& state) {
  if (!ready_network(state, {}, true)) return;
  ScanFigures f;
  for (auto _ : state) {
    f = run_scan();
    state.SetIterationTime(f.wall_s);
  }
  report(state, f, waves_bound(scanner::MAX_RANGE, scanner::PORT_TIMEOUT), 0);
}

void BM_ScanRefusing(benchmark::State& state) {
  if (!ready_network(state, {}, false)) return;
  ScanFigures f;
  for (auto _ : state) {
    f = run_scan();
    state.SetIterationTime(f.wall_s);
  }
  report(state, f, 0, 0);
}

void BM_ScanSilent80(benchmark::State& state) {
  raise_open_files();
  if (!ready_network(state, {}, false)) return;
  SilentListeners listeners(scanner::hosts_in_range(RANGE_START, RANGE_END), 80);
  const double per_address = scanner::HTTP_PROBE_TIMEOUT +
                             static_cast<double>(settings().luci_pairs.size()) * scanner::LUCI_TIMEOUT;
  ScanFigures f;
  for (auto _ : state) {
    f = run_scan();
    state.SetIterationTime(f.wall_s);
  }
  report(state, f, waves_bound(scanner::MAX_RANGE, per_address), 0);
}

BENCHMARK_CAPTURE(BM_ScanRealistic, at_once, scanner::PortChecks::at_once)
    ->Name("Scan/realistic")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ScanRealistic, in_turn, scanner::PortChecks::in_turn)
    ->Name("Scan/realistic_in_turn")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ScanSilent)->Name("Scan/silent")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ScanRefusing)->Name("Scan/refusing")->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanSilent80)->Name("Scan/silent80")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  in_private_network = enter_private_network();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
