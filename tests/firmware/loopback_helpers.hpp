// Loopback stand-ins for the firmware jobs' tests, each on its own thread so a job can run
// on the test's io_context: a plain HTTP server answering through a handler, and a machine
// that plays both firmwares a job meets (the stock upgrade form behind HTTP Digest and the
// VNish API with information, unlock and firmware removal).
#pragma once

#include "core/json.hpp"
#include "core/net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testing {

using namespace std::chrono_literals;

// Runs task on ioc until it finishes and returns its value (rethrows its exception).
template <class T>
T run_task(asio::io_context& ioc, awaitable<T> task, std::chrono::milliseconds limit = 20s) {
  struct State {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
  };
  auto state = std::make_shared<State>();
  asio::co_spawn(ioc, std::move(task), [state, &ioc](std::exception_ptr e, T v) {
    state->done = true;
    state->error = e;
    if (!e) state->value.emplace(std::move(v));
    ioc.stop();
  });
  asio::steady_timer guard(ioc, limit);
  guard.async_wait([state, &ioc](const boost::system::error_code& ec) {
    if (!ec && !state->done) ioc.stop();
  });
  ioc.restart();
  ioc.run();
  guard.cancel();
  if (!state->done) throw std::runtime_error("task did not finish in time");
  if (state->error) std::rethrow_exception(state->error);
  return std::move(*state->value);
}

inline void run_task(asio::io_context& ioc, awaitable<void> task, std::chrono::milliseconds limit = 20s) {
  auto wrapped = [](awaitable<void> inner) -> awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  }(std::move(task));
  run_task(ioc, std::move(wrapped), limit);
}

struct Seen {
  std::string method;
  std::string target;  // path and query
  HttpHeaders headers;
  std::string body;
  std::string path() const { return target.substr(0, target.find('?')); }
  std::optional<std::string> header(std::string_view name) const;
  // The decoded value of a query parameter; nullopt when absent.
  std::optional<std::string> query(std::string_view name) const;
};

struct Answer {
  Answer(int status_ = 200, HttpHeaders headers_ = {}, std::string body_ = {}, bool chunked_ = false, bool hang_ = false)
      : status(status_), headers(std::move(headers_)), body(std::move(body_)), chunked(chunked_), hang(hang_) {}
  int status = 200;
  HttpHeaders headers;
  std::string body;
  bool chunked = false;  // no Content-Length: the body goes out in chunks
  bool hang = false;     // read the request and never answer
  static Answer json(const Json& v, int status = 200) {
    return {status, {{"Content-Type", "application/json"}}, dump_json(v), false, false};
  }
  static Answer empty(int status) { return {status, {}, "", false, false}; }
  static Answer silent() { return {200, {}, "", false, true}; }
};

// A loopback HTTP/1.1 server on 127.0.0.1 (ephemeral port), one request per connection.
class LoopbackServer {
 public:
  using Handler = std::function<Answer(const Seen&)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const;
  std::string url(std::string_view path = "/") const;  // http://127.0.0.1:port + path
  std::vector<Seen> seen() const;
  // Requests whose path is `path`.
  std::vector<Seen> seen(std::string_view path) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A mining machine's web side for the firmware jobs.
struct MachineSetup {
  std::string platform = "xil";  // /api/v1/info's platform; "" answers 404
  // Stock upgrade form behind Digest.
  std::string user = "root";
  std::string password = "root";
  std::string realm = "antMiner Configuration";
  std::vector<std::string> algorithms{"MD5"};  // one WWW-Authenticate header each, in this order
  Answer upgrade_answer = Answer::json({{"stats", "success"}, {"code", "U000"}, {"msg", "Upgrade success"}});
  // VNish API.
  std::string web_password = "admin";
  int remove_status = 200;
};

class MachinePeer {
 public:
  explicit MachinePeer(MachineSetup setup);
  int port() const { return server_.port(); }
  std::vector<Seen> seen() const { return server_.seen(); }
  std::vector<Seen> seen(std::string_view path) const { return server_.seen(path); }
  // The datafile contents of every accepted (authorised) upgrade request.
  std::vector<std::string> images() const;
  // Algorithm names of the Digest answers that were verified.
  std::vector<std::string> digest_algorithms() const;
  int removals() const;

 private:
  Answer handle(const Seen& request);

  MachineSetup setup_;
  mutable std::mutex mutex_;
  std::vector<std::string> images_;
  std::vector<std::string> algorithms_;
  std::vector<std::string> tokens_;
  int removals_ = 0;
  LoopbackServer server_;
};

// The datafile part of a multipart/form-data body; nullopt when there is none.
std::optional<std::string> multipart_field(const std::string& content_type, const std::string& body,
                                           std::string_view field, std::string* filename = nullptr);

// A loopback port that nothing listens on.
int refused_port();

}  // namespace korvane::testing
