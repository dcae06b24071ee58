// The chip parsers: VNish chains and factory information, the LuCI miner log (worked
// lines and real panel pages), the Whatsminer board information and Avalon estats (worked
// texts and real captures), plus the syslog extraction and character references.
#include "chips/chips.hpp"
#include "loopback_helpers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace korvane::chips {
namespace {

using testing::fixture;

Json J(const std::string& text) { return Json::parse(text); }

// ---- VNish ----------------------------------------------------------------------------

// One chain with one chip: the chain object and chip object are merged over defaults.
Json vnish_answer(const std::string& chain_extra, const std::string& chip = R"({"id":0})") {
  return J(R"({"chains":[{"id":1)" + chain_extra + R"(,"chips":[)" + chip + "]}]}");
}

TEST(ParseVnishChains, WholeSnapshotShapeAndOrder) {
  Json answer = J(R"({"chains":[
    {"id":2,"status":"mining","freq":525,"hr_realtime":95.25,
     "sensors":[{"board":40.25,"chip":55.75,"loc":3,"state":"ready"},"x",{}],
     "chips":[{"id":0,"hr":1.675,"freq":525,"volt":380.5,"temp":60.25,"errs":3,"grade":"grey"},
              {"hr":"2.675","freq":"72.5","volt":381.5,"temp":61,"status":"bad"}]}]})");
  auto snap = parse_vnish_chains(answer);
  ASSERT_TRUE(snap);
  EXPECT_EQ(dump_json(*snap),
            R"({"v":1,"source":"vnish","fields":["i","state","freq","hr","volt","temp","errs"],"boards":[)"
            R"({"i":2,"state":"mining","freq":525,"hr":95.25,)"
            R"("sensors":[{"board":40.2,"chip":55.8,"loc":3},{"board":null,"chip":null,"loc":null}],)"
            R"("chips":[{"i":0,"state":"ok","freq":525,"hr":1.68,"volt":380,"temp":60.2,"errs":3},)"
            R"({"i":1,"state":"bad","freq":72,"hr":2.67,"volt":382,"temp":61.0,"errs":0}]}]})");
}

TEST(ParseVnishChains, BoardValues) {
  struct Case {
    const char* what;
    std::string chain_extra;
    const char* key;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"hr_realtime above 200 is GH/s", R"(,"hr_realtime":13500)", "hr", "13.5"},
      {"hr_realtime in TH/s", R"(,"hr_realtime":95.25)", "hr", "95.25"},
      {"zero hr_realtime falls back to hashrate", R"(,"hr_realtime":0,"hashrate":"201000")", "hr", "201.0"},
      {"hr_realtime given as the text 0 falls back to hashrate", R"(,"hr_realtime":"0","hashrate":95.25)", "hr",
       "95.25"},
      {"zero hr_realtime and nothing else", R"(,"hr_realtime":0)", "hr", "null"},
      {"no hash rate", "", "hr", "null"},
      {"freq halves to even", R"(,"freq":72.5)", "freq", "72"},
      {"frequency when freq is missing", R"(,"frequency":73.5)", "freq", "74"},
      {"freq that is not a number", R"(,"freq":"fast")", "freq", "null"},
      {"freq that is not a number falls back to frequency", R"(,"freq":"fast","frequency":"600")", "freq", "600"},
      {"freq given as the text 0 falls back to frequency", R"(,"freq":"0","frequency":525)", "freq", "525"},
      {"freq true is not a number", R"(,"freq":true)", "freq", "null"},
      {"status text", R"(,"status":"stopped")", "state", R"("stopped")"},
      {"state when there is no status", R"(,"state":"failure")", "state", R"("failure")"},
      {"status object of newer firmware", R"(,"status":{"state":"initializing","description":null})", "state",
       R"("initializing")"},
      {"neither: mining", "", "state", R"("mining")"},
      {"empty status object: state", R"(,"status":{},"state":"failure")", "state", R"("failure")"},
      {"status object without a state: mining", R"(,"status":{"state":"","description":"x"})", "state",
       R"("mining")"},
      {"status number as text", R"(,"status":3)", "state", R"("3")"},
  };
  for (const auto& c : cases) {
    auto snap = parse_vnish_chains(vnish_answer(c.chain_extra));
    ASSERT_TRUE(snap) << c.what;
    EXPECT_EQ(dump_json((*snap)["boards"][0][c.key]), c.expected) << c.what;
  }
}

TEST(ParseVnishChains, ChipValues) {
  struct Case {
    const char* what;
    const char* chip;
    const char* key;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"no errs member", R"({"id":0})", "errs", "0"},
      {"errs that is not a number", R"({"id":0,"errs":"x"})", "errs", "null"},
      {"errs null", R"({"id":0,"errs":null})", "errs", "null"},
      {"errs numeric text", R"({"id":0,"errs":"7"})", "errs", "7"},
      {"volt 380.5 halves to even", R"({"id":0,"volt":380.5})", "volt", "380"},
      {"volt 381.5 halves to even", R"({"id":0,"volt":381.5})", "volt", "382"},
      {"temp one decimal", R"({"id":0,"temp":"71.25"})", "temp", "71.2"},
      {"hr two decimals from the exact value", R"({"id":0,"hr":2.675})", "hr", "2.67"},
      {"missing values are null", R"({"id":0})", "freq", "null"},
      {"id numeric text", R"({"id":" 7 "})", "i", "7"},
      {"id with a fraction is cut", R"({"id":3.9})", "i", "3"},
      {"no id: position", R"({})", "i", "0"},
      {"state before status", R"({"id":0,"state":"a","status":"b"})", "state", R"("a")"},
  };
  for (const auto& c : cases) {
    auto snap = parse_vnish_chains(vnish_answer("", c.chip));
    ASSERT_TRUE(snap) << c.what;
    EXPECT_EQ(dump_json((*snap)["boards"][0]["chips"][0][c.key]), c.expected) << c.what;
  }
}

TEST(ParseVnishChains, AnswerShapes) {
  struct Case {
    const char* what;
    const char* answer;
    const char* board_numbers;  // "absent" when no snapshot
  };
  const std::vector<Case> cases = {
      {"chain with empty chips left out", R"({"chains":[{"id":1,"chips":[]},{"id":2,"chips":[{"id":0}]}]})", "[2]"},
      {"only empty chains", R"({"chains":[{"id":1,"chips":[]}]})", "absent"},
      {"empty chains list: data", R"({"chains":[],"data":[{"id":3,"chips":[{"id":0}]}]})", "[3]"},
      {"chains not a list", R"({"chains":{"id":1}})", "absent"},
      {"not an object", R"([{"id":1,"chips":[{"id":0}]}])", "absent"},
      {"id missing, zero or not a number: position",
       R"({"chains":["x",{"chips":[{}]},{"id":0,"chips":[{}]},{"id":"a","chips":[{}]},{"id":"7","chips":[{}]}]})",
       "[1,2,3,7]"},
      {"a chip id that is not an integer spoils the answer",
       R"({"chains":[{"id":1,"chips":[{"id":0}]},{"id":2,"chips":[{"id":"1.5"}]}]})", "absent"},
      {"a chip id that is an object spoils the answer", R"({"chains":[{"id":1,"chips":[{"id":{}}]}]})", "absent"},
      {"chips that are not objects skipped, positions kept", R"({"chains":[{"id":1,"chips":[1,{}]}]})", "[1]"},
      // Found by fuzzing: the chain is read (its chip list is not empty) and keeps its board
      // readings, with no chips.
      {"a chain whose chips hold no object keeps an empty board",
       R"({"chains":[{"id":1,"chips":[{}]},{"id":2,"chips":[1,"x"]}]})", "[1,2]"},
  };
  for (const auto& c : cases) {
    auto snap = parse_vnish_chains(J(c.answer));
    if (std::string(c.board_numbers) == "absent") {
      EXPECT_FALSE(snap) << c.what;
      continue;
    }
    ASSERT_TRUE(snap) << c.what;
    Json numbers = Json::array();
    for (const auto& b : (*snap)["boards"]) numbers.push_back(b["i"]);
    EXPECT_EQ(dump_json(numbers), c.board_numbers) << c.what;
  }
  auto snap = parse_vnish_chains(J(R"({"chains":[{"id":1,"chips":[1,{}]}]})"));
  EXPECT_EQ((*snap)["boards"][0]["chips"][0]["i"], 1) << "position within the list, not among objects";
}

TEST(AttachFactoryInfo, ModelsByBoardNumber) {
  auto snap = parse_vnish_chains(J(R"({"chains":[{"id":1,"chips":[{}]},{"id":2,"chips":[{}]},{"id":3,"chips":[{}]}]})"));
  ASSERT_TRUE(snap);
  attach_factory_info(*snap, J(R"({"chains":[
      {"id":1,"board_model":" BHB56801 "},
      {"id":2,"board_model":"n/a"},
      {"id":3,"board_model":"Unknown"},
      {"board_model":"POSITION-3"},
      "x",
      {"id":0,"board_model":"NA"}]})"));
  const Json& boards = (*snap)["boards"];
  EXPECT_EQ(boards[0]["model"], "BHB56801");
  EXPECT_FALSE(boards[1].contains("model")) << "N/A in lower case adds no model";
  EXPECT_EQ(boards[2]["model"], "POSITION-3") << "missing id: position in the list";
  EXPECT_EQ(dump_json(boards[0]).find(R"("chips":[)") < dump_json(boards[0]).find(R"("model")"), true);

  Json before = *snap;
  attach_factory_info(*snap, J(R"({"chains":{"id":1,"board_model":"X"}})"));
  attach_factory_info(*snap, J(R"("not an answer")"));
  EXPECT_EQ(*snap, before);
}

// ---- LuCI log -------------------------------------------------------------------------

TEST(ExtractSyslog, TextareaContentDecoded) {
  struct Case {
    const char* what;
    std::string html;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no textarea", "<html><body>login</body></html>", ""},
      {"other textarea first",
       "<textarea id=\"other\">no</textarea>\n<textarea readonly id=\"syslog\" rows=\"3\">line 1\nline &lt;2&gt;</textarea>",
       "line 1\nline <2>"},
      {"shortest content", "<textarea id=\"syslog\">a</textarea><textarea id=\"x\">b</textarea>", "a"},
      {"unterminated", "<textarea id=\"syslog\">a", ""},
      {"a tag inside the log is text", "<textarea id=\"syslog\">a<textarea id=\"syslog\">b</textarea>c</textarea>",
       "a<textarea id=\"syslog\">b"},
      {"id in single quotes is not it", "<textarea id='syslog'>a</textarea>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_syslog(c.html), c.expected) << c.what;
}

TEST(DecodeHtmlEntities, NamedAndNumericReferences) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"&lt;b&gt; &amp;amp; &quot;q&quot; &#39;s&#x27;", "<b> &amp; \"q\" 's'"},
      {"&amp &ampx &lt3", "& &x <3"},
      {"&deg;C &nbsp;&copy;2024 &euro;", "\xc2\xb0" "C \xc2\xa0\xc2\xa9" "2024 \xe2\x82\xac"},
      {"&apos &euro &unknown; &; & &#; &#x;", "&apos &euro &unknown; &; & &#; &#x;"},
      {"&#65&#x42;&#X43;", "ABC"},
      {"&#0;|&#xD800;|&#x110000;|&#99999999999999999999999;", "\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd"},
      {"&#128;&#x9d;", "\xe2\x82\xac\xc2\x9d"},
      {"a&#1;b&#xFFFF;c&#13;", "abc\r"},
      {"&#x1F600;", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.text), c.expected) << c.text;
}

TEST(ParseBtminerLog, WorkedLines) {
  std::string log =
      "chip[1] freq:500 hashrate:1 vol:300 temp:50 err:0\n"  // before any slot: ignored
      "SM[1]: avg freq: 590 TEMP: 70.25\n"
      "  chip[12] freq:600 hashrate:35.2 vol:380 temp:71.5 err:3  \n"
      "\n"
      "Slot 2 started\n"
      "chip 3: freq=575 x=1 volt=381.5 y temp=69.95\n"
      "CHIP4 | FREQ 576 VOL:382 TEMP:70\n"
      "SM[1]: AVG Freq=600\n"
      "chip[13] freq:601 hashrate:2.675 vol:379.5 temp:72 err:0\n"
      "SM[5]: avg freq: 500 temp: 60\n";
  auto snap = parse_btminer_log(log);
  ASSERT_TRUE(snap);
  EXPECT_EQ(dump_json(*snap),
            R"({"v":1,"source":"luci","fields":["i","freq","hr","volt","temp","errs"],"boards":[)"
            R"({"i":1,"freq":600,"temp":70.2,"chips":[)"
            R"({"i":12,"freq":600,"hr":35.2,"volt":380,"temp":71.5,"errs":3},)"
            R"({"i":13,"freq":601,"hr":2.67,"volt":380,"temp":72.0,"errs":0}]},)"
            R"({"i":2,"freq":null,"temp":70.0,"chips":[)"
            R"({"i":3,"freq":575,"hr":null,"volt":382,"temp":70.0,"errs":0},)"
            R"({"i":4,"freq":576,"hr":null,"volt":382,"temp":70.0,"errs":0}]}]})");
}

// Newer firmware's chip lines: the figures come first, the error count somewhere after.
TEST(ParseBtminerLog, ChipLinesOfNewerFirmware) {
  struct Case {
    std::string line;
    std::string chip;  // "" when the line is no chip
  };
  const std::vector<Case> cases = {
      {"C12  freq:576  vol:330 temp:54  nonce:4006125  err:51   crc:0", R"({"i":12,"freq":576,"hr":null,"volt":330,"temp":54.0,"errs":51})"},
      {"C3 freq: 560 vol: 328 temp: 61.5", R"({"i":3,"freq":560,"hr":null,"volt":328,"temp":61.5,"errs":0})"},
      {"C4 freq:560 vol:328 temp:61err:7", R"({"i":4,"freq":560,"hr":null,"volt":328,"temp":61.0,"errs":0})"},
      {"C5 freq:560 vol:328 temp:61 xerr:7 err: none err:9 err:2", R"({"i":5,"freq":560,"hr":null,"volt":328,"temp":61.0,"errs":9})"},
      {"C6 freq:560 vol:328", ""},
      {"C7 vol:328 freq:560 temp:61 err:1", ""},
  };
  for (const auto& c : cases) {
    auto snap = parse_btminer_log("slot: 0, freq: 566\n" + c.line + "\n");
    if (c.chip.empty()) {
      EXPECT_FALSE(snap) << c.line;
      continue;
    }
    ASSERT_TRUE(snap) << c.line;
    EXPECT_EQ(dump_json((*snap)["boards"][0]["chips"][0]), c.chip) << c.line;
  }
}

TEST(ParseBtminerLog, NothingToRead) {
  const std::vector<std::string> logs = {
      "",
      "chip[1] freq:500 hashrate:1 vol:300 temp:50 err:0\nchip 2: freq=1 volt=2 temp=3\n",
      "SM[0]: avg freq: 590 temp: 70\nslot without chips\n",
      "slot 3 lower case is not a slot line\nchip[1] freq:500 hashrate:1 vol:300 temp:50 err:0\n",
  };
  for (const auto& log : logs) EXPECT_FALSE(parse_btminer_log(log)) << log;
}

TEST(ParseBtminerLog, UnreadableNumbersAreNull) {
  auto snap = parse_btminer_log("Slot 0\nchip 1: freq=1.2.3 volt=. temp=..\n");
  ASSERT_TRUE(snap);
  EXPECT_EQ(dump_json((*snap)["boards"][0]),
            R"({"i":0,"freq":null,"temp":null,"chips":[{"i":1,"freq":null,"hr":null,"volt":null,"temp":null,"errs":0}]})");
}

TEST(ParseBtminerLog, RealPanelPages) {
  struct Case {
    const char* file;
    std::size_t boards;
    std::size_t chips_per_board;
    const char* first_board;  // without chips
    const char* first_chip;
    const char* last_chip_of_last_board;
  };
  const std::vector<Case> cases = {
      {"luci/m50s-vh55-btminerapi.html", 3, 135, R"({"i":0,"freq":566,"temp":71.8})",
       R"({"i":0,"freq":593,"hr":null,"volt":330,"temp":48.0,"errs":49})",
       R"({"i":134,"freq":581,"hr":null,"volt":330,"temp":52.0,"errs":59})"},
      {"luci/m56spp-vk10-btminerapi.html", 4, 160, R"({"i":0,"freq":475,"temp":51.7})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::string log = extract_syslog(fixture(c.file));
    ASSERT_FALSE(log.empty()) << c.file;
    auto snap = parse_btminer_log(log);
    ASSERT_TRUE(snap) << c.file;
    const Json& boards = (*snap)["boards"];
    ASSERT_EQ(boards.size(), c.boards) << c.file;
    for (std::size_t b = 0; b < boards.size(); ++b) {
      EXPECT_EQ(boards[b]["i"], b) << c.file;
      EXPECT_EQ(boards[b]["chips"].size(), c.chips_per_board) << c.file << " board " << b;
    }
    Json first = boards[0];
    first.erase("chips");
    EXPECT_EQ(dump_json(first), c.first_board) << c.file;
    if (c.first_chip) EXPECT_EQ(dump_json(boards[0]["chips"][0]), c.first_chip) << c.file;
    if (c.last_chip_of_last_board) EXPECT_EQ(dump_json(boards.back()["chips"].back()), c.last_chip_of_last_board);
  }
}

TEST(AttachWhatsminerBoards, ModelsAndChipTypesBySlot) {
  auto snap = parse_btminer_log("SM[0]:\nchip[0] freq:1 hashrate:1 vol:1 temp:1 err:0\n"
                                "SM[1]:\nchip[0] freq:1 hashrate:1 vol:1 temp:1 err:0\n"
                                "SM[2]:\nchip[0] freq:1 hashrate:1 vol:1 temp:1 err:0\n");
  ASSERT_TRUE(snap);
  Json devs = J(R"({"Msg":{"DEVS":[
      {"ASC":0,"Slot":9,"Chip Data":" K88 x3 "},
      {"Slot":"1","Chip Data":"BM1370"},
      {"ASC":"x","Chip Data":"NOPE"},
      "row"],
    "EDEVS":[{"ASC":0,"Chip Data":"K89"},{"ASC":2,"Chip Data":"  "}]}})");
  Json devdetails = J(R"({"DEVDETAILS":[
      {"DEVDETAILS":0,"ASC":5,"Model":"M50S_VH40"},
      {"ASC":1,"Model":" M56S++ "},
      {"DEVDETAILS":2,"Model":"M30S_"}]})");
  attach_whatsminer_boards(*snap, devs, devdetails);
  const Json& boards = (*snap)["boards"];
  EXPECT_EQ(dump_json(boards[0]).substr(dump_json(boards[0]).find("\"model\"")), R"("model":"VH40","chip":"K89"})");
  EXPECT_EQ(boards[1]["model"], "M56S++");
  EXPECT_EQ(boards[1]["chip"], "BM1370");
  EXPECT_FALSE(boards[2].contains("model")) << "empty after the last underscore";
  EXPECT_FALSE(boards[2].contains("chip"));

  Json before = *snap;
  attach_whatsminer_boards(*snap, Json::object(), Json::object());
  attach_whatsminer_boards(*snap, J(R"({"DEVS":{"ASC":0}})"), J("[1]"));
  EXPECT_EQ(*snap, before);
}

// ---- Avalon ---------------------------------------------------------------------------

Json estats(const std::string& mm_text) { return Json{{"STATS", Json::array({Json{{"MM ID0", mm_text}}})}}; }

TEST(ParseAvalonEstats, WorkedTexts) {
  auto snap = parse_avalon_estats(estats("Ver[1246] Core[ A3201 ] MGHS[26907.01 0 x] MTavg[66 65.5] "
                                         "PVT_T0[ 63 70.9 71] ASICCRC0[4 5] PVT_V2[300 y 301] PVT_T10[1]"));
  ASSERT_TRUE(snap);
  EXPECT_EQ(dump_json(*snap),
            R"({"v":1,"source":"estats","fields":["i","temp","volt","errs"],"boards":[)"
            R"({"i":0,"hr":26.91,"temp":66.0,"chip":"A3201","chips":[)"
            R"({"i":0,"temp":63,"volt":null,"errs":4},{"i":1,"temp":70,"volt":null,"errs":5},)"
            R"({"i":2,"temp":71,"volt":null,"errs":0}]},)"
            R"({"i":2,"hr":null,"temp":null,"chip":"A3201","chips":[)"
            R"({"i":0,"temp":null,"volt":300,"errs":0},{"i":1,"temp":null,"volt":301,"errs":0}]}]})");
}

TEST(ParseAvalonEstats, AnswerShapes) {
  struct Case {
    const char* what;
    Json answer;
    int boards;  // -1: absent
  };
  const std::vector<Case> cases = {
      {"no MM ID member", J(R"({"STATS":[{"ID":"AVA100","Elapsed":5}]})"), -1},
      {"MM ID without chip arrays", estats("Ver[1] MGHS[100]"), -1},
      {"STATS not a list", J(R"({"STATS":{"MM ID0":"PVT_T0[1]"}})"), -1},
      {"STATS only inside Msg", J(R"({"Msg":{"STATS":[{"MM ID0":"PVT_T0[1]"}]}})"), -1},
      {"not an object", J(R"([{"MM ID0":"PVT_T0[1]"}])"), -1},
      {"two modules number their boards again",
       J(R"({"STATS":[{"MM ID0":"PVT_T0[1] PVT_T1[2]","MM ID1":"PVT_T0[3]"},"x",{"MM ID2:Summary":"PVT_V3[4]"}]})"), 4},
      {"a later array of the same name wins", estats("PVT_T0[1 2 3] PVT_T0[4]"), 1},
      {"empty brackets", estats("PVT_T0[] ASICCRC0[ ]"), -1},
  };
  for (const auto& c : cases) {
    auto snap = parse_avalon_estats(c.answer);
    if (c.boards < 0) {
      EXPECT_FALSE(snap) << c.what;
      continue;
    }
    ASSERT_TRUE(snap) << c.what;
    EXPECT_EQ((*snap)["boards"].size(), static_cast<std::size_t>(c.boards)) << c.what;
  }
  auto snap = parse_avalon_estats(J(R"({"STATS":[{"MM ID0":"PVT_T0[1] PVT_T1[2]","MM ID1":"PVT_T0[3]"}]})"));
  EXPECT_EQ((*snap)["boards"][2]["i"], 0);
  EXPECT_EQ((*parse_avalon_estats(estats("PVT_T0[1 2 3] PVT_T0[4]")))["boards"][0]["chips"].size(), 1u);
  EXPECT_TRUE((*parse_avalon_estats(estats("PVT_T0[1]")))["boards"][0]["chip"].is_null());
}

TEST(ParseAvalonEstats, RealStatsCaptures) {
  struct Case {
    const char* file;
    const char* boards;  // i, hr, temp, chip of every board
    std::size_t chips;
    const char* first_chip;
  };
  const std::vector<Case> cases = {
      {"avalon/avalon-1246-stats.json",
       R"([[0,26.91,66.0,"A3201"],[1,26.03,65.0,"A3201"],[2,26.72,64.0,"A3201"]])", 120,
       R"({"i":0,"temp":63,"volt":305,"errs":0})"},
      {"avalon/avalon-1566-15-194-stats.json",
       R"([[0,59.46,69.0,"A3197S"],[1,61.41,70.0,"A3197S"],[2,63.14,71.0,"A3197S"]])", 160,
       R"({"i":0,"temp":66,"volt":293,"errs":0})"},
  };
  for (const auto& c : cases) {
    auto snap = parse_avalon_estats(J(fixture(c.file)));
    ASSERT_TRUE(snap) << c.file;
    Json summary = Json::array();
    for (const auto& b : (*snap)["boards"]) {
      summary.push_back({b["i"], b["hr"], b["temp"], b["chip"]});
      EXPECT_EQ(b["chips"].size(), c.chips) << c.file;
    }
    EXPECT_EQ(dump_json(summary), c.boards) << c.file;
    EXPECT_EQ(dump_json((*snap)["boards"][0]["chips"][0]), c.first_chip) << c.file;
  }
  EXPECT_FALSE(parse_avalon_estats(J(fixture("avalon/avalon-q-stats.json")))) << "summary module only";
}

}  // namespace
}  // namespace korvane::chips
