#include "hub/cells.hpp"

#include "core/values.hpp"
#include "firmware/firmware.hpp"
#include "i18n/i18n.hpp"

#include <cstdio>

namespace korvane::hub {

namespace {

// The first value that is a non-zero number.
double first_nonzero(const Json& reading, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const double value = number_or(member(reading, key), 0.0);
    if (value != 0.0) return value;
  }
  return 0.0;
}

const Json& fan_values(const Json& reading) {
  const Json& fans = member(reading, "fans_rpm");
  return is_empty(fans) ? member(reading, "fans") : fans;
}

std::string cooling_text(const Json& reading) {
  const std::string mode = lower(text_of(member(reading, "cooling_mode")));
  if (mode == "immersion" || mode == "hydro") return "Imersão";
  const Json& fans = fan_values(reading);
  if (!fans.is_array() || fans.empty()) return "Imersão";
  bool all_zero = true;
  for (const Json& fan : fans) all_zero = all_zero && number_or(fan, 0.0) == 0.0;
  if (all_zero) return "Imersão";
  return text_of(fans.front()) + " RPM";
}

std::string capitalised(std::string text) {
  text = lower(text);
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

}  // namespace

std::string fixed_text(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string out = text;
  if (out == "-0" || out == "-0.0") out.erase(0, 1);
  return out;
}

std::string status_cell(const Json& reading) {
  const Json& online = member(reading, "online");
  if (online == true) {
    const double hashrate = first_nonzero(reading, {"hashrate_ths", "hashrate_rt"});
    const double temperature = first_nonzero(reading, {"temp_c", "temp_chip"});
    return "● " + i18n::t("status.online") + " · " + fixed_text(hashrate, 1) + " TH/s · " +
           fixed_text(temperature, 0) + "°C · " + cooling_text(reading);
  }
  if (online == false) return "○ " + i18n::t("status.offline");
  return i18n::t("status.waiting");
}

std::string board_cell(const Json& entry, const Json& reading) {
  const std::string type = lower(trim(text_of(member(entry, "type"))));
  if (type == "whatsminer") return "MicroBT";
  if (type == "avalon") return "Canaan";
  const Json& own = member(entry, "board");
  const std::string code = lower(trim(is_empty(own) ? text_of(member(reading, "board")) : text_of(own)));
  if (code.empty()) return "—";
  const std::string label = firmware::board_label(code);
  return label.empty() ? upper(code) : label;
}

MachineRow machine_row(const Json& entry, const Json& reading) {
  MachineRow row;
  const std::string ip = text_of(member(entry, "ip"));
  const Json& id = member(entry, "id");
  row.id = is_empty(id) ? ip : text_of(id);
  const Json& name = member(entry, "name");
  row.name = is_empty(name) ? ip : text_of(name);
  const Json& port = member(entry, "port");
  row.ip = ip + ":" + (entry.is_object() && entry.contains("port") ? text_of(port) : std::string("4028"));
  const Json& type = member(entry, "type");
  row.type = capitalised(is_empty(type) ? std::string("antminer") : text_of(type));
  row.board = board_cell(entry, reading);
  row.status = status_cell(reading);
  row.online = member(reading, "online") == true;
  return row;
}

std::string shortened_error(const std::string& error) {
  // Counted in characters, not bytes, so a cut never splits a letter.
  std::size_t characters = 0;
  std::size_t cut = error.size();
  for (std::size_t i = 0; i < error.size(); ++i) {
    if ((static_cast<unsigned char>(error[i]) & 0xC0) == 0x80) continue;
    if (characters == 62) cut = i;
    ++characters;
  }
  return characters > 65 ? error.substr(0, cut) + "..." : error;
}

std::string machines_count_text(std::size_t machines, std::size_t online) {
  return std::to_string(machines) + " ASICs monitoradas · " + std::to_string(online) + " online";
}

}  // namespace korvane::hub
