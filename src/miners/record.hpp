// The telemetry record every reader produces: base and offline records, hashrate
// normalisation to TH/s, power estimation and nominal hashrate catalogs, finalisation.
#pragma once

#include "core/json.hpp"
#include "core/values.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace korvane::miners {

inline constexpr double GRID_VOLTAGE = 230.0;
inline constexpr double GENERIC_WTH = 29.5;

// Both catalogs look their keys up in the upper-cased model text; a model "Avalon NNNN"
// is also looked up as "ANNNN", the catalogs' own form of Avalon models.
// Model key -> W per TH/s, in table order (the first key found in the model wins).
const std::vector<std::pair<std::string, double>>& EFFICIENCY_WTH();
// Model key -> nominal TH/s, in table order (matched longest key first).
const std::vector<std::pair<std::string, double>>& NOMINAL_CATALOG();

Json base_record(const std::string& name, const std::string& ip, int port, const std::string& mtype);
Json offline_record(const std::string& name, const std::string& ip, int port, const std::string& mtype,
                     const std::string& error);
Json& finalize_record(Json& record);

// A BoardReading in the full shape: id, name ("Placa " + number), hashrate_ths, hashrate,
// chip_temp_c, pcb_temp_c, temp_chip, temp_pcb.
Json make_board(long long id, const std::string& number, double hashrate_ths, double chip_temp_c,
                double pcb_temp_c);

double normalize_hashrate(const Json& value);
// First key whose value normalises above zero; 0.0 when none.
double pick_hashrate(const Json& obj, std::initializer_list<std::string_view> keys);
// (normalised live, normalised average, "TH/s"); the unit hint is ignored.
std::tuple<double, double, std::string> pick_hashrate(const Json& live, const Json& avg,
                                                       std::string_view unit_hint = {});
long long estimate_power(const std::string& model, double hashrate_ths);
double determine_nominal(const std::string& model, double hashrate_ths);

}  // namespace korvane::miners
