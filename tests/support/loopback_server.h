// LoopbackServer: a small HTTP/1.1 server on 127.0.0.1 (random port) behind the fake peers
// (FakeServer, FakeModel). It is written on plain sockets so that the same fakes, and the
// tests that use them, also run in the Windows build, where cpp-httplib is not available.
//
// One request per connection (every reply says "Connection: close"), one thread per
// connection, request bodies by Content-Length only. A handler may also write the raw reply
// itself, for endless, broken or stalled bodies.
//
//   LoopbackServer server([](const LoopbackRequest& req) {
//     return make_response(200, "text/plain", "hello");
//   });
//   ... request server.url() + "/x" ...
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillon::testing {

struct LoopbackRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
};

// Writes bytes to the client; false once the client is gone or the server is stopping
// (an empty write only asks the latter).
using LoopbackSend = std::function<bool(std::string_view)>;

struct LoopbackResponse {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // sent after Content-Type
  // When set, the server sends nothing of the above: `raw` writes the whole reply, head
  // included, and the connection closes when it returns.
  std::function<void(const LoopbackSend&)> raw;
};

LoopbackResponse make_response(int status, std::string content_type, std::string body);

class LoopbackServer {
 public:
  using Handler = std::function<LoopbackResponse(const LoopbackRequest&)>;

  // Binds and starts serving at once; aborts the test program when it cannot listen.
  explicit LoopbackServer(Handler handler);
  // Stops accepting and waits for every connection thread: handlers must be able to end.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

 private:
  void accept_loop();
  void serve(intptr_t sock);

  Handler handler_;
  intptr_t listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

// A socket that listens on 127.0.0.1 but never accepts: connections are made by the kernel
// and then nothing is ever read or written.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  std::string url() const;

 private:
  intptr_t socket_ = -1;
  int port_ = 0;
};

// A loopback port on which nothing listens (just released by a listener).
int closed_port();

}  // namespace quillon::testing
