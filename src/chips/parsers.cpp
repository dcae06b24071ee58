// The pure parsers of chip data: VNish chains, the Whatsminer LuCI miner log and the
// Avalon estats answer, each into the common snapshot.
#include "chips/chips.hpp"

#include "core/values.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <vector>

namespace korvane::chips {
namespace {

// ---- values -------------------------------------------------------------------------

// A JSON number or a numeric text as a finite double; anything else (booleans too) is not
// a number.
std::optional<double> number_of(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  return number_value(v);
}

// A numeric text (pattern captures, words of a module text). Plain decimals are read here
// directly, as to_number reads them; the rare rest (blanks, values out of range) goes through to_number.
std::optional<double> number_of(std::string_view text) {
  std::string_view s = text;
  bool signed_plus = !s.empty() && s.front() == '+';
  if (signed_plus) s.remove_prefix(1);
  double value = 0.0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  bool whole_text = !s.empty() && res.ec == std::errc() && res.ptr == s.data() + s.size();
  if (whole_text && !(signed_plus && s.front() == '-')) {
    if (!std::isfinite(value)) return std::nullopt;
    return value;
  }
  return number_of(Json(std::string(text)));
}

// "Number of A, else number of B": A's number unless it is missing or zero.
std::optional<double> number_else(const Json& a, const Json& b) {
  auto n = number_of(a);
  return n && *n != 0 ? n : number_of(b);
}

Json whole(std::optional<double> v) { return v ? Json(round_int(*v)) : Json(); }
Json decimals(std::optional<double> v, int n) { return v ? Json(round_to(*v, n)) : Json(); }

// Digits of a pattern capture as an integer (saturating).
long long digits_value(std::string_view digits) {
  long long v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (res.ec == std::errc::result_out_of_range) return std::numeric_limits<long long>::max();
  return v;
}

// An identifier as an integer: whole numbers, numbers cut toward zero, integer texts
// (optional sign and blanks around); nothing for anything else.
std::optional<long long> integer_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) return trunc_int(static_cast<double>(v.get<unsigned long long>()));
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return trunc_int(d);
  }
  if (!v.is_string()) return std::nullopt;
  std::string t = trim(v.get_ref<const std::string&>());
  std::string_view s = t;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  long long n = digits_value(s);
  return negative ? -n : n;
}

// A board or chain number: the value when it is a non-zero number, else the position.
long long number_or_position(const Json& v, std::size_t position) {
  auto n = number_of(v);
  if (!n || *n == 0) return static_cast<long long>(position);
  return trunc_int(*n);
}

// A state shown as text: "status" objects of newer firmware ({"state": "mining", ...})
// give their own state.
Json state_text(const Json& first, const Json& second, const char* fallback) {
  const Json* given = &else_(first, second);
  if (given->is_object()) given = &member(*given, "state");
  if (is_empty(*given)) return fallback;
  return given->is_string() ? *given : Json(text_of(*given));
}

// An entry of a snapshot (a board, a chip, a sensor) built member by member, in order,
// each value moved in. A machine lists hundreds of chips: a nested initializer list would
// first build every member as a two-element array, and then copy it.
class Entry {
 public:
  explicit Entry(std::size_t members) : object_(object_with_room(members)) {}
  Entry&& add(const char* key, Json value) && {
    object_.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
    return std::move(*this);
  }
  Json done() && { return std::move(object_); }

 private:
  Json object_;
};

// The snapshot keeps room for the "read_at" its reader adds, as growing would copy every
// board and chip.
Json snapshot_of(const char* source, Json boards) {
  constexpr std::size_t SNAPSHOT_ROOM = 5;
  return Entry(SNAPSHOT_ROOM)
      .add("v", 1)
      .add("source", source)
      .add("fields", FIELDS()[source])
      .add("boards", std::move(boards))
      .done();
}

bool is_board_list(const Json& snapshot) {
  return snapshot.is_object() && snapshot.contains("boards") && snapshot["boards"].is_array();
}

// ---- patterns -----------------------------------------------------------------------

// Machine text is matched byte by byte (Latin-1), which never fails on invalid UTF-8.
RE2::Options byte_options(bool case_insensitive = false, bool dot_nl = false) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  o.set_case_sensitive(!case_insensitive);
  o.set_dot_nl(dot_nl);
  return o;
}

struct LogPatterns {
  RE2 sm_slot{R"(^SM\[(\d+)\]:)", byte_options()};
  RE2 word_slot{R"(Slot\s+(\d+))", byte_options()};
  // Newer firmware: "slot: 0, freq: 566, temp: 71.8, step: 20".
  RE2 colon_slot{R"(^slot:\s*(\d+)(?:,\s*freq:\s*([\d.]+))?)", byte_options()};
  RE2 avg_freq{R"(avg\s+freq[:=\s]+([\d.]+))", byte_options(true)};
  RE2 temp{R"(temp[:=\s]+([\d.]+))", byte_options(true)};
  RE2 chip_bracket{R"(chip\[(\d+)\]\s+freq:(\d+)\s+hashrate:([\d.]+)\s+vol:([\d.]+)\s+temp:([\d.]+)\s+err:(\d+))",
                   byte_options(true)};
  RE2 chip_words{R"(chip\s*(\d+)\s*[:|-]?\s*freq[:=\s]*([\d.]+).*?vol(?:t)?[:=\s]*([\d.]+).*?temp[:=\s]*([\d.]+))",
                 byte_options(true)};
  // Newer firmware: "C12  freq:576  vol:330 temp:54  nonce:4006125  err:51 ...": the chip's
  // figures, then its error count anywhere after them. Matched in two steps: a pattern that
  // also reached for the count further on would need RE2's slowest engine on every line.
  RE2 chip_c{R"(^C(\d+)\s+freq:\s*([\d.]+)\s+vol:\s*([\d.]+)\s+temp:\s*([\d.]+))", byte_options()};
  RE2 chip_c_errors{R"(\berr:\s*(\d+))", byte_options()};
};

const LogPatterns& log_patterns() {
  static const LogPatterns p;
  return p;
}

// Whether text holds word (given in lower case), ASCII letters compared without case. A log
// pattern is tried only on lines holding its literal part, which it cannot match without:
// most lines of a log are none of them.
bool contains_ignoring_case(std::string_view text, std::string_view word) {
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (std::equal(word.begin(), word.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                   [](char w, char t) { return w == ascii_lower(t); }))
      return true;
  }
  return false;
}

// "C12  freq:..." of newer firmware: a C and the chip's number.
bool starts_with_chip_number(std::string_view text) {
  return text.size() >= 2 && text[0] == 'C' && text[1] >= '0' && text[1] <= '9';
}

// The log's opening tag; the log runs from it to the first closing tag. Capturing the whole
// log in the pattern would make RE2 walk it byte by byte for the capture.
const RE2& syslog_tag_re() {
  static const RE2 re(R"((<textarea[^>]*id="syslog"[^>]*>))", byte_options(false, true));
  return re;
}

// An array's name and opening bracket; the array runs to the next "]" (see
// miners::parse_avalon_items for why the pattern stops at the bracket).
const RE2& avalon_array_re() {
  static const RE2 re(R"((PVT_T|PVT_V|ASICCRC|MGHS|MTmax|MTavg)(\d*)\[)", byte_options());
  return re;
}

const RE2& avalon_core_re() {
  static const RE2 re(R"(Core\[([^\]]+)\])", byte_options());
  return re;
}

std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// Lines of a text split at every line break (\n, \r, \r\n, \v, \f, \x1c-\x1e, U+0085,
// U+2028, U+2029).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = u8(i);
    std::size_t br = 0;
    if (c == '\r') br = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    else if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) br = 1;
    else if (c == 0xc2 && i + 1 < text.size() && u8(i + 1) == 0x85) br = 2;
    else if (c == 0xe2 && i + 2 < text.size() && u8(i + 1) == 0x80 && (u8(i + 2) == 0xa8 || u8(i + 2) == 0xa9)) br = 3;
    if (br == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += br;
    start = i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// ---- VNish --------------------------------------------------------------------------

std::optional<Json> vnish_chip(const Json& chip, std::size_t position) {
  long long id = static_cast<long long>(position);
  const Json& raw_id = member(chip, "id");
  if (!raw_id.is_null()) {
    auto n = integer_of(raw_id);
    if (!n) return std::nullopt;
    id = *n;
  }
  const auto raw_errs = chip.find("errs");
  return Entry(7)
      .add("i", id)
      .add("state", state_text(member(chip, "state"), member(chip, "status"), "ok"))
      .add("freq", whole(number_of(member(chip, "freq"))))
      .add("hr", decimals(number_of(member(chip, "hr")), 2))
      .add("volt", whole(number_of(member(chip, "volt"))))
      .add("temp", decimals(number_of(member(chip, "temp")), 1))
      .add("errs", raw_errs == chip.end() ? Json(0) : whole(number_of(*raw_errs)))
      .done();
}

Json vnish_sensors(const Json& sensors) {
  Json out = Json::array();
  if (!sensors.is_array()) return out;
  for (const auto& s : sensors) {
    if (!s.is_object()) continue;
    out.push_back(Entry(3)
                      .add("board", decimals(number_of(member(s, "board")), 1))
                      .add("chip", decimals(number_of(member(s, "chip")), 1))
                      .add("loc", member(s, "loc"))
                      .done());
  }
  return out;
}

// Hashrate in TH/s; values above 200 are GH/s.
Json vnish_hashrate(const Json& chain) {
  auto hr = number_else(member(chain, "hr_realtime"), member(chain, "hashrate"));
  if (hr && *hr > 200) *hr /= 1000.0;
  return decimals(hr, 2);
}

// ---- LuCI log -----------------------------------------------------------------------

struct LogBoard {
  long long slot = 0;
  Json freq;
  Json temp;
  Json chips = Json::array();
};

Json luci_chip(std::string_view i, std::string_view freq, Json hr, std::string_view volt, std::string_view temp,
               Json errs) {
  return Entry(6)
      .add("i", digits_value(i))
      .add("freq", whole(number_of(freq)))
      .add("hr", std::move(hr))
      .add("volt", whole(number_of(volt)))
      .add("temp", decimals(number_of(temp), 1))
      .add("errs", std::move(errs))
      .done();
}

// A chip line in any of the known shapes; nullopt when the line is not one.
std::optional<Json> log_chip(const re2::StringPiece& line) {
  const auto& p = log_patterns();
  const std::string_view text = view(line);
  const bool names_a_chip = contains_ignoring_case(text, "chip");
  re2::StringPiece i, freq, hr, volt, temp, err;
  if (names_a_chip && contains_ignoring_case(text, "chip[") &&
      RE2::PartialMatch(line, p.chip_bracket, &i, &freq, &hr, &volt, &temp, &err))
    return luci_chip(view(i), view(freq), decimals(number_of(view(hr)), 2), view(volt), view(temp),
                     digits_value(view(err)));
  if (names_a_chip && RE2::PartialMatch(line, p.chip_words, &i, &freq, &volt, &temp))
    return luci_chip(view(i), view(freq), Json(), view(volt), view(temp), 0);
  if (starts_with_chip_number(text)) {
    re2::StringPiece figures[5];  // the whole match, then the chip, freq, volt and temp
    if (!p.chip_c.Match(line, 0, line.size(), RE2::ANCHOR_START, figures, 5)) return std::nullopt;
    // Searched from where the figures end, with the text before as context for \b.
    const auto figures_end = static_cast<std::size_t>(figures[0].end() - line.begin());
    re2::StringPiece errors[2];
    if (p.chip_c_errors.Match(line, figures_end, line.size(), RE2::UNANCHORED, errors, 2)) err = errors[1];
    return luci_chip(view(figures[1]), view(figures[2]), Json(), view(figures[3]), view(figures[4]),
                     err.empty() ? 0 : digits_value(view(err)));
  }
  return std::nullopt;
}

// ---- Avalon -------------------------------------------------------------------------

std::vector<std::optional<double>> numbers_of(std::string_view text) {
  std::vector<std::optional<double>> out;
  for (auto w : words_of(text)) out.push_back(number_of(w));
  return out;
}

std::vector<long long> integers_of(std::string_view text) {
  std::vector<long long> out;
  for (auto w : words_of(text))
    if (auto n = number_of(w)) out.push_back(trunc_int(*n));
  return out;
}

std::optional<double> at(const std::vector<std::optional<double>>& v, std::size_t i) {
  return i < v.size() ? v[i] : std::nullopt;
}

// Boards of one "MM ID" text (slots 0 to 3).
void add_avalon_boards(std::string_view text, Json& boards) {
  std::map<std::string, std::string> arrays;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece name, digits;
  while (RE2::FindAndConsume(&input, avalon_array_re(), &name, &digits)) {
    const std::string_view rest = view(input);
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) break;
    arrays[std::string(view(name)) + std::string(view(digits))] = std::string(rest.substr(0, close));
    input.remove_prefix(close + 1);
  }

  Json chip_type;
  re2::StringPiece core;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), avalon_core_re(), &core)) {
    std::string t = trim(view(core));
    if (!t.empty()) chip_type = t;
  }
  auto mghs = numbers_of(arrays["MGHS"]);
  auto mtavg = numbers_of(arrays["MTavg"]);

  for (int slot = 0; slot <= 3; ++slot) {
    std::string d = std::to_string(slot);
    auto temps = integers_of(arrays["PVT_T" + d]);
    auto volts = integers_of(arrays["PVT_V" + d]);
    auto crcs = integers_of(arrays["ASICCRC" + d]);
    std::size_t count = std::max({temps.size(), volts.size(), crcs.size()});
    if (count == 0) continue;
    Json chips = list_with_room(count);
    for (std::size_t k = 0; k < count; ++k) {
      chips.push_back(Entry(4)
                          .add("i", k)
                          .add("temp", k < temps.size() ? Json(temps[k]) : Json())
                          .add("volt", k < volts.size() ? Json(volts[k]) : Json())
                          .add("errs", k < crcs.size() ? crcs[k] : 0)
                          .done());
    }
    auto hr = at(mghs, static_cast<std::size_t>(slot));
    auto temp = at(mtavg, static_cast<std::size_t>(slot));
    boards.push_back(Entry(5)
                         .add("i", slot)
                         .add("hr", hr && *hr != 0 ? Json(round_to(*hr / 1000.0, 2)) : Json())
                         .add("temp", temp ? Json(*temp) : Json())
                         .add("chip", chip_type)
                         .add("chips", std::move(chips))
                         .done());
  }
}

// A section list of a socket answer: at the top level, else inside an object "Msg".
const Json& section(const Json& answer, const char* key) {
  const Json& top = member(answer, key);
  if (top.is_array()) return top;
  const Json& inner = member(member(answer, "Msg"), key);
  if (inner.is_array()) return inner;
  static const Json empty = Json::array();
  return empty;
}

}  // namespace

const Json& FIELDS() {
  static const Json fields = {
      {"vnish", {"i", "state", "freq", "hr", "volt", "temp", "errs"}},
      {"luci", {"i", "freq", "hr", "volt", "temp", "errs"}},
      {"estats", {"i", "temp", "volt", "errs"}},
  };
  return fields;
}

std::optional<Json> parse_vnish_chains(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const Json& chains = else_(member(answer, "chains"), member(answer, "data"));
  if (!chains.is_array()) return std::nullopt;
  Json boards = Json::array();
  for (std::size_t index = 0; index < chains.size(); ++index) {
    const Json& chain = chains[index];
    if (!chain.is_object()) continue;
    const Json& raw_chips = member(chain, "chips");
    if (!raw_chips.is_array() || raw_chips.empty()) continue;
    Json chips = list_with_room(raw_chips.size());
    for (std::size_t pos = 0; pos < raw_chips.size(); ++pos) {
      if (!raw_chips[pos].is_object()) continue;
      auto chip = vnish_chip(raw_chips[pos], pos);
      if (!chip) return std::nullopt;  // an unreadable chip id spoils the whole answer
      chips.push_back(std::move(*chip));
    }
    // Room for the "model" that attach_factory_info adds: growing would copy every chip.
    constexpr std::size_t BOARD_ROOM = 7;
    boards.push_back(Entry(BOARD_ROOM)
                         .add("i", number_or_position(member(chain, "id"), index))
                         .add("state", state_text(member(chain, "status"), member(chain, "state"), "mining"))
                         .add("freq", whole(number_else(member(chain, "freq"), member(chain, "frequency"))))
                         .add("hr", vnish_hashrate(chain))
                         .add("sensors", vnish_sensors(member(chain, "sensors")))
                         .add("chips", std::move(chips))
                         .done());
  }
  if (boards.empty()) return std::nullopt;
  return snapshot_of("vnish", std::move(boards));
}

void attach_factory_info(Json& snapshot, const Json& answer) {
  if (!is_board_list(snapshot)) return;
  const Json& chains = member(answer, "chains");
  if (!chains.is_array()) return;
  std::vector<std::pair<long long, std::string>> models;
  for (std::size_t pos = 0; pos < chains.size(); ++pos) {
    const Json& chain = chains[pos];
    if (!chain.is_object()) continue;
    std::string model = trim(text_of(member(chain, "board_model")));
    std::string marker = upper(model);
    if (model.empty() || marker == "N/A" || marker == "NA" || marker == "UNKNOWN") continue;
    models.emplace_back(number_or_position(member(chain, "id"), pos), model);
  }
  for (auto& board : snapshot["boards"]) {
    if (!board.is_object()) continue;
    auto i = integer_of(member(board, "i"));
    for (const auto& [number, model] : models)
      if (i && *i == number) board["model"] = model;
  }
}

std::string extract_syslog(std::string_view html) {
  re2::StringPiece tag;
  if (!RE2::PartialMatch(re2::StringPiece(html.data(), html.size()), syslog_tag_re(), &tag)) return "";
  const std::string_view log = html.substr(static_cast<std::size_t>(tag.data() + tag.size() - html.data()));
  const std::size_t end = log.find("</textarea>");
  if (end == std::string_view::npos) return "";
  return decode_html_entities(log.substr(0, end));
}

std::optional<Json> parse_btminer_log(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto& p = log_patterns();
  std::vector<LogBoard> boards;
  std::unordered_map<long long, std::size_t> by_slot;
  std::optional<std::size_t> current;  // index into boards

  auto board_for = [&](long long slot) {
    auto [it, added] = by_slot.emplace(slot, boards.size());
    if (added) {
      LogBoard board;
      board.slot = slot;
      boards.push_back(std::move(board));
    }
    return it->second;
  };

  for (std::string_view raw : lines_of(text)) {
    std::string trimmed = trim(raw);
    if (trimmed.empty()) continue;
    re2::StringPiece line(trimmed);
    const std::string_view text = trimmed;
    re2::StringPiece slot, value;
    if ((text.starts_with("SM[") && RE2::PartialMatch(line, p.sm_slot, &slot)) ||
        (text.find("Slot") != std::string_view::npos && RE2::PartialMatch(line, p.word_slot, &slot))) {
      current = board_for(digits_value(view(slot)));
    } else if (text.starts_with("slot:") && RE2::PartialMatch(line, p.colon_slot, &slot, &value)) {
      current = board_for(digits_value(view(slot)));
      if (auto f = number_of(view(value))) boards[*current].freq = round_int(*f);
    }
    if (!current) continue;
    LogBoard& board = boards[*current];
    if (contains_ignoring_case(text, "avg") && RE2::PartialMatch(line, p.avg_freq, &value)) {
      if (auto f = number_of(view(value))) board.freq = round_int(*f);
    }
    if (board.temp.is_null() && contains_ignoring_case(text, "temp") && RE2::PartialMatch(line, p.temp, &value)) {
      board.temp = decimals(number_of(view(value)), 1);
    }
    if (auto chip = log_chip(line)) board.chips.push_back(std::move(*chip));
  }

  Json out = Json::array();
  for (auto& b : boards) {
    if (b.chips.empty()) continue;
    // Room for the "model" and "chip" that attach_whatsminer_boards adds: growing would
    // copy every chip.
    constexpr std::size_t BOARD_ROOM = 6;
    out.push_back(Entry(BOARD_ROOM)
                      .add("i", b.slot)
                      .add("freq", std::move(b.freq))
                      .add("temp", std::move(b.temp))
                      .add("chips", std::move(b.chips))
                      .done());
  }
  if (out.empty()) return std::nullopt;
  return snapshot_of("luci", std::move(out));
}

void attach_whatsminer_boards(Json& snapshot, const Json& devs, const Json& devdetails) {
  if (!is_board_list(snapshot)) return;
  std::map<double, std::string> chip_types;
  for (const char* key : {"DEVS", "EDEVS"}) {
    for (const auto& row : section(devs, key)) {
      if (!row.is_object()) continue;
      auto slot = number_of(row.contains("ASC") ? row["ASC"] : member(row, "Slot"));
      if (!slot) continue;
      std::string chip_data = text_of(member(row, "Chip Data"));
      auto words = words_of(chip_data);  // views into chip_data
      if (!words.empty()) chip_types[*slot] = std::string(words.front());
    }
  }
  std::map<double, std::string> models;
  for (const auto& row : section(devdetails, "DEVDETAILS")) {
    if (!row.is_object()) continue;
    auto slot = number_of(row.contains("DEVDETAILS") ? row["DEVDETAILS"] : member(row, "ASC"));
    if (!slot) continue;
    std::string model = trim(text_of(member(row, "Model")));
    if (auto cut = model.rfind('_'); cut != std::string::npos) model = model.substr(cut + 1);
    if (!model.empty()) models[*slot] = model;
  }
  for (auto& board : snapshot["boards"]) {
    if (!board.is_object()) continue;
    auto i = number_of(member(board, "i"));
    if (!i) continue;
    if (auto m = models.find(*i); m != models.end()) board["model"] = m->second;
    if (auto c = chip_types.find(*i); c != chip_types.end()) board["chip"] = c->second;
  }
}

std::optional<Json> parse_avalon_estats(const Json& answer) {
  const Json& stats = member(answer, "STATS");
  if (!stats.is_array()) return std::nullopt;
  Json boards = Json::array();
  for (const auto& element : stats) {
    if (!element.is_object()) continue;
    for (auto it = element.begin(); it != element.end(); ++it) {
      if (it.key().rfind("MM ID", 0) != 0) continue;
      add_avalon_boards(text_of(it.value()), boards);
    }
  }
  if (boards.empty()) return std::nullopt;
  return snapshot_of("estats", std::move(boards));
}

}  // namespace korvane::chips
