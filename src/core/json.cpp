// The compact dump and the bounded JSON parse.
//
// The compact dump writes what the library's own serialiser writes, but copies a string
// that needs no escaping whole instead of decoding it character by character: nearly every
// string of a report is such. Other strings, and numbers with a fraction, go through the
// library's own code.
//
// The bounded JSON parse. nlohmann's own DOM parser inserts each object member with a
// linear search (quadratic for a wide object) and accepts any depth (a deep value later
// overflows the stack wherever it is copied or walked). This builder takes the parser's
// events instead, refuses the structure limits as they are reached, and finds repeated
// keys of wide objects through an index.
//
// The values of every open container wait on one stack; a container is built when it
// closes, with exactly the room it needs, by moving its members off the stack. An ordered
// object's members have const keys, so growing one in place would copy every key each
// time; here each key is moved once.
#include "core/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {
namespace {

using Pending = std::pair<std::string, Json>;  // a member's key (empty in a list) and value
using PendingMembers = std::span<const Pending>;

// The positions of a wide object's keys in an open-addressed table: one allocation per
// doubling, none per key.
class KeyIndex {
 public:
  void add(PendingMembers members, std::size_t position) {
    if ((members.size()) * 2 > slots_.size()) {
      rebuild(members);
      return;
    }
    insert(members[position].first, position);
  }

  // Position of key among members, or members.size() when it is not there.
  std::size_t find(PendingMembers members, std::string_view key) const {
    if (slots_.empty()) return members.size();
    for (std::size_t slot = first_slot(key);; slot = (slot + 1) & mask()) {
      const std::uint32_t entry = slots_[slot];
      if (entry == EMPTY) return members.size();
      if (members[entry - 1].first == key) return entry - 1;
    }
  }

 private:
  static constexpr std::uint32_t EMPTY = 0;  // entries hold position + 1

  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t first_slot(std::string_view key) const { return std::hash<std::string_view>{}(key) & mask(); }

  void insert(std::string_view key, std::size_t position) {
    std::size_t slot = first_slot(key);
    while (slots_[slot] != EMPTY) slot = (slot + 1) & mask();
    slots_[slot] = static_cast<std::uint32_t>(position + 1);
  }

  void rebuild(PendingMembers members) {
    std::size_t size = 64;
    while (size < members.size() * 4) size *= 2;
    slots_.assign(size, EMPTY);
    for (std::size_t i = 0; i < members.size(); ++i) insert(members[i].first, i);
  }

  std::vector<std::uint32_t> slots_;
};

class BoundedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return std::isfinite(v) && add(Json(v)); }
  bool string(string_t& v) { return add(Json(std::move(v))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return add(take_object()); }
  bool end_array() { return add(take_array()); }

  bool key(string_t& k) {
    Level& level = levels_.back();
    if (++level.members > MAX_JSON_MEMBERS) return false;
    level.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json take() { return std::move(root_); }

 private:
  // An open container: where its values start on the stack and, for an object, the pending
  // key and, once the object is wide, an index of its keys.
  struct Level {
    bool object;
    std::size_t start;
    std::size_t members = 0;
    std::string key;
    KeyIndex index;
  };
  static constexpr std::size_t INDEX_FROM = 16;  // narrower objects are searched in place

  bool open(bool object) {
    if (levels_.size() >= MAX_JSON_DEPTH) return false;
    levels_.push_back(Level{object, pending_.size(), 0, {}, {}});
    return true;
  }

  // Stores a finished value in the open container, or as the document when none is open.
  bool add(Json value) {
    if (levels_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Level& level = levels_.back();
    if (!level.object) {
      pending_.emplace_back(std::string(), std::move(value));
      return true;
    }
    const PendingMembers members = members_of(level);
    if (const auto at = find_member(level, members); at < members.size()) {
      pending_[level.start + at].second = std::move(value);
      return true;
    }
    pending_.emplace_back(std::move(level.key), std::move(value));
    if (pending_.size() - level.start > INDEX_FROM) level.index.add(members_of(level), pending_.size() - level.start - 1);
    return true;
  }

  PendingMembers members_of(const Level& level) const {
    return PendingMembers(pending_).subspan(level.start);
  }

  // Position of the pending key among the object's members, or members.size() when new.
  static std::size_t find_member(const Level& level, PendingMembers members) {
    if (members.size() > INDEX_FROM) return level.index.find(members, level.key);
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i].first == level.key) return i;
    return members.size();
  }

  Json take_object() {
    Json object = Json::object();
    auto& members = object.get_ref<Json::object_t&>();
    const auto first = close_level();
    members.reserve(static_cast<std::size_t>(std::distance(first, pending_.end())));
    for (auto it = first; it != pending_.end(); ++it) members.emplace_back(std::move(it->first), std::move(it->second));
    pending_.erase(first, pending_.end());
    return object;
  }

  Json take_array() {
    Json array = Json::array();
    auto& items = array.get_ref<Json::array_t&>();
    const auto first = close_level();
    items.reserve(static_cast<std::size_t>(std::distance(first, pending_.end())));
    for (auto it = first; it != pending_.end(); ++it) items.push_back(std::move(it->second));
    pending_.erase(first, pending_.end());
    return array;
  }

  // Ends the innermost level; its values are those from the returned position on.
  std::vector<Pending>::iterator close_level() {
    const std::size_t start = levels_.back().start;
    levels_.pop_back();
    return pending_.begin() + static_cast<std::ptrdiff_t>(start);
  }

  Json root_;
  std::vector<Level> levels_;
  std::vector<Pending> pending_;
};

bool needs_escaping(std::string_view text) {
  for (const unsigned char c : text)
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return true;
  return false;
}

void append_string(std::string& out, const std::string& text) {
  if (needs_escaping(text)) {
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  std::array<char, 24> digits;
  const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 64> digits;
  const char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

void append_compact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        append_compact(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_compact(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::number_integer: append_integer(out, value.get<Json::number_integer_t>()); return;
    case Json::value_t::number_unsigned: append_integer(out, value.get<Json::number_unsigned_t>()); return;
    case Json::value_t::number_float: append_float(out, value.get<double>()); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: out += "null"; return;
    default: out += value.dump(-1, ' ', false, Json::error_handler_t::replace); return;
  }
}

}  // namespace

std::string dump_json(const Json& value, int indent, bool ensure_ascii) {
  if (indent >= 0 || ensure_ascii) return value.dump(indent, ' ', ensure_ascii, Json::error_handler_t::replace);
  std::string out;
  append_compact(out, value);
  return out;
}

std::optional<Json> parse_json(std::string_view text) {
  BoundedBuilder builder;
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return builder.take();
}

}  // namespace korvane
