// Shared by the hub tests: waiting on the Qt event loop, a private APPDATA with a named
// profile, a development cloud on the hub tests' loopback addresses (with an update
// manifest the test publishes), and message boxes answered by the test.
#pragma once

#include "devcloud/server.hpp"
#include "i18n/i18n.hpp"
#include "service/login.hpp"

#include <QCoreApplication>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::hub::testing {

// Runs the event loop until pred holds or the limit passes; the final value of pred.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void run_events_for(std::chrono::milliseconds duration) {
  wait_until([] { return false; }, duration);
}

// APPDATA in a fresh folder and a named profile living there, so nothing touches the tree.
class PrivateProfile {
 public:
  explicit PrivateProfile(const std::string& name) {
    dir_ = std::filesystem::temp_directory_path() / ("korvane-hub-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("APPDATA", dir_.c_str(), 1);
    ::setenv("LOCALAPPDATA", dir_.c_str(), 1);
    login::set_current_profile(name);
    i18n::set_locale("pt-BR");
  }
  ~PrivateProfile() {
    i18n::clear_persistence();
    i18n::set_locale("pt-BR");
    std::filesystem::remove_all(dir_);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The development cloud on its own thread.
class CloudOnLoopback {
 public:
  CloudOnLoopback(const std::string& host, const std::string& token, const Json& miners,
                  std::function<void(std::string_view)> log = {}) {
    dir_ = std::filesystem::temp_directory_path() / ("korvane-hubcloud-" + host + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "farm.json") << Json{{"farm_name", "Fazenda Aurora"}, {"miners", miners}}.dump();
    devcloud::DevCloudOptions options;
    options.host = host;
    options.port = 0;
    options.token = token;
    options.farm_file = dir_ / "farm.json";
    options.manifest_file = dir_ / "manifest.json";  // 404 until published
    options.log = std::move(log);
    cloud_ = std::make_unique<devcloud::DevCloud>(io_, options);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CloudOnLoopback() {
    cloud_->stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  // The update manifest the cloud serves from now on; nullopt withdraws it (404).
  void publish_manifest(const std::optional<Json>& manifest) {
    if (manifest)
      std::ofstream(dir_ / "manifest.json") << manifest->dump();
    else
      std::filesystem::remove(dir_ / "manifest.json");
  }
  devcloud::DevCloud& operator*() { return *cloud_; }
  devcloud::DevCloud* operator->() { return cloud_.get(); }

 private:
  std::filesystem::path dir_;
  boost::asio::io_context io_;
  std::unique_ptr<devcloud::DevCloud> cloud_;
  std::thread thread_;
};

// Records every message box the window shows and answers questions with `answer`.
struct BoxRecorder {
  struct Box {
    std::string kind, title, text;
  };
  std::vector<Box> boxes;
  bool answer = true;
  std::function<bool(const std::string&, const QString&, const QString&)> hook() {
    return [this](const std::string& kind, const QString& title, const QString& text) {
      boxes.push_back({kind, title.toStdString(), text.toStdString()});
      return answer;
    };
  }
  std::string last() const { return boxes.empty() ? "<none>" : boxes.back().kind + " | " + boxes.back().title + " | " + boxes.back().text; }
};

}  // namespace korvane::hub::testing
