// Any command output or /proc text: the table holds only IPv4-looking keys and normalised,
// non-excluded MACs, and the table operations accept it.
#include "miners/neighbors.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

bool is_normalised_mac(const std::string& mac) {
  if (mac.size() != 17) return false;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    char c = mac[i];
    bool ok = i % 3 == 2 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return false;
  }
  return mac != "ff:ff:ff:ff:ff:ff" && mac != "00:00:00:00:00:00";
}

bool is_ipv4_text(const std::string& ip) {
  int dots = 0;
  for (char c : ip) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3 && ip.size() >= 7 && ip.size() <= 15;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  Json table = miners::parse_neighbor_macs(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!table.is_object()) __builtin_trap();
  Json ips = Json::array();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (!is_ipv4_text(it.key()) || !it.value().is_string() || !is_normalised_mac(it.value().get<std::string>()))
      __builtin_trap();
    ips.push_back(it.key());
  }
  Json records = Json::array({Json{{"ip", ips.empty() ? Json("") : ips[0]}, {"online", true}}});
  Json miners = Json::array({Json{{"ip", "0.0.0.0"}, {"mac", table.empty() ? Json("") : table.begin().value()}}});
  if (miners::macs_for(ips, table) != table) __builtin_trap();
  miners::attach_macs(records, table);
  miners::refresh_ips(miners, table);
  miners::fill_macs(records, table);
  return 0;
}
