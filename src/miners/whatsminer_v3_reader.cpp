// API v3 framing and the reader of its replies: pure functions, no networking.
#include "miners/whatsminer_v3.hpp"

#include "core/values.hpp"
#include "miners/readers.hpp"
#include "miners/record.hpp"

#include <algorithm>
#include <cstdint>

namespace korvane::miners {

namespace {

constexpr std::size_t LENGTH_BYTES = 4;

const Json& message_of(const Json& reply) {
  static const Json none = Json::object();
  const Json& msg = member(reply, "msg");
  return msg.is_object() ? msg : none;
}

const Json& section_of(const Json& reply, std::string_view name) { return member(message_of(reply), name); }

Json list_or_empty(const Json& v) { return v.is_array() ? v : Json::array(); }

double highest_positive(const Json& values) {
  double best = 0.0;
  for (const Json& v : list_or_empty(values)) best = std::max(best, number_or(v));
  return best;
}

// A v3 pool row in the shape of a socket "POOLS" row, so the pools read the same way.
Json as_socket_pool(const Json& pool) {
  Json row = Json::object();
  row["URL"] = member(pool, "url");
  row["User"] = else_(member(pool, "account"), else_(member(pool, "user"), member(pool, "worker")));
  row["Status"] = member(pool, "status");
  row["Stratum Active"] = member(pool, "stratum-active");
  row["Accepted"] = member(pool, "accepted");
  row["Rejected"] = member(pool, "rejected");
  return row;
}

void apply_pools(Json& record, const Json& pools) {
  apply_pools_with_totals(record, list_or_empty(pools), as_socket_pool);
}

Json read_boards(const Json& edevs, const Json& board_temperatures, double fallback_chip) {
  Json boards = Json::array();
  const Json pcb_list = list_or_empty(board_temperatures);
  std::size_t position = 0;
  for (const Json& dev : list_or_empty(edevs)) {
    const std::size_t i = position++;
    if (!dev.is_object()) continue;
    const double hashrate = pick_hashrate(dev, {"hash-realtime", "hash-average"});
    const double chip = number_or(first_present(dev, {"chip-temp-max", "chip-temp-avg"}), fallback_chip);
    const double pcb = i < pcb_list.size() && number_or(pcb_list[i]) > 0 ? number_or(pcb_list[i]) : chip;
    const long long id = trunc_int(number_or(member(dev, "slot"), static_cast<double>(i)));
    boards.push_back(make_board(id, std::to_string(i + 1), hashrate, chip, pcb));
  }
  return boards;
}

}  // namespace

std::string v3_frame(const Json& message) {
  const std::string body = dump_json(message, -1, /*ensure_ascii=*/true);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(LENGTH_BYTES + body.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  return out + body;
}

V3Frame next_v3_frame(std::string_view buffer, std::size_t cap) {
  if (buffer.size() < LENGTH_BYTES) return {};
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < LENGTH_BYTES; ++i)
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[i])) << (8 * i);
  if (length == 0) return {V3FrameKind::heartbeat, LENGTH_BYTES, {}};
  if (length > cap) return {V3FrameKind::oversized, 0, {}};
  if (buffer.size() - LENGTH_BYTES < length) return {};
  return {V3FrameKind::frame, LENGTH_BYTES + length, buffer.substr(LENGTH_BYTES, length)};
}

Json parse_whatsminer_v3(const std::string& name, const std::string& ip, const Json& summary_reply,
                         const Json& pools_reply, const Json& edevs_reply, const Json& device_info_reply) {
  const Json& s = section_of(summary_reply, "summary");
  const Json& info = message_of(device_info_reply);
  Json r = base_record(name, ip, WHATSMINER_V3_PORT, "whatsminer");
  r["board"] = "microbt";

  const double live = pick_hashrate(s, {"hash-realtime", "hash-1min", "hash-average"});
  const double average = pick_hashrate(s, {"hash-average", "hash-15min"});
  r["hashrate_ths"] = live > 0 ? live : average;
  r["hashrate_avg_ths"] = average > 0 ? average : live;
  r["uptime_s"] = trunc_int(number_or(member(s, "elapsed")));

  const std::string model = text_of(else_(member(member(info, "miner"), "type"), Json("WhatsMiner")));
  r["model"] = model;

  double temp_c = number_or(member(s, "chip-temp-max"));
  r["env_temp_c"] = number_or(member(s, "environment-temperature"));
  r["temp_pcb"] = highest_positive(member(s, "board-temperature"));

  Json fans = Json::array();
  for (const char* key : {"fan-speed-in", "fan-speed-out"}) {
    const double rpm = number_or(member(s, key));
    if (rpm > 0) fans.push_back(trunc_int(rpm));
  }
  r["fans_rpm"] = std::move(fans);

  Json boards = read_boards(section_of(edevs_reply, "edevs"), member(s, "board-temperature"), temp_c);
  if (temp_c == 0)
    for (const Json& b : boards) temp_c = std::max(temp_c, number_or(member(b, "chip_temp_c")));
  r["boards"] = std::move(boards);
  r["temp_c"] = temp_c;
  r["temp_chip"] = temp_c;

  const double power = number_or(else_(member(s, "power-realtime"), member(s, "power-5min")));
  if (power > 0) {
    r["power_w"] = round_int(power);
  } else {
    r["power_w"] = estimate_power(model, number_or(r["hashrate_ths"]));
    r["power_estimated"] = true;
  }

  apply_pools(r, section_of(pools_reply, "pools"));
  finalize_record(r);
  const std::string mac = normalize_mac(member(member(info, "network"), "mac"));
  if (!mac.empty()) r["mac"] = mac;
  r["source"] = SOURCE_WHATSMINER_V3;
  return r;
}

}  // namespace korvane::miners
