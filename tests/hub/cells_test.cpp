// The machines table's cells over the worked cases: status with hash rate, temperature and
// cooling, the board column by family and code, names, addresses and the error cut.
#include "hub/cells.hpp"
#include "i18n/i18n.hpp"

#include <gtest/gtest.h>

namespace korvane::hub {
namespace {

struct StatusCase {
  const char* what;
  Json reading;
  const char* expected;
};

TEST(MachineCells, StatusCell) {
  i18n::set_locale("pt-BR");
  const StatusCase cases[] = {
      {"hash rate falls through a zero to the real-time value, exact tie to the even digit",
       {{"online", true}, {"hashrate_ths", 0}, {"hashrate_rt", 95.25}, {"temp_c", 71.5}, {"fans_rpm", {6000, 6120}}},
       "● online · 95.2 TH/s · 72°C · 6000 RPM"},
      {"no fans means immersion", {{"online", true}, {"hashrate_ths", 110.04}, {"temp_chip", 64}}, "● online · 110.0 TH/s · 64°C · Imersão"},
      {"every fan at zero", {{"online", true}, {"hashrate_ths", 1}, {"temp_c", 50}, {"fans", {0, 0}}}, "● online · 1.0 TH/s · 50°C · Imersão"},
      {"hydro in any case", {{"online", true}, {"hashrate_ths", 2}, {"temp_c", 40}, {"fans_rpm", {3000}}, {"cooling_mode", "HyDro"}},
       "● online · 2.0 TH/s · 40°C · Imersão"},
      {"nothing reported", {{"online", true}}, "● online · 0.0 TH/s · 0°C · Imersão"},
      {"offline", {{"online", false}, {"error", "timeout"}}, "○ offline"},
      {"no reading yet", Json::object(), "aguardando leitura…"},
      {"online that is not a boolean", {{"online", "yes"}}, "aguardando leitura…"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_cell(c.reading), c.expected) << c.what;
}

TEST(MachineCells, BoardCell) {
  const std::tuple<Json, Json, const char*> cases[] = {
      {{{"type", "WHATSMINER"}, {"board", "aml"}}, Json::object(), "MicroBT"},
      {{{"type", " avalon "}}, Json::object(), "Canaan"},
      {{{"type", "antminer"}, {"board", " XIL "}}, Json::object(), "Xilinx"},
      {{{"type", "antminer"}}, {{"board", "cv"}}, "CVITEK"},
      {{{"type", "antminer"}, {"board", "xyz"}}, Json::object(), "XYZ"},
      {{{"type", "antminer"}}, Json::object(), "—"},
  };
  for (const auto& [entry, reading, expected] : cases) EXPECT_EQ(board_cell(entry, reading), expected) << entry.dump();
}

TEST(MachineCells, RowKeysNamesAddressesAndMakers) {
  const MachineRow keyed_by_ip = machine_row(Json{{"ip", "10.0.0.5"}, {"type", "WHATSMINER"}}, Json::object());
  EXPECT_EQ(keyed_by_ip.id, "10.0.0.5");
  EXPECT_EQ(keyed_by_ip.name, "10.0.0.5");
  EXPECT_EQ(keyed_by_ip.ip, "10.0.0.5:4028");
  EXPECT_EQ(keyed_by_ip.type, "Whatsminer");
  const MachineRow named = machine_row(Json{{"id", 12}, {"name", "Rack 1"}, {"ip", "10.0.0.6"}, {"port", 4029}},
                                       Json{{"online", true}, {"hashrate_ths", 100}});
  EXPECT_EQ(named.id, "12");
  EXPECT_EQ(named.name, "Rack 1");
  EXPECT_EQ(named.ip, "10.0.0.6:4029");
  EXPECT_EQ(named.type, "Antminer");
  EXPECT_TRUE(named.online);
  EXPECT_EQ(machines_count_text(3, 1), "3 ASICs monitoradas · 1 online");
}

TEST(MachineCells, LongErrorsAreCutTo62CharactersAndDots) {
  const std::string exact(65, 'x');
  EXPECT_EQ(shortened_error(exact), exact);
  EXPECT_EQ(shortened_error(std::string(66, 'y')), std::string(62, 'y') + "...");
  // Counted in characters: accented letters are never split.
  std::string accented;
  for (int i = 0; i < 70; ++i) accented += "ç";
  std::string expected;
  for (int i = 0; i < 62; ++i) expected += "ç";
  EXPECT_EQ(shortened_error(accented), expected + "...");
}

}  // namespace
}  // namespace korvane::hub
