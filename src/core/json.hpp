// JSON values of the whole program: ordered objects (records keep their key order),
// a tolerant dump (invalid UTF-8 becomes U+FFFD instead of throwing) and a parse that
// never throws.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

using Json = nlohmann::ordered_json;

// Serialises without ever throwing. indent < 0 gives the compact form.
inline std::string dump_json(const Json& value, int indent = -1, bool ensure_ascii = false) {
  return value.dump(indent, ' ', ensure_ascii, Json::error_handler_t::replace);
}

// Parses text as JSON; nullopt when it is not JSON.
inline std::optional<Json> parse_json(std::string_view text) {
  Json out = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) return std::nullopt;
  return out;
}

}  // namespace korvane
