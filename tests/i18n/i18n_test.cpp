// Localisation: the five tables, lookup with its fallbacks, the placeholder filler, the
// locale file and concurrent use from several threads.
#include "i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <unistd.h>

namespace korvane::i18n {
namespace {

namespace fs = std::filesystem;

// Keys that exist beyond the base vocabulary (status lines of the collector thread, the
// machines table and the firmware jobs).
const std::set<std::string> ADDED_KEYS = {
    "collector.no_miners", "collector.sent_at", "collector.send_failed",
    "main.switch_farm",    "status.online",     "status.offline",
    "status.waiting",      "fwjob.detecting",   "fwjob.checking_revert",
    "collector.cycle_summary", "collector.nothing_posted",
};

// Keys whose text each language replaces in the base vocabulary.
const std::map<std::string, std::set<std::string>> REPLACED_KEYS = {
    {"en",
     {"login.subtitle", "login.api_url_label", "login.token_label", "login.farm_token", "login.token_hint",
      "login.enter_button", "login.submit", "login.validating", "login.err_missing_token",
      "login.err_invalid_token", "main.logout_button", "main.btn_add_manual", "main.btn_scan",
      "main.btn_remove_selected", "main.btn_remove_checked", "main.btn_remove_all", "main.btn_firmware",
      "main.btn_new_collector", "collector.last_update"}},
    {"es",
     {"login.subtitle", "login.token_hint", "main.logout_button", "main.btn_add_manual", "main.btn_scan",
      "collector.last_update"}},
    {"pl", {"login.subtitle", "login.enter_button", "main.logout_button", "main.btn_add_manual", "main.btn_scan"}},
    {"ru", {"login.subtitle", "login.enter_button", "main.logout_button", "main.btn_add_manual", "main.btn_scan"}},
};

const TranslationTable& table(const std::string& code) { return TRANSLATIONS.at(code); }

// Lower-case ASCII words (letters and underscores) joined by dots, at least two of them.
bool is_dotted_key(const std::string& key) {
  bool word_started = false;
  int dots = 0;
  for (char c : key) {
    if (c == '.') {
      if (!word_started) return false;
      word_started = false;
      ++dots;
    } else if ((c >= 'a' && c <= 'z') || c == '_') {
      word_started = true;
    } else {
      return false;
    }
  }
  return word_started && dots > 0;
}

// The names between braces in a table text (table texts hold no escaped braces).
std::multiset<std::string> placeholders(const std::string& text) {
  std::multiset<std::string> names;
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    std::size_t close = text.find('}', open);
    if (close != std::string::npos) names.insert(text.substr(open + 1, close - open - 1));
  }
  return names;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every test starts in a process state without a locale file, in pt-BR, with its own folder.
class LocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("korvane-i18n-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static void reset() {
    clear_persistence();
    set_locale(DEFAULT_LOCALE);
  }
  // What a new process does: starts in pt-BR and configures the file.
  static void restart_with(const fs::path& file) {
    reset();
    configure_persistence(file);
  }
  fs::path dir_;
};

// ---- constants and tables -----------------------------------------------------------------

TEST(Tables, ConstantsListTheFiveLocalesInOrder) {
  EXPECT_EQ(DEFAULT_LOCALE, "pt-BR");
  const std::vector<std::string_view> codes(SUPPORTED_LOCALES.begin(), SUPPORTED_LOCALES.end());
  EXPECT_EQ(codes, (std::vector<std::string_view>{"pt-BR", "en", "es", "pl", "ru"}));
  const std::vector<std::string_view> shorts = {"PT", "EN", "ES", "PL", "RU"};
  const std::vector<std::string_view> labels = {"Português", "English", "Español", "Polski", "Русский"};
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(LOCALE_SHORT[i].first, codes[i]);
    EXPECT_EQ(LOCALE_SHORT[i].second, shorts[i]);
    EXPECT_EQ(LOCALE_LABELS[i].first, codes[i]);
    EXPECT_EQ(LOCALE_LABELS[i].second, labels[i]);
  }
  std::vector<std::string> table_codes;
  for (const auto& [code, _] : TRANSLATIONS) table_codes.push_back(code);
  std::sort(table_codes.begin(), table_codes.end());
  EXPECT_EQ(table_codes, (std::vector<std::string>{"en", "es", "pl", "pt-BR", "ru"}));
}

TEST(Tables, BaseVocabularyHasEveryKeyInDottedLowerCase) {
  const TranslationTable& base = table("pt-BR");
  EXPECT_EQ(base.size(), 141u + ADDED_KEYS.size());
  const std::set<std::string> areas = {"login",  "main",   "col",       "tray", "newcol",  "addmanual", "scan",
                                       "remove", "req",    "collector", "tunnel", "update", "status",  "fwjob"};
  for (const auto& [key, text] : base) {
    EXPECT_TRUE(is_dotted_key(key)) << key;
    EXPECT_TRUE(areas.count(key.substr(0, key.find('.')))) << key;
  }
  for (const std::string& key : ADDED_KEYS) {
    ASSERT_TRUE(base.count(key)) << key;
    EXPECT_FALSE(base.at(key).empty()) << key;
  }
}

TEST(Tables, EveryTableHoldsExactlyThePortugueseKeys) {
  const TranslationTable& base = table("pt-BR");
  for (const auto& [code, tbl] : TRANSLATIONS) {
    ASSERT_EQ(tbl.size(), base.size()) << code;
    for (const auto& [key, _] : base) EXPECT_TRUE(tbl.count(key)) << code << " lacks " << key;
  }
}

// Outside the added keys, a language differs from Portuguese in exactly its replaced keys.
TEST(Tables, EachLanguageReplacesExactlyItsKeys) {
  const TranslationTable& base = table("pt-BR");
  for (const auto& [code, expected] : REPLACED_KEYS) {
    std::set<std::string> differing;
    for (const auto& [key, text] : table(code)) {
      if (!ADDED_KEYS.count(key) && text != base.at(key)) differing.insert(key);
    }
    EXPECT_EQ(differing, expected) << code;
  }
}

// The added keys are worded in every language (identical only where the word is the same).
TEST(Tables, AddedKeysAreTranslated) {
  const std::set<std::string> same_word = {"status.online", "status.offline"};
  for (const auto& [code, tbl] : TRANSLATIONS) {
    if (code == "pt-BR") continue;
    for (const std::string& key : ADDED_KEYS) {
      if (same_word.count(key)) continue;
      EXPECT_NE(tbl.at(key), table("pt-BR").at(key)) << code << " " << key;
    }
  }
}

TEST(Tables, TextsAreCopiedExactly) {
  struct Case {
    std::string code, key, text;
  };
  const std::vector<Case> cases = {
      {"pt-BR", "main.btn_new_collector", "\xEF\xBC\x8B Outro coletor neste PC"},  // U+FF0B
      {"en", "main.btn_new_collector", "\xEF\xBC\x8B Another collector on this PC"},
      {"pt-BR", "newcol.description",
       "A janela nova abre pedindo o Hash ID da outra fazenda.\n"
       "Cada coletor tem a própria lista de máquinas e volta sozinho\n"
       "quando o Windows liga (um atalho por coletor)."},
      {"pt-BR", "newcol.err_same_profile", "O perfil \"{profile}\" é o desta janela — use outro nome."},
      {"pt-BR", "login.err_invalid_token",
       "Hash ID da Farm inválido — copie o Hash ID correto no painel web (Hub Local)."},
      {"pt-BR", "main.profile_tag", " · {profile}"},
      {"pt-BR", "scan.confirm_add_all_suffix", "?"},
      {"pt-BR", "main.status_unknown", "—"},
      {"pt-BR", "main.board_detecting", "detectando…"},
      {"pt-BR", "login.subtitle", ""},
      {"pt-BR", "login.token_hint", ""},
      {"en", "login.token_hint", "Find the Farm Hash ID on the web dashboard under Local Collector > Farm Hash ID."},
      {"es", "collector.last_update", "Última actualización: {time} · {count} máquina(s)"},
      {"pl", "main.btn_add_manual", "+ Dodaj ręcznie"},
      {"ru", "login.subtitle", "Коллектор фермы · введите Hash ID da Farm для доступа"},
      {"ru", "main.btn_scan", "⌕ Сканировать сеть"},
  };
  for (const Case& c : cases) EXPECT_EQ(table(c.code).at(c.key), c.text) << c.code << " " << c.key;
}

TEST(Tables, RelayAndTokenTermsAreTheSameInEveryLanguage) {
  for (const auto& [code, tbl] : TRANSLATIONS) {
    for (const auto& [key, text] : tbl) {
      if (key.rfind("tunnel.", 0) == 0) EXPECT_EQ(text, key == "tunnel.connected" ? "Hub Online" : "Hub Offline") << code;
    }
    if (code != "en") EXPECT_EQ(tbl.at("login.token_label"), "Hash ID da Farm") << code;
  }
}

// A translation takes exactly the placeholders of its Portuguese text, and every text fills
// cleanly when all of them are given (no stray braces).
TEST(Tables, TranslationsKeepThePortuguesePlaceholders) {
  const TranslationTable& base = table("pt-BR");
  for (const auto& [code, tbl] : TRANSLATIONS) {
    for (const auto& [key, text] : tbl) {
      const auto expected = placeholders(base.at(key));
      EXPECT_EQ(placeholders(text), expected) << code << " " << key;
      NamedValues all;
      for (const std::string& name : expected) all.emplace_back(name, "x");
      EXPECT_TRUE(format_named(text, all).has_value()) << code << " " << key;
    }
  }
  EXPECT_EQ(placeholders(base.at("collector.sent_at")), (std::multiset<std::string>{"count", "time"}));
  EXPECT_EQ(placeholders(base.at("collector.send_failed")), (std::multiset<std::string>{"error"}));
  for (const char* key : {"collector.no_miners", "main.switch_farm", "status.online", "status.offline",
                          "status.waiting", "fwjob.detecting", "fwjob.checking_revert"}) {
    EXPECT_TRUE(placeholders(base.at(key)).empty()) << key;
  }
}

// ---- lookup -----------------------------------------------------------------------------

TEST_F(LocaleTest, LookupFallsBackAndFillsPlaceholders) {
  struct Case {
    std::string locale, key;
    NamedValues values;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // a key the language does not replace shows the Portuguese text
      {"pl", "main.btn_firmware", {}, "Atualizar VNish Antminer"},
      {"en", "main.btn_firmware", {}, "Update VNish Antminer"},
      // a key no table holds shows itself, with or without values
      {"pt-BR", "no.such.key", {}, "no.such.key"},
      {"en", "no.such.key", {{"error", "boom"}}, "no.such.key"},
      // a missing value leaves the text unformatted
      {"pt-BR", "collector.last_update", {{"time", "12:00:05"}}, "Última atualização: {time} · {count} máquina(s)"},
      {"pt-BR", "collector.last_update", {{"time", "12:00:05"}, {"count", 7}}, "Última atualização: 12:00:05 · 7 máquina(s)"},
      {"en", "collector.last_update", {{"time", "12:00:05"}, {"count", 7}}, "Last update: 12:00:05 · 7 machine(s)"},
      // a value without a placeholder is ignored
      {"pt-BR", "tunnel.reconnecting", {{"err", "TimeoutError"}}, "Hub Offline"},
      {"ru", "addmanual.success_body", {{"ip", "10.0.0.9"}, {"unused", "x"}}, "10.0.0.9 adicionada."},
      // no values: the text with its braces
      {"pt-BR", "scan.found_summary", {},
       "{found} dispositivo(s) confirmado(s), {already} já adicionada(s). Marque e adicione, ou use \"Adicionar todas\"."},
      // empty texts count as missing in the current table and in pt-BR
      {"pt-BR", "login.subtitle", {}, "login.subtitle"},
      {"pt-BR", "login.token_hint", {{"x", "y"}}, "login.token_hint"},
      {"pl", "login.token_hint", {}, "login.token_hint"},
      {"es", "login.token_hint", {}, "Localice el Hash ID da Farm en el panel web en Colector Local > Hash ID da Farm."},
      // values are inserted as they are, never scanned for placeholders again
      {"pt-BR", "remove.sel_confirm", {{"name", "{ip}"}, {"ip", "10.0.0.1"}}, "Remover {ip} (10.0.0.1) do monitoramento?"},
      {"pt-BR", "scan.reading_models_progress", {{"done", 3}, {"total", 12}}, "Lendo o modelo das máquinas... 3/12"},
      {"pt-BR", "update.downloading", {{"percent", -5}}, "Baixando a atualização… -5%"},
      {"en", "collector.sent_at", {{"time", "08:15:00"}, {"count", 12}}, "Telemetry sent at 08:15:00 · 12 machine(s)"},
      {"ru", "collector.cycle_summary",
       {{"time", "08:15:00"}, {"read", 3}, {"online", 2}, {"bytes", 5120}, {"status", "HTTP 200"}},
       "08:15:00 · прочитано машин: 3 · онлайн: 2 · отправлено байт: 5120 · HTTP 200"},
  };
  for (const Case& c : cases) {
    set_locale(c.locale);
    EXPECT_EQ(t(c.key, c.values), c.expected) << c.locale << " " << c.key;
  }
}

TEST_F(LocaleTest, UnsupportedCodeChangesNothingAndWritesNothing) {
  const fs::path file = dir_ / "locale.json";
  configure_persistence(file);
  set_locale("es");
  const std::string saved = read_bytes(file);
  for (const char* code : {"de", "", "EN", "pt-br", "pt", " en", "en\n"}) {
    set_locale(code);
    EXPECT_EQ(get_locale(), "es") << code;
    EXPECT_EQ(read_bytes(file), saved) << code;
  }
  EXPECT_EQ(t("main.logout_button"), "Salir");
  EXPECT_EQ(folder_entries(dir_), (std::vector<std::string>{"locale.json"}));
}

TEST(FormatNamed, FillsNamesAndRefusesWhatItCannotFill) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const NamedValues values = {{"a", "1"}, {"b", "two"}, {"a", "3"}};
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"{a}", "3"},  // the later of two values with one name
      {"{b}-{b}", "two-two"},
      {"x{b}y{a}z", "xtwoy3z"},
      {"{{b}} {b}", "{b} two"},
      {"}} {{", "} {"},
      {"{c}", std::nullopt},
      {"{b} {c}", std::nullopt},
      {"{}", std::nullopt},
      {"{0}", std::nullopt},
      {"{b:>5}", std::nullopt},
      {"{b!r}", std::nullopt},
      {"{b", std::nullopt},
      {"b}", std::nullopt},
      {"{{b}", std::nullopt},
      {"{a{b}}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(format_named(c.text, values), c.expected) << c.text;
}

// ---- the locale file -------------------------------------------------------------------

TEST(LocaleFile, TextHasTheEstablishedForm) {
  for (std::string_view code : SUPPORTED_LOCALES) {
    EXPECT_EQ(locale_file_text(code), "{\"locale\": \"" + std::string(code) + "\"}");
  }
  EXPECT_EQ(locale_file_text("ação"), "{\"locale\": \"ação\"}");  // non-ASCII unescaped
}

TEST_F(LocaleTest, SavedLocaleSurvivesARestart) {
  const fs::path file = dir_ / "profiles" / "obra-1" / "locale.json";  // folders created on save
  configure_persistence(file);
  EXPECT_EQ(get_locale(), "pt-BR");
  EXPECT_FALSE(fs::exists(file));  // configuring alone writes nothing

  set_locale("en");
  EXPECT_EQ(read_bytes(file), "{\"locale\": \"en\"}");
  EXPECT_EQ(folder_entries(file.parent_path()), (std::vector<std::string>{"locale.json"}));  // no temporaries

  restart_with(file);
  EXPECT_EQ(get_locale(), "en");
  EXPECT_EQ(t("main.logout_button"), "Sign out");

  set_locale("ru");  // replaces the file as a whole
  EXPECT_EQ(read_bytes(file), "{\"locale\": \"ru\"}");
  restart_with(file);
  EXPECT_EQ(get_locale(), "ru");
}

TEST_F(LocaleTest, EveryAcceptedSwitchWritesTheFileAgain) {
  const fs::path file = dir_ / "locale.json";
  configure_persistence(file);
  set_locale("pt-BR");  // already current
  EXPECT_EQ(read_bytes(file), "{\"locale\": \"pt-BR\"}");
  write_bytes(file, "{\"locale\": \"pl\", \"note\": \"a longer file than the one written next\"}");
  set_locale("pt-BR");
  EXPECT_EQ(read_bytes(file), "{\"locale\": \"pt-BR\"}");
}

TEST_F(LocaleTest, WithoutALocaleFileNothingIsWritten) {
  const fs::path file = dir_ / "locale.json";
  configure_persistence(file);
  clear_persistence();
  set_locale("pl");
  EXPECT_EQ(get_locale(), "pl");
  EXPECT_TRUE(folder_entries(dir_).empty());
}

TEST_F(LocaleTest, UnusableFileLeavesTheLocaleAsItWas) {
  struct Case {
    std::string name, bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unsupported code", R"({"locale": "fr"})", "es"},
      {"code in other case", R"({"locale": "EN"})", "es"},
      {"code with a space", R"({"locale": " en"})", "es"},
      {"JSON list", R"(["en"])", "es"},
      {"JSON text", R"("en")", "es"},
      {"JSON null", "null", "es"},
      {"malformed JSON", R"({"locale": "en")", "es"},
      {"empty file", "", "es"},
      {"number for the code", R"({"locale": 5})", "es"},
      {"null for the code", R"({"locale": null})", "es"},
      {"no locale member", R"({"language": "en"})", "es"},
      {"invalid UTF-8", "{\"locale\": \"en\xff\"}", "es"},
      {"valid, compact", R"({"locale":"ru"})", "ru"},
      {"valid, after a byte order mark", "\xEF\xBB\xBF{\"locale\": \"en\"}", "en"},
      {"valid, with other members", "{\n  \"x\": [1, 2],\n  \"locale\": \"pl\"\n}\n", "pl"},
  };
  for (const Case& c : cases) {
    reset();
    set_locale("es");
    const fs::path file = dir_ / "locale.json";
    write_bytes(file, c.bytes);
    configure_persistence(file);
    EXPECT_EQ(get_locale(), c.expected) << c.name;
    EXPECT_EQ(read_bytes(file), c.bytes) << c.name;  // reading never rewrites
  }
  reset();
  set_locale("es");
  configure_persistence(dir_ / "missing.json");
  EXPECT_EQ(get_locale(), "es");
  fs::create_directories(dir_ / "folder.json");
  configure_persistence(dir_ / "folder.json");
  EXPECT_EQ(get_locale(), "es");
}

TEST_F(LocaleTest, UnwritableFileStillSwitchesTheRunningProcess) {
  write_bytes(dir_ / "plain-file", "x");
  const std::vector<fs::path> paths = {
      dir_ / "plain-file" / "locale.json",  // its folder cannot be created
      dir_ / "occupied",                    // a folder stands where the file goes
  };
  fs::create_directories(dir_ / "occupied" / "inside");
  for (const fs::path& path : paths) {
    reset();
    configure_persistence(path);
    set_locale("en");
    EXPECT_EQ(get_locale(), "en") << path;
    EXPECT_EQ(t("login.submit"), "Connect to Farm") << path;
  }
  // Nothing half-written is left behind.
  EXPECT_EQ(folder_entries(dir_), (std::vector<std::string>{"occupied", "plain-file"}));
  EXPECT_EQ(folder_entries(dir_ / "occupied"), (std::vector<std::string>{"inside"}));
  EXPECT_EQ(read_bytes(dir_ / "plain-file"), "x");
}

TEST_F(LocaleTest, AnotherProfileSwitchesTheFileForLaterSaves) {
  const fs::path first = dir_ / "a" / "locale.json";
  const fs::path second = dir_ / "b" / "locale.json";
  configure_persistence(first);
  set_locale("pl");
  configure_persistence(second);  // no file yet: the locale in force stays
  EXPECT_EQ(get_locale(), "pl");
  set_locale("es");
  EXPECT_EQ(read_bytes(first), "{\"locale\": \"pl\"}");
  EXPECT_EQ(read_bytes(second), "{\"locale\": \"es\"}");
  configure_persistence(first);  // a valid file applies its code
  EXPECT_EQ(get_locale(), "pl");
}

// ---- threads ------------------------------------------------------------------------------

// Readers always see a whole text of one of the five languages while switches and saves go
// on; afterwards the file names the locale in force.
TEST_F(LocaleTest, ConcurrentLookupsAndSwitches) {
  const fs::path file = dir_ / "locale.json";
  configure_persistence(file);
  std::set<std::string> logout_texts, update_texts;
  for (const auto& [code, tbl] : TRANSLATIONS) {
    logout_texts.insert(tbl.at("main.logout_button"));
    update_texts.insert(*format_named(tbl.at("collector.last_update"), {{"time", "09:00:00"}, {"count", 4}}));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (!logout_texts.count(t("main.logout_button"))) ++bad;
        if (!update_texts.count(t("collector.last_update", {{"time", "09:00:00"}, {"count", 4}}))) ++bad;
        if (!is_supported_locale(get_locale())) ++bad;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < 300; ++i) set_locale(SUPPORTED_LOCALES[(i + w) % SUPPORTED_LOCALES.size()]);
    });
  }
  for (auto& th : writers) th.join();
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(read_locale_file(file), get_locale());
  EXPECT_EQ(folder_entries(dir_), (std::vector<std::string>{"locale.json"}));
}

}  // namespace
}  // namespace korvane::i18n
