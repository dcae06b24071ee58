// The hub's main window object and its start-up: the login screen (language bar,
// sign-in on a worker thread, unattended sign-in of a background start), the main screen
// with the machines tab (event drain every 250 ms, table refresh, manual resynchronisation,
// switch farm, web panel), the scan and manual-add tabs and the removal (farm_tabs.cpp), the
// update check, banner and dialog (update_ui.cpp), the three window operations (show, hide
// to the tray, quit), the tray icon, and `run`, the program's start sequence (single
// instance per profile, show message, start with the system, the wait of a build started by
// an update).
//
// Only the UI thread touches App; other threads reach it through post(), which runs the
// callbacks on the UI thread in posting order.
#pragma once

#include "core/json.hpp"
#include "service/collector.hpp"

#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTreeWidget;
class QWidget;
class QFrame;
class QSystemTrayIcon;
class QMenu;
class QComboBox;
class QDialog;
class QProgressBar;

namespace korvane::hub {

// Delays of the window; tests shorten them.
struct HubTimings {
  int drain_first_ms = 200;
  int drain_ms = 250;
  int auto_login_delay_ms = 500;
  int auto_login_retry_ms = 30'000;
  int no_tray_minimise_ms = 1000;
  int topmost_ms = 300;
  int update_check_ms = 1500;
  int quit_after_update_ms = 15'000;  // the completion box closes by itself after this
};

// The install step of the update dialog, replaceable in tests. `available` tells whether
// this installation can install a build of itself. `install` runs on a worker thread with
// the cloud address, the running version and the manifest the dialog shows, reports the
// download in percent, and raises an exception whose text the dialog shows, or returns
// once the new build runs (this process then ends).
struct UpdateInstaller {
  std::function<bool()> available;
  std::function<void(const std::string& api_url, const std::string& current_version, const Json& manifest,
                     const std::function<void(int percent)>& progress)>
      install;
};
UpdateInstaller default_update_installer();

// The notification-area icon with its two-item menu; absent when the desktop has no tray.
class TrayIcon {
 public:
  TrayIcon(const QString& icon_path, const QString& tooltip, const QString& open_label, const QString& quit_label,
           std::function<void()> on_open, std::function<void()> on_quit);
  ~TrayIcon();
  void show_balloon(const QString& message, const QString& title);
  void stop();
  QSystemTrayIcon* icon() const { return icon_; }

 private:
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
};
// nullptr when no system tray is available.
std::unique_ptr<TrayIcon> start_tray(const QString& icon_path, const QString& tooltip, const QString& open_label,
                                     const QString& quit_label, std::function<void()> on_open,
                                     std::function<void()> on_quit);

// The window and tray icon file (favicon.ico in the assets folder); need not exist.
QString app_icon_path();

class RootWindow;

class App {
 public:
  explicit App(bool start_in_background = false, HubTimings timings = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Window operations: show_window and quit_app may be called from any thread.
  void show_window();
  void hide_to_background();
  void quit_app();
  // Runs `callback` on the UI thread, after every earlier posted callback, unless the App
  // is gone by then.
  void post(std::function<void()> callback);
  // The same for worker threads that may outlive the App: the poster holds no reference to it.
  using Poster = std::function<void(std::function<void()>)>;
  Poster poster() const;

  // Login screen.
  void show_login();
  // `after` runs on the UI thread once the outcome is applied.
  void on_login_submit(std::function<void()> after = {});
  void auto_login();
  void switch_locale(const std::string& code);

  // Main screen.
  void render_main_screen();
  void switch_to_tab(const std::string& key);
  void refresh_tree();
  void set_server_online(bool online);
  void manual_refresh();
  void switch_farm();
  void drain_events();
  void apply_event(const Json& event);

  // Scan tab.
  void start_inline_scan();
  void render_scan_results();
  void add_scan_found_miners();
  // Manual-add tab and removal. The requests run on a worker thread; the window shows
  // "Enviando..." and stays live.
  void save_manual_miner();
  void remove_selected_miner();
  // Update check, banner and dialog.
  void check_for_updates(bool manual);
  void on_update_detected(const Json& manifest, bool open_dialog);
  void show_update_banner();
  void open_update_dialog(std::optional<Json> manifest = std::nullopt);
  void start_update_install();

  // Message boxes go through here so tests can answer them: (kind, title, text) gives the
  // answer of a question box ("yes"/"no"); the default shows a real modal box.
  std::function<bool(const std::string& kind, const QString& title, const QString& text)> message_box;
  UpdateInstaller update_installer;

  // Without a tray: closing quits, and a background start is minimised after a second.
  void use_no_tray_behaviour();
  void set_tray(std::unique_ptr<TrayIcon> tray);

  QWidget* root() const;
  bool quitting() const { return quitting_; }

  // State shared by the screens (UI thread only).
  bool start_in_background = false;
  bool background_notice_shown = false;
  std::shared_ptr<service::EventQueue> ui_events = std::make_shared<service::EventQueue>();
  std::unique_ptr<service::Collector> collector;
  Json config_data = Json::object();
  Json farm_info = Json::object();
  Json miners = Json::array();
  std::map<std::string, Json> latest_metrics;
  std::string view_mode = "login";
  std::string active_tab = "machines";
  std::string default_api_url;

  // Widgets other parts update (null while their screen is not up).
  QPointer<QLineEdit> token_entry;
  QPointer<QLabel> login_error_lbl;
  QPointer<QPushButton> btn_connect;
  QPointer<QLabel> tunnel_badge;
  QPointer<QLabel> btn_update_badge;
  QPointer<QFrame> update_banner_frame;
  QPointer<QLabel> machines_count_lbl;
  QPointer<QTreeWidget> tree;
  QPointer<QLabel> status_lbl;
  QPointer<QStackedWidget> tab_workspace;
  std::map<std::string, QPointer<QPushButton>> tab_buttons;
  std::map<std::string, QPointer<QWidget>> tab_frames;

  // Scan tab.
  std::vector<Json> scan_found_list;
  bool is_scanning = false;
  bool is_sending = false;  // an add or removal request is on its way
  QPointer<QLineEdit> scan_start_ent;
  QPointer<QLineEdit> scan_end_ent;
  QPointer<QLineEdit> scan_port_ent;
  QPointer<QPushButton> btn_run_scan;
  QPointer<QLabel> scan_prog_lbl;
  QPointer<QTreeWidget> scan_tree;
  QPointer<QPushButton> btn_add_found;
  // Manual-add tab.
  QPointer<QLineEdit> add_name_ent;
  QPointer<QLineEdit> add_ip_ent;
  QPointer<QComboBox> add_type_var;
  QPointer<QLabel> add_manual_status_lbl;
  QPointer<QPushButton> btn_save_manual;
  // Updates.
  std::optional<Json> available_update;
  std::string current_version;
  QPointer<QDialog> update_dialog;
  QPointer<QLabel> update_progress_lbl;
  QPointer<QProgressBar> update_progress_bar;
  QPointer<QPushButton> btn_install_update;
  QPointer<QPushButton> btn_update_web_panel;
  Json update_dialog_manifest;

 private:
  void clear_container();
  QWidget* build_lang_bar(QWidget* parent);
  void finish_login(const std::string& api_url, const std::string& farm_hash_id, bool ok, const Json& farm,
                    const std::string& error);
  void build_tab_machines();
  void on_tab_click(const std::string& key);
  void style_tab(const std::string& key, bool active);
  void set_status(const QString& text, const char* colour);
  void build_tab_scan();
  void build_tab_add_manual();
  void set_sending(bool sending);
  void apply_added_machines(const Json& answer);
  void show_box(const std::string& kind, const QString& title, const QString& text);
  bool ask_box(const QString& title, const QString& text);
  void finish_update_install(const std::string& version);
  void fail_update_install(const std::string& message);
  QWidget* build_update_dialog_body(QWidget* dialog, const Json& manifest);
  void run_on_worker(std::function<std::function<void()>()> work);

  HubTimings timings_;
  RootWindow* root_ = nullptr;
  QWidget* container_ = nullptr;
  std::unique_ptr<TrayIcon> tray_icon_;
  bool quitting_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  int scan_generation_ = 0;  // tells a finished add which scan its devices came from
};

// The program: options --profile NAME, --background, --after-update (others ignored).
int run(int argc, char** argv);

}  // namespace korvane::hub
