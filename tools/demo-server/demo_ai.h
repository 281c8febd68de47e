// The demo's AI sample job: a small scripted model service in the OpenAI-style dialect on
// 127.0.0.1 (no real model is reachable from the demo), and the server's side of the one tool
// it offers. The model first asks for the tool, then answers from the tool's result, so the
// worker shows one tool turn and a conclusion.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "common/json.h"

namespace httplib {
class Server;
}

class DemoAi {
 public:
  DemoAi();  // starts the scripted model on a free loopback port
  ~DemoAi();
  DemoAi(const DemoAi&) = delete;
  DemoAi& operator=(const DemoAi&) = delete;

  // The AI job as the server hands it out, without job_id and lock_uuid.
  quillon::Json sample_job() const;

  // The result of a "tools" call: one step per call, in order.
  quillon::Json tools(const quillon::Json& params) const;

 private:
  std::unique_ptr<httplib::Server> model_;
  std::thread thread_;
  int port_ = 0;
};
