// The relay connection against scriptable loopback relays, with shortened time-outs:
// reported states, back-off and its reset, the Authorization header and hello frame,
// refused and silent relays, keep-alive pings, frames from the relay, switching remote
// access off, the stop flag in every phase, and TLS with the program's bundle.
#include "relay_peer.hpp"
#include "tunnel/tunnel.hpp"

#include "i18n/i18n.hpp"
#include "service/stages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace korvane::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::PeerBehaviour;
using testing::RelayPeer;
using Mode = PeerBehaviour::Mode;

TunnelSettings short_settings() {
  TunnelSettings s;
  s.reconnect_min = Seconds(0.05);
  s.reconnect_growth = 1.8;
  s.reconnect_max = Seconds(0.5);
  s.idle_recheck = Seconds(0.1);
  s.open_timeout = Seconds(0.4);
  s.ping_interval = Seconds(0.1);
  s.ping_timeout = Seconds(0.2);
  s.frame_wait = Seconds(0.05);
  s.close_timeout = Seconds(0.3);
  s.stop_poll = Seconds(0.05);
  return s;
}

PeerBehaviour behaviour(Mode mode) {
  PeerBehaviour b;
  b.mode = mode;
  return b;
}

struct Report {
  Clock::time_point at;
  std::string state;
  std::string message;
};

// One tunnel on a test-owned event loop; the test changes the state between steps.
class Harness {
 public:
  // With a stop source, the stop flag is read through it and the state is not copied for it.
  explicit Harness(std::string url, TunnelSettings settings = short_settings(), bool with_stop_source = false) {
    state.enabled = true;
    state.relay_url = std::move(url);
    state.token = "farm-token-7";
    state.version = "0.24.29";
    Tunnel::StopSource stop_source;
    if (with_stop_source) stop_source = [this] { return ++stop_reads, state.stopped; };
    tunnel = std::make_unique<Tunnel>([this] { return ++state_reads, state; },
                                      [this](const std::string& s, const std::string& m) {
                                        reports.push_back({Clock::now(), s, m});
                                      },
                                      settings, stop_source);
    asio::co_spawn(io, tunnel->run(), [this](std::exception_ptr) {
      finished = true;
      finished_at = Clock::now();
    });
  }

  // Runs the loop until pred holds (true) or the time is up (false).
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() >= deadline || finished) return pred();
      io.run_for(5ms);
    }
    return true;
  }
  void run_for(std::chrono::milliseconds d) {
    run_until([] { return false; }, d);
  }
  int count(std::string_view s) const {
    return static_cast<int>(std::count_if(reports.begin(), reports.end(), [&](const Report& r) { return r.state == s; }));
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.state);
    return out;
  }
  // Stops the tunnel and returns how long it took to end.
  std::chrono::milliseconds stop() {
    state.stopped = true;
    const auto from = Clock::now();
    run_until([this] { return finished; }, 5000ms);
    return std::chrono::duration_cast<std::chrono::milliseconds>((finished ? finished_at : Clock::now()) - from);
  }

  asio::io_context io;
  TunnelState state;
  int state_reads = 0;
  int stop_reads = 0;
  std::vector<Report> reports;
  std::unique_ptr<Tunnel> tunnel;
  bool finished = false;
  Clock::time_point finished_at;
};

TEST(Tunnel, RemoteAccessOffMakesNoAttemptAndReportsOffOnEveryRecheck) {
  RelayPeer peer([](int) { return PeerBehaviour{}; });
  struct Case {
    bool enabled;
    std::string url;
  };
  for (const auto& c : std::vector<Case>{{false, peer.url()}, {true, ""}}) {
    Harness h(c.url);
    h.state.enabled = c.enabled;
    h.run_for(550ms);
    EXPECT_GE(h.count("off"), 3);
    EXPECT_LE(h.count("off"), 7);
    EXPECT_EQ(h.count("off"), static_cast<int>(h.reports.size())) << c.url;
    EXPECT_EQ(h.reports.front().message, "Hub Offline");
    EXPECT_LT(h.stop(), 600ms);
  }
  EXPECT_EQ(peer.record().tcp_connections, 0);
}

// The stop flag is looked at every stop_poll; with a stop source, waiting copies the state
// (machine list included) only at each recheck, and a stop still ends the relay at once.
// Without one, every poll reads the state.
TEST(Tunnel, AStopSourceSparesTheStateCopiesOfTheStopPolls) {
  TunnelSettings settings = short_settings();
  settings.idle_recheck = Seconds(0.3);
  settings.stop_poll = Seconds(0.02);
  constexpr int POLLS = 15;
  for (const bool with_stop_source : {false, true}) {
    Harness h("", settings, with_stop_source);
    h.state.enabled = false;
    const auto start = Clock::now();
    ASSERT_TRUE(h.run_until([&] { return (with_stop_source ? h.stop_reads : h.state_reads) >= POLLS; }));
    if (with_stop_source) {
      const auto rechecks = static_cast<int>(Seconds(Clock::now() - start) / settings.idle_recheck);
      EXPECT_LE(h.state_reads, rechecks + 2);  // the first read, each recheck, one under way
    }
    EXPECT_LT(h.stop(), 600ms) << with_stop_source;
  }
}

TEST(Tunnel, RefusedUpgradeBacksOffByOnePointEight) {
  RelayPeer peer([](int) { return behaviour(Mode::refuse); });
  Harness h(peer.url());
  ASSERT_TRUE(h.run_until([&] { return peer.record().tcp_connections >= 7; }, 6000ms));
  h.stop();
  const auto record = peer.record();
  const std::vector<double> waits = {0.05, 0.09, 0.162, 0.2916, 0.5, 0.5};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const double gap = std::chrono::duration<double>(record.attempt_times[i + 1] - record.attempt_times[i]).count();
    EXPECT_GE(gap, waits[i] - 0.005) << "attempt " << i;
    EXPECT_LT(gap, waits[i] + 0.25) << "attempt " << i;
  }
  // Every attempt is announced, then reported failed with the refusal's kind.
  const auto states = h.states();
  ASSERT_GE(states.size(), 4u);
  for (std::size_t i = 0; i + 1 < states.size(); i += 2) {
    EXPECT_EQ(states[i], "connecting");
    EXPECT_EQ(states[i + 1], "reconnecting");
  }
  EXPECT_EQ(h.count("connected"), 0);
  EXPECT_EQ(h.tunnel->last_failure(), "InvalidStatus");
}

TEST(Tunnel, SendsAuthorizationAndTheHelloFrameOnEveryConnection) {
  // Every connection ends after the hello (the relay closes it): the header and the
  // hello are sent anew each time.
  PeerBehaviour b;
  b.close_after_hello = true;
  RelayPeer peer([b](int) { return b; });
  Harness h(peer.url("/agent/relay?farm=7"));
  ASSERT_TRUE(h.run_until([&] { return peer.record().hellos.size() >= 2; }));
  h.state.token = "";
  ASSERT_TRUE(h.run_until([&] { return peer.record().hellos.size() >= 4; }));
  h.stop();
  const auto record = peer.record();
  EXPECT_EQ(record.authorizations[0], "Bearer farm-token-7");
  EXPECT_EQ(record.authorizations[1], "Bearer farm-token-7");
  // An empty token sends "Bearer " (the relay's parser trims the trailing space).
  EXPECT_EQ(record.authorizations.back(), "Bearer");
  for (const auto& target : record.targets) EXPECT_EQ(target, "/agent/relay?farm=7");
  for (const auto& hello : record.hellos) EXPECT_EQ(hello, HELLO_FRAME);
}

TEST(Tunnel, FailuresReportTheirKind) {
  PeerBehaviour refuse_500 = behaviour(Mode::refuse);
  refuse_500.refuse_status = 500;
  struct Case {
    std::string name;
    std::optional<PeerBehaviour> peer;  // none: nothing listens
    std::string url;                    // when no peer
    std::string kind;
    std::size_t max_message = WS_MAX_SIZE;
  };
  PeerBehaviour oversized;
  oversized.after_hello = {std::string(2000, 'x')};
  const std::vector<Case> cases = {
      {"401", behaviour(Mode::refuse), "", "InvalidStatus"},
      {"500", refuse_500, "", "InvalidStatus"},
      {"never upgrades", behaviour(Mode::silent), "", "TimeoutError"},
      {"nothing listens", std::nullopt, "ws://127.0.0.1:" + std::to_string(testing::unused_port()) + "/relay",
       "ConnectionRefusedError"},
      {"not a WebSocket URL", std::nullopt, "http://127.0.0.1:1/relay", "InvalidURI"},
      {"message over the limit", oversized, "", "PayloadTooBig", 1000},
  };
  for (const auto& c : cases) {
    std::unique_ptr<RelayPeer> peer;
    if (c.peer) peer = std::make_unique<RelayPeer>([b = *c.peer](int) { return b; });
    TunnelSettings settings = short_settings();
    settings.max_message = c.max_message;
    Harness h(peer ? peer->url() : c.url, settings);
    ASSERT_TRUE(h.run_until([&] { return h.count("reconnecting") >= 1; })) << c.name;
    EXPECT_EQ(h.tunnel->last_failure(), c.kind) << c.name;
    EXPECT_EQ(h.states().front(), "connecting") << c.name;
    EXPECT_EQ(h.reports.back().message, "Hub Offline") << c.name;
    h.stop();
  }
}

TEST(Tunnel, OpeningTimesOutAgainstARelayThatNeverUpgrades) {
  RelayPeer peer([](int) { return behaviour(Mode::silent); });
  Harness h(peer.url());
  ASSERT_TRUE(h.run_until([&] { return h.count("reconnecting") >= 1; }));
  const auto opening = h.reports[1].at - h.reports[0].at;
  EXPECT_GE(opening, 390ms);  // the opening time-out is 0.4 s
  EXPECT_LT(opening, 1500ms);
  h.stop();
}

TEST(Tunnel, AGoodOpeningResetsTheWait) {
  // Refused four times (the wait grows to 0.2916 s), then one connection that the relay
  // closes after the hello, then refused again: the wait after it is the first one again.
  PeerBehaviour closes;
  closes.close_after_hello = true;
  RelayPeer peer([closes](int i) { return i == 4 ? closes : behaviour(Mode::refuse); });
  Harness h(peer.url());
  ASSERT_TRUE(h.run_until([&] { return peer.record().tcp_connections >= 7; }, 6000ms));
  h.stop();
  const auto times = peer.record().attempt_times;
  const auto gap = [&](int i) { return std::chrono::duration<double>(times[i + 1] - times[i]).count(); };
  EXPECT_GE(gap(3), 0.2916 - 0.005);
  EXPECT_LT(gap(4), 0.05 + 0.2);  // after the good opening: 0.05 s again (not 0.52)
  EXPECT_GE(gap(5), 0.09 - 0.005);
  EXPECT_LT(gap(5), 0.09 + 0.2);
  EXPECT_EQ(h.count("connected"), 1);
  EXPECT_EQ(h.tunnel->last_failure(), "InvalidStatus");
}

TEST(Tunnel, KeepAlivePingsHoldAConnectionAndAnUnansweredPingFailsIt) {
  {
    RelayPeer peer([](int) { return PeerBehaviour{}; });
    Harness h(peer.url());
    h.run_for(700ms);
    EXPECT_EQ(h.states(), (std::vector<std::string>{"connecting", "connected"}));
    EXPECT_GE(peer.record().pings, 3);
    EXPECT_EQ(peer.record().tcp_connections, 1);
    h.stop();
  }
  {
    PeerBehaviour deaf;
    deaf.answer_pings = false;
    RelayPeer peer([deaf](int) { return deaf; });
    Harness h(peer.url());
    ASSERT_TRUE(h.run_until([&] { return h.count("reconnecting") >= 1; }));
    EXPECT_EQ(h.tunnel->last_failure(), "TimeoutError");
    // Connected, first ping after 0.1 s, no answer within 0.2 s.
    const auto held = h.reports.back().at - h.reports[1].at;
    EXPECT_GE(held, 290ms);
    EXPECT_LT(held, 1200ms);
    h.stop();
  }
}

TEST(Tunnel, FramesWithContentAreDroppedAndAnEmptyFrameReconnectsAtOnce) {
  {
    PeerBehaviour chatty;
    chatty.after_hello = {R"({"t": "req", "id": 1, "miner": "7", "path": "/"})", "x"};
    RelayPeer peer([chatty](int) { return chatty; });
    Harness h(peer.url());
    h.run_for(400ms);
    EXPECT_EQ(h.states(), (std::vector<std::string>{"connecting", "connected"}));
    EXPECT_EQ(peer.record().open_connections, 1);
    h.stop();
  }
  {
    PeerBehaviour empty;
    empty.after_hello = {""};
    RelayPeer peer([empty](int) { return empty; });
    TunnelSettings settings = short_settings();
    settings.reconnect_min = Seconds(5);  // a wait would show
    Harness h(peer.url(), settings);
    ASSERT_TRUE(h.run_until([&] { return peer.record().tcp_connections >= 3; }, 2000ms));
    EXPECT_EQ(h.count("reconnecting"), 0);
    const auto record = peer.record();
    for (int code : record.close_codes) EXPECT_EQ(code, 1000);  // closed normally by the agent
    EXPECT_GE(record.close_codes.size(), 1u);
    h.stop();
  }
}

TEST(Tunnel, SwitchingRemoteAccessOffClosesNormallyThenReportsOff) {
  RelayPeer peer([](int) { return PeerBehaviour{}; });
  Harness h(peer.url());
  ASSERT_TRUE(h.run_until([&] { return h.count("connected") == 1; }));
  h.state.enabled = false;
  const auto from = Clock::now();
  ASSERT_TRUE(h.run_until([&] { return h.count("off") >= 1; }));
  EXPECT_LT(Clock::now() - from, 600ms);
  ASSERT_TRUE(h.run_until([&] { return !peer.record().close_codes.empty(); }));
  EXPECT_EQ(peer.record().close_codes.front(), 1000);
  EXPECT_EQ(h.states(), (std::vector<std::string>{"connecting", "connected", "off"}));
  h.stop();
}

TEST(Tunnel, StopEndsTheTaskPromptlyInEveryPhaseWithoutFurtherReports) {
  struct Case {
    std::string name;
    PeerBehaviour peer;
    bool enabled;
    std::function<bool(const Harness&)> ready;  // the phase to stop in
    bool expect_close_frame;
  };
  const std::vector<Case> cases = {
      {"idle", PeerBehaviour{}, false, [](const Harness& h) { return h.count("off") >= 1; }, false},
      {"opening", behaviour(Mode::silent), true, [](const Harness& h) { return h.count("connecting") >= 1; }, false},
      {"backing off", behaviour(Mode::refuse), true, [](const Harness& h) { return h.count("reconnecting") >= 1; },
       false},
      {"connected", PeerBehaviour{}, true, [](const Harness& h) { return h.count("connected") >= 1; }, true},
  };
  for (const auto& c : cases) {
    RelayPeer peer([b = c.peer](int) { return b; });
    TunnelSettings settings = short_settings();
    settings.open_timeout = Seconds(30);  // long waits: only the stop can end them
    settings.reconnect_min = Seconds(30);
    settings.idle_recheck = Seconds(30);
    Harness h(peer.url(), settings);
    h.state.enabled = c.enabled;
    ASSERT_TRUE(h.run_until([&] { return c.ready(h); })) << c.name;
    h.run_for(30ms);
    const auto reported = h.reports.size();
    EXPECT_LT(h.stop(), 600ms) << c.name;
    EXPECT_TRUE(h.finished) << c.name;
    EXPECT_EQ(h.reports.size(), reported) << c.name;
    if (c.expect_close_frame) {
      // The relay got a normal close.
      const auto deadline = Clock::now() + 2s;
      while (peer.record().close_codes.empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(peer.record().close_codes.size(), 1u) << c.name;
      EXPECT_EQ(peer.record().close_codes.front(), 1000) << c.name;
    }
  }
}

TEST(RelayTask, ReportsTheIdleMessageAndEndsOnceStopped) {
  asio::io_context io;
  auto state = std::make_shared<TunnelState>();
  std::vector<std::string> lines;
  bool finished = false;
  asio::co_spawn(io, service::relay_task(state, [&](const std::string& line) { lines.push_back(line); }),
                 [&](std::exception_ptr) { finished = true; });
  io.run_for(200ms);
  EXPECT_EQ(lines, std::vector<std::string>{"Hub Offline"});
  state->stopped = true;
  const auto from = Clock::now();
  while (!finished && Clock::now() - from < 3s) io.run_for(10ms);
  EXPECT_TRUE(finished);
  EXPECT_LT(Clock::now() - from, 1600ms);  // the stop flag is looked at every second
  EXPECT_EQ(lines.size(), 1u);
}

TEST(RelayTask, NothingOfTheTaskRunsOnceItHasEnded) {
  // Stopped right as an opening fails: the task ends and its tunnel is gone while the
  // opening's guard still has a tick pending; the loop keeps running afterwards.
  RelayPeer peer([](int) { return behaviour(Mode::refuse); });
  asio::io_context io;
  auto state = std::make_shared<TunnelState>();
  state->enabled = true;
  state->relay_url = peer.url();
  TunnelSettings settings = short_settings();
  settings.open_timeout = Seconds(5);
  bool finished = false;
  int messages = 0;
  // The second message is the failure's: stop there.
  auto status = [state, &messages](const std::string&) {
    if (++messages == 2) state->stopped = true;
  };
  asio::co_spawn(io, run_relay(state, status, settings), [&](std::exception_ptr) { finished = true; });
  const auto deadline = Clock::now() + 3s;
  while (!finished && Clock::now() < deadline) io.run_for(5ms);
  EXPECT_TRUE(finished);
  io.run_for(300ms);  // a leftover coroutine reading the ended task's state would show here
  EXPECT_EQ(peer.record().tcp_connections, 1);
}

class TlsRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = std::filesystem::temp_directory_path() / ("korvane-relay-ca-" + std::to_string(::getpid()) + ".pem");
  }
  void TearDown() override { std::filesystem::remove(bundle_); }
  std::filesystem::path bundle_;
};

TEST_F(TlsRelay, TrustsTheProgramsBundleAndRefusesAnUnknownAuthority) {
  RelayPeer peer([](int) { return PeerBehaviour{}; }, /*tls=*/true);
  ASSERT_EQ(peer.url().substr(0, 6), "wss://");
  {
    TunnelSettings settings = short_settings();
    settings.ca_bundle = bundle_.string() + ".missing";  // only the system's authorities
    Harness h(peer.url(), settings);
    ASSERT_TRUE(h.run_until([&] { return h.count("reconnecting") >= 1; }));
    EXPECT_EQ(h.tunnel->last_failure(), "SSLError");
    h.stop();
  }
  std::ofstream(bundle_) << peer.cert_pem();
  {
    TunnelSettings settings = short_settings();
    settings.ca_bundle = bundle_;
    Harness h(peer.url(), settings);
    ASSERT_TRUE(h.run_until([&] { return h.count("connected") >= 1; }));
    ASSERT_TRUE(h.run_until([&] { return !peer.record().hellos.empty(); }));
    EXPECT_EQ(peer.record().hellos.back(), HELLO_FRAME);
    EXPECT_EQ(peer.record().authorizations.back(), "Bearer farm-token-7");
    h.stop();
  }
}

}  // namespace
}  // namespace korvane::tunnel
