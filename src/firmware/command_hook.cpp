// The command processing's hand-over of a firmware command: the job runs on the caller's
// event loop with its own HTTP client for the reply, so it may outlive the cycle.
#include "core/cloud_tls.hpp"
#include "firmware/firmware.hpp"
#include "service/firmware_hook.hpp"

#include <boost/asio/this_coro.hpp>

namespace korvane::service {

awaitable<void> run_firmware_job(FirmwareJobRequest request) {
  try {
    HttpClient client(co_await asio::this_coro::executor, cloud_http_options(HttpOptions{}.timeout_s));
    co_await firmware::run_command(client, std::move(request.commands_url), std::move(request.firmware_url),
                                   std::move(request.headers), std::move(request.token), std::move(request.command),
                                   std::move(request.log));
  } catch (...) {
    // run_command never throws; the client's construction is all that is left here.
  }
}

}  // namespace korvane::service
