// Command processing: one GET of the commands URL, the actions of the command run on all
// its machines at once, one POST of the reply. Firmware commands go to a background job.
#include "service/commands.hpp"

#include "core/async.hpp"
#include "core/values.hpp"
#include "service/config.hpp"
#include "service/firmware_hook.hpp"
#include "service/output.hpp"
#include "service/stages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <atomic>
#include <exception>
#include <string_view>
#include <vector>

namespace korvane::service {
namespace {

using miners::CommandResult;

// The cloud could not be asked or answered with an error status.
class CloudUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr std::array<std::string_view, 5> ACTION_KINDS = {"pool_update", "reboot", "stop_mining", "set_profile",
                                                          "set_preset"};

std::atomic<std::size_t> background_tasks{0};

std::string kind_of(const Json& command) {
  const Json& kind = member(command, "kind");
  return kind.is_string() ? kind.get<std::string>() : std::string();
}

bool is_action_kind(std::string_view kind) {
  for (auto k : ACTION_KINDS)
    if (k == kind) return true;
  return false;
}

Json object_or_empty(const Json& v) { return v.is_object() ? v : Json::object(); }
Json list_or_empty(const Json& v) { return v.is_array() ? v : Json::array(); }

awaitable<CommandResult> action_for(const std::string& kind, const Json& command, Json entry) {
  Json credentials = object_or_empty(member(command, "credentials"));
  if (kind == "pool_update") {
    Json pools = list_or_empty(member(command, "pools"));
    return miners::apply_pool_config(std::move(entry), std::move(credentials), std::move(pools));
  }
  if (kind == "reboot") return miners::reboot_miner(std::move(entry), std::move(credentials));
  if (kind == "stop_mining") return miners::stop_mining_miner(std::move(entry), std::move(credentials));
  if (kind == "set_profile") {
    const Json& profile = member(command, "profile");
    std::string name = is_empty(profile) ? std::string("normal") : text_of(profile);
    return miners::set_profile_miner(std::move(entry), std::move(credentials), std::move(name));
  }
  Json params = object_or_empty(member(command, "params"));
  return miners::set_preset_miner(std::move(entry), std::move(credentials), std::move(params));
}

Json command_targets(const Json& command) {
  const Json& targets = member(command, "miners");
  if (is_empty(targets)) return Json::array();
  if (!targets.is_array()) throw CommandStepError("o campo miners do comando não é uma lista");
  return targets;
}

// The reply body of the commands endpoint's GET: the pending command, or null.
Json pending_command(const HttpResponse& response) {
  if (!response.ok()) throw CloudUnavailable("HTTP status " + std::to_string(response.status));
  const std::optional<Json> body = parse_json(response.body);
  if (!body) throw CommandStepError("a resposta de comandos não é JSON");
  if (!body->is_object()) throw CommandStepError("a resposta de comandos não é um objeto JSON");
  const Json& command = member(*body, "command");
  if (is_empty(command)) return nullptr;
  if (!command.is_object()) throw CommandStepError("o comando pendente não é um objeto JSON");
  return command;
}

void start_firmware_command(asio::any_io_executor ex, const Json& command, std::string commands_url,
                            HttpHeaders headers, std::string firmware_url, std::string token) {
  const Json& targets = member(command, "miners");
  const std::size_t count = targets.is_array() ? targets.size() : 0;
  say("Instalando firmware em " + std::to_string(count) + " máquina(s)...");
  FirmwareJobRequest job;
  job.commands_url = std::move(commands_url);
  job.firmware_url = std::move(firmware_url);
  job.headers = std::move(headers);
  job.command = command;
  job.log = [secret = token](const std::string& line) { say(redact(line, secret)); };
  job.token = std::move(token);
  spawn_tracked(ex, run_firmware_job(std::move(job)));
}

awaitable<void> handle_command_step(HttpClient& client, std::string commands_url, HttpHeaders headers,
                                    std::string firmware_url, std::string token, CommandStepOptions options) {
  std::optional<HttpResponse> fetched;
  std::string transport_error;
  try {
    fetched = co_await client.get(commands_url, headers);
  } catch (const HttpError& e) {
    transport_error = e.what();
  }
  if (!fetched) throw CloudUnavailable(transport_error);
  const Json command = pending_command(*fetched);
  if (command.is_null()) co_return;

  if (kind_of(command) == "firmware") {
    if (options.run_firmware) {
      start_firmware_command(co_await asio::this_coro::executor, command, commands_url, headers, firmware_url,
                             token);
    }
    co_return;
  }

  std::optional<Json> reply = co_await run_command_actions(command);
  if (!reply) co_return;
  bool posted = false;
  try {
    co_await client.post_json(commands_url, *reply, headers);
    posted = true;
  } catch (const HttpError& e) {
    transport_error = e.what();
  }
  if (!posted) throw CloudUnavailable(transport_error);
}

}  // namespace

awaitable<std::optional<Json>> run_command_actions(Json command) {
  const std::string kind = kind_of(command);
  if (!is_action_kind(kind)) co_return std::nullopt;
  const Json targets = command_targets(command);

  std::vector<awaitable<CommandResult>> tasks;
  tasks.reserve(targets.size());
  for (const Json& entry : targets) tasks.push_back(action_for(kind, command, entry));
  auto fallback = [targets](std::size_t i) {
    CommandResult result = miners::make_result(targets[i]);
    result.message = "Falha interna ao executar o comando.";
    return result;
  };
  std::vector<CommandResult> results = co_await gather<CommandResult>(std::move(tasks), fallback);

  Json reply = Json::object();
  reply["command_id"] = member(command, "id");
  reply["results"] = Json::array();
  for (const CommandResult& r : results) reply["results"].push_back(r.to_json());
  co_return reply;
}

awaitable<void> process_command(HttpClient& client, std::string commands_url, HttpHeaders headers,
                                std::string firmware_url, std::string token, CommandStepOptions options) {
  std::optional<std::string> failure;
  try {
    co_await handle_command_step(client, commands_url, headers, firmware_url, token, options);
  } catch (const CloudUnavailable& e) {
    if (options.contain_failures) failure = e.what();
  } catch (const std::exception& e) {
    if (!options.contain_failures) throw CommandStepError(redact(e.what(), token));
    failure = e.what();
  }
  if (failure) say("Erro ao processar comando remoto: " + redact(*failure, token));
}

void spawn_tracked(asio::any_io_executor ex, awaitable<void> task) {
  ++background_tasks;
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr) { --background_tasks; });
}

std::size_t background_task_count() { return background_tasks.load(); }

// The collection cycle's command stage (headless agent).
awaitable<void> handle_pending_command(HttpClient& client, std::string commands_url, HttpHeaders headers,
                                       std::string firmware_url, std::string token) {
  co_await process_command(client, std::move(commands_url), std::move(headers), std::move(firmware_url),
                           std::move(token), HEADLESS_COMMAND_STEP);
}

}  // namespace korvane::service
