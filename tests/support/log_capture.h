// LogCapture: while alive, the console lines written through log_line are kept here instead
// of going to standard output, each without its timestamp and line feed.
//
//   LogCapture log;
//   ... code that logs ...
//   EXPECT_EQ(log.lines(), std::vector<std::string>{"lavoro 7: ..."});
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace quillon::testing {

class LogCapture {
 public:
  LogCapture() {
    set_log_sink([this](const std::string& line) {
      // "YYYY-MM-DDTHH:MM:SSZ " in front, "\n" at the end.
      std::string message = line.size() > 21 ? line.substr(21) : line;
      if (!message.empty() && message.back() == '\n') message.pop_back();
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::move(message));
    });
  }
  ~LogCapture() { set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quillon::testing
