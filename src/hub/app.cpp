#include "hub/app.hpp"

#include "core/values.hpp"
#include "hub/cells.hpp"
#include "hub/theme.hpp"
#include "hub/widgets.hpp"
#include "i18n/i18n.hpp"
#include "platform/background.hpp"
#include "platform/platform.hpp"
#include "profiles/profiles.hpp"
#include "service/config.hpp"
#include "service/cycle.hpp"
#include "service/login.hpp"
#include "updater/updater.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>
#include <variant>

namespace korvane::hub {

using theme::FontKind;
using i18n::t;

// The top-level window: its close button runs the App's handler instead of closing.
class RootWindow : public QWidget {
 public:
  std::function<void()> on_close;
  std::function<bool()> may_close;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (may_close && may_close()) {
      event->accept();
      return;
    }
    event->ignore();
    if (on_close) on_close();
  }
};

namespace {

QIcon drawn_icon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(QColor(theme::BG));
  QPainter painter(&pixmap);
  theme::draw_official_logo(painter, 32, 32, 56, QColor(theme::TEXT));
  return QIcon(pixmap);
}

struct TabSpec {
  const char* key;
  const char* label;
};
constexpr TabSpec TABS[] = {{"machines", "📋 Máquinas & Telemetria"},
                            {"scan", "🔍 Scan de Rede (Range IP)"},
                            {"add_manual", "➕ Adicionar Manualmente"},
                            {"remove_selected", "🗑️ Remover Selecionada"}};

constexpr char CREDIT[] = "Powered By Vandris V1.0";
constexpr char WINDOW_TITLE[] = "Ventrolux - Ver or Ododezizor";

}  // namespace

// ---- tray icon ---------------------------------------------------------------------------

TrayIcon::TrayIcon(const QString& icon_path, const QString& tooltip, const QString& open_label,
                   const QString& quit_label, std::function<void()> on_open, std::function<void()> on_quit) {
  QIcon image(icon_path);
  if (!QFileInfo::exists(icon_path) || image.isNull()) {
    QPixmap square(64, 64);
    square.fill(QColor(theme::OK_GREEN));
    image = QIcon(square);
  }
  menu_ = new QMenu();
  QAction* open = menu_->addAction(open_label);
  QAction* quit = menu_->addAction(quit_label);
  menu_->setDefaultAction(open);
  QObject::connect(open, &QAction::triggered, [on_open] { on_open(); });
  QObject::connect(quit, &QAction::triggered, [on_quit] { on_quit(); });
  icon_ = new QSystemTrayIcon(image);
  icon_->setToolTip(tooltip);
  icon_->setContextMenu(menu_);
  // Activating the icon itself runs the default item.
  QObject::connect(icon_, &QSystemTrayIcon::activated, [on_open](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) on_open();
  });
  icon_->show();
}

TrayIcon::~TrayIcon() { stop(); }

void TrayIcon::show_balloon(const QString& message, const QString& title) {
  if (icon_) icon_->showMessage(title, message, QSystemTrayIcon::Information);
}

void TrayIcon::stop() {
  if (icon_) {
    icon_->hide();
    delete icon_;
    icon_ = nullptr;
  }
  delete menu_;
  menu_ = nullptr;
}

std::unique_ptr<TrayIcon> start_tray(const QString& icon_path, const QString& tooltip, const QString& open_label,
                                     const QString& quit_label, std::function<void()> on_open,
                                     std::function<void()> on_quit) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return nullptr;
  return std::make_unique<TrayIcon>(icon_path, tooltip, open_label, quit_label, std::move(on_open),
                                    std::move(on_quit));
}

QString app_icon_path() {
  const std::filesystem::path folder = background::is_frozen() ? platform::executable_path().parent_path()
                                                               : platform::source_root() / "assets";
  return qs(platform::path_text(folder / "favicon.ico"));
}

// ---- App: construction and window operations -------------------------------------------

App::App(bool start_in_background_flag, HubTimings timings)
    : start_in_background(start_in_background_flag), timings_(timings) {
  current_version = std::string(service::AGENT_VERSION);
  update_installer = default_update_installer();
  root_ = new RootWindow();
  root_->setAttribute(Qt::WA_DeleteOnClose, false);
  // Only the window itself: a style sheet without a selector would reach every child.
  root_->setObjectName(QStringLiteral("root"));
  root_->setStyleSheet(QStringLiteral("QWidget#root { background: %1; }").arg(QString::fromLatin1(theme::BG)));
  const QString icon = app_icon_path();
  root_->setWindowIcon(QFileInfo::exists(icon) ? QIcon(icon) : drawn_icon());
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) theme::apply_theme(*app);
  auto* layout = new QVBoxLayout(root_);
  layout->setContentsMargins(0, 0, 0, 0);
  container_ = new QWidget(root_);
  layout->addWidget(container_);
  new QVBoxLayout(container_);
  container_->layout()->setContentsMargins(0, 0, 0, 0);
  container_->layout()->setSpacing(0);

  show_login();
  QTimer::singleShot(timings_.drain_first_ms, root_, [this] { drain_events(); });
  root_->on_close = [this] { hide_to_background(); };
  root_->may_close = [this] { return quitting_; };
  if (start_in_background) {
    QTimer::singleShot(timings_.auto_login_delay_ms, root_, [this] { auto_login(); });
  } else {
    root_->show();
  }
}

App::~App() {
  if (collector) collector->stop();
  if (tray_icon_) tray_icon_->stop();
  delete root_;
}

QWidget* App::root() const { return root_; }

namespace {

void post_while_alive(const std::weak_ptr<int>& alive, std::function<void()> callback) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [alive, callback = std::move(callback)] {
        if (!alive.expired()) callback();
      },
      Qt::QueuedConnection);
}

}  // namespace

void App::post(std::function<void()> callback) { post_while_alive(alive_, std::move(callback)); }

App::Poster App::poster() const {
  std::weak_ptr<int> alive = alive_;
  return [alive](std::function<void()> callback) { post_while_alive(alive, std::move(callback)); };
}

void App::show_window() {
  post([this] {
    root_->showNormal();
    root_->raise();
    root_->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    root_->show();
    root_->activateWindow();
    QTimer::singleShot(timings_.topmost_ms, root_, [this] {
      if (!root_->isVisible()) return;
      root_->setWindowFlag(Qt::WindowStaysOnTopHint, false);
      root_->show();
    });
  });
}

void App::hide_to_background() {
  root_->hide();
  if (tray_icon_ && !background_notice_shown) {
    background_notice_shown = true;
    tray_icon_->show_balloon(
        QStringLiteral("O coletor continua rodando em segundo plano. Use o ícone perto do relógio para abrir ou encerrar."),
        QStringLiteral("Ventrolux Hub"));
  }
}

void App::quit_app() {
  post([this] {
    if (collector) collector->stop();
    if (tray_icon_) tray_icon_->stop();
    quitting_ = true;
    root_->close();
    QCoreApplication::quit();
  });
}

void App::set_tray(std::unique_ptr<TrayIcon> tray) { tray_icon_ = std::move(tray); }

void App::use_no_tray_behaviour() {
  root_->on_close = [this] { quit_app(); };
  if (start_in_background) {
    QTimer::singleShot(timings_.no_tray_minimise_ms, root_, [this] {
      if (!root_->isVisible()) root_->showMinimized();
    });
  }
}

void App::clear_container() {
  token_entry = nullptr;
  login_error_lbl = nullptr;
  btn_connect = nullptr;
  tunnel_badge = nullptr;
  btn_update_badge = nullptr;
  update_banner_frame = nullptr;
  machines_count_lbl = nullptr;
  tree = nullptr;
  status_lbl = nullptr;
  tab_workspace = nullptr;
  tab_buttons.clear();
  tab_frames.clear();
  scan_start_ent = nullptr;
  scan_end_ent = nullptr;
  scan_port_ent = nullptr;
  btn_run_scan = nullptr;
  scan_prog_lbl = nullptr;
  scan_tree = nullptr;
  btn_add_found = nullptr;
  add_name_ent = nullptr;
  add_ip_ent = nullptr;
  add_type_var = nullptr;
  add_manual_status_lbl = nullptr;
  btn_save_manual = nullptr;
  empty_layout(container_->layout());
}

void App::run_on_worker(std::function<std::function<void()>()> work) {
  std::thread([post = poster(), work = std::move(work)] { post(work()); }).detach();
}

// ---- login screen ------------------------------------------------------------------------

QWidget* App::build_lang_bar(QWidget* parent) {
  auto* bar = new QWidget(parent);
  bar->setObjectName(QStringLiteral("plain"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  const std::string current = i18n::get_locale();
  for (const auto& [code, short_name] : i18n::LOCALE_SHORT) {
    const std::string locale(code);
    const bool active = locale == current;
    auto* label = new ClickLabel(qs(std::string(short_name)), [this, locale] { switch_locale(locale); }, bar);
    label->setFont(theme::font(active ? FontKind::tiny_bold : FontKind::tiny));
    label->setStyleSheet((active ? theme::colours(theme::ACCENT_DARK, theme::ACCENT)
                                 : theme::colours(theme::MUTED, theme::CARD_RAISED)) +
                         QStringLiteral(" padding: 2px 7px;"));
    row->addWidget(label);
  }
  return bar;
}

void App::switch_locale(const std::string& code) {
  i18n::set_locale(code);
  if (view_mode == "login")
    show_login();
  else
    render_main_screen();
}

void App::show_login() {
  view_mode = "login";
  clear_container();
  root_->setWindowTitle(QString::fromLatin1(WINDOW_TITLE));
  root_->resize(490, 440);

  auto* screen = new QWidget(container_);
  container_->layout()->addWidget(screen);
  auto* column = new QVBoxLayout(screen);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* top = new QWidget(screen);
  auto* top_row = new QHBoxLayout(top);
  top_row->setContentsMargins(28, 12, 28, 12);
  top_row->addStretch(1);
  top_row->addWidget(build_lang_bar(top));
  column->addWidget(top);

  auto* card = new QFrame(screen);
  card->setObjectName(QStringLiteral("card"));
  auto* card_column = new QVBoxLayout(card);
  card_column->setContentsMargins(28, 22, 28, 22);
  card_column->setSpacing(0);
  auto* outer = new QWidget(screen);
  auto* outer_row = new QVBoxLayout(outer);
  outer_row->setContentsMargins(28, 0, 28, 20);
  outer_row->addWidget(card);
  column->addWidget(outer, 1);

  card_column->addSpacing(4);
  card_column->addWidget(new LogoCanvas(44, 36, card), 0, Qt::AlignHCenter);
  card_column->addSpacing(6);
  QFont brand(theme::font_family(), 20);
  brand.setBold(true);
  auto* brand_lbl = make_label(QStringLiteral("VENTROLUX"), FontKind::normal, theme::TEXT, card);
  brand_lbl->setFont(brand);
  card_column->addWidget(brand_lbl, 0, Qt::AlignHCenter);
  card_column->addSpacing(2);
  card_column->addWidget(make_label(QStringLiteral("Ver or Ododezizor"), FontKind::bold, theme::TEXT_SOFT, card), 0,
                         Qt::AlignHCenter);
  card_column->addSpacing(18);

  const Json saved = login::load_last_login();
  const std::string saved_url = text_of(member(saved, "api_url"));
  default_api_url = saved_url.empty() ? login::default_api_url() : saved_url;

  card_column->addSpacing(4);
  card_column->addWidget(make_label(tr_key("login.farm_token"), FontKind::small_bold, theme::TEXT_SOFT, card), 0,
                         Qt::AlignHCenter);
  card_column->addSpacing(6);
  token_entry = theme::styled_entry(card);
  token_entry->setAlignment(Qt::AlignCenter);
  const Json& saved_id = else_(member(saved, "farm_hash_id"), member(saved, "agent_token"));
  token_entry->setText(qs(text_of(saved_id)));
  auto* field_box = new QWidget(card);
  field_box->setObjectName(QStringLiteral("plain"));
  auto* field_row = new QHBoxLayout(field_box);
  field_row->setContentsMargins(16, 0, 16, 0);
  field_row->addWidget(token_entry);
  card_column->addWidget(field_box);

  card_column->addSpacing(10);
  login_error_lbl = make_label(QString(), FontKind::small, theme::ERR, card);
  login_error_lbl->setAlignment(Qt::AlignCenter);
  login_error_lbl->setWordWrap(true);
  card_column->addWidget(login_error_lbl);
  card_column->addSpacing(4);

  btn_connect = theme::primary_button(tr_key("login.submit"), card);
  QObject::connect(btn_connect.data(), &QPushButton::clicked, [this] { on_login_submit(); });
  auto* button_box = new QWidget(card);
  button_box->setObjectName(QStringLiteral("plain"));
  auto* button_row = new QHBoxLayout(button_box);
  button_row->setContentsMargins(16, 0, 16, 0);
  button_row->addWidget(btn_connect);
  card_column->addWidget(button_box);
  card_column->addSpacing(14);
  card_column->addStretch(1);
  card_column->addSpacing(6);
  card_column->addWidget(make_label(QString::fromLatin1(CREDIT), FontKind::tiny_bold, theme::MUTED, card), 0,
                         Qt::AlignHCenter);
}

void App::on_login_submit(std::function<void()> after) {
  const std::string api_url = default_api_url.empty() ? login::default_api_url() : default_api_url;
  const std::string farm_hash_id = login::clean_farm_hash_id(token_entry ? token_entry->text().toStdString() : "");
  if (login_error_lbl) {
    login_error_lbl->setText(tr_key("login.validating"));
    set_label_colour(login_error_lbl, theme::MUTED);
  }
  if (btn_connect) btn_connect->setEnabled(false);
  // The check blocks for up to 10 s: it runs on a worker thread and the window stays live.
  run_on_worker([this, api_url, farm_hash_id, after = std::move(after)]() -> std::function<void()> {
    Json farm;
    std::string error;
    bool ok = false;
    try {
      farm = login::validate_login(api_url, farm_hash_id);
      ok = true;
    } catch (const std::exception& e) {
      error = e.what();
    }
    return [this, api_url, farm_hash_id, ok, farm, error, after] {
      finish_login(api_url, farm_hash_id, ok, farm, error);
      if (after) after();
    };
  });
}

void App::finish_login(const std::string& api_url, const std::string& farm_hash_id, bool ok, const Json& farm,
                       const std::string& error) {
  if (btn_connect) btn_connect->setEnabled(true);
  if (!ok) {
    if (login_error_lbl) {
      login_error_lbl->setText(qs(error));
      set_label_colour(login_error_lbl, theme::ERR);
    }
    return;
  }
  login::save_last_login(api_url, farm_hash_id);
  config_data = Json::object();
  config_data["api_url"] = api_url;
  config_data["agent_token"] = farm_hash_id;
  config_data["farm_hash_id"] = farm_hash_id;
  config_data["poll_interval_seconds"] = 30;
  farm_info = farm;
  miners = service::drop_mock_entries(member(farm, "miners"));
  if (collector) collector->stop();
  collector = std::make_unique<service::Collector>(ui_events, config_data, miners);
  collector->start();
  render_main_screen();
}

void App::auto_login() {
  if (view_mode != "login") return;
  std::error_code ec;
  const Json saved = std::filesystem::exists(login::last_login_path(), ec) ? login::load_last_login() : Json::object();
  const std::string farm_hash_id = trim(text_of(else_(member(saved, "farm_hash_id"), member(saved, "agent_token"))));
  if (farm_hash_id.empty()) {
    show_window();
    return;
  }
  if (token_entry) token_entry->setText(qs(farm_hash_id));
  on_login_submit([this] {
    if (view_mode == "login") QTimer::singleShot(timings_.auto_login_retry_ms, root_, [this] { auto_login(); });
  });
}

// ---- main screen -------------------------------------------------------------------------

void App::set_status(const QString& text, const char* colour) {
  if (!status_lbl) return;
  status_lbl->setText(text);
  set_label_colour(status_lbl, colour);
}

void App::show_box(const std::string& kind, const QString& title, const QString& text) {
  if (message_box) {
    message_box(kind, title, text);
    return;
  }
  QWidget* owner = update_dialog ? static_cast<QWidget*>(update_dialog.data()) : root_;
  std::unique_ptr<QMessageBox> box(new_message_box(kind, title, text, owner));
  box->exec();
}

bool App::ask_box(const QString& title, const QString& text) {
  if (message_box) return message_box("question", title, text);
  std::unique_ptr<QMessageBox> box(new_message_box("question", title, text, root_));
  box->exec();
  return box->buttonRole(box->clickedButton()) == QMessageBox::YesRole;
}

void App::render_main_screen() {
  view_mode = "main";
  clear_container();
  const Json& name = member(farm_info, "farm_name");
  const std::string farm_name = is_empty(name) ? t("main.farm_fallback") : text_of(name);
  root_->setWindowTitle(QString::fromLatin1(WINDOW_TITLE) + QStringLiteral(" · ") + qs(farm_name));
  root_->resize(980, 680);

  auto* screen = new QWidget(container_);
  container_->layout()->addWidget(screen);
  auto* column = new QVBoxLayout(screen);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Header card.
  auto* header_box = new QWidget(screen);
  auto* header_margin = new QVBoxLayout(header_box);
  header_margin->setContentsMargins(18, 14, 18, 8);
  auto* header = new QFrame(header_box);
  header->setObjectName(QStringLiteral("header"));
  header_margin->addWidget(header);
  auto* header_row = new QHBoxLayout(header);
  header_row->setContentsMargins(20, 12, 20, 12);
  header_row->setSpacing(0);
  header_row->addWidget(new LogoCanvas(26, 24, header));
  header_row->addSpacing(10);
  header_row->addWidget(make_label(QStringLiteral("VENTROLUX · ") + qs(farm_name).toUpper(), FontKind::head,
                                   theme::TEXT, header));
  header_row->addSpacing(6);
  tunnel_badge = make_label(QString(), FontKind::tiny_bold, theme::OK_GREEN, header);
  header_row->addWidget(tunnel_badge);
  header_row->addSpacing(8);
  auto* update_badge = new ClickLabel(QString(), [this] { check_for_updates(true); }, header);
  update_badge->setFont(theme::font(FontKind::tiny_bold));
  if (available_update)
    set_badge(update_badge, QStringLiteral("🚀 Atualização Disponível"), theme::WARNING, "#2a1205");
  else
    set_badge(update_badge, QStringLiteral("🔄 Verificar Atualizações"), theme::MUTED, theme::CARD_RAISED);
  btn_update_badge = update_badge;
  header_row->addWidget(update_badge);
  header_row->addStretch(1);
  header_row->addWidget(build_lang_bar(header));
  header_row->addSpacing(10);
  auto* web_panel = theme::ghost_button(QStringLiteral("Painel Web"), header);
  QObject::connect(web_panel, &QPushButton::clicked, [this] {
    const std::string url = login::web_base_url_from_api_url(text_of(member(config_data, "api_url")));
    QDesktopServices::openUrl(QUrl(qs(url)));
  });
  header_row->addWidget(web_panel);
  header_row->addSpacing(4);
  auto* switch_button = theme::ghost_button(tr_key("main.switch_farm"), header);
  QObject::connect(switch_button, &QPushButton::clicked, [this] { switch_farm(); });
  header_row->addWidget(switch_button);
  column->addWidget(header_box);

  // Update banner: under the header when an update is already pending; otherwise it waits
  // above the footer for a detection while the screen is up.
  update_banner_frame = new QFrame(screen);
  update_banner_frame->setObjectName(QStringLiteral("update_banner"));
  update_banner_frame->hide();
  if (available_update) column->addWidget(update_banner_frame);

  // Tab bar.
  auto* tab_bar = new QWidget(screen);
  auto* tab_row = new QHBoxLayout(tab_bar);
  tab_row->setContentsMargins(18, 4, 18, 8);
  tab_row->setSpacing(8);
  for (const auto& tab : TABS) {
    const std::string key = tab.key;
    // "&&" shows the ampersand itself instead of marking a shortcut.
    auto* button = new QPushButton(QString::fromUtf8(tab.label).replace(QLatin1Char('&'), QStringLiteral("&&")), tab_bar);
    button->setCursor(Qt::PointingHandCursor);
    QObject::connect(button, &QPushButton::clicked, [this, key] { on_tab_click(key); });
    tab_buttons[key] = button;
    tab_row->addWidget(button);
    style_tab(key, false);
  }
  tab_row->addStretch(1);
  column->addWidget(tab_bar);

  // Workspace with the tabs.
  auto* workspace_box = new QWidget(screen);
  auto* workspace_margin = new QVBoxLayout(workspace_box);
  workspace_margin->setContentsMargins(18, 0, 18, 0);
  tab_workspace = new QStackedWidget(workspace_box);
  workspace_margin->addWidget(tab_workspace);
  column->addWidget(workspace_box, 1);
  build_tab_machines();
  build_tab_scan();
  build_tab_add_manual();
  switch_to_tab(active_tab);
  if (!available_update) column->addWidget(update_banner_frame);

  // Footer.
  auto* footer = new QWidget(screen);
  auto* footer_row = new QHBoxLayout(footer);
  footer_row->setContentsMargins(18, 10, 18, 10);
  status_lbl = make_label(
      miners.empty() ? QStringLiteral("● Hub conectado à nuvem · Nenhuma máquina cadastrada (use a aba 'Scan de Rede' para localizar suas ASICs)")
                     : QStringLiteral("● Hub operacional · Telemetria sincronizada com a nuvem"),
      FontKind::small, theme::MUTED, footer);
  footer_row->addWidget(status_lbl, 1);
  footer_row->addWidget(make_label(QString::fromLatin1(CREDIT), FontKind::tiny_bold, theme::MUTED, footer));
  column->addWidget(footer);

  set_server_online(true);
  refresh_tree();
  if (available_update) show_update_banner();
  QTimer::singleShot(timings_.update_check_ms, root_, [this] { check_for_updates(false); });
}

void App::style_tab(const std::string& key, bool active) {
  auto found = tab_buttons.find(key);
  if (found == tab_buttons.end() || !found->second) return;
  QPushButton* button = found->second;
  button->setFont(theme::font(active ? FontKind::small_bold : FontKind::small));
  button->setStyleSheet((active ? theme::colours(theme::ACCENT_DARK, theme::ACCENT)
                                : theme::colours(theme::TEXT_SOFT, theme::CARD)) +
                        QStringLiteral(" border: 1px solid %1; padding: 6px 14px;").arg(QString::fromLatin1(theme::LINE)));
}

void App::on_tab_click(const std::string& key) {
  if (key == "remove_selected") {
    remove_selected_miner();
    return;
  }
  switch_to_tab(key);
}

void App::switch_to_tab(const std::string& key) {
  active_tab = key;
  for (const auto& tab : TABS)
    if (std::string(tab.key) != "remove_selected") style_tab(tab.key, key == tab.key);
  if (auto frame = tab_frames.find(key); frame != tab_frames.end() && frame->second && tab_workspace)
    tab_workspace->setCurrentWidget(frame->second);
}

void App::build_tab_machines() {
  auto* frame = new QWidget(tab_workspace);
  tab_workspace->addWidget(frame);
  tab_frames["machines"] = frame;
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* top = new QWidget(frame);
  auto* top_row = new QHBoxLayout(top);
  top_row->setContentsMargins(0, 4, 0, 4);
  machines_count_lbl = make_label(QString(), FontKind::small_bold, theme::TEXT_SOFT, top);
  top_row->addWidget(machines_count_lbl, 1);
  auto* sync = theme::ghost_button(QStringLiteral("🔄 Sincronizar Agora"), top);
  QObject::connect(sync, &QPushButton::clicked, [this] { manual_refresh(); });
  top_row->addWidget(sync);
  top_row->addSpacing(8);
  auto* remove = theme::danger_button(QStringLiteral("🗑️ Remover Selecionada"), top);
  QObject::connect(remove, &QPushButton::clicked, [this] { remove_selected_miner(); });
  top_row->addWidget(remove);
  column->addWidget(top);
  column->addSpacing(8);

  tree = new QTreeWidget(frame);
  tree->setColumnCount(5);
  tree->setHeaderLabels({QStringLiteral("Nome da Máquina"), QStringLiteral("Endereço IP"), QStringLiteral("Fabricante"),
                         QStringLiteral("Controladora"), QStringLiteral("Status / Telemetria")});
  const int widths[] = {220, 160, 140, 130, 260};
  for (int i = 0; i < 5; ++i) tree->setColumnWidth(i, widths[i]);
  tree->setRootIsDecorated(false);
  tree->setUniformRowHeights(true);
  tree->setSelectionMode(QAbstractItemView::SingleSelection);
  tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  tree->header()->setStretchLastSection(true);
  tree->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  column->addWidget(tree, 1);
  column->addSpacing(6);
}

void App::refresh_tree() {
  if (!tree) return;
  QString selected;
  if (auto* current = tree->currentItem(); current && current->isSelected())
    selected = current->data(0, Qt::UserRole).toString();
  tree->clear();
  std::size_t online = 0;
  QTreeWidgetItem* reselect = nullptr;
  for (const Json& entry : miners) {
    const auto found = latest_metrics.find(text_of(member(entry, "ip")));
    const MachineRow row = machine_row(entry, found == latest_metrics.end() ? Json::object() : found->second);
    if (row.online) ++online;
    auto* item = new QTreeWidgetItem(
        QStringList{qs(row.name), qs(row.ip), qs(row.type), qs(row.board), qs(row.status)});
    item->setData(0, Qt::UserRole, qs(row.id));
    tree->addTopLevelItem(item);
    if (!selected.isEmpty() && qs(row.id) == selected && !reselect) reselect = item;
  }
  if (machines_count_lbl) machines_count_lbl->setText(qs(machines_count_text(miners.size(), online)));
  if (reselect) {
    tree->setCurrentItem(reselect);
    reselect->setSelected(true);
  }
}

void App::set_server_online(bool online) {
  if (!tunnel_badge) return;
  tunnel_badge->setText(online ? QStringLiteral("● Hub Online") : QStringLiteral("○ Hub Offline"));
  tunnel_badge->setStyleSheet((online ? theme::colours(theme::OK_GREEN, "#0d2818") : theme::colours(theme::DANGER, "#2a0d0d")) +
                              QStringLiteral(" padding: 2px 8px;"));
}

void App::manual_refresh() {
  set_status(QStringLiteral("⏳ Sincronizando com o servidor..."), theme::TEXT_SOFT);
  const std::string api_url = text_of(member(config_data, "api_url"));
  const std::string farm_hash_id = text_of(member(config_data, "farm_hash_id"));
  run_on_worker([this, api_url, farm_hash_id]() -> std::function<void()> {
    try {
      Json farm = login::validate_login(api_url, farm_hash_id);
      const std::string now = service::local_clock_text();
      return [this, farm, now] {
        farm_info = farm;
        miners = service::merge_remote_miners(miners, service::drop_mock_entries(member(farm, "miners")));
        if (collector) collector->set_miners(miners);
        set_server_online(true);
        refresh_tree();
        set_status(QStringLiteral("✓ Sincronizado com sucesso com o servidor às ") + qs(now), theme::OK_GREEN);
      };
    } catch (const std::exception& e) {
      const std::string now = service::local_clock_text();
      const std::string message = shortened_error(e.what());
      return [this, now, message] {
        set_server_online(false);
        set_status(QStringLiteral("✕ Falha na sincronização às %1: %2").arg(qs(now), qs(message)), theme::DANGER);
      };
    }
  });
}

void App::switch_farm() {
  if (collector) collector->stop();
  collector.reset();
  show_login();
}

void App::apply_event(const Json& event) {
  if (event.contains("server_online")) set_server_online(!is_empty(event["server_online"]));
  const std::string type = text_of(member(event, "type"));
  if (type == "status") {
    if (status_lbl) status_lbl->setText(qs(text_of(member(event, "message"))));
  } else if (type == "server_error") {
    set_server_online(false);
    set_status(qs(text_of(member(event, "message"))), theme::DANGER);
  } else if (type == "miners_updated") {
    const Json& list = member(event, "miners");
    if (list.is_array() && !list.empty()) miners = list;
    set_server_online(true);
    refresh_tree();
  } else if (type == "metrics") {
    set_server_online(true);
    const Json& records = member(event, "metrics");
    if (records.is_array())
      for (const Json& record : records) {
        if (!record.is_object()) continue;
        const std::string ip = text_of(member(record, "ip"));
        if (!ip.empty()) latest_metrics[ip] = record;
      }
    set_status(qs(text_of(member(event, "message"))), theme::MUTED);
    refresh_tree();
  }
}

void App::drain_events() {
  for (const Json& event : ui_events->take_all()) {
    try {
      apply_event(event);
    } catch (const std::exception&) {
      // One bad event never stops the drain.
    }
  }
  QTimer::singleShot(timings_.drain_ms, root_, [this] { drain_events(); });
}

// ---- the program -------------------------------------------------------------------------

namespace {

struct Options {
  std::string profile;
  bool background = false;
  bool after_update = false;
};

constexpr char USAGE[] =
    "uso: ventrolux-hub [-h] [--profile PROFILE] [--background] [--after-update]\n\n"
    "Ventrolux Hub: coletor da fazenda com janela\n\n"
    "opções:\n"
    "  -h, --help         mostra esta ajuda e sai\n"
    "  --profile PROFILE  perfil do coletor\n"
    "  --background       Inicia oculto (usado na inicialização automática do Windows)\n"
    "  --after-update     usado após uma atualização\n";

// An int: the process ends with that status.
std::variant<Options, int> parse_options(int argc, char** argv) {
  Options options;
  const auto from_env = platform::env("KORVANE_PROFILE");
  options.profile = from_env ? *from_env : std::string(profiles::DEFAULT_PROFILE);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (arg == profiles::PROFILE_ARG) {
      if (i + 1 >= argc) {
        std::fputs(USAGE, stderr);
        std::fputs("ventrolux-hub: error: argument --profile: expected one argument\n", stderr);
        return 2;
      }
      options.profile = argv[++i];
    } else if (arg.starts_with(std::string(profiles::PROFILE_ARG) + "=")) {
      options.profile = arg.substr(std::string(profiles::PROFILE_ARG).size() + 1);
    } else if (arg == background::BACKGROUND_ARG) {
      options.background = true;
    } else if (arg == "--after-update") {
      options.after_update = true;
    }
  }
  return options;
}

// A build started by the update of the running one waits for that one to end.
bool acquire_instance_lock_for(std::uint16_t port, bool after_update) {
  constexpr auto UPDATED_BUILD_WAIT = std::chrono::seconds(120);
  const auto give_up = std::chrono::steady_clock::now() + (after_update ? UPDATED_BUILD_WAIT : std::chrono::seconds(0));
  while (!background::acquire_instance_lock(port)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return true;
}

}  // namespace

int run(int argc, char** argv) {
  auto parsed = parse_options(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const Options options = std::get<Options>(parsed);

  std::vector<std::string> relaunch;
  if (options.profile != profiles::DEFAULT_PROFILE) relaunch = {profiles::PROFILE_ARG, options.profile};
  if (!options.background && background::self_install(relaunch)) return 0;

  login::set_current_profile(options.profile);
  platform::keep_heap_between_cycles();
  const std::uint16_t port = profiles::instance_lock_port(options.profile);
  if (!acquire_instance_lock_for(port, options.after_update)) {
    if (!options.background) background::notify_running_instance(port);
    return 0;
  }
  // Files an update left beside the executable: the previous build has ended by now.
  updater::cleanup_old(std::nullopt, options.after_update ? 10.0 : 0.0);
  if (options.profile == profiles::DEFAULT_PROFILE) {
    std::error_code ec;
    const auto installed = background::installed_exe();
    background::register_autostart(std::filesystem::exists(installed, ec) ? std::optional(installed) : std::nullopt);
  }

  QApplication application(argc, argv);
  application.setQuitOnLastWindowClosed(false);
  // The App lives until the process ends: the show listener and the tray may call it.
  auto* app = new App(options.background);
  background::start_show_listener([app] { app->show_window(); });
  const std::string version(service::AGENT_VERSION);
  auto tray = start_tray(app_icon_path(), qs(t("tray.tooltip", {{"version", version}})), tr_key("tray.open"),
                         tr_key("tray.quit"), [app] { app->show_window(); }, [app] { app->quit_app(); });
  if (!tray) app->use_no_tray_behaviour();
  app->set_tray(std::move(tray));
  const int status = application.exec();
  background::release_instance_lock();
  // Background threads (collector, workers) are not waited for: they end with the process.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace korvane::hub
