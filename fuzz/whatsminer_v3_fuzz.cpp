// libFuzzer target: Whatsminer API v3. The first byte selects the part: even = the frame
// reader over the rest (with a small cap taken from the byte, so oversized lengths are
// reached), odd = the rest parsed as JSON and read as every reply of the record. A frame
// that reaches outside its buffer, an exception or a crash is a finding.
#include "core/json.hpp"
#include "miners/whatsminer_v3.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void read_frames(std::string_view buffer, std::size_t cap) {
  while (!buffer.empty()) {
    const auto frame = korvane::miners::next_v3_frame(buffer, cap);
    if (frame.kind == korvane::miners::V3FrameKind::incomplete ||
        frame.kind == korvane::miners::V3FrameKind::oversized)
      return;
    if (frame.consumed == 0 || frame.consumed > buffer.size() || frame.body.size() > cap) std::abort();
    if (frame.kind == korvane::miners::V3FrameKind::frame &&
        (frame.body.data() < buffer.data() || frame.body.data() + frame.body.size() > buffer.data() + buffer.size()))
      std::abort();
    buffer.remove_prefix(frame.consumed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    read_frames(rest, static_cast<std::size_t>(data[0]) * 64 + 1);
    return 0;
  }
  auto reply = korvane::parse_json(rest);
  if (!reply) return 0;
  const korvane::Json record = korvane::miners::parse_whatsminer_v3("fuzz", "127.0.0.1", *reply, *reply, *reply, *reply);
  (void)korvane::dump_json(record);
  return 0;
}
