// The seam between command processing and the firmware jobs: the cloud's firmware command
// is handed over whole and runs as a background task that posts its own reply.
#pragma once

#include "core/json.hpp"
#include "core/net.hpp"

#include <functional>
#include <string>

namespace korvane::service {

struct FirmwareJobRequest {
  std::string commands_url;
  std::string firmware_url;
  HttpHeaders headers;
  std::string token;
  Json command;                                // the whole CloudCommand
  std::function<void(const std::string&)> log;  // one line per call; may be empty
};

// Runs the command's job on the current event loop and posts the command's reply (with
// results and summary) to commands_url. The job opens its own HTTP client: it may outlive
// the cycle that started it. Never throws.
awaitable<void> run_firmware_job(FirmwareJobRequest request);

}  // namespace korvane::service
