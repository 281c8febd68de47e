/*
 * Gives the build-time paths of the test programs and makes unique temporary folders, each one
 * removed at exit by the destructor of a static Cleanup.
 */
#include "support/paths.h"

#include <atomic>
#include <filesystem>
#include <random>
#include <vector>

namespace quillon::testing {

std::string executable_path() { return QUILLON_EXE; }

std::string say_and_exit_path() { return QUILLON_SAY_AND_EXIT; }

std::string fake_tool_path() { return QUILLON_FAKE_TOOL; }

namespace {
struct Cleanup {
  std::vector<std::filesystem::path> dirs;
  ~Cleanup() {
    std::error_code ec;
    for (auto& d : dirs) std::filesystem::remove_all(d, ec);
  }
};
Cleanup& cleanup() {
  static Cleanup c;
  return c;
}
}  // namespace

std::string make_temp_dir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    // The random number and the shared counter keep names apart across processes and threads. When
    // create_directory makes nothing, the loop draws another name.
    auto dir = base / ("quillon-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) {
      cleanup().dirs.push_back(dir);
      return dir.string();
    }
  }
}

}  // namespace quillon::testing
