// The transfers on their own: Digest challenges and answers (RFC 7616 vectors), the
// multipart form, the image download's checks, the upload against a Digest-protected
// loopback form, and the VNish removal.
#include "core/net_download.hpp"
#include "core/settings.hpp"
#include "firmware/transfer.hpp"
#include "loopback_helpers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace korvane::firmware {
namespace {

using testing::Answer;
using testing::LoopbackServer;
using testing::MachinePeer;
using testing::MachineSetup;
using testing::run_task;

// ---- Digest ------------------------------------------------------------------------------

TEST(Digest, ChallengesInOneOrSeveralHeadersStrongestPicked) {
  const HttpHeaders headers{
      {"WWW-Authenticate", R"(Basic realm="x", Digest realm="r1", nonce="n1", qop="auth,auth-int", algorithm=MD5)"},
      {"www-authenticate", R"(Digest realm="r2", nonce="n2", qop="auth", algorithm=sha-256, opaque="o,p", userhash=true)"},
      {"WWW-Authenticate", R"(Digest realm="r3", nonce="n3", qop="auth-int")"},        // auth-int only: skipped
      {"WWW-Authenticate", R"(Digest realm="r4", nonce="n4", algorithm=SHA-512-256)"},  // unknown algorithm
      {"WWW-Authenticate", R"(Digest realm="r5", algorithm=MD5)"},                      // no nonce
  };
  const auto all = digest_challenges(headers);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].realm, "r1");
  EXPECT_EQ(all[0].algorithm, "MD5");
  EXPECT_TRUE(all[0].qop_auth);
  EXPECT_FALSE(all[0].has_opaque);
  EXPECT_EQ(all[1].algorithm, "SHA-256");
  EXPECT_EQ(all[1].opaque, "o,p");
  EXPECT_TRUE(all[1].userhash);
  EXPECT_EQ(pick_digest(headers)->realm, "r2");
  EXPECT_FALSE(pick_digest({{"WWW-Authenticate", "Basic realm=\"x\""}}).has_value());
}

// RFC 7616 section 3.9.1: the same request answered with MD5 and with SHA-256.
TEST(Digest, AnswersMatchTheRfcExamples) {
  DigestChallenge c;
  c.realm = "http-auth@example.org";
  c.nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  c.opaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
  c.has_opaque = c.has_qop = c.qop_auth = true;
  const char* cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  struct Case {
    const char* algorithm;
    const char* response;
  };
  for (const Case& k : {Case{"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
                        Case{"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}}) {
    c.algorithm = k.algorithm;
    const std::string header = digest_authorization(c, "GET", "/dir/index.html", "Mufasa", "Circle of Life", cnonce);
    EXPECT_NE(header.find(std::string("response=\"") + k.response + "\""), std::string::npos) << header;
    EXPECT_NE(header.find("qop=auth, nc=00000001"), std::string::npos) << header;
    EXPECT_NE(header.find("opaque=\"FQhe/"), std::string::npos) << header;
    EXPECT_EQ(header.find("Circle of Life"), std::string::npos) << "password in the header";
  }
}

TEST(Digest, LegacyFormWithoutQopAndQuotedUser) {
  DigestChallenge c;
  c.realm = "r";
  c.nonce = "n";
  const std::string header = digest_authorization(c, "POST", "/u", "ro\"ot", "pw", "cn");
  const std::string expected =
      hash_hex("MD5", hash_hex("MD5", "ro\"ot:r:pw") + ":n:" + hash_hex("MD5", "POST:/u"));
  EXPECT_NE(header.find("response=\"" + expected + "\""), std::string::npos) << header;
  EXPECT_NE(header.find(R"(username="ro\"ot")"), std::string::npos) << header;
  EXPECT_EQ(header.find("qop="), std::string::npos);
}

// ---- multipart, answers, URLs -------------------------------------------------------------

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("korvane-fw-test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path write(const std::string& name, const std::string& content) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path dir;
  asio::io_context ioc;
};

TEST_F(TempDir, MultipartCarriesTheFileBytesUnchanged) {
  std::string image = "\x1f\x8b binary\r\n--not-a-boundary\0tail";
  image += std::string(1, '\0') + "end";
  const auto form = multipart_file_form("datafile", "firmware.tar.gz", write("img", image), "XyZ");
  EXPECT_EQ(form.content_type, "multipart/form-data; boundary=XyZ");
  std::string filename;
  EXPECT_EQ(testing::multipart_field(form.content_type, form.body, "datafile", &filename), image);
  EXPECT_EQ(filename, "firmware.tar.gz");
  EXPECT_TRUE(form.body.ends_with("\r\n--XyZ--\r\n"));
  // A random boundary otherwise, different each time.
  EXPECT_NE(multipart_file_form("f", "n", write("i2", "x")).content_type,
            multipart_file_form("f", "n", write("i3", "x")).content_type);
}

TEST(UpgradeAnswer, JsonFailureWords) {
  struct Case {
    Json answer;
    bool failed;
    std::string why;
  };
  const std::vector<Case> cases{
      {{{"stats", "success"}, {"msg", "ok"}}, false, ""},
      {{{"stats", "error"}, {"code", "U002"}, {"msg", "bad image"}}, true, "bad image"},
      {{{"status", "Failed"}, {"message", "flash"}}, true, "flash"},
      {{{"success", false}}, true, ""},
      {{{"success", true}}, false, ""},
      {{{"result", "fail"}, {"error", "e"}}, true, "e"},
      {Json::array({"error"}), false, ""},
      {Json("error"), false, ""},
  };
  for (const auto& c : cases) {
    std::string why = "unchanged";
    EXPECT_EQ(reports_failure(c.answer, why), c.failed) << dump_json(c.answer);
    if (c.failed) EXPECT_EQ(why, c.why) << dump_json(c.answer);
  }
}

TEST(ImageUrl, QueryParametersAddedAndEncoded) {
  EXPECT_EQ(image_url({"https://c.example/api/agent/firmware", {}, "aml", "Antminer S19j Pro", "1.2.7"}),
            "https://c.example/api/agent/firmware?board=aml&model=Antminer+S19j+Pro&version=1.2.7");
  EXPECT_EQ(image_url({"http://c/fw?farm=1#x", {}, "xil", "S19&co", "1"}), "http://c/fw?farm=1&board=xil&model=S19%26co&version=1");
}

TEST(MachineOrigin, PortsAndOnlyIpAddresses) {
  EXPECT_EQ(machine_origin(" 10.0.0.5 ", 80), "http://10.0.0.5");
  EXPECT_EQ(machine_origin("10.0.0.5", 0), "http://10.0.0.5");
  EXPECT_EQ(machine_origin("10.0.0.5", 8080), "http://10.0.0.5:8080");
  for (const char* bad : {"", "miner.local", "10.0.0.5/cgi-bin", "10.0.0.5:81", "10.0.0.5@evil", "::1"}) {
    try {
      machine_origin(bad, 80);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const FirmwareError& e) {
      EXPECT_EQ(e.code(), "ip_invalido") << bad;
    }
  }
}

TEST(TargetLogin, MissingPartsFromTheDeploymentLogin) {
  const auto& login = settings().firmware_login;
  const Login given = target_login(Json{{"credentials", {{"username", "admin"}, {"password", "pw"}}}});
  EXPECT_EQ(given.username, "admin");
  EXPECT_EQ(given.password, "pw");
  const Login fallback = target_login(Json{{"credentials", {{"username", ""}}}});
  EXPECT_EQ(fallback.username, login.first);
  EXPECT_EQ(fallback.password, login.second);
}

// ---- download ------------------------------------------------------------------------------

class Download : public TempDir {
 protected:
  void fetch(LoopbackServer& cloud, std::uintmax_t max_bytes = 1 << 20) {
    ImageRequest request{cloud.url("/api/agent/firmware"), {{"Authorization", "Bearer farm-token"}}, "aml", "S19 Pro", "1.2.7"};
    run_task(ioc, download_image(request, file, 5.0, max_bytes));
  }
  std::string failure(LoopbackServer& cloud, std::uintmax_t max_bytes = 1 << 20) {
    try {
      fetch(cloud, max_bytes);
    } catch (const FirmwareError& e) {
      EXPECT_EQ(e.code(), "download");
      return e.what();
    }
    ADD_FAILURE() << "download did not fail";
    return "";
  }
  std::filesystem::path file = std::filesystem::temp_directory_path() / "unused";
  void SetUp() override {
    TempDir::SetUp();
    file = dir / "image.bin";
  }
};

TEST_F(Download, StreamsTheImageWithTheRequestParameters) {
  std::string image(300'000, 'v');
  for (std::size_t i = 0; i < image.size(); i += 7) image[i] = static_cast<char>(i % 251);
  for (bool chunked : {false, true}) {
    LoopbackServer cloud([&](const testing::Seen&) {
      return Answer{200, {{"X-Firmware-Sha256", " " + sha256_hex(image) + " "}}, image, chunked};
    });
    fetch(cloud);
    std::ifstream in(file, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, image) << "chunked " << chunked;
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto seen = cloud.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path(), "/api/agent/firmware");
    EXPECT_EQ(seen[0].query("board"), "aml");
    EXPECT_EQ(seen[0].query("model"), "S19 Pro");
    EXPECT_EQ(seen[0].query("version"), "1.2.7");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer farm-token");
  }
}

TEST_F(Download, RefusalsLeaveNoImage) {
  const std::string image(5000, 'i');
  struct Case {
    const char* what;
    Answer answer;
    std::uintmax_t cap;
    const char* error_part;
  };
  const std::vector<Case> cases{
      {"status 404", Answer{404, {}, "no such image"}, 1 << 20, "HTTP 404"},
      {"status 204", Answer{204, {}, ""}, 1 << 20, "HTTP 204"},
      {"announced over the cap", Answer{200, {}, image}, 4999, "larger than 4999"},
      {"streamed over the cap", Answer{200, {}, image, true}, 4999, "larger than 4999"},
      {"digest mismatch", Answer{200, {{"X-Firmware-Sha256", std::string(64, 'a')}}, image}, 1 << 20, "SHA-256"},
      {"empty image", Answer{200, {}, ""}, 1 << 20, "vazia"},
  };
  for (const auto& c : cases) {
    LoopbackServer cloud([&](const testing::Seen&) { return c.answer; });
    const std::string error = failure(cloud, c.cap);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(error.find("Falha ao baixar a imagem VNish"), std::string::npos) << c.what;
    EXPECT_FALSE(std::filesystem::exists(file)) << c.what;
  }
  // Exactly at the cap is fine.
  LoopbackServer cloud([&](const testing::Seen&) { return Answer{200, {}, image}; });
  fetch(cloud, image.size());
  EXPECT_EQ(std::filesystem::file_size(file), image.size());
}

TEST_F(Download, SilentCloudTimesOut) {
  LoopbackServer cloud([](const testing::Seen&) { return Answer::silent(); });
  ImageRequest request{cloud.url("/fw"), {}, "aml", "S19", "1"};
  EXPECT_THROW(run_task(ioc, download_image(request, file, 0.3, 1000)), FirmwareError);
}

TEST_F(Download, RedirectKeepsTheTokenOnTheSameHostOnly) {
  const std::string image = "img";
  LoopbackServer other([&](const testing::Seen&) { return Answer{200, {}, image}; });
  LoopbackServer cloud([&](const testing::Seen& r) {
    if (r.path() == "/fw") return Answer{302, {{"Location", "/blob"}}, ""};
    if (r.path() == "/blob") return Answer{302, {{"Location", other.url("/cdn")}}, ""};
    return Answer::empty(404);
  });
  ImageRequest request{cloud.url("/fw"), {{"Authorization", "Bearer farm-token"}}, "aml", "S19", "1"};
  run_task(ioc, download_image(request, file, 5.0, 1000));
  EXPECT_EQ(std::filesystem::file_size(file), image.size());
  ASSERT_EQ(cloud.seen("/blob").size(), 1u);
  EXPECT_EQ(cloud.seen("/blob")[0].header("Authorization"), "Bearer farm-token");
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_FALSE(other.seen()[0].header("Authorization").has_value());
}

// ---- upload ---------------------------------------------------------------------------------

class Upload : public TempDir {
 protected:
  std::string try_upload(MachinePeer& machine, Login login) {
    try {
      run_task(ioc, upload_image(machine_origin("127.0.0.1", machine.port()), image_file, login, 5.0));
    } catch (const FirmwareError& e) {
      EXPECT_EQ(e.code(), "upload");
      EXPECT_EQ(std::string(e.what()).find(login.password), std::string::npos) << "password in the error";
      return e.what();
    }
    return "";
  }
  void SetUp() override {
    TempDir::SetUp();
    image_file = write("image.tar.gz", image);
  }
  std::string image = std::string("VNISH\0\x01\x02", 8) + std::string(70'000, 'q');
  std::filesystem::path image_file;
};

TEST_F(Upload, AnswersMd5AndSha256ChallengesWithTheImageOnceOnTheWire) {
  struct Case {
    std::vector<std::string> offered;
    std::string used;
  };
  for (const Case& c : {Case{{"MD5"}, "MD5"}, Case{{"SHA-256"}, "SHA-256"}, Case{{"MD5", "SHA-256"}, "SHA-256"}}) {
    MachineSetup setup;
    setup.algorithms = c.offered;
    setup.realm = "antMiner Configuration";
    setup.password = "p@ss:w\"rd";
    MachinePeer machine(setup);
    EXPECT_EQ(try_upload(machine, {"root", "p@ss:w\"rd"}), "") << c.used;
    EXPECT_EQ(machine.digest_algorithms(), std::vector<std::string>{c.used});
    ASSERT_EQ(machine.images().size(), 1u);
    EXPECT_EQ(machine.images()[0], image);
    // The unauthenticated first request carries no image.
    const auto seen = machine.seen("/cgi-bin/upgrade.cgi");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_TRUE(seen[0].body.empty());
    EXPECT_FALSE(seen[0].header("Authorization").has_value());
  }
}

TEST_F(Upload, FailuresEndWithTheirReason) {
  struct Case {
    const char* what;
    MachineSetup setup;
    Login login;
    const char* error_part;
  };
  MachineSetup json_failure;
  json_failure.upgrade_answer = Answer::json({{"stats", "error"}, {"code", "U003"}, {"msg", "Invalid image header"}});
  MachineSetup server_error;
  server_error.upgrade_answer = Answer{500, {}, "oops"};
  MachineSetup json_failure_no_msg;
  json_failure_no_msg.upgrade_answer = Answer::json({{"success", false}});
  const std::vector<Case> cases{
      {"wrong password", MachineSetup{}, {"root", "wrong"}, "HTTP 401"},
      {"wrong user", MachineSetup{}, {"admin", "root"}, "HTTP 401"},
      {"JSON failure with 200", json_failure, {"root", "root"}, "Invalid image header"},
      {"JSON failure without message", json_failure_no_msg, {"root", "root"}, "recusou"},
      {"status 500", server_error, {"root", "root"}, "HTTP 500"},
  };
  for (const auto& c : cases) {
    MachinePeer machine(c.setup);
    const std::string error = try_upload(machine, c.login);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.what << ": " << error;
  }
  const int port = testing::refused_port();
  EXPECT_THROW(run_task(ioc, upload_image(machine_origin("127.0.0.1", port), image_file, {"root", "root"}, 2.0)),
               FirmwareError);
}

TEST_F(Upload, UnsupportedChallengeFails) {
  LoopbackServer machine([](const testing::Seen&) {
    return Answer{401, {{"WWW-Authenticate", "Basic realm=\"antMiner\""}}, ""};
  });
  try {
    run_task(ioc, upload_image(machine_origin("127.0.0.1", machine.port()), image_file, {"root", "root"}, 5.0));
    ADD_FAILURE() << "accepted";
  } catch (const FirmwareError& e) {
    EXPECT_NE(std::string(e.what()).find("não suportada"), std::string::npos) << e.what();
  }
  EXPECT_EQ(machine.seen().size(), 1u) << "the image is not sent without a usable challenge";
}

TEST_F(Upload, MachineWithoutAuthenticationTakesThePlainForm) {
  LoopbackServer machine([](const testing::Seen&) { return Answer::json({{"stats", "success"}}); });
  run_task(ioc, upload_image(machine_origin("127.0.0.1", machine.port()), image_file, {"root", "root"}, 5.0));
  const auto seen = machine.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(testing::multipart_field(seen[1].header("Content-Type").value_or(""), seen[1].body, "datafile"), image);
  EXPECT_FALSE(seen[1].header("Authorization").has_value());
}

// ---- VNish removal --------------------------------------------------------------------------

TEST(RemoveVnish, UnlockThenRemoveWithToken) {
  asio::io_context ioc;
  MachineSetup setup;
  setup.web_password = "s3cret";
  MachinePeer machine(setup);
  run_task(ioc, remove_vnish(machine_origin("127.0.0.1", machine.port()), "s3cret", 5.0));
  EXPECT_EQ(machine.removals(), 1);
  const auto remove = machine.seen("/api/v1/firmware/remove");
  ASSERT_EQ(remove.size(), 1u);
  EXPECT_EQ(remove[0].header("Authorization"), "Bearer tok-1");

  struct Case {
    const char* what;
    std::string password;
    int remove_status;
    const char* error_part;
  };
  for (const Case& c : {Case{"wrong password", "nope", 200, "desbloqueio"}, Case{"remove refused", "s3cret", 500, "HTTP 500"}}) {
    MachineSetup s;
    s.web_password = "s3cret";
    s.remove_status = c.remove_status;
    MachinePeer m(s);
    try {
      run_task(ioc, remove_vnish(machine_origin("127.0.0.1", m.port()), c.password, 5.0));
      ADD_FAILURE() << c.what;
    } catch (const FirmwareError& e) {
      EXPECT_EQ(e.code(), "revert");
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << c.what << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
    }
    EXPECT_EQ(m.removals(), 0) << c.what;
  }
}

}  // namespace
}  // namespace korvane::firmware
