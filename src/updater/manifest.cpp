// The update check: one unauthenticated GET of the manifest on the server base, turned
// into an Update or nothing.
#include "updater/updater.hpp"

#include "core/cloud_tls.hpp"
#include "core/url.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

namespace korvane::updater {

namespace {

constexpr int MAX_MANIFEST_REDIRECTS = 10;
constexpr std::size_t MAX_MANIFEST_BYTES = 1024 * 1024;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// GET url, following redirects here (not in the client) so that every hop is checked
// against the allowed servers before anything is sent to it. nullopt on any failure.
awaitable<std::optional<HttpResponse>> get_manifest(HttpClient& client, std::string url) {
  for (int hop = 0; hop <= MAX_MANIFEST_REDIRECTS; ++hop) {
    HttpResponse response;
    try {
      response = co_await client.get(url);
    } catch (const std::exception&) {
      co_return std::nullopt;
    }
    // A caller's client may follow redirects by itself: the answer must still come from
    // an allowed server.
    if (!response.url.empty() && !allowed_update_base(url_origin(response.url))) co_return std::nullopt;
    if (!is_redirect(response.status)) co_return response;
    const auto location = response.header("Location");
    if (!location || location->empty()) co_return response;
    std::string next = resolve_url(url, *location);
    if (!allowed_update_base(url_origin(next))) co_return std::nullopt;
    url = std::move(next);
  }
  co_return std::nullopt;
}

}  // namespace

awaitable<std::optional<Update>> fetch_update(std::string api_url, std::string current_version, double timeout_s,
                                              HttpClient* client, std::optional<std::string> entry_name) {
  const std::string base = base_url_from_api_url(api_url);
  if (base.empty() || !allowed_update_base(base)) co_return std::nullopt;
  const std::string entry = entry_name.value_or(manifest_key());

  std::unique_ptr<HttpClient> own;
  if (client == nullptr) {
    HttpOptions options = cloud_http_options(timeout_s);
    options.max_body = MAX_MANIFEST_BYTES;
    own = std::make_unique<HttpClient>(co_await asio::this_coro::executor, options);
    client = own.get();
  }
  const auto response = co_await get_manifest(*client, base + MANIFEST_PATH);
  if (!response || response->status != 200) co_return std::nullopt;
  const auto manifest = parse_json(response->body);
  if (!manifest) co_return std::nullopt;
  co_return update_from_manifest(*manifest, base, current_version, entry);
}

std::optional<Update> fetch_update_blocking(const std::string& api_url, const std::string& current_version,
                                            double timeout_s, std::optional<std::string> entry_name) {
  asio::io_context io;
  std::optional<Update> result;
  std::exception_ptr failure;
  asio::co_spawn(io, fetch_update(api_url, current_version, timeout_s, nullptr, std::move(entry_name)),
                 [&](std::exception_ptr e, std::optional<Update> value) {
                   failure = e;
                   result = std::move(value);
                 });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace korvane::updater
