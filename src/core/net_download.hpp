// Streamed HTTP(S) download into a file: the body goes to disk piece by piece (never held
// in memory), with a size cap, a time-out on every network operation, optional redirects
// and the SHA-256 of what was written. Sits beside HttpClient for images too large to keep
// in a string.
#pragma once

#include "core/net.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace korvane {

struct DownloadOptions {
  double timeout_s = 10.0;          // bounds the connection and each read/write
  std::uintmax_t max_bytes = 512ull * 1024 * 1024;
  bool follow_redirects = true;     // at most 5 hops; Authorization is dropped across hosts
  bool verify_tls = true;
  std::string ca_bundle;            // extra PEM bundle trusted besides the system's; "" none
};

struct DownloadResult {
  int status = 0;
  HttpHeaders headers;
  std::uintmax_t bytes = 0;   // body bytes written (0 unless status is 200)
  std::string sha256_hex;     // lower-case SHA-256 of the written body (status 200 only)
  std::string url;            // the URL that gave this response (after redirects)
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// GETs url and, when the final status is 200, streams the body into `path` (created or
// truncated, mode 0600). Another final status leaves the file untouched and returns the
// status with its headers. Throws HttpError on transport failure, a time-out, an invalid URL, or a
// body larger than max_bytes (announced or streamed); the partial file is then removed.
awaitable<DownloadResult> download_to_file(std::string url, HttpHeaders headers, std::filesystem::path path,
                                           DownloadOptions options = {});

// Lower-case hex SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace korvane
