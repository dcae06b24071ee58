// The TLS trust of every connection to the cloud (the cycle's requests, command replies,
// firmware images, the update check and download, the relay): the system's authorities
// plus the bundle of authorities shipped beside the executable. Windows has no OpenSSL
// default store, so there the bundle is what makes verification possible at all.
#pragma once

#include "core/net.hpp"

#include <filesystem>
#include <memory>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace korvane {

inline constexpr std::string_view CA_BUNDLE_NAME = "korvane-ca-bundle.pem";

// korvane-ca-bundle.pem beside the executable; empty when the executable is unknown.
std::filesystem::path ca_bundle_path();

// Adds the authorities of a PEM bundle to ctx; false (and ctx unchanged) when the file is
// missing or unreadable.
bool load_ca_bundle(boost::asio::ssl::context& ctx, const std::filesystem::path& bundle);

// A new client context: the system's authorities, peer verification on (the host name is
// checked per connection), and the bundle on top when it loads.
std::shared_ptr<boost::asio::ssl::context> cloud_tls_context(const std::filesystem::path& bundle = ca_bundle_path());

// One context per verification choice and bundle, made on first use and never changed
// afterwards, so that many connections on many threads share it (loading the system's
// authorities takes a noticeable time). Without verification the bundle plays no part.
std::shared_ptr<boost::asio::ssl::context> shared_tls_context(bool verify, const std::filesystem::path& bundle);

// Options of an HTTP client that talks to the cloud: certificates verified against the
// system's authorities and the shipped bundle, redirects not followed.
HttpOptions cloud_http_options(double timeout_s);

}  // namespace korvane
