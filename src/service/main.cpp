#include "service/main.hpp"

#include "platform/platform.hpp"
#include "profiles/profiles.hpp"
#include "service/config.hpp"
#include "service/cycle.hpp"
#include "service/output.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>

namespace korvane::service {
namespace {

std::string profile_from_environment() {
  return platform::env("KORVANE_PROFILE").value_or(std::string(profiles::DEFAULT_PROFILE));
}

// Runs the cycle until Ctrl-C / SIGTERM (quietly) or an unhandled failure (status 1).
int run_until_interrupted(Json config, RunOptions options) {
  asio::io_context ctx(ONE_THREAD_LOOP);
  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  signals.async_wait([&ctx](const boost::system::error_code& ec, int) {
    if (!ec) ctx.stop();
  });
  std::exception_ptr failure;
  asio::co_spawn(ctx, run(std::move(config), {}, std::move(options)), [&](std::exception_ptr e) {
    failure = e;
    ctx.stop();
  });
  ctx.run();
  if (!failure) return 0;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::cerr << "Erro fatal no ciclo de coleta: " << e.what() << std::endl;
  }
  return 1;
}

}  // namespace

std::variant<CommandLine, int> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"Coletor Korvane sem janela: lê as máquinas da fazenda e envia as leituras para a nuvem"};
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CommandLine line;
  line.profile = profile_from_environment();
  app.add_option("--api-url", line.start.api_url, "URL de métricas da nuvem (novo config.json)");
  app.add_option("--farm-hash-id,--agent-token", line.start.token, "Hash ID da Farm");
  app.add_option("--poll-interval", line.start.poll_interval, "Intervalo entre ciclos, em segundos");
  app.add_option(profiles::PROFILE_ARG, line.profile, "Perfil do coletor");
  app.add_flag("--verbose", line.verbose, "Uma linha por ciclo: hora, máquinas lidas e online, bytes enviados, resposta");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n" << app.help();
    return 2;
  }
  return line;
}

int main(int argc, char** argv) {
  auto parsed = parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const CommandLine& line = std::get<CommandLine>(parsed);

  set_current_profile(line.profile);
  platform::raise_fd_limit();
  platform::keep_heap_between_cycles();
  Json config;
  try {
    config = resolve_start_config(line.start);
  } catch (const ConfigError& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  RunOptions options;
  options.verbose = line.verbose;
  return run_until_interrupted(std::move(config), std::move(options));
}

}  // namespace korvane::service
