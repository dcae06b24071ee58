// The development cloud over real loopback connections: token checks, the farm list and
// its file, metrics, the command queue, injected failures and hangs, malformed and
// oversized requests, idle time-outs, the status page and the executable itself.
#include "devcloud/server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvane::devcloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* TOKEN = "farm-token-under-test";

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  Json json() const { return parse_json(body).value_or(Json()); }
};

// A blocking HTTP/1.1 client on one loopback connection, with a receive time-out so a
// request the server never answers shows up as nullopt.
class Connection {
 public:
  explicit Connection(unsigned short port, std::chrono::milliseconds timeout = 5s) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::optional<Reply> request(const std::string& method, const std::string& target, const std::string& body = "",
                               const Headers& headers = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    bool has_type = false;
    for (const auto& [name, value] : headers) {
      text += name + ": " + value + "\r\n";
      has_type = has_type || name == "Content-Type";
    }
    if (!has_type) text += "Content-Type: application/json\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!send_all(text)) return std::nullopt;
    return read_reply();
  }

  std::optional<Reply> read_reply() {
    std::size_t header_end;
    while ((header_end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!receive()) return std::nullopt;
    Reply reply;
    std::istringstream head(pending_.substr(0, header_end));
    std::string line;
    std::getline(head, line);
    if (line.size() < 12) return std::nullopt;
    reply.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    const std::size_t length = reply.headers.count("content-length") ? std::stoul(reply.headers["content-length"]) : 0;
    while (pending_.size() < header_end + 4 + length)
      if (!receive()) return std::nullopt;
    reply.body = pending_.substr(header_end + 4, length);
    pending_.erase(0, header_end + 4 + length);
    return reply;
  }

  // True when the server closes the connection (EOF or reset) before the receive time-out.
  bool closed_by_peer() {
    char byte;
    for (;;) {
      const ssize_t n = ::recv(fd_, &byte, 1, 0);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

 private:
  bool receive() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  unsigned short port_;
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

Headers auth(const std::string& token = TOKEN) { return {{"Authorization", "Bearer " + token}}; }

Json read_json_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return parse_json(text.str()).value_or(Json());
}

class DevCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("korvane-devcloud-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  void TearDown() override {
    stop();
    fs::remove_all(dir_);
  }

  DevCloudOptions options() const {
    DevCloudOptions o;
    o.port = 0;
    o.token = TOKEN;
    o.farm_file = farm_path();
    o.farm_name = "Test farm";
    return o;
  }

  void start(DevCloudOptions o) {
    io_.restart();
    cloud_ = std::make_unique<DevCloud>(io_, std::move(o));
    thread_ = std::thread([this] { io_.run(); });
  }
  void start() { start(options()); }

  // Stops the server and waits (bounded) for its io_context to run dry.
  bool stop() {
    if (!cloud_) return true;
    cloud_->stop();
    auto done = std::async(std::launch::async, [this] { thread_.join(); });
    const bool finished = done.wait_for(10s) == std::future_status::ready;
    if (!finished) io_.stop();
    done.wait();
    cloud_.reset();
    return finished;
  }

  std::optional<Reply> call(const std::string& method, const std::string& target, const std::string& body = "",
                            const Headers& headers = auth()) {
    Connection connection(cloud_->port());
    return connection.request(method, target, body, headers);
  }

  int status_of(const std::string& method, const std::string& target, const std::string& body = "",
                const Headers& headers = auth()) {
    const auto reply = call(method, target, body, headers);
    return reply ? reply->status : 0;
  }

  fs::path farm_path() const { return dir_ / "farm.json"; }

  fs::path dir_;
  boost::asio::io_context io_;
  std::unique_ptr<DevCloud> cloud_;
  std::thread thread_;
};

TEST_F(DevCloudTest, AgentEndpointsRequireTheFarmToken) {
  start();
  const std::vector<std::pair<std::string, std::string>> endpoints = {
      {"GET", "/api/agent/config"},    {"POST", "/api/agent/config"}, {"DELETE", "/api/agent/config"},
      {"POST", "/api/agent/metrics"},  {"GET", "/api/agent/commands"}, {"POST", "/api/agent/commands"},
      {"GET", "/api/agent/anything"},
  };
  const std::string token = TOKEN;
  const std::vector<Headers> refused = {
      {},
      {{"Authorization", "Bearer wrong"}},
      {{"Authorization", "Bearer dev-farm-token"}},
      {{"Authorization", "Bearer " + token + "x"}},
      {{"Authorization", "Bearer " + token.substr(0, token.size() - 1)}},
      {{"Authorization", "Basic " + token}},
      {{"Authorization", token}},
      {{"Authorization", "Bearer"}},
  };
  cloud_->queue_command(Json{{"kind", "reboot"}});
  const std::string machine = R"({"miners": [{"ip": "127.0.0.50"}], "metrics": [{"ip": "127.0.0.50"}], "ip": "127.0.0.50"})";
  for (const auto& [method, path] : endpoints) {
    for (const auto& headers : refused) {
      SCOPED_TRACE(method + " " + path + " with " + (headers.empty() ? "no header" : headers[0].second));
      const auto reply = call(method, path, machine, headers);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 401);
      EXPECT_TRUE(reply->json().contains("error"));
      EXPECT_EQ(reply->body.find(TOKEN), std::string::npos);
    }
  }
  const Json state = cloud_->state();
  EXPECT_TRUE(state["machines"].empty());
  EXPECT_EQ(state["reports_received"], 0);
  EXPECT_TRUE(state["replies"].empty());
  EXPECT_EQ(state["commands"].size(), 1u) << "a refused request must not pop the queue";

  EXPECT_EQ(status_of("GET", "/api/agent/config", "", auth()), 200);
  EXPECT_EQ(status_of("GET", "/api/agent/config", "", {{"Authorization", "bearer " + token}}), 200);
}

TEST_F(DevCloudTest, ConfigAddsAndRemovesMachinesAndKeepsTheFile) {
  start();
  auto reply = call("GET", "/api/agent/config");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"farm_name":"Test farm","remote_access_enabled":false,"remote_relay_url":"","miners":[]})");

  const Json s19 = Json{{"name", "S19 A"}, {"ip", "127.0.0.21"}, {"type", "antminer"}};
  const Json m30 = Json{{"id", "m-7"}, {"name", "M30 B"}, {"ip", "127.0.0.22"}, {"type", "whatsminer"}};
  reply = call("POST", "/api/agent/config", dump_json(Json{{"miners", {s19, m30}}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  Json miners = reply->json()["miners"];
  ASSERT_EQ(miners.size(), 2u);
  EXPECT_EQ(miners[0].begin().key(), "id") << "a machine without an id gets one, first";
  EXPECT_EQ(miners[0]["id"], 1);
  EXPECT_EQ(miners[0]["name"], "S19 A");
  EXPECT_EQ(miners[1], m30);

  // Adding the same machine again keeps both copies.
  reply = call("POST", "/api/agent/config", dump_json(Json{{"miners", {s19}}}));
  ASSERT_TRUE(reply);
  miners = reply->json()["miners"];
  ASSERT_EQ(miners.size(), 3u);
  EXPECT_EQ(miners[2]["id"], 2);
  EXPECT_EQ(read_json_file(farm_path()), cloud_->farm_config());

  EXPECT_EQ(status_of("DELETE", "/api/agent/config", R"({"id": "m-7", "ip": "127.0.0.22"})"), 200);
  EXPECT_EQ(status_of("DELETE", "/api/agent/config", R"({"id": "m-7", "ip": "127.0.0.22"})"), 404);
  EXPECT_EQ(status_of("DELETE", "/api/agent/config", R"({"id": 1, "ip": "127.0.0.21"})"), 200);
  EXPECT_EQ(read_json_file(farm_path())["miners"], Json::array({miners[2]}));

  // An id-less removal goes by the IP.
  reply = call("DELETE", "/api/agent/config", R"({"id": null, "ip": "127.0.0.21"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->json()["removed"], 1);
  EXPECT_TRUE(read_json_file(farm_path())["miners"].empty());

  // A restarted cloud reads the same list back.
  call("POST", "/api/agent/config", dump_json(Json{{"miners", {m30}}}));
  const Json saved = cloud_->farm_config();
  stop();
  DevCloudOptions again = options();
  again.farm_name.reset();
  start(again);
  EXPECT_EQ(cloud_->farm_config(), saved);
}

TEST_F(DevCloudTest, FarmFileIsCreatedSeededOrLoaded) {
  DevCloudOptions seeded = options();
  seeded.seed_demo = true;
  {
    Cloud cloud(seeded);
    const Json miners = cloud.farm_config()["miners"];
    ASSERT_FALSE(miners.empty());
    for (const auto& machine : miners) EXPECT_EQ(machine["ip"].get<std::string>().rfind("127.", 0), 0u);
    EXPECT_EQ(read_json_file(farm_path()), cloud.farm_config());
  }
  {
    // An existing file is loaded as it is: no second seeding; other keys are kept.
    Json file = read_json_file(farm_path());
    file["miners"] = Json::array({Json{{"id", 9}, {"ip", "127.0.0.9"}}});
    file["remote_access_enabled"] = true;
    file["note"] = "kept";
    std::ofstream(farm_path()) << dump_json(file);
    DevCloudOptions plain = options();
    plain.farm_name.reset();
    Cloud cloud(plain);
    EXPECT_EQ(cloud.farm_config(), file);
  }
  const std::vector<std::string> broken = {"{not json", "[1, 2]", R"({"miners": {"ip": "127.0.0.1"}})"};
  for (const auto& text : broken) {
    SCOPED_TRACE(text);
    std::ofstream(farm_path()) << text;
    EXPECT_THROW(Cloud{options()}, std::runtime_error);
    std::ifstream in(farm_path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text) << "a broken file is left alone";
  }
}

TEST_F(DevCloudTest, OnlyLoopbackHostsAndNonEmptyTokensAreAccepted) {
  for (const std::string host : {"0.0.0.0", "192.168.0.5", "10.0.0.1", "example.com", ""}) {
    SCOPED_TRACE(host);
    DevCloudOptions o = options();
    o.host = host;
    EXPECT_THROW((DevCloud{io_, o}), std::invalid_argument);
  }
  EXPECT_FALSE(fs::exists(farm_path())) << "a refused host must not create the farm file";
  for (const std::string host : {"localhost", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    DevCloudOptions o = options();
    o.host = host;
    DevCloud cloud(io_, o);
    EXPECT_NE(cloud.port(), 0);
  }
  DevCloudOptions no_token = options();
  no_token.token.clear();
  EXPECT_THROW((DevCloud{io_, no_token}), std::invalid_argument);
  io_.restart();
  io_.run_for(200ms);  // lets the stopped servers' coroutines end
}

TEST_F(DevCloudTest, DefaultTokenComesFromTheEnvironment) {
  const char* saved = std::getenv("KORVANE_DEVCLOUD_TOKEN");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("KORVANE_DEVCLOUD_TOKEN", "from-env", 1);
  EXPECT_EQ(default_token(), "from-env");
  ::setenv("KORVANE_DEVCLOUD_TOKEN", "", 1);
  EXPECT_EQ(default_token(), "dev-farm-token");
  ::unsetenv("KORVANE_DEVCLOUD_TOKEN");
  EXPECT_EQ(default_token(), "dev-farm-token");
  if (previous) ::setenv("KORVANE_DEVCLOUD_TOKEN", previous->c_str(), 1);
}

TEST_F(DevCloudTest, MetricsKeepTheLatestReadingPerMachine) {
  start();
  Headers headers = auth();
  headers.emplace_back("X-Agent-Version", "0.24.29");
  const Json first = Json{{"observed_at", "2024-05-01T10:00:00+00:00"},
                          {"metrics",
                           {Json{{"name", "A"}, {"ip", "127.0.0.31"}, {"online", true}, {"hashrate_ths", 100.5}},
                            Json{{"name", "B"}, {"ip", "127.0.0.32"}, {"online", false}, {"error", "timeout"}}}}};
  auto reply = call("POST", "/api/agent/metrics", dump_json(first), headers);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"ok":true,"renames":{}})");

  const Json second = Json{{"observed_at", "2024-05-01T10:00:30.250000+00:00"},
                           {"metrics", {Json{{"name", "A"}, {"ip", "127.0.0.31"}, {"online", true}, {"hashrate_ths", 98.0}}}}};
  ASSERT_EQ(status_of("POST", "/api/agent/metrics", dump_json(second), headers), 200);

  Json state = cloud_->state();
  EXPECT_EQ(state["reports_received"], 2);
  EXPECT_EQ(state["last_observed_at"], "2024-05-01T10:00:30.250000+00:00");
  EXPECT_EQ(state["agent_version"], "0.24.29");
  ASSERT_EQ(state["readings"].size(), 2u);
  EXPECT_EQ(state["readings"]["127.0.0.31"], second["metrics"][0]);
  EXPECT_EQ(state["readings"]["127.0.0.32"], first["metrics"][1]);

  // The same, as the page's script reads it.
  reply = call("GET", "/dev/state", "", {});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->json()["readings"], state["readings"]);
}

TEST_F(DevCloudTest, CommandsAreHandedOutInOrderAndRepliesKept) {
  start();
  const Json queued = cloud_->queue_command(Json{{"kind", "reboot"}, {"miners", Json::array()}});
  EXPECT_EQ(queued.begin().key(), "id");
  auto reply = call("POST", "/dev/commands", R"({"id": "c-2", "kind": "set_profile", "profile": "eco"})", {});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  cloud_->queue_command(Json{{"id", 77}, {"kind", "stop_mining"}});
  EXPECT_THROW(cloud_->queue_command(Json::array()), std::invalid_argument);
  EXPECT_EQ(cloud_->state()["commands"].size(), 3u);

  std::vector<Json> handed;
  for (int i = 0; i < 4; ++i) {
    reply = call("GET", "/api/agent/commands");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    ASSERT_TRUE(reply->json().contains("command"));
    handed.push_back(reply->json()["command"]);
  }
  EXPECT_EQ(handed[0], queued);
  EXPECT_EQ(handed[1]["id"], "c-2");
  EXPECT_EQ(handed[1]["profile"], "eco");
  EXPECT_EQ(handed[2]["id"], 77);
  EXPECT_TRUE(handed[3].is_null());

  const Json first = Json{{"command_id", queued["id"]}, {"results", Json::array()}};
  const Json second = Json{{"command_id", "c-2"}, {"results", {Json{{"miner_id", 1}, {"success", false}}}}};
  for (const auto& body : {first, second}) {
    reply = call("POST", "/api/agent/commands", dump_json(body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"ok":true})");
  }
  EXPECT_EQ(cloud_->state()["replies"], Json::array({first, second}));
}

TEST_F(DevCloudTest, InjectedFailuresAnswerTheNextRequestsOfAPath) {
  start();
  cloud_->fail_next("/api/agent/config", 503, 2);
  EXPECT_EQ(status_of("GET", "/api/agent/commands"), 200) << "other paths are not affected";
  EXPECT_EQ(status_of("GET", "/api/agent/config"), 503);
  EXPECT_EQ(status_of("POST", "/api/agent/config", R"({"miners": []})"), 503);
  EXPECT_EQ(status_of("GET", "/api/agent/config"), 200);

  auto reply = call("POST", "/dev/fail", R"({"status": 500, "count": 1, "path": "/api/agent/metrics"})", {});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(cloud_->state()["failures"]["/api/agent/metrics"]["count"], 1);
  const std::string report = R"({"observed_at": "2024-05-01T10:00:00+00:00", "metrics": []})";
  EXPECT_EQ(status_of("POST", "/api/agent/metrics", report), 500);
  EXPECT_EQ(status_of("POST", "/api/agent/metrics", report), 200);
  EXPECT_EQ(cloud_->state()["reports_received"], 1) << "the failed report is not counted";

  // A count of 0 clears a pending injection.
  cloud_->fail_next("/api/agent/commands", 502, 5);
  cloud_->fail_next("/api/agent/commands", 502, 0);
  EXPECT_EQ(status_of("GET", "/api/agent/commands"), 200);
  EXPECT_THROW(cloud_->fail_next("/api/agent/config", 99, 1), std::invalid_argument);
}

TEST_F(DevCloudTest, HungRequestsGetNoAnswerUntilTheServerStops) {
  start();
  cloud_->hang_next("/api/agent/commands", 1);
  Connection hung(cloud_->port(), 400ms);
  EXPECT_FALSE(hung.request("GET", "/api/agent/commands", "", auth()));
  EXPECT_EQ(status_of("GET", "/api/agent/commands"), 200) << "only the next request hangs";

  ASSERT_EQ(status_of("POST", "/dev/hang", R"({"path": "/api/agent/config", "count": 1})", {}), 200);
  Connection second(cloud_->port(), 400ms);
  EXPECT_FALSE(second.request("GET", "/api/agent/config", "", auth()));

  // Stopping the server ends the held connections too.
  EXPECT_TRUE(stop()) << "stop() left a connection open";
  EXPECT_TRUE(hung.closed_by_peer());
  EXPECT_TRUE(second.closed_by_peer());
}

TEST_F(DevCloudTest, MalformedRequestsAreRefusedWithoutHarm) {
  start();
  struct Case {
    std::string method, path, body;
    int status;
    Headers headers;
  };
  const std::string json = "application/json";
  const std::vector<Case> cases = {
      {"POST", "/api/agent/config", "{not json", 400, auth()},
      {"POST", "/api/agent/config", "[1, 2]", 400, auth()},
      {"POST", "/api/agent/config", R"({"miners": {"ip": "127.0.0.1"}})", 400, auth()},
      {"POST", "/api/agent/config", R"({"miners": [1]})", 400, auth()},
      {"POST", "/api/agent/config", R"({})", 400, auth()},
      {"DELETE", "/api/agent/config", R"({})", 400, auth()},
      {"DELETE", "/api/agent/config", R"({"id": "", "ip": 5})", 400, auth()},
      {"POST", "/api/agent/metrics", "", 400, auth()},
      {"POST", "/api/agent/metrics", R"({"metrics": "x"})", 400, auth()},
      {"POST", "/api/agent/commands", "nul", 400, auth()},
      {"POST", "/dev/commands", "[]", 400, {}},
      {"POST", "/dev/commands", R"({"kind": "reboot"})", 415, {{"Content-Type", "text/plain"}}},
      {"POST", "/dev/fail", R"({"path": "api"})", 400, {}},
      {"POST", "/dev/fail", R"({"path": "/a", "status": 99})", 400, {}},
      {"POST", "/dev/fail", R"({"path": "/a", "status": "500"})", 400, {}},
      {"POST", "/dev/hang", R"({"path": "/a", "count": "2"})", 400, {}},
      {"GET", "/dev/state", "", 403, {{"Host", "evil.example"}}},
      {"GET", "/", "", 403, {{"Host", "127.0.0.1.evil.example"}}},
      {"PUT", "/api/agent/config", "{}", 405, auth()},
      {"GET", "/api/agent/metrics", "", 405, auth()},
      {"GET", "/nowhere", "", 404, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Headers headers = c.headers;
    std::string body = c.body;
    // A Host header in the case replaces the client's own.
    Connection connection(cloud_->port());
    std::optional<Reply> reply;
    if (!headers.empty() && headers[0].first == "Host") {
      connection.send_all(c.method + " " + c.path + " HTTP/1.1\r\nHost: " + headers[0].second + "\r\n\r\n");
      reply = connection.read_reply();
    } else {
      reply = connection.request(c.method, c.path, body, headers);
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(reply->json().contains("error")) << reply->body;
  }

  const std::vector<std::string> raw = {
      "GARBAGE\r\n\r\n",
      "GET / HTTQ/1.1\r\n\r\n",
      "GET /api/agent/config HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
      "GET /api/agent/config HTTP/1.1\r\nX-Long: " + std::string(70'000, 'a') + "\r\n\r\n",
      std::string("\x00\xff\xfe\r\n\r\n", 7),
  };
  for (const auto& bytes : raw) {
    SCOPED_TRACE(bytes.substr(0, 40));
    Connection connection(cloud_->port());
    connection.send_all(bytes);
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
  }

  // Bytes that are not UTF-8: a JSON body with them is refused; a header with them is
  // stored and shown without breaking the state or the page.
  const std::string odd = std::string(R"({"metrics": [{"ip": "127.0.0.40", "name": ")") + "\xff\xfe" + "\"}]}";
  EXPECT_EQ(status_of("POST", "/api/agent/metrics", odd), 400);
  Headers odd_version = auth();
  odd_version.emplace_back("X-Agent-Version", "0.24\xff\xfe");
  EXPECT_EQ(status_of("GET", "/api/agent/commands", "", odd_version), 200);
  EXPECT_EQ(status_of("GET", "/dev/state", "", {}), 200);
  EXPECT_EQ(status_of("GET", "/", "", {}), 200);
  EXPECT_EQ(status_of("GET", "/api/agent/config"), 200);
}

TEST_F(DevCloudTest, BodiesOverTheLimitGet413) {
  DevCloudOptions small = options();
  small.max_body = 64 * 1024;  // the rule, at a size that keeps the test quick
  auto lines = std::make_shared<std::vector<std::string>>();
  auto lines_mutex = std::make_shared<std::mutex>();
  small.log = [lines, lines_mutex](std::string_view line) {
    const std::lock_guard lock(*lines_mutex);
    lines->emplace_back(line);
  };
  start(small);
  const std::string report_head = R"({"metrics": [], "pad": ")";
  std::string at_limit = report_head + std::string(small.max_body - report_head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), small.max_body);
  EXPECT_EQ(status_of("POST", "/api/agent/metrics", at_limit), 200) << "a body of exactly the limit is read";
  {
    Connection connection(cloud_->port());
    const auto over = connection.request("POST", "/api/agent/metrics", at_limit + " ", auth());
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
    EXPECT_TRUE(connection.closed_by_peer());
  }
  {
    // Chunked, so the size is only known while reading.
    Connection connection(cloud_->port());
    std::string request = "POST /api/agent/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          std::string(TOKEN) + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(8 * 1024, 'y');
    for (int i = 0; i < 9; ++i) request += "2000\r\n" + chunk + "\r\n";
    request += "0\r\n\r\n";
    connection.send_all(request);
    const auto over = connection.read_reply();
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
  }
  EXPECT_EQ(cloud_->state()["reports_received"], 1);
  EXPECT_EQ(status_of("GET", "/api/agent/config"), 200);
  stop();
  // Each report's size is logged, and so is every refusal.
  EXPECT_EQ(*lines, (std::vector<std::string>{
                        "POST /api/agent/metrics 200 (65536 bytes)",
                        "POST /api/agent/metrics 413: 65537 bytes, over the limit of 65536 bytes",
                        "POST /api/agent/metrics 413: over the limit of 65536 bytes",
                        "GET /api/agent/config 200",
                    }));

  // The default limit is 256 MiB, so that a large farm's first report gets through; a
  // larger declared body is refused before it is read.
  start(options());
  Connection connection(cloud_->port());
  connection.send_all("POST /api/agent/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      std::string(TOKEN) + "\r\nContent-Length: " + std::to_string(256 * 1024 * 1024 + 1) +
                      "\r\n\r\n{");
  const auto over = connection.read_reply();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
}

TEST_F(DevCloudTest, ConnectionsStayOpenBetweenRequestsUntilIdle) {
  DevCloudOptions o = options();
  o.read_timeout = 300ms;
  start(o);
  Connection connection(cloud_->port(), 3s);
  for (int i = 0; i < 3; ++i) {
    const auto reply = connection.request("GET", "/api/agent/config", "", auth());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(connection.closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  Connection silent(cloud_->port(), 3s);
  EXPECT_TRUE(silent.closed_by_peer()) << "a connection that never sends is closed";
  Connection partial(cloud_->port(), 3s);
  partial.send_all("GET /api/agent/config HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_TRUE(partial.closed_by_peer()) << "a request that never ends is dropped";
}

TEST_F(DevCloudTest, PageShowsReadingsWithEveryValueEscaped) {
  DevCloudOptions o = options();
  o.farm_name = "Farm <b>&";
  start(o);
  const std::string name = "<script>alert(1)</script>";
  ASSERT_EQ(status_of("POST", "/api/agent/config",
                      dump_json(Json{{"miners", {Json{{"name", name}, {"ip", "127.0.0.61"}, {"type", "antminer"}}}}})),
            200);
  const Json record = Json{{"name", name},           {"ip", "127.0.0.61"},   {"type", "antminer"},
                           {"online", false},        {"model", "S19 \"XP\""}, {"hashrate_ths", 0.0},
                           {"power_w", 3010},        {"temp_c", 71.5},       {"last_update", "2024-05-01 10:00:00"},
                           {"error", "it's <b>down</b> & out"}};
  ASSERT_EQ(status_of("POST", "/api/agent/metrics", dump_json(Json{{"metrics", {record}}})), 200);

  const auto reply = call("GET", "/", "", {});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers.at("content-type"), "text/html; charset=utf-8");
  const std::string& page = reply->body;
  for (const std::string expected :
       {"&lt;script&gt;alert(1)&lt;/script&gt;", "Farm &lt;b&gt;&amp;", "S19 &quot;XP&quot;",
        "it&#39;s &lt;b&gt;down&lt;/b&gt; &amp; out", "<td>127.0.0.61</td>", "<td>no</td>", "<td>3010</td>",
        "<td>71.5</td>", "2024-05-01 10:00:00", "/dev/state", "5000"}) {
    EXPECT_NE(page.find(expected), std::string::npos) << expected;
  }
  for (const std::string forbidden : {"<script>alert", "<b>down", "Farm <b>", "http://", "https://"})
    EXPECT_EQ(page.find(forbidden), std::string::npos) << forbidden;
  std::size_t scripts = 0;
  for (auto at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) ++scripts;
  EXPECT_EQ(scripts, 1u) << "only the page's own script";
}

TEST_F(DevCloudTest, UpdateManifestIsServedFromItsFileWithoutToken) {
  const fs::path manifest = dir_ / "manifest.json";
  DevCloudOptions o = options();
  o.manifest_file = manifest;
  start(o);
  EXPECT_EQ(status_of("GET", "/api/agent/update", "", {}), 404) << "file not there yet";

  const Json published = Json{{"latest_version", "0.24.30"},
                              {"windows", Json{{"version", "0.24.30"}, {"url", "/downloads/k.exe"},
                                               {"sha256", std::string(64, 'a')}, {"size", 123}}}};
  std::ofstream(manifest) << dump_json(published, 2);
  auto reply = call("GET", "/api/agent/update", "", {});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->json(), published);

  std::ofstream(manifest) << "{broken";
  EXPECT_EQ(status_of("GET", "/api/agent/update", "", {}), 500);
  stop();

  start(options());
  EXPECT_EQ(status_of("GET", "/api/agent/update", "", {}), 404) << "no manifest configured";
}

// The executable: prints where it listens (never the token), logs requests without
// headers, and ends cleanly on SIGTERM.
TEST_F(DevCloudTest, ExecutableServesUntilTerminated) {
  const fs::path program = fs::path(KORVANE_BIN_DIR) / "korvane-devcloud";
  if (!fs::exists(program)) GTEST_SKIP() << "korvane-devcloud is not built";
  const std::string secret = "secret-token-on-the-command-line";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string farm = farm_path().string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    ::execl(program.c_str(), program.c_str(), "--port", "0", "--token", secret.c_str(), "--farm", farm.c_str(),
            "--seed-demo", "--max-body", "4096", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // A failed assertion returns early: the cloud must not outlive the test.
  struct StopOnExit {
    pid_t pid;
    ~StopOnExit() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop_on_exit{pid};
  std::string output;
  const auto read_more = [&] {
    char chunk[4096];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n > 0) output.append(chunk, static_cast<std::size_t>(n));
    return n > 0;
  };
  while (output.find('\n') == std::string::npos && read_more()) {
  }
  const std::string prefix = "korvane-devcloud listening on http://127.0.0.1:";
  ASSERT_EQ(output.rfind(prefix, 0), 0u) << output;
  const unsigned short port = static_cast<unsigned short>(std::stoi(output.substr(prefix.size())));

  {
    Connection connection(port);
    const auto reply = connection.request("GET", "/api/agent/config", "", auth(secret));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The demonstration farm: one machine of each family and one that never answers.
    std::vector<std::string> types;
    const Json config = reply->json();
    for (const auto& m : config["miners"]) types.push_back(m["type"]);
    EXPECT_EQ(types, (std::vector<std::string>{"antminer", "antminer", "antminer", "whatsminer", "avalon",
                                               "antminer"}));
  }
  {
    // --max-body: a report above it is refused.
    Connection connection(port);
    const std::string report = R"({"metrics": [], "pad": ")" + std::string(4096, 'x') + "\"}";
    const auto reply = connection.request("POST", "/api/agent/metrics", report, auth(secret));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  stop_on_exit.pid = -1;
  while (read_more()) {
  }
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("GET /api/agent/config 200"), std::string::npos) << output;
  EXPECT_NE(output.find("POST /api/agent/metrics 413: 4122 bytes, over the limit of 4096 bytes"), std::string::npos)
      << output;
  EXPECT_EQ(output.find(secret), std::string::npos) << "the token was printed";
  EXPECT_TRUE(fs::exists(farm_path()));
}

}  // namespace
}  // namespace korvane::devcloud
