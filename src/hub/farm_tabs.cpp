// The tabs that change the farm's machine list: the LAN scan (scan and model reading on a
// worker thread, every report posted to the UI thread), the manual add, and the removal of
// the machine selected in the machines table. Requests to the cloud run on worker threads.
#include "hub/app.hpp"
#include "hub/cells.hpp"
#include "hub/theme.hpp"
#include "hub/widgets.hpp"

#include "core/values.hpp"
#include "miners/neighbors.hpp"
#include "scanner/scanner.hpp"
#include "service/hub_requests.hpp"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <thread>

namespace korvane::hub {

using theme::FontKind;

namespace {

constexpr char SENDING[] = "Enviando...";
constexpr char SCAN_ADD_LABEL[] = "➕ Adicionar Mineradoras Encontradas à Fazenda";
constexpr char MANUAL_SAVE_LABEL[] = "✓ Salvar e Adicionar Máquina";

QWidget* new_tab_frame(QStackedWidget* workspace) {
  auto* frame = new QWidget(workspace);
  workspace->addWidget(frame);
  return frame;
}

QLabel* caption(const char* text, QWidget* parent) {
  return make_label(QString::fromUtf8(text), FontKind::small_bold, theme::TEXT_SOFT, parent);
}

QLineEdit* entry(const QString& text, int characters, QWidget* parent) {
  QLineEdit* field = theme::styled_entry(parent);
  field->setText(text);
  if (characters > 0) field->setFixedWidth(field->fontMetrics().horizontalAdvance(QLatin1Char('0')) * characters + 20);
  return field;
}

std::string field_text(const QLineEdit* field) { return field ? trim(field->text().toStdString()) : std::string(); }

QString manufacturer_cell(const std::string& type) {
  if (type.empty()) return {};
  return qs(upper(type.substr(0, 1)) + lower(type.substr(1)));
}

}  // namespace

// ---- scan tab ----------------------------------------------------------------------------

void App::build_tab_scan() {
  QWidget* frame = new_tab_frame(tab_workspace);
  tab_frames["scan"] = frame;
  QVBoxLayout* column = fill_with_card(frame, 20, 16);

  column->addWidget(make_label(QStringLiteral("Escanear Rede Local (Range IP)"), FontKind::head, theme::TEXT, frame));
  column->addSpacing(2);
  auto* hint = make_label(QStringLiteral("Defina o Range de IP para descobrir automaticamente mineradoras Antminer, "
                                         "WhatsMiner e Avalon na LAN."),
                          FontKind::small, theme::MUTED, frame);
  hint->setWordWrap(true);
  column->addWidget(hint);
  column->addSpacing(12);

  const QString prefix = qs(scanner::guess_local_prefix());
  auto* controls = plain_widget(frame);
  auto* row = new QHBoxLayout(controls);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto add_field = [&](const char* label, QLineEdit* field, int after) {
    row->addWidget(caption(label, controls));
    row->addSpacing(6);
    row->addWidget(field);
    row->addSpacing(after);
  };
  scan_start_ent = entry(prefix + QStringLiteral(".1"), 15, controls);
  scan_end_ent = entry(prefix + QStringLiteral(".254"), 15, controls);
  scan_port_ent = entry(QStringLiteral("4028"), 6, controls);
  add_field("IP Inicial:", scan_start_ent, 14);
  add_field("IP Final:", scan_end_ent, 14);
  add_field("Porta:", scan_port_ent, 16);
  btn_run_scan = theme::primary_button(QStringLiteral("🔍 Iniciar Scan de Rede"), controls);
  btn_run_scan->setEnabled(!is_scanning);
  QObject::connect(btn_run_scan.data(), &QPushButton::clicked, [this] { start_inline_scan(); });
  row->addWidget(btn_run_scan);
  row->addStretch(1);
  column->addWidget(controls);

  column->addSpacing(4);
  scan_prog_lbl = make_label(QStringLiteral("Pronto para escanear."), FontKind::small, theme::MUTED, frame);
  column->addWidget(scan_prog_lbl);
  column->addSpacing(6);

  auto* table_box = new QFrame(frame);
  table_box->setObjectName(QStringLiteral("raised"));
  auto* table_layout = new QVBoxLayout(table_box);
  table_layout->setContentsMargins(1, 1, 1, 1);
  scan_tree = new QTreeWidget(table_box);
  scan_tree->setColumnCount(4);
  scan_tree->setHeaderLabels({QStringLiteral("Endereço IP"), QStringLiteral("Fabricante"),
                              QStringLiteral("Modelo Detectado"), QStringLiteral("Resposta")});
  const int widths[] = {180, 160, 260, 180};
  for (int i = 0; i < 4; ++i) scan_tree->setColumnWidth(i, widths[i]);
  scan_tree->setRootIsDecorated(false);
  scan_tree->setUniformRowHeights(true);
  scan_tree->setSelectionMode(QAbstractItemView::NoSelection);
  scan_tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scan_tree->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  scan_tree->setMinimumHeight(8 * scan_tree->fontMetrics().height() + 30);
  table_layout->addWidget(scan_tree);
  column->addWidget(table_box, 1);
  column->addSpacing(12);

  auto* bottom = plain_widget(frame);
  auto* bottom_row = new QHBoxLayout(bottom);
  bottom_row->setContentsMargins(0, 0, 0, 0);
  bottom_row->addStretch(1);
  btn_add_found = theme::primary_button(QString::fromUtf8(SCAN_ADD_LABEL), bottom);
  QObject::connect(btn_add_found.data(), &QPushButton::clicked, [this] { add_scan_found_miners(); });
  bottom_row->addWidget(btn_add_found);
  column->addWidget(bottom);
  set_sending(is_sending);
  render_scan_results();
}

void App::start_inline_scan() {
  if (is_scanning) return;
  const std::string start = field_text(scan_start_ent);
  const std::string end = field_text(scan_end_ent);
  if (scan_tree) scan_tree->clear();
  scan_found_list.clear();
  ++scan_generation_;
  is_scanning = true;
  if (btn_run_scan) btn_run_scan->setEnabled(false);
  if (scan_prog_lbl) {
    scan_prog_lbl->setText(QStringLiteral("Escaneando faixa %1 até %2...").arg(qs(start), qs(end)));
    set_label_colour(scan_prog_lbl, theme::TEXT);
  }
  // The worker changes no window state: every report is posted to the UI thread (and
  // dropped there once the window is gone).
  std::thread([this, post = poster(), start, end] {
    bool failed = false;
    try {
      std::vector<Json> devices = scanner::scan_range(start, end, [this, &post](std::size_t done, std::size_t total,
                                                                         std::size_t found) {
        post([this, done, total, found] {
          if (scan_prog_lbl)
            scan_prog_lbl->setText(QStringLiteral("Escaneando... %1/%2 verificados · %3 mineradora(s) encontrada(s)")
                                       .arg(done)
                                       .arg(total)
                                       .arg(found));
        });
      });
      post([this, devices] {
        scan_found_list.insert(scan_found_list.end(), devices.begin(), devices.end());
        render_scan_results();
      });
      scanner::enrich_models(devices, [this, &post](std::size_t index, const std::string& model) {
        post([this, index, model] {
          if (!model.empty() && index < scan_found_list.size()) scan_found_list[index]["model"] = model;
          render_scan_results();
        });
      });
    } catch (const std::exception& e) {
      failed = true;
      const std::string error = e.what();
      post([this, error] {
        if (!scan_prog_lbl) return;
        scan_prog_lbl->setText(QStringLiteral("Erro no scan: ") + qs(error));
        set_label_colour(scan_prog_lbl, theme::ERR);
      });
    }
    post([this, failed] {
      is_scanning = false;
      if (btn_run_scan) btn_run_scan->setEnabled(true);
      if (!failed && scan_prog_lbl)
        scan_prog_lbl->setText(QStringLiteral("✓ Scan concluído! %1 mineradora(s) encontrada(s).")
                                   .arg(scan_found_list.size()));
    });
  }).detach();
}

void App::render_scan_results() {
  if (!scan_tree) return;
  scan_tree->clear();
  for (const Json& device : scan_found_list) {
    const std::string model = text_of(member(device, "model"));
    scan_tree->addTopLevelItem(new QTreeWidgetItem(QStringList{
        qs(text_of(member(device, "ip"))), manufacturer_cell(text_of(member(device, "type"))),
        model.empty() ? QStringLiteral("Identificando modelo...") : qs(model),
        QStringLiteral("● Ativa (Porta 4028 aberta)")}));
  }
}

void App::add_scan_found_miners() {
  if (scan_found_list.empty()) {
    show_box("info", QStringLiteral("Adicionar Mineradoras"), QStringLiteral("Nenhuma mineradora foi encontrada no scan."));
    return;
  }
  if (is_sending) return;
  set_sending(true);
  Json devices = Json::array();
  for (const Json& device : scan_found_list) devices.push_back(device);
  const Json config = config_data;
  const int generation = scan_generation_;
  run_on_worker([this, devices, config, generation]() -> std::function<void()> {
    // Reading the neighbour table blocks until the system answers: never on the UI thread.
    const Json with_macs = korvane::miners::fill_macs(devices);
    std::string error;
    Json answer;
    try {
      answer = service::send_added_machines(config, with_macs);
    } catch (const std::exception& e) {
      error = e.what();
    }
    return [this, with_macs, generation, answer, error] {
      set_sending(false);
      if (generation == scan_generation_ && with_macs.size() == scan_found_list.size())
        for (std::size_t i = 0; i < scan_found_list.size(); ++i) scan_found_list[i] = with_macs[i];
      if (!error.empty()) {
        show_box("error", QStringLiteral("Erro ao Adicionar"), qs(error));
        return;
      }
      apply_added_machines(answer);
      show_box("info", QStringLiteral("Sucesso"),
               QStringLiteral("✓ %1 mineradora(s) adicionada(s) à fazenda com sucesso!").arg(with_macs.size()));
      switch_to_tab("machines");
    };
  });
}

void App::apply_added_machines(const Json& answer) {
  const Json& list = member(answer, "miners");
  if (list.is_null()) return;
  miners = list;
  if (collector) collector->set_miners(miners);
  refresh_tree();
}

void App::set_sending(bool sending) {
  is_sending = sending;
  if (btn_add_found) {
    btn_add_found->setEnabled(!sending);
    btn_add_found->setText(QString::fromUtf8(sending ? SENDING : SCAN_ADD_LABEL));
  }
  if (btn_save_manual) {
    btn_save_manual->setEnabled(!sending);
    btn_save_manual->setText(QString::fromUtf8(sending ? SENDING : MANUAL_SAVE_LABEL));
  }
}

// ---- manual add --------------------------------------------------------------------------

void App::build_tab_add_manual() {
  QWidget* frame = new_tab_frame(tab_workspace);
  tab_frames["add_manual"] = frame;
  QVBoxLayout* column = fill_with_card(frame, 24, 20);

  column->addWidget(make_label(QStringLiteral("Adicionar Mineradora Manualmente"), FontKind::head, theme::TEXT, frame));
  column->addSpacing(2);
  auto* hint = make_label(QStringLiteral("Informe os dados de rede da ASIC para integrá-la ao Hub e sincronizar com o "
                                         "painel central."),
                          FontKind::small, theme::MUTED, frame);
  hint->setWordWrap(true);
  column->addWidget(hint);
  column->addSpacing(18);

  auto* form = plain_widget(frame);
  auto* form_column = new QVBoxLayout(form);
  form_column->setContentsMargins(10, 0, 10, 0);
  form_column->setSpacing(0);
  auto add_row = [&](const char* label, QWidget* field, int below) {
    form_column->addWidget(caption(label, form));
    form_column->addSpacing(2);
    form_column->addWidget(field);
    form_column->addSpacing(below);
  };
  add_name_ent = entry(QStringLiteral("S19K-PRO-NOVO"), 0, form);
  add_ip_ent = entry(qs(scanner::guess_local_prefix()) + QStringLiteral(".150"), 0, form);
  add_type_var = new QComboBox(form);
  add_type_var->addItems({QStringLiteral("ANTMINER"), QStringLiteral("WHATSMINER"), QStringLiteral("AVALON")});
  add_type_var->setCurrentIndex(0);
  add_row("Nome / Identificador da Máquina:", add_name_ent, 12);
  add_row("Endereço IP na LAN:", add_ip_ent, 12);
  add_row("Fabricante:", add_type_var, 18);
  column->addWidget(form);

  add_manual_status_lbl = make_label(QString(), FontKind::small, theme::OK_GREEN, frame);
  add_manual_status_lbl->setContentsMargins(10, 0, 10, 0);
  column->addWidget(add_manual_status_lbl);
  column->addSpacing(10);

  auto* buttons = plain_widget(frame);
  auto* button_row = new QHBoxLayout(buttons);
  button_row->setContentsMargins(10, 0, 10, 0);
  btn_save_manual = theme::primary_button(QString::fromUtf8(MANUAL_SAVE_LABEL), buttons);
  QObject::connect(btn_save_manual.data(), &QPushButton::clicked, [this] { save_manual_miner(); });
  button_row->addWidget(btn_save_manual);
  button_row->addStretch(1);
  column->addWidget(buttons);
  column->addStretch(1);
  set_sending(is_sending);
}

void App::save_manual_miner() {
  const std::string name = field_text(add_name_ent);
  const std::string ip = field_text(add_ip_ent);
  const std::string type = add_type_var ? add_type_var->currentText().toStdString() : "antminer";
  if (name.empty() || ip.empty()) {
    show_box("error", QStringLiteral("Campos Obrigatórios"), QStringLiteral("Informe o Nome e o Endereço IP da máquina."));
    return;
  }
  if (is_sending) return;
  set_sending(true);
  if (add_manual_status_lbl) {
    add_manual_status_lbl->setText(QString::fromUtf8(SENDING));
    set_label_colour(add_manual_status_lbl, theme::MUTED);
  }
  const Json record = service::manual_machine_record(name, ip, type);
  const Json config = config_data;
  run_on_worker([this, record, config, name, ip]() -> std::function<void()> {
    std::string error;
    Json answer;
    try {
      answer = service::send_added_machines(config, korvane::miners::fill_macs(Json::array({record})));
    } catch (const std::exception& e) {
      error = e.what();
    }
    return [this, answer, error, name, ip] {
      set_sending(false);
      if (!error.empty()) {
        if (add_manual_status_lbl) add_manual_status_lbl->clear();
        show_box("error", QStringLiteral("Erro ao Adicionar"), qs(error));
        return;
      }
      apply_added_machines(answer);
      if (add_manual_status_lbl) {
        add_manual_status_lbl->setText(QStringLiteral("✓ Máquina %1 (%2) adicionada com sucesso!").arg(qs(name), qs(ip)));
        set_label_colour(add_manual_status_lbl, theme::OK_GREEN);
      }
      switch_to_tab("machines");
    };
  });
}

// ---- removal -----------------------------------------------------------------------------

void App::remove_selected_miner() {
  if (is_sending) return;
  QTreeWidgetItem* selected = tree ? tree->currentItem() : nullptr;
  if (!selected || !selected->isSelected()) {
    show_box("info", QStringLiteral("Remover Máquina"), QStringLiteral("Selecione uma máquina na tabela para remover."));
    switch_to_tab("machines");
    return;
  }
  const std::string identifier = selected->data(0, Qt::UserRole).toString().toStdString();
  const auto found = std::find_if(miners.begin(), miners.end(), [&](const Json& entry) {
    return machine_row(entry, Json::object()).id == identifier;
  });
  if (found == miners.end()) return;
  const Json entry = *found;
  const std::string ip = text_of(member(entry, "ip"));
  const std::string name = is_empty(member(entry, "name")) ? ip : text_of(member(entry, "name"));
  if (!ask_box(QStringLiteral("Confirmar Remoção"),
               QStringLiteral("Deseja remover a máquina '%1' (%2) da fazenda?\n\nEla deixará de ser monitorada pelo Hub.")
                   .arg(qs(name), qs(ip))))
    return;
  set_sending(true);
  const QString status_before = status_lbl ? status_lbl->text() : QString();
  if (status_lbl) status_lbl->setText(QString::fromUtf8(SENDING));
  const Json config = config_data;
  run_on_worker([this, entry, config, identifier, name, status_before]() -> std::function<void()> {
    std::string error;
    try {
      service::send_machine_removal(config, member(entry, "id"), member(entry, "ip"));
    } catch (const std::exception& e) {
      error = e.what();
    }
    return [this, error, identifier, name, status_before] {
      set_sending(false);
      if (!error.empty()) {
        if (status_lbl) status_lbl->setText(status_before);
        show_box("error", QStringLiteral("Erro ao Remover"), qs(error));
        return;
      }
      Json kept = Json::array();
      for (const Json& machine : miners)
        if (machine_row(machine, Json::object()).id != identifier) kept.push_back(machine);
      miners = std::move(kept);
      if (collector) collector->set_miners(miners);
      refresh_tree();
      if (status_lbl) status_lbl->setText(QStringLiteral("✓ Máquina '%1' removida com sucesso!").arg(qs(name)));
    };
  });
}

}  // namespace korvane::hub
