// FakeServer: a stand-in for the Odoo server's worker methods, for tests. A real HTTP server
// on 127.0.0.1 (random port) that answers POST /quillon/worker/<method>, records every call
// and replies from per-method scripts.
//
//   FakeServer server;
//   server.script("claim", rpc_result({{"jobs", Json::array()}}));
//   ... point the worker at server.url() ...
//   server.wait_for_calls("done", 1);
//   auto calls = server.calls("done");
//
// Reply order for a method: the next queued reply, else its handler, else its default, else
// the server-wide default (a JSON-RPC result {}).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"

namespace quillon::testing {

class LoopbackServer;

struct RecordedCall {
  std::string method;
  Json params;  // the envelope's params; null when the body was not a JSON object
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(const std::string& name) const;  // first match, case-insensitive
  std::chrono::steady_clock::time_point at;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // waited before answering
};

// {"id":1,"jsonrpc":"2.0","result":<result>}
ScriptedReply rpc_result(const Json& result, int status = 200);
// Odoo's own error shape: {"error":{"code":200,"data":{"message":..,"status":..},...}}.
// status 0 leaves "status" out of data.
ScriptedReply rpc_error(const std::string& message, int64_t data_status = 0, int status = 200);
// The module's error as a result: {"result":{"error":<message>,"status":<status>}}.
ScriptedReply result_error(const std::string& message, int64_t status);
ScriptedReply raw_reply(int status, std::string body, std::string content_type = "text/plain");

class FakeServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedCall&)>;

  FakeServer();
  ~FakeServer();  // stops the server; pending delays end at once
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  int port() const { return port_; }

  void script(const std::string& method, ScriptedReply reply);  // queued, used once
  void set_default(const std::string& method, ScriptedReply reply);
  void set_handler(const std::string& method, Handler handler);

  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(const std::string& method) const;
  // Waits until `method` (every method when empty) has been called `count` times.
  bool wait_for_calls(const std::string& method, size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  ScriptedReply reply_for(const RecordedCall& call);
  size_t count_locked(const std::string& method) const;

  std::unique_ptr<LoopbackServer> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<RecordedCall> calls_;
  std::map<std::string, std::vector<ScriptedReply>> queued_;
  std::map<std::string, ScriptedReply> defaults_;
  std::map<std::string, Handler> handlers_;
};

}  // namespace quillon::testing
