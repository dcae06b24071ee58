// Braiins OS recognition and record: version rows, the record from socket replies and the
// GraphQL block (worked cases and real captures of 22.08 to 25.05.1), temperature maps,
// pool URLs and GraphQL error reading.
#include "braiins/braiins.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace korvane::braiins {
namespace {

Json fixture(const std::string& rel) {
  std::ifstream in(std::string(KORVANE_FIXTURES) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = parse_json(ss.str());
  if (!parsed) throw std::runtime_error("fixture is not JSON: " + rel);
  return *parsed;
}

Json version_row(Json row) { return Json{{"STATUS", {{{"STATUS", "S"}}}}, {"VERSION", {std::move(row)}}}; }

TEST(IsBraiins, VersionRows) {
  struct Case {
    const char* name;
    Json reply;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"BOSminer 0.9.0", version_row({{"BOSminer", "0.9.0"}}), true},
      {"Braiins", version_row({{"Braiins", "bos"}}), true},
      {"empty BOSminer", version_row({{"BOSminer", ""}}), false},
      {"blank BOSer", version_row({{"BOSer", "   "}}), false},
      {"stock bmminer", version_row({{"BMMiner", "1.0.0"}, {"API", "3.1"}, {"Type", "Antminer S19"}}), false},
      {"second row decides",
       {{"VERSION", {{{"CGMiner", "4.11"}}, {{"BOSer", "boser-buildroot 0.1.0"}}}}},
       true},
      {"inside a Msg wrapper", {{"Msg", {{"VERSION", {{{"BOSer", "x"}}}}}}}, true},
      {"no answer", nullptr, false},
      {"22.08 capture", fixture("braiins/s9-bos22.08-cgminer-version.json"), true},
      {"24.09 capture", fixture("braiins/bos24.09-cgminer-version.json"), true},
      {"25.05.1 capture", fixture("braiins/bos25.05.1-cgminer-version.json"), true},
      {"S19j Pro BOSer capture", fixture("braiins/s19jpro-boser-0.1.0-0ce150e9-version.json"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_braiins(c.reply), c.expected) << c.name;
  }
}

TEST(IsBraiins, ARowThatIsNotAnObjectFailsThePoll) {
  EXPECT_THROW(is_braiins(Json{{"VERSION", {"BOSer 1.0"}}}), std::runtime_error);
}

// ---- parse_braiins ------------------------------------------------------------------------

Json summary_reply(Json row) { return Json{{"SUMMARY", {std::move(row)}}}; }

Json pools_reply(Json rows) { return Json{{"POOLS", std::move(rows)}}; }

Json graph_block(Json summary, Json model = "Antminer S19j Pro") {
  return Json{{"info", {{"modelName", std::move(model)}, {"summary", std::move(summary)}}}};
}

Json solver_child(const char* name, double mhs, Json temps) {
  return Json{{"name", name}, {"realHashrate", {{"mhs5S", {{"mhs", mhs}}}}}, {"temperatures", std::move(temps)}};
}

struct RecordCase {
  const char* name;
  Json summary;
  Json pools;
  Json block;
  Json temps;
  std::optional<std::string> model;
  std::vector<std::pair<std::string, Json>> expect;  // JSON pointer -> value
  std::vector<std::string> absent = {};
};

TEST(ParseBraiins, WorkedCases) {
  const Json temps = fixture("braiins/s9-bosminer-plus-0.2.0-temps.json");
  const Json live = summary_reply({{"Elapsed", 3600}, {"MHS 5s", 100000000}, {"MHS av", 99000000},
                                   {"Accepted", 10}, {"Rejected", "2"}, {"Hardware Errors", 1.9}});
  const std::vector<RecordCase> cases = {
      {"MHS 5s in MH/s gives TH/s",
       live, nullptr, nullptr, nullptr, std::nullopt,
       {{"/hashrate_rt", 100.0}, {"/hashrate_ths", 100.0}, {"/hashrate_avg", 99.0}, {"/hashrate_avg_ths", 99.0},
        {"/hashrate_unit", "TH/s"}, {"/uptime", 3600}, {"/uptime_s", 3600}, {"/accepted", 10}, {"/rejected", 2},
        {"/hw_errors", 1}, {"/port", 4028}, {"/type", "antminer"}}},
      {"MHS av and MHS 15m fallbacks",
       summary_reply({{"MHS 5s", 0}, {"MHS av", 50000000}, {"MHS 15m", 60000000}}), nullptr, nullptr, nullptr,
       std::nullopt,
       {{"/hashrate_rt", 50.0}, {"/hashrate_avg", 60.0}}},
      {"MHS 5s given as the text 0 reads the MHS av figure",
       summary_reply({{"MHS 5s", "0"}, {"MHS av", "100000000"}, {"MHS 15m", "0.000"}}), nullptr, nullptr, nullptr,
       "Antminer S19j Pro",
       {{"/hashrate_rt", 100.0}, {"/hashrate_ths", 100.0}, {"/hashrate_avg", 100.0}, {"/power_w", 2950},
        {"/power_estimated", true}, {"/efficiency_jth", 29.5}}},
      {"MHS 5s that is not a number reads the MHS av figure",
       summary_reply({{"MHS 5s", "n/a"}, {"MHS av", 50000000}}), nullptr, nullptr, nullptr, std::nullopt,
       {{"/hashrate_rt", 50.0}, {"/hashrate_avg", 50.0}}},
      {"power: limitW when approxConsumptionW is the text 0",
       live, nullptr, graph_block({{"power", {{"approxConsumptionW", "0"}, {"limitW", "3400"}}}}), nullptr,
       std::nullopt,
       {{"/power_w", 3400}, {"/power_estimated", false}}},
      {"refused block: model query, estimated power, socket temperatures and boards",
       live, nullptr, Json::object(), temps, "Antminer S9",
       {{"/model", "Antminer S9"}, {"/power_estimated", true}, {"/power_w", 2950}, {"/temp_chip", 108.9},
        {"/temp_c", 108.9}, {"/temp_pcb", 85.9}, {"/boards/0/id", 6}, {"/boards/0/name", "Placa 1"},
        {"/boards/2/id", 8}, {"/boards/2/hashrate", 0.0}, {"/boards/1/temp_chip", 108.9},
        {"/boards/1/temp_pcb", 85.9}, {"/boards/1/chips_ok", 0}},
       {"board", "pools"}},
      {"no block and no model: the family name; no fans means immersion",
       live, nullptr, nullptr, nullptr, std::nullopt,
       {{"/model", "Antminer (Braiins OS)"}, {"/fans_rpm", Json::array()}, {"/cooling_mode", "immersion"}}},
      {"graph summary: power, fans, solver temperatures and boards",
       live, nullptr,
       graph_block({{"power", {{"approxConsumptionW", 3250.7}, {"limitW", 3400}}},
                    {"fans", {{{"name", "0"}, {"rpm", 4200}}, {{"name", "1"}, {"rpm", 0}}, "x"}},
                    {"solver",
                     {{"temperatures", {{{"name", "MAX_CHIP"}, {"degreesC", 81.25}}, {{"name", "BOARD"}, {"degreesC", 60}}}},
                      {"children",
                       {solver_child("HB1", 33500000, {{{"name", "MAX_CHIP"}, {"degreesC", 80.05}},
                                                       {{"name", "MAX_BOARD"}, {"degreesC", 59.95}}}),
                        "not a board",
                        Json{{"realHashrate", nullptr}}}}}}}),
       temps, std::nullopt,
       {{"/model", "Antminer S19j Pro"}, {"/power_w", 3250}, {"/power_estimated", false}, {"/fans", {4200}},
        {"/fans_rpm", {4200}}, {"/cooling_mode", "air"}, {"/temp_chip", 81.2}, {"/temp_c", 81.2},
        {"/temp_pcb", 60.0}, {"/boards/0", {{"id", 0}, {"name", "HB1"}, {"hashrate", 33.5}, {"temp_chip", 80.0},
                                             {"temp_pcb", 60.0}, {"chips_ok", 0}}},
        {"/boards/1", {{"id", 2}, {"name", "Placa 3"}, {"hashrate", 0.0}, {"temp_chip", 0.0}, {"temp_pcb", 0.0},
                       {"chips_ok", 0}}}}},
      {"only CHIP 78.25 rounds to 78.2; limitW when there is no consumption",
       live, nullptr,
       graph_block({{"power", {{"approxConsumptionW", 0}, {"limitW", 3400}}},
                    {"solver", {{"temperatures", {{{"name", "CHIP"}, {"degreesC", 78.25}}}}}}}),
       nullptr, std::nullopt,
       {{"/temp_chip", 78.2}, {"/temp_c", 78.2}, {"/power_w", 3400}, {"/boards", Json::array()}}},
      {"a later duplicate temperature name wins",
       live, nullptr,
       graph_block({{"solver", {{"temperatures", {{{"name", "MAX_CHIP"}, {"degreesC", 90}},
                                                  {{"name", "MAX_CHIP"}, {"degreesC", 70}}}}}}}),
       nullptr, std::nullopt,
       {{"/temp_chip", 70.0}}},
      {"pool: the Stratum Active row",
       live,
       pools_reply({{{"URL", "stratum+tcp://a:3333"}, {"User", "w.a"}, {"Status", "Dead"}},
                    {{"URL", "stratum+tcp://b:3333"}, {"User", "w.b"}, {"Status", "Dead"}, {"Stratum Active", true}}}),
       nullptr, nullptr, std::nullopt,
       {{"/pool_url", "stratum+tcp://b:3333"}, {"/pool", "stratum+tcp://b:3333"}, {"/pool_user", "w.b"},
        {"/worker", "w.b"}, {"/pool_status", "Dead"}}},
      {"pool: an Alive row, else the first; missing status is Alive",
       live, pools_reply({{{"URL", "a"}, {"Status", "Dead"}}, {{"URL", "b"}, {"Status", "ALIVE"}}}), nullptr,
       nullptr, std::nullopt,
       {{"/pool_url", "b"}, {"/pool_status", "ALIVE"}, {"/pool_user", ""}}},
      {"pool: no row alive",
       live, pools_reply({{{"URL", "a"}}, {{"URL", "b"}, {"Status", "Dead"}}}), nullptr, nullptr, std::nullopt,
       {{"/pool_url", "a"}, {"/pool_status", "Alive"}}},
      {"a block without a summary reply still reads",
       nullptr, nullptr, graph_block({{"power", {{"approxConsumptionW", 1500}}}}), nullptr, std::nullopt,
       {{"/online", true}, {"/power_w", 1500}, {"/hashrate_ths", 0.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = parse_braiins("bos", "10.0.0.9", 4028, c.summary, c.pools, c.block, c.temps, c.model);
    for (const auto& [pointer, expected] : c.expect) {
      const Json::json_pointer p(pointer);
      ASSERT_TRUE(r.contains(p)) << pointer;
      EXPECT_EQ(r.at(p), expected) << pointer << " in " << dump_json(r);
    }
    for (const auto& key : c.absent) EXPECT_FALSE(r.contains(key)) << key;
  }
}

TEST(ParseBraiins, NothingReadGivesTheBareBaseRecord) {
  Json r = parse_braiins("bos", "10.0.0.9", 4028, Json{{"STATUS", Json::array()}}, nullptr, nullptr);
  EXPECT_EQ(r["online"], true);
  EXPECT_EQ(r["model"], "");
  EXPECT_FALSE(r.contains("nominal_ths"));  // not finalised
}

TEST(ParseBraiins, APoolRowThatIsNotAnObjectFailsThePoll) {
  EXPECT_THROW(parse_braiins("bos", "10.0.0.9", 4028, summary_reply({{"MHS 5s", 1}}), pools_reply({"x"})),
               std::runtime_error);
}

// Real GraphQL replies (answers to other queries than ours: fans under info, per-board
// data under workSolver.childSolvers, temperature names "Chip"/"Max Chip"/"MAX_CHIP").
// Only info.summary.power matches what the reader asks for; the rest must be ignored, with
// the socket temperatures and the power estimate filling in.
TEST(ParseBraiins, RealGraphQlCapturesOfEveryRelease) {
  struct Case {
    const char* file;
    long long power_w;  // 0: estimated
  };
  const std::vector<Case> cases = {
      {"s9-bos22.08-gql_system.json", 735},   {"s9-bos22.08-gql_boards.json", 0},
      {"bos24.09-gql_system.json", 3572},     {"bos24.09-gql_boards.json", 0},
      {"bos25.03-gql_system.json", 4448},     {"bos25.03-gql_boards.json", 0},
      {"bos25.05.1-gql_system.json", 3698},   {"bos25.05.1-gql_boards.json", 0},
      {"s9-bos22.08-gql_pools.json", 0},      {"bos25.05.1-gql_pools.json", 0},
  };
  const Json temps = fixture("braiins/s9-bosminer-plus-0.2.0-temps.json");
  const Json summary = summary_reply({{"Elapsed", 1189}, {"MHS 5s", 7160208.94}, {"MHS av", 7100000.0}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Json reply = fixture(std::string("braiins/") + c.file);
    // The 22.08 files were published without the {"data": ...} envelope.
    const Json block = reply.contains("data") ? reply["data"]["bosminer"] : reply["bosminer"];
    Json r = parse_braiins("bos", "10.0.0.9", 4028, summary, nullptr, block, temps, "Antminer S9");
    EXPECT_EQ(r["online"], true);
    EXPECT_EQ(r["model"], "Antminer S9");
    EXPECT_DOUBLE_EQ(r["hashrate_ths"].get<double>(), 7.16);
    if (c.power_w > 0) {
      EXPECT_EQ(r["power_w"], c.power_w);
      EXPECT_EQ(r["power_estimated"], false);
    } else {
      EXPECT_EQ(r["power_estimated"], true);
    }
    EXPECT_EQ(r["temp_chip"], 108.9);  // from the socket temps reply
    EXPECT_EQ(r["boards"].size(), 3u);
    EXPECT_EQ(r["boards"][0]["hashrate"], 0.0);
    EXPECT_EQ(r["fans_rpm"], Json::array());
  }
}

// ---- temperature maps ----------------------------------------------------------------------

TEST(BraiinsTemps, GraphQlTemperatureList) {
  Json node = {{"temperatures",
                {{{"name", "MAX_CHIP"}, {"degreesC", "81.5"}},
                 {{"name", ""}, {"degreesC", 99}},
                 "junk",
                 {{"degreesC", 98}},
                 {{"name", "BOARD"}, {"degreesC", nullptr}}}}};
  auto t = temperatures_of(node);
  EXPECT_EQ(t, (std::map<std::string, double>{{"MAX_CHIP", 81.5}, {"BOARD", 0.0}}));
  EXPECT_TRUE(temperatures_of(Json{{"temperatures", "hot"}}).empty());
  EXPECT_TRUE(temperatures_of(nullptr).empty());
}

TEST(BraiinsTemps, SocketTempsReply) {
  SocketTemps real = socket_temperatures(fixture("braiins/s9-bosminer-plus-0.2.0-temps.json"));
  EXPECT_EQ(real.max_chip, 108.9375);
  EXPECT_EQ(real.max_board, 85.875);
  ASSERT_EQ(real.boards.size(), 3u);
  EXPECT_EQ(real.boards[0], (Json{{"id", 6}, {"name", "Placa 1"}, {"hashrate", 0.0}, {"temp_chip", 104.6},
                                  {"temp_pcb", 81.9}, {"chips_ok", 0}}));

  Json odd = {{"TEMPS", {"junk", {{"Chip", -5}, {"Board", 0}}, {{"ID", "x"}, {"Chip", "70.25"}}}}};
  SocketTemps t = socket_temperatures(odd);
  EXPECT_EQ(t.max_chip, 70.25);
  EXPECT_EQ(t.max_board, 0.0);
  ASSERT_EQ(t.boards.size(), 2u);
  EXPECT_EQ(t.boards[0]["id"], 1);  // position counted past the junk row
  EXPECT_EQ(t.boards[0]["temp_chip"], -5.0);
  EXPECT_EQ(t.boards[1]["id"], 2);
  EXPECT_EQ(t.boards[1]["name"], "Placa 3");
  EXPECT_EQ(t.boards[1]["temp_chip"], 70.2);

  SocketTemps none = socket_temperatures(fixture("braiins/s9-bosminer-plus-0.2.0-devdetails.json"));
  EXPECT_EQ(none.max_chip, 0.0);
  EXPECT_TRUE(none.boards.empty());
}

// ---- pool URLs and GraphQL errors ------------------------------------------------------------

TEST(BraiinsPoolUrl, SchemesAreAddedOrReplaced) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.5:3333", "stratum+tcp://10.0.0.5:3333"},
      {"STRATUM+SSL://10.0.0.5:443", "STRATUM+SSL://10.0.0.5:443"},
      {"  stratum2+tcp://v2.pool:3336/key ", "stratum2+tcp://v2.pool:3336/key"},
      {"stratum2+ssl://v2.pool:443", "stratum2+ssl://v2.pool:443"},
      {"http://10.0.0.5:3333", "stratum+tcp://10.0.0.5:3333"},
      {"stratum+udp://a://b", "stratum+tcp://a://b"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(braiins_pool_url(in), out) << in;
}

TEST(BraiinsErrors, FirstErrorIsDepthFirst) {
  struct Case {
    const char* name;
    Json node;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a mutation result",
       {{"bosminer", {{"config", {{"updatePool", {{"__typename", "PoolError"}, {"message", "Invalid URL"}}}}}}}},
       "Invalid URL"},
      {"success types are passed over",
       {{"auth", {{"login", {{"__typename", "LoginSuccess"}, {"message", "welcome"}}}}}},
       std::nullopt},
      {"an error without a message is searched inside",
       {{"__typename", "AuthError"}, {"message", ""}, {"inner", {{"__typename", "X"}}},
        {"list", {nullptr, {{"__typename", "DeepError"}, {"message", "deep"}}}}},
       "deep"},
      {"list order decides",
       Json::array({{{"__typename", "AError"}, {"message", "first"}}, {{"__typename", "BError"}, {"message", "second"}}}),
       "first"},
      {"null", nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_graphql_error(c.node), c.expected) << c.name;
}

TEST(BraiinsErrors, AuthenticationProblems) {
  const std::vector<std::pair<Json, bool>> cases = {
      {{{"errors", {{{"message", "Unauthorized"}}}}}, true},
      {{{"errors", {{{"message", "User is not authenticated"}}}}}, false},
      {{{"errors", {{{"message", "Unauthenticated access"}}}}}, true},
      {{{"errors", "403 Forbidden"}}, true},
      {{{"errors", {{{"message", "You are not authorized"}}}}}, true},
      {{{"errors", {{{"message", "Login required"}}}}}, true},
      {{{"errors", {{{"message", "Invalid pool URL"}}}}}, false},
      {{{"errors", Json::array()}, {"data", {{"message", "unauthorized"}}}}, false},
      {{{"data", nullptr}}, false},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(is_auth_problem(reply), expected) << dump_json(reply);
}

TEST(BraiinsErrors, RefusalText) {
  EXPECT_EQ(render_errors(Json{{{"message", "Invalid URL"}, {"path", {"addPool"}}}, {{"message", "Pool limit"}}}),
            "Invalid URL; Pool limit");
  EXPECT_EQ(render_errors(Json{{{"code", 7}}}), R"([{"code":7}])");
  EXPECT_EQ(render_errors(Json{{"message", "single"}}), "single");
  EXPECT_EQ(render_errors(Json("boom")), R"("boom")");
}

}  // namespace
}  // namespace korvane::braiins
