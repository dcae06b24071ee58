// The install and revert jobs under the one process-wide lock, their progress reports,
// and the cloud's firmware command with its reply.
#include "firmware/firmware.hpp"

#include "core/settings.hpp"
#include "core/values.hpp"
#include "firmware/transfer.hpp"
#include "i18n/i18n.hpp"
#include "miners/control.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <tuple>

namespace korvane::firmware {

namespace {

std::atomic<bool> job_running{false};

// Holds the job lock for its lifetime; taken without waiting.
class JobLock {
 public:
  JobLock() {
    bool expected = false;
    if (!job_running.compare_exchange_strong(expected, true))
      throw FirmwareError(std::string(BUSY_CODE), std::string(BUSY_MESSAGE));
  }
  ~JobLock() { job_running.store(false); }
  JobLock(const JobLock&) = delete;
  JobLock& operator=(const JobLock&) = delete;
};

void report(const ProgressCallback& progress, const Json& states) {
  if (!progress) return;
  try {
    progress(Json(states));
  } catch (...) {
    // A failing receiver does not stop the job.
  }
}

void set_stage(Json& state, std::string_view stage, int percent, std::string message) {
  state["state"] = stage;
  state["percent"] = percent;
  state["message"] = std::move(message);
}

awaitable<void> pause(std::chrono::milliseconds wait) {
  if (wait.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

Json states_of(const Json& targets) {
  Json states = Json::array();
  for (const Json& target : targets) states.push_back(miner_state(target));
  return states;
}

std::string machine_label(const Json& state) {
  const std::string name = text_of(member(state, "name"));
  const std::string ip = text_of(member(state, "ip"));
  if (name.empty() || name == ip) return ip.empty() ? "Máquina" : ip;
  return ip.empty() ? name : name + " (" + ip + ")";
}

// Runs one machine's step; a failure comes out as FirmwareError naming the machine.
template <class Step>
awaitable<void> on_machine(const Json& state, Step step) {
  std::optional<FirmwareError> failure;
  try {
    co_await step();
  } catch (const FirmwareError& e) {
    failure.emplace(e.code(), machine_label(state) + ": " + e.what());
  } catch (const std::exception& e) {
    failure.emplace("erro", machine_label(state) + ": " + e.what());
  }
  if (failure) throw *failure;
}

// The machine's web address; a failure names the machine.
std::string origin_for(const Json& state, const std::string& ip, int port) {
  try {
    return machine_origin(ip, port);
  } catch (const FirmwareError& e) {
    throw FirmwareError(e.code(), machine_label(state) + ": " + e.what());
  }
}

std::string dry_run_message(const Detection& detection) {
  std::string label = board_label(detection.code.empty() ? "aml" : detection.code);
  if (label.empty()) label = "Desconhecida";
  return "Controladora " + label + " (" + detection.way + ") — kit pronto";
}

// The images fetched during one job, one per (board, model, version), in a private
// folder that is removed with the job.
class ImageStore {
 public:
  explicit ImageStore(const JobEnvironment& env) : env_(env) {}
  ~ImageStore() {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  awaitable<std::filesystem::path> fetch(ImageRequest request) {
    const auto key = std::make_tuple(request.board, request.model, request.version);
    if (const auto it = files_.find(key); it != files_.end()) co_return it->second;
    const std::filesystem::path file = folder() / ("image-" + std::to_string(files_.size()) + ".bin");
    co_await download_image(std::move(request), file, env_.step_timeout_s, env_.max_image_bytes, env_.cloud_ca_bundle);
    files_.emplace(key, file);
    co_return file;
  }

 private:
  const std::filesystem::path& folder() {
    if (!dir_.empty()) return dir_;
    std::random_device random;
    const std::filesystem::path base = env_.work_dir.empty() ? std::filesystem::temp_directory_path() : env_.work_dir;
    for (int attempt = 0; attempt < 16; ++attempt) {
      const auto candidate = base / ("korvane-firmware-" + std::to_string(random()) + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directories(candidate, ec)) {
        std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
        dir_ = candidate;
        return dir_;
      }
    }
    throw FirmwareError("imagem", "Não foi possível criar a pasta temporária da imagem VNish");
  }

  const JobEnvironment& env_;
  std::filesystem::path dir_;
  std::map<std::tuple<std::string, std::string, std::string>, std::filesystem::path> files_;
};

}  // namespace

JobSummary JobSummary::failure(std::size_t targets, std::string error) {
  JobSummary s;
  s.failed = static_cast<long long>(targets);
  s.error = std::move(error);
  return s;
}

Json JobSummary::to_json() const {
  Json out = {{"done", done}, {"failed", failed}, {"skipped", skipped}};
  if (error) out["error"] = *error;
  return out;
}

bool job_busy() { return job_running.load(); }

awaitable<JobSummary> run_job(Json targets, Json options, std::string firmware_url, std::string token,
                              ProgressCallback progress, JobEnvironment environment) {
  const JobLock lock;
  const bool dry_run = !is_empty(member(options, "dry_run"));
  const std::string hint = lower(trim(text_of(member(options, "board"))));
  if (!targets.is_array()) targets = Json::array();
  Json states = states_of(targets);
  report(progress, states);

  HttpHeaders headers = environment.headers;
  if (headers.empty()) headers.push_back({"Authorization", "Bearer " + token});
  ImageStore images(environment);
  JobSummary summary;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Json& target = targets[i];
    Json& state = states[i];
    set_stage(state, "detecting", 25, i18n::t("fwjob.detecting"));
    report(progress, states);
    co_await pause(environment.pause);

    const int port = target_web_port(target);
    const std::string ip = trim(text_of(member(target, "ip")));
    const std::string own_board = lower(trim(text_of(member(target, "board"))));
    const Detection detection = co_await detect_board(ip, port, own_board.empty() ? hint : own_board);
    state["board"] = detection.code.empty() ? std::string("aml") : detection.code;

    if (dry_run) {
      set_stage(state, "dry_run", 100, dry_run_message(detection));
      ++summary.done;
      report(progress, states);
      continue;
    }

    const std::string origin = origin_for(state, ip, port);
    set_stage(state, "downloading", 55, "Baixando imagem VNish...");
    report(progress, states);
    std::filesystem::path image;
    ImageRequest request{firmware_url, headers, text_of(state["board"]), text_of(state["model"]),
                         text_of(state["version"])};
    co_await on_machine(state, [&]() -> awaitable<void> { image = co_await images.fetch(request); });

    set_stage(state, "uploading", 80, "Gravando firmware na ASIC...");
    report(progress, states);
    const Login login = target_login(target);
    co_await on_machine(state, [&]() -> awaitable<void> {
      co_await upload_image(origin, image, login, environment.step_timeout_s);
    });

    set_stage(state, "done", 100, "VNish instalado com sucesso");
    ++summary.done;
    report(progress, states);
  }
  co_return summary;
}

awaitable<JobSummary> run_revert_job(Json targets, Json options, ProgressCallback progress,
                                     JobEnvironment environment) {
  const JobLock lock;
  const bool dry_run = !is_empty(member(options, "dry_run"));
  if (!targets.is_array()) targets = Json::array();
  Json states = states_of(targets);
  report(progress, states);

  JobSummary summary;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Json& target = targets[i];
    Json& state = states[i];
    set_stage(state, "detecting", 40, i18n::t("fwjob.checking_revert"));
    report(progress, states);
    co_await pause(environment.pause);

    if (dry_run) {
      set_stage(state, "dry_run", 100, "VNish (NAND) — elegível para retorno ao original");
    } else {
      const int port = target_web_port(target);
      const std::string origin = origin_for(state, text_of(member(target, "ip")), port);
      std::string password = text_of(member(member(target, "credentials"), "password"));
      if (password.empty()) password = settings().vnish_web_password;
      co_await on_machine(state, [&]() -> awaitable<void> {
        co_await remove_vnish(origin, password, environment.step_timeout_s);
      });
      set_stage(state, "done", 100, "Firmware original restaurado");
    }
    ++summary.done;
    report(progress, states);
  }
  co_return summary;
}

Json results_from_states(const Json& states) {
  Json results = Json::array();
  if (!states.is_array()) return results;
  for (const Json& state : states) {
    miners::CommandResult result;
    result.miner_id = member(state, "miner_id");
    result.name = text_of(member(state, "name"));
    const std::string stage = text_of(member(state, "state"));
    result.success = stage == "done" || stage == "dry_run";
    result.message = text_of(member(state, "message"));
    results.push_back(result.to_json());
  }
  return results;
}

awaitable<void> run_command(HttpClient& client, std::string commands_url, std::string firmware_url,
                            HttpHeaders headers, std::string token, Json command, LineLogger logger,
                            ProgressCallback on_states, JobEnvironment environment) {
  try {
    Json options = member(command, "options");
    if (!options.is_object()) options = Json::object();
    Json targets = member(command, "miners");
    if (!targets.is_array()) targets = Json::array();
    const std::size_t count = targets.size();

    auto latest = std::make_shared<Json>(Json::array());
    ProgressCallback keep = [latest, on_states](const Json& states) {
      *latest = states;
      if (on_states) on_states(states);
    };

    JobSummary summary;
    std::optional<std::string> failure;
    try {
      if (lower(text_of(member(options, "action"))) == "revert") {
        summary = co_await run_revert_job(targets, options, keep, environment);
      } else {
        if (environment.headers.empty()) environment.headers = headers;
        summary = co_await run_job(targets, options, firmware_url, token, keep, environment);
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      if (logger) {
        try {
          logger("Falha na instalação de firmware: " + *failure);
        } catch (...) {
        }
      }
      summary = JobSummary::failure(count, *failure);
    }

    const Json reply = {{"command_id", member(command, "id")},
                        {"results", results_from_states(*latest)},
                        {"summary", summary.to_json()}};
    co_await client.post_json(commands_url, reply, headers);
  } catch (...) {
    // The reply is best effort: the cloud hands the command out again when it is lost.
  }
}

}  // namespace korvane::firmware
