// Any bytes a machine's socket API may send: the reply parser (NUL removal, trailing-comma
// repair) gives null or a JSON value, and each reader turns that value, used as every one
// of its replies, into a record that serialises. The first byte picks the reader; the rest
// of the input is also read as an Avalon module text.
#include "core/json.hpp"
#include "core/net.hpp"
#include "miners/readers.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  if (size == 0) return 0;
  const std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Json reply = parse_socket_reply(raw);
  if (!reply.is_null()) (void)dump_json(reply);
  Json record;
  try {
    switch (data[0] % 3) {
      case 0: record = miners::parse_antminer_stock("fuzz", "127.0.0.1", 4028, reply, reply, reply); break;
      case 1: record = miners::parse_whatsminer("fuzz", "127.0.0.1", 4028, reply, reply, reply, reply); break;
      default: record = miners::parse_avalon("fuzz", "127.0.0.1", 4028, reply, reply, reply); break;
    }
  } catch (const std::exception&) {
    return 0;  // a refused shape: the poll turns it into an offline record with the reason
  }
  if (!record.is_object()) __builtin_trap();
  (void)dump_json(record);
  (void)miners::parse_avalon_items(raw);
  return 0;
}
