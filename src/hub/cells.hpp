// The machines table's cells: one row per registered machine with its latest reading.
// Plain text rules, no widgets, so they are checked on their own.
#pragma once

#include "core/json.hpp"

#include <string>

namespace korvane::hub {

struct MachineRow {
  std::string id;      // the entry's id as text, else its IP
  std::string name;    // name, else IP
  std::string ip;      // "ip:port" (4028 without a port field)
  std::string type;    // "Antminer", "Whatsminer", ...
  std::string board;   // board label, code upper-cased or "—"
  std::string status;  // "● online · 95.2 TH/s · 71°C · 6000 RPM", "○ offline" or waiting
  bool online = false;
};

// `reading` is the latest MetricRecord of the entry's IP (an empty object when none).
MachineRow machine_row(const Json& entry, const Json& reading);
std::string status_cell(const Json& reading);
std::string board_cell(const Json& entry, const Json& reading);
// A number in fixed notation with `decimals` places (ties to even on the exact value).
std::string fixed_text(double value, int decimals);
// The status line's text of a failed resynchronisation: errors over 65 characters are cut
// to 62 plus "...".
std::string shortened_error(const std::string& error);
// The count label: "3 ASICs monitoradas · 2 online".
std::string machines_count_text(std::size_t machines, std::size_t online);

}  // namespace korvane::hub
