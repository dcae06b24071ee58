// Firmware jobs: the controller board families (codes, labels, keywords), the board of a
// machine from a hint, from free text or from its VNish information endpoint; the job's
// target and progress records; and the two jobs run one machine after another under one
// process-wide lock: install (detect, download the VNish image, write it through the stock
// firmware's upgrade form) and revert (VNish's firmware removal), each with a dry run; and
// the cloud's firmware command, which runs a job and posts one result per machine and a
// summary. Machine passwords never reach a log line, a progress report or a reply.
#pragma once

#include "core/cloud_tls.hpp"
#include "core/json.hpp"
#include "core/net.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::firmware {

// ---- controller boards --------------------------------------------------------------------

inline constexpr std::array<std::string_view, 6> BOARD_CODES{"aml", "xil", "bb", "cv", "microbt", "canaan"};
struct BoardFamily {
  std::string_view code;
  std::string_view label;
  std::array<std::string_view, 6> keywords;  // lower case; unused slots empty
};
extern const std::array<BoardFamily, 6> BOARD_FAMILIES;

inline constexpr double DETECT_TIMEOUT = 5.0;  // seconds, the information endpoint probe
inline constexpr double SOCKET_TIMEOUT = 10.0;  // seconds, each network step of the transfers
inline constexpr int MAX_PARALLEL_MACHINES = 4;  // the transfer limit; jobs go one machine at a time
inline constexpr std::uintmax_t MAX_IMAGE_BYTES = 512ull * 1024 * 1024;
inline constexpr std::string_view DEFAULT_VERSION = "1.2.7";

// Ways a board was found.
inline constexpr std::string_view FOUND_GIVEN = "informada";
inline constexpr std::string_view FOUND_VNISH = "vnish_info";
inline constexpr std::string_view FOUND_UNKNOWN = "unknown";

struct Detection {
  std::string code;  // one of BOARD_CODES, or empty
  std::string way;   // "informada", "vnish_info" or "unknown"
  bool operator==(const Detection&) const = default;
};

// A failure meant for people: a short code and a ready-to-show message (what() too).
class FirmwareError : public std::runtime_error {
 public:
  FirmwareError(std::string code, const std::string& message) : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }
  std::string message() const { return what(); }

 private:
  std::string code_;
};

// The label of a code (trimmed, case-insensitive); "" for anything else.
std::string board_label(std::string_view code);
// The one family whose keywords occur in the text (substrings, case-insensitive); nullopt
// when none or several do.
std::optional<std::string> board_from_text(std::string_view text);
// The hint when it is a code ("informada", no network); else the `platform` of
// http://ip[:port]/api/v1/info when it is a code ("vnish_info"); else "" and "unknown".
// A port of 0 counts as 80. Never throws; an ip that is not an IP address is not probed.
awaitable<Detection> detect_board(std::string ip, int web_port = 80, std::string hint = {});

// ---- targets and their progress -----------------------------------------------------------

// FirmwareTarget: miner_id, name, ip, web_port, model, board, version, credentials.
using FirmwareTarget = Json;
// TargetState: miner_id, name, ip, model, board, version, state, percent, message.
using TargetState = Json;

// A target from a registered machine: password replaces the deployment's firmware login
// password when not empty; the model comes from the reading, else the entry, else "Antminer".
FirmwareTarget local_target(const Json& entry, const Json& record = nullptr, std::string_view password = {},
                            std::string_view board = {}, std::string_view version = {});
// A new "pending" state for a target.
TargetState miner_state(const FirmwareTarget& target);
// The target's web port: 80 when missing, null, "" or 0; a whole number 1..65535 (also as
// text); FirmwareError "porta_invalida" otherwise.
int target_web_port(const FirmwareTarget& target);

// ---- jobs -----------------------------------------------------------------------------------

struct JobSummary {
  long long done = 0;
  long long failed = 0;
  long long skipped = 0;
  std::optional<std::string> error;  // only in the summary of a failed job

  static JobSummary failure(std::size_t targets, std::string error);
  Json to_json() const;  // done, failed, skipped[, error]
};

// Receives a copy of every target's state, in the order of the targets, after each change.
using ProgressCallback = std::function<void(const Json& states)>;
using LineLogger = std::function<void(const std::string& line)>;

// What a job needs besides the Part's arguments; the defaults are the production values.
struct JobEnvironment {
  HttpHeaders headers;                       // for the image download; empty: Bearer token only
  std::filesystem::path work_dir;            // where images are kept during the job; "" system temp
  std::chrono::milliseconds pause{350};      // after a target enters its check
  double step_timeout_s = SOCKET_TIMEOUT;    // each network step of the transfers
  std::uintmax_t max_image_bytes = MAX_IMAGE_BYTES;
  std::string cloud_ca_bundle = ca_bundle_path().string();  // extra authorities for the download; "" none
};

inline constexpr std::string_view BUSY_CODE = "ocupado";
inline constexpr std::string_view BUSY_MESSAGE = "Já existe uma operação de firmware em andamento.";

// True while a job holds the process-wide lock.
bool job_busy();

// The install job. Throws FirmwareError "ocupado" at once when another job runs, and
// FirmwareError (or HttpError) when a step fails; the lock is released however it ends.
awaitable<JobSummary> run_job(Json targets, Json options, std::string firmware_url, std::string token,
                              ProgressCallback progress = {}, JobEnvironment environment = {});
// The revert job, with the same refusal and failure rules.
awaitable<JobSummary> run_revert_job(Json targets, Json options, ProgressCallback progress = {},
                                     JobEnvironment environment = {});

// Runs the cloud's firmware command and posts its CommandReply (command_id, results,
// summary) to commands_url with headers. Never throws.
awaitable<void> run_command(HttpClient& client, std::string commands_url, std::string firmware_url,
                            HttpHeaders headers, std::string token, Json command, LineLogger logger = {},
                            ProgressCallback on_states = {}, JobEnvironment environment = {});

// The reply's results from the latest states: success exactly for done and dry_run.
Json results_from_states(const Json& states);

}  // namespace korvane::firmware
