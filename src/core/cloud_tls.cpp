#include "core/cloud_tls.hpp"

#include "platform/platform.hpp"
#include "platform/tls_trust.hpp"

#include <boost/asio/ssl/context.hpp>

#include <map>
#include <mutex>
#include <utility>

namespace korvane {

namespace ssl = boost::asio::ssl;

std::filesystem::path ca_bundle_path() {
  const auto exe = platform::executable_path();
  if (exe.empty()) return {};
  return exe.parent_path() / CA_BUNDLE_NAME;
}

bool load_ca_bundle(ssl::context& ctx, const std::filesystem::path& bundle) {
  std::error_code fs_ec;
  if (bundle.empty() || !std::filesystem::is_regular_file(bundle, fs_ec)) return false;
  boost::system::error_code ec;
  ctx.load_verify_file(bundle.string(), ec);
  return !ec;
}

std::shared_ptr<ssl::context> cloud_tls_context(const std::filesystem::path& bundle) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  platform::trust_system_authorities(ctx->native_handle());
  ctx->set_verify_mode(ssl::verify_peer);
  load_ca_bundle(*ctx, bundle);  // a missing or broken bundle leaves the system's authorities
  return ctx;
}

std::shared_ptr<ssl::context> shared_tls_context(bool verify, const std::filesystem::path& bundle) {
  static std::mutex mutex;
  static std::map<std::pair<bool, std::filesystem::path>, std::shared_ptr<ssl::context>> contexts;
  const std::lock_guard lock(mutex);
  auto& ctx = contexts[{verify, verify ? bundle : std::filesystem::path()}];
  if (ctx) return ctx;
  if (verify) {
    ctx = cloud_tls_context(bundle);
  } else {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_verify_mode(ssl::verify_none);
  }
  return ctx;
}

HttpOptions cloud_http_options(double timeout_s) {
  HttpOptions options;
  options.timeout_s = timeout_s;
  options.follow_redirects = false;
  options.verify_tls = true;
  options.ca_bundle = ca_bundle_path().string();
  return options;
}

}  // namespace korvane
