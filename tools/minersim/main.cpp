// korvane-minersim: runs a simulated fleet of mining machines on loopback addresses until
// SIGINT or SIGTERM. The fleet comes from a scenario file or is N identical machines.
#include "minersim/fleet.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

using namespace korvane::minersim;

// Written whole under a temporary name and renamed, so a watcher never sees half of it.
bool write_ready_file(const std::string& path) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "ready\n";
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

std::string start_line(const SimMachine& m) {
  std::string line = m.ip + ":" + std::to_string(m.port) + " " + m.type + " \"" + m.model + "\" " +
                     std::string(behaviour_name(m.behaviour));
  if (m.behaviour == Behaviour::refuse) line += " (not listening)";
  if (!m.firmware.empty() && m.firmware != "stock") line += " firmware " + m.firmware;
  if (m.serves_web()) {
    line += " web :" + std::to_string(m.web_port);
    if (m.type == "whatsminer") line += " https :" + std::to_string(m.https_port);
    if (m.http_behaviour != HttpBehaviour::answer) line += " http " + std::string(http_behaviour_name(m.http_behaviour));
  }
  return line + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Simulated fleet of mining machines answering the cgminer-style JSON socket API on loopback addresses"};
  std::string scenario, type = "antminer", base = "127.1.0.1", behaviour = "answer", model, ready_file;
  std::size_t count = 0;
  int port = 4028;
  double hashrate = 0.0;
  int delay_ms = 0;
  auto* scenario_opt = app.add_option("--scenario", scenario, "JSON scenario file describing the fleet");
  auto* count_opt = app.add_option("--count", count, "number of identical machines on consecutive addresses")
                        ->check(CLI::Range(1, 100000));
  scenario_opt->excludes(count_opt);
  app.add_option("--type", type, "antminer, whatsminer, avalon, port_only or web_server (with --count)")
      ->check(CLI::IsMember({"antminer", "whatsminer", "avalon", "port_only", "web_server"}));
  app.add_option("--base", base, "first address, 127.x.y.z (with --count)");
  app.add_option("--behaviour", behaviour,
                 "answer, refuse, hang, close, slow, trickle, garbage, nul, trailing_comma or huge (with --count)");
  app.add_option("--model", model, "model text reported by the machines (with --count)");
  app.add_option("--port", port, "TCP port of every machine (with --count)")->check(CLI::Range(1, 65535));
  app.add_option("--hashrate", hashrate, "hash rate in TH/s of every machine (with --count)")
      ->check(CLI::Range(0.0, 1e6));
  app.add_option("--delay-ms", delay_ms, "delay of slow and trickle machines (with --count)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--ready-file", ready_file, "file that receives \"ready\" once every machine listens");
  CLI11_PARSE(app, argc, argv);

  std::vector<SimMachine> machines;
  try {
    if (!scenario.empty()) {
      machines = load_scenario(scenario);
    } else if (count > 0) {
      const auto b = parse_behaviour(behaviour);
      if (!b) throw ScenarioError("unknown behaviour \"" + behaviour + "\"");
      machines = make_identical(count, type, base, *b, model, port);
      for (SimMachine& m : machines) {
        m.hashrate_ths = hashrate;
        m.delay_ms = delay_ms;
      }
    } else {
      std::cerr << "korvane-minersim: give --scenario FILE or --count N\n" << app.help();
      return 2;
    }
  } catch (const ScenarioError& e) {
    std::cerr << "korvane-minersim: " << e.what() << "\n";
    return 2;
  }

  const auto files = raise_open_file_limit();
  boost::asio::io_context io(1);
  Fleet fleet(io, std::move(machines));
  try {
    fleet.start();
  } catch (const ScenarioError& e) {
    std::cerr << "korvane-minersim: " << e.what() << "\n";
    return 1;
  }

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    fleet.stop();
  });

  std::string lines;
  for (const SimMachine& m : fleet.machines()) lines += start_line(m);
  lines += "ready: " + std::to_string(fleet.machines().size()) + " machines (open-file limit " +
           std::to_string(files) + ")\n";
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);
  if (!ready_file.empty() && !write_ready_file(ready_file)) {
    std::cerr << "korvane-minersim: cannot write " << ready_file << "\n";
    return 1;
  }

  io.run();
  std::printf("stopped: %llu requests served\n", static_cast<unsigned long long>(fleet.requests_total()));
  return 0;
}
