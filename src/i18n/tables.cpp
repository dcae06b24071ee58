// The translation tables: the complete Brazilian Portuguese vocabulary and, for every other
// language, the keys it replaces. Each table is built as a copy of the Portuguese one with
// its replacements, so every table holds every key.
#include "i18n/i18n.hpp"

#include <span>

namespace korvane::i18n {

namespace {

struct Text {
  std::string_view key;
  std::string_view text;
};

// The complete vocabulary; an empty text counts as missing and shows the key.
constexpr Text PT_BR[] = {
    {"login.window_title_fallback", "Ventrolux - Ver or Ododezizor"},
    {"login.window_title", "Ventrolux - Ver or Ododezizor"},
    {"login.subtitle", ""},
    {"login.api_url_label", "URL da API"},
    {"login.token_label", "Hash ID da Farm"},
    {"login.farm_token", "Hash ID da Farm"},
    {"login.token_hint", ""},
    {"login.enter_button", "Entrar"},
    {"login.submit", "Entrar no Monitor"},
    {"login.validating", "Conectando ao Hub..."},
    {"login.auto_login", "Autenticando no Hub com Hash ID..."},
    {"login.err_url_scheme", "A URL precisa começar com http:// ou https://."},
    {"login.err_missing_token", "Informe o Hash ID da Farm."},
    {"login.err_connect_fail", "Não foi possível conectar ao servidor: {error}"},
    {"login.err_invalid_token", "Hash ID da Farm inválido — copie o Hash ID correto no painel web (Hub Local)."},
    {"login.err_server", "O servidor respondeu com erro ({status})."},
    {"main.window_title", "Ventrolux - Ver or Ododezizor · {farm}"},
    {"main.profile_tag", " · {profile}"},
    {"main.farm_fallback", "Fazenda"},
    {"main.collector_version", "coletor {version}"},
    {"main.profile_suffix", " · perfil {profile}"},
    {"main.profile_already_open", "⚠ este perfil ({profile}) já está aberto em outro processo"},
    {"main.logout_button", "Sair"},
    {"main.connecting", "Conectando..."},
    {"main.btn_add_manual", "+ Adicionar manualmente"},
    {"main.btn_scan", "⌕ Escanear rede"},
    {"main.btn_remove_selected", "Remover selecionada"},
    {"main.btn_remove_checked", "Remover marcadas"},
    {"main.btn_remove_all", "Remover todas"},
    {"main.btn_firmware", "Atualizar VNish Antminer"},
    {"main.btn_new_collector", "＋ Outro coletor neste PC"},
    {"main.firmware_hint", "VNish em lote nas Antminer · ou reverter para o original"},
    {"col.name", "Nome da Máquina"},
    {"col.ip", "Endereço IP"},
    {"col.manufacturer", "Fabricante"},
    {"col.board", "Controladora"},
    {"col.status", "Status / Telemetria"},
    {"main.col_board", "Controladora"},
    {"main.col_ip", "IP"},
    {"main.col_port", "Porta"},
    {"main.col_manufacturer", "Fabricante"},
    {"main.col_model", "Modelo ASIC"},
    {"main.col_status", "Status"},
    {"main.col_hashrate", "TH/s"},
    {"main.col_power", "Consumo (W)"},
    {"main.col_mac", "MAC"},
    {"main.status_online", "online"},
    {"main.status_offline", "offline"},
    {"main.status_unknown", "—"},
    {"main.board_detecting", "detectando…"},
    {"main.board_unknown", "—"},
    {"main.lang_label", "Idioma"},
    {"tray.open", "Abrir coletor"},
    {"tray.quit", "Encerrar coletor"},
    {"tray.tooltip", "Ventrolux Agent {version}"},
    {"newcol.title", "Outro coletor neste PC"},
    {"newcol.name_label", "Nome do coletor (ex.: o nome da pessoa)"},
    {"newcol.default_name", "coletor2"},
    {"newcol.description", "A janela nova abre pedindo o Hash ID da outra fazenda.\nCada coletor tem a própria lista de máquinas e volta sozinho\nquando o Windows liga (um atalho por coletor)."},
    {"newcol.err_missing_name", "Informe um nome para o novo coletor."},
    {"newcol.err_same_profile", "O perfil \"{profile}\" é o desta janela — use outro nome."},
    {"newcol.err_already_open", "O coletor \"{profile}\" já está aberto neste PC."},
    {"newcol.err_spawn_fail", "Não consegui abrir o outro coletor."},
    {"newcol.success_body", "Coletor \"{profile}\" aberto. Entre com o Hash ID da outra fazenda — os coletores rodam juntos a partir de agora."},
    {"newcol.confirm_button", "Abrir coletor"},
    {"addmanual.title", "Adicionar máquina"},
    {"addmanual.name_label", "Nome"},
    {"addmanual.ip_label", "IP"},
    {"addmanual.port_label", "Porta"},
    {"addmanual.manufacturer_label", "Fabricante"},
    {"addmanual.err_missing_ip", "Informe o IP."},
    {"addmanual.err_invalid_ip", "IP inválido — use o formato 192.168.0.10."},
    {"addmanual.err_invalid_port", "Porta inválida."},
    {"addmanual.sending", "Enviando..."},
    {"addmanual.success_body", "{ip} adicionada."},
    {"addmanual.ok_button", "Adicionar"},
    {"scan.title", "Escanear rede"},
    {"scan.start_ip_label", "IP inicial"},
    {"scan.end_ip_label", "IP final"},
    {"scan.protocol_hint", "Confirma o protocolo real do dispositivo (não só a porta aberta) — evita listar roteadores, impressoras etc."},
    {"scan.ready", "Pronto para escanear."},
    {"scan.col_ip", "IP"},
    {"scan.col_manufacturer", "Fabricante"},
    {"scan.col_model", "Modelo ASIC"},
    {"scan.col_state", "Situação"},
    {"scan.state_already_added", "já adicionada"},
    {"scan.state_new", "nova"},
    {"scan.model_reading", "lendo..."},
    {"scan.found_summary", "{found} dispositivo(s) confirmado(s), {already} já adicionada(s). Marque e adicione, ou use \"Adicionar todas\"."},
    {"scan.found_summary_reading_models", "{found} dispositivo(s) confirmado(s), {already} já adicionada(s). Lendo os modelos..."},
    {"scan.reading_models_progress", "Lendo o modelo das máquinas... {done}/{total}"},
    {"scan.scanning_progress", "Escaneando... {done}/{total}"},
    {"scan.err_invalid_range", "IP inicial ou final inválido."},
    {"scan.err_range_too_big", "Faixa grande demais (máximo 1024 endereços por vez)."},
    {"scan.adding", "Adicionando..."},
    {"scan.added_summary", "{count} máquina(s) adicionada(s)."},
    {"scan.added_summary_skipped", " {skipped} já estava(m) adicionada(s) e ficou(aram) de fora."},
    {"scan.err_select_one", "Selecione ao menos um dispositivo (ou use \"Adicionar todas\")."},
    {"scan.err_already_all_selected", "As máquinas selecionadas já estão adicionadas."},
    {"scan.err_already_all", "Todas as máquinas encontradas já estão adicionadas."},
    {"scan.confirm_add_all", "Adicionar as {count} máquina(s) encontradas"},
    {"scan.confirm_add_all_skip_suffix", " ({skipped} já adicionada(s) ficam de fora)?"},
    {"scan.confirm_add_all_suffix", "?"},
    {"scan.btn_scan", "Escanear"},
    {"scan.btn_select_all", "Marcar todas"},
    {"scan.btn_deselect_all", "Desmarcar todas"},
    {"scan.btn_add_selected", "Adicionar selecionadas"},
    {"scan.btn_add_all", "Adicionar todas"},
    {"scan.dialog_add_all_title", "Adicionar todas"},
    {"remove.sel_title", "Remover máquina"},
    {"remove.sel_body_none", "Selecione uma máquina na lista primeiro."},
    {"remove.sel_confirm", "Remover {name} ({ip}) do monitoramento?"},
    {"remove.sel_done", "{name} removida."},
    {"remove.checked_title", "Remover marcadas"},
    {"remove.checked_body_none", "Marque (clicando na linha) ao menos uma máquina na lista primeiro."},
    {"remove.checked_confirm", "Remover {count} máquina(s) marcada(s) do monitoramento?"},
    {"remove.checked_done", "{count} máquina(s) removida(s)."},
    {"remove.all_title", "Remover todas"},
    {"remove.all_body_none", "Não há máquinas cadastradas."},
    {"remove.all_confirm", "Remover todas as {count} máquina(s) cadastradas nesta fazenda? Essa ação não pode ser desfeita."},
    {"remove.all_done", "Todas as máquinas foram removidas."},
    {"req.token_invalid", "Hash ID da Farm inválido ou expirado."},
    {"req.err_generic", "Erro {status}"},
    {"collector.restarted_after_error", "Coleta reiniciada após erro inesperado: {error}"},
    {"collector.unexpected_cycle_error", "Erro inesperado no ciclo: {error}"},
    {"collector.remote_unavailable", "Acesso remoto indisponível ({error})"},
    {"collector.sync_failed", "Falha ao sincronizar com a nuvem: {error}"},
    {"collector.installing_firmware", "Instalando firmware em {count} máquina(s)…"},
    {"collector.command_failed", "Falha ao processar comando: {error}"},
    {"collector.last_update", "Última atualização: {time} · {count} máquina(s)"},
    {"collector.metrics_failed", "Falha ao enviar métricas: {error}"},
    {"tunnel.off", "Hub Offline"},
    {"tunnel.connecting", "Hub Offline"},
    {"tunnel.connected", "Hub Online"},
    {"tunnel.disconnected", "Hub Offline"},
    {"tunnel.reconnecting", "Hub Offline"},
    {"update.available", "Nova versão {version} do coletor disponível."},
    {"update.button", "Atualizar agora"},
    {"update.manual_button", "Baixar a nova versão"},
    {"update.downloading", "Baixando a atualização… {percent}%"},
    {"update.installing", "Instalando e reiniciando…"},
    // Status lines of the collector thread, the machines table and the firmware jobs.
    {"collector.no_miners", "Nenhuma máquina cadastrada para coletar."},
    {"collector.sent_at", "Telemetria enviada às {time} · {count} máquina(s)"},
    {"collector.send_failed", "Falha ao enviar os dados para a nuvem: {error}"},
    {"main.switch_farm", "Trocar fazenda"},
    {"status.online", "online"},
    {"status.offline", "offline"},
    {"status.waiting", "aguardando leitura…"},
    {"fwjob.detecting", "Detectando a controladora…"},
    {"fwjob.checking_revert", "Verificando se é possível voltar ao firmware original…"},
};

// Keys that "en" replaces; every other key keeps its Portuguese text.
constexpr Text EN[] = {
    {"login.subtitle", "Farm collector · enter the Farm Hash ID to continue"},
    {"login.api_url_label", "API URL"},
    {"login.token_label", "Farm Hash ID"},
    {"login.farm_token", "Farm Hash ID"},
    {"login.token_hint", "Find the Farm Hash ID on the web dashboard under Local Collector > Farm Hash ID."},
    {"login.enter_button", "Sign in"},
    {"login.submit", "Connect to Farm"},
    {"login.validating", "Validating Farm Hash ID..."},
    {"login.err_missing_token", "Please provide the Farm Hash ID."},
    {"login.err_invalid_token", "Invalid Farm Hash ID — copy the correct Hash ID from Local Collector in dashboard."},
    {"main.logout_button", "Sign out"},
    {"main.btn_add_manual", "+ Add manually"},
    {"main.btn_scan", "⌕ Scan network"},
    {"main.btn_remove_selected", "Remove selected"},
    {"main.btn_remove_checked", "Remove checked"},
    {"main.btn_remove_all", "Remove all"},
    {"main.btn_firmware", "Update VNish Antminer"},
    {"main.btn_new_collector", "＋ Another collector on this PC"},
    {"collector.last_update", "Last update: {time} · {count} machine(s)"},
    // Status lines of the collector thread, the machines table and the firmware jobs.
    {"collector.no_miners", "No machines registered to collect."},
    {"collector.sent_at", "Telemetry sent at {time} · {count} machine(s)"},
    {"collector.send_failed", "Failed to send data to the cloud: {error}"},
    {"main.switch_farm", "Switch farm"},
    {"status.online", "online"},
    {"status.offline", "offline"},
    {"status.waiting", "waiting for data…"},
    {"fwjob.detecting", "Detecting the control board…"},
    {"fwjob.checking_revert", "Checking whether the original firmware can be restored…"},
};

// Keys that "es" replaces; every other key keeps its Portuguese text.
constexpr Text ES[] = {
    {"login.subtitle", "Colector de la granja · ingrese el Hash ID da Farm para continuar"},
    {"login.token_hint", "Localice el Hash ID da Farm en el panel web en Colector Local > Hash ID da Farm."},
    {"main.logout_button", "Salir"},
    {"main.btn_add_manual", "+ Agregar manualmente"},
    {"main.btn_scan", "⌕ Escanear red"},
    {"collector.last_update", "Última actualización: {time} · {count} máquina(s)"},
    // Status lines of the collector thread, the machines table and the firmware jobs.
    {"collector.no_miners", "No hay máquinas registradas para recolectar."},
    {"collector.sent_at", "Telemetría enviada a las {time} · {count} máquina(s)"},
    {"collector.send_failed", "Error al enviar los datos a la nube: {error}"},
    {"main.switch_farm", "Cambiar granja"},
    {"status.online", "en línea"},
    {"status.offline", "fuera de línea"},
    {"status.waiting", "esperando lectura…"},
    {"fwjob.detecting", "Detectando la controladora…"},
    {"fwjob.checking_revert", "Comprobando si se puede volver al firmware original…"},
};

// Keys that "pl" replaces; every other key keeps its Portuguese text.
constexpr Text PL[] = {
    {"login.subtitle", "Kolektor farmy · podaj Hash ID da Farm, aby kontynuować"},
    {"login.enter_button", "Zaloguj"},
    {"main.logout_button", "Wyloguj"},
    {"main.btn_add_manual", "+ Dodaj ręcznie"},
    {"main.btn_scan", "⌕ Skanuj sieć"},
    // Status lines of the collector thread, the machines table and the firmware jobs.
    {"collector.no_miners", "Brak zarejestrowanych maszyn do odczytu."},
    {"collector.sent_at", "Telemetria wysłana o {time} · maszyny: {count}"},
    {"collector.send_failed", "Nie udało się wysłać danych do chmury: {error}"},
    {"main.switch_farm", "Zmień farmę"},
    {"status.online", "online"},
    {"status.offline", "offline"},
    {"status.waiting", "oczekiwanie na odczyt…"},
    {"fwjob.detecting", "Wykrywanie kontrolera…"},
    {"fwjob.checking_revert", "Sprawdzanie, czy można wrócić do oryginalnego firmware…"},
};

// Keys that "ru" replaces; every other key keeps its Portuguese text.
constexpr Text RU[] = {
    {"login.subtitle", "Коллектор фермы · введите Hash ID da Farm для доступа"},
    {"login.enter_button", "Войти"},
    {"main.logout_button", "Выйти"},
    {"main.btn_add_manual", "+ Добавить вручную"},
    {"main.btn_scan", "⌕ Сканировать сеть"},
    // Status lines of the collector thread, the machines table and the firmware jobs.
    {"collector.no_miners", "Нет зарегистрированных машин для сбора данных."},
    {"collector.sent_at", "Телеметрия отправлена в {time} · машин: {count}"},
    {"collector.send_failed", "Не удалось отправить данные в облако: {error}"},
    {"main.switch_farm", "Сменить ферму"},
    {"status.online", "онлайн"},
    {"status.offline", "офлайн"},
    {"status.waiting", "ожидание данных…"},
    {"fwjob.detecting", "Определение платы управления…"},
    {"fwjob.checking_revert", "Проверка возможности возврата к заводской прошивке…"},
};

TranslationTable build_table(std::span<const Text> base, std::span<const Text> replaced) {
  TranslationTable table;
  for (const Text& entry : base) table.insert_or_assign(std::string(entry.key), std::string(entry.text));
  for (const Text& entry : replaced) table.insert_or_assign(std::string(entry.key), std::string(entry.text));
  return table;
}

}  // namespace

const Translations& translations() {
  static const Translations tables{
      {"pt-BR", build_table(PT_BR, {})},
      {"en", build_table(PT_BR, EN)},
      {"es", build_table(PT_BR, ES)},
      {"pl", build_table(PT_BR, PL)},
      {"ru", build_table(PT_BR, RU)},
  };
  return tables;
}

}  // namespace korvane::i18n
