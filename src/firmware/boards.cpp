// Controller board families, board detection and the job records (targets and states).
#include "core/settings.hpp"
#include "core/values.hpp"
#include "firmware/firmware.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>

namespace korvane::firmware {

const std::array<BoardFamily, 6> BOARD_FAMILIES{{
    {"aml", "Amlogic", {"amlogic", "aml", "meson", "a113"}},
    {"xil", "Xilinx", {"xilinx", "zynq", "xil", "xc7z"}},
    {"bb", "BeagleBone", {"beaglebone", "am335x", "ti,am335x", "bb"}},
    {"cv", "CVITEK", {"cvitek", "cv1835", "cvi"}},
    {"microbt", "MicroBT", {"whatsminer", "microbt", "cb2", "cb4", "h6", "h616"}},
    {"canaan", "Canaan", {"avalon", "canaan", "a12", "a13", "a14", "a15"}},
}};

namespace {

const BoardFamily* family_of(std::string_view code) {
  const std::string key = lower(trim(code));
  for (const auto& family : BOARD_FAMILIES)
    if (family.code == key) return &family;
  return nullptr;
}

// A whole number from a JSON number or a decimal text; nullopt for anything else.
std::optional<long long> whole_number(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d != static_cast<double>(static_cast<long long>(d))) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    const std::string s = trim(v.get<std::string>());
    long long out = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string board_label(std::string_view code) {
  const BoardFamily* family = family_of(code);
  return family ? std::string(family->label) : std::string();
}

std::optional<std::string> board_from_text(std::string_view text) {
  const std::string haystack = lower(text);
  std::optional<std::string> found;
  for (const auto& family : BOARD_FAMILIES) {
    const bool hit = std::any_of(family.keywords.begin(), family.keywords.end(), [&](std::string_view word) {
      return !word.empty() && haystack.find(word) != std::string::npos;
    });
    if (!hit) continue;
    if (found) return std::nullopt;  // two families: ambiguous
    found = std::string(family.code);
  }
  return found;
}

awaitable<Detection> detect_board(std::string ip, int web_port, std::string hint) {
  if (const BoardFamily* given = family_of(hint)) co_return Detection{std::string(given->code), std::string(FOUND_GIVEN)};
  const Detection unknown{"", std::string(FOUND_UNKNOWN)};
  const std::string host = trim(ip);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(host, ec);
  if (ec || web_port < 0 || web_port > 65535) co_return unknown;
  std::string url = "http://" + address.to_string();
  if (web_port != 0 && web_port != 80) url += ":" + std::to_string(web_port);
  try {
    HttpOptions options;
    options.timeout_s = DETECT_TIMEOUT;
    options.verify_tls = false;
    options.max_body = MACHINE_BODY_CAP;
    HttpClient client(co_await asio::this_coro::executor, options);
    const HttpResponse response = co_await client.get(url + "/api/v1/info");
    if (response.status != 200) co_return unknown;
    const std::optional<Json> body = parse_json(response.body);
    if (!body) co_return unknown;
    const Json& platform = member(*body, "platform");
    if (!platform.is_string()) co_return unknown;
    if (const BoardFamily* found = family_of(platform.get<std::string>()))
      co_return Detection{std::string(found->code), std::string(FOUND_VNISH)};
  } catch (const std::exception&) {
    // Detection never fails: an unreachable or odd machine is simply unknown.
  }
  co_return unknown;
}

FirmwareTarget local_target(const Json& entry, const Json& record, std::string_view password,
                            std::string_view board, std::string_view version) {
  const std::string ip = trim(text_of(member(entry, "ip")));
  const Json& id = member(entry, "id");
  const Json& name = member(entry, "name");

  Json web_port = member(entry, "web_port");
  if (is_empty(web_port)) web_port = 80;
  else if (const auto port = whole_number(web_port)) web_port = *port;

  std::string model = trim(text_of(member(record, "model")));
  if (model.empty()) model = trim(text_of(member(entry, "model")));
  if (model.empty()) model = "Antminer";

  const auto& login = settings().firmware_login;
  Json target = Json::object();
  target["miner_id"] = is_empty(id) ? Json(ip) : id;
  target["name"] = is_empty(name) ? Json(ip) : name;
  target["ip"] = ip;
  target["web_port"] = web_port;
  target["model"] = model;
  target["board"] = lower(trim(board));
  target["version"] = trim(version);
  target["credentials"] = {{"username", login.first}, {"password", password.empty() ? login.second : std::string(password)}};
  return target;
}

TargetState miner_state(const FirmwareTarget& target) {
  const Json& id = member(target, "miner_id");
  TargetState state = Json::object();
  state["miner_id"] = id;
  state["name"] = text_of(else_(member(target, "name"), else_(member(target, "ip"), Json(""))));
  state["ip"] = text_of(member(target, "ip"));
  state["model"] = text_of(member(target, "model"));
  state["board"] = text_of(member(target, "board"));
  state["version"] = text_of(else_(member(target, "version"), Json(DEFAULT_VERSION)));
  state["state"] = "pending";
  state["percent"] = 0;
  state["message"] = "";
  return state;
}

int target_web_port(const FirmwareTarget& target) {
  const Json& value = member(target, "web_port");
  if (is_empty(value)) return 80;
  if (value.is_string() && trim(value.get<std::string>()) == "0") return 80;
  const auto port = whole_number(value);
  if (!port || *port < 1 || *port > 65535)
    throw FirmwareError("porta_invalida", "Porta web inválida para " + text_of(else_(member(target, "name"), member(target, "ip"))) +
                                              ": " + dump_json(value));
  return static_cast<int>(*port);
}

}  // namespace korvane::firmware
