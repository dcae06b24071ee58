// HTTP/1.1 client over plain TCP or TLS: one connection per request, a time-out on every
// operation, a body cap, optional redirects, a cookie jar per client, and the JSON GET
// that the machines' own web panels are read with.
#include "core/net.hpp"

#include "core/cloud_tls.hpp"
#include "core/net_stream.hpp"
#include "core/tls_stream.hpp"
#include "core/url.hpp"
#include "core/values.hpp"
#include "platform/utc_time.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <variant>

namespace korvane {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Duration = asio::steady_timer::duration;

constexpr int MAX_REDIRECTS = 10;
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
// A response is read this much at a time. An empty read buffer would be filled 512 bytes per
// read, and each read is a trip through the event loop (and, over TLS, through the engine).
constexpr std::size_t RESPONSE_READ_CHUNK = 4096;

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Duration wait_of(double seconds) {
  constexpr double one_day = 86400.0;
  if (!(seconds > 0)) return Duration::zero();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::min(seconds, one_day)));
}

// "what: why" with a plain reason; never carries request data.
std::string failure_text(std::string_view what, const error_code& ec) {
  const std::string why = ec == beast::error::timeout ? std::string("timeout") : ec.message();
  return std::string(what) + ": " + why;
}

[[noreturn]] void fail(std::string_view what, const error_code& ec) { throw HttpError(failure_text(what, ec)); }

// ---- URLs ------------------------------------------------------------------------------

using Url = HttpUrl;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---- request checks ---------------------------------------------------------------------

bool token_char(char c) {
  return ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), token_char); }
bool safe_header_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Headers that frame the message: always set by the client itself.
bool is_framing_header(std::string_view name) {
  return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection");
}

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

void drop_headers(HttpHeaders& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const HttpHeader& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequals(h.name, n); });
  });
}

// ---- cookies ----------------------------------------------------------------------------

using CookieList = std::vector<std::pair<std::string, std::string>>;

// An Expires date such as "Thu, 01 Jan 1970 00:00:00 GMT" (also with dashes); nullopt
// when it cannot be read, in which case the cookie is kept.
std::optional<std::time_t> parse_cookie_date(const std::string& text) {
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char month_name[4] = {};
  const char* p = text.c_str();
  if (const char* comma = std::strchr(p, ',')) p = comma + 1;
  if (std::sscanf(p, " %d%*[ -]%3[A-Za-z]%*[ -]%d %d:%d:%d", &day, month_name, &year, &hour, &minute, &second) != 6)
    return std::nullopt;
  static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string month = lower(month_name);
  const auto it = std::find(std::begin(months), std::end(months), month);
  if (it == std::end(months)) return std::nullopt;
  if (year < 100) year += year < 70 ? 2000 : 1900;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = static_cast<int>(it - std::begin(months));
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return platform::utc_time(tm);
}

// Applies one Set-Cookie header to a host's list: name=value kept or replaced in place;
// Max-Age <= 0 or an Expires date in the past removes the cookie.
void apply_set_cookie(CookieList& list, std::string_view header) {
  std::string_view first = header.substr(0, header.find(';'));
  const auto eq = first.find('=');
  if (eq == std::string_view::npos) return;
  const std::string name(trim_blanks(first.substr(0, eq)));
  std::string value(trim_blanks(first.substr(eq + 1)));
  if (name.empty()) return;
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);

  std::optional<bool> expired_by_age;
  bool expired_by_date = false;
  std::string_view attrs = header.substr(std::min(header.size(), first.size() + 1));
  while (!attrs.empty()) {
    const auto end = attrs.find(';');
    const std::string_view attr = attrs.substr(0, end);
    attrs = end == std::string_view::npos ? std::string_view() : attrs.substr(end + 1);
    const auto aeq = attr.find('=');
    const std::string key = lower(trim_blanks(attr.substr(0, aeq)));
    const std::string val(aeq == std::string_view::npos ? std::string_view() : trim_blanks(attr.substr(aeq + 1)));
    if (key == "max-age") {
      try {
        expired_by_age = std::stoll(val) <= 0;
      } catch (const std::exception&) {
      }
    } else if (key == "expires") {
      if (auto when = parse_cookie_date(val)) expired_by_date = *when <= std::time(nullptr);
    }
  }
  const bool expired = expired_by_age.value_or(expired_by_date);
  const auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.first == name; });
  if (expired) {
    if (it != list.end()) list.erase(it);
  } else if (it != list.end()) {
    it->second = std::move(value);
  } else {
    list.emplace_back(name, std::move(value));
  }
}

std::string cookie_header(const CookieList& list) {
  std::string out;
  for (const auto& [name, value] : list) {
    if (!out.empty()) out += "; ";
    out += name + "=" + value;
  }
  return out;
}

// ---- one exchange on one connection ------------------------------------------------------

// Connects the stream; the failure's text, or nothing once connected. A machine that does
// not serve the port is an ordinary outcome here, not an exception.
awaitable<std::optional<std::string>> connect_within(beast::tcp_stream& stream, const Url& url, Duration wait,
                                                     Deadline deadline) {
  error_code ec;
  const auto address = ip_literal(url.host, ec);
  if (!ec) {
    ec = co_await connect_before(stream.socket(), tcp::endpoint(address, url.port), operation_expiry(wait, deadline));
    if (ec) co_return failure_text("connect", ec);
    co_return std::nullopt;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  const auto endpoints = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                         tcp::resolver::numeric_service,
                                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failure_text("resolve", ec);
  if (has_passed(deadline)) co_return failure_text("connect", beast::error::timeout);
  stream.expires_at(operation_expiry(wait, deadline));
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failure_text("connect", ec);
  co_return std::nullopt;
}

// The whole response has been read and the request said Connection: close, so closing
// the socket ends the connection as cleanly as a shutdown first would.
void close_quietly(beast::tcp_stream& stream) { stream.close(); }

// A request as written: its body is the caller's, not a copy (a metrics report runs to
// megabytes).
using OutgoingRequest = http::request<http::span_body<const char>>;

template <class Stream>
awaitable<HttpResponse> write_and_read(Stream& stream, OutgoingRequest& request,
                                       const HttpOptions& options, Deadline deadline) {
  const Duration wait = wait_of(options.timeout_s);
  auto& lowest = beast::get_lowest_layer(stream);
  error_code ec;

  lowest.expires_at(operation_expiry(wait, deadline));
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("write", ec);

  beast::flat_buffer buffer;
  buffer.reserve(RESPONSE_READ_CHUNK);
  http::response_parser<http::string_body> parser;
  parser.header_limit(HEADER_LIMIT);
  parser.body_limit(options.max_body);
  if (request.method() == http::verb::head) parser.skip(true);

  lowest.expires_at(operation_expiry(wait, deadline));
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  while (!ec && !parser.is_done()) {
    lowest.expires_at(operation_expiry(wait, deadline));
    co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  }
  // A TLS server that closes without close_notify still ends a body that runs to the close.
  if (ec == ssl::error::stream_truncated && parser.is_header_done() && !parser.is_done()) {
    ec = {};
    parser.put_eof(ec);
  }
  if (ec) fail("read", ec);

  auto& message = parser.get();
  HttpResponse response;
  response.status = static_cast<int>(message.result_int());
  for (const auto& field : message)
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  response.body = std::move(message.body());
  co_return response;
}

}  // namespace

// ---- client -------------------------------------------------------------------------------

// A TLS session kept for resuming: a later connection to the same server skips the full
// handshake (a machine's panel is asked for several pages, one connection each).
struct TlsSessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using TlsSession = std::unique_ptr<SSL_SESSION, TlsSessionFree>;

struct HttpClient::Impl {
  asio::any_io_executor executor;
  HttpOptions options;
  std::shared_ptr<ssl::context> tls_context;
  std::map<std::string, CookieList, std::less<>> jar;  // by host
  // By host and port. A session never leaves the client that made it, so it is only
  // resumed with the trust settings it was made under.
  std::map<std::string, TlsSession, std::less<>> tls_sessions;

  static std::string server_of(const Url& url) { return url.host + ":" + std::to_string(url.port); }

  void resume_tls_session(SSL* connection, const Url& url) {
    if (const auto it = tls_sessions.find(server_of(url)); it != tls_sessions.end())
      SSL_set_session(connection, it->second.get());
  }

  // After a whole response: the session is kept, and the connection is marked as closed
  // cleanly so that closing TCP without a close_notify does not spoil the session.
  void keep_tls_session(SSL* connection, const Url& url) {
    SSL_set_shutdown(connection, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    TlsSession session(SSL_get1_session(connection));
    if (session && SSL_SESSION_is_resumable(session.get())) tls_sessions[server_of(url)] = std::move(session);
  }

  ssl::context& tls() {
    // Shared contexts live as long as the process.
    if (!tls_context) tls_context = shared_tls_context(options.verify_tls, options.ca_bundle);
    return *tls_context;
  }

  // A request that cannot be written is refused before any connection is made.
  static void check_request(const HttpRequest& request) {
    if (!is_token(request.method)) throw HttpError("invalid request method");
    for (const auto& h : request.headers)
      if (!is_token(h.name) || !safe_header_value(h.value)) throw HttpError("invalid request header");
  }

  // The message of a checked request, built once connected: most machines refuse the
  // probes made of them. It refers to the request's body, which outlives the exchange.
  OutgoingRequest build(const Url& url, const HttpRequest& request) const {
    OutgoingRequest out;
    const http::verb verb = http::string_to_verb(request.method);
    if (verb == http::verb::unknown) out.method_string(request.method);
    else out.method(verb);
    out.target(url.target);
    out.version(11);
    if (!find_header(request.headers, "Host")) out.set(http::field::host, url.host_for_header());
    if (!find_header(request.headers, "Accept")) out.set(http::field::accept, "*/*");
    std::string cookies;
    for (const auto& h : request.headers) {
      if (iequals(h.name, "Cookie")) cookies = cookies.empty() ? h.value : cookies + "; " + h.value;
      else if (!is_framing_header(h.name)) out.insert(h.name, h.value);
    }
    if (const auto it = jar.find(url.host); it != jar.end() && !it->second.empty())
      cookies = cookies.empty() ? cookie_header(it->second) : cookies + "; " + cookie_header(it->second);
    if (!cookies.empty()) out.set(http::field::cookie, cookies);
    out.set(http::field::connection, "close");
    out.body() = {request.body.data(), request.body.size()};
    if (!request.body.empty() || verb == http::verb::post || verb == http::verb::put || verb == http::verb::patch)
      out.content_length(request.body.size());
    return out;
  }

  // One request on one connection. A connection that cannot be made is returned as its
  // failure; any later failure is thrown.
  awaitable<HttpAttempt> exchange(const Url& url, const HttpRequest& request, Deadline deadline) {
    check_request(request);
    const Duration wait = wait_of(options.timeout_s);
    if (!url.tls) {
      beast::tcp_stream stream(executor);
      if (auto failure = co_await connect_within(stream, url, wait, deadline)) co_return HttpAttempt{{}, *failure};
      auto message = build(url, request);
      HttpResponse response = co_await write_and_read(stream, message, options, deadline);
      close_quietly(stream);
      co_return HttpAttempt{std::move(response), {}};
    }
    beast::tcp_stream connecting(executor);
    if (auto failure = co_await connect_within(connecting, url, wait, deadline)) co_return HttpAttempt{{}, *failure};
    TlsSocketStream stream(connecting.release_socket(), tls().native_handle());
    if (!stream.set_server(url.host, options.verify_tls)) throw HttpError("TLS: cannot set the server name");
    resume_tls_session(stream.native_handle(), url);
    stream.expires_at(operation_expiry(wait, deadline));
    error_code ec;
    co_await stream.async_handshake(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail("TLS handshake", ec);
    auto message = build(url, request);
    HttpResponse response = co_await write_and_read(stream, message, options, deadline);
    keep_tls_session(stream.native_handle(), url);
    // The request said Connection: close, so the TCP close ends the session.
    stream.close();
    co_return HttpAttempt{std::move(response), {}};
  }

  void remember_cookies(const std::string& host, const HttpResponse& response) {
    for (const auto& h : response.headers)
      if (iequals(h.name, "Set-Cookie")) apply_set_cookie(jar[host], h.value);
  }

  // The request loop: one connection per hop, cookies kept from every hop. Takes the
  // client's state by shared pointer so that the request outlives a destroyed client.
  Deadline request_deadline() const {
    if (options.whole_request_s > 0) return std::min(deadline_after(options.whole_request_s), options.deadline);
    return exchange_deadline(options.timeout_s, options.deadline);
  }

  // A connection that cannot be made ends the request as a failure; other failures throw.
  static awaitable<HttpAttempt> run(std::shared_ptr<Impl> impl, HttpRequest request) {
    const Deadline deadline = impl->request_deadline();
    for (int hop = 0;; ++hop) {
      const auto url = parse_http_url(request.url);
      if (!url) throw HttpError(hop == 0 ? "invalid URL" : "redirect: unsupported location");
      HttpAttempt attempt = co_await impl->exchange(*url, request, deadline);
      if (!attempt.response) co_return attempt;
      HttpResponse& response = *attempt.response;
      response.url = request.url;
      impl->remember_cookies(url->host, response);

      if (!impl->options.follow_redirects || !is_redirect(response.status)) co_return attempt;
      const auto location = response.header("Location");
      if (!location || location->empty()) co_return attempt;
      if (hop + 1 > MAX_REDIRECTS) throw HttpError("too many redirects");

      const std::string next = resolve_url(request.url, *location);
      const auto next_url = parse_http_url(next);
      if (!next_url) throw HttpError("redirect: unsupported location");
      const bool becomes_get = (response.status == 303 && request.method != "HEAD") ||
                               ((response.status == 301 || response.status == 302) && request.method == "POST");
      if (becomes_get) {
        request.method = "GET";
        request.body.clear();
        drop_headers(request.headers, {"Content-Type", "Content-Length", "Transfer-Encoding"});
      }
      // Credentials given for one site are not handed to another.
      if (next_url->host != url->host || next_url->port != url->port || (url->tls && !next_url->tls))
        drop_headers(request.headers, {"Authorization", "Cookie"});
      request.url = next;
    }
  }

  // The request's outcome, its transport failures thrown, or returned.
  static awaitable<HttpResponse> send(std::shared_ptr<Impl> impl, HttpRequest request);
  static awaitable<HttpAttempt> attempt(std::shared_ptr<Impl> impl, HttpRequest request);
};

awaitable<HttpResponse> HttpClient::Impl::send(std::shared_ptr<Impl> impl, HttpRequest request) {
  HttpAttempt attempt = co_await run(std::move(impl), std::move(request));
  if (!attempt.response) throw HttpError(attempt.failure);
  co_return std::move(*attempt.response);
}

awaitable<HttpAttempt> HttpClient::Impl::attempt(std::shared_ptr<Impl> impl, HttpRequest request) {
  try {
    co_return co_await run(std::move(impl), std::move(request));
  } catch (const std::exception& e) {
    co_return HttpAttempt{{}, e.what()};
  }
}

HttpClient::HttpClient(asio::any_io_executor ex, HttpOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(ex);
  impl_->options = std::move(options);
}

HttpClient::~HttpClient() = default;

awaitable<HttpResponse> HttpClient::send(HttpRequest request) { return Impl::send(impl_, std::move(request)); }

awaitable<HttpAttempt> HttpClient::attempt(HttpRequest request) { return Impl::attempt(impl_, std::move(request)); }

awaitable<HttpResponse> HttpClient::get(std::string url, HttpHeaders headers) {
  return send(HttpRequest{"GET", std::move(url), std::move(headers), {}});
}

awaitable<HttpResponse> HttpClient::post_json(std::string url, const Json& body, HttpHeaders headers) {
  return post_json_text(std::move(url), dump_json(body), std::move(headers));
}

awaitable<HttpResponse> HttpClient::post_json_text(std::string url, std::string body, HttpHeaders headers) {
  if (!find_header(headers, "Content-Type")) headers.push_back({"Content-Type", "application/json"});
  return send(HttpRequest{"POST", std::move(url), std::move(headers), std::move(body)});
}

awaitable<HttpResponse> HttpClient::post_form(std::string url, std::vector<std::pair<std::string, std::string>> fields,
                                              HttpHeaders headers) {
  if (!find_header(headers, "Content-Type"))
    headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  return send(HttpRequest{"POST", std::move(url), std::move(headers), form_encode(fields)});
}

const HttpOptions& HttpClient::options() const { return impl_->options; }

void HttpClient::clear_cookies() { impl_->jar.clear(); }

std::optional<std::string> HttpClient::cookie(std::string_view host, std::string_view name) const {
  const auto it = impl_->jar.find(lower(host));
  if (it == impl_->jar.end()) return std::nullopt;
  for (const auto& [n, v] : it->second)
    if (n == name) return v;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> HttpClient::cookies(std::string_view host) const {
  const auto it = impl_->jar.find(lower(host));
  return it == impl_->jar.end() ? CookieList{} : it->second;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

namespace {

// The options of a GET of a machine's JSON document.
HttpOptions machine_json_options(double timeout_s, Deadline outer) {
  HttpOptions options;
  options.timeout_s = timeout_s;
  options.deadline = outer;
  options.follow_redirects = true;
  options.verify_tls = false;
  options.max_body = MACHINE_BODY_CAP;
  return options;
}

// The body of a 2xx response as JSON; the failure's text otherwise.
std::variant<Json, std::string> json_document(const HttpAttempt& attempt) {
  if (!attempt.response) return attempt.failure;
  const HttpResponse& response = *attempt.response;
  if (!response.ok()) return "HTTP status " + std::to_string(response.status);
  // The usual body is valid text and is parsed where it lies.
  std::string_view text = response.body;
  std::string cleaned;
  if (!is_valid_utf8(text)) text = cleaned = drop_invalid_utf8(text);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto parsed = parse_json(text);
  if (!parsed) return std::string("response is not JSON");
  return std::move(*parsed);
}

awaitable<std::variant<Json, std::string>> get_json_document(std::string url, double timeout_s, Deadline outer) {
  HttpClient client(co_await asio::this_coro::executor, machine_json_options(timeout_s, outer));
  auto request = client.attempt(HttpRequest{"GET", std::move(url), HttpHeaders{{"Accept", "application/json"}}, {}});
  const HttpAttempt attempt = co_await std::move(request);
  co_return json_document(attempt);
}

}  // namespace

awaitable<Json> http_get_json(std::string url, double timeout_s, Deadline outer) {
  auto document = co_await get_json_document(std::move(url), timeout_s, outer);
  if (auto* failure = std::get_if<std::string>(&document)) throw HttpError(*failure);
  co_return std::move(std::get<Json>(document));
}

awaitable<std::optional<Json>> try_get_json(std::string url, double timeout_s, Deadline outer) {
  auto document = co_await get_json_document(std::move(url), timeout_s, outer);
  if (auto* json = std::get_if<Json>(&document)) co_return std::move(*json);
  co_return std::nullopt;
}

namespace {
bool unreserved(char c) {
  return ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
std::string percent_encode(std::string_view s, bool space_as_plus) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(ch)) {
      out += ch;
    } else if (ch == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::string url_encode(std::string_view s) { return percent_encode(s, false); }

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += percent_encode(name, true) + "=" + percent_encode(value, true);
  }
  return out;
}

}  // namespace korvane
