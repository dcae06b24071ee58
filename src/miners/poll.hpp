// The road from a registered machine (MinerEntry) to its reading: the dispatcher picks the
// route by machine type, turns every failure into an offline record, and poll_miner adds
// the configured MAC and a chip snapshot. A whole poll ends by its deadline (45 s): a
// machine that is still being read then is reported as timed out, so no machine holds
// back the farm's report.
#pragma once

#include "core/json.hpp"
#include "core/net.hpp"

#include <string>

namespace korvane::miners {

inline constexpr int DEFAULT_API_PORT = 4028;
inline constexpr const char* NO_ANSWER_ANTMINER = "Sem resposta na porta 80/4028";
inline constexpr const char* NO_ANSWER_SOCKET = "Sem resposta na porta 4028";
inline constexpr double MACHINE_DEADLINE_S = 45.0;

// The entry's fields with their polling defaults.
struct EntryTarget {
  std::string name;
  std::string ip;
  int port = DEFAULT_API_PORT;
  std::string type;
  std::string port_error;  // set when the entry's port is not a usable port number
  Deadline deadline = NO_DEADLINE;  // every read of the machine ends by then
};
EntryTarget entry_target(const Json& entry, Deadline deadline = NO_DEADLINE);
// "Tempo de leitura esgotado (45 s)"
std::string timed_out_text(double deadline_s);

// A silent machine: the entry itself when it still carries a reading, else the offline record.
Json no_answer(const Json& entry, const EntryTarget& t, const std::string& text);

awaitable<Json> read_machine(Json entry, Deadline deadline = NO_DEADLINE);
awaitable<Json> poll_miner(Json entry, double deadline_s = MACHINE_DEADLINE_S);

}  // namespace korvane::miners
