// The verified download: one GET streamed chunk by chunk into a ".part" file with a
// running SHA-256, then the checks, then the rename onto the destination.
#include "updater/updater.hpp"

#include "core/url.hpp"
#include "platform/process_replace.hpp"
#include "platform/tls_trust.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace korvane::updater {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Duration = std::chrono::steady_clock::duration;

constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
const char* const NOT_AN_EXECUTABLE = "Arquivo baixado não é um executável válido";
const char* const DIGEST_MISMATCH = "SHA-256 diferente do publicado";

auto with(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

[[noreturn]] void network_failure(std::string_view what, const error_code& ec) {
  const std::string why = ec == beast::error::timeout ? std::string("timeout") : ec.message();
  throw UpdateError("network", std::string(what) + ": " + why);
}

Duration wait_of(double seconds) {
  if (!(seconds > 0)) seconds = DOWNLOAD_TIMEOUT_S;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::min(seconds, 86400.0)));
}

// ---- SHA-256 ----------------------------------------------------------------------------

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  }
  void add(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw std::runtime_error("SHA-256 update failed");
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) throw std::runtime_error("SHA-256 final failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += digits[digest[i] >> 4];
      out += digits[digest[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// ---- the download's URL ------------------------------------------------------------------

struct Target {
  bool tls = false;
  std::string host;         // without brackets
  std::uint16_t port = 80;
  std::string host_header;  // as sent in Host
  std::string target;       // path and query
};

std::optional<Target> parse_target(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  Target t;
  if (scheme == "https") t.tls = true;
  else if (scheme != "http") return std::nullopt;
  t.port = t.tls ? 443 : 80;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  const auto path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  const std::string_view path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto parsed = parse_url_authority(authority);
  if (!parsed) return std::nullopt;
  const bool bracketed = parsed->bracketed;
  t.host = std::move(parsed->host);
  if (parsed->port) t.port = *parsed->port;
  t.host_header = bracketed ? "[" + t.host + "]" : t.host;
  if (t.port != (t.tls ? 443 : 80)) t.host_header += ":" + std::to_string(t.port);
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) {
      t.target += '%';
      t.target += hex[c >> 4];
      t.target += hex[c & 15];
    } else {
      t.target += ch;
    }
  }
  if (t.target.empty() || t.target.front() == '?') t.target.insert(t.target.begin(), '/');
  return t;
}

// ---- the part file ---------------------------------------------------------------------

class PartFile {
 public:
  explicit PartFile(const fs::path& path) {
#ifdef _WIN32
    file_ = _wfopen(path.c_str(), L"wb");
#else
    file_ = std::fopen(path.c_str(), "wb");
#endif
    if (file_ == nullptr) fail("cannot create " + platform_text(path));
  }
  ~PartFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  void write(const char* data, std::size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) fail("write failed");
  }
  void close() {
    FILE* file = std::exchange(file_, nullptr);
    if (std::fclose(file) != 0) fail("write failed");
  }

 private:
  static std::string platform_text(const fs::path& path) { return path.filename().string(); }
  [[noreturn]] static void fail(const std::string& what) {
    throw UpdateError("network", what + ": " + std::strerror(errno));
  }
  std::FILE* file_ = nullptr;
};

// ---- one transfer ------------------------------------------------------------------------

// What the transfer hands to the file side, chunk by chunk.
struct Receiver {
  Receiver(const Update& update, const fs::path& part, const Progress& progress)
      : update(update), part(part), progress(progress) {}

  const Update& update;
  const fs::path& part;
  const Progress& progress;
  std::optional<PartFile> file;
  Sha256 digest;
  std::int64_t received = 0;
  std::int64_t total = 0;
  std::string first_bytes;

  void start(std::int64_t expected) {
    total = expected;
    file.emplace(part);
  }
  void chunk(const char* data, std::size_t size) {
    if (size == 0) return;
    if (first_bytes.size() < 2) first_bytes.append(data, std::min<std::size_t>(2 - first_bytes.size(), size));
    file->write(data, size);
    digest.add(data, size);
    received += static_cast<std::int64_t>(size);
    if (progress) progress(received, total);
  }
  void finish() {
    file->close();
    if (received < MIN_EXE_BYTES || first_bytes != "MZ") throw UpdateError("hash", NOT_AN_EXECUTABLE);
    std::string published = update.sha256;
    std::transform(published.begin(), published.end(), published.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (digest.hex() != published) throw UpdateError("hash", DIGEST_MISMATCH);
  }
};

template <class Stream>
awaitable<void> transfer(Stream& stream, const Target& target, Receiver& receiver, Duration wait) {
  auto& lowest = beast::get_lowest_layer(stream);
  error_code ec;
  http::request<http::empty_body> request{http::verb::get, target.target, 11};
  request.set(http::field::host, target.host_header);
  request.set(http::field::user_agent, "korvane-updater");
  request.set(http::field::accept, "*/*");
  request.set(http::field::connection, "close");
  lowest.expires_after(wait);
  co_await http::async_write(stream, request, with(ec));
  if (ec) network_failure("write", ec);

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(HEADER_LIMIT);
  parser.body_limit(static_cast<std::uint64_t>(MAX_DOWNLOAD_BYTES));
  lowest.expires_after(wait);
  co_await http::async_read_header(stream, buffer, parser, with(ec));
  if (ec) network_failure("read", ec);
  const int status = static_cast<int>(parser.get().result_int());
  if (status != 200) throw UpdateError("network", "HTTP " + std::to_string(status));

  const auto length = parser.content_length();
  receiver.start(length ? static_cast<std::int64_t>(*length) : receiver.update.size);

  std::vector<char> chunk(DOWNLOAD_CHUNK);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    lowest.expires_after(wait);
    co_await http::async_read_some(stream, buffer, parser, with(ec));
    if (ec == http::error::need_buffer) ec = {};
    // Many TLS servers close without close_notify; a body that runs to the close still ends.
    if (ec == ssl::error::stream_truncated && !parser.is_done() && !length && !parser.chunked()) {
      ec = {};
      parser.put_eof(ec);
    }
    receiver.chunk(chunk.data(), chunk.size() - parser.get().body().size);
    if (ec) network_failure("read", ec);
  }
}

awaitable<tcp::resolver::results_type> resolve(const Target& target) {
  error_code ec;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto endpoints = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                   tcp::resolver::numeric_service, with(ec));
  if (ec) network_failure("resolve", ec);
  co_return endpoints;
}

ssl::context& tls_context() {
  static std::once_flag once;
  static std::unique_ptr<ssl::context> context;
  std::call_once(once, [] {
    context = std::make_unique<ssl::context>(ssl::context::tls_client);
    platform::trust_system_authorities(context->native_handle());
    context->set_verify_mode(ssl::verify_peer);
  });
  return *context;
}

awaitable<void> fetch_into(const Target& target, Receiver& receiver, Duration wait) {
  auto ex = co_await asio::this_coro::executor;
  const auto endpoints = co_await resolve(target);
  error_code ec;
  if (!target.tls) {
    beast::tcp_stream stream(ex);
    stream.expires_after(wait);
    co_await stream.async_connect(endpoints, with(ec));
    if (ec) network_failure("connect", ec);
    co_await transfer(stream, target, receiver, wait);
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(ex, tls_context());
  asio::ip::make_address(target.host, ec);
  if (ec && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str()))
    throw UpdateError("network", "TLS: cannot set the server name");
  stream.set_verify_callback(ssl::host_name_verification(target.host));
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(wait);
  ec = {};
  co_await lowest.async_connect(endpoints, with(ec));
  if (ec) network_failure("connect", ec);
  lowest.expires_after(wait);
  co_await stream.async_handshake(ssl::stream_base::client, with(ec));
  if (ec) network_failure("TLS handshake", ec);
  co_await transfer(stream, target, receiver, wait);
  lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.add(bytes.data(), bytes.size());
  return digest.hex();
}

std::optional<std::string> sha256_file(const fs::path& path) {
#ifdef _WIN32
  std::FILE* file = _wfopen(path.c_str(), L"rb");
#else
  std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
  if (file == nullptr) return std::nullopt;
  Sha256 digest;
  std::vector<char> chunk(DOWNLOAD_CHUNK);
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) digest.add(chunk.data(), n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return digest.hex();
}

awaitable<void> download(Update update, fs::path destination, Progress progress, double timeout_s) {
  // Only the servers the manifest may come from are ever asked for a build.
  const auto target = parse_target(update.url);
  if (!allowed_update_base(url_origin(update.url)) || !target) throw UpdateError("origin", "URL de atualização fora do servidor");

  const fs::path part = with_suffix(destination, ".part");
  std::optional<UpdateError> failure;
  try {
    Receiver receiver(update, part, progress);
    co_await fetch_into(*target, receiver, wait_of(timeout_s));
    receiver.finish();
    if (const auto ec = platform::rename_replacing(part, destination))
      throw UpdateError("network", "rename failed: " + ec.message());
  } catch (const UpdateError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = UpdateError("network", e.what());
  }
  if (failure) {
    remove_quietly(part);
    throw *failure;
  }
}

void download_blocking(const Update& update, const fs::path& destination, Progress progress, double timeout_s) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, download(update, destination, std::move(progress), timeout_s),
                 [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvane::updater
