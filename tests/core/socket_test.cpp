// The miners' socket API client against loopback peers: request bytes, reply framing and
// repair, time-outs per chunk, the size cap, refusal, and many calls at once on one loop.
#include "core/net.hpp"
#include "core/port_check.hpp"
#include "core/values.hpp"
#include "peers_helpers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

// Test cases name only the fields they change.
#pragma clang diagnostic ignored "-Wmissing-designated-field-initializers"

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::SocketPeer;
using testing::SocketScript;
using Clock = std::chrono::steady_clock;

constexpr double SHORT_TIMEOUT = 0.3;

TEST(SocketRequestBytes, SerialisesTheCommandLikeTheMinersExpect) {
  struct Case {
    std::string command;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"summary", R"({"command": "summary"})"},
      {"ascdisable|0", R"({"command": "ascdisable|0"})"},  // parameters are not split off
      {"a\"b\\c", R"({"command": "a\"b\\c"})"},
      {"temp\xC3\xA9", R"({"command": "temp\u00e9"})"},
      {"\xF0\x9F\x9A\x80", R"({"command": "\ud83d\ude80"})"},  // outside the BMP: a surrogate pair
      {"x\ny", R"({"command": "x\ny"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(socket_request_bytes(c.command), c.bytes) << c.command;
  EXPECT_EQ(socket_request_bytes("summary").size(), 22u);
}

TEST(ParseSocketReply, DecodesTrimsRepairsOrGivesNull) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string raw;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"trailing commas and a final NUL", "{\"SUMMARY\":[{\"Elapsed\":5},],\"id\":1,}\0"s,
       Json::parse(R"({"SUMMARY":[{"Elapsed":5}],"id":1})")},
      {"commas before line ends", "[1,2,\r\n  ]"s, Json::parse("[1,2]")},
      {"NULs inside and blanks around", " \r\n{\"a\":\0 1}\0\0\n "s, Json::parse(R"({"a":1})")},
      {"invalid UTF-8 dropped", "{\"a\":\"x\xFFy\xC3\"}"s, Json::parse(R"({"a":"xy"})")},
      {"invalid UTF-8 dropped, then a trailing comma repaired", "{\"a\":\"x\xFF\",}"s, Json::parse(R"({"a":"x"})")},
      {"an invalid byte at the end of a long ASCII run", "{\"a\":\"012345678\xFF" "abcdefgh\"}"s,
       Json::parse(R"({"a":"012345678abcdefgh"})")},
      {"a NUL at the end of a long ASCII run", "{\"a\":1,\0\"bcdefgh\":2}"s, Json::parse(R"({"a":1,"bcdefgh":2})")},
      {"valid UTF-8 kept", "{\"a\":\"\xC2\xB0" "C\"}"s, Json::parse("{\"a\":\"\xC2\xB0" "C\"}")},
      {"non-breaking space trimmed", "\xC2\xA0{}\xE3\x80\x80"s, Json::object()},
      {"valid JSON is not rewritten", R"({"a":",]"})"s, Json::parse(R"({"a":",]"})")},
      {"only NULs and blanks", "\0 \0\r\n\t\0"s, nullptr},
      {"empty", ""s, nullptr},
      {"garbage", "HTTP/1.1 400 Bad Request\r\n\r\n"s, nullptr},
      {"cut short", R"({"SUMMARY":[{"Elapsed":5)"s, nullptr},
      {"comma missing between two objects", R"({"STATS":[{"a":1}{"b":2} {"c":3}]})"s,
       Json::parse(R"({"STATS":[{"a":1},{"b":2},{"c":3}]})")},
      {"missing and trailing commas together", "{\"STATS\":[{\"a\":1}\r\n{\"b\":2},],}\0"s,
       Json::parse(R"({"STATS":[{"a":1},{"b":2}]})")},
      {"braces inside a string are not touched", R"({"a":"}{","b":[{"c":1}{"d":"x}{y"}]})"s,
       Json::parse(R"({"a":"}{","b":[{"c":1},{"d":"x}{y"}]})")},
      {"valid text with braces in strings is not rewritten", R"({"a":"}{"})"s, Json::parse(R"({"a":"}{"})")},
      {"nested deeper than any real reply", "{\"SUMMARY\":"s + std::string(600'000, '[') + std::string(600'000, ']') + "}", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_socket_reply(c.raw), c.expected) << c.name;
}

TEST(ParseSocketReply, InsertsTheCommaAStockZ15LeavesOutBetweenItsStatsObjects) {
  std::ifstream in(std::string(KORVANE_FIXTURES) + "/antminer-stock/z15-9.0.0.5-stats-missing-comma.txt", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(raw.empty());
  ASSERT_FALSE(parse_json(raw).has_value());
  const Json reply = parse_socket_reply(raw);
  ASSERT_TRUE(reply.is_object());
  ASSERT_EQ(reply["STATS"].size(), 2u);
  EXPECT_EQ(reply["STATS"][0]["Type"], "Antminer Z15");
  EXPECT_TRUE(reply["STATS"][1].contains("STATS"));
}

TEST(DropInvalidUtf8, KeepsOnlyWellFormedSequences) {
  EXPECT_EQ(drop_invalid_utf8("a\xC0\xAF" "b"), "ab");            // overlong
  EXPECT_EQ(drop_invalid_utf8("a\xED\xA0\x80" "b"), "ab");        // surrogate
  EXPECT_EQ(drop_invalid_utf8("a\xF4\x90\x80\x80" "b"), "ab");    // above U+10FFFF
  EXPECT_EQ(drop_invalid_utf8("a\xE2\x82" "b"), "ab");            // truncated
  EXPECT_EQ(drop_invalid_utf8("\xE2\x82\xAC\xF0\x9F\x9A\x80"), "\xE2\x82\xAC\xF0\x9F\x9A\x80");
  EXPECT_EQ(drop_invalid_utf8("\xFF\xFE" "abc\xFF"), "abc");                 // at both ends
  EXPECT_EQ(drop_invalid_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));  // NUL is text
  // A bad byte among long plain runs, which are checked eight bytes at a time.
  for (const std::size_t at : {0, 7, 8, 9, 15, 16, 23}) {
    std::string text(24, 'x');
    text[at] = '\xFF';
    EXPECT_FALSE(is_valid_utf8(text)) << at;
    EXPECT_EQ(drop_invalid_utf8(text), std::string(23, 'x')) << at;
  }
  EXPECT_TRUE(is_valid_utf8(std::string(16, 'x') + "\xE2\x82\xAC" + std::string(9, 'y')));
  EXPECT_EQ(parse_received_json("{\"a\": \"x\xFFy\"}"), Json({{"a", "xy"}}));
}

class SocketExchange : public ::testing::Test {
 protected:
  Json call(int port, std::string command, double timeout = SHORT_TIMEOUT) {
    return run_task(ioc, api_call("127.0.0.1", port, std::move(command), timeout));
  }
  asio::io_context ioc;
};

TEST_F(SocketExchange, SendsExactBytesAndParsesTheReplyReadUntilClose) {
  SocketPeer peer(ioc, {.reply = R"({"STATUS":[{"STATUS":"S"}],"SUMMARY":[{"GHS 5s":13500.5}]})"});
  const Json reply = call(peer.port(), "summary");
  EXPECT_EQ(reply["SUMMARY"][0]["GHS 5s"], 13500.5);
  SocketPeer silent_after_command(ioc, {.reply = ""});
  EXPECT_TRUE(call(silent_after_command.port(), "ascdisable|0").is_null());

  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0], R"({"command": "summary"})");
  ASSERT_EQ(silent_after_command.requests().size(), 1u);
  EXPECT_EQ(silent_after_command.requests()[0], R"({"command": "ascdisable|0"})");

  // A request larger than what the socket takes at once is sent whole, the rest as room comes.
  const std::string long_command(1'000'000, 'x');
  SocketPeer patient(ioc, {.reply = "{}"});
  EXPECT_EQ(call(patient.port(), long_command, 5.0), Json::object());
  ASSERT_EQ(patient.requests().size(), 1u);
  EXPECT_EQ(patient.requests()[0].size(), socket_request_bytes(long_command).size());
  EXPECT_TRUE(patient.requests()[0] == socket_request_bytes(long_command));
}

TEST_F(SocketExchange, RepliesAndFailuresWithinTheTimeout) {
  using namespace std::string_literals;
  const std::string summary = R"({"SUMMARY":[{"Elapsed":7,"GHS av":100.0}],"id":1})";
  struct Case {
    std::string name;
    SocketScript script;
    Json expected;
    double min_s, max_s;  // how long the call may take
  };
  const std::vector<Case> cases = {
      {"trailing commas and NUL repaired", {.reply = "{\"SUMMARY\":[{\"Elapsed\":7},],}\0"s},
       Json::parse(R"({"SUMMARY":[{"Elapsed":7}]})"), 0, 0.25},
      {"closes at once", {.reply = ""}, nullptr, 0, 0.25},
      {"garbage", {.reply = "\x16\x03\x01 hello"}, nullptr, 0, 0.25},
      {"only NULs and blanks", {.reply = "\0\0 \n"s}, nullptr, 0, 0.25},
      {"accepts and never answers", {.answer = false}, nullptr, 0.25, 1.5},
      {"answers but never closes", {.reply = summary, .close = false}, nullptr, 0.25, 1.5},
      // 10 pieces 60 ms apart: longer than the whole time-out, shorter than each wait.
      {"trickles slower than the time-out, faster than a chunk wait",
       {.reply = summary, .chunk = summary.size() / 10 + 1, .gap = 60ms}, Json::parse(summary), 0.4, 1.5},
      // Each piece within the chunk wait, the whole past three time-outs: cut at the exchange's deadline.
      {"trickles longer than three time-outs", {.reply = summary, .chunk = 2, .gap = 100ms}, nullptr, 0.85, 1.5},
  };
  for (const auto& c : cases) {
    SocketPeer peer(ioc, c.script);
    const auto start = Clock::now();
    const Json reply = call(peer.port(), "summary");
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(reply, c.expected) << c.name;
    EXPECT_GE(took, c.min_s) << c.name;
    EXPECT_LE(took, c.max_s) << c.name;
  }
}

TEST_F(SocketExchange, AConnectionNeverAnsweredFailsAtTheTimeOut) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows refuses a connection its listener has no room for";
#endif
  testing::UnansweredPort unanswered(ioc);
  const auto start = Clock::now();
  EXPECT_TRUE(call(unanswered.port(), "summary").is_null());
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(took, 0.25);
  EXPECT_LE(took, 1.5);
}

TEST_F(SocketExchange, AMachineNamedByHostNameIsReachedThroughItsAddress) {
  SocketPeer peer(ioc, {.reply = R"({"SUMMARY":[{"Elapsed":7}]})"});
  EXPECT_EQ(run_task(ioc, api_call("localhost", peer.port(), "summary", SHORT_TIMEOUT)),
            Json::parse(R"({"SUMMARY":[{"Elapsed":7}]})"));
  EXPECT_TRUE(run_task(ioc, api_call("", peer.port(), "summary", SHORT_TIMEOUT)).is_null());
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(SocketExchange, RefusedConnectionGivesNullAtOnce) {
  const auto start = Clock::now();
  EXPECT_TRUE(call(testing::refused_port(), "summary", 2.0).is_null());
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(call(0, "summary").is_null());  // not a port
}

TEST_F(SocketExchange, ReplyOverTheCapIsDropped) {
  SocketPeer exact(ioc, {.reply = std::string(1000, ' ') + "{}"});
  EXPECT_EQ(run_task(ioc, socket_exchange("127.0.0.1", exact.port(), socket_request_bytes("summary"), SHORT_TIMEOUT, 1002)),
            std::optional<std::string>(std::string(1000, ' ') + "{}"));
  EXPECT_EQ(run_task(ioc, socket_exchange("127.0.0.1", exact.port(), socket_request_bytes("summary"), SHORT_TIMEOUT, 1001)), std::nullopt);

  // The default cap: a well-formed reply of just over 2,000,000 bytes, sent as fast as possible.
  const std::string big = "[\"" + std::string(MAX_SOCKET_REPLY, 'a') + "\"]";
  SocketPeer flood(ioc, {.reply = big});
  EXPECT_TRUE(call(flood.port(), "summary", 2.0).is_null());
}

TEST_F(SocketExchange, ManyConcurrentCallsOnOneLoopEachReadTheirOwnReply) {
  // Machines whose replies differ, each sent in small pieces: however the pieces of all the
  // calls interleave, every call reads its own machine's reply whole.
  constexpr int machines = 4;
  constexpr int calls_per_machine = 50;
  std::vector<std::unique_ptr<SocketPeer>> peers;
  for (int m = 0; m < machines; ++m) {
    const std::string reply = R"({"STATUS":[{"STATUS":"S"}],"SUMMARY":[{"Elapsed":)" + std::to_string(m) + "}]}";
    peers.push_back(std::make_unique<SocketPeer>(ioc, SocketScript{.reply = reply, .chunk = 16, .gap = 5ms}));
  }
  auto fan_out = [&peers]() -> awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    int pending = machines * calls_per_machine, answered = 0;
    asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
    for (int m = 0; m < machines; ++m) {
      for (int i = 0; i < calls_per_machine; ++i) {
        asio::co_spawn(
            ex,
            [](int port, int machine, int& pending, int& answered, asio::steady_timer& all_done) -> awaitable<void> {
              const Json reply = co_await api_call("127.0.0.1", port, "summary", 5.0);
              if (reply.contains("SUMMARY") && reply["SUMMARY"][0]["Elapsed"] == machine) ++answered;
              if (--pending == 0) all_done.cancel();
            }(peers[m]->port(), m, pending, answered, all_done),
            asio::detached);
      }
    }
    boost::system::error_code ec;
    co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return answered;
  };
  const auto start = Clock::now();
  EXPECT_EQ(run_task(ioc, fan_out()), machines * calls_per_machine);
  for (const auto& peer : peers) EXPECT_EQ(peer->connections(), calls_per_machine);
  EXPECT_LT(Clock::now() - start, 2s);  // concurrent: about one reply's time, not 200 of them
}

TEST_F(SocketExchange, AnExchangeRightAfterATimedOutOneOnTheSameLoopGetsItsReply) {
  // The time-out ends the only wait under way, and the loop stops watching its sockets; the
  // next exchange, started at once by the same coroutine, must be watched again.
  SocketPeer silent(ioc, {.answer = false});
  SocketPeer answering(ioc, {.reply = R"({"SUMMARY":[{"Elapsed":7}]})"});
  auto in_turn = [&]() -> awaitable<std::pair<Json, Json>> {
    Json first = co_await api_call("127.0.0.1", silent.port(), "summary", SHORT_TIMEOUT);
    Json second = co_await api_call("127.0.0.1", answering.port(), "summary", 5.0);
    co_return std::pair{std::move(first), std::move(second)};
  };
  const auto start = Clock::now();
  const auto [first, second] = run_task(ioc, in_turn());
  EXPECT_TRUE(first.is_null());
  EXPECT_EQ(second, Json({{"SUMMARY", {{{"Elapsed", 7}}}}}));
  EXPECT_LT(Clock::now() - start, 3s);  // the second did not wait out a time-out of its own
}

TEST_F(SocketExchange, PortCheckAcceptsOnlyAPortThatTakesTheConnectionInTime) {
  SocketPeer accepting(ioc, {.answer = false});
  std::optional<testing::UnansweredPort> unanswered;
#if !defined(_WIN32)  // Windows refuses what the unanswered port would leave waiting
  unanswered.emplace(ioc);
#endif
  struct Case {
    std::string name;
    std::string ip;
    int port;
    bool accepts;
  };
  std::vector<Case> cases = {
      {"accepting", "127.0.0.1", accepting.port(), true},
      {"refusing", "127.0.0.1", testing::refused_port(), false},
      {"no host", "", accepting.port(), false},
      {"not a port", "127.0.0.1", 0, false},
  };
  if (unanswered) cases.push_back({"never answered", "127.0.0.1", unanswered->port(), false});
  for (const auto& c : cases) {
    const auto start = Clock::now();
    EXPECT_EQ(run_task(ioc, port_accepts_within(c.ip, c.port, SHORT_TIMEOUT)), c.accepts) << c.name;
    EXPECT_LE(std::chrono::duration<double>(Clock::now() - start).count(), 1.5) << c.name;
  }
}

TEST_F(SocketExchange, LoopDestroyedWhileCallsWaitLeavesNothingBehind) {
  // Calls stuck on silent peers are abandoned with their loop; the sanitizers check
  // that no timer or socket handler touches a destroyed coroutine frame.
  auto loop = std::make_unique<asio::io_context>();
  auto peer = std::make_unique<SocketPeer>(*loop, SocketScript{.answer = false});
  for (int i = 0; i < 20; ++i)
    asio::co_spawn(*loop, api_call("127.0.0.1", peer->port(), "summary", 0.05 * (i % 3)), asio::detached);
  loop->run_for(30ms);
  peer.reset();
  loop.reset();
  SUCCEED();
}

}  // namespace
}  // namespace korvane
