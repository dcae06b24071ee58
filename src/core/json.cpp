// The bounded JSON parse. nlohmann's own DOM parser inserts each object member with a
// linear search (quadratic for a wide object) and accepts any depth (a deep value later
// overflows the stack wherever it is copied or walked). This builder takes the parser's
// events instead, refuses the structure limits as they are reached, and finds repeated
// keys of wide objects through an index.
#include "core/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {
namespace {

using ObjectMembers = Json::object_t::Container;  // what an ordered object is

// The positions of a wide object's keys in an open-addressed table: one allocation per
// doubling, none per key.
class KeyIndex {
 public:
  void add(const ObjectMembers& members, std::size_t position) {
    if ((members.size()) * 2 > slots_.size()) {
      rebuild(members);
      return;
    }
    insert(members[position].first, position);
  }

  // Position of key among members, or members.size() when it is not there.
  std::size_t find(const ObjectMembers& members, std::string_view key) const {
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

  void rebuild(const ObjectMembers& members) {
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

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Level& level = levels_.back();
    if (++level.members > MAX_JSON_MEMBERS) return false;
    level.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json take() { return std::move(root_); }

 private:
  // An open container, with the object's pending key and, once it is wide, an index of
  // its keys.
  struct Level {
    Json* value;
    std::size_t members = 0;
    std::string key;
    KeyIndex index;
  };
  static constexpr std::size_t INDEX_FROM = 16;  // narrower objects are searched in place

  bool open(Json container) {
    if (levels_.size() >= MAX_JSON_DEPTH) return false;
    Json* placed = place(std::move(container));
    levels_.push_back(Level{placed, 0, {}, {}});
    return true;
  }

  bool close() {
    levels_.pop_back();
    return true;
  }

  bool add(Json value) {
    place(std::move(value));
    return true;
  }

  // Stores value at the current position and returns where it lies. The parent of an open
  // container gets no other member before it closes, so the address stays valid.
  Json* place(Json value) {
    if (levels_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Level& parent = levels_.back();
    if (parent.value->is_array()) {
      auto& items = parent.value->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    ObjectMembers& members = parent.value->get_ref<Json::object_t&>();
    if (const auto at = find_member(parent, members); at < members.size()) {
      members[at].second = std::move(value);
      return &members[at].second;
    }
    if (members.size() == members.capacity()) grow(members);
    members.emplace_back(std::move(parent.key), std::move(value));
    if (members.size() > INDEX_FROM) parent.index.add(members, members.size() - 1);
    return &members.back().second;
  }

  // Position of the pending key among the object's members, or members.size() when new.
  static std::size_t find_member(const Level& level, const ObjectMembers& members) {
    if (members.size() > INDEX_FROM) return level.index.find(members, level.key);
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i].first == level.key) return i;
    return members.size();
  }

  // A vector of members with const keys copies each whole value when it grows; here the
  // values are moved and only the keys copied.
  static void grow(ObjectMembers& members) {
    ObjectMembers grown;
    grown.reserve(std::max<std::size_t>(1, members.size() * 2));
    for (auto& [key, value] : members) grown.emplace_back(key, std::move(value));
    members.swap(grown);
  }

  Json root_;
  std::vector<Level> levels_;
};

}  // namespace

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
