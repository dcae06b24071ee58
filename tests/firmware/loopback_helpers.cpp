#include "loopback_helpers.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>

namespace korvane::testing {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else out += s[i];
  }
  return out;
}

std::string digest_of(std::string_view algorithm, std::string_view text) {
  const EVP_MD* md = iequal(algorithm, "SHA-256") ? EVP_sha256() : EVP_md5();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out, &n, md, nullptr);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", out[i]);
    hex += buf;
  }
  return hex;
}

// k=v and k="v" pairs of a Digest Authorization header.
std::map<std::string, std::string> digest_fields(std::string_view s) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
    const std::size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(s.substr(i, eq - i));
    i = eq + 1;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\') ++i;
        if (i < s.size()) value += s[i++];
      }
      ++i;
    } else {
      while (i < s.size() && s[i] != ',') value += s[i++];
    }
    out[key] = value;
  }
  return out;
}

}  // namespace

std::optional<std::string> Seen::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequal(h.name, name)) return h.value;
  return std::nullopt;
}

std::optional<std::string> Seen::query(std::string_view name) const {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

struct LoopbackServer::State {
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
  Handler handler;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<Seen> seen;
};

namespace {

// The coroutines use the state by plain pointer: the server owns it, and destroying its
// io_context destroys every pending coroutine with it.
asio::awaitable<void> serve(LoopbackServer::State* state, tcp::socket socket) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(64u * 1024 * 1024);
  boost::system::error_code ec;
  co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  const auto& request = parser.get();
  Seen seen{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
  for (const auto& f : request) seen.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  {
    const std::lock_guard lock(state->mutex);
    state->seen.push_back(seen);
  }
  const Answer answer = state->handler(seen);
  if (answer.hang) {
    asio::steady_timer wait(state->ctx, std::chrono::hours(1));
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
  for (const auto& h : answer.headers) response.insert(h.name, h.value);
  response.body() = answer.body;
  response.keep_alive(false);
  if (answer.chunked) response.chunked(true);
  else response.prepare_payload();
  co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> accept_loop(LoopbackServer::State* state) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(state->ctx, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  asio::co_spawn(state_->ctx, accept_loop(state_.get()), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->ctx.run(); });
}

LoopbackServer::~LoopbackServer() {
  state_->ctx.stop();
  state_->thread.join();
}

int LoopbackServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<Seen> LoopbackServer::seen() const {
  const std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::vector<Seen> LoopbackServer::seen(std::string_view path) const {
  std::vector<Seen> out;
  for (const auto& s : seen())
    if (s.path() == path) out.push_back(s);
  return out;
}

std::optional<std::string> multipart_field(const std::string& content_type, const std::string& body,
                                           std::string_view field, std::string* filename) {
  const auto b = content_type.find("boundary=");
  if (b == std::string::npos) return std::nullopt;
  const std::string boundary = "--" + content_type.substr(b + 9);
  std::size_t pos = 0;
  while ((pos = body.find(boundary, pos)) != std::string::npos) {
    const std::size_t head_start = pos + boundary.size() + 2;
    const std::size_t head_end = body.find("\r\n\r\n", head_start);
    if (head_end == std::string::npos) return std::nullopt;
    const std::string head = body.substr(head_start, head_end - head_start);
    const std::size_t data_end = body.find("\r\n" + boundary, head_end + 4);
    if (data_end == std::string::npos) return std::nullopt;
    if (head.find("name=\"" + std::string(field) + "\"") != std::string::npos) {
      if (filename) {
        const auto f = head.find("filename=\"");
        *filename = f == std::string::npos ? "" : head.substr(f + 10, head.find('"', f + 10) - f - 10);
      }
      return body.substr(head_end + 4, data_end - head_end - 4);
    }
    pos = data_end + 2;
  }
  return std::nullopt;
}

int refused_port() {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

// ---- machine ------------------------------------------------------------------------------

MachinePeer::MachinePeer(MachineSetup setup)
    : setup_(std::move(setup)), server_([this](const Seen& r) { return handle(r); }) {}

std::vector<std::string> MachinePeer::images() const {
  const std::lock_guard lock(mutex_);
  return images_;
}

std::vector<std::string> MachinePeer::digest_algorithms() const {
  const std::lock_guard lock(mutex_);
  return algorithms_;
}

int MachinePeer::removals() const {
  const std::lock_guard lock(mutex_);
  return removals_;
}

Answer MachinePeer::handle(const Seen& r) {
  const std::lock_guard lock(mutex_);
  const std::string path = r.path();
  if (r.method == "GET" && path == "/api/v1/info") {
    if (setup_.platform.empty()) return Answer::json({{"err", "not found"}}, 404);
    return Answer::json({{"platform", setup_.platform}, {"fw_name", "Vnish"}});
  }
  if (r.method == "POST" && path == "/api/v1/unlock") {
    const auto body = parse_json(r.body);
    if (!body || !body->is_object() || body->value("pw", "") != setup_.web_password)
      return Answer::json({{"unlock_timeout", 0}}, 403);
    tokens_.push_back("tok-" + std::to_string(tokens_.size() + 1));
    return Answer::json({{"token", tokens_.back()}});
  }
  if (r.method == "POST" && path == "/api/v1/firmware/remove") {
    const std::string auth = r.header("Authorization").value_or("");
    const bool known = std::any_of(tokens_.begin(), tokens_.end(), [&](const std::string& t) { return auth == "Bearer " + t; });
    if (!known) return Answer::empty(401);
    if (setup_.remove_status / 100 == 2) ++removals_;
    return Answer::json({{"after", 3}}, setup_.remove_status);
  }
  if (path == "/cgi-bin/upgrade.cgi") {
    Answer challenge = Answer::empty(401);
    for (const auto& algorithm : setup_.algorithms)
      challenge.headers.push_back({"WWW-Authenticate", "Digest realm=\"" + setup_.realm + "\", qop=\"auth\", algorithm=" +
                                                           algorithm + ", nonce=\"abc123\", opaque=\"0pq\""});
    const std::string auth = r.header("Authorization").value_or("");
    if (auth.rfind("Digest ", 0) != 0) return challenge;
    auto f = digest_fields(std::string_view(auth).substr(7));
    const std::string algorithm = f["algorithm"].empty() ? "MD5" : f["algorithm"];
    if (f["username"] != setup_.user || f["realm"] != setup_.realm || f["nonce"] != "abc123" || f["uri"] != r.target ||
        f["opaque"] != "0pq" || f["qop"] != "auth")
      return challenge;
    const std::string ha1 = digest_of(algorithm, setup_.user + ":" + setup_.realm + ":" + setup_.password);
    const std::string ha2 = digest_of(algorithm, r.method + ":" + f["uri"]);
    const std::string expected =
        digest_of(algorithm, ha1 + ":abc123:" + f["nc"] + ":" + f["cnonce"] + ":auth:" + ha2);
    if (expected != f["response"]) return challenge;
    algorithms_.push_back(algorithm);
    const auto image = multipart_field(r.header("Content-Type").value_or(""), r.body, "datafile");
    if (!image) return Answer::json({{"stats", "error"}, {"code", "U002"}, {"msg", "No image in field datafile"}}, 400);
    images_.push_back(*image);
    return setup_.upgrade_answer;
  }
  return Answer::json({{"err", "not found"}}, 404);
}

}  // namespace korvane::testing
