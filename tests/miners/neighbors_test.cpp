// The neighbour table: parsing every listing format, choosing the table source, following
// moved machines, attaching MACs to readings and devices, and the worker-thread read.
#include "miners/neighbors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvane::miners {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KORVANE_FIXTURES) + "/neighbour/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json J(const char* text) { return Json::parse(text); }

// ---- parsing ------------------------------------------------------------------------

struct ParseCase {
  const char* what;
  std::string text;
  const char* table;
};

TEST(ParseNeighborMacs, LinesOfEveryShape) {
  const std::vector<ParseCase> cases = {
      {"windows line", "  192.168.1.20          aa-bb-cc-dd-ee-ff     dynamic", R"({"192.168.1.20":"aa:bb:cc:dd:ee:ff"})"},
      {"windows broadcast", "  192.168.1.255         ff-ff-ff-ff-ff-ff     static", "{}"},
      {"windows interface header", "Interface: 192.168.1.5 --- 0x5", "{}"},
      {"unresolved /proc/net/arp row", "192.168.0.46  0x1  0x0  00:00:00:00:00:00  *  wlp3s0", "{}"},
      {"ipv6 neighbour", "fe80::2 dev eth0 lladdr 52:56:00:00:00:02 router STALE", "{}"},
      {"ipv4 neighbour without MAC", "192.168.1.30 dev eth0  FAILED", "{}"},
      {"bsd incomplete", "? (192.168.1.31) at <incomplete> on eth0", "{}"},
      {"one-digit groups are not a MAC", "? (10.0.0.2) at 0:1b:2c:3d:4e:5f on en0 ifscope [ethernet]", "{}"},
      {"MAC alone", "lladdr 52:56:00:00:00:02", "{}"},
      {"mixed separators and case", "10.1.1.1 AA:bb-CC:dd-EE:ff", R"({"10.1.1.1":"aa:bb:cc:dd:ee:ff"})"},
      {"octets above 255 accepted", "300.1.1.999 aa:bb:cc:dd:ee:01", R"({"300.1.1.999":"aa:bb:cc:dd:ee:01"})"},
      {"first address of the line", "10.0.0.9 via 10.0.0.1 aa:bb:cc:dd:ee:02", R"({"10.0.0.9":"aa:bb:cc:dd:ee:02"})"},
      {"address glued to letters is not bounded", "x10.0.0.3 aa:bb:cc:dd:ee:03", "{}"},
      {"later line wins, first position kept",
       "10.0.0.1 aa:aa:aa:aa:aa:01\n10.0.0.2 aa:aa:aa:aa:aa:02\n10.0.0.1 aa:aa:aa:aa:aa:03",
       R"({"10.0.0.1":"aa:aa:aa:aa:aa:03","10.0.0.2":"aa:aa:aa:aa:aa:02"})"},
      {"CRLF, CR and form feed break lines",
       "10.0.0.1 aa-aa-aa-aa-aa-01\r\n10.0.0.2 aa-aa-aa-aa-aa-02\r10.0.0.3\faa-aa-aa-aa-aa-03",
       R"({"10.0.0.1":"aa:aa:aa:aa:aa:01","10.0.0.2":"aa:aa:aa:aa:aa:02"})"},
      {"address and MAC split across a line break", "10.0.0.4\naa:aa:aa:aa:aa:04", "{}"},
      {"invalid UTF-8 around the pair", "\xff\xfe 10.0.0.5 \xc3 aa:aa:aa:aa:aa:05 \x80", R"({"10.0.0.5":"aa:aa:aa:aa:aa:05"})"},
      {"empty text", "", "{}"},
  };
  for (const auto& c : cases) {
    Json got = parse_neighbor_macs(c.text);
    EXPECT_EQ(got, J(c.table)) << c.what << ": " << dump_json(got);
    EXPECT_EQ(dump_json(got), dump_json(J(c.table))) << c.what << " (order)";
  }
}

TEST(ParseNeighborMacs, RealListingsOfEverySystem) {
  struct Case {
    const char* file;
    const char* table;
  };
  const std::vector<Case> cases = {
      {"windows10-arp-a.txt",
       R"({"10.0.0.1":"6a:d7:9a:29:2b:82","10.0.0.175":"78:28:ca:c4:66:fe","10.0.0.187":"5c:aa:fd:5e:49:48",
           "10.0.0.198":"b8:e9:37:46:ff:76","224.0.0.2":"01:00:5e:00:00:02","224.0.0.22":"01:00:5e:00:00:16",
           "224.0.0.251":"01:00:5e:00:00:fb","224.0.0.252":"01:00:5e:00:00:fc","224.168.100.1":"01:00:5e:28:64:01",
           "239.255.255.250":"01:00:5e:7f:ff:fa"})"},
      {"ubuntu18.04-proc-net-arp.txt", R"({"192.168.16.254":"00:50:56:e1:2f:51","192.168.16.2":"00:50:56:f1:4c:50"})"},
      {"ubuntu20.04-proc-net-arp.txt", R"({"192.168.0.46":"02:00:00:00:00:47","192.168.0.47":"02:00:00:00:00:47"})"},
      {"android6-proc-net-arp.txt", R"({"10.0.2.2":"52:55:0a:00:02:02"})"},
      {"ubuntu18.04-arp-an.txt", R"({"192.168.16.254":"00:50:56:e1:2f:51","192.168.16.2":"00:50:56:f1:4c:50"})"},
      {"android6-ip-neigh.txt", R"({"10.0.2.2":"52:55:0a:00:02:02"})"},
      {"android9-wifi-ip-neigh.txt", R"({"192.168.232.1":"02:00:00:00:01:00","192.168.200.1":"8e:8f:aa:c9:d2:8b"})"},
      {"centos-ip-neigh.txt",
       R"({"192.168.44.254":"00:50:56:f8:0e:e9","192.168.44.1":"00:50:56:c0:00:08","192.168.44.2":"00:50:56:ee:88:ce",
           "192.168.94.100":"00:0a:0a:0a:0a:0a"})"},
  };
  for (const auto& c : cases) {
    Json got = parse_neighbor_macs(fixture(c.file));
    EXPECT_EQ(dump_json(got), dump_json(J(c.table))) << c.file;
  }
}

TEST(ParseNeighborMacs, WindowsListingWithCrlfLineEnds) {
  std::string text = fixture("windows10-arp-a.txt");
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(parse_neighbor_macs(crlf), parse_neighbor_macs(text));
}

// ---- choosing the source ------------------------------------------------------------

struct ScriptedSources {
  std::string proc_text;
  bool ip_on_path = true;
  std::optional<std::string> output;
  bool windows = false;
  std::vector<std::string> commands;  // what was run, "program arg..."
  int proc_reads = 0;

  NeighborSources sources() {
    NeighborSources s;
    s.windows = windows;
    s.proc_net_arp = [this] {
      ++proc_reads;
      return proc_text;
    };
    s.on_path = [this](const std::string& program) { return program == "ip" && ip_on_path; };
    s.run = [this](const std::string& program, const std::vector<std::string>& args, double timeout) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      commands.push_back(line);
      EXPECT_DOUBLE_EQ(timeout, NEIGHBOR_TIMEOUT);
      return output;
    };
    return s;
  }
};

TEST(NeighborTableSync, PicksTheSourceInOrder) {
  const std::string proc_header = "IP address       HW type     Flags       HW address            Mask     Device\n";
  const std::string ip_neigh = "10.0.0.7 dev eth0 lladdr aa:bb:cc:00:00:07 REACHABLE\n";
  struct Case {
    const char* what;
    std::string proc;
    bool ip_on_path;
    bool windows;
    std::optional<std::string> output;
    const char* command;  // "" when no command may run
    const char* table;
  };
  const std::vector<Case> cases = {
      {"/proc/net/arp with a neighbour", proc_header + "10.0.0.5 0x1 0x2 aa:bb:cc:00:00:05 * eth0\n", true, false,
       ip_neigh, "", R"({"10.0.0.5":"aa:bb:cc:00:00:05"})"},
      {"header only falls through to ip", proc_header, true, false, ip_neigh, "ip neigh show",
       R"({"10.0.0.7":"aa:bb:cc:00:00:07"})"},
      {"only unresolved rows fall through", proc_header + "10.0.0.5 0x1 0x0 00:00:00:00:00:00 * eth0\n", true, false,
       ip_neigh, "ip neigh show", R"({"10.0.0.7":"aa:bb:cc:00:00:07"})"},
      {"unreadable file and no ip: arp -a", "", false, false, "? (10.0.0.8) at aa:bb:cc:00:00:08 [ether] on eth0",
       "arp -a", R"({"10.0.0.8":"aa:bb:cc:00:00:08"})"},
      {"command that failed or timed out", "", true, false, std::nullopt, "ip neigh show", "{}"},
      {"windows runs arp -a", "", true, true, "  10.0.0.9   aa-bb-cc-00-00-09   dynamic", "arp -a",
       R"({"10.0.0.9":"aa:bb:cc:00:00:09"})"},
  };
  for (const auto& c : cases) {
    ScriptedSources s;
    s.proc_text = c.proc;
    s.ip_on_path = c.ip_on_path;
    s.windows = c.windows;
    s.output = c.output;
    Json got = neighbor_table_sync(s.sources());
    EXPECT_EQ(dump_json(got), dump_json(J(c.table))) << c.what;
    std::vector<std::string> expected_commands;
    if (*c.command) expected_commands.push_back(c.command);
    EXPECT_EQ(s.commands, expected_commands) << c.what;
    if (c.windows) EXPECT_EQ(s.proc_reads, 0) << "windows has no /proc";
  }
}

TEST(NeighborTableSync, SystemReadNeverFailsAndGivesAnObject) {
  reset_neighbor_sources();
  Json table = neighbor_table_sync();
  ASSERT_TRUE(table.is_object());
  for (auto it = table.begin(); it != table.end(); ++it) EXPECT_TRUE(it.value().is_string());
}

// ---- asynchronous read --------------------------------------------------------------

class WithSources : public ::testing::Test {
 protected:
  void TearDown() override { reset_neighbor_sources(); }

  // Installs sources whose /proc text is `proc` and counts every read.
  void install(std::string proc, std::function<void()> on_read = {}) {
    NeighborSources s;
    s.proc_net_arp = [this, proc, on_read] {
      ++reads;
      if (on_read) on_read();
      return proc;
    };
    s.on_path = [](const std::string&) { return false; };
    s.run = [this](const std::string&, const std::vector<std::string>&, double) -> std::optional<std::string> {
      ++commands;
      return std::nullopt;
    };
    set_neighbor_sources(std::move(s));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    asio::io_context ioc;
    auto future = asio::co_spawn(ioc, std::move(task), asio::use_future);
    ioc.run();  // returns once the task has finished: the pending read keeps it busy
    return future.get();
  }

  std::atomic<int> reads{0};
  std::atomic<int> commands{0};
};

TEST_F(WithSources, TableIsReadOnAWorkerAndResumedOnTheCaller) {
  std::thread::id reader_thread;
  install("10.0.0.5 0x1 0x2 aa:bb:cc:00:00:05 * eth0\n", [&] { reader_thread = std::this_thread::get_id(); });
  std::thread::id resumed_on;
  Json table = run([&]() -> asio::awaitable<Json> {
    Json t = co_await neighbor_table();
    resumed_on = std::this_thread::get_id();
    co_return t;
  }());
  EXPECT_EQ(table, J(R"({"10.0.0.5":"aa:bb:cc:00:00:05"})"));
  EXPECT_NE(reader_thread, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST_F(WithSources, ALoopThatEndsDuringAReadOutlivesTheRead) {
  std::atomic<bool> read_done{false};
  install("10.0.0.5 0x1 0x2 aa:bb:cc:00:00:05 * eth0\n", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    read_done = true;
  });
  {
    asio::io_context ioc;
    asio::co_spawn(ioc, neighbor_table(), asio::detached);
    ioc.run_for(std::chrono::milliseconds(20));
    ioc.stop();
  }  // the loop goes while the worker still reads: it must wait for the result first
  EXPECT_TRUE(read_done);
}

TEST_F(WithSources, FailingReadGivesAnEmptyTable) {
  install("", [] { throw std::runtime_error("no /proc"); });
  EXPECT_EQ(run(neighbor_table()), Json::object());
}

TEST_F(WithSources, OperationsWithoutATableReadItOnlyWhenNeeded) {
  install("10.0.0.5 0x1 0x2 aa:bb:cc:00:00:05 * eth0\n");
  EXPECT_EQ(run(macs_for(Json::array())), Json::object());
  EXPECT_EQ(run(macs_for(J(R"(["", null])"))), Json::object());
  EXPECT_EQ(run(refresh_ips(Json::array())), Json::array());
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(commands, 0);

  EXPECT_EQ(run(macs_for(J(R"(["10.0.0.5", "10.0.0.6"])"))), J(R"({"10.0.0.5":"aa:bb:cc:00:00:05"})"));
  EXPECT_EQ(run(refresh_ips(J(R"([{"ip":"10.0.0.1","mac":"AA-BB-CC-00-00-05"}])"))),
            J(R"([{"ip":"10.0.0.5","mac":"AA-BB-CC-00-00-05"}])"));
  EXPECT_EQ(run(attach_macs(J(R"([{"ip":"10.0.0.5","online":true,"mac":""}])"))),
            J(R"([{"ip":"10.0.0.5","online":true,"mac":"aa:bb:cc:00:00:05"}])"));
  EXPECT_EQ(fill_macs(J(R"([{"ip":"10.0.0.5"}])")), J(R"([{"ip":"10.0.0.5","mac":"aa:bb:cc:00:00:05"}])"));
  EXPECT_EQ(reads, 4);
}

TEST_F(WithSources, FillMacsOnAFailingReadLeavesDevicesAlone) {
  install("", [] { throw std::runtime_error("broken"); });
  Json devices = J(R"([{"ip":"10.0.0.5"}, "not a device"])");
  EXPECT_EQ(fill_macs(devices), devices);
}

// ---- selection and reconciliation ---------------------------------------------------

const char* TABLE = R"({"10.0.0.5":"aa:bb:cc:00:00:05","10.0.0.6":"aa:bb:cc:00:00:06","10.0.0.7":"aa:bb:cc:00:00:05"})";

TEST(MacsFor, EntriesOfTheWantedAddressesInTableOrder) {
  EXPECT_EQ(dump_json(macs_for(J(R"(["10.0.0.7", "10.0.0.5", "10.0.0.9", ""])"), J(TABLE))),
            R"({"10.0.0.5":"aa:bb:cc:00:00:05","10.0.0.7":"aa:bb:cc:00:00:05"})");
  EXPECT_EQ(macs_for(Json::array(), J(TABLE)), Json::object());
}

TEST(RefreshIps, FollowsMachinesToTheAddressTheirMacHasNow) {
  struct Case {
    const char* what;
    const char* entry;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"moved: copy with the new address, other keys kept",
       R"({"name":"S19","ip":"10.0.0.2","mac":"aa:bb:cc:00:00:06","port":4028})",
       R"({"name":"S19","ip":"10.0.0.6","mac":"aa:bb:cc:00:00:06","port":4028})"},
      {"MAC under two addresses: the first listed", R"({"ip":"10.0.0.2","mac":"aa:bb:cc:00:00:05"})",
       R"({"ip":"10.0.0.5","mac":"aa:bb:cc:00:00:05"})"},
      {"MAC in another form is normalised first", R"({"ip":"10.0.0.2","mac":" AA-BB-CC-00-00-06 "})",
       R"({"ip":"10.0.0.6","mac":" AA-BB-CC-00-00-06 "})"},
      {"already at its address", R"({"ip":"10.0.0.6","mac":"aa:bb:cc:00:00:06"})",
       R"({"ip":"10.0.0.6","mac":"aa:bb:cc:00:00:06"})"},
      {"second address of a MAC counts as moved", R"({"ip":"10.0.0.7","mac":"aa:bb:cc:00:00:05"})",
       R"({"ip":"10.0.0.5","mac":"aa:bb:cc:00:00:05"})"},
      {"no mac: never moved", R"({"ip":"10.0.0.2"})", R"({"ip":"10.0.0.2"})"},
      {"mac that is not a MAC", R"({"ip":"10.0.0.2","mac":"aabbcc000006"})", R"({"ip":"10.0.0.2","mac":"aabbcc000006"})"},
      {"MAC not in the table", R"({"ip":"10.0.0.2","mac":"aa:bb:cc:00:00:99"})",
       R"({"ip":"10.0.0.2","mac":"aa:bb:cc:00:00:99"})"},
      {"entry without ip gets one", R"({"mac":"aa:bb:cc:00:00:06"})", R"({"mac":"aa:bb:cc:00:00:06","ip":"10.0.0.6"})"},
      {"not an object", R"("10.0.0.2")", R"("10.0.0.2")"},
  };
  Json miners = Json::array();
  for (const auto& c : cases) miners.push_back(J(c.entry));
  Json out = refresh_ips(miners, J(TABLE));
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(dump_json(out[i]), dump_json(J(cases[i].expected))) << cases[i].what;
}

TEST(RefreshIps, EmptyTableChangesNothing) {
  Json miners = J(R"([{"ip":"10.0.0.2","mac":"aa:bb:cc:00:00:06"}])");
  EXPECT_EQ(refresh_ips(miners, Json::object()), miners);
  EXPECT_EQ(refresh_ips(Json::array(), J(TABLE)), Json::array());
}

TEST(RefreshIps, RealListingWithAReusedMacMovesToTheFirstAddress) {
  Json table = parse_neighbor_macs(fixture("ubuntu20.04-proc-net-arp.txt"));
  Json out = refresh_ips(J(R"([{"ip":"192.168.0.47","mac":"02:00:00:00:00:47"}])"), table);
  EXPECT_EQ(out[0]["ip"], "192.168.0.46");
}

TEST(AttachMacs, OnlineRecordsTakeTheTableMac) {
  struct Case {
    const char* what;
    const char* record;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"offline keeps the configured MAC", R"({"ip":"10.0.0.5","online":false,"mac":"11:11:11:11:11:11"})",
       R"({"ip":"10.0.0.5","online":false,"mac":"11:11:11:11:11:11"})"},
      {"online, address not in the table", R"({"ip":"10.0.0.9","online":true,"mac":"11:11:11:11:11:11"})",
       R"({"ip":"10.0.0.9","online":true,"mac":"11:11:11:11:11:11"})"},
      {"online, table MAC wins over the configured one", R"({"ip":"10.0.0.6","online":true,"mac":"11:11:11:11:11:11"})",
       R"({"ip":"10.0.0.6","online":true,"mac":"aa:bb:cc:00:00:06"})"},
      {"online without mac key", R"({"ip":"10.0.0.5","online":1})", R"({"ip":"10.0.0.5","online":1,"mac":"aa:bb:cc:00:00:05"})"},
      {"online without ip", R"({"online":true,"mac":""})", R"({"online":true,"mac":""})"},
      {"not an object", "[1,2]", "[1,2]"},
  };
  Json records = Json::array();
  for (const auto& c : cases) records.push_back(J(c.record));
  Json out = attach_macs(records, J(TABLE));
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(dump_json(out[i]), dump_json(J(cases[i].expected))) << cases[i].what;
  EXPECT_EQ(attach_macs(records, Json::object()), records);
}

TEST(FillMacs, DevicesFoundInTheTableGetTheirMac) {
  Json devices = J(R"([{"ip":"10.0.0.6","name":"a"},{"ip":"10.0.0.9"},{"name":"no ip"},"x"])");
  EXPECT_EQ(dump_json(fill_macs(devices, J(TABLE))),
            R"([{"ip":"10.0.0.6","name":"a","mac":"aa:bb:cc:00:00:06"},{"ip":"10.0.0.9"},{"name":"no ip"},"x"])");
}

}  // namespace
}  // namespace korvane::miners
