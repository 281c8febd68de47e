// Helpers for tests that run the built worker program as a child, to the end.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/paths.h"
#include "support/text_files.h"

namespace quillon::testing {

struct WorkerRun {
  int code = -1;
  std::string out;
  std::string err;
};

// The Windows console runtime writes each "\n" as "\r\n"; the texts compared are the same.
inline std::string without_carriage_returns(std::string text) {
#ifdef _WIN32
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  }
  return out;
#else
  return text;
#endif
}

inline WorkerRun run_worker(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.program = executable_path();
  options.args = args;
  WorkerRun run;
  auto done = run_to_end(options, std::nullopt, 1 << 20);
  if (!done.ok()) {
    run.err = done.error();
    return run;
  }
  run.code = done->exit_code;
  run.out = without_carriage_returns(done->out.bytes);
  run.err = without_carriage_returns(done->err.bytes);
  return run;
}

// Log lines without their "YYYY-MM-DDTHH:MM:SSZ " prefix.
inline std::vector<std::string> log_messages(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line.size() > 21 && line[19] == 'Z' ? line.substr(21) : line);
  }
  return lines;
}

}  // namespace quillon::testing
