// LocalHttp: a plain cpp-httplib server on 127.0.0.1 (random port) running on its own
// thread, for tests that need routes of their own (redirects, odd bodies, slow replies).
//
//   LocalHttp server;
//   server.http().Get("/x", [](const httplib::Request&, httplib::Response& res) { ... });
//   server.start();
//   ... request server.url() + "/x" ...
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace quillon::testing {

class LocalHttp {
 public:
  LocalHttp();  // plain http
  // https with the given certificate and key files (PEM).
  LocalHttp(const std::string& cert_path, const std::string& key_path);
  ~LocalHttp();  // stops the server and waits for its thread
  LocalHttp(const LocalHttp&) = delete;
  LocalHttp& operator=(const LocalHttp&) = delete;

  httplib::Server& http() { return *server_; }
  // Binds and starts serving; add the routes before.
  void start();
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>" (https for the TLS form)

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
};

// Writes a fresh self-signed certificate for "localhost" and 127.0.0.1 and its key into
// `dir` with the openssl program; gives false when that fails.
bool make_self_signed_cert(const std::string& dir, std::string* cert_path, std::string* key_path);

}  // namespace quillon::testing
