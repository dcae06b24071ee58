// korvane-devcloud: a local stand-in for the farm's cloud service, for development and
// demonstrations. Serves until SIGINT or SIGTERM.
#include "devcloud/relay.hpp"
#include "devcloud/server.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <iostream>

int main(int argc, char** argv) {
  using namespace korvane::devcloud;

  CLI::App app{"Korvane development cloud: serves the farm cloud endpoints on a loopback address"};
  DevCloudOptions options;
  options.token = default_token();
  std::string farm_file = "devcloud-farm.json";
  std::string farm_name;
  std::string manifest_file;
  app.add_option("--host", options.host, "Loopback address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "Port to listen on (0: any free port)")->capture_default_str();
  // The default is not shown: it may come from the environment.
  app.add_option("--token", options.token,
                 "Farm token the agents must present (default: $KORVANE_DEVCLOUD_TOKEN, else dev-farm-token)");
  app.add_option("--farm", farm_file, "JSON file that keeps the farm's machine list")->capture_default_str();
  app.add_option("--farm-name", farm_name, "Farm name (replaces the stored one)");
  app.add_flag("--seed-demo", options.seed_demo, "Start a new farm file with demonstration machines");
  app.add_option("--manifest", manifest_file, "JSON file served as the update manifest");
  std::string build_file;
  app.add_option("--build", build_file, "Collector build served at GET /downloads/<file name>");
  app.add_option("--build-version", options.build_version,
                 "Version of --build; without --manifest, the update manifest then publishes the build");
  app.add_option("--max-body", options.max_body,
                 "Largest request body accepted, in bytes; a larger report is refused with 413")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  std::string queue;
  app.add_option("--queue", queue,
                 "Queue this CloudCommand (JSON object) on the development cloud running at --host/--port, then exit");
  CLI11_PARSE(app, argc, argv);
  if (!queue.empty()) return queue_on_running_cloud(options.host, options.port, queue);

  options.farm_file = farm_file;
  if (!farm_name.empty()) options.farm_name = farm_name;
  options.manifest_file = manifest_file;
  options.build_file = build_file;
  options.log = [](std::string_view line) { std::cout << line << std::endl; };

  try {
    boost::asio::io_context io;
    DevCloud cloud(io, options);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) cloud.stop();
    });
    std::cout << "korvane-devcloud listening on " << cloud.base_url() << std::endl;
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "korvane-devcloud: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
