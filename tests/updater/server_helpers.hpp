// A scripted loopback HTTP peer for the update tests: every connection's request head is
// handed to a function that gives the raw bytes to answer (or to hold the connection
// open without answering). Runs on its own thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane::testing {

struct RawReply {
  std::string bytes;   // written as is, then the connection is closed
  bool hold = false;   // after writing, keep the connection open until the server stops
};

class ScriptedServer {
 public:
  using Handler = std::function<RawReply(const std::string& request_head)>;
  explicit ScriptedServer(Handler handler, std::string host = "127.0.0.1");
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  unsigned short port() const;
  // "http://<host>:<port><path>"
  std::string url(const std::string& path) const;
  int connections() const;
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "HTTP/1.1 <status> X\r\nContent-Length: n\r\n<extra>\r\n<body>"
std::string http_reply(int status, const std::string& body, const std::string& extra_headers = "");

}  // namespace korvane::testing
