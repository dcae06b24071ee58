// The HTTP client against loopback HTTP and HTTPS servers: requests as sent, status
// passthrough, time-outs, redirects, framing, the body cap, cookies, TLS verification and
// the JSON GET used for the machines' panels.
#include "core/net.hpp"
#include "peers_helpers.hpp"

#include <gtest/gtest.h>

// Test cases name only the fields they change.
#pragma clang diagnostic ignored "-Wmissing-designated-field-initializers"

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::HttpHandler;
using testing::HttpPeer;
using testing::HttpSeen;
using testing::run_task;
using Clock = std::chrono::steady_clock;

HttpAnswer text(int status, std::string body, HttpHeaders headers = {}) {
  return HttpAnswer{.status = status, .headers = std::move(headers), .body = std::move(body)};
}
HttpAnswer redirect(int status, std::string location) {
  return HttpAnswer{.status = status, .headers = {{"Location", std::move(location)}}};
}

// Echoes what it received: method, target, Cookie header and body.
HttpAnswer echo(const HttpSeen& seen) {
  Json out = {{"method", seen.method},
              {"target", seen.target},
              {"cookie", seen.header("Cookie").value_or("")},
              {"body", seen.body}};
  return text(200, dump_json(out), {{"Content-Type", "application/json"}});
}

class Http : public ::testing::Test {
 protected:
  HttpResponse fetch(HttpClient& client, HttpRequest request) { return run_task(ioc, client.send(std::move(request))); }
  HttpResponse get(HttpOptions options, std::string url) {
    HttpClient client(ioc.get_executor(), options);
    return fetch(client, {.url = std::move(url)});
  }
  // The HttpError message of a request that must fail ("" when it did not fail).
  std::string failure(HttpOptions options, HttpRequest request) {
    HttpClient client(ioc.get_executor(), options);
    try {
      fetch(client, std::move(request));
    } catch (const HttpError& e) {
      return e.what();
    }
    return "";
  }
  // The failure text of the same request made with attempt, which must not throw.
  std::string attempt_failure(HttpOptions options, HttpRequest request) {
    HttpClient client(ioc.get_executor(), options);
    const HttpAttempt attempt = run_task(ioc, client.attempt(std::move(request)));
    return attempt.response ? "" : attempt.failure;
  }
  asio::io_context ioc;
};

HttpOptions with_timeout(double seconds) {
  HttpOptions options;
  options.timeout_s = seconds;
  return options;
}

TEST_F(Http, RequestsReachTheServerAsSent) {
  HttpPeer peer(ioc, [](const HttpSeen& s) {
    return text(201, "made", {{"X-Reply", "yes"}, {"Content-Type", "text/plain"}});
  });
  HttpClient client(ioc.get_executor(), with_timeout(2));

  const auto got = run_task(ioc, client.get(peer.url("/api/status?x=1&y=%20"), {{"X-Key", "k1"}}));
  EXPECT_EQ(got.status, 201);
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.body, "made");
  EXPECT_EQ(got.header("x-REPLY"), "yes");
  EXPECT_EQ(got.header("missing"), std::nullopt);
  EXPECT_EQ(got.url, peer.url("/api/status?x=1&y=%20"));

  run_task(ioc, client.post_json(peer.url("/api/metrics"), Json{{"b", 1}, {"a", "é"}}));
  run_task(ioc, client.post_form(peer.url("/cgi-bin/luci/"), {{"luci_username", "root"}, {"luci_password", "a b&c=d"}}));
  run_task(ioc, client.send({.method = "PUT", .url = peer.url("/raw"), .headers = {{"Content-Type", "text/plain"}},
                             .body = "plain"}));

  const auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/status?x=1&y=%20");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(seen[0].header("X-Key"), "k1");
  EXPECT_EQ(seen[0].header("Content-Length"), std::nullopt);

  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, R"({"b":1,"a":"é"})");  // key order kept
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");

  EXPECT_EQ(seen[2].body, "luci_username=root&luci_password=a+b%26c%3Dd");
  EXPECT_EQ(seen[2].header("Content-Type"), "application/x-www-form-urlencoded");

  EXPECT_EQ(seen[3].method, "PUT");
  EXPECT_EQ(seen[3].body, "plain");
  EXPECT_EQ(seen[3].header("Content-Type"), "text/plain");
}

TEST_F(Http, AnyStatusIsAResponse) {
  HttpPeer peer(ioc, [](const HttpSeen& s) {
    const int status = std::stoi(s.target.substr(1));
    return text(status, status == 204 ? "" : "status body");
  });
  for (int status : {200, 204, 299, 401, 404, 500, 503}) {
    const auto response = get(with_timeout(2), peer.url("/" + std::to_string(status)));
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.ok(), status >= 200 && status <= 299) << status;
    EXPECT_EQ(response.body, status == 204 ? "" : "status body") << status;
  }
}

TEST_F(Http, TransportFailuresThrowShortMessagesWithoutRequestData) {
  HttpPeer hanging(ioc, [](const HttpSeen&) { return HttpAnswer{.hang = true}; });
  const HttpHeaders secret = {{"Authorization", "Bearer farm-secret-token"}};

  const auto start = Clock::now();
  const std::string timed_out = failure(with_timeout(0.3), {.url = hanging.url("/x"), .headers = secret});
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(timed_out, "read: timeout");
  EXPECT_GE(took, 0.25);
  EXPECT_LE(took, 1.5);

  const HttpRequest to_refusing_port = {.url = "http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/",
                                        .headers = secret};
  EXPECT_EQ(failure(with_timeout(2), to_refusing_port), "connect: Connection refused");
  // attempt returns the same failures instead of throwing them.
  EXPECT_EQ(attempt_failure(with_timeout(2), to_refusing_port), "connect: Connection refused");
  EXPECT_EQ(attempt_failure(with_timeout(0.3), {.url = hanging.url("/x")}), "read: timeout");
#if !defined(_WIN32)  // Windows refuses what the unanswered port would leave waiting
  testing::UnansweredPort unanswered(ioc);
  const auto connect_start = Clock::now();
  EXPECT_EQ(attempt_failure(with_timeout(0.3), {.url = "http://127.0.0.1:" + std::to_string(unanswered.port()) + "/"}),
            "connect: timeout");
  EXPECT_LE(std::chrono::duration<double>(Clock::now() - connect_start).count(), 1.5);
#endif

  struct Case {
    std::string name;
    HttpRequest request;
    std::string message;
  };
  const std::vector<Case> bad_requests = {
      {"no scheme", {.url = "127.0.0.1/x"}, "invalid URL"},
      {"other scheme", {.url = "ftp://127.0.0.1/x"}, "invalid URL"},
      {"bad port", {.url = "http://127.0.0.1:99999/"}, "invalid URL"},
      {"host with a line break", {.url = "http://a\r\nb/"}, "invalid URL"},
      {"header value with a line break",
       {.url = hanging.url("/x"), .headers = {{"X-A", "1\r\nX-Injected: 1"}}},
       "invalid request header"},
      {"method that is not a token", {.method = "GET /", .url = hanging.url("/x")}, "invalid request method"},
  };
  for (const auto& c : bad_requests) {
    EXPECT_EQ(failure(with_timeout(2), c.request), c.message) << c.name;
    EXPECT_EQ(attempt_failure(with_timeout(2), c.request), c.message) << c.name;
  }
  EXPECT_EQ(hanging.seen().size(), 2u);  // the rejected requests never left the client
}

TEST_F(Http, AnAnswerThatTricklesEndsAtThreeTimeOuts) {
  // Every byte comes well within the time-out, the whole answer never would.
  HttpPeer trickling(ioc, [](const HttpSeen&) {
    return HttpAnswer{.body = std::string(2000, 'x'), .trickle = std::chrono::milliseconds(50)};
  });
  const auto start = Clock::now();
  EXPECT_EQ(failure(with_timeout(0.3), {.url = trickling.url("/x")}), "read: timeout");
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(took, 0.85);
  EXPECT_LE(took, 1.5);

  // An earlier deadline of the caller's (a machine's) ends it sooner.
  HttpOptions bounded = with_timeout(0.3);
  bounded.deadline = deadline_after(0.4);
  const auto again = Clock::now();
  EXPECT_EQ(failure(bounded, {.url = trickling.url("/x")}), "read: timeout");
  EXPECT_LE(Clock::now() - again, std::chrono::milliseconds(700));
}

TEST_F(Http, RedirectsFollowedOnlyWhenAsked) {
  std::string self;  // the peer's own origin, for an absolute Location
  HttpPeer peer(ioc, [&self](const HttpSeen& s) -> HttpAnswer {
    if (s.target == "/found") return redirect(302, "/echo");
    if (s.target == "/moved") return redirect(301, self + "/echo?from=301");
    if (s.target == "/see-other") return redirect(303, "echo");
    if (s.target == "/temporary") return redirect(307, "/echo");
    if (s.target == "/permanent") return redirect(308, "?again");
    if (s.target == "/loop") return redirect(302, "/loop");
    if (s.target == "/elsewhere") return redirect(302, "gopher://127.0.0.1/");
    return echo(s);
  });
  self = "http://127.0.0.1:" + std::to_string(peer.port());

  struct Case {
    std::string method, path;
    bool follow;
    int status;
    std::string final_method, final_target, final_body;
  };
  const std::vector<Case> cases = {
      {"GET", "/found", false, 302, "", "", ""},
      {"GET", "/found", true, 200, "GET", "/echo", ""},
      {"POST", "/found", true, 200, "GET", "/echo", ""},  // 302 after POST becomes GET
      {"POST", "/moved", true, 200, "GET", "/echo?from=301", ""},
      {"PUT", "/see-other", true, 200, "GET", "/echo", ""},
      {"POST", "/temporary", true, 200, "POST", "/echo", "payload"},  // 307 keeps method and body
      {"POST", "/permanent", true, 200, "POST", "/permanent?again", "payload"},
  };
  for (const auto& c : cases) {
    const std::string label = c.method + " " + c.path + (c.follow ? " followed" : " not followed");
    HttpOptions options = with_timeout(2);
    options.follow_redirects = c.follow;
    HttpClient client(ioc.get_executor(), options);
    const std::string body = c.method == "GET" ? "" : "payload";
    const auto response = fetch(client, {.method = c.method, .url = self + c.path, .body = body});
    EXPECT_EQ(response.status, c.status) << label;
    if (c.status != 200) {
      EXPECT_EQ(response.header("Location"), "/echo") << label;
      continue;
    }
    const Json echoed = Json::parse(response.body);
    EXPECT_EQ(echoed["method"], c.final_method) << label;
    EXPECT_EQ(echoed["target"], c.final_target) << label;
    EXPECT_EQ(echoed["body"], c.final_body) << label;
    EXPECT_EQ(response.url, self + c.final_target) << label;
  }

  HttpOptions follow = with_timeout(2);
  follow.follow_redirects = true;
  const auto before = peer.seen().size();
  EXPECT_EQ(failure(follow, {.url = self + "/loop"}), "too many redirects");
  EXPECT_EQ(peer.seen().size() - before, 11u);  // the first request and 10 hops
  EXPECT_EQ(failure(follow, {.url = self + "/elsewhere"}), "redirect: unsupported location");
}

// The same framing over plain TCP and over TLS, where a server may also end the connection
// without closing the session first (and a body read to the close still counts).
TEST_F(Http, ResponseFramingAndBodyCap) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n"
      "4\r\n{\"a\"\r\n3\r\n: 1\r\n1\r\n}\r\n0\r\n\r\n";
  const std::string until_close = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nbody that ends with the close";
  const std::string cut_short = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part";
  const std::string many_records(100'000, 'r');  // several TLS records
  const HttpHandler answers = [&](const HttpSeen& s) -> HttpAnswer {
    const bool abrupt = s.target.ends_with("-abrupt");
    if (s.target == "/chunked") return {.raw = chunked};
    if (s.target.starts_with("/until-close")) return {.raw = until_close, .abrupt_close = abrupt};
    if (s.target.starts_with("/cut-short")) return {.raw = cut_short, .abrupt_close = abrupt};
    if (s.target == "/not-http") return {.raw = "SSH-2.0-OpenSSH\r\n"};
    if (s.target == "/many-records") return text(200, many_records);
    return text(200, std::string(1000, 'x'));
  };

  struct Case {
    std::string path;
    std::size_t max_body;
    std::string body_or_error;  // a body, or "!" and the error message
  };
  const std::vector<Case> cases = {
      {"/chunked", 1000, "{\"a\": 1}"},
      {"/chunked", 5, "!read: body limit exceeded"},
      {"/until-close", 1000, "body that ends with the close"},
      {"/until-close-abrupt", 1000, "body that ends with the close"},
      {"/big", 1000, std::string(1000, 'x')},
      {"/big", 999, "!read: body limit exceeded"},
      {"/many-records", 100'000, many_records},
      {"/cut-short", 1000, "!read: partial message"},
      {"/cut-short-abrupt", 1000, "!read: partial message"},
  };
  for (const bool tls : {false, true}) {
    HttpPeer peer(ioc, answers, tls);
    for (const auto& c : cases) {
      HttpOptions options = with_timeout(2);
      options.max_body = c.max_body;
      options.verify_tls = false;
      const std::string name = std::string(tls ? "https " : "http ") + c.path + " " + std::to_string(c.max_body);
      if (c.body_or_error.starts_with('!')) {
        EXPECT_EQ(failure(options, {.url = peer.url(c.path)}), c.body_or_error.substr(1)) << name;
      } else {
        EXPECT_EQ(get(options, peer.url(c.path)).body, c.body_or_error) << name;
      }
    }
    HttpOptions unverified = with_timeout(2);
    unverified.verify_tls = false;
    EXPECT_TRUE(failure(unverified, {.url = peer.url("/not-http")}).starts_with("read: ")) << "not HTTP, tls " << tls;
  }
}

TEST_F(Http, CookiesKeptPerHostAndSentBack) {
  HttpPeer peer(ioc, [](const HttpSeen& s) -> HttpAnswer {
    if (s.target == "/login")
      return text(200, "", {{"Set-Cookie", "sid=abc; Path=/; HttpOnly"}, {"Set-Cookie", "theme=dark; Max-Age=3600"}});
    if (s.target == "/rotate") return text(200, "", {{"Set-Cookie", "sid=\"def\""}});
    if (s.target == "/logout")
      return text(200, "", {{"Set-Cookie", "sid=; Max-Age=0"},
                            {"Set-Cookie", "theme=dark; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
                            {"Set-Cookie", "lang=pt; Expires=Fri, 01-Jan-2100 00:00:00 GMT"}});
    // A panel login that answers with a redirect and its session cookie.
    if (s.target == "/cgi-bin/luci") return {.status = 302, .headers = {{"Set-Cookie", "sysauth=xyz; path=/cgi-bin/luci"},
                                                                       {"Location", "/whoami"}}};
    return text(200, s.header("Cookie").value_or(""));
  });
  HttpOptions options = with_timeout(2);
  options.follow_redirects = true;
  HttpClient client(ioc.get_executor(), options);
  const auto whoami = [&] { return run_task(ioc, client.get(peer.url("/whoami"))).body; };

  EXPECT_EQ(whoami(), "");
  run_task(ioc, client.get(peer.url("/login")));
  EXPECT_EQ(whoami(), "sid=abc; theme=dark");
  EXPECT_EQ(client.cookie("127.0.0.1", "sid"), "abc");
  EXPECT_EQ(client.cookie("127.0.0.1", "none"), std::nullopt);
  EXPECT_EQ(client.cookie("localhost", "sid"), std::nullopt);

  run_task(ioc, client.get(peer.url("/rotate")));
  EXPECT_EQ(whoami(), "sid=def; theme=dark");  // replaced in place, quotes removed

  // A Cookie header given by the caller goes out together with the jar's.
  EXPECT_EQ(run_task(ioc, client.get(peer.url("/whoami"), {{"Cookie", "extra=1"}})).body,
            "extra=1; sid=def; theme=dark");
  // Another host name of the same server gets none of them.
  EXPECT_EQ(run_task(ioc, client.get("http://localhost:" + std::to_string(peer.port()) + "/whoami")).body, "");

  run_task(ioc, client.get(peer.url("/logout")));
  EXPECT_EQ(whoami(), "lang=pt");

  // Cookies set by a redirecting answer are kept and sent on the next hop.
  EXPECT_EQ(run_task(ioc, client.post_form(peer.url("/cgi-bin/luci"), {{"luci_username", "root"}})).body,
            "lang=pt; sysauth=xyz");
  const std::vector<std::pair<std::string, std::string>> expected = {{"lang", "pt"}, {"sysauth", "xyz"}};
  EXPECT_EQ(client.cookies("127.0.0.1"), expected);

  client.clear_cookies();
  EXPECT_EQ(whoami(), "");
}

class Https : public Http {
 protected:
  // The server's certificate as a PEM file, to be trusted as an extra bundle.
  std::string bundle_of(const HttpPeer& peer) {
    bundle = std::filesystem::temp_directory_path() /
             ("korvane-ca-" + std::to_string(peer.port()) + "-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(bundle) << peer.certificate().cert_pem;
    return bundle.string();
  }
  void TearDown() override {
    if (!bundle.empty()) std::filesystem::remove(bundle);
  }
  std::filesystem::path bundle;
};

TEST_F(Https, SelfSignedServerNeedsVerificationOffOrItsCertificateTrusted) {
  HttpPeer by_name(ioc, [](const HttpSeen& s) { return text(200, "secure " + s.header("Host").value_or("")); },
                   /*tls=*/true, "localhost");
  const std::string port = std::to_string(by_name.port());

  HttpOptions unverified = with_timeout(2);
  unverified.verify_tls = false;
  EXPECT_EQ(get(unverified, by_name.url("/")).body, "secure 127.0.0.1:" + port);

  HttpOptions verified = with_timeout(2);
  EXPECT_TRUE(failure(verified, {.url = by_name.url("/")}).starts_with("TLS handshake: ")) << "untrusted";

  verified.ca_bundle = "/nonexistent/bundle.pem";  // a missing bundle is ignored
  EXPECT_TRUE(failure(verified, {.url = by_name.url("/")}).starts_with("TLS handshake: ")) << "missing bundle";

  verified.ca_bundle = bundle_of(by_name);
  EXPECT_EQ(get(verified, "https://localhost:" + port + "/").body, "secure localhost:" + port);
  // Trusted certificate, wrong name: the certificate names localhost, not 127.0.0.1.
  EXPECT_TRUE(failure(verified, {.url = by_name.url("/")}).starts_with("TLS handshake: ")) << "wrong name";
}

TEST_F(Https, AClientResumesItsOwnTlsSessionsOnly) {
  HttpPeer panel(ioc, [](const HttpSeen&) { return text(200, "page"); }, /*tls=*/true, "antminer");
  HttpOptions unverified = with_timeout(2);
  unverified.verify_tls = false;
  HttpClient client(ioc.get_executor(), unverified);
  for (const char* page : {"/login", "/overview", "/log"}) EXPECT_EQ(fetch(client, {.url = panel.url(page)}).body, "page");
  EXPECT_EQ(get(unverified, panel.url("/other-client")).body, "page");

  const std::vector<HttpSeen> seen = panel.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen[0].tls_resumed) << "the first connection makes the session";
  EXPECT_TRUE(seen[1].tls_resumed);
  EXPECT_TRUE(seen[2].tls_resumed);
  EXPECT_FALSE(seen[3].tls_resumed) << "another client does not get this client's session";
}

TEST_F(Https, CertificateForAnAddressMatchesThatAddress) {
  HttpPeer by_address(ioc, [](const HttpSeen&) { return text(200, "ok"); }, /*tls=*/true, "127.0.0.1");
  HttpOptions verified = with_timeout(2);
  verified.ca_bundle = bundle_of(by_address);
  EXPECT_EQ(get(verified, by_address.url("/")).body, "ok");
}

TEST_F(Https, TimeOutsAndFailedHandshakesEndTheRequest) {
  HttpPeer hanging(ioc, [](const HttpSeen&) { return HttpAnswer{.hang = true}; }, /*tls=*/true);
  HttpPeer trickling(ioc, [](const HttpSeen&) {
    return HttpAnswer{.body = std::string(2000, 'x'), .trickle = std::chrono::milliseconds(50)};
  }, /*tls=*/true);
  HttpPeer plain(ioc, [](const HttpSeen&) { return text(200, "plain"); });
  // Takes the connection and never answers the TLS greeting.
  testing::SocketPeer silent(ioc, {.answer = false});
  const std::string silent_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  const std::string plain_as_tls = "https" + plain.url("/").substr(4);

  struct Case {
    std::string name;
    std::string url;
    std::string failure;  // the failure, or its beginning when it ends with "..."
    double at_least_s, at_most_s;
  };
  const std::vector<Case> cases = {
      {"no answer", hanging.url("/x"), "read: timeout", 0.25, 1.5},
      {"an answer that trickles", trickling.url("/x"), "read: timeout", 0.85, 1.5},
      {"no TLS greeting", silent_url, "TLS handshake: timeout", 0.25, 1.5},
      {"a server that does not speak TLS", plain_as_tls, "TLS handshake: ...", 0, 1.5},
  };
  for (const auto& c : cases) {
    HttpOptions options = with_timeout(0.3);
    options.verify_tls = false;
    const auto start = Clock::now();
    const std::string failed = attempt_failure(options, {.url = c.url});
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (c.failure.ends_with("...")) {
      EXPECT_TRUE(failed.starts_with(c.failure.substr(0, c.failure.size() - 3))) << c.name << ": " << failed;
      EXPECT_NE(failed, "TLS handshake: timeout") << c.name;
    } else {
      EXPECT_EQ(failed, c.failure) << c.name;
    }
    EXPECT_GE(took, c.at_least_s) << c.name;
    EXPECT_LE(took, c.at_most_s) << c.name;
  }
}

// A send to a peer that has hung up fails with the connection's error: it must not raise
// SIGPIPE, which would end the whole program.
TEST_F(Https, APeerThatHangsUpDuringTheRequestIsAFailure) {
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  const PemPair pem = make_self_signed("localhost");
  server_tls.use_certificate_chain(asio::buffer(pem.cert_pem));
  server_tls.use_private_key(asio::buffer(pem.key_pem), asio::ssl::context::pem);
  // After the handshake, ends its side of the connection, takes one piece of the request and
  // closes with the rest unread: the client's next send then finds the connection reset
  // after its end, which is when a send raises SIGPIPE.
  asio::co_spawn(ioc, [&]() -> awaitable<void> {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), server_tls);
      co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      tls.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      std::array<char, 64 * 1024> piece;
      co_await tls.next_layer().async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
    }
  }, asio::detached);

  HttpOptions unverified = with_timeout(2);
  unverified.verify_tls = false;
  const std::string url = "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/report";
  const std::string failed = attempt_failure(unverified, {.method = "POST", .url = url, .body = std::string(16 << 20, 'b')});
  EXPECT_TRUE(failed.starts_with("write: ") || failed.starts_with("read: ")) << failed;
  acceptor.close();
}

TEST_F(Https, ALargeBodyIsSentWhole) {
  HttpPeer peer(ioc, echo, /*tls=*/true);
  HttpOptions unverified = with_timeout(2);
  unverified.verify_tls = false;
  HttpClient client(ioc.get_executor(), unverified);
  std::string body(300'000, ' ');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  const auto response = run_task(ioc, client.post_json_text(peer.url("/report"), body));
  ASSERT_EQ(peer.seen().size(), 1u);
  EXPECT_EQ(peer.seen()[0].body, body);
  EXPECT_EQ(response.status, 200);
}

TEST_F(Http, RequestOutlivesItsClient) {
  HttpPeer peer(ioc, [](const HttpSeen&) { return text(200, "still here"); });
  auto client = std::make_unique<HttpClient>(ioc.get_executor(), with_timeout(2));
  auto request = client->get(peer.url("/"));
  client.reset();
  EXPECT_EQ(run_task(ioc, std::move(request)).body, "still here");
}

TEST_F(Http, GetJsonForMachinePanels) {
  HttpPeer peer(ioc, [](const HttpSeen& s) -> HttpAnswer {
    if (s.header("Accept") != "application/json") return text(406, "");
    if (s.target == "/json") return text(200, R"({"model":"S19"})");
    if (s.target == "/bom-and-bad-bytes") return text(200, "\xEF\xBB\xBF{\"a\":\"x\xFFy\"}");
    if (s.target == "/moved") return redirect(302, "/json");
    if (s.target == "/error") return text(500, R"({"error":"busy"})");
    if (s.target == "/html") return text(200, "<html>login</html>");
    if (s.target == "/huge") return text(200, "[" + std::string(MACHINE_BODY_CAP, ' ') + "]");
    return {.hang = true};
  });
  HttpPeer panel(ioc, [](const HttpSeen&) { return text(200, R"([1,2])"); }, /*tls=*/true, "antminer");

  struct Case {
    std::string url;
    Json expected;  // discarded: must throw
  };
  const Json fails = Json(Json::value_t::discarded);
  const std::vector<Case> cases = {
      {peer.url("/json"), Json{{"model", "S19"}}},
      {peer.url("/bom-and-bad-bytes"), Json{{"a", "xy"}}},
      {peer.url("/moved"), Json{{"model", "S19"}}},
      {panel.url("/"), Json::parse("[1,2]")},  // self-signed panel: not verified
      {peer.url("/error"), fails},
      {peer.url("/html"), fails},
      {peer.url("/huge"), fails},
      {peer.url("/hang"), fails},
      {"http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/", fails},
  };
  for (const auto& c : cases) {
    const std::optional<Json> quiet = run_task(ioc, try_get_json(c.url, 0.3));
    if (c.expected.is_discarded()) {
      EXPECT_THROW(run_task(ioc, http_get_json(c.url, 0.3)), HttpError) << c.url;
      EXPECT_FALSE(quiet.has_value()) << c.url;
    } else {
      EXPECT_EQ(run_task(ioc, http_get_json(c.url, 0.3)), c.expected) << c.url;
      EXPECT_EQ(quiet, c.expected) << c.url;
    }
  }
}

TEST(UrlEncoding, PercentEncodesLikeFormsExpect) {
  EXPECT_EQ(url_encode("a b/c?d=e&f~g.h-i_j"), "a%20b%2Fc%3Fd%3De%26f~g.h-i_j");
  EXPECT_EQ(url_encode("é+"), "%C3%A9%2B");
  EXPECT_EQ(url_encode(""), "");
  EXPECT_EQ(form_encode({{"user name", "a+b"}, {"pw", "x&y=z é"}, {"empty", ""}}),
            "user+name=a%2Bb&pw=x%26y%3Dz+%C3%A9&empty=");
  EXPECT_EQ(form_encode({}), "");
}

}  // namespace
}  // namespace korvane
