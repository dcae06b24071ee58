// korvane-scan START END: finds the mining machines between two IPv4 addresses (at most
// 1024), confirming each by its own protocol, then reads their models. Prints a table, or
// with --json one JSON array of the devices sorted by address. Only the given range is ever
// contacted. A bad range prints its message on standard error and exits with status 2.
#include "core/json.hpp"
#include "i18n/i18n.hpp"
#include "platform/windows_edge.hpp"
#include "scanner/scanner.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using korvane::Json;
using korvane::i18n::t;

// One line on standard error, redrawn in place: a 30-cell bar and the caption.
void draw_progress(const std::string& caption, std::size_t done, std::size_t total) {
  constexpr int WIDTH = 30;
  const int filled = total == 0 ? WIDTH : static_cast<int>(WIDTH * done / total);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(WIDTH - filled), '-');
  std::fprintf(stderr, "\r[%s] %s\033[K", bar.c_str(), caption.c_str());
  if (done == total) std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::string text_of(const Json& device, const char* key) {
  const auto it = device.find(key);
  if (it == device.end()) return "";
  return it->is_string() ? it->get<std::string>() : korvane::dump_json(*it);
}

// Display width of UTF-8 text: one cell per code point.
std::size_t cells(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

void print_table(const std::vector<Json>& devices) {
  const std::vector<std::string> headers = {t("scan.col_ip"), "Porta", t("scan.col_manufacturer"), t("scan.col_model")};
  std::vector<std::vector<std::string>> rows;
  for (const Json& d : devices)
    rows.push_back({text_of(d, "ip"), text_of(d, "port"), text_of(d, "type"), text_of(d, "model")});
  std::vector<std::size_t> width(headers.size());
  for (std::size_t c = 0; c < headers.size(); ++c) {
    width[c] = cells(headers[c]);
    for (const auto& r : rows) width[c] = std::max(width[c], cells(r[c]));
  }
  const auto print_row = [&](const std::vector<std::string>& r) {
    std::string line;
    for (std::size_t c = 0; c < r.size(); ++c) {
      line += r[c];
      if (c + 1 < r.size()) line += std::string(width[c] - cells(r[c]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::cout << line << '\n';
  };
  print_row(headers);
  for (const auto& r : rows) print_row(r);
  std::cout << devices.size() << " dispositivo(s) confirmado(s).\n";
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
  korvane::platform::use_utf8_console();
  korvane::platform::Utf8Arguments args(raw_argc, raw_argv);
  const int argc = args.argc();
  char** argv = args.argv();
  CLI::App app{"Korvane scanner: finds mining machines in a range of LAN addresses by their own protocols"};
  std::string start;
  std::string end;
  bool json = false;
  bool no_models = false;
  app.add_option("START", start, "first address of the range")->required();
  app.add_option("END", end, "last address of the range (at most 1024 addresses in all)")->required();
  app.add_flag("--json", json, "print one JSON array of the devices found, sorted by address");
  app.add_flag("--no-models", no_models, "skip reading the model of each device");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;  // a usage error, like a bad range
  }

  const bool show_progress = isatty(STDERR_FILENO) == 1;
  std::vector<Json> devices;
  try {
    korvane::scanner::ScanProgress progress;
    if (show_progress) {
      progress = [](std::size_t done, std::size_t total, std::size_t found) {
        draw_progress(t("scan.scanning_progress", {{"done", done}, {"total", total}}) + " · " +
                          std::to_string(found),
                      done, total);
      };
    }
    devices = korvane::scanner::scan_range(start, end, progress);
  } catch (const korvane::scanner::AddressError& e) {
    std::cerr << e.what() << '\n';
    return 2;
  } catch (const korvane::scanner::RangeTooBigError& e) {
    std::cerr << e.what() << '\n';
    return 2;
  }

  if (!no_models && !devices.empty()) {
    std::size_t done = 0;
    korvane::scanner::ModelProgress progress;
    if (show_progress) {
      progress = [&done, total = devices.size()](std::size_t, const std::string&) {
        ++done;
        draw_progress(t("scan.reading_models_progress", {{"done", done}, {"total", total}}), done, total);
      };
    }
    korvane::scanner::enrich_models(devices, progress);
  }

  if (json) {
    std::cout << korvane::dump_json(Json(devices), 2) << '\n';
  } else {
    print_table(devices);
  }
  std::cout.flush();
  return 0;
}
