// The window against the development cloud: signing in (the check on a worker thread, the
// ID pasted between quotes, failures shown in the message label), the machines table fed by
// events, the language switch on both screens, switching farm, and the unattended sign-in
// of a background start with its retries.
#include "hub/app.hpp"
#include "hub_test_support.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <vector>

namespace korvane::hub {
namespace {

using namespace std::chrono_literals;
using testing::CloudOnLoopback;
using testing::PrivateProfile;
using testing::wait_until;
constexpr const char* TOKEN = "farm-token-window-3a9";

Json farm_machines() {
  return Json::array({{{"id", 1}, {"name", "Rack 1"}, {"ip", "127.100.3.1"}, {"type", "antminer"}, {"board", "aml"}},
                      {{"id", 2}, {"name", "W1"}, {"ip", "127.100.3.2"}, {"type", "whatsminer"}},
                      {{"id", 3}, {"name", "Demo"}, {"ip", "127.100.3.3"}, {"is_mock", true}}});
}

HubTimings quick() {
  HubTimings timings;
  timings.drain_first_ms = 10;
  timings.drain_ms = 20;
  timings.auto_login_delay_ms = 50;
  timings.auto_login_retry_ms = 400;
  return timings;
}

std::string text(QLabel* label) { return label ? label->text().toStdString() : "<none>"; }
std::string cell(QTreeWidget* tree, int row, int column) {
  return tree->topLevelItem(row)->text(column).toStdString();
}

TEST(HubWindow, SignsInWithAPastedIdAndShowsTheFarmsMachines) {
  PrivateProfile profile("window-signin");
  CloudOnLoopback cloud("127.100.0.4", TOKEN, farm_machines());
  login::save_last_login(cloud->metrics_url(), "");
  App app(false, quick());
  ASSERT_EQ(app.view_mode, "login");

  app.token_entry->setText(QStringLiteral("wrong-id"));
  app.btn_connect->click();
  EXPECT_EQ(text(app.login_error_lbl), i18n::t("login.validating"));
  EXPECT_FALSE(app.btn_connect->isEnabled());
  ASSERT_TRUE(wait_until([&] { return app.btn_connect->isEnabled(); }));
  EXPECT_EQ(text(app.login_error_lbl), i18n::t("login.err_invalid_token"));
  EXPECT_EQ(app.view_mode, "login");

  app.token_entry->setText(QString::fromStdString(std::string("  \"") + TOKEN + "\"  "));
  app.btn_connect->click();
  ASSERT_TRUE(wait_until([&] { return app.view_mode == "main"; }));
  EXPECT_EQ(login::load_last_login()["farm_hash_id"], TOKEN);
  EXPECT_EQ(app.config_data["poll_interval_seconds"], 30);
  EXPECT_EQ(app.root()->windowTitle().toStdString(), "Ventrolux - Ver or Ododezizor · Fazenda Aurora");
  ASSERT_NE(app.tree, nullptr);
  ASSERT_EQ(app.tree->topLevelItemCount(), 2);  // the demonstration entry is dropped
  EXPECT_EQ(cell(app.tree, 0, 0), "Rack 1");
  EXPECT_EQ(cell(app.tree, 0, 1), "127.100.3.1:4028");
  EXPECT_EQ(cell(app.tree, 0, 3), "Amlogic");
  EXPECT_EQ(cell(app.tree, 1, 3), "MicroBT");
  // Nothing answers at these addresses: waiting until the collector's first report, then offline.
  EXPECT_THAT(cell(app.tree, 1, 4), ::testing::AnyOf("aguardando leitura…", "○ offline"));
  EXPECT_EQ(text(app.machines_count_lbl), "2 ASICs monitoradas · 0 online");

  // The collector's first report arrives; it then pauses 30 s, so the status line is ours.
  ASSERT_TRUE(wait_until([&] { return text(app.status_lbl).starts_with("Telemetria enviada às "); }, 20s));
  EXPECT_EQ(cell(app.tree, 1, 4), "○ offline");
  // Manual resynchronisation on a worker thread: success, then a cloud error.
  app.manual_refresh();
  EXPECT_EQ(text(app.status_lbl), "⏳ Sincronizando com o servidor...");
  ASSERT_TRUE(wait_until([&] { return text(app.status_lbl).starts_with("✓ Sincronizado com sucesso com o servidor às "); }));
  cloud->fail_next("/api/agent/config", 500);
  app.manual_refresh();
  ASSERT_TRUE(wait_until([&] { return text(app.status_lbl).starts_with("✕ Falha na sincronização às "); }));
  EXPECT_TRUE(text(app.status_lbl).ends_with(": O servidor respondeu com erro (500).")) << text(app.status_lbl);
  EXPECT_EQ(text(app.tunnel_badge), "○ Hub Offline");
  EXPECT_EQ(app.tree->topLevelItemCount(), 2);  // a failed resynchronisation changes no machine

  app.switch_farm();
  EXPECT_EQ(app.view_mode, "login");
  EXPECT_EQ(app.collector, nullptr);
  EXPECT_EQ(app.token_entry->text().toStdString(), TOKEN);
}

TEST(HubWindow, EventsFeedTheTableAndKeepTheSelection) {
  PrivateProfile profile("window-events");
  App app(false, quick());
  app.miners = Json::array({{{"id", 5}, {"name", "A"}, {"ip", "10.0.0.1"}}, {{"name", "B"}, {"ip", "10.0.0.2"}}});
  app.render_main_screen();
  app.tree->setCurrentItem(app.tree->topLevelItem(1));

  app.ui_events->push(Json{{"type", "miners_updated"}, {"miners", Json::array()}, {"server_online", true}});
  app.ui_events->push(Json{{"type", "metrics"},
                           {"metrics", Json::array({{{"ip", "10.0.0.2"}, {"online", true}, {"hashrate_ths", 99.95},
                                                     {"temp_c", 70}, {"fans_rpm", {5000}}},
                                                    "not a record",
                                                    {{"ip", ""}, {"online", true}}})},
                           {"message", "Telemetria enviada às 12:00:00 · 1 máquina(s)"},
                           {"server_online", true}});
  ASSERT_TRUE(wait_until([&] { return app.latest_metrics.count("10.0.0.2") == 1; }, 2s));
  ASSERT_EQ(app.tree->topLevelItemCount(), 2);  // the empty list left the machines as they were
  EXPECT_EQ(cell(app.tree, 1, 4), "● online · 100.0 TH/s · 70°C · 5000 RPM");
  EXPECT_EQ(text(app.status_lbl), "Telemetria enviada às 12:00:00 · 1 máquina(s)");
  EXPECT_EQ(text(app.machines_count_lbl), "2 ASICs monitoradas · 1 online");
  ASSERT_NE(app.tree->currentItem(), nullptr);
  EXPECT_EQ(app.tree->currentItem()->data(0, Qt::UserRole).toString().toStdString(), "10.0.0.2");
  EXPECT_EQ(app.latest_metrics.size(), 1u);

  app.ui_events->push(Json{{"type", "server_error"}, {"message", "Falha ao sincronizar com a nuvem: HTTP 500"},
                           {"server_online", false}});
  ASSERT_TRUE(wait_until([&] { return text(app.tunnel_badge) == "○ Hub Offline"; }, 2s));
  EXPECT_EQ(text(app.status_lbl), "Falha ao sincronizar com a nuvem: HTTP 500");

  // The removal tab runs its action (here: asks, and is told no) and never becomes the
  // selected tab.
  testing::BoxRecorder boxes;
  boxes.answer = false;
  app.message_box = boxes.hook();
  app.tab_buttons["remove_selected"]->click();
  EXPECT_EQ(app.active_tab, "machines");
  EXPECT_EQ(boxes.boxes.size(), 1u);
}

TEST(HubWindow, LanguageSwitchRedrawsTheScreenThatIsUp) {
  PrivateProfile profile("window-language");
  login::save_last_login("http://127.100.0.9:9/api/agent/metrics", "saved-id");
  App app(false, quick());
  app.token_entry->setText(QStringLiteral("typed but not saved"));
  app.switch_locale("en");
  EXPECT_EQ(app.btn_connect->text().toStdString(), "Connect to Farm");
  EXPECT_EQ(app.token_entry->text().toStdString(), "saved-id");
  EXPECT_EQ(text(app.login_error_lbl), "");
  app.switch_locale("de");  // unsupported: stays English
  EXPECT_EQ(app.btn_connect->text().toStdString(), "Connect to Farm");
  EXPECT_EQ(i18n::read_locale_file(login::locale_path()), "en");
  struct stat info{};
  ASSERT_EQ(::stat(login::locale_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);

  app.render_main_screen();
  app.switch_to_tab("scan");
  app.switch_locale("ru");
  EXPECT_EQ(app.view_mode, "main");
  EXPECT_EQ(app.active_tab, "scan");  // the selected tab survives the redraw
  EXPECT_EQ(text(app.status_lbl),
            "● Hub conectado à nuvem · Nenhuma máquina cadastrada (use a aba 'Scan de Rede' para localizar suas ASICs)");
  bool found = false;
  for (auto* button : app.root()->findChildren<QPushButton*>())
    found = found || button->text().toStdString() == "Сменить ферму";
  EXPECT_TRUE(found);
}

TEST(HubWindow, BackgroundStartSignsInByItselfRetryingWhileTheCloudFails) {
  PrivateProfile profile("window-auto");
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> checks;
  CloudOnLoopback cloud("127.100.0.5", TOKEN, farm_machines(), [&](std::string_view line) {
    if (line.starts_with("GET /api/agent/config")) {
      std::lock_guard lock(mutex);
      checks.push_back(std::chrono::steady_clock::now());
    }
  });
  cloud->fail_next("/api/agent/config", 500, 2);
  login::save_last_login(cloud->metrics_url(), std::string(" ") + TOKEN + " ");
  App app(true, quick());
  ASSERT_TRUE(wait_until([&] { return app.view_mode == "main"; }, 10s)) << text(app.login_error_lbl);
  EXPECT_FALSE(app.root()->isVisible());  // signed in while hidden
  std::lock_guard lock(mutex);
  ASSERT_GE(checks.size(), 3u);
  EXPECT_GE(checks[1] - checks[0], 380ms);
  EXPECT_GE(checks[2] - checks[1], 380ms);
}

TEST(HubWindow, BackgroundStartWithoutASavedIdShowsTheWindow) {
  PrivateProfile profile("window-auto-empty");
  App app(true, quick());
  EXPECT_FALSE(app.root()->isVisible());
  ASSERT_TRUE(wait_until([&] { return app.root()->isVisible(); }, 3s));
  EXPECT_EQ(app.view_mode, "login");
}

}  // namespace
}  // namespace korvane::hub
