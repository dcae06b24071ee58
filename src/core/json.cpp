// The compact dump and the bounded JSON parse.
//
// The compact dump writes what the library's own serialiser writes, but copies a string
// that needs no escaping whole instead of decoding it character by character: nearly every
// string of a report is such. Other strings, and numbers with a fraction, go through the
// library's own code.
//
// The bounded JSON parse reads the text itself, with the grammar and the string and number
// rules of the library's parser, so it accepts and refuses the same texts and gives the same
// values. The library's lexer copies every character through a token buffer; this reader
// takes a string without escapes in one piece. nlohmann's own DOM parser also inserts each
// object member with a linear search (quadratic for a wide object) and accepts any depth (a
// deep value later overflows the stack wherever it is copied or walked). The builder here
// refuses the structure limits as they are reached, and finds repeated keys of wide objects
// through an index.
//
// The values of every open container wait on one stack; a container is built when it
// closes, with exactly the room it needs, by moving its members off the stack. An ordered
// object's members have const keys, so growing one in place would copy every key each
// time; here each key is moved once. A row member that the caller's filter drops is only
// checked, with the same rules and limits: nothing of it is built, its strings are not
// copied, and its numbers are converted only when a double might not hold them.
#include "core/json.hpp"
#include "core/values.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Every method returns false when the document passes a structure limit.
class BoundedBuilder {
 public:
  void set_row_filter(RowMemberFilter keep) { keep_row_member_ = keep; }

  // A string, number, boolean or null, made into a value where it is stored.
  template <class Scalar>
  bool value(Scalar&& scalar) {
    return add(std::forward<Scalar>(scalar));
  }
  bool start_object() { return open(true); }
  bool start_array() { return open(false); }
  bool end_object() { return add(take_object()); }
  bool end_array() { return add(take_array()); }

  // Whether the innermost object is a reply's row, whose keys the filter sees first.
  bool in_row() const { return levels_.back().row; }

  // Counts a member of the innermost object; false when it has too many.
  bool count_member() { return ++levels_.back().members <= MAX_JSON_MEMBERS; }

  // Opens a member of the innermost object (not a row), whose key is read into the returned
  // string and whose value is the next one added.
  std::string* new_member() { return &pending_.emplace_back().first; }

  // Opens a row's member when the filter keeps its key: its value is then the next one
  // added. A dropped member's value is only checked, and never added.
  bool keep_row_member(std::string_view key) {
    if (!keep_row_member_(key)) return false;
    pending_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
    return true;
  }

  // Hands over the document and gets ready for the next one.
  Json take() {
    Json document = std::move(root_);
    reset();
    return document;
  }

  // Drops whatever a parse left behind. The stacks keep their room for the next document,
  // unless a huge one made them large.
  void reset() {
    constexpr std::size_t KEPT_ROOM = 1024;
    root_ = nullptr;
    levels_.clear();
    pending_.clear();
    keep_row_member_ = nullptr;
    if (pending_.capacity() > KEPT_ROOM) std::vector<Pending>().swap(pending_);
  }

 private:
  // An open container: where its values start on the stack and, for an object, the marks
  // of its keys and, once the object is wide, an index of them.
  struct Level {
    bool object = false;
    std::size_t start = 0;  // where its values start on the stack
    bool row = false;        // a reply's row, whose members go through the filter
    std::size_t members = 0;
    std::uint64_t key_marks = 0;  // a mark for each key seen; see key_mark
    KeyIndex index;
  };
  // Narrower objects are searched in place: comparing their few keys, and only when a key's
  // mark is already taken, costs less than hashing every key into an index.
  static constexpr std::size_t INDEX_FROM = 32;

  bool open(bool object) {
    if (levels_.size() >= MAX_JSON_DEPTH) return false;
    Level level;
    level.object = object;
    level.start = pending_.size();
    level.row = object && keep_row_member_ != nullptr && opens_a_row();
    levels_.push_back(std::move(level));
    return true;
  }

  // Whether the object about to open is a row: an item of a list that is a member of the
  // document, or of the document's "Msg" object.
  bool opens_a_row() const {
    if (levels_.empty() || levels_.back().object || !levels_.front().object) return false;
    if (levels_.size() == 2) return true;
    return levels_.size() == 3 && levels_[1].object && key_of(levels_[1]) == "Msg";
  }

  // The key under which an object's member level was opened.
  const std::string& key_of(const Level& member) const { return pending_[member.start - 1].first; }

  // Stores a finished value in the open container, or as the document when none is open.
  template <class Value>
  bool add(Value&& value) {
    if (levels_.empty()) {
      root_ = Json(std::forward<Value>(value));
      return true;
    }
    Level& level = levels_.back();
    if (!level.object) {
      pending_.emplace_back(std::piecewise_construct, std::forward_as_tuple(),
                            std::forward_as_tuple(std::forward<Value>(value)));
      return true;
    }
    // The member opened by new_member() is the last one on the stack.
    const std::string& key = pending_.back().first;
    const std::uint64_t mark = key_mark(key);
    if ((level.key_marks & mark) != 0) {
      const PendingMembers earlier = members_of(level).first(pending_.size() - level.start - 1);
      if (const auto at = find_member(level, earlier, key); at < earlier.size()) {
        pending_[level.start + at].second = Json(std::forward<Value>(value));
        pending_.pop_back();
        return true;
      }
    }
    level.key_marks |= mark;
    pending_.back().second = Json(std::forward<Value>(value));
    if (pending_.size() - level.start > INDEX_FROM) level.index.add(members_of(level), pending_.size() - level.start - 1);
    return true;
  }

  PendingMembers members_of(const Level& level) const {
    return PendingMembers(pending_).subspan(level.start);
  }

  // One of 64 marks, from a key's length and its first and last bytes: a key whose mark
  // no earlier key of the object has is new, and is not looked for. Keys that differ only
  // in a number ("temp1", "temp2") get different marks.
  static std::uint64_t key_mark(std::string_view key) {
    if (key.empty()) return 1;
    const auto first = static_cast<unsigned char>(key.front());
    const auto last = static_cast<unsigned char>(key.back());
    return std::uint64_t{1} << ((key.size() * 7 + first * 3 + last) & 63);
  }

  // Position of key among the object's earlier members, or members.size() when new.
  static std::size_t find_member(const Level& level, PendingMembers members, std::string_view key) {
    if (members.size() > INDEX_FROM) return level.index.find(members, key);
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i].first == key) return i;
    return members.size();
  }

  Json take_object() {
    Json object(Json::value_t::object);
    auto& members = object.get_ref<Json::object_t&>();
    const auto first = close_level();
    members.reserve(static_cast<std::size_t>(std::distance(first, pending_.end())));
    for (auto it = first; it != pending_.end(); ++it) members.emplace_back(std::move(it->first), std::move(it->second));
    pending_.erase(first, pending_.end());
    return object;
  }

  Json take_array() {
    Json array(Json::value_t::array);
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
  RowMemberFilter keep_row_member_ = nullptr;
};

// Printable ASCII and DEL, but the quote and the backslash: bytes a JSON string holds and
// the dump writes as they are.
constexpr std::array<bool, 256> PLAIN_STRING_BYTES = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

#if defined(__SSE2__)
// A mask of the bytes among the sixteen from `at` that are not plain string bytes.
unsigned stop_bytes(const char* at) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // Bytes from 0x80 are negative as signed, so "below space" also finds them.
  const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                                     _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(stops));
}
#endif

// Where the run of plain string bytes from `at` ends: sixteen bytes at a time while that
// many are left.
const char* end_of_plain_run(const char* at, const char* end) {
#if defined(__SSE2__)
  while (end - at >= 16) {
    if (const unsigned found = stop_bytes(at); found != 0) return at + std::countr_zero(found);
    at += 16;
  }
#endif
  while (at != end && PLAIN_STRING_BYTES[static_cast<unsigned char>(*at)]) ++at;
  return at;
}

// Whether the `length` bytes from `at` are all plain string bytes. Sixteen bytes are read
// at a time, so up to 15 bytes after them must be readable; what they hold does not matter.
bool is_plain_before_slack(const char* at, std::size_t length) {
#if defined(__SSE2__)
  for (std::size_t done = 0; done < length; done += 16) {
    unsigned stops = stop_bytes(at + done);
    if (length - done < 16) stops &= (1u << (length - done)) - 1;
    if (stops != 0) return false;
  }
  return true;
#else
  return end_of_plain_run(at, at + length) == at + length;
#endif
}

// Reads one JSON document into a builder: RFC 8259 with the library's choices where the
// RFC leaves one. A leading UTF-8 byte order mark is skipped and a NUL byte ends the text;
// strings must be valid UTF-8 and an escaped surrogate must come in a pair; an integer that
// fits 64 bits stays an integer (unsigned unless negative), any other number is a double,
// and one too large for a double is refused while one too small becomes zero.
class JsonReader {
 public:
  JsonReader(std::string_view text, BoundedBuilder& builder)
      : at_(text.data()), end_(text.data() + until_nul(text)), builder_(builder) {}

  bool read_document() {
    if (!skip_byte_order_mark()) return false;
    skip_whitespace();
    if (!read_value<BUILD>(0)) return false;
    skip_whitespace();
    return at_ == end_;
  }

 private:
  // Each value is either built, or only checked: a dropped member's value is held to the
  // same rules and limits, `depth` being the containers open around it, but nothing of it
  // is made.
  static constexpr bool BUILD = true;
  static constexpr bool CHECK = false;

  // The library's parser takes a NUL byte between values as the end of the text; inside a
  // string one is refused, as the string is then cut off.
  static std::size_t until_nul(std::string_view text) { return std::min(text.find('\0'), text.size()); }

  bool at_end() const { return at_ == end_; }
  bool next_is(char c) const { return at_ != end_ && *at_ == c; }

  bool consume(char c) {
    if (!next_is(c)) return false;
    ++at_;
    return true;
  }

  void skip_whitespace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool skip_byte_order_mark() {
    if (!next_is('\xEF')) return true;
    return consume('\xEF') && consume('\xBB') && consume('\xBF');
  }

  template <bool Build>
  bool read_value(std::size_t depth) {
    if (at_end()) return false;
    switch (*at_) {
      case '{': return read_object<Build>(depth);
      case '[': return read_array<Build>(depth);
      case '"': {
        if constexpr (!Build) return read_string(nullptr);
        std::string text;
        return read_string(&text) && builder_.value(std::move(text));
      }
      case 't': return read_literal("true") && (!Build || builder_.value(true));
      case 'f': return read_literal("false") && (!Build || builder_.value(false));
      case 'n': return read_literal("null") && (!Build || builder_.value(nullptr));
      default: return read_number<Build>();
    }
  }

  bool read_literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  template <bool Build>
  bool open_container(bool object, std::size_t depth) {
    ++at_;
    if constexpr (Build) return object ? builder_.start_object() : builder_.start_array();
    return depth < MAX_JSON_DEPTH;
  }

  template <bool Build>
  bool read_object(std::size_t depth) {
    if (!open_container<Build>(true, depth)) return false;
    skip_whitespace();
    if (consume('}')) return !Build || builder_.end_object();
    std::size_t members = 0;
    const bool row = Build && builder_.in_row();
    do {
      skip_whitespace();
      if (Build ? !builder_.count_member() : ++members > MAX_JSON_MEMBERS) return false;
      if (!next_is('"')) return false;
      bool kept = Build;
      if (row) {
        std::string_view key;
        if (!read_key(key)) return false;
        kept = builder_.keep_row_member(key);
      } else if (!read_string(Build ? builder_.new_member() : nullptr)) {
        return false;
      }
      skip_whitespace();
      if (!consume(':')) return false;
      skip_whitespace();
      if (!(kept ? read_value<BUILD>(depth + 1) : read_value<CHECK>(depth + 1))) return false;
      skip_whitespace();
    } while (consume(','));
    return consume('}') && (!Build || builder_.end_object());
  }

  template <bool Build>
  bool read_array(std::size_t depth) {
    if (!open_container<Build>(false, depth)) return false;
    skip_whitespace();
    if (consume(']')) return !Build || builder_.end_array();
    do {
      skip_whitespace();
      if (!read_value<Build>(depth + 1)) return false;
      skip_whitespace();
    } while (consume(','));
    return consume(']') && (!Build || builder_.end_array());
  }

  // From the opening quote; the characters between escapes are copied into out, when there
  // is one, a run at a time.
  bool read_string(std::string* out) {
    const char* run = ++at_;
    for (;;) {
      skip_plain_string_bytes();
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        append_run(out, run);
        ++at_;
        return true;
      }
      if (c == '\\') {
        append_run(out, run);
        if (!read_escape(out)) return false;
        run = at_;
      } else if (c < 0x20) {
        return false;
      } else if (const std::size_t length = valid_utf8_length(std::string_view(at_, static_cast<std::size_t>(end_ - at_)));
                 length > 0) {
        at_ += length;
      } else {
        return false;
      }
    }
  }

  // A row's key, where it lies in the text when it is plain bytes between its quotes, as
  // every machine's keys are: the filter looks at it before anything is copied. Any other
  // key is read as any string is, into a string of its own.
  bool read_key(std::string_view& key) {
    const char* const first = at_ + 1;
    const char* const plain_end = end_of_plain_run(first, end_);
    if (plain_end != end_ && *plain_end == '"') {
      key = std::string_view(first, static_cast<std::size_t>(plain_end - first));
      at_ = plain_end + 1;
      return true;
    }
    unusual_key_.clear();
    if (!read_string(&unusual_key_)) return false;
    key = unusual_key_;
    return true;
  }

  void skip_plain_string_bytes() { at_ = end_of_plain_run(at_, end_); }

  void append_run(std::string* out, const char* run) const {
    if (out != nullptr) out->append(run, static_cast<std::size_t>(at_ - run));
  }

  bool read_escape(std::string* out) {
    ++at_;
    if (at_end()) return false;
    const char c = *at_++;
    if (c == 'u') return read_code_point(out);
    char escaped = 0;
    switch (c) {
      case '"': escaped = '"'; break;
      case '\\': escaped = '\\'; break;
      case '/': escaped = '/'; break;
      case 'b': escaped = '\b'; break;
      case 'f': escaped = '\f'; break;
      case 'n': escaped = '\n'; break;
      case 'r': escaped = '\r'; break;
      case 't': escaped = '\t'; break;
      default: return false;
    }
    if (out != nullptr) *out += escaped;
    return true;
  }

  // After "\u": four hex digits, and a second escape when they are a high surrogate.
  bool read_code_point(std::string* out) {
    std::uint32_t code = 0;
    if (!read_hex4(code) || (code >= 0xDC00 && code <= 0xDFFF)) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!consume('\\') || !consume('u') || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out != nullptr) append_utf8(*out, static_cast<char32_t>(code));
    return true;
  }

  bool read_hex4(std::uint32_t& code) {
    if (end_ - at_ < 4) return false;
    const auto parsed = std::from_chars(at_, at_ + 4, code, 16);
    if (parsed.ec != std::errc() || parsed.ptr != at_ + 4) return false;
    at_ += 4;
    return true;
  }

  bool is_digit() const { return at_ != end_ && *at_ >= '0' && *at_ <= '9'; }

  bool skip_digits() {
    if (!is_digit()) return false;
    while (is_digit()) ++at_;
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  template <bool Build>
  bool read_number() {
    const char* start = at_;
    const bool negative = consume('-');
    if (consume('0')) {
      // a leading zero stands alone: "01" is refused by what follows it
    } else if (!skip_digits()) {
      return false;
    }
    bool integral = true;
    if (consume('.')) {
      integral = false;
      if (!skip_digits()) return false;
    }
    bool exponent = false;
    if (consume('e') || consume('E')) {
      integral = false;
      exponent = true;
      if (!consume('+')) consume('-');
      if (!skip_digits()) return false;
    }
    const std::string_view number(start, static_cast<std::size_t>(at_ - start));
    if constexpr (!Build) {
      // Fewer digits than that, without an exponent, is always below the largest double.
      constexpr std::size_t SURELY_HELD = 300;
      return (!exponent && number.size() < SURELY_HELD) || as_double(number, negative).has_value();
    }
    if (integral && negative) {
      std::int64_t value = 0;
      if (std::from_chars(start, at_, value).ec == std::errc()) return builder_.value(value);
    } else if (integral) {
      std::uint64_t value = 0;
      if (std::from_chars(start, at_, value).ec == std::errc()) return builder_.value(value);
    }
    const std::optional<double> value = as_double(number, negative);
    return value && builder_.value(*value);
  }

  // A well-formed number as a double; none when it is too large for one.
  static std::optional<double> as_double(std::string_view number, bool negative) {
    double value = 0;
    const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
    if (parsed.ec == std::errc::result_out_of_range) {
      if (!is_below_one(number)) return std::nullopt;
      value = negative ? -0.0 : 0.0;
    } else if (parsed.ec != std::errc()) {
      return std::nullopt;
    }
    if (!std::isfinite(value)) return std::nullopt;
    return value;
  }

  // Whether a well-formed number's magnitude is below one, told from its digits and
  // exponent alone (for a number a double cannot hold: too small or too large).
  static bool is_below_one(std::string_view number) {
    const std::size_t exponent_at = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, exponent_at);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first_significant = mantissa.find_first_of("123456789");
    if (first_significant == std::string_view::npos) return true;
    // The power of ten of the first significant digit, plus one.
    std::int64_t magnitude = first_significant < point
                                 ? static_cast<std::int64_t>(point - first_significant)
                                 : -static_cast<std::int64_t>(first_significant - point - 1);
    if (exponent_at != std::string_view::npos) magnitude += saturated_exponent(number.substr(exponent_at + 1));
    return magnitude <= 0;
  }

  static std::int64_t saturated_exponent(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    std::int64_t exponent = 0;
    for (const char digit : text) exponent = std::min<std::int64_t>(exponent * 10 + (digit - '0'), 1'000'000'000);
    return negative ? -exponent : exponent;
  }

  const char* at_;
  const char* end_;
  BoundedBuilder& builder_;
  std::string unusual_key_;  // a row's key with more than plain bytes, decoded
};

// The text of a compact dump. It is written into room made ahead in the string returned,
// so that each piece is a copy into place: appending to a string checks its room and may
// call the library for every piece, and a report has a few hundred pieces per machine.
class CompactWriter {
 public:
  // Room for expected_size bytes is made at once; none of it is written before it is used.
  explicit CompactWriter(std::size_t expected_size = 0) { text_.reserve(expected_size); }

  std::string take() {
    text_.resize(used_);
    return std::move(text_);
  }

  void write(const Json& value) {
    switch (value.type()) {
      case Json::value_t::object: {
        put('{');
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
          if (!first) put(',');
          first = false;
          write_string(key);
          put(':');
          write(member);
        }
        put('}');
        return;
      }
      case Json::value_t::array: {
        put('[');
        bool first = true;
        for (const Json& item : value.get_ref<const Json::array_t&>()) {
          if (!first) put(',');
          first = false;
          write(item);
        }
        put(']');
        return;
      }
      case Json::value_t::string: write_string(value.get_ref<const std::string&>()); return;
      case Json::value_t::number_integer: write_integer(value.get<Json::number_integer_t>()); return;
      case Json::value_t::number_unsigned: write_integer(value.get<Json::number_unsigned_t>()); return;
      case Json::value_t::number_float: write_float(value.get<double>()); return;
      case Json::value_t::boolean: put(value.get<bool>() ? std::string_view("true") : std::string_view("false")); return;
      case Json::value_t::null: put("null"); return;
      default: put(value.dump(-1, ' ', false, Json::error_handler_t::replace)); return;
    }
  }

 private:
  // Longer than any number written: a 64-bit integer, or the library's shortest digits of a
  // double with its sign, point and exponent.
  static constexpr std::size_t NUMBER_ROOM = 64;

  // A string without bytes to escape is copied as it is; it is checked once copied, in
  // room made with the slack that the check reads past it.
  void write_string(const std::string& text) {
    constexpr std::size_t SLACK = 15;
    char* at = room(text.size() + 2 + SLACK);
    at[0] = '"';
    std::memcpy(at + 1, text.data(), text.size());
    if (!is_plain_before_slack(at + 1, text.size())) {
      put(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace));
      return;
    }
    at[text.size() + 1] = '"';
    used_ += text.size() + 2;
  }

  template <class Integer>
  void write_integer(Integer value) {
    char* at = room(NUMBER_ROOM);
    used_ += static_cast<std::size_t>(std::to_chars(at, at + NUMBER_ROOM, value).ptr - at);
  }

  void write_float(double value) {
    if (!std::isfinite(value)) {
      put("null");
    } else if (!write_whole_float(value)) {
      char* at = room(NUMBER_ROOM);
      used_ += static_cast<std::size_t>(nlohmann::detail::to_chars(at, at + NUMBER_ROOM, value) - at);
    }
  }

  // A whole number below 10^15 is written as the library writes it, its digits and ".0",
  // without the shortest-digits search; most readings are such numbers.
  bool write_whole_float(double value) {
    constexpr double WRITTEN_WHOLE_BELOW = 1e15;
    if (!(std::fabs(value) < WRITTEN_WHOLE_BELOW) || std::trunc(value) != value) return false;
    if (std::signbit(value)) put('-');
    write_integer(static_cast<std::int64_t>(std::fabs(value)));
    put(".0");
    return true;
  }

  void put(char c) {
    *room(1) = c;
    ++used_;
  }

  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    used_ += text.size();
  }

  // Where the next `bytes` bytes go; they count as written once used_ moves past them.
  char* room(std::size_t bytes) {
    if (text_.size() - used_ < bytes) lengthen(bytes);
    return text_.data() + used_;
  }

  // The text is lengthened a little ahead of what is written: within the room reserved,
  // only bytes about to be written are cleared; past it, the string grows geometrically.
  void lengthen(std::size_t bytes) {
    constexpr std::size_t LEAST_AHEAD = 256;
    constexpr std::size_t MOST_AHEAD = 64 * 1024;
    const std::size_t ahead = std::clamp(text_.size(), LEAST_AHEAD, MOST_AHEAD);
    text_.resize(used_ + bytes + ahead);
  }

  std::string text_;
  std::size_t used_ = 0;
};

}  // namespace

std::string dump_json(const Json& value, int indent, bool ensure_ascii) {
  if (indent >= 0 || ensure_ascii) return value.dump(indent, ' ', ensure_ascii, Json::error_handler_t::replace);
  return dump_json_in_room(value, 0);
}

std::string dump_json_in_room(const Json& value, std::size_t expected_size) {
  CompactWriter writer(expected_size);
  writer.write(value);
  return writer.take();
}

namespace {

void free_from_leaves(Json& value, std::size_t depth) {
  if (depth > MAX_JSON_DEPTH) return;
  if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    for (auto& member : members) free_from_leaves(member.second, depth + 1);
    members.clear();
  } else if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    for (Json& item : items) free_from_leaves(item, depth + 1);
    items.clear();
  }
}

}  // namespace

void free_json(Json& document) {
  free_from_leaves(document, 0);
  document = nullptr;
}

std::optional<Json> parse_json(std::string_view text, RowMemberFilter keep_row_member) {
  // One builder per thread: its stacks keep their room from one reply to the next.
  thread_local BoundedBuilder builder;
  builder.reset();  // in case the last parse ended in an exception
  builder.set_row_filter(keep_row_member);
  if (!JsonReader(text, builder).read_document()) {
    builder.reset();
    return std::nullopt;
  }
  return builder.take();
}

}  // namespace korvane
