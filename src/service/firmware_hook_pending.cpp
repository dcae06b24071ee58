// Until the firmware jobs land: a firmware command is answered at once as not available,
// with the same reply shape a failed job gives (no results, a failure summary).
#include "service/firmware_hook.hpp"

#include "core/values.hpp"

#include <boost/asio/this_coro.hpp>

namespace korvane::service {

awaitable<void> run_firmware_job(FirmwareJobRequest request) {
  const std::string error = "Instalação de firmware não disponível nesta versão do agente.";
  try {
    if (request.log) request.log("Falha na instalação de firmware: " + error);
    const Json& targets = member(request.command, "miners");
    const std::size_t count = targets.is_array() ? targets.size() : 0;
    Json reply = {{"command_id", member(request.command, "id")},
                  {"results", Json::array()},
                  {"summary", {{"done", 0}, {"failed", count}, {"skipped", 0}, {"error", error}}}};
    HttpClient client(co_await asio::this_coro::executor);
    co_await client.post_json(request.commands_url, reply, request.headers);
  } catch (const std::exception&) {
    // The reply is best effort: the cloud hands the command out again if it is lost.
  }
}

}  // namespace korvane::service
