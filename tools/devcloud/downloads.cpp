// Build downloads of the development cloud: the build file served under /downloads/ and
// the update manifest that publishes it.
#include "devcloud/cloud.hpp"

#include "updater/updater.hpp"

#include <fstream>
#include <sstream>

namespace korvane::devcloud {

namespace {

HttpResponse json_error(int status, std::string_view message) {
  HttpResponse response;
  response.status = status;
  response.body = dump_json(Json{{"error", message}});
  return response;
}

}  // namespace

HttpResponse Cloud::download_response(const HttpRequest& request, const std::string& path) const {
  const std::string name = path.substr(std::string_view("/downloads/").size());
  if (build_file_.empty() || name.empty() || name != build_file_.filename().string())
    return json_error(404, "not found");
  if (request.method != "GET") {
    HttpResponse response = json_error(405, "method not allowed");
    response.headers.emplace_back("Allow", "GET");
    return response;
  }
  std::ifstream in(build_file_, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in || in.bad()) return json_error(404, "the build file cannot be read");
  HttpResponse response;
  response.content_type = "application/octet-stream";
  response.body = bytes.str();
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

HttpResponse Cloud::build_manifest() const {
  const auto digest = updater::sha256_file(build_file_);
  std::error_code ec;
  const auto size = std::filesystem::file_size(build_file_, ec);
  if (!digest || ec) return json_error(404, "no update manifest is published");
  const std::string url = "/downloads/" + build_file_.filename().string();
  Json manifest = Json::object();
  manifest["latest_version"] = build_version_;
  manifest["windows"] = Json{{"version", build_version_}, {"url", url}, {"sha256", *digest}, {"size", size}};
  manifest["changelog"] = Json::array({"Build de desenvolvimento " + build_version_});
  HttpResponse response;
  response.body = dump_json(manifest);
  return response;
}

}  // namespace korvane::devcloud
