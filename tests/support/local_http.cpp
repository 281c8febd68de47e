#include "support/local_http.h"


#include <chrono>
#include <cstdlib>

namespace quillon::testing {

LocalHttp::LocalHttp() : server_(std::make_unique<httplib::Server>()) {}

LocalHttp::LocalHttp(const std::string& cert_path, const std::string& key_path)
    : server_(std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str())),
      tls_(true) {}

LocalHttp::~LocalHttp() {
  if (!thread_.joinable()) return;
  // stop() only acts on a running server: wait until the accept loop is up.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  thread_.join();
}

void LocalHttp::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  // The socket listens from here on, so clients may connect before the loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

std::string LocalHttp::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

bool make_self_signed_cert(const std::string& dir, std::string* cert_path, std::string* key_path) {
  *cert_path = dir + "/cert.pem";
  *key_path = dir + "/key.pem";
  std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
      *key_path + "' -out '" + *cert_path + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace quillon::testing
