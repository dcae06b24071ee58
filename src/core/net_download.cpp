// Streamed download: Beast's buffer body reads the response in fixed pieces that go to the
// file and the running SHA-256 at once, so an image of hundreds of MiB never sits in memory.
#include "core/net_download.hpp"

#include "core/cloud_tls.hpp"
#include "core/url.hpp"
#include "core/values.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <memory>

namespace korvane {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Duration = std::chrono::steady_clock::duration;

constexpr int MAX_REDIRECTS = 5;
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
constexpr std::size_t PIECE = 64 * 1024;

auto with(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

Duration wait_of(double seconds) {
  if (!(seconds > 0)) seconds = 10.0;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::min(seconds, 86400.0)));
}

[[noreturn]] void fail(std::string_view what, const error_code& ec) {
  const std::string why = ec == beast::error::timeout ? std::string("timeout") : ec.message();
  throw HttpError(std::string(what) + ": " + why);
}

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw HttpError("SHA-256 unavailable");
  }
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md.data(), &len);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

using Url = HttpUrl;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool safe_header(const HttpHeader& h) {
  const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return !h.name.empty() && std::none_of(h.name.begin(), h.name.end(), bad) &&
         std::none_of(h.value.begin(), h.value.end(), bad) && h.name.find(':') == std::string::npos;
}

awaitable<void> connect_within(beast::tcp_stream& stream, const Url& url, Duration wait) {
  error_code ec;
  const auto address = asio::ip::make_address(url.host, ec);
  if (!ec) {
    stream.expires_after(wait);
    co_await stream.async_connect(tcp::endpoint(address, url.port), with(ec));
    if (ec) fail("connect", ec);
    co_return;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  const auto endpoints =
      co_await resolver.async_resolve(url.host, std::to_string(url.port), tcp::resolver::numeric_service, with(ec));
  if (ec) fail("resolve", ec);
  stream.expires_after(wait);
  co_await stream.async_connect(endpoints, with(ec));
  if (ec) fail("connect", ec);
}

// The file the body goes to: truncated, owner-only, removed again unless kept.
class OutputFile {
 public:
  explicit OutputFile(std::filesystem::path path) : path_(std::move(path)) {
    out_.open(path_, std::ios::binary | std::ios::trunc);
    if (!out_) throw HttpError("cannot create the download file");
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ignored);
  }
  ~OutputFile() {
    if (kept_) return;
    out_.close();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  void write(const char* data, std::size_t n) {
    out_.write(data, static_cast<std::streamsize>(n));
    if (!out_) throw HttpError("cannot write the download file");
  }
  void keep() {
    out_.close();
    if (!out_) throw HttpError("cannot write the download file");
    kept_ = true;
  }

 private:
  std::filesystem::path path_;
  std::ofstream out_;
  bool kept_ = false;
};

struct Hop {
  DownloadResult result;
  std::optional<std::string> location;
};

// One request on one connection. A 200 body is streamed into `file`.
template <class Stream>
awaitable<Hop> exchange(Stream& stream, const Url& url, const HttpHeaders& headers, const DownloadOptions& options,
                        const std::filesystem::path& path) {
  const Duration wait = wait_of(options.timeout_s);
  auto& lowest = beast::get_lowest_layer(stream);
  error_code ec;

  http::request<http::empty_body> request{http::verb::get, url.target, 11};
  request.set(http::field::host, url.host_for_header());
  request.set(http::field::accept, "*/*");
  for (const auto& h : headers) request.insert(h.name, h.value);
  request.set(http::field::connection, "close");
  lowest.expires_after(wait);
  co_await http::async_write(stream, request, with(ec));
  if (ec) fail("write", ec);

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(HEADER_LIMIT);
  // Our own count enforces the cap (Boost 1.74 treats a disabled limit as zero for sized bodies).
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  lowest.expires_after(wait);
  co_await http::async_read_header(stream, buffer, parser, with(ec));
  if (ec) fail("read", ec);

  Hop hop;
  hop.result.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get())
    hop.result.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  if (hop.result.status != 200) {
    hop.location = hop.result.header("Location");
    co_return hop;
  }
  if (const auto length = parser.content_length(); length && *length > options.max_bytes)
    throw HttpError("download larger than " + std::to_string(options.max_bytes) + " bytes");

  OutputFile file(path);
  Sha256 digest;
  std::array<char, PIECE> piece{};
  std::uintmax_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    lowest.expires_after(wait);
    co_await http::async_read(stream, buffer, parser, with(ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec == ssl::error::stream_truncated && !parser.is_done()) {
      ec = {};
      parser.put_eof(ec);
    }
    if (ec) fail("read", ec);
    const std::size_t n = piece.size() - parser.get().body().size;
    total += n;
    if (total > options.max_bytes)
      throw HttpError("download larger than " + std::to_string(options.max_bytes) + " bytes");
    file.write(piece.data(), n);
    digest.update(piece.data(), n);
  }
  file.keep();
  hop.result.bytes = total;
  hop.result.sha256_hex = digest.hex();
  co_return hop;
}

awaitable<Hop> one_hop(const Url& url, const HttpHeaders& headers, const DownloadOptions& options,
                       const std::filesystem::path& path) {
  auto ex = co_await asio::this_coro::executor;
  const Duration wait = wait_of(options.timeout_s);
  if (!url.tls) {
    beast::tcp_stream stream(ex);
    co_await connect_within(stream, url, wait);
    Hop hop = co_await exchange(stream, url, headers, options, path);
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return hop;
  }
  // Shared contexts live as long as the process.
  const auto ctx = shared_tls_context(options.verify_tls, options.ca_bundle);
  error_code ec;
  beast::ssl_stream<beast::tcp_stream> stream(ex, *ctx);
  asio::ip::make_address(url.host, ec);
  if (ec && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()))
    throw HttpError("TLS: cannot set the server name");
  if (options.verify_tls) stream.set_verify_callback(ssl::host_name_verification(url.host));
  co_await connect_within(beast::get_lowest_layer(stream), url, wait);
  beast::get_lowest_layer(stream).expires_after(wait);
  ec = {};
  co_await stream.async_handshake(ssl::stream_base::client, with(ec));
  if (ec) fail("TLS handshake", ec);
  Hop hop = co_await exchange(stream, url, headers, options, path);
  beast::get_lowest_layer(stream).close();
  co_return hop;
}

}  // namespace

std::optional<std::string> DownloadResult::header(std::string_view name) const { return find_header(headers, name); }

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex();
}

awaitable<DownloadResult> download_to_file(std::string url, HttpHeaders headers, std::filesystem::path path,
                                           DownloadOptions options) {
  for (const auto& h : headers)
    if (!safe_header(h)) throw HttpError("invalid request header");
  std::string current = std::move(url);
  for (int hop_count = 0;; ++hop_count) {
    const auto parsed = parse_http_url(current);
    if (!parsed) throw HttpError(hop_count == 0 ? "invalid URL" : "redirect: unsupported location");
    Hop hop = co_await one_hop(*parsed, headers, options, path);
    hop.result.url = current;
    if (!options.follow_redirects || !is_redirect(hop.result.status) || !hop.location || hop.location->empty()) {
      co_return std::move(hop.result);
    }
    if (hop_count + 1 > MAX_REDIRECTS) throw HttpError("too many redirects");
    const std::string next = resolve_url(current, *hop.location);
    const auto next_url = parse_http_url(next);
    if (!next_url) throw HttpError("redirect: unsupported location");
    // Credentials given for one site are not handed to another.
    if (next_url->host != parsed->host || next_url->port != parsed->port || (parsed->tls && !next_url->tls))
      std::erase_if(headers, [](const HttpHeader& h) { return iequals(h.name, "Authorization") || iequals(h.name, "Cookie"); });
    current = next;
  }
}

}  // namespace korvane
