// The trust of every cloud connection: the shipped bundle of authorities on top of the
// system's, and the contexts shared by every connection.
#include "core/cloud_tls.hpp"

#include "core/tls_selfsigned.hpp"

#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;

class CaBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvane-cloud-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(CaBundle, LoadsAPemBundleAndIgnoresMissingOrBrokenFiles) {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  EXPECT_TRUE(load_ca_bundle(ctx, write("good.pem", make_self_signed("127.0.0.1").cert_pem)));
  EXPECT_FALSE(load_ca_bundle(ctx, dir_ / "missing.pem"));
  EXPECT_FALSE(load_ca_bundle(ctx, write("broken.pem", "not a certificate\n")));
  EXPECT_FALSE(load_ca_bundle(ctx, dir_));  // a folder
  EXPECT_FALSE(load_ca_bundle(ctx, fs::path()));
  // The settings are made whatever the bundle.
  EXPECT_NE(cloud_tls_context(dir_ / "missing.pem"), nullptr);
  EXPECT_NE(cloud_tls_context(write("broken2.pem", "garbage")), nullptr);
}

TEST_F(CaBundle, OneSharedContextPerVerificationAndBundle) {
  const fs::path bundle = write("good.pem", make_self_signed("127.0.0.1").cert_pem);
  const auto verified = shared_tls_context(true, bundle);
  EXPECT_EQ(shared_tls_context(true, bundle), verified);
  EXPECT_NE(shared_tls_context(true, dir_ / "other.pem"), verified);
  // Without verification the bundle plays no part.
  EXPECT_EQ(shared_tls_context(false, bundle), shared_tls_context(false, fs::path()));
  EXPECT_NE(shared_tls_context(false, bundle), verified);
}

TEST(CloudHttpOptions, VerifyWithTheShippedBundleAndNeverFollowRedirects) {
  const HttpOptions options = cloud_http_options(15.0);
  EXPECT_TRUE(options.verify_tls);
  EXPECT_FALSE(options.follow_redirects);
  EXPECT_EQ(options.timeout_s, 15.0);
  EXPECT_EQ(fs::path(options.ca_bundle), ca_bundle_path());
}

TEST(ShippedCaBundle, LiesBesideTheExecutables) {
  // The build copies the system's authorities next to the programs (when it has them).
  EXPECT_EQ(ca_bundle_path().filename(), CA_BUNDLE_NAME);
  if (fs::exists("/etc/ssl/certs/ca-certificates.crt"))
    EXPECT_TRUE(fs::exists(fs::path(KORVANE_BIN_DIR) / CA_BUNDLE_NAME));
}

}  // namespace
}  // namespace korvane
