// The listening side of the simulated machines' web panels: HTTP on each machine's web
// port and, for Whatsminers, HTTPS on its https_port with a self-signed certificate made at
// start. Requests are read with Beast and answered by the machine's MachineWeb; "port_only"
// machines accept and close at once. Runs on the fleet's io_context.
#pragma once

#include "minersim/web_pages.hpp"

#include <memory>

namespace boost::asio {
class io_context;
}

namespace korvane::minersim {

class WebListeners {
 public:
  explicit WebListeners(boost::asio::io_context& io);
  ~WebListeners();
  WebListeners(const WebListeners&) = delete;
  WebListeners& operator=(const WebListeners&) = delete;

  // Listens on the machine's web port (and its https_port for a Whatsminer). Throws
  // ScenarioError naming the address when a port cannot be bound. Call on the io thread or
  // before the io_context runs.
  void listen(std::shared_ptr<MachineWeb> web);
  // Closes every listener and open connection (io thread).
  void close_all();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::minersim
