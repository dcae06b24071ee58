// The install step: the verified download, the swap and the restart, in that order, with
// the swap undone when the new build cannot be started.
#include "updater/updater.hpp"

namespace korvane::updater {

bool can_install_update(std::optional<fs::path> executable) {
  return !is_source_gui() && can_self_update(std::move(executable));
}

void install_update(const Update& update, const fs::path& executable, Progress progress,
                    std::optional<std::vector<std::string>> args) {
  const fs::path new_build = with_suffix(executable, ".new");
  download_blocking(update, new_build, std::move(progress));
  const fs::path old = swap_executable(executable, new_build);
  if (!restart(executable, std::move(args))) {
    rollback_swap(executable, old, new_build);
    throw UpdateError("replace", "a nova versão não pôde ser iniciada; a versão anterior foi restaurada");
  }
}

void install_published_update(const std::string& api_url, const std::string& current_version,
                              const fs::path& executable, Progress progress, const std::string& entry_name) {
  const auto update = fetch_update_blocking(api_url, current_version, MANIFEST_TIMEOUT_S, entry_name);
  if (!update) throw UpdateError("network", "o servidor não publica uma versão mais nova para esta instalação");
  install_update(*update, executable, std::move(progress));
}

}  // namespace korvane::updater
