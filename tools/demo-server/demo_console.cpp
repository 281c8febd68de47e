/*
 * Writes each console line to stdout under one lock, flushing at once.
 */
#include "demo_console.h"

#include <cstdio>
#include <mutex>

void say(const std::string& text) {
  // One static lock shared by every caller, so concurrent say() lines never interleave.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
