// WinHTTP against a server whose certificate the system does not trust. The server is a
// separate program started by the test run (tests/support/tls_server.sh); its address
// arrives in the file named by QUILLON_TLS_URL_FILE.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/http.h"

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
  // Windows says 12175 (secure failure), Wine 12157 (secure channel error): either way the
  // request must fail before any response.
  ASSERT_FALSE(result.ok()) << "status " << result->status;
  EXPECT_FALSE(result.error().empty());
}

}  // namespace
}  // namespace quillon
