// The simulated fleet's web side seen through the project's own clients: the VNish API, the
// Braiins OS GraphQL endpoint with its cookie session, the Whatsminer LuCI panel over HTTPS,
// the stock Antminer's Digest-protected upgrade page, the non-miner helpers, the request
// record and the action behaviours; then the project's readers and writers end to end.
// Every test uses its own 127.62.x.y addresses so tests can run in parallel.
#include "minersim/fleet.hpp"
#include "minersim/web_pages.hpp"

#include "braiins/braiins.hpp"
#include "core/net.hpp"
#include "miners/control.hpp"
#include "miners/poll.hpp"
#include "scanner/scanner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>

namespace korvane::minersim {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  return run_on(io, std::move(task));
}

HttpOptions quick(bool verify_tls = true, double timeout_s = 3.0) {
  HttpOptions o;
  o.timeout_s = timeout_s;
  o.verify_tls = verify_tls;
  return o;
}

// One HTTP client (with its cookie jar) driven synchronously.
class Browser {
 public:
  explicit Browser(HttpOptions options = quick()) : client_(io_.get_executor(), std::move(options)) {}
  HttpResponse send(HttpRequest r) { return run_on(io_, client_.send(std::move(r))); }
  HttpResponse get(const std::string& url, HttpHeaders headers = {}) {
    return run_on(io_, client_.get(url, std::move(headers)));
  }
  HttpResponse post_json(const std::string& url, const Json& body, HttpHeaders headers = {}) {
    return run_on(io_, client_.post_json(url, body, std::move(headers)));
  }
  HttpResponse post_form(const std::string& url, std::vector<std::pair<std::string, std::string>> fields) {
    return run_on(io_, client_.post_form(url, std::move(fields)));
  }
  HttpClient& client() { return client_; }

 private:
  asio::io_context io_;
  HttpClient client_;
};

SimMachine sim(Json keys) { return machines_from_json(keys).at(0); }

Json body_json(const HttpResponse& r) { return parse_json(r.body).value_or(Json()); }

Json socket_call(const std::string& ip, const std::string& command) { return run(api_call(ip, 4028, command, 3.0)); }

std::vector<std::string> header_values(const HttpResponse& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : r.headers)
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }))
      out.push_back(h.value);
  return out;
}

// ---- scenario keys ----------------------------------------------------------------------

TEST(MinersimWebScenario, WebKeysResolveByTypeAndFirmwareAndBadValuesAreRejected) {
  const SimMachine stock = resolved(sim({{"ip", "127.62.0.1"}}));
  EXPECT_EQ(stock.firmware, "stock");
  EXPECT_FALSE(stock.serves_web());
  EXPECT_EQ(stock.web_user, "root");
  EXPECT_EQ(stock.web_password, "root");
  const SimMachine vnish = resolved(sim({{"ip", "127.62.0.1"}, {"firmware", "VNish"}}));
  EXPECT_TRUE(vnish.serves_web());
  EXPECT_EQ(vnish.web_password, "admin");
  EXPECT_EQ(vnish.platform, "xil");
  const SimMachine braiins = resolved(sim({{"ip", "127.62.0.1"}, {"firmware", "braiins"}}));
  EXPECT_EQ(braiins.web_user, "root");
  EXPECT_EQ(braiins.web_password, "");
  const SimMachine wm = resolved(sim({{"ip", "127.62.0.1"}, {"type", "whatsminer"}, {"luci_mark", false}}));
  EXPECT_TRUE(wm.serves_web());
  EXPECT_FALSE(wm.luci_mark);
  EXPECT_EQ(wm.luci_user, "admin");
  EXPECT_FALSE(resolved(sim({{"ip", "127.62.0.1"}, {"type", "web_server"}})).serves_socket());
  EXPECT_FALSE(resolved(sim({{"ip", "127.62.0.1"}, {"type", "avalon"}})).serves_web());
  EXPECT_TRUE(resolved(sim({{"ip", "127.62.0.1"}, {"web_panel", true}})).serves_web());

  const std::vector<Json> bad = {
      {{"ip", "127.62.0.1"}, {"firmware", "hiveon"}},
      {{"ip", "127.62.0.1"}, {"type", "whatsminer"}, {"firmware", "vnish"}},
      {{"ip", "127.62.0.1"}, {"http_behaviour", "hang"}},
      {{"ip", "127.62.0.1"}, {"web_panel", "yes"}},
      {{"ip", "127.62.0.1"}, {"web_port", 70000}},
      {{"ip", "127.62.0.1"}, {"type", "router"}},
  };
  for (const Json& keys : bad) EXPECT_THROW(sim(keys), ScenarioError) << keys.dump();
}

// ---- socket additions --------------------------------------------------------------------

TEST(MinersimWebSocket, NewCommandsAndRefusedControl) {
  FleetRunner run_fleet({sim({{"ip", "127.62.1.1"}, {"type", "avalon"}}),
                         sim({{"ip", "127.62.1.2"}, {"type", "whatsminer"}}),
                         sim({{"ip", "127.62.1.3"}, {"firmware", "braiins"}, {"web_panel", false}}),
                         sim({{"ip", "127.62.1.4"}, {"refuse_control", true}})});
  const std::string estats = socket_call("127.62.1.1", "estats")["STATS"][0]["MM ID0"].get<std::string>();
  for (const char* array : {"PVT_T0[", "PVT_V2[", "ASICCRC1[", "MGHS[", "MTavg["})
    EXPECT_NE(estats.find(array), std::string::npos) << array;

  const Json wm_devs = socket_call("127.62.1.2", "devs");
  EXPECT_EQ(wm_devs["DEVS"][0]["Chip Data"].get<std::string>().rfind("K88", 0), 0u);
  const Json wm_details = socket_call("127.62.1.2", "devdetails");
  ASSERT_EQ(wm_details["DEVDETAILS"].size(), 3u);
  EXPECT_EQ(wm_details["DEVDETAILS"][2]["DEVDETAILS"], 2);
  EXPECT_EQ(wm_details["DEVDETAILS"][0]["Model"], "M30S+_VE40");

  const Json version = socket_call("127.62.1.3", "version");
  EXPECT_TRUE(braiins::is_braiins(version));
  const Json temps = socket_call("127.62.1.3", "temps");
  ASSERT_EQ(temps["TEMPS"].size(), 3u);
  EXPECT_EQ(temps["TEMPS"][1]["Chip"], 72.0);
  EXPECT_EQ(socket_call("127.62.1.3", "summary")["SUMMARY"][0]["MHS 5s"], 104e6);
  EXPECT_FALSE(socket_call("127.62.1.3", "devdetails")["DEVDETAILS"].empty());

  for (const char* command : {"restart", "ascdisable|0"})
    EXPECT_EQ(socket_call("127.62.1.4", command)["STATUS"][0]["STATUS"], "E") << command;
  EXPECT_EQ(socket_call("127.62.1.4", "summary")["STATUS"][0]["STATUS"], "S");
  // The stop-mining action reads the refusal as a failure.
  const auto refused = run(miners::stop_mining_miner(Json{{"ip", "127.62.1.4"}, {"name", "m"}}));
  EXPECT_FALSE(refused.success);
}

// ---- VNish ------------------------------------------------------------------------------------

TEST(MinersimWebVnish, ReadEndpointsAnswerTheShapesTheReadersUse) {
  FleetRunner run_fleet({sim({{"ip", "127.62.2.1"}, {"firmware", "vnish"}, {"hashrate_ths", 141.0},
                              {"power_w", 3030}, {"platform", "aml"}, {"model", "Antminer S19 XP"}})});
  const std::string base = "http://127.62.2.1";
  struct Case {
    std::string path;
    std::function<void(const Json&)> check;
  };
  const std::vector<Case> cases = {
      {"/api/v1/summary",
       [](const Json& j) {
         const Json& m = j["miner"];
         EXPECT_EQ(m["hr_realtime"], 141000.0);
         EXPECT_EQ(m["power_consumption"], 3030);
         EXPECT_EQ(m["chains"].size(), 3u);
         EXPECT_EQ(m["chip_temp"]["max"], 72);
         EXPECT_EQ(m["cooling"]["fans"][0]["rpm"], 5400);
         EXPECT_EQ(m["pools"][0]["status"], "active");
         EXPECT_EQ(m["miner_type"], "Antminer S19 XP");
       }},
      {"/api/v1/info", [](const Json& j) { EXPECT_EQ(j["platform"], "aml"); }},
      {"/api/v1/chains",
       [](const Json& j) {
         ASSERT_EQ(j["chains"].size(), 3u);
         EXPECT_FALSE(j["chains"][0]["chips"].empty());
         for (const char* key : {"id", "hr", "freq", "volt", "temp", "errs"})
           EXPECT_TRUE(j["chains"][0]["chips"][0].contains(key)) << key;
       }},
      {"/api/v1/chains/factory-info", [](const Json& j) { EXPECT_EQ(j["chains"][1]["board_model"], "BHB42601"); }},
  };
  Browser browser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpResponse r = browser.get(base + c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
    c.check(body_json(r));
  }
  EXPECT_EQ(browser.get(base + "/api/v1/nothing").status, 404);
}

TEST(MinersimWebVnish, UnlockGuardsTheActionsAndThePoolChangeReachesTheSocketApi) {
  FleetRunner run_fleet({sim({{"ip", "127.62.2.2"}, {"firmware", "vnish"}, {"web_password", "s3cret"}})});
  const std::string base = "http://127.62.2.2/api/v1";
  Browser browser;
  EXPECT_EQ(browser.post_json(base + "/unlock", Json{{"pw", "wrong"}}).status, 403);
  EXPECT_EQ(browser.post_json(base + "/firmware/remove", Json::object()).status, 401);
  const HttpResponse unlocked = browser.post_json(base + "/unlock", Json{{"pw", "s3cret"}});
  ASSERT_EQ(unlocked.status, 200);
  const std::string token = body_json(unlocked)["token"].get<std::string>();
  ASSERT_FALSE(token.empty());
  const HttpHeaders bearer{{"Authorization", "Bearer " + token}};
  EXPECT_EQ(browser.post_json(base + "/firmware/remove", Json::object(), {{"Authorization", "Bearer nope"}}).status,
            401);
  const HttpResponse removed = browser.post_json(base + "/firmware/remove", Json::object(), bearer);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(body_json(removed)["after"], 3);
  EXPECT_EQ(browser.post_json(base + "/system/reboot", Json::object(), bearer).status, 200);
  EXPECT_EQ(browser.post_json(base + "/mining/stop", Json::object(), bearer).status, 200);
  EXPECT_EQ(body_json(browser.get(base + "/summary"))["miner"]["hr_realtime"], 0.0);  // stopped

  // The project's pool-change action: unlock, then settings with the token.
  const auto result = run(miners::apply_pool_config(
      Json{{"ip", "127.62.2.2"}, {"name", "vn"}, {"type", "antminer"}}, Json{{"password", "s3cret"}},
      Json::array({Json{{"url", "stratum+tcp://new.example:3333"}, {"worker", "w.1"}, {"password", "p"}}})));
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Pool alterada via API VNish.");
  const Json pools = socket_call("127.62.2.2", "pools");
  ASSERT_EQ(pools["POOLS"].size(), 1u);
  EXPECT_EQ(pools["POOLS"][0]["URL"], "stratum+tcp://new.example:3333");
  EXPECT_EQ(pools["POOLS"][0]["User"], "w.1");

  // The record: every request, passwords and tokens never in clear.
  const auto log = run_fleet.fleet().received_http("127.62.2.2");
  ASSERT_GE(log.size(), 9u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/api/v1/unlock");
  EXPECT_EQ(log[0].status, 403);
  EXPECT_EQ(log[0].fields["pw"], "***");
  EXPECT_EQ(log[0].fields["unlocked"], false);
  const ReceivedHttp& settings = log.back();
  EXPECT_EQ(settings.path, "/api/v1/settings");
  EXPECT_EQ(settings.status, 200);
  EXPECT_GT(settings.body_bytes, 0u);
  EXPECT_EQ(settings.fields["body"]["miner"]["pools"][0]["url"], "stratum+tcp://new.example:3333");
  EXPECT_EQ(settings.fields["body"]["miner"]["pools"][0]["pass"], "***");
  for (const auto& r : log) EXPECT_EQ(dump_json(r.fields).find("s3cret"), std::string::npos);
  run_fleet.fleet().clear_received();
  EXPECT_TRUE(run_fleet.fleet().received_http("127.62.2.2").empty());
}

// ---- Braiins OS ---------------------------------------------------------------------------------

TEST(MinersimWebBraiins, ReadsWithoutLoginAndPoolWritesBehindTheSessionCookie) {
  FleetRunner run_fleet({sim({{"ip", "127.62.3.1"}, {"firmware", "braiins"}, {"web_password", "bos-pw"},
                              {"hashrate_ths", 98.5}, {"power_w", 2950}})});
  const std::string url = "http://127.62.3.1/graphql";
  Browser browser;
  auto gql = [&](const std::string& query, Json vars = Json::object()) {
    return browser.post_json(url, Json{{"query", query}, {"variables", vars}});
  };
  EXPECT_EQ(body_json(gql(braiins::MODEL_QUERY))["data"]["bosminer"]["info"]["modelName"], "Antminer S19j Pro");
  const Json block = body_json(gql(braiins::BOSMINER_QUERY))["data"]["bosminer"];
  EXPECT_EQ(block["info"]["summary"]["power"]["approxConsumptionW"], 2950);
  const Json& children = block["info"]["summary"]["solver"]["children"];
  ASSERT_EQ(children.size(), 3u);
  double total = 0;
  for (const Json& c : children) total += c["realHashrate"]["mhs5S"]["mhs"].get<double>();
  EXPECT_NEAR(total, 98.5e6, 1.0);

  const Json refused = body_json(gql(braiins::POOL_GROUPS_QUERY));
  EXPECT_TRUE(braiins::is_auth_problem(refused));
  const Json wrong = body_json(gql(braiins::LOGIN_MUTATION, Json{{"u", "root"}, {"p", "nope"}}));
  EXPECT_EQ(braiins::first_graphql_error(wrong["data"]).value_or(""), "Invalid username or password");
  EXPECT_TRUE(browser.client().cookies("127.62.3.1").empty());
  const HttpResponse login = gql(braiins::LOGIN_MUTATION, Json{{"u", "root"}, {"p", "bos-pw"}});
  EXPECT_FALSE(braiins::first_graphql_error(body_json(login)["data"]).has_value());
  EXPECT_TRUE(browser.client().cookie("127.62.3.1", "session").has_value());
  const Json groups = body_json(gql(braiins::POOL_GROUPS_QUERY))["data"]["bosminer"]["config"]["groups"];
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["pools"].size(), 2u);

  // The project's pool writer: logs in with the given pair, edits one pool, removes the other.
  const std::string message = run(braiins::set_pools(
      "127.62.3.1", Json{{"username", "root"}, {"password", "bos-pw"}},
      Json::array({Json{{"url", "pool.example:4444"}, {"worker", "acct.rig"}}}), 3.0));
  EXPECT_EQ(message, "Pools gravadas na Braiins OS: stratum+tcp://pool.example:4444");
  const Json pools = socket_call("127.62.3.1", "pools");
  ASSERT_EQ(pools["POOLS"].size(), 1u);
  EXPECT_EQ(pools["POOLS"][0]["URL"], "stratum+tcp://pool.example:4444");

  std::vector<std::string> operations;
  for (const auto& r : run_fleet.fleet().received_http("127.62.3.1")) {
    EXPECT_EQ(r.path, "/graphql");
    operations.push_back(r.fields["operation"].get<std::string>());
    if (r.fields["operation"] == "login") EXPECT_EQ(r.fields["variables"]["p"], "***");
  }
  const std::vector<std::string> tail(operations.end() - 5, operations.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"login", "groups", "updatePool", "removePool", "groups"}));
}

// ---- Whatsminer LuCI ------------------------------------------------------------------------------

TEST(MinersimWebLuci, LoginFormSessionAndPagesOverHttpsAndHttp) {
  FleetRunner run_fleet({sim({{"ip", "127.62.4.1"}, {"type", "whatsminer"}, {"luci_password", "wm-pw"}}),
                         sim({{"ip", "127.62.4.2"}, {"type", "whatsminer"}, {"luci_mark", false}})});
  for (const std::string scheme : {"https", "http"}) {
    SCOPED_TRACE(scheme);
    const std::string base = scheme + "://127.62.4.1/cgi-bin/luci";
    if (scheme == "https") {
      Browser strict(quick(true));  // the panel's certificate is self-signed
      EXPECT_THROW(strict.get(base + "/"), HttpError) << "verification on";
    }
    Browser browser(quick(false));
    const HttpResponse login_page = browser.get(base + "/");
    EXPECT_EQ(login_page.status, 403);
    EXPECT_NE(login_page.body.find("name=\"luci_username\""), std::string::npos);
    EXPECT_EQ(browser.get(base + "/admin/status/btminerapi").status, 403);
    EXPECT_EQ(browser.post_form(base, {{"luci_username", "admin"}, {"luci_password", "admin"}}).status, 403);
    EXPECT_TRUE(browser.client().cookies("127.62.4.1").empty());
    const HttpResponse in = browser.post_form(base, {{"luci_username", "admin"}, {"luci_password", "wm-pw"}});
    EXPECT_EQ(in.status, 302);
    EXPECT_FALSE(browser.client().cookie("127.62.4.1", "sysauth").value_or("").empty());
    const HttpResponse overview = browser.get(base + "/admin/status/overview");
    EXPECT_EQ(overview.status, 200);
    EXPECT_NE(overview.body.find("WhatsMiner"), std::string::npos);
    const HttpResponse log = browser.get(base + "/admin/status/btminerapi");
    ASSERT_EQ(log.status, 200);
    const auto open = log.body.find("id=\"syslog\">");
    const auto close = log.body.find("</textarea>");
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos && open < close);
    const std::string text = log.body.substr(open, close - open);
    for (const char* line : {"slot: 0, freq:", "slot: 2, freq:", "C0   freq:", "vol:", "temp:", "err:"})
      EXPECT_NE(text.find(line), std::string::npos) << line;
    if (scheme == "https") {  // the redirecting login as the chip reader does it
      HttpOptions follow = quick(false);
      follow.follow_redirects = true;
      Browser reader(follow);
      const HttpResponse landed = reader.post_form(base + "/", {{"luci_username", "admin"}, {"luci_password", "wm-pw"}});
      EXPECT_EQ(landed.status, 200);
      EXPECT_NE(landed.body.find("Overview"), std::string::npos);
    }
  }
  const auto log = run_fleet.fleet().received_http("127.62.4.1");
  const auto https_posts = std::count_if(log.begin(), log.end(), [](const ReceivedHttp& r) {
    return r.scheme == "https" && r.method == "POST" && r.fields.value("logged_in", false);
  });
  EXPECT_EQ(https_posts, 2);
  for (const auto& r : log)
    if (r.method == "POST") EXPECT_EQ(r.fields["luci_password"], "***");

  // A LuCI panel without the WhatsMiner mark: the login works, the pages say nothing of it.
  Browser other(quick(false));
  other.post_form("https://127.62.4.2/cgi-bin/luci", {{"luci_username", "admin"}, {"luci_password", "admin"}});
  ASSERT_TRUE(other.client().cookie("127.62.4.2", "sysauth").has_value());
  const HttpResponse plain = other.get("https://127.62.4.2/cgi-bin/luci/admin/status/overview");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body.find("WhatsMiner"), std::string::npos);
  EXPECT_EQ(other.get("https://127.62.4.2/cgi-bin/luci/admin/status/btminerapi").status, 404);
}

// ---- stock Antminer upgrade behind Digest ------------------------------------------------------

struct Challenge {
  std::string algorithm, realm, nonce, qop;
};

std::vector<Challenge> challenges(const HttpResponse& r) {
  std::vector<Challenge> out;
  for (const std::string& value : header_values(r, "WWW-Authenticate")) {
    if (value.rfind("Digest ", 0) != 0) continue;
    Challenge c;
    for (const auto& [k, v] : parse_digest_fields(std::string_view(value).substr(7))) {
      if (k == "algorithm") c.algorithm = v;
      if (k == "realm") c.realm = v;
      if (k == "nonce") c.nonce = v;
      if (k == "qop") c.qop = v;
    }
    out.push_back(c);
  }
  return out;
}

std::string authorization(const Challenge& c, const std::string& user, const std::string& password,
                          const std::string& method, const std::string& uri) {
  const std::string nc = "00000001", cnonce = "0a4f113b";
  const std::string ha1 = digest_hex(c.algorithm, user + ":" + c.realm + ":" + password);
  const std::string ha2 = digest_hex(c.algorithm, method + ":" + uri);
  const std::string response = digest_hex(c.algorithm, ha1 + ":" + c.nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
  return "Digest username=\"" + user + "\", realm=\"" + c.realm + "\", nonce=\"" + c.nonce + "\", uri=\"" + uri +
         "\", algorithm=" + c.algorithm + ", response=\"" + response + "\", qop=auth, nc=" + nc + ", cnonce=\"" +
         cnonce + "\"";
}

HttpRequest upload(const std::string& url, const std::string& image, const std::string& auth = "") {
  const std::string boundary = "----korvane7MA4YWxkTrZu0gW";
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  if (!auth.empty()) r.headers.push_back({"Authorization", auth});
  r.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"keep\"\r\n\r\n0\r\n--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"datafile\"; filename=\"vnish.tar.gz\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           image + "\r\n--" + boundary + "--\r\n";
  return r;
}

TEST(MinersimWebDigest, HashesMatchKnownVectors) {
  EXPECT_EQ(digest_hex("MD5", "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(digest_hex("SHA-256", "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest_hex("SHA-512", "abc"), "");
}

TEST(MinersimWebDigest, UpgradeNeedsTheRightDigestResponseForBothAlgorithms) {
  FleetRunner run_fleet({sim({{"ip", "127.62.5.1"}, {"web_panel", true}, {"web_password", "ant-pw"},
                              {"digest_realm", "antMiner Configuration"}})});
  const std::string uri = "/cgi-bin/upgrade.cgi", url = "http://127.62.5.1" + uri;
  const std::string image(200'000, '\x5a');
  Browser browser;
  const HttpResponse bare = browser.send(upload(url, image));
  ASSERT_EQ(bare.status, 401);
  const auto offered = challenges(bare);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0].algorithm, "SHA-256");
  EXPECT_EQ(offered[1].algorithm, "MD5");
  for (const Challenge& c : offered) {
    SCOPED_TRACE(c.algorithm);
    EXPECT_EQ(c.realm, "antMiner Configuration");
    EXPECT_EQ(c.qop, "auth");
    EXPECT_EQ(browser.send(upload(url, image, authorization(c, "root", "wrong", "POST", uri))).status, 401);
    EXPECT_EQ(browser.send(upload(url, image, authorization(c, "admin", "ant-pw", "POST", uri))).status, 401);
    Challenge forged = c;
    forged.nonce = "00000000000000000000000000000000";
    EXPECT_EQ(browser.send(upload(url, image, authorization(forged, "root", "ant-pw", "POST", uri))).status, 401);
    const HttpResponse ok = browser.send(upload(url, image, authorization(c, "root", "ant-pw", "POST", uri)));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(body_json(ok)["stats"], "success");
  }
  // A page other than the upgrade goes through the same door.
  EXPECT_EQ(browser.get("http://127.62.5.1/cgi-bin/get_system_info.cgi").status, 401);

  const auto log = run_fleet.fleet().received_http("127.62.5.1");
  std::vector<const ReceivedHttp*> uploads;
  for (const auto& r : log)
    if (r.status == 200) uploads.push_back(&r);
  ASSERT_EQ(uploads.size(), 2u);
  for (const ReceivedHttp* r : uploads) {
    EXPECT_EQ(r->path, uri);
    EXPECT_EQ(r->fields["datafile_bytes"], image.size());
    EXPECT_EQ(r->fields["filename"], "vnish.tar.gz");
    EXPECT_EQ(r->fields["user"], "root");
  }
  EXPECT_EQ(uploads[0]->fields["algorithm"], "SHA-256");
  EXPECT_EQ(uploads[1]->fields["algorithm"], "MD5");
}

// ---- action behaviours ----------------------------------------------------------------------------

TEST(MinersimWebBehaviour, RefuseAndIgnoreHitActionsOnlyAndCanChangeAtRunTime) {
  FleetRunner run_fleet({sim({{"ip", "127.62.6.1"}, {"firmware", "vnish"}, {"http_behaviour", "ignore"}}),
                         sim({{"ip", "127.62.6.2"}, {"firmware", "braiins"}, {"http_behaviour", "refuse"}})});
  Browser browser(quick(true, 0.6));
  const std::string vnish = "http://127.62.6.1/api/v1";
  EXPECT_EQ(browser.get(vnish + "/summary").status, 200);
  const HttpResponse unlocked = browser.post_json(vnish + "/unlock", Json{{"pw", "admin"}});
  ASSERT_EQ(unlocked.status, 200);
  const HttpHeaders bearer{{"Authorization", "Bearer " + body_json(unlocked)["token"].get<std::string>()}};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(browser.post_json(vnish + "/system/reboot", Json::object(), bearer), HttpError);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(run_fleet.fleet().received_http("127.62.6.1").back().status, 0);  // read, never answered

  run_fleet.fleet().set_http_behaviour("127.62.6.1", HttpBehaviour::refuse);
  const HttpResponse refused = browser.post_json(vnish + "/system/reboot", Json::object(), bearer);
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(body_json(refused).contains("err"));
  run_fleet.fleet().set_http_behaviour("127.62.6.1", HttpBehaviour::answer);
  EXPECT_EQ(browser.post_json(vnish + "/system/reboot", Json::object(), bearer).status, 200);

  // Braiins refusing: the model still reads, the pool writer reports the refusal.
  EXPECT_TRUE(run(braiins::is_braiins_web("127.62.6.2")));
  try {
    run(braiins::set_pools("127.62.6.2", Json{{"username", "root"}, {"password", ""}},
                           Json::array({Json{{"url", "p.example:3333"}, {"user", "u"}}}), 3.0));
    FAIL() << "the refused write succeeded";
  } catch (const braiins::BraiinsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Braiins OS recusou: ", 0), 0u) << e.what();
  }
}

// ---- non-miners ---------------------------------------------------------------------------------

// Connects and reads until the peer closes: the bytes, or nullopt when the connection failed.
std::optional<std::string> connect_and_read(const std::string& ip, int port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address(ip), static_cast<unsigned short>(port)), ec);
  if (ec) return std::nullopt;
  std::string bytes;
  std::array<char, 512> buf;
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(buf), ec);
    bytes.append(buf.data(), n);
    if (ec) break;
  }
  return bytes;
}

TEST(MinersimWebNonMiners, PortOnlyAndWebServerAreNotMistakenForMachines) {
  FleetRunner run_fleet({sim({{"ip", "127.62.7.1"}, {"type", "port_only"}}),
                         sim({{"ip", "127.62.7.2"}, {"type", "port_only"}, {"web_panel", false}}),
                         sim({{"ip", "127.62.7.3"}, {"type", "web_server"}})});
  EXPECT_EQ(connect_and_read("127.62.7.1", 4028), std::optional<std::string>(""));
  EXPECT_EQ(connect_and_read("127.62.7.1", 80), std::optional<std::string>(""));
  EXPECT_EQ(connect_and_read("127.62.7.2", 4028), std::optional<std::string>(""));
  EXPECT_FALSE(connect_and_read("127.62.7.2", 80).has_value());
  EXPECT_FALSE(connect_and_read("127.62.7.3", 4028).has_value());
  EXPECT_TRUE(socket_call("127.62.7.1", "summary").is_null());

  Browser browser;
  for (const std::string path : {"/", "/api/v1/summary", "/cgi-bin/luci/admin/status/overview"}) {
    const HttpResponse r = browser.get("http://127.62.7.3" + path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_NE(r.body.find("<html>"), std::string::npos) << path;
    EXPECT_FALSE(parse_json(r.body).has_value()) << path;
  }
  EXPECT_THROW(run(http_get_json("http://127.62.7.3/api/v1/summary", 2.0)), HttpError);
  EXPECT_EQ(run_fleet.fleet().received_http("127.62.7.3").size(), 4u);
}

// ---- the project's readers end to end ----------------------------------------------------------

TEST(MinersimWebEndToEnd, PollMinerReadsVnishAndBraiinsMachines) {
  FleetRunner run_fleet({sim({{"ip", "127.62.8.1"}, {"firmware", "vnish"}, {"hashrate_ths", 141.0},
                              {"model", "Antminer S19 XP"}, {"power_w", 3030}}),
                         sim({{"ip", "127.62.8.2"}, {"firmware", "braiins"}, {"hashrate_ths", 98.5},
                              {"power_w", 2950}})});
  struct Case {
    std::string ip;
    double ths;
    long long power;
    std::string web_request;  // a request the reader made on the web side
  };
  for (const Case& c : {Case{"127.62.8.1", 141.0, 3030, "/api/v1/info"}, Case{"127.62.8.2", 98.5, 2950, "/graphql"}}) {
    SCOPED_TRACE(c.ip);
    const Json record = run(miners::poll_miner(Json{{"name", "sim"}, {"ip", c.ip}, {"port", 4028}, {"type", "antminer"}}));
    EXPECT_EQ(record["online"], true) << record.dump();
    EXPECT_NEAR(record["hashrate_ths"].get<double>(), c.ths, 0.01);
    EXPECT_EQ(record["power_w"], c.power);
    EXPECT_EQ(record["temp_c"], 72.0);
    EXPECT_EQ(record["boards"].size(), 3u);
    const auto log = run_fleet.fleet().received_http(c.ip);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().path, "/api/v1/summary");  // the VNish stage always asks first
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const ReceivedHttp& r) { return r.path == c.web_request; }));
  }
}

// A whole /24 with every family, look-alikes and empty addresses: exactly the miners come
// back, in numeric address order (.9 before .10 before .100).
TEST(MinersimWebEndToEnd, RangeScanConfirmsTheMinersAndLeavesTheRestOut) {
  FleetRunner run_fleet({
      sim({{"ip", "127.62.9.1"}}),
      sim({{"ip", "127.62.9.2"}, {"firmware", "vnish"}, {"model", "Antminer S19 XP"}}),
      sim({{"ip", "127.62.9.100"}, {"firmware", "braiins"}}),
      sim({{"ip", "127.62.9.10"}, {"type", "whatsminer"}}),
      sim({{"ip", "127.62.9.9"}, {"type", "avalon"}}),
      sim({{"ip", "127.62.9.6"}, {"type", "port_only"}}),
      sim({{"ip", "127.62.9.7"}, {"type", "web_server"}}),
      sim({{"ip", "127.62.9.8"}, {"type", "whatsminer"}, {"socket_api", false}, {"luci_mark", false}}),
      sim({{"ip", "127.62.9.254"}, {"type", "whatsminer"}, {"socket_api", false}}),
      sim({{"ip", "127.62.9.20"}, {"behaviour", "refuse"}}),
  });
  std::vector<Json> devices = scanner::scan_range("127.62.9.1", "127.62.9.254");
  std::vector<std::string> found;
  for (const Json& d : devices)
    found.push_back(d["ip"].get<std::string>() + " " + d["type"].get<std::string>() + " " +
                    std::to_string(d["port"].get<int>()));
  EXPECT_EQ(found, (std::vector<std::string>{"127.62.9.1 antminer 4028", "127.62.9.2 antminer 80",
                                             "127.62.9.9 avalon 4028", "127.62.9.10 whatsminer 4028",
                                             "127.62.9.100 antminer 4028", "127.62.9.254 whatsminer 4028"}));
  scanner::enrich_models(devices);
  std::vector<std::string> models;
  for (const Json& d : devices) models.push_back(d.value("model", ""));
  EXPECT_EQ(models, (std::vector<std::string>{"Antminer S19j Pro", "Antminer S19 XP", "Avalon 1246",
                                              "WhatsMiner M30S+", "Antminer S19j Pro", ""}));
}

}  // namespace
}  // namespace korvane::minersim
