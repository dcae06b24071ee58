// The listening side of Whatsminer API v3 on the simulated machines: length-framed JSON on
// each machine's v3_port, answered from current_firmware.hpp, misbehaving on request
// (heartbeats, an oversized length, a short reply, no answer). Runs on the fleet's
// io_context.
#pragma once

#include "minersim/fleet.hpp"

#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace korvane::minersim {

class V3Listeners {
 public:
  explicit V3Listeners(boost::asio::io_context& io);
  ~V3Listeners();
  V3Listeners(const V3Listeners&) = delete;
  V3Listeners& operator=(const V3Listeners&) = delete;

  // Listens on the machine's v3_port; every request's command key goes to `record`. Throws
  // ScenarioError naming the address when the port cannot be bound.
  void listen(const SimMachine& machine, std::function<void(std::string)> record);
  // Closes every listener and open connection (io thread).
  void close_all();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::minersim
