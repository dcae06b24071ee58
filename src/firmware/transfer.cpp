// The firmware jobs' network work on top of HttpClient and the streamed download: image
// fetch, Digest-protected multipart upload, VNish firmware removal.
#include "firmware/transfer.hpp"

#include "core/net_download.hpp"
#include "core/settings.hpp"
#include "core/values.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <iterator>
#include <map>

namespace korvane::firmware {

namespace {

constexpr std::string_view UPGRADE_PATH = "/cgi-bin/upgrade.cgi";
constexpr std::string_view IMAGE_FIELD = "datafile";
constexpr std::string_view IMAGE_FILENAME = "firmware.tar.gz";

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw FirmwareError("aleatorio", "Gerador aleatório indisponível");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// ---- WWW-Authenticate parsing (RFC 9110 challenge lists) -----------------------------------

struct RawChallenge {
  std::string scheme;  // lower case
  std::map<std::string, std::string> params;  // names in lower case
};

bool tchar(char c) {
  const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alnum || std::string_view("!#$%&'*+-.^_`|~/").find(c) != std::string_view::npos;
}

class ChallengeReader {
 public:
  explicit ChallengeReader(std::string_view s) : s_(s) {}

  std::vector<RawChallenge> all() {
    std::vector<RawChallenge> out;
    while (true) {
      skip_separators();
      if (pos_ >= s_.size()) break;
      std::string scheme = token();
      if (scheme.empty()) {
        ++pos_;  // a stray character: step over it
        continue;
      }
      RawChallenge challenge{lower(scheme), {}};
      read_params(challenge);
      out.push_back(std::move(challenge));
    }
    return out;
  }

 private:
  void skip_spaces() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  void skip_separators() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == ',')) ++pos_;
  }
  std::string token() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && tchar(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  std::string quoted() {
    std::string out;
    ++pos_;  // opening quote
    while (pos_ < s_.size() && s_[pos_] != '"') {
      if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
      out += s_[pos_++];
    }
    if (pos_ < s_.size()) ++pos_;  // closing quote
    return out;
  }
  std::string bare_value() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != ' ' && s_[pos_] != '\t') ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  // name=value pairs until something that is not one (the next challenge's scheme).
  void read_params(RawChallenge& challenge) {
    while (true) {
      const std::size_t save = pos_;
      skip_separators();
      const std::string name = token();
      skip_spaces();
      if (name.empty() || pos_ >= s_.size() || s_[pos_] != '=') {
        pos_ = save;
        return;
      }
      ++pos_;
      skip_spaces();
      std::string value = (pos_ < s_.size() && s_[pos_] == '"') ? quoted() : bare_value();
      challenge.params[lower(name)] = std::move(value);
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::optional<std::string> canonical_algorithm(std::string_view name) {
  const std::string key = lower(trim(name));
  if (key.empty() || key == "md5") return "MD5";
  if (key == "md5-sess") return "MD5-sess";
  if (key == "sha-256") return "SHA-256";
  if (key == "sha-256-sess") return "SHA-256-sess";
  return std::nullopt;
}

int strength(const DigestChallenge& c) {
  if (c.algorithm == "SHA-256") return 4;
  if (c.algorithm == "SHA-256-sess") return 3;
  if (c.algorithm == "MD5") return 2;
  return 1;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string http_status_text(const HttpResponse& response) { return "HTTP " + std::to_string(response.status); }

// The slowest rate at which an image upload is still waited for; a bigger image gets a
// proportionally later deadline.
constexpr double UPLOAD_FLOOR_BYTES_PER_S = 256.0 * 1024;

double upload_time_limit(std::size_t image_bytes, double timeout_s) {
  return EXCHANGE_TIME_FACTOR * timeout_s + static_cast<double>(image_bytes) / UPLOAD_FLOOR_BYTES_PER_S;
}

HttpClient machine_client(asio::any_io_executor ex, double timeout_s, double whole_request_s = 0) {
  HttpOptions options;
  options.timeout_s = timeout_s;
  options.whole_request_s = whole_request_s;
  options.verify_tls = false;
  options.max_body = MACHINE_BODY_CAP;
  return HttpClient(ex, options);
}

}  // namespace

// ---- multipart ------------------------------------------------------------------------------

MultipartForm multipart_file_form(std::string_view field, std::string_view filename, const std::filesystem::path& file,
                                  std::string boundary) {
  if (boundary.empty()) boundary = "----KorvaneFormBoundary" + random_hex(12);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FirmwareError("imagem", "Imagem VNish não encontrada no disco");
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);

  const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
                           "\"; filename=\"" + std::string(filename) +
                           "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  MultipartForm form;
  form.content_type = "multipart/form-data; boundary=" + boundary;
  form.body.reserve(head.size() + (ec ? 0 : size) + tail.size());
  form.body += head;
  form.body.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw FirmwareError("imagem", "Falha ao ler a imagem VNish do disco");
  form.body += tail;
  return form;
}

// ---- Digest -----------------------------------------------------------------------------------

std::string hash_hex(std::string_view algorithm, std::string_view text) {
  const EVP_MD* md = algorithm == "MD5" ? EVP_md5() : algorithm == "SHA-256" ? EVP_sha256() : nullptr;
  if (!md) return "";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), out, &n, md, nullptr) != 1) return "";
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

std::vector<DigestChallenge> digest_challenges(const HttpHeaders& headers) {
  std::vector<DigestChallenge> out;
  for (const auto& header : headers) {
    if (lower(header.name) != "www-authenticate") continue;
    for (const RawChallenge& raw : ChallengeReader(header.value).all()) {
      if (raw.scheme != "digest") continue;
      const auto param = [&](const char* name) -> std::optional<std::string> {
        const auto it = raw.params.find(name);
        if (it == raw.params.end()) return std::nullopt;
        return it->second;
      };
      DigestChallenge c;
      const auto algorithm = canonical_algorithm(param("algorithm").value_or(""));
      if (!algorithm || !param("nonce")) continue;
      c.algorithm = *algorithm;
      c.realm = param("realm").value_or("");
      c.nonce = *param("nonce");
      if (const auto opaque = param("opaque")) {
        c.opaque = *opaque;
        c.has_opaque = true;
      }
      if (const auto qop = param("qop")) {
        c.has_qop = true;
        std::string_view rest = *qop;
        while (!rest.empty()) {
          const auto comma = rest.find(',');
          if (lower(trim(rest.substr(0, comma))) == "auth") c.qop_auth = true;
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        if (!c.qop_auth) continue;  // only auth-int offered: not answered
      }
      c.userhash = lower(param("userhash").value_or("")) == "true";
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::optional<DigestChallenge> pick_digest(const HttpHeaders& headers) {
  const auto all = digest_challenges(headers);
  if (all.empty()) return std::nullopt;
  const DigestChallenge* best = &all.front();
  for (const auto& c : all)
    if (strength(c) > strength(*best)) best = &c;
  return *best;
}

std::string digest_authorization(const DigestChallenge& c, std::string_view method, std::string_view uri,
                                 std::string_view username, std::string_view password, std::string_view cnonce,
                                 unsigned nc) {
  const bool session = c.algorithm.ends_with("-sess");
  const std::string h = session ? c.algorithm.substr(0, c.algorithm.size() - 5) : c.algorithm;
  const auto H = [&](const std::string& text) { return hash_hex(h, text); };
  char nc_text[9];
  std::snprintf(nc_text, sizeof nc_text, "%08x", nc);

  const std::string user = std::string(username);
  std::string ha1 = H(user + ":" + c.realm + ":" + std::string(password));
  if (session) ha1 = H(ha1 + ":" + c.nonce + ":" + std::string(cnonce));
  const std::string ha2 = H(std::string(method) + ":" + std::string(uri));
  const std::string response =
      c.qop_auth ? H(ha1 + ":" + c.nonce + ":" + nc_text + ":" + std::string(cnonce) + ":auth:" + ha2)
                 : H(ha1 + ":" + c.nonce + ":" + ha2);

  std::string out = "Digest username=" + quote(c.userhash ? H(user + ":" + c.realm) : user);
  out += ", realm=" + quote(c.realm) + ", nonce=" + quote(c.nonce) + ", uri=" + quote(uri);
  out += ", algorithm=" + c.algorithm + ", response=" + quote(response);
  if (c.qop_auth) out += std::string(", qop=auth, nc=") + nc_text + ", cnonce=" + quote(cnonce);
  if (c.has_opaque) out += ", opaque=" + quote(c.opaque);
  if (c.userhash) out += ", userhash=true";
  return out;
}

// ---- stage work -------------------------------------------------------------------------------

Login target_login(const FirmwareTarget& target) {
  const Json& credentials = member(target, "credentials");
  const auto& fallback = settings().firmware_login;
  Login login{text_of(member(credentials, "username")), text_of(member(credentials, "password"))};
  if (login.username.empty()) login.username = fallback.first;
  if (login.password.empty()) login.password = fallback.second;
  return login;
}

std::string image_url(const ImageRequest& request) {
  std::string url = request.firmware_url;
  const auto hash = url.find('#');
  if (hash != std::string::npos) url.erase(hash);
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += form_encode({{"board", request.board}, {"model", request.model}, {"version", request.version}});
  return url;
}

awaitable<void> download_image(ImageRequest request, std::filesystem::path file, double timeout_s,
                               std::uintmax_t max_bytes, std::string ca_bundle) {
  const std::string prefix = "Falha ao baixar a imagem VNish: ";
  DownloadOptions options;
  options.timeout_s = timeout_s;
  options.max_bytes = max_bytes;
  options.ca_bundle = std::move(ca_bundle);
  DownloadResult result;
  try {
    result = co_await download_to_file(image_url(request), request.headers, file, options);
  } catch (const HttpError& e) {
    throw FirmwareError("download", prefix + e.what());
  }
  if (result.status != 200) throw FirmwareError("download", prefix + "HTTP " + std::to_string(result.status));
  const auto remove_file = [&] {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  };
  if (result.bytes == 0) {
    remove_file();
    throw FirmwareError("download", prefix + "imagem vazia");
  }
  if (const auto published = result.header("X-Firmware-Sha256")) {
    if (lower(trim(*published)) != result.sha256_hex) {
      remove_file();
      throw FirmwareError("download", prefix + "SHA-256 da imagem não confere com o publicado");
    }
  }
}

std::string machine_origin(std::string_view ip, int port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(trim(ip), ec);
  if (ec) throw FirmwareError("ip_invalido", "Endereço IP inválido: " + std::string(ip));
  std::string out = "http://" + address.to_string();
  if (port != 80 && port != 0) out += ":" + std::to_string(port);
  return out;
}

bool reports_failure(const Json& answer, std::string& why) {
  if (!answer.is_object()) return false;
  bool failed = member(answer, "success") == Json(false);
  for (const char* key : {"stats", "status", "result"}) {
    const Json& v = member(answer, key);
    if (!v.is_string()) continue;
    const std::string word = lower(trim(v.get<std::string>()));
    if (word == "error" || word == "fail" || word == "failed" || word == "failure") failed = true;
  }
  if (!failed) return false;
  why.clear();
  for (const char* key : {"msg", "message", "error"}) {
    const Json& v = member(answer, key);
    if (v.is_string() && !v.get<std::string>().empty()) {
      why = v.get<std::string>();
      break;
    }
  }
  return true;
}

awaitable<void> upload_image(std::string origin, std::filesystem::path file, Login login, double timeout_s) {
  const std::string prefix = "Falha ao gravar o firmware: ";
  const std::string url = origin + std::string(UPGRADE_PATH);
  try {
    MultipartForm form = multipart_file_form(IMAGE_FIELD, IMAGE_FILENAME, file);
    HttpClient client = machine_client(co_await asio::this_coro::executor, timeout_s,
                                       upload_time_limit(form.body.size(), timeout_s));
    // An empty request learns the challenge, so the image crosses the network only once.
    HttpRequest probe{"POST", url, {}, ""};
    const HttpResponse challenge = co_await client.send(probe);

    HttpRequest upload{"POST", url, {{"Content-Type", form.content_type}}, std::move(form.body)};
    if (challenge.status == 401) {
      const auto digest = pick_digest(challenge.headers);
      if (!digest) throw FirmwareError("upload", prefix + "a máquina pede uma autenticação não suportada (HTTP 401)");
      upload.headers.push_back({"Authorization", digest_authorization(*digest, "POST", UPGRADE_PATH, login.username,
                                                                      login.password, random_hex(16))});
    }
    const HttpResponse answer = co_await client.send(std::move(upload));
    if (answer.status == 401) throw FirmwareError("upload", prefix + "usuário ou senha recusados (HTTP 401)");
    std::string why;
    const std::optional<Json> body = parse_json(answer.body);
    const bool json_failure = body && reports_failure(*body, why);
    if (!answer.ok() || json_failure) {
      std::string text = prefix + http_status_text(answer);
      if (json_failure && !why.empty()) text += " (" + why + ")";
      else if (json_failure) text += " (a máquina recusou a imagem)";
      throw FirmwareError("upload", text);
    }
  } catch (const HttpError& e) {
    throw FirmwareError("upload", prefix + e.what());
  }
}

awaitable<void> remove_vnish(std::string origin, std::string password, double timeout_s) {
  const std::string prefix = "Falha ao restaurar o firmware original: ";
  HttpClient client = machine_client(co_await asio::this_coro::executor, timeout_s);
  try {
    const HttpResponse unlock = co_await client.post_json(origin + "/api/v1/unlock", Json{{"pw", password}});
    if (!unlock.ok())
      throw FirmwareError("revert", prefix + "desbloqueio da API VNish recusado (" + http_status_text(unlock) + ")");
    const std::optional<Json> body = parse_json(unlock.body);
    const Json token = body ? member(*body, "token") : Json();
    if (!token.is_string() || token.get<std::string>().empty())
      throw FirmwareError("revert", prefix + "desbloqueio da API VNish sem token");
    HttpRequest remove{"POST", origin + "/api/v1/firmware/remove",
                       {{"Authorization", "Bearer " + token.get<std::string>()}}, ""};
    const HttpResponse removed = co_await client.send(std::move(remove));
    if (!removed.ok()) throw FirmwareError("revert", prefix + "remoção do VNish recusada (" + http_status_text(removed) + ")");
  } catch (const HttpError& e) {
    throw FirmwareError("revert", prefix + e.what());
  }
}

}  // namespace korvane::firmware
