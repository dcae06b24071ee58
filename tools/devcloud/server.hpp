// The development cloud as an HTTP/1.1 server on a loopback address: the farm's cloud
// endpoints under /api/agent (bearer token), the development endpoints under /dev and the
// status page at /, and the relay's WebSocket endpoint at /relay. It runs as coroutines on the caller's io_context; tests use it
// in-process (port 0 picks an ephemeral port) and steer it from their own thread.
#pragma once

#include "core/json.hpp"
#include "devcloud/cloud.hpp"

#include <boost/asio/ts/netfwd.hpp>

#include <memory>
#include <string>

namespace korvane::devcloud {

class DevCloud {
 public:
  // Loads or creates the farm file and starts listening at once (so port() is known);
  // serving starts when the io_context runs. Throws std::invalid_argument for a host that
  // is not a loopback address or an empty token, std::runtime_error for an unusable farm
  // file and boost::system::system_error when the address cannot be bound.
  DevCloud(boost::asio::io_context& io, DevCloudOptions options);
  // Stops (see stop()). Destroy it before its io_context.
  ~DevCloud();

  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  unsigned short port() const;
  std::string base_url() const;     // "http://127.0.0.1:<port>"
  std::string metrics_url() const;  // base_url() + "/api/agent/metrics"

  Json farm_config() const;
  Json state() const;
  Json queue_command(Json command);
  void fail_next(std::string path, int status, int count = 1);
  void hang_next(std::string path, int count = 1);
  void rename_on_next_report(Json renames);
  // Remote access: while on, the served FarmConfig's remote_relay_url is relay_url(), the
  // WebSocket endpoint /relay of this server (bearer token checked; the first frame of a
  // connection shows in state()["relay"]["last_hello"]). Returns the farm configuration.
  Json set_remote_access(bool enabled);
  std::string relay_url() const;  // "ws://127.0.0.1:<port>/relay"

  // Closes the listener and every open connection (hung ones included); once their
  // coroutines end, io_context::run returns if nothing else is queued. Safe from any thread.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::devcloud
