// The transfers of the firmware jobs: the VNish image fetched from the cloud into a file
// (size cap, optional published SHA-256), the stock firmware's upgrade form (multipart
// upload behind HTTP Digest, RFC 7616 with MD5 or SHA-256 and qop=auth), and VNish's own
// firmware removal (unlock, then remove with the token). Failures are FirmwareError with a
// text for people that never carries a password.
#pragma once

#include "core/net.hpp"
#include "firmware/firmware.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::firmware {

// ---- multipart/form-data ------------------------------------------------------------------

struct MultipartForm {
  std::string content_type;  // multipart/form-data; boundary=...
  std::string body;
};
// One file field. The boundary is random unless given; the file is read whole.
MultipartForm multipart_file_form(std::string_view field, std::string_view filename, const std::filesystem::path& file,
                                  std::string boundary = {});

// ---- HTTP Digest --------------------------------------------------------------------------

struct DigestChallenge {
  std::string realm;
  std::string nonce;
  std::string opaque;
  std::string algorithm = "MD5";  // MD5, MD5-sess, SHA-256 or SHA-256-sess (canonical case)
  bool has_opaque = false;
  bool qop_auth = false;  // the server offers qop=auth
  bool has_qop = false;   // the server named any qop at all
  bool userhash = false;
};

// Every Digest challenge of the WWW-Authenticate headers that this client can answer
// (known algorithm; qop absent or offering auth), in the order given.
std::vector<DigestChallenge> digest_challenges(const HttpHeaders& headers);
// The strongest of them: SHA-256 before MD5 (sessions after plain), else the first.
std::optional<DigestChallenge> pick_digest(const HttpHeaders& headers);
// The Authorization header value for one request (nc is the nonce count, from 1).
std::string digest_authorization(const DigestChallenge& challenge, std::string_view method, std::string_view uri,
                                 std::string_view username, std::string_view password, std::string_view cnonce,
                                 unsigned nc = 1);
// Lower-case hex digest of text with "MD5" or "SHA-256" ("" for another name).
std::string hash_hex(std::string_view algorithm, std::string_view text);

// ---- the work of the stages ----------------------------------------------------------------

struct Login {
  std::string username;
  std::string password;
};
// The target's credentials, each missing part taken from the deployment's firmware login.
Login target_login(const FirmwareTarget& target);

struct ImageRequest {
  std::string firmware_url;
  HttpHeaders headers;
  std::string board;
  std::string model;
  std::string version;
};
// firmware_url with board, model and version added as query parameters.
std::string image_url(const ImageRequest& request);

// Downloads the image into `file`: status 200 required, at most max_bytes, and the
// X-Firmware-Sha256 of the answer (when present) must match. Throws FirmwareError.
awaitable<void> download_image(ImageRequest request, std::filesystem::path file, double timeout_s,
                               std::uintmax_t max_bytes, std::string ca_bundle = {});

// http://ip[:port] (no port for 80 or 0); FirmwareError "ip_invalido" when ip (trimmed) is
// not an IPv4 address, so outside text never shapes the URL.
std::string machine_origin(std::string_view ip, int port);

// POSTs the image to origin/cgi-bin/upgrade.cgi as the form field "datafile", answering
// the Digest challenge with the login. A status outside 2xx or a JSON answer that reports
// failure throws FirmwareError.
awaitable<void> upload_image(std::string origin, std::filesystem::path file, Login login, double timeout_s);

// True when a JSON answer of the upgrade form reports failure; `why` gets its message.
bool reports_failure(const Json& answer, std::string& why);

// VNish: POST /api/v1/unlock {"pw": password}, then POST /api/v1/firmware/remove with the
// Bearer token. A status outside 2xx (or an unlock without token) throws FirmwareError.
awaitable<void> remove_vnish(std::string origin, std::string password, double timeout_s);

}  // namespace korvane::firmware
