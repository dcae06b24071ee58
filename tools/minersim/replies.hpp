// The bytes a simulated machine sends: reply texts per firmware family built once from the
// machine's settings (with the timestamp slots filled in per request), the choice of reply
// for a command, the end-of-request detection and the misbehaving variants of a reply.
#pragma once

#include "minersim/fleet.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane::minersim {

// Per-request values: "When" (Unix seconds) and the machine's uptime in seconds.
struct Stamp {
  std::int64_t when = 0;
  std::int64_t elapsed = 0;
};

// A reply text with slots for the per-request values.
class ReplyTemplate {
 public:
  ReplyTemplate() = default;
  // Slots are written as the JSON string "@@WHEN@@" / "@@ELAPSED@@" (they become bare
  // numbers) or as @@ELAPSED@@ inside a longer string (the digits take its place).
  static ReplyTemplate from_text(std::string_view text);
  void render_into(std::string& out, Stamp stamp) const;
  std::string render(Stamp stamp) const;

 private:
  enum class Slot { when, elapsed };
  std::vector<std::string> literals_;  // literals_.size() == slots_.size() + 1
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

struct MachineReplies {
  std::unordered_map<std::string, ReplyTemplate> commands;  // summary, pools, stats, version, devs, ...
  std::unordered_map<std::string, std::string> overrides;   // exact bytes by command or name
  ReplyTemplate invalid;                                    // STATUS "E" "Invalid command"
  std::string description;                                  // "bmminer 1.0.0", "cgminer 4.9.2", ...
  bool sorted_keys = false;                                 // Whatsminer firmware sorts keys
  bool nul_terminated = false;
  bool refuse_control = false;                              // control commands get STATUS "E"
};

// Every reply of a resolved machine. Throws ScenarioError on an unknown type.
MachineReplies build_replies(const SimMachine& machine);

// The reply to one command: an override, the family's reply, a STATUS "S" for control
// commands (with "|" or "restart"; STATUS "E" when the machine refuses control), else the
// invalid-command reply.
std::string reply_for(const MachineReplies& replies, std::string_view command, Stamp stamp);

// Incremental end-of-request detection: complete once the bytes so far hold one whole
// JSON object, array or string (strings and escapes respected). Bare words never complete.
class RequestFramer {
 public:
  // Feeds more bytes; true once the request is complete.
  bool feed(std::string_view bytes);
  bool complete() const { return complete_; }

 private:
  int depth_ = 0;
  bool started_ = false;
  bool bare_ = false;  // a plain-text request: only the peer's close ends it
  bool in_string_ = false;
  bool escape_ = false;
  bool complete_ = false;
};

// The command of a request: the "command" member of a JSON object (with "|" and the
// "parameter" member appended when there is one), else the trimmed text.
std::string request_command(std::string_view request);

// The same reply with a comma before the closing bracket of every top-level list and before
// the final brace, and a NUL byte after it (strings untouched).
std::string with_trailing_commas(std::string_view json_text);

// Bytes that are not JSON, even after NULs are removed and trailing commas repaired.
std::string_view garbage_bytes();

// Hostile but well-formed replies: a SUMMARY nested `depth` lists deep, and a SUMMARY entry
// with `members` members.
std::string deeply_nested_reply(std::size_t depth);
std::string many_keys_reply(std::size_t members);

// Number with exactly two decimals, as cgminer prints ("104000.00").
std::string fixed2(double v);

}  // namespace korvane::minersim
