// Range scans of 1024 loopback addresses, the largest range one scan accepts:
//   Scan/refusing  nothing listens anywhere: every port check is refused at once.
//   Scan/silent80  every address listens on port 80 and never accepts nor answers, so each
//                  costs the HTTP API probe's time-out plus one LuCI attempt per credential
//                  pair over http (https is refused).
// Counters: wall_s (the scan) and, for silent80, bound_s: the time set by SCAN_WORKERS probes
// in flight and those time-outs (waves of SCAN_WORKERS addresses, each wave one address's
// cost), and ratio = wall_s / bound_s.
//
//   korvane-bench-scan --benchmark_filter='Scan/refusing'
#include "core/settings.hpp"
#include "scanner/scanner.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

using namespace korvane;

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

double run_scan(const char* start, const char* end, std::size_t& found) {
  const auto t0 = std::chrono::steady_clock::now();
  found = scanner::scan_range(start, end).size();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ScanRefusing(benchmark::State& state) {
  std::size_t found = 0;
  double wall = 0;
  for (auto _ : state) {
    wall = run_scan("127.151.0.0", "127.151.3.255", found);
    state.SetIterationTime(wall);
  }
  state.counters["wall_s"] = wall;
  state.counters["found"] = static_cast<double>(found);
}

void BM_ScanSilent80(benchmark::State& state) {
  raise_open_files();
  const auto hosts = scanner::hosts_in_range("127.152.0.0", "127.152.3.255");
  SilentListeners listeners(hosts, 80);
  const double per_address = scanner::HTTP_PROBE_TIMEOUT +
                             static_cast<double>(settings().luci_pairs.size()) * scanner::LUCI_TIMEOUT;
  const double waves = std::ceil(static_cast<double>(hosts.size()) / scanner::SCAN_WORKERS);
  const double bound = waves * per_address;
  std::size_t found = 0;
  double wall = 0;
  for (auto _ : state) {
    wall = run_scan("127.152.0.0", "127.152.3.255", found);
    state.SetIterationTime(wall);
  }
  state.counters["wall_s"] = wall;
  state.counters["bound_s"] = bound;
  state.counters["ratio"] = wall / bound;
  state.counters["found"] = static_cast<double>(found);
}

BENCHMARK(BM_ScanRefusing)->Name("Scan/refusing")->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanSilent80)->Name("Scan/silent80")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
