// Newer versions of the hub: the check (a worker thread, results posted back), the header
// badge, the banner and the modal update dialog whose install step downloads, verifies,
// swaps and restarts the program, then ends this process.
#include "hub/app.hpp"
#include "hub/theme.hpp"
#include "hub/widgets.hpp"

#include "core/values.hpp"
#include "platform/platform.hpp"
#include "service/hub_requests.hpp"
#include "service/login.hpp"
#include "updater/updater.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace korvane::hub {

using theme::FontKind;

namespace {

constexpr char AMBER[] = "#f59e0b";
constexpr char AMBER_BACKGROUND[] = "#2a1205";
constexpr char INSTALL_LABEL[] = "Instalar Atualização Agora";
constexpr char CANNOT_SELF_UPDATE[] =
    "Esta instalação não pode se atualizar sozinha: só o Hub instalado no Windows, numa pasta em que ele pode "
    "gravar, troca o próprio executável. Baixe a nova versão pelo Painel Web.";

std::string api_url_or_default(const Json& config_data) {
  const std::string api_url = text_of(member(config_data, "api_url"));
  return api_url.empty() ? login::default_api_url() : api_url;
}

}  // namespace

UpdateInstaller default_update_installer() {
  UpdateInstaller installer;
  installer.available = [] { return updater::can_install_update(); };
  installer.install = [](const std::string& api_url, const std::string& current_version, const Json&,
                         const std::function<void(int)>& progress) {
    updater::install_published_update(api_url, current_version, platform::executable_path(),
                                      [progress](std::int64_t received, std::int64_t total) {
                                        if (total > 0) progress(static_cast<int>(received * 100 / total));
                                      });
  };
  return installer;
}

void App::check_for_updates(bool manual) {
  const std::string current = current_version;
  const std::string api_url = api_url_or_default(config_data);
  run_on_worker([this, manual, current, api_url]() -> std::function<void()> {
    const service::HubUpdateCheck check = service::check_hub_update(api_url, current);
    return [this, manual, current, check] {
      using Outcome = service::HubUpdateCheck::Outcome;
      const QString title = QStringLiteral("Atualizações");
      switch (check.outcome) {
        case Outcome::newer:
          available_update = check.manifest;
          on_update_detected(check.manifest, manual);
          break;
        case Outcome::up_to_date:
          if (manual)
            show_box("info", title,
                     QStringLiteral("Você já está utilizando a versão mais recente do Hub (%1).").arg(qs(trim(current))));
          break;
        case Outcome::refused:
          if (manual)
            show_box("warning", title,
                     QStringLiteral("Não foi possível verificar atualizações (HTTP %1).").arg(check.status));
          break;
        case Outcome::failed:
          if (manual) show_box("warning", title, QStringLiteral("Erro ao verificar atualizações: ") + qs(check.error));
          break;
      }
    };
  });
}

void App::on_update_detected(const Json& manifest, bool open_dialog) {
  const QString latest = qs(service::detected_version(manifest));
  if (btn_update_badge)
    set_badge(btn_update_badge, QStringLiteral("🚀 Atualização v%1 Disponível").arg(latest), AMBER, AMBER_BACKGROUND);
  show_update_banner();
  if (open_dialog) open_update_dialog(manifest);
}

void App::show_update_banner() {
  if (!update_banner_frame || !available_update) return;
  if (QLayout* old = update_banner_frame->layout()) {
    empty_layout(old);
    delete old;
  }
  auto* margins = new QVBoxLayout(update_banner_frame);
  margins->setContentsMargins(18, 0, 18, 6);
  auto* banner = new QFrame(update_banner_frame);
  banner->setObjectName(QStringLiteral("banner"));
  margins->addWidget(banner);
  auto* row = new QHBoxLayout(banner);
  row->setContentsMargins(8, 6, 6, 6);
  const QString latest = qs(service::detected_version(*available_update));
  row->addWidget(make_label(QStringLiteral("🚀 Nova atualização disponível para o Hub (v%1)! Receba melhorias de "
                                           "estabilidade e novos modelos.")
                                .arg(latest),
                            FontKind::small_bold, "#fbbf24", banner));
  row->addStretch(1);
  auto* dismiss = theme::ghost_button(QStringLiteral("Dispensar"), banner);
  QObject::connect(dismiss, &QPushButton::clicked, [this] {
    if (update_banner_frame) update_banner_frame->hide();
  });
  row->addWidget(dismiss);
  row->addSpacing(6);
  auto* install = theme::primary_button(QString::fromUtf8(INSTALL_LABEL), banner);
  QObject::connect(install, &QPushButton::clicked, [this] { open_update_dialog(); });
  row->addWidget(install);
  update_banner_frame->show();
}

void App::open_update_dialog(std::optional<Json> manifest) {
  if (!manifest) manifest = available_update;
  if (!manifest) return;
  if (update_dialog) {
    update_dialog->raise();
    update_dialog->activateWindow();
    return;
  }
  update_dialog_manifest = *manifest;
  auto* dialog = new QDialog(root());
  dialog->setObjectName(QStringLiteral("update_dialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(QStringLiteral("Atualização do Ver or Ododezizor"));
  dialog->setFixedSize(540, 440);
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(build_update_dialog_body(dialog, *manifest));
  update_dialog = dialog;
  dialog->open();
}

QWidget* App::build_update_dialog_body(QWidget* dialog, const Json& manifest) {
  const QString latest = qs(service::detected_version(manifest));
  auto* body = plain_widget(dialog);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(26, 20, 26, 20);
  column->setSpacing(0);

  auto* head = plain_widget(body);
  auto* head_row = new QHBoxLayout(head);
  head_row->setContentsMargins(0, 0, 0, 0);
  head_row->setSpacing(0);
  head_row->addWidget(new LogoCanvas(32, 28, head));
  head_row->addSpacing(10);
  head_row->addWidget(make_label(QStringLiteral("Atualização do Hub: v%1").arg(latest), FontKind::title, theme::TEXT, head));
  head_row->addStretch(1);
  column->addWidget(head);
  column->addSpacing(12);

  auto* strip = new QFrame(body);
  strip->setObjectName(QStringLiteral("raised"));
  auto* strip_row = new QHBoxLayout(strip);
  strip_row->setContentsMargins(12, 8, 12, 8);
  strip_row->addWidget(make_label(QStringLiteral("Versão Instalada: v%1   ➔   Nova Versão Disponível: v%2")
                                      .arg(qs(current_version), latest),
                                  FontKind::small_bold, theme::OK_GREEN, strip));
  column->addWidget(strip);
  column->addSpacing(14);

  column->addWidget(make_label(QStringLiteral("O que há de novo nesta versão:"), FontKind::small_bold, theme::TEXT_SOFT, body));
  column->addSpacing(6);
  auto* notes = new QFrame(body);
  notes->setObjectName(QStringLiteral("notes"));
  auto* notes_column = new QVBoxLayout(notes);
  notes_column->setContentsMargins(12, 10, 12, 10);
  auto* notes_text = make_label(qs(service::changelog_text(manifest)), FontKind::small, theme::TEXT_SOFT, notes);
  notes_text->setWordWrap(true);
  notes_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  notes_column->addWidget(notes_text, 1);
  column->addWidget(notes, 1);
  column->addSpacing(14);

  update_progress_lbl = make_label(QStringLiteral("Pronto para baixar e instalar a nova versão."), FontKind::small,
                                   theme::MUTED, body);
  update_progress_lbl->setWordWrap(true);
  column->addWidget(update_progress_lbl);
  column->addSpacing(6);
  update_progress_bar = new QProgressBar(body);
  update_progress_bar->setRange(0, 100);
  update_progress_bar->setValue(0);
  update_progress_bar->setTextVisible(false);
  update_progress_bar->setFixedHeight(10);
  column->addWidget(update_progress_bar);
  column->addSpacing(16);

  auto* buttons = plain_widget(body);
  auto* button_row = new QHBoxLayout(buttons);
  button_row->setContentsMargins(0, 0, 0, 0);
  btn_install_update = theme::primary_button(QString::fromUtf8(INSTALL_LABEL), buttons);
  QObject::connect(btn_install_update.data(), &QPushButton::clicked, [this] { start_update_install(); });
  button_row->addWidget(btn_install_update);
  btn_update_web_panel = theme::ghost_button(QStringLiteral("Abrir Painel Web"), buttons);
  btn_update_web_panel->hide();
  QObject::connect(btn_update_web_panel.data(), &QPushButton::clicked, [this] {
    QDesktopServices::openUrl(QUrl(qs(login::web_base_url_from_api_url(api_url_or_default(config_data)))));
  });
  button_row->addSpacing(8);
  button_row->addWidget(btn_update_web_panel);
  button_row->addStretch(1);
  auto* later = theme::ghost_button(QStringLiteral("Depois"), buttons);
  QObject::connect(later, &QPushButton::clicked, dialog, &QWidget::close);
  button_row->addWidget(later);
  column->addWidget(buttons);
  return body;
}

void App::start_update_install() {
  if (!update_dialog) return;
  if (btn_install_update) btn_install_update->setEnabled(false);
  if (!update_installer.available || !update_installer.available()) {
    if (update_progress_lbl) {
      update_progress_lbl->setText(QString::fromUtf8(CANNOT_SELF_UPDATE));
      set_label_colour(update_progress_lbl, theme::WARNING);
    }
    if (btn_update_web_panel) btn_update_web_panel->show();
    return;
  }
  if (update_progress_lbl) {
    update_progress_lbl->setText(QStringLiteral("Baixando atualização do Hub..."));
    set_label_colour(update_progress_lbl, theme::TEXT);
  }
  if (update_progress_bar) update_progress_bar->setValue(0);
  const Json manifest = update_dialog_manifest;
  const std::string version = service::detected_version(manifest);
  const std::string api_url = api_url_or_default(config_data);
  const std::string current = current_version;
  const auto install = update_installer.install;
  run_on_worker([this, post = poster(), install, api_url, current, manifest, version]() -> std::function<void()> {
    try {
      install(api_url, current, manifest, [this, &post](int percent) {
        post([this, percent] {
          if (update_progress_bar) update_progress_bar->setValue(std::clamp(percent, 0, 100));
        });
      });
    } catch (const std::exception& e) {
      const std::string message = e.what();
      return [this, message] { fail_update_install(message); };
    }
    return [this, version] { finish_update_install(version); };
  });
}

void App::fail_update_install(const std::string& message) {
  if (update_progress_lbl) {
    update_progress_lbl->setText(qs(message));
    set_label_colour(update_progress_lbl, theme::DANGER);
  }
  if (update_progress_bar) update_progress_bar->setValue(0);
  if (btn_install_update) btn_install_update->setEnabled(true);
}

void App::finish_update_install(const std::string& version) {
  const QString latest = qs(version);
  current_version = version;
  available_update.reset();
  if (btn_update_badge) set_badge(btn_update_badge, QStringLiteral("✓ Hub Atualizado"), theme::OK_GREEN, "#0d2818");
  if (update_banner_frame) update_banner_frame->hide();
  // The new build is running and waits for this process to give up the profile.
  if (update_dialog) {
    if (update_progress_bar) update_progress_bar->setValue(100);
    if (update_progress_lbl) {
      update_progress_lbl->setText(QStringLiteral("✓ Hub atualizado com sucesso para v%1!").arg(latest));
      set_label_colour(update_progress_lbl, theme::OK_GREEN);
    }
    // Left open, the box closes by itself so the new build is not kept waiting.
    QTimer::singleShot(timings_.quit_after_update_ms, root(), [this] { quit_app(); });
    show_box("info", QStringLiteral("Atualização Concluída"),
             QStringLiteral("O Hub foi atualizado com sucesso para a versão v%1!\nTodas as funcionalidades estão ativas.")
                 .arg(latest));
    if (update_dialog) update_dialog->close();
  }
  quit_app();
}

}  // namespace korvane::hub
