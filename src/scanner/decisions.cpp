// Address ranges and the pure decisions the scanner makes on what devices answer.
#include "i18n/i18n.hpp"
#include "scanner/scanner.hpp"

#include <algorithm>
#include <charconv>

namespace korvane::scanner {

namespace {

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = text.find('.', from);
    parts.push_back(text.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return parts;
}

unsigned parse_octet(std::string_view part, std::string_view whole) {
  if (part.empty()) throw AddressError("Empty octet not permitted in " + quoted(whole));
  if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw AddressError("Only decimal digits permitted in " + quoted(part) + " in " + quoted(whole));
  if (part.size() > 3)
    throw AddressError("At most 3 characters permitted in " + quoted(part) + " in " + quoted(whole));
  if (part.size() > 1 && part.front() == '0')
    throw AddressError("Leading zeros are not permitted in " + quoted(part) + " in " + quoted(whole));
  unsigned value = 0;
  std::from_chars(part.data(), part.data() + part.size(), value);
  if (value > 255) throw AddressError("Octet " + std::string(part) + " (> 255) not permitted in " + quoted(whole));
  return value;
}

}  // namespace

std::uint32_t parse_ipv4(std::string_view text) {
  if (text.empty()) throw AddressError("Address cannot be empty");
  const auto parts = split_dots(text);
  if (parts.size() != 4) throw AddressError("Expected 4 octets in " + quoted(text));
  std::uint32_t address = 0;
  for (auto part : parts) address = (address << 8) | parse_octet(part, text);
  return address;
}

std::string format_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

std::vector<std::string> hosts_in_range(std::string_view start, std::string_view end) {
  std::uint32_t low = parse_ipv4(start);
  std::uint32_t high = parse_ipv4(end);
  if (high < low) std::swap(low, high);
  if (std::uint64_t(high) - low + 1 > MAX_RANGE) throw RangeTooBigError(i18n::t("scan.err_range_too_big"));
  std::vector<std::string> hosts;
  hosts.reserve(high - low + 1);
  for (std::uint64_t a = low; a <= high; ++a) hosts.push_back(format_ipv4(static_cast<std::uint32_t>(a)));
  return hosts;
}

void sort_by_address(std::vector<Json>& devices) {
  const auto key = [](const Json& d) -> std::uint64_t {
    try {
      return parse_ipv4(d.value("ip", std::string()));
    } catch (const AddressError&) {
      return std::uint64_t(1) << 32;  // not an address: after every address
    }
  };
  std::sort(devices.begin(), devices.end(), [&](const Json& a, const Json& b) { return key(a) < key(b); });
}

std::string prefix_of(std::string_view address) {
  try {
    const std::uint32_t a = parse_ipv4(address);
    return format_ipv4(a).substr(0, format_ipv4(a).rfind('.'));
  } catch (const AddressError&) {
    return FALLBACK_PREFIX;
  }
}

std::string board_of_type(std::string_view type) {
  if (type == "whatsminer") return "microbt";
  if (type == "avalon") return "canaan";
  return "";
}

Json make_scan_device(const std::string& ip, const std::string& type, int port) {
  Json d = Json::object();
  d["ip"] = ip;
  d["port"] = port;
  d["type"] = type;
  d["name"] = "ASIC " + ip;
  d["board"] = board_of_type(type);
  return d;
}

bool is_miner_http_answer(int status, std::string_view body) {
  if (status < 200 || status > 299) return false;
  const auto parsed = parse_received_json(body);
  return parsed && parsed->is_object() && parsed->contains("miner");
}

bool is_cgminer_answer(const Json& answer) {
  return answer.is_object() && (answer.contains("SUMMARY") || answer.contains("STATUS") || answer.contains("Msg"));
}

std::optional<Json> parse_cgminer_bytes(std::string_view raw) {
  std::string text = drop_invalid_utf8(raw);
  std::erase(text, '\0');
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  const auto first = std::find_if_not(text.begin(), text.end(), blank);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  if (first >= last) return std::nullopt;
  auto parsed = parse_json(std::string_view(&*first, static_cast<std::size_t>(last - first)));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

Json socket_reply_list(const std::optional<Json>& answer, std::string_view name) {
  if (!answer || !answer->is_object()) return Json::array();
  const std::string key(name);
  if (const auto it = answer->find(key); it != answer->end() && it->is_array()) return *it;
  if (const auto msg = answer->find("Msg"); msg != answer->end() && msg->is_object()) {
    if (const auto it = msg->find(key); it != msg->end() && it->is_array()) return *it;
  }
  return Json::array();
}

std::optional<std::string> type_from_stats(const std::optional<Json>& stats) {
  for (const Json& row : socket_reply_list(stats, "STATS")) {
    if (!row.is_object()) continue;
    for (const auto& [key, value] : row.items())
      if (std::string_view(key).starts_with("MM ID")) return "avalon";
    if (row.contains("BMMiner") || row.contains("chain_acn1") || row.contains("Type")) return "antminer";
  }
  return std::nullopt;
}

std::optional<std::string> type_from_version(const std::optional<Json>& version) {
  for (const Json& row : socket_reply_list(version, "VERSION")) {
    if (!row.is_object()) continue;
    if (row.contains("BMMiner") || row.contains("BOSer") || row.contains("BOSminer") || row.contains("Braiins"))
      return "antminer";
    if (row.contains("CGMiner") && row.contains("PROD")) return "avalon";
  }
  return std::nullopt;
}

bool is_luci_session_cookie(std::string_view name, std::string_view value) {
  return name.starts_with("sysauth") && !value.empty();
}

bool is_whatsminer_overview(int status, std::string_view body) {
  return status == 200 && body.find("WhatsMiner") != std::string_view::npos;
}

std::optional<std::string> same_host_redirect(std::string_view current_url, std::string_view location,
                                              std::string_view ip) {
  // current_url is one the scanner built: scheme://ip[:port]/path
  const std::size_t scheme_end = current_url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t path_start = current_url.find('/', scheme_end + 3);
  const std::string_view origin = current_url.substr(0, path_start);
  if (location.empty()) return std::nullopt;
  if (location.starts_with("//")) return same_host_redirect(current_url, std::string(current_url.substr(0, scheme_end + 1)) + std::string(location), ip);
  if (location.front() == '/') return std::string(origin) + std::string(location);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (location.size() < scheme.size()) continue;
    std::string lowered(location.substr(0, scheme.size()));
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lowered != scheme) continue;
    const std::string_view rest = location.substr(scheme.size());
    const std::size_t host_end = rest.find_first_of(":/?#");
    const std::string_view host = rest.substr(0, host_end);
    if (host != ip) return std::nullopt;
    if (host_end != std::string_view::npos && rest[host_end] == ':') {
      const std::size_t port_end = rest.find_first_of("/?#", host_end);
      const std::string_view port = rest.substr(host_end + 1, port_end == std::string_view::npos ? std::string_view::npos : port_end - host_end - 1);
      if (port.empty() || port.size() > 5 ||
          !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    }
    return std::string(location);
  }
  // A relative path without a leading slash: resolved against the current path's folder.
  if (location.find("://") != std::string_view::npos || location.find(':') < location.find('/')) return std::nullopt;
  const std::string_view path = path_start == std::string_view::npos ? std::string_view("/") : current_url.substr(path_start);
  const std::string_view folder = path.substr(0, path.rfind('/') + 1);
  return std::string(origin) + std::string(folder) + std::string(location);
}

}  // namespace korvane::scanner
