// A throw-away self-signed TLS certificate: an ECDSA P-256 key and a certificate for one
// host name or IP address (also its subject alternative name), both as PEM text. Serves
// local HTTPS endpoints such as the simulated miners' web panels and test servers.
#pragma once

#include <string>

namespace korvane {

struct PemPair {
  std::string cert_pem;
  std::string key_pem;
};

// Valid from a day ago for ten years; throws std::runtime_error when OpenSSL fails.
PemPair make_self_signed(std::string common_name);

}  // namespace korvane
