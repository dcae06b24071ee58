// Newer versions in the window, against the development cloud's update manifest: what a
// manual and an automatic check show for a newer version, the same version, a refused
// request and an unreachable cloud; the badge, banner and dialog texts; and the install
// step (with a stand-in installer) completing, failing, closed early, or unavailable.
#include "hub/app.hpp"
#include "hub_test_support.hpp"

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace korvane::hub {
namespace {

using namespace std::chrono_literals;
using testing::BoxRecorder;
using testing::CloudOnLoopback;
using testing::PrivateProfile;
using testing::run_events_for;
using testing::wait_until;
constexpr const char* TOKEN = "farm-token-update-90d";

const Json NEWER = Json::parse(R"({"windows": {"version": "0.24.30"}, "changelog": "Correções de estabilidade."})");

std::string text(QLabel* label) { return label ? label->text().toStdString() : "<none>"; }

// Every label text of a widget tree, in creation order.
std::vector<std::string> label_texts(QWidget* root) {
  std::vector<std::string> texts;
  for (QLabel* label : root->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
  return texts;
}

bool holds(const std::vector<std::string>& texts, const std::string& wanted) {
  return std::find(texts.begin(), texts.end(), wanted) != texts.end();
}

class UpdateWindow : public ::testing::Test {
 protected:
  UpdateWindow() : profile_("update-window"), cloud_("127.102.0.1", TOKEN, Json::array()) {
    HubTimings timings;
    timings.update_check_ms = 3'600'000;  // the tests start every check themselves
    timings.quit_after_update_ms = 3'600'000;
    app_ = std::make_unique<App>(false, timings);
    app_->message_box = boxes_.hook();
    app_->current_version = "0.24.29";
    app_->config_data = Json{{"api_url", cloud_->metrics_url()}, {"agent_token", TOKEN}};
    app_->render_main_screen();
    app_->update_installer.available = [] { return true; };
  }

  // Runs a check and waits for its box, or (when none is expected) for a while.
  void check(bool manual, bool box_expected) {
    const std::size_t before = boxes_.boxes.size();
    app_->check_for_updates(manual);
    if (box_expected)
      ASSERT_TRUE(wait_until([&] { return boxes_.boxes.size() > before; }));
    else
      run_events_for(1500ms);
  }

  PrivateProfile profile_;
  CloudOnLoopback cloud_;
  std::unique_ptr<App> app_;
  BoxRecorder boxes_;
};

TEST_F(UpdateWindow, ChecksTellWhatTheyFoundOnlyWhenAsked) {
  struct Case {
    const char* name;
    std::optional<Json> manifest;
    bool cloud_down;
    std::string manual_box;  // "" : no box
  };
  const Case cases[] = {
      {"same version", Json{{"latest_version", "0.24.29"}}, false,
       "info | Atualizações | Você já está utilizando a versão mais recente do Hub (0.24.29)."},
      {"nothing published", std::nullopt, false, "warning | Atualizações | Não foi possível verificar atualizações (HTTP 404)."},
      {"unreachable", std::nullopt, true, "warning | Atualizações | Erro ao verificar atualizações: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.publish_manifest(c.manifest);
    if (c.cloud_down) app_->config_data["api_url"] = "http://127.102.9.9:9/api/agent/metrics";
    const std::size_t before = boxes_.boxes.size();
    check(false, false);
    EXPECT_EQ(boxes_.boxes.size(), before);
    check(true, true);
    EXPECT_EQ(boxes_.last().substr(0, c.manual_box.size()), c.manual_box);
    EXPECT_FALSE(app_->available_update);
    EXPECT_EQ(text(app_->btn_update_badge), "🔄 Verificar Atualizações");
  }
}

TEST_F(UpdateWindow, ANewerVersionShowsBadgeAndBannerAndAManualCheckOpensTheDialog) {
  cloud_.publish_manifest(NEWER);
  check(false, false);
  ASSERT_TRUE(app_->available_update);
  EXPECT_TRUE(boxes_.boxes.empty());
  EXPECT_FALSE(app_->update_dialog);
  EXPECT_EQ(text(app_->btn_update_badge), "🚀 Atualização v0.24.30 Disponível");
  ASSERT_TRUE(app_->update_banner_frame);
  EXPECT_TRUE(app_->update_banner_frame->isVisibleTo(app_->root()));
  EXPECT_TRUE(holds(label_texts(app_->update_banner_frame),
                    "🚀 Nova atualização disponível para o Hub (v0.24.30)! Receba melhorias de estabilidade e novos modelos."));

  // A redraw with the update pending keeps the banner and the short badge.
  app_->switch_locale("en");
  run_events_for(100ms);  // a new screen's widgets are shown by the event loop
  EXPECT_EQ(text(app_->btn_update_badge), "🚀 Atualização Disponível");
  EXPECT_TRUE(app_->update_banner_frame->isVisibleTo(app_->root()));
  app_->switch_locale("pt-BR");

  check(true, false);
  ASSERT_TRUE(wait_until([&] { return app_->update_dialog != nullptr; }));
  const auto texts = label_texts(app_->update_dialog);
  EXPECT_TRUE(holds(texts, "Atualização do Hub: v0.24.30"));
  EXPECT_TRUE(holds(texts, "Versão Instalada: v0.24.29   ➔   Nova Versão Disponível: v0.24.30"));
  EXPECT_TRUE(holds(texts, "Correções de estabilidade."));  // a single text, without a bullet
  EXPECT_EQ(text(app_->update_progress_lbl), "Pronto para baixar e instalar a nova versão.");
  EXPECT_EQ(app_->update_dialog->windowTitle().toStdString(), "Atualização do Ver or Ododezizor");
}

TEST_F(UpdateWindow, ACompletedInstallRaisesTheVersionAndEndsTheProgram) {
  std::atomic<int> installs{0};
  app_->update_installer.install = [&](const std::string& api_url, const std::string& current, const Json& manifest,
                                       const std::function<void(int)>& progress) {
    EXPECT_EQ(api_url, cloud_->metrics_url());
    EXPECT_EQ(current, "0.24.29");
    EXPECT_EQ(manifest, NEWER);
    progress(40);
    ++installs;
  };
  cloud_.publish_manifest(NEWER);
  check(true, false);
  ASSERT_TRUE(wait_until([&] { return app_->update_dialog != nullptr; }));
  app_->btn_install_update->click();
  EXPECT_FALSE(app_->btn_install_update->isEnabled());
  EXPECT_EQ(text(app_->update_progress_lbl), "Baixando atualização do Hub...");
  ASSERT_TRUE(wait_until([&] { return app_->quitting(); }));

  EXPECT_EQ(installs, 1);
  EXPECT_EQ(boxes_.last(),
            "info | Atualização Concluída | O Hub foi atualizado com sucesso para a versão v0.24.30!\n"
            "Todas as funcionalidades estão ativas.");
  EXPECT_EQ(app_->current_version, "0.24.30");
  EXPECT_FALSE(app_->available_update);
  EXPECT_EQ(text(app_->btn_update_badge), "✓ Hub Atualizado");
  EXPECT_FALSE(app_->update_banner_frame->isVisibleTo(app_->root()));
  ASSERT_TRUE(wait_until([&] { return app_->update_dialog == nullptr; }));

  // The same manifest is no longer newer.
  check(true, true);
  EXPECT_EQ(boxes_.last(), "info | Atualizações | Você já está utilizando a versão mais recente do Hub (0.24.30).");
}

TEST_F(UpdateWindow, AFailedInstallShowsItsErrorAndLetsTheUserTryAgain) {
  app_->update_installer.install = [](const std::string&, const std::string&, const Json&,
                                      const std::function<void(int)>&) {
    throw std::runtime_error("hash: Arquivo baixado não é um executável válido");
  };
  app_->available_update = NEWER;
  app_->open_update_dialog();
  app_->btn_install_update->click();
  ASSERT_TRUE(wait_until([&] { return app_->btn_install_update->isEnabled(); }));
  EXPECT_EQ(text(app_->update_progress_lbl), "hash: Arquivo baixado não é um executável válido");
  EXPECT_NE(app_->update_progress_lbl->styleSheet().indexOf(QStringLiteral("#ef4444")), -1);
  EXPECT_TRUE(boxes_.boxes.empty());  // never the completion
  EXPECT_FALSE(app_->quitting());
  EXPECT_EQ(app_->current_version, "0.24.29");
  EXPECT_TRUE(app_->available_update);
}

TEST_F(UpdateWindow, AnInstallationThatCannotUpdateItselfSaysSoAndOffersTheWebPanel) {
  bool installed = false;
  app_->update_installer.available = [] { return false; };
  app_->update_installer.install = [&](const std::string&, const std::string&, const Json&,
                                       const std::function<void(int)>&) { installed = true; };
  app_->available_update = NEWER;
  app_->open_update_dialog();
  EXPECT_FALSE(app_->btn_update_web_panel->isVisibleTo(app_->update_dialog));
  app_->btn_install_update->click();
  run_events_for(300ms);
  EXPECT_FALSE(installed);
  EXPECT_EQ(text(app_->update_progress_lbl).rfind("Esta instalação não pode se atualizar sozinha", 0), 0u);
  EXPECT_TRUE(app_->btn_update_web_panel->isVisibleTo(app_->update_dialog));
  EXPECT_FALSE(app_->quitting());
  // The development build on this system is such an installation.
  EXPECT_FALSE(default_update_installer().available());
}

TEST_F(UpdateWindow, ClosingTheDialogDuringTheInstallStillRecordsTheNewVersion) {
  std::atomic<bool> release{false};
  app_->update_installer.install = [&](const std::string&, const std::string&, const Json&,
                                       const std::function<void(int)>&) {
    while (!release) std::this_thread::sleep_for(10ms);
  };
  app_->available_update = NEWER;
  app_->open_update_dialog();
  app_->btn_install_update->click();
  app_->update_dialog->close();
  ASSERT_TRUE(wait_until([&] { return app_->update_dialog == nullptr; }));
  release = true;
  ASSERT_TRUE(wait_until([&] { return app_->quitting(); }));
  EXPECT_TRUE(boxes_.boxes.empty());
  EXPECT_EQ(app_->current_version, "0.24.30");
  EXPECT_EQ(text(app_->btn_update_badge), "✓ Hub Atualizado");
}

}  // namespace
}  // namespace korvane::hub
