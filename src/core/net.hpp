// Asynchronous clients on the caller's event loop: the miners' JSON socket API (one
// connection per command, reply read until the peer closes) and an HTTP/1.1 client
// (http and https, one connection per request, body cap, optional redirects, optional TLS
// verification, a cookie jar per client). Every exchange is bounded twice: each operation
// by its time-out, and the whole exchange by three times that time-out (or by an earlier
// deadline the caller gives, such as a machine's), so no peer can hold a caller for long
// by trickling bytes.
#pragma once

#include "core/json.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

namespace asio = boost::asio;
template <class T>
using awaitable = asio::awaitable<T>;

// ---- time limits -------------------------------------------------------------------
using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;
inline constexpr Deadline NO_DEADLINE = Deadline::max();
// A whole exchange may last this many times its per-operation time-out.
inline constexpr int EXCHANGE_TIME_FACTOR = 3;

// The end of an exchange that starts now: EXCHANGE_TIME_FACTOR times the time-out, never
// later than outer.
Deadline exchange_deadline(double timeout_s, Deadline outer = NO_DEADLINE);
// The deadline that lies `seconds` from now (NO_DEADLINE for a non-positive value).
Deadline deadline_after(double seconds);
bool has_passed(Deadline deadline);

// ---- socket API -------------------------------------------------------------------
inline constexpr double SOCKET_TIMEOUT = 5.0;                 // seconds, per operation
inline constexpr std::size_t MAX_SOCKET_REPLY = 2'000'000;    // a longer reply is dropped

// The request bytes for a command: {"command": "<text>"} with non-ASCII escaped.
std::string socket_request_bytes(std::string_view command);
// Decodes a raw reply (invalid UTF-8 dropped, NULs removed, trimmed), parses it, and
// repairs it when it is not JSON: trailing commas dropped once, then a missing comma
// between two objects inserted. null when empty or still not JSON. keep_row_member, when
// given, prunes the rows of the reply (see parse_json).
Json parse_socket_reply(std::string_view raw, RowMemberFilter keep_row_member = nullptr);

// Bytes as UTF-8 text with every invalid sequence dropped (what a lenient decoder keeps).
std::string drop_invalid_utf8(std::string_view bytes);
// Received bytes parsed as JSON once their invalid UTF-8 is dropped; valid text (the usual
// case) is parsed where it lies.
std::optional<Json> parse_received_json(std::string_view bytes, RowMemberFilter keep_row_member = nullptr);

// Sends payload to ip:port and reads until the peer closes. nullopt on refusal, a
// connect or chunk wait longer than timeout, an exchange that passes its deadline
// (exchange_deadline of timeout and outer), or a reply longer than max_bytes.
awaitable<std::optional<std::string>> socket_exchange(std::string ip, int port, std::string payload,
                                                      double timeout_s, std::size_t max_bytes = MAX_SOCKET_REPLY,
                                                      Deadline outer = NO_DEADLINE);
// One command over the socket API; null on any failure. Never throws. keep_row_member
// prunes the reply's rows as parse_socket_reply does.
awaitable<Json> api_call(std::string ip, int port, std::string command, double timeout_s = SOCKET_TIMEOUT,
                         Deadline outer = NO_DEADLINE, RowMemberFilter keep_row_member = nullptr);

// ---- HTTP --------------------------------------------------------------------------
inline constexpr double HTTP_TIMEOUT = 6.0;
inline constexpr std::size_t MACHINE_BODY_CAP = 8u * 1024 * 1024;

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent as is; set Content-Type in headers
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  std::string url;  // the URL that gave this response (after redirects)
  bool ok() const { return status >= 200 && status <= 299; }
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct HttpOptions {
  double timeout_s = 15.0;          // bounds the connection and each read/write
  // The whole request, redirects included, ends within this many seconds (0: three times
  // timeout_s) and never after deadline.
  double whole_request_s = 0;
  Deadline deadline = NO_DEADLINE;
  bool follow_redirects = false;    // 301/302/303/307/308, at most 10 hops
  bool verify_tls = true;           // off only for the machines' self-signed panels
  std::size_t max_body = 64u * 1024 * 1024;
  std::string ca_bundle;            // extra PEM bundle trusted besides the system's; "" none
};

// What a request came to: the response, or the transport failure's text.
struct HttpAttempt {
  std::optional<HttpResponse> response;
  std::string failure;
};

// Transport failure: connection, TLS, time-out, malformed response, body over the cap.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpClient {
 public:
  explicit HttpClient(asio::any_io_executor ex, HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Throws HttpError on transport failure; any status is a response.
  awaitable<HttpResponse> send(HttpRequest request);
  // As send, with a transport failure returned instead of thrown (probes of machines that
  // mostly do not serve the page fail without the cost of an exception).
  awaitable<HttpAttempt> attempt(HttpRequest request);
  awaitable<HttpResponse> get(std::string url, HttpHeaders headers = {});
  awaitable<HttpResponse> post_json(std::string url, const Json& body, HttpHeaders headers = {});
  // A JSON body already written as text.
  awaitable<HttpResponse> post_json_text(std::string url, std::string body, HttpHeaders headers = {});
  awaitable<HttpResponse> post_form(std::string url, std::vector<std::pair<std::string, std::string>> fields,
                                    HttpHeaders headers = {});

  const HttpOptions& options() const;
  // Cookies set by responses are kept per host and sent back on later requests.
  void clear_cookies();
  std::optional<std::string> cookie(std::string_view host, std::string_view name) const;
  // Every cookie kept for host, as name and value, in the order they were first set.
  std::vector<std::pair<std::string, std::string>> cookies(std::string_view host) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// GET with Accept: application/json, redirects followed; throws HttpError on any failure,
// a status outside 2xx, or a body that is not JSON.
awaitable<Json> http_get_json(std::string url, double timeout_s = HTTP_TIMEOUT, Deadline outer = NO_DEADLINE);
// The same document, or nothing on any failure; never throws.
awaitable<std::optional<Json>> try_get_json(std::string url, double timeout_s = HTTP_TIMEOUT,
                                            Deadline outer = NO_DEADLINE);

std::string url_encode(std::string_view s);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace korvane
