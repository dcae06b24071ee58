// korvane-hub-shots: pictures of the hub as a person sees it. Starts the development cloud
// with the demo farm and the simulated fleet, then renders to PNG files, in each of the five
// languages: the login screen, the main screen (signed in, with the first readings), the
// scan tab with the simulated fleet found, the manual-add tab, the removal's question, the
// update dialog and the main screen with the update banner.
// Run it under a real X server with real fonts: scripts/hub-shots does so with Xvfb.
#include "devcloud/server.hpp"
#include "hub/app.hpp"
#include "hub/widgets.hpp"
#include "i18n/i18n.hpp"
#include "minersim/fleet.hpp"
#include "service/login.hpp"

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QWidget>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace fs = std::filesystem;
using korvane::Json;

namespace {

constexpr char TOKEN[] = "demo-shots-token";

// Moves every "127.1.0.N" address of the demo files onto `subnet`.N.
Json moved_to_subnet(Json value, const std::string& subnet) {
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text.starts_with("127.1.0.")) return subnet + text.substr(7);
    return value;
  }
  if (value.is_structured())
    for (auto& item : value) item = moved_to_subnet(item, subnet);
  return value;
}

Json read_json(const fs::path& path) {
  std::ifstream in(path);
  return Json::parse(in);
}

void run_events_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    run_events_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool save_picture(QWidget* window, const fs::path& file) {
  run_events_for(std::chrono::milliseconds(300));
  const bool saved = window->grab().save(QString::fromStdString(file.string()));
  std::cout << (saved ? "wrote " : "could not write ") << file.string() << std::endl;
  return saved;
}

// Renders a message box the way the window shows it, saves it, and answers no.
std::function<bool(const std::string&, const QString&, const QString&)> box_painter(QWidget* owner, fs::path* next_file,
                                                                                   int* failures) {
  return [owner, next_file, failures](const std::string& kind, const QString& title, const QString& text) {
    std::unique_ptr<QMessageBox> shown(korvane::hub::new_message_box(kind, title, text, owner));
    QMessageBox& box = *shown;
    box.show();
    if (!next_file->empty()) *failures += !save_picture(&box, *next_file);
    next_file->clear();
    box.close();
    return false;
  };
}

// The scan tab with results, the manual-add tab, the removal's question and the update
// dialog, in every language. Gives the number of pictures that could not be made.
int shoot_farm_screens(korvane::hub::App& app, const std::string& subnet, const fs::path& out) {
  int failures = 0;
  fs::path box_file;
  app.message_box = box_painter(app.root(), &box_file, &failures);

  app.switch_to_tab("scan");
  app.scan_start_ent->setText(QString::fromStdString(subnet + ".1"));
  app.scan_end_ent->setText(QString::fromStdString(subnet + ".20"));
  app.start_inline_scan();
  if (!wait_for([&] { return !app.is_scanning; }, std::chrono::seconds(90))) {
    std::cerr << "the scan did not end" << std::endl;
    ++failures;
  }

  const Json manifest = {{"latest_version", "9.1.0"},
                         {"windows", {{"version", "9.1.0"}}},
                         {"changelog", {"Leitura dos firmwares mais novos", "Scan de rede mais rápido",
                                        "Correções de estabilidade"}}};
  for (const auto& [code, short_name] : korvane::i18n::LOCALE_SHORT) {
    const std::string language(code);
    app.switch_locale(language);
    app.switch_to_tab("scan");
    failures += !save_picture(app.root(), out / ("scan-" + language + ".png"));
    app.switch_to_tab("add_manual");
    failures += !save_picture(app.root(), out / ("add-manual-" + language + ".png"));
    app.switch_to_tab("machines");
    if (app.tree && app.tree->topLevelItemCount() > 0) {
      app.tree->setCurrentItem(app.tree->topLevelItem(0));
      box_file = out / ("remove-confirm-" + language + ".png");
      app.remove_selected_miner();
    }
    app.available_update = manifest;
    app.on_update_detected(manifest, true);
    if (app.update_dialog) failures += !save_picture(app.update_dialog, out / ("update-" + language + ".png"));
    if (language == "pt-BR" && app.btn_install_update) {
      // This development build cannot replace itself: the dialog says so.
      app.btn_install_update->click();
      failures += !save_picture(app.update_dialog, out / "update-unavailable-pt-BR.png");
    }
    if (app.update_dialog) app.update_dialog->close();
    run_events_for(std::chrono::milliseconds(100));
    failures += !save_picture(app.root(), out / ("main-update-" + language + ".png"));
  }
  app.switch_locale("pt-BR");
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Renders the hub's login and main screens with the demo farm to PNG files, in every language"};
  std::string out_dir = "build/hub-shots";
  std::string subnet = "127.1.0";
  std::string cloud_host = "127.0.0.1";
  std::string demo_dir = std::string(KORVANE_SOURCE_ROOT) + "/tools/demo";
  cli.add_option("--out", out_dir, "Folder for the PNG files")->capture_default_str();
  cli.add_option("--subnet", subnet, "First three octets of the simulated machines' addresses")->capture_default_str();
  cli.add_option("--cloud-host", cloud_host, "Loopback address of the development cloud")->capture_default_str();
  cli.add_option("--demo", demo_dir, "Folder with farm.json and farm-scenario.json")->capture_default_str();
  CLI11_PARSE(cli, argc, argv);

  // A private profile folder: nothing of the user's hub is read or written.
  const fs::path home = fs::temp_directory_path() / ("korvane-hub-shots-" + std::to_string(::getpid()));
  fs::create_directories(home / "cloud");
  ::setenv("APPDATA", home.c_str(), 1);
  ::setenv("LOCALAPPDATA", home.c_str(), 1);
  fs::create_directories(out_dir);

  Json farm = moved_to_subnet(read_json(fs::path(demo_dir) / "farm.json"), subnet);
  std::ofstream(home / "cloud" / "farm.json") << farm.dump(2);
  korvane::minersim::FleetRunner fleet(
      korvane::minersim::parse_scenario(moved_to_subnet(read_json(fs::path(demo_dir) / "farm-scenario.json"), subnet)));
  boost::asio::io_context io;
  korvane::devcloud::DevCloudOptions options;
  options.host = cloud_host;
  options.port = 0;
  options.token = TOKEN;
  options.farm_file = home / "cloud" / "farm.json";
  korvane::devcloud::DevCloud cloud(io, options);
  std::thread cloud_thread([&] { io.run(); });

  QApplication application(argc, argv);
  korvane::login::set_current_profile("hub-shots");
  korvane::login::save_last_login(cloud.metrics_url(), TOKEN);
  int failures = 0;
  {
    korvane::hub::App app;
    app.root()->show();
    for (const auto& [code, short_name] : korvane::i18n::LOCALE_SHORT) {
      app.switch_locale(std::string(code));
      failures += !save_picture(app.root(), fs::path(out_dir) / ("login-" + std::string(code) + ".png"));
    }
    app.switch_locale("pt-BR");
    app.on_login_submit();
    if (!wait_for([&] { return app.view_mode == "main"; }, std::chrono::seconds(15))) {
      std::cerr << "the sign-in did not succeed" << std::endl;
      ++failures;
    } else if (!wait_for([&] { return app.latest_metrics.size() >= app.miners.size() && !app.miners.empty(); },
                         std::chrono::seconds(40))) {
      std::cerr << "the first readings did not arrive" << std::endl;
      ++failures;
    }
    for (const auto& [code, short_name] : korvane::i18n::LOCALE_SHORT) {
      app.switch_locale(std::string(code));
      failures += !save_picture(app.root(), fs::path(out_dir) / ("main-" + std::string(code) + ".png"));
    }
    app.switch_locale("pt-BR");
    failures += shoot_farm_screens(app, subnet, fs::path(out_dir));
    if (app.collector) app.collector->stop();
  }
  cloud.stop();
  cloud_thread.join();
  fs::remove_all(home);
  std::fflush(nullptr);
  // The collector thread ends with the process.
  std::_Exit(failures == 0 ? 0 : 1);
}
