// WinHTTP's own failures, whose numbers differ between Windows and Wine: both are accepted.
// The TLS server is a separate program started by the test run (tests/support/tls_server.sh);
// its address arrives in the file named by QUILLON_TLS_URL_FILE.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/http.h"
#include "support/loopback_server.h"

namespace quillon {
namespace {

TEST(HttpTls, SelfSignedCertificateIsRefused) {
  const char* file = std::getenv("QUILLON_TLS_URL_FILE");
  if (file == nullptr) GTEST_SKIP() << "QUILLON_TLS_URL_FILE is not set";
  std::ifstream in(file);
  std::string url;
  ASSERT_TRUE(std::getline(in, url)) << file;

  HttpClient client(false);
  HttpRequest r;
  r.url = url;
  r.connect_timeout = std::chrono::seconds(5);
  r.overall_timeout = std::chrono::seconds(20);
  auto result = client.send(r);
  // Windows says 12175 (secure failure), Wine 12157 (secure channel error).
  ASSERT_FALSE(result.ok()) << "status " << result->status;
  EXPECT_TRUE(result.error().ends_with("(12175)") || result.error().ends_with("(12157)"))
      << result.error();
}

TEST(HttpTimeOut, ASilentPeerGivesTheTimeOutCode) {
  testing::SilentListener silent;
  HttpClient client(false);
  HttpRequest r;
  r.url = silent.url() + "/";
  r.read_timeout = std::chrono::seconds(1);
  auto result = client.send(r);
  // Windows says 12002 (time-out), Wine 10060 (the socket's time-out).
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().ends_with("(12002)") || result.error().ends_with("(10060)"))
      << result.error();
}

}  // namespace
}  // namespace quillon
