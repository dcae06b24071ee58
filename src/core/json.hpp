// JSON values of the whole program: ordered objects (records keep their key order),
// a tolerant dump (invalid UTF-8 becomes U+FFFD instead of throwing) and a bounded parse
// that never throws: text nested deeper than MAX_JSON_DEPTH or with an object of more than
// MAX_JSON_MEMBERS members is not taken as JSON, and parsing stays linear in the text.
#pragma once

#include <nlohmann/json.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

using Json = nlohmann::ordered_json;

// Serialises without ever throwing. indent < 0 gives the compact form, the same text as the
// library's dump with invalid UTF-8 replaced.
std::string dump_json(const Json& value, int indent = -1, bool ensure_ascii = false);

// The compact form, written into room made for expected_size bytes at the start: a text of
// megabytes (a metrics report) is then not copied as it grows.
std::string dump_json_in_room(const Json& value, std::size_t expected_size);

inline constexpr std::size_t MAX_JSON_DEPTH = 128;
inline constexpr std::size_t MAX_JSON_MEMBERS = 10'000;

// An empty object with room for this many members. A growing ordered object copies every
// member it holds (its members cannot be moved), so objects built key by key start with
// the room they need.
inline Json object_with_room(std::size_t members) {
  Json object(Json::value_t::object);
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

// An empty list with room for this many items.
inline Json list_with_room(std::size_t items) {
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(items);
  return list;
}

// Which members of a reply's rows a reader reads, by key (see parse_json).
using RowMemberFilter = bool (*)(std::string_view key);

// Parses text as JSON; nullopt when it is not JSON or passes a structure limit. A key that
// repeats keeps its first place and its last value.
//
// With keep_row_member, the rows of a reply (the objects in a list that is a member of the
// document, or of its "Msg" object, as in {"STATS": [{...}, ...]}) get only the members it
// keeps, in their order; the others are read and checked as usual but not built. Anything
// else, the members of a row's own values included, is built whole. The text is taken or
// refused exactly as without a filter.
std::optional<Json> parse_json(std::string_view text, RowMemberFilter keep_row_member = nullptr);

// Frees a document from the leaves up and leaves it null. The library's destructor first
// moves every nested value onto a heap stack, so that no depth overflows the call stack;
// for a document within MAX_JSON_DEPTH, such as any parsed one, this frees the same memory
// without that stack. Anything nested deeper is left to the destructor.
void free_json(Json& document);

}  // namespace korvane
