// Golden records: the real captures of every family read into their whole record and
// compared, key by key and in order, with the reviewed record kept under
// tests/fixtures/golden/ (last_update masked). A key that is added, renamed, reordered or
// missing, a number that changes type (73 against 73.0) or value fails here. On a
// mismatch the record read is written beside the build's binaries (golden-actual/) to be
// reviewed, never copied over the golden file unread.
#include "braiins/braiins.hpp"
#include "miners/readers.hpp"
#include "miners/vnish.hpp"
#include "vnish_schema_document.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::miners {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing file " + path.string());
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// A capture under tests/fixtures, parsed.
Json capture(const std::string& rel) {
  auto parsed = parse_json(read_text(std::filesystem::path(KORVANE_FIXTURES) / rel));
  if (!parsed) throw std::runtime_error("capture is not JSON: " + rel);
  return *parsed;
}

// The GraphQL "bosminer" object of a capture; some releases were published without the
// {"data": ...} envelope.
Json bosminer_block(const std::string& rel) {
  const Json reply = capture(rel);
  return reply.contains("data") ? reply["data"]["bosminer"] : reply["bosminer"];
}

std::string record_text(Json record) {
  if (record.contains("last_update")) record["last_update"] = "<masked>";
  return dump_json(record, 2) + "\n";
}

struct GoldenCase {
  const char* golden;  // file under tests/fixtures/golden/
  std::function<Json()> read;
};

void expect_golden(const GoldenCase& c) {
  SCOPED_TRACE(c.golden);
  const std::string actual = record_text(c.read());
  const auto golden_path = std::filesystem::path(KORVANE_FIXTURES) / "golden" / c.golden;
  std::optional<Json> expected;
  if (std::filesystem::exists(golden_path)) expected = parse_json(read_text(golden_path));
  const std::string wanted = expected ? record_text(*expected) : std::string("(no golden record)");
  if (wanted == actual) return;
  const auto actual_path = std::filesystem::path(KORVANE_BIN_DIR) / "golden-actual" / c.golden;
  std::filesystem::create_directories(actual_path.parent_path());
  std::ofstream(actual_path, std::ios::binary) << actual;
  EXPECT_EQ(wanted, actual) << "the record read is in " << actual_path;
}

TEST(GoldenRecords, StockAntminer) {
  const std::vector<GoldenCase> cases = {
      {"antminer-stock/s19pro-49.0.1.3.json",
       [] {
         return parse_antminer_stock("S19Pro-07", "192.168.10.7", 4028,
                                     capture("antminer-stock/s19pro-49.0.1.3-summary.json"),
                                     capture("antminer-stock/s19pro-49.0.1.3-stats.json"),
                                     capture("antminer-stock/s19pro-49.0.1.3-pools.json"));
       }},
      {"antminer-stock/s9-bmminer-1.0.0-summary-only.json",
       [] {
         return parse_antminer_stock("S9", "192.168.10.9", 4028,
                                     capture("antminer-stock/s9-bmminer-1.0.0-summary.json"), nullptr, nullptr);
       }},
      // Only the stats replies of these machines were captured.
      {"antminer-stock/s21xphyd-71.0.1.3-stats-only.json",
       [] {
         return parse_antminer_stock("S21XPHyd", "192.168.10.21", 4028, nullptr,
                                     capture("antminer-stock/s21xphyd-71.0.1.3-stats.json"), nullptr);
       }},
      {"antminer-stock/s19x88-hiveon-stats-only.json",
       [] {
         return parse_antminer_stock("S19-Hiveon", "192.168.10.19", 4028, nullptr,
                                     capture("antminer-stock/s19x88-hiveon-20250410-stats.json"), nullptr);
       }},
  };
  for (const auto& c : cases) expect_golden(c);
}

TEST(GoldenRecords, Vnish) {
  const std::vector<GoldenCase> cases = {
      // The web API's summary document (shaped by the firmware's own schema).
      {"vnish/s19xp-web-summary.json",
       [] { return parse_antminer_vnish("rig-7", "10.0.0.7", 4028, schema_summary()); }},
      // A VNish machine whose web API does not answer is read over its socket API.
      {"vnish/s19xp-vnish1.2.0-rc1-socket.json",
       [] {
         return parse_antminer_stock("S19XP-VNish", "192.168.11.5", 4028,
                                     capture("vnish/s19xp-vnish1.2.0-rc1-cgminer-summary.json"),
                                     capture("vnish/s19xp-vnish1.2.0-rc1-cgminer-stats.json"),
                                     capture("vnish/s19xp-vnish1.2.0-rc1-cgminer-pools.json"));
       }},
  };
  for (const auto& c : cases) expect_golden(c);
}

TEST(GoldenRecords, BraiinsOs) {
  // No socket summary of a Braiins OS machine was captured: these records come from the
  // GraphQL blocks (and a socket temps reply).
  const std::vector<GoldenCase> cases = {
      {"braiins/bos25.05.1-system.json",
       [] {
         return braiins::parse_braiins("bos-25", "192.168.12.25", 4028, nullptr, nullptr,
                                       bosminer_block("braiins/bos25.05.1-gql_system.json"));
       }},
      {"braiins/bos25.05.1-boards.json",
       [] {
         return braiins::parse_braiins("bos-25", "192.168.12.25", 4028, nullptr, nullptr,
                                       bosminer_block("braiins/bos25.05.1-gql_boards.json"));
       }},
      // Two S9 captures: a GraphQL block without solver temperatures, so the socket temps
      // reply gives the temperatures and boards.
      {"braiins/s9-bos22.08-system-socket-temps.json",
       [] {
         return braiins::parse_braiins("bos-s9", "192.168.12.9", 4028, nullptr, nullptr,
                                       bosminer_block("braiins/s9-bos22.08-gql_system.json"),
                                       capture("braiins/s9-bosminer-plus-0.2.0-temps.json"), std::string("Antminer S9"));
       }},
  };
  for (const auto& c : cases) expect_golden(c);
}

TEST(GoldenRecords, Whatsminer) {
  const std::vector<GoldenCase> cases = {
      // This firmware answers get_version, not version, with its firmware text.
      {"whatsminer/m3x-fw20210322.json",
       [] {
         return parse_whatsminer("WM-3", "192.168.20.3", 4028, capture("whatsminer/m3x-fw20210322-summary.json"),
                                 capture("whatsminer/m3x-fw20210322-pools.json"),
                                 capture("whatsminer/m3x-fw20210322-devs.json"),
                                 capture("whatsminer/m3x-fw20210322-get_version.json"));
       }},
      {"whatsminer/m30-summary-only.json",
       [] {
         return parse_whatsminer("WM-30", "192.168.20.30", 4028,
                                 capture("whatsminer/m30-summary-short-status.json"), nullptr, nullptr, nullptr);
       }},
  };
  for (const auto& c : cases) expect_golden(c);
}

TEST(GoldenRecords, Avalon) {
  const std::vector<GoldenCase> cases = {
      {"avalon/avalon-q.json",
       [] {
         return parse_avalon("Q", "192.168.30.1", 4028, capture("avalon/avalon-q-summary.json"),
                             capture("avalon/avalon-q-stats.json"), capture("avalon/avalon-q-pools.json"));
       }},
      {"avalon/avalon-1246-stats-only.json",
       [] {
         return parse_avalon("A1246", "192.168.30.2", 4028, nullptr, capture("avalon/avalon-1246-stats.json"),
                             nullptr);
       }},
      {"avalon/avalon-1566-15-194.json",
       [] {
         return parse_avalon("A1566", "192.168.30.3", 4028, nullptr,
                             capture("avalon/avalon-1566-15-194-stats.json"),
                             capture("avalon/avalon-1566-15-194-pools.json"));
       }},
  };
  for (const auto& c : cases) expect_golden(c);
}

}  // namespace
}  // namespace korvane::miners
