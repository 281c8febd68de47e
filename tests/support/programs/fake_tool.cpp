// A stand-in for a system tool (PowerShell, sc.exe, ...) on every platform. Copied into a
// folder under the tool's name and found through PATH. It works from the folder named by
// FAKE_TOOL_DIR: appends its arguments there to args.txt (one per line, then a line "--"),
// writes stdout.txt and stderr.txt to its two outputs and exits with the number in exit.txt
// (0 when missing).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir_env = std::getenv("FAKE_TOOL_DIR");
  if (dir_env == nullptr) return 99;
  std::string dir = dir_env;
  {
    std::ofstream args(dir + "/args.txt", std::ios::binary | std::ios::app);
    for (int i = 1; i < argc; ++i) args << argv[i] << "\n";
    args << "--\n";
  }
  std::string out = slurp(dir + "/stdout.txt");
  std::string err = slurp(dir + "/stderr.txt");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::string code = slurp(dir + "/exit.txt");
  return code.empty() ? 0 : std::atoi(code.c_str());
}
