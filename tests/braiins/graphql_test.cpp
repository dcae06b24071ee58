// Braiins OS over the network, against a loopback stand-in of the machine: the GraphQL
// reads, the poll route (also through the dispatcher), and the pool writer with its
// cookie-kept login session, credential fallbacks, refusals and transport failures.
#include "braiins/braiins.hpp"

#include "core/settings.hpp"
#include "loopback_peers.hpp"
#include "miners/poll.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace korvane::braiins {
namespace {

using korvane::testing::HttpAnswer;
using korvane::testing::HttpExchange;
using korvane::testing::HttpPeer;
using korvane::testing::run_task;
using korvane::testing::socket_replies;
using korvane::testing::SocketPeer;

std::string fixture_text(const std::string& rel) {
  std::ifstream in(std::string(KORVANE_FIXTURES) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json fixture(const std::string& rel) { return parse_json(fixture_text(rel)).value(); }

Json pool(const char* id, const char* url, const char* user) {
  return Json{{"id", id}, {"enabled", true}, {"url", url}, {"user", user}, {"password", "old"}};
}

// A Braiins OS GraphQL endpoint: the model and miner-block reads, a login that sets a
// session cookie, and pool groups that the mutations really change.
class FakeBraiins {
 public:
  std::vector<CredentialPair> accepted;                   // pairs the login accepts
  Json groups = Json::array();                            // what POOL_GROUPS_QUERY answers
  Json model = "Antminer S19j Pro";                       // MODEL_QUERY's modelName
  Json bosminer = nullptr;                                // BOSMINER_QUERY's data.bosminer
  bool expire_session_after_groups_read = false;          // drop the login once, after the first read
  std::function<std::optional<HttpAnswer>(const std::string& op)> inject;  // a forced answer per operation

  HttpPeer::Handler handler() {
    return [this](const HttpExchange& ex) { return handle(ex); };
  }

  // Operations in order: "login <user>", "groups", "edit <id>", "add <url>", "remove <id>",
  // "refused <op>" for calls without a valid session, "model", "bosminer".
  std::vector<std::string> operations() {
    std::lock_guard lock(mutex_);
    return ops_;
  }
  std::vector<std::string> tried_passwords() {
    std::lock_guard lock(mutex_);
    return passwords_;
  }
  Json held_pools() {
    std::lock_guard lock(mutex_);
    return groups.empty() ? Json() : groups[0].value("pools", Json::array());
  }
  std::vector<HttpExchange> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static Json data(Json d) { return Json{{"data", std::move(d)}}; }
  static Json ok_result(const char* field) {
    return data({{"bosminer", {{"config", {{field, {{"__typename", "Pool"}}}}}}}});
  }

  HttpAnswer handle(const HttpExchange& ex) {
    std::lock_guard lock(mutex_);
    requests_.push_back(ex);
    if (ex.target != "/graphql" || ex.method != "POST") return {404, "not found", {}};
    Json body = parse_json(ex.body).value_or(Json());
    const std::string query = body.value("query", "");
    const Json vars = body.value("variables", Json::object());

    if (query == MODEL_QUERY) {
      ops_.push_back("model");
      return HttpAnswer::json(data({{"bosminer", {{"info", {{"modelName", model}}}}}}));
    }
    if (query == BOSMINER_QUERY) {
      ops_.push_back("bosminer");
      return HttpAnswer::json(data({{"bosminer", bosminer}}));
    }
    if (query == LOGIN_MUTATION) return login(vars);

    std::string op = query == POOL_GROUPS_QUERY ? "groups"
                     : query == POOL_EDIT      ? "edit " + vars.value("id", "?")
                     : query == POOL_ADD       ? "add " + vars.value("url", "?")
                     : query == POOL_REMOVE    ? "remove " + vars.value("id", "?")
                                                : "unknown";
    if (session_.empty() || ex.cookie.find("session=" + session_) == std::string::npos) {
      ops_.push_back("refused " + op);
      return HttpAnswer::json({{"data", nullptr}, {"errors", {{{"message", "Unauthorized"}}}}});
    }
    ops_.push_back(op);
    if (inject) {
      if (auto forced = inject(op)) return *forced;
    }
    if (op == "groups") {
      if (expire_session_after_groups_read) {
        expire_session_after_groups_read = false;
        session_.clear();
      }
      return HttpAnswer::json(data({{"bosminer", {{"config", {{"groups", groups}}}}}}));
    }
    Json& group = groups.at(0);
    EXPECT_EQ(vars.at("g"), group.at("id"));
    if (!group.contains("pools")) group["pools"] = Json::array();
    Json& pools = group["pools"];
    if (op.starts_with("edit ")) {
      for (Json& p : pools) {
        if (p["id"] == vars["id"]) p.update({{"enabled", true}, {"url", vars["url"]}, {"user", vars["user"]},
                                             {"password", vars["pw"]}});
      }
      return HttpAnswer::json(ok_result("updatePool"));
    }
    if (op.starts_with("add ")) {
      pools.push_back({{"id", std::to_string(next_id_++)}, {"enabled", true}, {"url", vars["url"]},
                       {"user", vars["user"]}, {"password", vars["pw"]}});
      return HttpAnswer::json(ok_result("addPool"));
    }
    if (op.starts_with("remove ")) {
      for (auto it = pools.begin(); it != pools.end(); ++it) {
        if ((*it)["id"] == vars["id"]) {
          pools.erase(it);
          break;
        }
      }
      return HttpAnswer::json(ok_result("removePool"));
    }
    return {400, R"({"errors":[{"message":"unknown document"}]})", {}};
  }

  HttpAnswer login(const Json& vars) {
    const std::string user = vars.value("u", "");
    const std::string password = vars.value("p", "");
    ops_.push_back("login " + user);
    passwords_.push_back(password);
    for (const auto& pair : accepted) {
      if (pair.first == user && pair.second == password) {
        session_ = "s" + std::to_string(++sessions_);
        HttpAnswer answer = HttpAnswer::json(data({{"auth", {{"login", {{"__typename", "LoginSuccess"}}}}}}));
        answer.headers.emplace_back("Set-Cookie", "session=" + session_ + "; Path=/; HttpOnly");
        return answer;
      }
    }
    return HttpAnswer::json(
        data({{"auth", {{"login", {{"__typename", "LoginError"}, {"message", "Invalid username or password"}}}}}}));
  }

  std::mutex mutex_;
  std::vector<std::string> ops_;
  std::vector<std::string> passwords_;
  std::vector<HttpExchange> requests_;
  std::string session_;
  int sessions_ = 0;
  int next_id_ = 10;
};

Json main_group(const std::vector<Json>& pools) {
  Json group = {{"id", "0"}, {"name", "Main"}, {"pools", Json::array()}};
  for (const Json& p : pools) group["pools"].push_back(p);
  return Json::array({group});
}

const Json operator_credentials = {{"username", "operator"}, {"password", "Op-Secret-42"}};

// ---- GraphQL reads ---------------------------------------------------------------------------

TEST(BraiinsReads, ModelNameAndWebDetection) {
  struct Case {
    const char* name;
    std::function<HttpAnswer()> answer;
    std::optional<std::string> expected;
  };
  auto model_reply = [](Json model) {
    return HttpAnswer::json({{"data", {{"bosminer", {{"info", {{"modelName", std::move(model)}}}}}}}});
  };
  const std::vector<Case> cases = {
      {"a model, trimmed", [&] { return model_reply("  Antminer S19j Pro "); }, "Antminer S19j Pro"},
      {"a blank model", [&] { return model_reply("  "); }, std::nullopt},
      {"a model that is not text", [&] { return model_reply(19); }, std::nullopt},
      {"status 201", [&] { auto a = model_reply("S19"); a.status = 201; return a; }, std::nullopt},
      {"status 500", [] { return HttpAnswer{500, "{}", {}}; }, std::nullopt},
      {"an HTML page", [] { return HttpAnswer{200, "<html></html>", {}}; }, std::nullopt},
      {"a JSON list", [] { return HttpAnswer{200, "[1]", {}}; }, std::nullopt},
      {"refused with errors", [] { return HttpAnswer{200, R"({"data":null,"errors":[{"message":"x"}]})", {}}; },
       std::nullopt},
  };
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ip = "127.72.0." + std::to_string(n++);
    HttpPeer http(ip, [&](const HttpExchange&) { return c.answer(); });
    EXPECT_EQ(run_task(fetch_model_name(ip)), c.expected);
    EXPECT_EQ(run_task(is_braiins_web(ip)), c.expected.has_value());
    auto asked = http.exchanges();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].method, "POST");
    EXPECT_EQ(asked[0].target, "/graphql");
    EXPECT_EQ(parse_json(asked[0].body), (Json{{"query", MODEL_QUERY}}));  // a read sends only the query
  }
  SCOPED_TRACE("nothing listens");
  EXPECT_EQ(run_task(fetch_model_name("127.72.0.99")), std::nullopt);
  EXPECT_FALSE(run_task(is_braiins_web("127.72.0.99")));
}

TEST(BraiinsReads, MinerBlock) {
  const std::string ip = "127.72.1.1";
  Json reply;
  HttpPeer http(ip, [&](const HttpExchange&) { return HttpAnswer::json(reply); });

  reply = fixture("braiins/bos24.09-gql_system.json");  // a real body with its envelope
  Json block = run_task(fetch_bosminer(ip));
  ASSERT_TRUE(block.is_object());
  EXPECT_EQ(block["info"]["summary"]["power"]["approxConsumptionW"], 3572);
  EXPECT_EQ(parse_json(http.exchanges().back().body), (Json{{"query", BOSMINER_QUERY}}));

  reply = fixture("braiins/s9-bos22.08-gql_system.json");  // published without the envelope
  EXPECT_TRUE(run_task(fetch_bosminer(ip)).is_null());
  reply = {{"data", {{"bosminer", nullptr}}}, {"errors", {{{"message", "Unauthorized"}}}}};
  EXPECT_TRUE(run_task(fetch_bosminer(ip)).is_null());
  EXPECT_TRUE(run_task(fetch_bosminer("127.72.1.99")).is_null());
}

TEST(BraiinsReads, TheQueryAsksForWhatTheReaderReads) {
  ASSERT_TRUE(BOSMINER_QUERY.starts_with("\n{\n  bosminer {"));
  auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(BOSMINER_QUERY, SOLVER_FIELDS), 2u);  // the solver and its children
  for (const char* field : {"modelName", "approxConsumptionW limitW", "fans { name rpm speed }", "children {",
                            "mhs5S: last5S { mhs }", "temperatures { name degreesC }"}) {
    EXPECT_NE(BOSMINER_QUERY.find(field), std::string::npos) << field;
  }
}

// ---- the poll route -----------------------------------------------------------------------------

Json graph_block() {
  return {{"info",
           {{"modelName", "Antminer S19j Pro"},
            {"summary",
             {{"power", {{"approxConsumptionW", 3068}, {"limitW", 3100}}},
              {"temperature", {{"name", "MAX"}, {"degreesC", 71}}},
              {"fans", {{{"name", "0"}, {"rpm", 3226}}, {{"name", "1"}, {"rpm", 3315}}}},
              {"solver",
               {{"name", "solver"},
                {"temperatures", {{{"name", "MAX_CHIP"}, {"degreesC", 71.4375}}, {{"name", "MAX_BOARD"}, {"degreesC", 56.4375}}}},
                {"children",
                 {{{"name", "1"},
                   {"realHashrate", {{"mhs5S", {{"mhs", 33500000}}}, {"mhs1M", {{"mhs", 33400000}}}}},
                   {"temperatures", {{{"name", "MAX_CHIP"}, {"degreesC", 71.4375}}, {{"name", "MAX_BOARD"}, {"degreesC", 56.4375}}}}}}}}}}}}}};
}

const char* SUMMARY_REPLY =
    R"({"STATUS":[{"STATUS":"S"}],"SUMMARY":[{"Elapsed":717641,"MHS 5s":104000000.5,"MHS av":103000000,)"
    R"("MHS 15m":103500000,"Accepted":111393,"Rejected":239,"Hardware Errors":0}],"id":1})";
const char* POOLS_REPLY =
    R"({"POOLS":[{"URL":"stratum+tcp://example.pool.com:3333","User":"farm.w1","Status":"Alive",)"
    R"("Stratum Active":true},{"URL":"stratum+tcp://example.pool2.com:3333","User":"farm.w1","Status":"Alive"}]})";

TEST(BraiinsRoute, ReadsTempsBlockAndModelInOrder) {
  const std::string ip = "127.72.2.1";
  FakeBraiins web;
  web.bosminer = graph_block();
  HttpPeer http(ip, web.handler());
  SocketPeer socket(ip, socket_replies({{"temps", fixture_text("braiins/s9-bosminer-plus-0.2.0-temps.json")}}));

  Json summary = parse_json(SUMMARY_REPLY).value();
  Json pools = parse_json(POOLS_REPLY).value();
  Json r = run_task(braiins_route("bos-1", ip, summary, pools, NO_DEADLINE));
  EXPECT_EQ(socket.commands(), (std::vector<std::string>{"temps"}));
  EXPECT_EQ(web.operations(), (std::vector<std::string>{"bosminer", "model"}));
  for (const auto& ex : web.requests()) EXPECT_EQ(ex.cookie, "");  // reads go without credentials

  EXPECT_EQ(r["port"], 4028);
  EXPECT_EQ(r["model"], "Antminer S19j Pro");
  EXPECT_EQ(r["hashrate_ths"], 104.0);
  EXPECT_EQ(r["hashrate_avg_ths"], 103.5);
  EXPECT_EQ(r["power_w"], 3068);
  EXPECT_EQ(r["fans_rpm"], (Json{3226, 3315}));
  EXPECT_EQ(r["temp_c"], 71.4);
  EXPECT_EQ(r["temp_pcb"], 56.4);
  EXPECT_EQ(r["boards"], (Json::array({{{"id", 0}, {"name", "1"}, {"hashrate", 33.5}, {"temp_chip", 71.4},
                                        {"temp_pcb", 56.4}, {"chips_ok", 0}}})));
  EXPECT_EQ(r["pool"], "stratum+tcp://example.pool.com:3333");
  EXPECT_EQ(r["pool_status"], "Alive");
  EXPECT_EQ(r["uptime_s"], 717641);
  EXPECT_FALSE(r.contains("pools"));
  EXPECT_FALSE(r.contains("board"));
}

TEST(BraiinsRoute, RefusedBlockFallsBackToSocketTemperatures) {
  const std::string ip = "127.72.2.2";
  FakeBraiins web;  // bosminer null: the block is refused, the model query answers
  HttpPeer http(ip, web.handler());
  SocketPeer socket(ip, socket_replies({{"temps", fixture_text("braiins/s9-bosminer-plus-0.2.0-temps.json")}}));

  Json r = run_task(braiins_route("bos-2", ip, parse_json(SUMMARY_REPLY).value(), nullptr, NO_DEADLINE));
  EXPECT_EQ(r["model"], "Antminer S19j Pro");
  EXPECT_EQ(r["power_estimated"], true);
  EXPECT_EQ(r["power_w"], 3068);  // 104 TH/s x 29.5 W/TH
  EXPECT_EQ(r["temp_chip"], 108.9);
  EXPECT_EQ(r["boards"].size(), 3u);
  EXPECT_EQ(r["cooling_mode"], "immersion");  // no fan speeds without the block
}

TEST(BraiinsRoute, TheDispatcherHandsBraiinsMachinesToTheRoute) {
  const std::string ip = "127.72.2.3";
  FakeBraiins web;
  web.bosminer = graph_block();
  HttpPeer http(ip, web.handler());  // answers /api/v1/summary with 404: not VNish
  SocketPeer socket(ip, socket_replies({{"summary", SUMMARY_REPLY},
                                        {"version", fixture_text("braiins/bos25.05.1-cgminer-version.json")},
                                        {"pools", POOLS_REPLY},
                                        {"temps", fixture_text("braiins/s9-bosminer-plus-0.2.0-temps.json")}}));
  Json entry = {{"name", "bos-3"}, {"ip", ip}, {"port", 4029}, {"type", "antminer"}};
  Json r = run_task(miners::read_machine(entry));
  EXPECT_EQ(socket.commands(), (std::vector<std::string>{"summary", "version", "pools", "temps"}));
  EXPECT_EQ(r["port"], 4028);
  EXPECT_EQ(r["power_w"], 3068);
  EXPECT_EQ(r["pool_status"], "Alive");
  EXPECT_EQ(http.exchanges().front().target, "/api/v1/summary");
}

// ---- the pool writer ------------------------------------------------------------------------------

TEST(BraiinsSetPools, OneDesiredOverThreeExisting) {
  const std::string ip = "127.72.3.1";
  FakeBraiins web;
  web.accepted = {{"operator", "Op-Secret-42"}};
  web.groups = main_group({pool("0", "stratum+tcp://a:3333", "a"), pool("1", "stratum+tcp://b:3333", "b"),
                           pool("2", "stratum+tcp://c:3333", "c")});
  HttpPeer http(ip, web.handler());

  Json desired = {{{"url", " pool.new:3333 "}, {"worker", " farm.w1 "}, {"password", "pw1"}}};
  std::string message = run_task(set_pools(ip, operator_credentials, desired, 2.0));
  EXPECT_EQ(message, "Pools gravadas na Braiins OS: stratum+tcp://pool.new:3333");
  EXPECT_EQ(web.operations(),
            (std::vector<std::string>{"login operator", "groups", "edit 0", "remove 1", "remove 2", "groups"}));
  EXPECT_EQ(web.held_pools(), (Json::array({{{"id", "0"}, {"enabled", true}, {"url", "stratum+tcp://pool.new:3333"},
                                             {"user", "farm.w1"}, {"password", "pw1"}}})));
  // The session cookie set by the login goes with every later call; every call has variables.
  auto requests = web.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].cookie, "");
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].cookie, "session=s1");
  for (const auto& ex : requests) EXPECT_TRUE(parse_json(ex.body).value().contains("variables"));
  EXPECT_EQ(parse_json(requests[1].body).value()["variables"], Json::object());
}

TEST(BraiinsSetPools, ThreeDesiredOverOneExisting) {
  const std::string ip = "127.72.3.2";
  FakeBraiins web;
  web.accepted = {{"operator", "Op-Secret-42"}};
  web.groups = main_group({pool("7", "stratum+tcp://a:3333", "a")});
  HttpPeer http(ip, web.handler());

  Json desired = {{{"url", "stratum+ssl://one:443"}, {"user", "u1"}},
                  {{"url", "http://two:3333"}, {"worker", "u2"}, {"password", ""}},
                  {{"url", "three:3333"}, {"worker", "u3"}, {"user", "ignored"}, {"password", "p3"}}};
  std::string message = run_task(set_pools(ip, operator_credentials, desired, 2.0));
  EXPECT_EQ(message,
            "Pools gravadas na Braiins OS: stratum+ssl://one:443, stratum+tcp://two:3333, stratum+tcp://three:3333");
  EXPECT_EQ(web.operations(), (std::vector<std::string>{"login operator", "groups", "edit 7", "add stratum+tcp://two:3333",
                                                        "add stratum+tcp://three:3333", "groups"}));
  Json held = web.held_pools();
  const std::string placeholder = settings().pool_password_placeholder;
  EXPECT_EQ(held[0]["password"], placeholder);  // no password: the placeholder
  EXPECT_EQ(held[1]["password"], placeholder);  // an empty one too
  EXPECT_EQ(held[2]["password"], "p3");
  EXPECT_EQ(held[2]["user"], "u3");
}

TEST(BraiinsSetPools, EntriesWithoutUrlOrUserAreDroppedNotReplaced) {
  const std::string ip = "127.72.3.3";
  FakeBraiins web;
  web.accepted = {{"operator", "Op-Secret-42"}};
  web.groups = main_group({pool("0", "a", "a"), pool("1", "b", "b"), pool("2", "c", "c")});
  HttpPeer http(ip, web.handler());

  Json desired = {{{"url", "first:3333"}},
                  {{"url", "second:3333"}, {"user", "u2"}},
                  {{"url", "third:3333"}, {"worker", "u3"}},
                  {{"url", "fourth:3333"}, {"worker", "u4"}}};
  std::string message = run_task(set_pools(ip, operator_credentials, desired, 2.0));
  EXPECT_EQ(message, "Pools gravadas na Braiins OS: stratum+tcp://second:3333, stratum+tcp://third:3333");
  EXPECT_EQ(web.operations(),
            (std::vector<std::string>{"login operator", "groups", "edit 0", "edit 1", "remove 2", "groups"}));
}

TEST(BraiinsSetPools, FallsBackToTheConfiguredCredentialPairs) {
  const auto& fallback = settings().braiins_fallback_pairs;
  ASSERT_FALSE(fallback.empty());
  const std::string ip = "127.72.3.4";
  FakeBraiins web;
  web.accepted = {fallback.back()};
  web.groups = main_group({pool("0", "a", "a")});
  HttpPeer http(ip, web.handler());

  Json desired = {{{"url", "p:3333"}, {"user", "w"}}};
  Json credentials = {{"password", "wrong-one"}};  // no username: the configured user
  EXPECT_EQ(run_task(set_pools(ip, credentials, desired, 2.0)), "Pools gravadas na Braiins OS: stratum+tcp://p:3333");
  std::vector<std::string> expected_passwords = {"wrong-one"};
  for (const auto& pair : fallback) expected_passwords.push_back(pair.second);
  EXPECT_EQ(web.tried_passwords(), expected_passwords);
  EXPECT_EQ(web.operations().front(), "login " + settings().braiins_user);
}

TEST(BraiinsSetPools, ARefusedLoginFailsAtTheFirstCallAfterOneRetry) {
  const std::string ip = "127.72.3.5";
  FakeBraiins web;  // accepts no pair
  web.groups = main_group({pool("0", "a", "a")});
  HttpPeer http(ip, web.handler());

  Json desired = {{{"url", "p:3333"}, {"user", "w"}, {"password", "pool-secret-9"}}};
  try {
    run_task(set_pools(ip, operator_credentials, desired, 2.0));
    FAIL() << "set_pools succeeded";
  } catch (const BraiinsError& e) {
    std::string message = e.what();
    EXPECT_EQ(message, "Braiins OS recusou: Unauthorized");
    EXPECT_EQ(message.find("Op-Secret-42"), std::string::npos);
  }
  const std::size_t pairs = 1 + settings().braiins_fallback_pairs.size();
  auto ops = web.operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "refused groups"), 2);
  EXPECT_EQ(web.tried_passwords().size(), 2 * pairs);  // the first login, then the one fresh login
  EXPECT_EQ(web.held_pools()[0]["url"], "a");
}

TEST(BraiinsSetPools, AnExpiredSessionIsRenewedOnceAndTheCallRepeated) {
  const std::string ip = "127.72.3.6";
  FakeBraiins web;
  web.accepted = {{"operator", "Op-Secret-42"}};
  web.groups = main_group({pool("0", "a", "a")});
  web.expire_session_after_groups_read = true;
  HttpPeer http(ip, web.handler());

  Json desired = {{{"url", "p:3333"}, {"user", "w"}}};
  EXPECT_EQ(run_task(set_pools(ip, operator_credentials, desired, 2.0)), "Pools gravadas na Braiins OS: stratum+tcp://p:3333");
  EXPECT_EQ(web.operations(), (std::vector<std::string>{"login operator", "groups", "refused edit 0", "login operator",
                                                        "edit 0", "groups"}));
  EXPECT_EQ(web.requests().back().cookie, "session=s2");
}

TEST(BraiinsSetPools, RefusalsAndFailures) {
  struct Case {
    const char* name;
    Json groups;
    std::function<std::optional<HttpAnswer>(const std::string&)> inject;
    Json desired;
    std::string message;
    std::vector<std::string> ops;
  };
  const Json one = {{{"url", "p:3333"}, {"user", "w"}}};
  const Json two = {{{"url", "p:3333"}, {"user", "w"}}, {{"url", "q:3333"}, {"user", "w"}}};
  const std::vector<Case> cases = {
      {"a mutation's error result; writes before it stay",
       main_group({}),
       [](const std::string& op) -> std::optional<HttpAnswer> {
         if (op != "add stratum+tcp://q:3333") return std::nullopt;
         return HttpAnswer::json({{"data", {{"bosminer", {{"config", {{"addPool", {{"__typename", "PoolError"},
                                                                                   {"message", "Invalid URL"}}}}}}}}}});
       },
       two, "Braiins OS recusou: Invalid URL",
       {"login operator", "groups", "add stratum+tcp://p:3333", "add stratum+tcp://q:3333"}},
      {"errors that are not about authentication, joined",
       main_group({}),
       [](const std::string& op) -> std::optional<HttpAnswer> {
         return HttpAnswer::json({{"data", nullptr},
                                  {"errors", {{{"message", "Field error"}}, {{"message", "Pool limit"}}}}});
       },
       one, "Braiins OS recusou: Field error; Pool limit", {"login operator", "groups"}},
      {"errors without messages as JSON text",
       main_group({}),
       [](const std::string& op) -> std::optional<HttpAnswer> {
         return HttpAnswer::json({{"data", nullptr}, {"errors", {{{"code", 500}}}}});
       },
       one, R"(Braiins OS recusou: [{"code":500}])", {"login operator", "groups"}},
      {"no pool group", Json::array(), nullptr, one, "Braiins OS sem grupo de pools configurado.",
       {"login operator", "groups"}},
      {"an error status is the transport's failure",
       main_group({}),
       [](const std::string& op) -> std::optional<HttpAnswer> {
         return HttpAnswer{500, "oops", {}};
       },
       one, "HTTP status 500", {"login operator", "groups"}},
      {"a body that is not JSON",
       main_group({}),
       [](const std::string& op) -> std::optional<HttpAnswer> {
         return HttpAnswer{200, "<html>", {}};
       },
       one, "response is not JSON", {"login operator", "groups"}},
  };
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ip = "127.72.4." + std::to_string(n++);
    FakeBraiins web;
    web.accepted = {{"operator", "Op-Secret-42"}};
    web.groups = c.groups;
    web.inject = c.inject;
    HttpPeer http(ip, web.handler());
    try {
      run_task(set_pools(ip, operator_credentials, c.desired, 2.0));
      ADD_FAILURE() << "set_pools succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(web.operations(), c.ops);
  }
}

TEST(BraiinsSetPools, NoUsablePoolSendsNothing) {
  const std::string ip = "127.72.5.1";
  FakeBraiins web;
  HttpPeer http(ip, web.handler());
  for (const Json& pools : {Json::array(), Json{{{"url", "a:1"}}, {{"user", "w"}}, {{"url", " "}, {"user", "w"}}},
                            Json("not a list")}) {
    SCOPED_TRACE(dump_json(pools));
    try {
      run_task(set_pools(ip, operator_credentials, pools, 2.0));
      ADD_FAILURE() << "set_pools succeeded";
    } catch (const BraiinsError& e) {
      EXPECT_EQ(std::string(e.what()), "Nenhuma pool informada.");
    }
  }
  EXPECT_TRUE(http.exchanges().empty());
}

TEST(BraiinsSetPools, AnUnreachableMachineIsATransportFailure) {
  Json desired = {{{"url", "p:3333"}, {"user", "w"}}};
  EXPECT_THROW(run_task(set_pools("127.72.5.99", operator_credentials, desired, 2.0)), HttpError);
}

// The groups of a real 24.09 reply carry no "pools" list (that query did not ask for it):
// every desired pool is added.
TEST(BraiinsSetPools, RealGroupsWithoutPoolsList) {
  const std::string ip = "127.72.5.2";
  FakeBraiins web;
  web.accepted = {{"operator", "Op-Secret-42"}};
  web.groups = fixture("braiins/bos24.09-gql_pools.json")["data"]["bosminer"]["config"]["groups"];
  HttpPeer http(ip, web.handler());
  Json desired = {{{"url", "p:3333"}, {"user", "w"}}};
  EXPECT_EQ(run_task(set_pools(ip, operator_credentials, desired, 2.0)), "Pools gravadas na Braiins OS: stratum+tcp://p:3333");
  EXPECT_EQ(web.operations(), (std::vector<std::string>{"login operator", "groups", "add stratum+tcp://p:3333", "groups"}));
}

}  // namespace
}  // namespace korvane::braiins
