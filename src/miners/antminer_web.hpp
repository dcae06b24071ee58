// Stock Antminer firmware of the S21/S23 generation serves its readings over HTTP behind
// Digest: /cgi-bin/summary.cgi, stats.cgi, pools.cgi and get_system_info.cgi. This is the
// Antminer route when the socket summary on 4028 gives no answer and port 80 answers Digest
// for the configured login; the pages become the same normalised record as the socket
// reader's, with `source` "antminer_web".
#pragma once

#include "core/json.hpp"
#include "core/net.hpp"

#include <optional>
#include <string>

namespace korvane::miners {

inline constexpr int ANTMINER_WEB_PORT = 80;
inline constexpr const char* SOURCE_ANTMINER_WEB = "antminer_web";

// ---- reader (pure) ----------------------------------------------------------------------
// The record from the four pages (any may be null). Rates in the page's rate_unit; boards
// from the chains of stats.cgi (board number = chain index + 1); power from "watt" when the
// machine reports it, else estimated; MAC from get_system_info.cgi.
Json parse_antminer_web(const std::string& name, const std::string& ip, const Json& summary_page,
                        const Json& stats_page, const Json& pools_page, const Json& system_info);

// ---- transport ----------------------------------------------------------------------------
// The route: nullopt unless port 80 challenges with Digest, accepts the login (username,
// password) and serves a summary; else the record. Every request waits at most timeout_s;
// the whole route ends within three time-outs, or by machine_deadline when that is earlier.
awaitable<std::optional<Json>> antminer_web_route(std::string name, std::string ip, std::string username,
                                                  std::string password, double timeout_s = HTTP_TIMEOUT,
                                                  Deadline machine_deadline = NO_DEADLINE, int port = ANTMINER_WEB_PORT);

}  // namespace korvane::miners
