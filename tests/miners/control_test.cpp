// Control actions against simulated machines on loopback: what each machine receives, and
// how unreachable, silent and refusing machines are reported.
#include "miners/control.hpp"

#include "core/settings.hpp"
#include "http_stub.hpp"
#include "minersim/fleet.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace korvane::miners {
namespace {

using minersim::Behaviour;
using minersim::SimMachine;
using testing::HttpStub;
using testing::StubAnswer;
using testing::StubRequest;

template <class T>
T run(awaitable<T> task) {
  asio::io_context ctx;
  auto future = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return future.get();
}

SimMachine sim(std::string ip, std::string type = "antminer", Behaviour b = Behaviour::answer,
               Json replies = Json::object()) {
  SimMachine m;
  m.ip = std::move(ip);
  m.type = std::move(type);
  m.behaviour = b;
  m.replies = std::move(replies);
  return m;
}

const Json REFUSED_RESTART = {{"STATUS", {{{"STATUS", "E"}, {"Code", 45}, {"Msg", "Access denied to 'restart'"}}}}};
const Json FATAL_ASCDISABLE = {{"STATUS", {{{"STATUS", "F"}, {"Msg", "ASC 0 not found"}}}}};
const Json FLAT_REFUSAL = {{"STATUS", "E"}, {"Code", 14}, {"Msg", "invalid cmd"}};

// ---- reboot and stop mining ---------------------------------------------------------

TEST(SocketActions, ReportWhatTheMachineDidWithTheCommand) {
  minersim::FleetRunner fleet({
      sim("127.131.0.1"),                                                  // answers "S"
      sim("127.131.0.2", "antminer", Behaviour::refuse),                   // nothing listens
      sim("127.131.0.3", "antminer", Behaviour::close),                    // takes it, closes silently
      sim("127.131.0.4", "antminer", Behaviour::answer, {{"restart", REFUSED_RESTART}}),
      sim("127.131.0.5", "whatsminer", Behaviour::answer, {{"restart", FLAT_REFUSAL}}),
      sim("127.131.0.6", "antminer", Behaviour::answer, {{"ascdisable|0", FATAL_ASCDISABLE}}),
      sim("127.131.0.7", "antminer", Behaviour::garbage),                  // answers, not JSON
      sim("127.131.0.8", "antminer", Behaviour::hang),                     // takes it, never answers
  });
  struct Case {
    const char* action;
    const char* ip;
    bool success;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"reboot", "127.131.0.1", true, "Comando de reinício enviado para S19 (127.131.0.1)."},
      {"stop", "127.131.0.1", true, "Mineração pausada em S19 (127.131.0.1)."},
      {"reboot", "127.131.0.2", false, "Sem resposta de S19 (127.131.0.2)."},
      {"stop", "127.131.0.2", false, "Sem resposta de S19 (127.131.0.2)."},
      {"reboot", "127.131.0.3", true, "Comando de reinício enviado para S19 (127.131.0.3)."},
      {"stop", "127.131.0.3", true, "Mineração pausada em S19 (127.131.0.3)."},
      {"reboot", "127.131.0.4", false, "Access denied to 'restart'"},
      {"reboot", "127.131.0.5", false, "invalid cmd"},
      {"stop", "127.131.0.6", false, "ASC 0 not found"},
      {"reboot", "127.131.0.7", true, "Comando de reinício enviado para S19 (127.131.0.7)."},
      {"reboot", "127.131.0.8", true, "Comando de reinício enviado para S19 (127.131.0.8)."},  // after 5 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.ip);
    Json entry = {{"id", 42}, {"name", "S19"}, {"ip", std::string(" ") + c.ip + " "}, {"port", 4028}};
    CommandResult r = std::string(c.action) == "reboot" ? run(reboot_miner(entry)) : run(stop_mining_miner(entry));
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.to_json(), (Json{{"miner_id", 42}, {"name", "S19"}, {"success", c.success}, {"message", c.message}}));
  }
  EXPECT_EQ(fleet.fleet().received("127.131.0.1"), (std::vector<std::string>{"restart", "ascdisable|0"}))
      << "stop mining sends the whole text as the command member";
  EXPECT_EQ(fleet.fleet().received("127.131.0.3"), (std::vector<std::string>{"restart", "ascdisable|0"}));
}

TEST(SocketActions, UseTheEntryPortAndReportAnUnusablePortWithoutConnecting) {
  SimMachine m = sim("127.131.1.1");
  m.port = 4029;
  minersim::FleetRunner fleet({m});
  CommandResult moved = run(reboot_miner(Json{{"ip", "127.131.1.1"}, {"port", "4029"}}));
  EXPECT_TRUE(moved.success) << moved.message;
  CommandResult bad = run(reboot_miner(Json{{"name", "X"}, {"ip", "127.131.1.1"}, {"port", "abc"}}));
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.message, "Porta inválida: abc");
  EXPECT_EQ(fleet.fleet().received("127.131.1.1"), (std::vector<std::string>{"restart"}));
}

TEST(CommandResults, NameFallsBackToIpThenMaquinaAndIdIsCopiedAsIs) {
  struct Case {
    Json entry;
    Json id;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{{"id", "abc-1"}, {"name", "Rack 3"}, {"ip", "10.0.0.1"}}, "abc-1", "Rack 3"},
      {{{"id", 7}, {"name", ""}, {"ip", " 10.0.0.2 "}}, 7, "10.0.0.2"},
      {{{"name", nullptr}}, nullptr, "Máquina"},
      {Json::object(), nullptr, "Máquina"},
      {"not an entry", nullptr, "Máquina"},
  };
  for (const auto& c : cases) {
    CommandResult r = run(set_preset_miner(c.entry, Json::object(), Json::object()));
    EXPECT_EQ(r.miner_id, c.id) << c.entry;
    EXPECT_EQ(r.name, c.name) << c.entry;
    EXPECT_FALSE(r.success);
  }
  Json serialised = make_result(Json{{"ip", "1.2.3.4"}}).to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : serialised.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"miner_id", "name", "success", "message"}));
}

// ---- power profile and thermal preset ------------------------------------------------

TEST(ProfileAndPreset, AvalonGetsItsWorkModeOtherFamiliesAreRefusedWithoutContact) {
  minersim::FleetRunner fleet({
      sim("127.131.2.1", "avalon"),
      sim("127.131.2.2", "avalon", Behaviour::answer,
          {{"ascset", {{"STATUS", {{{"STATUS", "E"}, {"Msg", "Invalid workmode"}}}}}}}),
      sim("127.131.2.3", "avalon", Behaviour::refuse),
      sim("127.131.2.4", "avalon", Behaviour::close),
      sim("127.131.2.5", "antminer"),
      sim("127.131.2.6", "whatsminer"),
  });
  struct Case {
    const char* ip;
    const char* type;
    std::string profile;
    bool success;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"127.131.2.1", "avalon", "normal", true, "Perfil 'normal' aplicado em M."},
      {"127.131.2.1", "Avalon", "high", true, "Perfil 'high' aplicado em M."},
      {"127.131.2.1", "avalon", "low", false, "Perfil 'low' não suportado em M."},
      {"127.131.2.2", "avalon", "high", false, "Invalid workmode"},
      {"127.131.2.3", "avalon", "normal", false, "Sem resposta de M (127.131.2.3)."},
      {"127.131.2.4", "avalon", "normal", false, "Sem resposta de M (127.131.2.4)."},
      {"127.131.2.5", "antminer", "high", false, "Perfil 'high' não suportado em M."},
      {"127.131.2.6", "whatsminer", "low", false, "Perfil 'low' não suportado em M."},
      {"127.131.2.5", "", "normal", false, "Perfil 'normal' não suportado em M."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.profile);
    Json entry = {{"name", "M"}, {"ip", c.ip}, {"type", c.type}};
    CommandResult r = run(set_profile_miner(entry, Json::object(), c.profile));
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_EQ(fleet.fleet().received("127.131.2.1"),
            (std::vector<std::string>{"ascset|0,workmode,0", "ascset|0,workmode,1"}));
  EXPECT_EQ(fleet.fleet().received("127.131.2.2"), (std::vector<std::string>{"ascset|0,workmode,1"}));
  EXPECT_TRUE(fleet.fleet().received("127.131.2.5").empty());
  EXPECT_TRUE(fleet.fleet().received("127.131.2.6").empty());

  struct PresetCase {
    Json params;
    std::string message;
  };
  const std::vector<PresetCase> presets = {
      {Json::object(), "Preset térmico (reduce) não suportado em M."},
      {{{"mode", "boost"}}, "Preset térmico (boost) não suportado em M."},
      {nullptr, "Preset térmico (reduce) não suportado em M."},
  };
  for (const auto& p : presets) {
    CommandResult r = run(set_preset_miner(Json{{"name", "M"}, {"ip", "127.131.2.1"}, {"type", "avalon"}},
                                           Json::object(), p.params));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, p.message);
  }
  EXPECT_EQ(fleet.fleet().received("127.131.2.1").size(), 2u) << "a preset sends nothing";
}

// ---- pool change --------------------------------------------------------------------

constexpr const char* MACHINE_PW = "m4ch1ne-secret";
constexpr const char* POOL_PW = "p00l-secret";

// A VNish web API: unlock answers as told, settings answers settings_status.
struct VnishApi {
  int unlock_status = 200;
  std::string unlock_body = R"({"token":"tok-123"})";
  int settings_status = 200;
  HttpStub::Handler handler() const {
    return [*this](const StubRequest& r) -> StubAnswer {
      if (r.target == "/api/v1/unlock") return {unlock_status, unlock_body};
      if (r.target == "/api/v1/settings") return {settings_status, "{}"};
      return {404, "{}"};  // no GraphQL: not Braiins OS
    };
  }
};

Json pool(std::string url, Json fields = Json::object()) {
  Json p = {{"url", std::move(url)}};
  for (auto& [k, v] : fields.items()) p[k] = v;
  return p;
}

TEST(PoolChange, VnishGetsTheFirstThreePoolsWithTheUnlockToken) {
  HttpStub api("127.131.3.1", VnishApi{}.handler());
  Json pools = Json::array({pool("stratum+tcp://a:3333", {{"worker", "w.1"}, {"user", "ignored"}, {"password", POOL_PW}}),
                            pool("stratum+tcp://b:3333", {{"user", "u.2"}, {"password", ""}}),
                            pool("stratum+tcp://c:3333", {{"worker", ""}, {"user", "u.3"}}),
                            pool("stratum+tcp://d:3333", {{"worker", "w.4"}})});
  CommandResult r = run(apply_pool_config(Json{{"id", 1}, {"name", "V1"}, {"ip", "127.131.3.1"}, {"type", "antminer"}},
                                          Json{{"password", MACHINE_PW}}, pools));
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "Pool alterada via API VNish.");

  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/graphql") << "an Antminer is first asked whether it runs Braiins OS";
  EXPECT_EQ(requests[1].target, "/api/v1/unlock");
  EXPECT_EQ(parse_json(requests[1].body), (Json{{"pw", MACHINE_PW}}));
  EXPECT_EQ(requests[2].target, "/api/v1/settings");
  EXPECT_EQ(requests[2].authorization, "Bearer tok-123");
  const std::string placeholder = settings().pool_password_placeholder;
  Json expected = {{"miner",
                    {{"pools", Json::array({Json{{"url", "stratum+tcp://a:3333"}, {"user", "w.1"}, {"pass", POOL_PW}},
                                            Json{{"url", "stratum+tcp://b:3333"}, {"user", "u.2"}, {"pass", ""}},
                                            Json{{"url", "stratum+tcp://c:3333"}, {"user", "u.3"}, {"pass", placeholder}}})}}}};
  EXPECT_EQ(parse_json(requests[2].body), expected);
  EXPECT_EQ(dump_json(r.to_json()).find("secret"), std::string::npos);
}

TEST(PoolChange, WithoutPasswordTheConfiguredWebPasswordUnlocksAndWhatsminerSkipsBraiinsCheck) {
  HttpStub api("127.131.3.2", VnishApi{}.handler());
  CommandResult r = run(apply_pool_config(Json{{"ip", "127.131.3.2"}, {"type", "WhatsMiner"}}, Json::object(),
                                          Json::array({pool("stratum+tcp://a:3333", {{"user", "u"}})})));
  EXPECT_TRUE(r.success) << r.message;
  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/unlock");
  EXPECT_EQ(parse_json(requests[0].body), (Json{{"pw", settings().vnish_web_password}}));
}

TEST(PoolChange, FailuresNeverReportSuccessAndNeverSendPoolsWithoutAToken) {
  const std::string unlock_prefix = "Não foi possível desbloquear a API VNish de V (127.131.4.1). ";
  struct Case {
    const char* what;
    VnishApi api;
    std::string message;
    bool settings_sent;
  };
  const std::vector<Case> cases = {
      {"unlock refused", {401, R"({"error":"bad pw"})", 200}, unlock_prefix + "(HTTP 401)", false},
      {"unlock without token", {200, R"({"token":""})", 200}, unlock_prefix + "(HTTP 200 sem token)", false},
      {"unlock not JSON", {200, "<html>", 200}, unlock_prefix + "(resposta de desbloqueio não é JSON)", false},
      {"settings 500", {200, R"({"token":"t"})", 500}, "HTTP status 500", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpStub api("127.131.4.1", c.api.handler());
    CommandResult r = run(apply_pool_config(Json{{"name", "V"}, {"ip", "127.131.4.1"}, {"type", "whatsminer"}},
                                            Json{{"password", MACHINE_PW}},
                                            Json::array({pool("stratum+tcp://a:3333", {{"user", "u"}})})));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, c.message);
    bool sent = false;
    for (const auto& req : api.requests()) sent = sent || req.target == "/api/v1/settings";
    EXPECT_EQ(sent, c.settings_sent);
    EXPECT_EQ(r.message.find(MACHINE_PW), std::string::npos);
  }

  // Nothing listens on port 80: the unlock's transport error is named.
  CommandResult unreachable = run(apply_pool_config(Json{{"name", "V"}, {"ip", "127.131.4.2"}, {"type", "whatsminer"}},
                                                    Json::object(), Json::array({pool("x:1", {{"user", "u"}})})));
  EXPECT_FALSE(unreachable.success);
  EXPECT_TRUE(unreachable.message.starts_with("Não foi possível desbloquear a API VNish de V (127.131.4.2). ("))
      << unreachable.message;

  // An empty list is refused before any request.
  HttpStub api("127.131.4.3", VnishApi{}.handler());
  for (const Json& empty : {Json::array(), Json(nullptr), Json("x")}) {
    CommandResult r = run(apply_pool_config(Json{{"ip", "127.131.4.3"}}, Json::object(), empty));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "Nenhuma pool informada.");
  }
  EXPECT_TRUE(api.requests().empty());
}

// A Braiins OS GraphQL API with one pool group holding one pool.
StubAnswer braiins_graphql(const StubRequest& r, std::string& held_url) {
  if (r.target != "/graphql") return {404, "{}"};
  Json body = parse_json(r.body).value_or(Json::object());
  const std::string query = body.value("query", "");
  auto data = [](Json d) { return StubAnswer::json(Json{{"data", std::move(d)}}); };
  if (query.find("modelName") != std::string::npos) return data({{"bosminer", {{"info", {{"modelName", "S19j Pro"}}}}}});
  if (query.find("login") != std::string::npos) return data({{"auth", {{"login", {{"__typename", "VoidResult"}}}}}});
  if (query.find("updatePool") != std::string::npos) {
    held_url = body["variables"].value("url", "");
    return data({{"bosminer", {{"config", {{"updatePool", {{"__typename", "Pool"}}}}}}}});
  }
  if (query.find("groups") != std::string::npos) {
    Json pools = Json::array({Json{{"id", "p1"}, {"enabled", true}, {"url", held_url}, {"user", "u"}}});
    return data({{"bosminer", {{"config", {{"groups", Json::array({Json{{"id", "g1"}, {"name", "G"}, {"pools", pools}}})}}}}}});
  }
  return StubAnswer::json(Json{{"errors", Json::array({Json{{"message", "unexpected"}}})}});
}

TEST(PoolChange, BraiinsOsAntminerIsWrittenThroughGraphqlNeverThroughVnish) {
  std::string held_url = "stratum+tcp://old:3333";
  std::mutex mutex;
  HttpStub api("127.131.5.1", [&](const StubRequest& r) {
    std::lock_guard lock(mutex);
    return braiins_graphql(r, held_url);
  });
  CommandResult r = run(apply_pool_config(Json{{"name", "B"}, {"ip", "127.131.5.1"}},
                                          Json{{"username", "root"}, {"password", MACHINE_PW}},
                                          Json::array({pool("new.pool:3333", {{"worker", "w"}, {"password", POOL_PW}})})));
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "Pools gravadas na Braiins OS: stratum+tcp://new.pool:3333");
  for (const auto& req : api.requests()) EXPECT_EQ(req.target, "/graphql");
}

}  // namespace
}  // namespace korvane::miners
