// The tabs that change the farm from the window, against the development cloud and
// simulated machines: a scan that lists every family with its model (never a plain web
// server) and registers them, the scan's errors, the manual add and the removal with the
// cloud's refusals. Requests run off the UI thread: the window shows "Enviando..." while
// the event loop keeps running.
#include "hub/app.hpp"
#include "hub_test_support.hpp"
#include "minersim/fleet.hpp"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <atomic>

namespace korvane::hub {
namespace {

using namespace std::chrono_literals;
using testing::BoxRecorder;
using testing::CloudOnLoopback;
using testing::PrivateProfile;
using testing::wait_until;
constexpr const char* TOKEN = "farm-token-tabs-4e1";

std::string text(QLabel* label) { return label ? label->text().toStdString() : "<none>"; }
std::string cell(QTreeWidget* tree, int row, int column) { return tree->topLevelItem(row)->text(column).toStdString(); }

Json registered() {
  return Json::array({{{"id", 1}, {"name", "Rack 1"}, {"ip", "127.101.9.1"}, {"port", 4028}, {"type", "antminer"}},
                      {{"name", "Sem id"}, {"ip", "127.101.9.2"}, {"port", 4028}, {"type", "avalon"}}});
}

// A signed-in main screen without a collector, so only the test talks to the cloud.
class FarmTabs : public ::testing::Test {
 protected:
  FarmTabs()
      : profile_("farm-tabs"), cloud_("127.101.0.1", TOKEN, registered(), [this](std::string_view line) {
          if (line.starts_with("POST /api/agent/config") || line.starts_with("DELETE /api/agent/config")) ++edits_;
        }) {
    HubTimings timings;
    timings.update_check_ms = 3'600'000;  // no update check during these tests
    app_ = std::make_unique<App>(false, timings);
    app_->message_box = boxes_.hook();
    app_->config_data = Json{{"api_url", cloud_->metrics_url()}, {"agent_token", TOKEN}, {"farm_hash_id", TOKEN}};
    app_->farm_info = cloud_->farm_config();
    app_->miners = registered();
    app_->render_main_screen();
  }

  Json cloud_machines() { return cloud_->farm_config()["miners"]; }
  bool sent_and_done() { return wait_until([&] { return !app_->is_sending; }, 20s); }

  PrivateProfile profile_;
  std::atomic<int> edits_{0};
  CloudOnLoopback cloud_;
  std::unique_ptr<App> app_;
  BoxRecorder boxes_;
};

minersim::SimMachine sim(const std::string& ip, const std::string& type, const std::string& model,
                         const std::string& firmware = "") {
  minersim::SimMachine machine;
  machine.ip = ip;
  machine.type = type;
  machine.model = model;
  machine.firmware = firmware;
  return machine;
}

TEST_F(FarmTabs, ScanListsEveryFamilyWithItsModelAndRegistersThem) {
  minersim::FleetRunner fleet({
      sim("127.101.1.2", "antminer", "Antminer S19 Pro", "stock"),
      sim("127.101.1.3", "antminer", "Antminer S19j Pro", "vnish"),
      sim("127.101.1.4", "antminer", "Antminer S19j Pro", "braiins"),
      sim("127.101.1.5", "whatsminer", "WhatsMiner M30S+"),
      sim("127.101.1.6", "avalon", "AvalonMiner 1246"),
      sim("127.101.1.7", "web_server", ""),  // answers on port 80, and is no miner
  });
  app_->switch_to_tab("scan");
  app_->scan_start_ent->setText(QStringLiteral(" 127.101.1.8 "));  // the ends may come in either order
  app_->scan_end_ent->setText(QStringLiteral("127.101.1.1"));
  app_->btn_run_scan->click();
  EXPECT_TRUE(app_->is_scanning);
  EXPECT_FALSE(app_->btn_run_scan->isEnabled());
  EXPECT_EQ(text(app_->scan_prog_lbl), "Escaneando faixa 127.101.1.8 até 127.101.1.1...");
  ASSERT_TRUE(wait_until([&] { return !app_->is_scanning; }, 60s));

  EXPECT_EQ(text(app_->scan_prog_lbl), "✓ Scan concluído! 5 mineradora(s) encontrada(s).");
  EXPECT_TRUE(app_->btn_run_scan->isEnabled());
  QTreeWidget* table = app_->scan_tree;
  ASSERT_EQ(table->topLevelItemCount(), 5);
  const char* manufacturers[] = {"Antminer", "Antminer", "Antminer", "Whatsminer", "Avalon"};
  const char* models[] = {"S19 Pro", "S19j Pro", "S19j Pro", "M30S+", "1246"};
  for (int row = 0; row < 5; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(cell(table, row, 0), "127.101.1." + std::to_string(row + 2));
    EXPECT_EQ(cell(table, row, 1), manufacturers[row]);
    EXPECT_NE(cell(table, row, 2).find(models[row]), std::string::npos) << cell(table, row, 2);
    EXPECT_EQ(cell(table, row, 3), "● Ativa (Porta 4028 aberta)");
  }

  app_->btn_add_found->click();
  EXPECT_EQ(app_->btn_add_found->text().toStdString(), "Enviando...");
  EXPECT_FALSE(app_->btn_add_found->isEnabled());
  ASSERT_TRUE(sent_and_done());
  EXPECT_EQ(boxes_.last(), "info | Sucesso | ✓ 5 mineradora(s) adicionada(s) à fazenda com sucesso!");
  EXPECT_EQ(app_->active_tab, "machines");
  EXPECT_EQ(app_->btn_add_found->text().toStdString(), "➕ Adicionar Mineradoras Encontradas à Fazenda");
  const Json stored = cloud_machines();
  ASSERT_EQ(stored.size(), 7u);
  EXPECT_EQ(stored[2]["ip"], "127.101.1.2");
  EXPECT_EQ(stored[5]["type"], "whatsminer");
  EXPECT_NE(stored[6].value("model", std::string()).find("1246"), std::string::npos);
  EXPECT_EQ(app_->tree->topLevelItemCount(), 7);  // the cloud's answer is the window's list
  EXPECT_EQ(app_->scan_found_list.size(), 5u);    // kept: a second press sends them again
}

TEST_F(FarmTabs, ScanErrorsStayOnTheProgressLine) {
  struct Case {
    const char* start;
    const char* end;
    std::string message;
  };
  const Case cases[] = {
      {"127.101.2.1", "127.101.8.1", "Erro no scan: " + i18n::t("scan.err_range_too_big")},
      {"127.101.2.300", "127.101.2.1", "Erro no scan: "},
  };
  app_->switch_to_tab("scan");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    app_->scan_start_ent->setText(QString::fromLatin1(c.start));
    app_->scan_end_ent->setText(QString::fromLatin1(c.end));
    app_->start_inline_scan();
    ASSERT_TRUE(wait_until([&] { return !app_->is_scanning; }));
    EXPECT_EQ(text(app_->scan_prog_lbl).substr(0, c.message.size()), c.message);
    EXPECT_NE(app_->scan_prog_lbl->styleSheet().indexOf(QStringLiteral("#ef4444")), -1);
    EXPECT_TRUE(app_->btn_run_scan->isEnabled());
    EXPECT_TRUE(app_->scan_found_list.empty());
  }
  // Nothing found: the add button explains and sends nothing.
  app_->btn_add_found->click();
  EXPECT_EQ(boxes_.last(), "info | Adicionar Mineradoras | Nenhuma mineradora foi encontrada no scan.");
  EXPECT_EQ(edits_, 0);
}

TEST_F(FarmTabs, ManualAddSendsTheFormAndShowsTheOutcome) {
  app_->switch_to_tab("add_manual");
  EXPECT_EQ(app_->add_name_ent->text().toStdString(), "S19K-PRO-NOVO");
  EXPECT_TRUE(app_->add_ip_ent->text().endsWith(QStringLiteral(".150")));
  EXPECT_EQ(app_->add_type_var->currentText().toStdString(), "ANTMINER");

  // Both fields are required; nothing is sent without them.
  app_->add_name_ent->setText(QStringLiteral("   "));
  app_->btn_save_manual->click();
  EXPECT_EQ(boxes_.last(), "error | Campos Obrigatórios | Informe o Nome e o Endereço IP da máquina.");
  EXPECT_EQ(edits_, 0);

  // Refused by the cloud: the error box, and the lists stay as they were.
  app_->add_name_ent->setText(QStringLiteral(" M30-Novo "));
  app_->add_ip_ent->setText(QStringLiteral("127.101.9.30"));
  app_->add_type_var->setCurrentText(QStringLiteral("WHATSMINER"));
  cloud_->fail_next("/api/agent/config", 500);
  app_->btn_save_manual->click();
  EXPECT_EQ(text(app_->add_manual_status_lbl), "Enviando...");
  ASSERT_TRUE(sent_and_done());
  EXPECT_EQ(boxes_.last(), "error | Erro ao Adicionar | HTTP 500: injected failure");
  EXPECT_EQ(app_->miners.size(), 2u);
  EXPECT_EQ(cloud_machines().size(), 2u);
  EXPECT_EQ(app_->active_tab, "add_manual");

  app_->btn_save_manual->click();
  ASSERT_TRUE(sent_and_done());
  EXPECT_EQ(text(app_->add_manual_status_lbl), "✓ Máquina M30-Novo (127.101.9.30) adicionada com sucesso!");
  EXPECT_EQ(app_->active_tab, "machines");
  const Json stored = cloud_machines();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2]["name"], "M30-Novo");
  EXPECT_EQ(stored[2]["port"], 4028);
  EXPECT_EQ(stored[2]["type"], "whatsminer");
  EXPECT_EQ(app_->tree->topLevelItemCount(), 3);
}

TEST_F(FarmTabs, RemovalAsksThenDeletesOnlyWhatTheCloudRemoved) {
  // Nothing selected: the explanation, and the machines tab comes to the front.
  app_->switch_to_tab("scan");
  app_->tab_buttons["remove_selected"]->click();
  EXPECT_EQ(boxes_.last(), "info | Remover Máquina | Selecione uma máquina na tabela para remover.");
  EXPECT_EQ(app_->active_tab, "machines");

  auto select_row = [&](int row) {
    app_->tree->setCurrentItem(app_->tree->topLevelItem(row));
    app_->tree->topLevelItem(row)->setSelected(true);
  };
  select_row(0);
  boxes_.answer = false;
  app_->remove_selected_miner();
  EXPECT_EQ(boxes_.last(),
            "question | Confirmar Remoção | Deseja remover a máquina 'Rack 1' (127.101.9.1) da fazenda?\n\n"
            "Ela deixará de ser monitorada pelo Hub.");
  EXPECT_EQ(edits_, 0);

  boxes_.answer = true;
  cloud_->fail_next("/api/agent/config", 503);
  app_->remove_selected_miner();
  EXPECT_EQ(text(app_->status_lbl), "Enviando...");
  ASSERT_TRUE(sent_and_done());
  EXPECT_EQ(boxes_.last(), "error | Erro ao Remover | HTTP 503: injected failure");
  EXPECT_EQ(app_->tree->topLevelItemCount(), 2);

  app_->remove_selected_miner();
  ASSERT_TRUE(sent_and_done());
  EXPECT_EQ(text(app_->status_lbl), "✓ Máquina 'Rack 1' removida com sucesso!");
  ASSERT_EQ(app_->tree->topLevelItemCount(), 1);

  // A machine without an id goes by its IP.
  select_row(0);
  app_->remove_selected_miner();
  ASSERT_TRUE(sent_and_done());
  EXPECT_EQ(text(app_->status_lbl), "✓ Máquina 'Sem id' removida com sucesso!");
  EXPECT_EQ(app_->tree->topLevelItemCount(), 0);
  EXPECT_TRUE(cloud_machines().empty());
}

}  // namespace
}  // namespace korvane::hub
