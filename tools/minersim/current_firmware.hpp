// The replies of current firmware's interfaces, built from a resolved machine in the shapes
// of real captures, or taken from the machine's captures: Whatsminer API v3, the stock
// Antminer readings pages (/cgi-bin/summary.cgi, stats.cgi, pools.cgi) and the Braiins OS
// public REST API reads. Pure functions; the listeners live in api_v3.hpp and web_pages.hpp.
#pragma once

#include "minersim/fleet.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvane::minersim {

// The machine's captured reply for a web path or a v3 command key.
std::optional<Json> captured(const SimMachine& m, std::string_view key);

// "get.miner.status summary", "get.device.info", ...: the command and its param.
std::string v3_command_key(const Json& request);
// The reply to one API v3 request ({"cmd", "param"}).
Json v3_reply(const SimMachine& m, const Json& request);

// A stock Antminer readings page; nullopt for another path.
std::optional<Json> stock_readings_page(const SimMachine& m, std::string_view path);

// A Braiins OS public REST read; nullopt for another path.
std::optional<Json> braiins_rest_reading(const SimMachine& m, std::string_view path);

}  // namespace korvane::minersim
