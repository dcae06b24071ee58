// Small loopback servers for the scanner tests: each listens on one 127.x address and port,
// on its own thread, and either answers HTTP requests from a handler, answers a socket-API
// request with fixed bytes, or accepts connections and holds them without a word. Every
// server counts the connections it accepted, so a test can prove that nothing was sent.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace korvane::testing {

struct HttpSeen {
  std::string method;
  std::string target;
  std::string headers;  // the raw header block
  std::string body;
};

// Raw response bytes for a request.
using HttpHandler = std::function<std::string(const HttpSeen&)>;

std::string http_response(int status, const std::string& body, const std::string& extra_headers = "");

class LoopbackServer {
 public:
  enum class Mode { http, socket_reply, hold };
  // socket_reply: reads one request, writes `reply`, closes unless keep_open.
  static std::unique_ptr<LoopbackServer> http(const std::string& ip, int port, HttpHandler handler);
  static std::unique_ptr<LoopbackServer> socket_reply(const std::string& ip, int port, std::string reply,
                                                      bool keep_open = false);
  static std::unique_ptr<LoopbackServer> hold(const std::string& ip, int port);
  ~LoopbackServer();
  int connections() const;

  struct Impl;
  explicit LoopbackServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::testing
