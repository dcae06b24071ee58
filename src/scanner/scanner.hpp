// Network discovery: finds mining machines in a range of IPv4 addresses by speaking each
// machine's own protocol (VNish/Antminer HTTP API on port 80, the cgminer-style socket API
// on 4028, the Whatsminer LuCI panel on 443/80, then the interfaces of current firmware:
// Whatsminer API v3, stock Antminer web pages, Braiins OS REST), so that routers and
// printers with open ports never count; classifies socket-API devices as Antminer, Avalon
// or Whatsminer; and reads the model of found devices through the regular poll.
//
// Nothing here ever contacts an address outside the range it was given: redirects are only
// followed to the same address. ScanDevice objects are ordered JSON objects with the keys
// ip, port, type, name, board (and model once read).
#pragma once

#include "core/json.hpp"
#include "core/net.hpp"
#include "core/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::scanner {

// ---- limits and time-outs (seconds) -------------------------------------------------
inline constexpr std::size_t MAX_RANGE = 1024;
inline constexpr int SCAN_WORKERS = 48;          // probes in flight during one scan
inline constexpr double PORT_TIMEOUT = 0.3;
inline constexpr double HTTP_PROBE_TIMEOUT = 0.8;
inline constexpr double SOCKET_PROBE_TIMEOUT = 0.6;
inline constexpr double SOCKET_COMMAND_TIMEOUT = 0.8;
inline constexpr double LUCI_TIMEOUT = 1.5;
inline constexpr std::size_t SOCKET_READ_CHUNK = 4096;
inline constexpr std::size_t SOCKET_READ_STOP = 65536;  // reading ends once this much arrived
inline constexpr std::size_t HTTP_PROBE_BODY_CAP = 1024 * 1024;
inline constexpr int HTTP_PROBE_MAX_REDIRECTS = 10;
inline constexpr int MODEL_WORKERS = 12;
inline constexpr const char* FALLBACK_PREFIX = "192.168.0";
inline constexpr int API_PORT = 4028;

// A start or end text that is not a dotted IPv4 address; the message says why.
class AddressError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// A range of more than MAX_RANGE addresses; the message is the text of scan.err_range_too_big.
class RangeTooBigError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---- addresses ----------------------------------------------------------------------
// Strict dotted-quad parser: four decimal parts 0..255, no signs, blanks or leading zeros.
std::uint32_t parse_ipv4(std::string_view text);  // throws AddressError
std::string format_ipv4(std::uint32_t address);
// Every address from the lower to the higher one, both included (the ends may come in either
// order). Throws AddressError or RangeTooBigError before anything else happens.
std::vector<std::string> hosts_in_range(std::string_view start, std::string_view end);
// Sorts ScanDevice objects by the numeric value of their `ip` (10.0.0.9 before 10.0.0.10).
void sort_by_address(std::vector<Json>& devices);
// The first three dotted parts of an address ("192.168.1.23" → "192.168.1"); the fallback
// prefix for anything that is not a dotted IPv4 address.
std::string prefix_of(std::string_view address);
// This PC's LAN prefix: a UDP socket is connected (no datagram is sent) towards a public
// address and its local address read. FALLBACK_PREFIX on any error.
std::string guess_local_prefix();

// ---- device objects and the pure decisions on probe answers --------------------------
// {"ip", "port", "type", "name": "ASIC <ip>", "board"} with the board of the type.
Json make_scan_device(const std::string& ip, const std::string& type, int port);
std::string board_of_type(std::string_view type);
// HTTP API answer: a success status whose body (invalid UTF-8 dropped) is an object with `miner`.
bool is_miner_http_answer(int status, std::string_view body);
// Socket API probe answer: an object with SUMMARY, STATUS or Msg.
bool is_cgminer_answer(const Json& answer);
// Socket reply bytes → the parsed JSON object, or nullopt (invalid UTF-8 dropped, NULs
// removed, blanks trimmed; any other JSON type is nullopt).
std::optional<Json> parse_cgminer_bytes(std::string_view raw);
// The rows of list `name` in an answer (also when wrapped in an object under Msg).
Json socket_reply_list(const std::optional<Json>& answer, std::string_view name = "STATS");
// "avalon", "antminer" or nullopt (undecided) from a `stats` answer, then from `version`.
std::optional<std::string> type_from_stats(const std::optional<Json>& stats);
std::optional<std::string> type_from_version(const std::optional<Json>& version);
// A LuCI session cookie: name starting with "sysauth", value not empty.
bool is_luci_session_cookie(std::string_view name, std::string_view value);
// The overview page of a Whatsminer panel: status 200 and "WhatsMiner" in the body.
bool is_whatsminer_overview(int status, std::string_view body);
// Where a redirect from current_url with this Location leads, when that stays on `ip`
// (relative locations, or absolute http/https URLs whose host is ip); nullopt otherwise.
std::optional<std::string> same_host_redirect(std::string_view current_url, std::string_view location,
                                              std::string_view ip);

// ---- probes: never throw; every error is a failed probe --------------------------------
awaitable<bool> port_accepts(std::string ip, int port, double timeout_s);
awaitable<bool> probe_antminer_http(std::string ip);
awaitable<bool> probe_socket_api(std::string ip);
awaitable<bool> probe_whatsminer_luci(std::string ip, std::vector<CredentialPair> pairs);
awaitable<bool> probe_whatsminer_luci(std::string ip);  // with settings().luci_pairs
awaitable<std::optional<Json>> socket_api_command(std::string ip, std::string command);
awaitable<std::string> classify_socket_device(std::string ip);
// Devices whose only interface is one of current firmware's: Whatsminer API v3 on 4433
// (get.device.info answers), the stock Antminer web pages behind Digest (the configured
// machine login opens get_system_info.cgi) or the Braiins OS public REST API (a configured
// pair signs in). Whatsminer on 4028, Antminers on 80. web_port, v3_port: ports 80 and 4433
// accepted.
bool is_v3_device_info(const Json& reply);
bool is_antminer_system_info(int status, std::string_view body);
bool is_braiins_login_answer(int status, std::string_view body);
awaitable<bool> probe_whatsminer_v3(std::string ip);
awaitable<bool> probe_antminer_web(std::string ip, CredentialPair login);
awaitable<bool> probe_braiins_rest(std::string ip, std::vector<CredentialPair> pairs);
awaitable<std::optional<Json>> probe_current_firmware(std::string ip, bool web_port, bool v3_port);
// How an address's ports are checked. at_once: ports 80, 4028, 443 and 4433 at the same time, then
// the protocol probes in order on the ports that accepted, so a silent address costs one port
// time-out. in_turn: each port only when its probe's turn comes (four time-outs for a silent
// address); kept as the reference that at_once must agree with.
enum class PortChecks { at_once, in_turn };
// The probe sequence for one address: the confirmed ScanDevice, or nullopt. When several
// probes would confirm a device, the HTTP API wins over the socket API, which wins over the
// LuCI panel.
awaitable<std::optional<Json>> probe_address(std::string ip, std::vector<CredentialPair> luci_pairs,
                                             PortChecks checks = PortChecks::at_once);

// ---- scan ----------------------------------------------------------------------------
// (done, total, found so far): called exactly total times, on the calling thread.
using ScanProgress = std::function<void(std::size_t done, std::size_t total, std::size_t found)>;
// Probes every address of the range, SCAN_WORKERS at a time, on an event loop of the calling
// thread; returns the confirmed devices sorted by address. Throws only AddressError or
// RangeTooBigError, before any probe (and whatever the callback throws, which ends the scan).
std::vector<Json> scan_range(std::string_view start, std::string_view end, const ScanProgress& progress = {},
                             PortChecks checks = PortChecks::at_once);

// ---- models --------------------------------------------------------------------------
// One full poll of the device; its trimmed model text, or "" on any failure.
awaitable<std::string> model_from_miner(Json device);
// The same on a new event loop of the calling thread; never throws.
std::string probe_model(const Json& device);
// (position in the list, model text possibly empty): once per device, in completion order,
// on the calling thread.
using ModelProgress = std::function<void(std::size_t index, const std::string& model)>;
// Reads every device's model, max(1, workers) at a time; a device whose model was read gets
// `model`. Blocks until all are done.
void enrich_models(std::vector<Json>& devices, const ModelProgress& progress = {}, int workers = MODEL_WORKERS);

}  // namespace korvane::scanner
