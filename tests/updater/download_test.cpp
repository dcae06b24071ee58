// The verified download against scripted loopback servers and the development cloud:
// every failure leaves no part file and an untouched destination; only a complete,
// executable-looking file with the published digest is renamed into place.
#include "updater/updater.hpp"

#include "devcloud/server.hpp"
#include "server_helpers.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace korvane::updater {
namespace {

namespace fs = std::filesystem;
using korvane::testing::http_reply;
using korvane::testing::RawReply;
using korvane::testing::ScriptedServer;

std::string executable_bytes(std::size_t size, char fill = 'x') {
  std::string bytes(size, fill);
  if (size >= 2) bytes.replace(0, 2, "MZ");
  for (std::size_t i = 2; i < size; i += 4099) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() { fs::create_directories(folder_); }
  ~DownloadTest() override { fs::remove_all(folder_); }

  fs::path folder_ = fs::temp_directory_path() / ("korvane-download-" + std::to_string(::getpid()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path destination_ = folder_ / "Hub.exe.new";
  fs::path part_ = folder_ / "Hub.exe.new.part";
};

TEST_F(DownloadTest, EveryFailedCheckLeavesNoPartFileAndTheDestinationUntouched) {
  const std::string good = executable_bytes(MIN_EXE_BYTES);
  const std::string good_digest = sha256_hex(good);
  struct Case {
    const char* name;
    std::string reply;
    std::string digest;
    const char* message;
  };
  std::string not_mz = good;
  not_mz[0] = 'Z';
  const std::string short_file = executable_bytes(MIN_EXE_BYTES - 1);
  const std::vector<Case> cases = {
      {"not found", http_reply(404, "missing"), good_digest, "network: HTTP 404"},
      {"redirect not followed", http_reply(302, "", "Location: /elsewhere\r\n"), good_digest, "network: HTTP 302"},
      {"moved permanently", http_reply(301, "", "Location: /elsewhere\r\n"), good_digest, "network: HTTP 301"},
      {"one byte short", http_reply(200, short_file), sha256_hex(short_file),
       "hash: Arquivo baixado não é um executável válido"},
      {"no MZ", http_reply(200, not_mz), sha256_hex(not_mz), "hash: Arquivo baixado não é um executável válido"},
      {"empty body", http_reply(200, ""), sha256_hex(""), "hash: Arquivo baixado não é um executável válido"},
      {"digest differs", http_reply(200, good), sha256_hex("other"), "hash: SHA-256 diferente do publicado"},
      {"body cut short", http_reply(200, good).substr(0, 500000), good_digest, nullptr},
      {"garbage answer", "SSH-2.0-OpenSSH\r\n\r\n", good_digest, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const std::string&) { return RawReply{c.reply}; });
    std::ofstream(destination_, std::ios::binary) << "previous build";
    std::ofstream(part_, std::ios::binary) << "stale part from an earlier attempt";
    try {
      download_blocking(Update{"0.25", server.url("/hub.exe"), c.digest, 0}, destination_, {}, 5);
      ADD_FAILURE() << "no error";
    } catch (const UpdateError& e) {
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      } else {
        EXPECT_EQ(e.code(), "network");
        EXPECT_FALSE(e.detail().empty());
      }
    }
    EXPECT_FALSE(fs::exists(part_));
    EXPECT_EQ(read_all(destination_), "previous build");
  }
}

TEST_F(DownloadTest, CompleteVerifiedFileReplacesTheDestination) {
  const std::string body = executable_bytes(MIN_EXE_BYTES + 300000);
  ScriptedServer server([&](const std::string&) { return RawReply{http_reply(200, body)}; });
  std::ofstream(destination_, std::ios::binary) << "previous build";
  std::ofstream(part_, std::ios::binary) << "stale part";
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  // The published digest in upper case matches the computed lower-case one.
  download_blocking(Update{"0.25", server.url("/hub.exe"), upper(sha256_hex(body)), 0}, destination_,
                    [&](std::int64_t received, std::int64_t total) { progress.emplace_back(received, total); }, 5);
  EXPECT_EQ(read_all(destination_), body);
  EXPECT_FALSE(fs::exists(part_));
  ASSERT_GE(progress.size(), body.size() / DOWNLOAD_CHUNK);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].second, static_cast<std::int64_t>(body.size()));  // Content-Length
    if (i > 0) EXPECT_LE(progress[i].first - progress[i - 1].first, static_cast<std::int64_t>(DOWNLOAD_CHUNK));
  }
  EXPECT_EQ(progress.back().first, static_cast<std::int64_t>(body.size()));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("GET /hub.exe HTTP/1.1\r\n", 0), 0u);
}

TEST_F(DownloadTest, ChunkedBodyWithoutLengthUsesThePublishedSize) {
  const std::string body = executable_bytes(MIN_EXE_BYTES);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 1) {  // a 1-byte first chunk, then large ones
    const std::size_t n = at == 0 ? 1 : std::min<std::size_t>(100000, body.size() - at);
    std::ostringstream size;
    size << std::hex << n;
    chunked += size.str() + "\r\n" + body.substr(at, n) + "\r\n";
    at += n - 1;
  }
  chunked += "0\r\n\r\n";
  ScriptedServer server([&](const std::string&) { return RawReply{chunked}; });
  std::int64_t last_total = -1;
  download_blocking(Update{"0.25", server.url("/hub.exe"), sha256_hex(body), 4242}, destination_,
                    [&](std::int64_t, std::int64_t total) { last_total = total; }, 5);
  EXPECT_EQ(read_all(destination_), body);
  EXPECT_EQ(last_total, 4242);
}

TEST_F(DownloadTest, StalledOrRefusedTransferIsANetworkError) {
  const std::string body = executable_bytes(MIN_EXE_BYTES);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  ScriptedServer stalls([&](const std::string&) { return RawReply{head + body.substr(0, 1000), true}; });
  const auto started = std::chrono::steady_clock::now();
  try {
    download_blocking(Update{"0.25", stalls.url("/hub.exe"), sha256_hex(body), 0}, destination_, {}, 0.5);
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.code(), "network");
    EXPECT_NE(e.detail().find("timeout"), std::string::npos) << e.detail();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(part_));

  unsigned short closed_port = 0;
  { closed_port = ScriptedServer([](const std::string&) { return RawReply{}; }).port(); }
  EXPECT_THROW(download_blocking(Update{"0.25", "http://127.0.0.1:" + std::to_string(closed_port) + "/hub.exe",
                                        sha256_hex(body), 0}, destination_, {}, 2),
               UpdateError);
  EXPECT_FALSE(fs::exists(destination_));
}

TEST_F(DownloadTest, OnlyAllowedServersAreAsked) {
  ScriptedServer other([](const std::string&) { return RawReply{http_reply(200, "MZ")}; }, "127.0.0.2");
  for (const std::string& url : {other.url("/hub.exe"), std::string("ftp://localhost/hub.exe"), std::string("not a url")}) {
    try {
      download_blocking(Update{"0.25", url, sha256_hex("MZ"), 0}, destination_, {}, 2);
      ADD_FAILURE() << url;
    } catch (const UpdateError& e) {
      EXPECT_STREQ(e.what(), "origin: URL de atualização fora do servidor") << url;
    }
  }
  EXPECT_EQ(other.connections(), 0);
}

TEST_F(DownloadTest, DevCloudPublishesAndServesABuild) {
  const std::string body = executable_bytes(MIN_EXE_BYTES + 17);
  const fs::path build = folder_ / "KorvaneHub.exe";
  std::ofstream(build, std::ios::binary) << body;
  boost::asio::io_context io;
  devcloud::DevCloudOptions options;
  options.port = 0;
  options.build_file = build;
  options.build_version = "0.24.30";
  devcloud::DevCloud cloud(io, options);
  std::thread thread([&] { io.run(); });

  const auto update = fetch_update_blocking(cloud.metrics_url(), "0.24.29", 5, "windows");
  ASSERT_TRUE(update);
  EXPECT_EQ(*update, (Update{"0.24.30", cloud.base_url() + "/downloads/KorvaneHub.exe", sha256_hex(body),
                             static_cast<std::int64_t>(body.size())}));
  download_blocking(*update, destination_, {}, 10);
  EXPECT_EQ(read_all(destination_), body);

  // An injected redirect on the download path is refused like any other non-200 answer.
  cloud.fail_next("/downloads/KorvaneHub.exe", 302);
  try {
    download_blocking(*update, destination_, {}, 10);
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "network: HTTP 302");
  }
  EXPECT_EQ(read_all(destination_), body);
  EXPECT_FALSE(fs::exists(part_));

  // Only the build's own name is served.
  for (const char* other : {"/downloads/other.exe", "/downloads/", "/downloads/..%2Fmanifest.json"}) {
    Update elsewhere = *update;
    elsewhere.url = cloud.base_url() + other;
    try {
      download_blocking(elsewhere, destination_, {}, 10);
      ADD_FAILURE() << other;
    } catch (const UpdateError& e) {
      EXPECT_STREQ(e.what(), "network: HTTP 404") << other;
    }
  }
  cloud.stop();
  thread.join();
}

}  // namespace
}  // namespace korvane::updater
