// A stand-in for a system tool (PowerShell, sc.exe, schtasks, net, systemctl...) on every
// platform. FakeTools copies it into a folder under the tool's name; it works from the folder
// named by FAKE_TOOL_DIR:
// - appends one line to "calls": its name (argv[0] without folders), then each argument in
//   brackets;
// - answers from answers/<name>.<word>.{out,err,code}, where <word> is the first argument
//   without a leading "/" (after a leading "--user"); with no such files it says nothing and
//   exits 0.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The answers are bytes: no "\n" to "\r\n" translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const char* dir_env = std::getenv("FAKE_TOOL_DIR");
  if (dir_env == nullptr || argc < 1) return 99;
  std::string dir = dir_env;
  std::string name = argv[0];
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  {
    std::ofstream calls(dir + "/calls", std::ios::binary | std::ios::app);
    calls << name;
    for (int i = 1; i < argc; ++i) calls << " [" << argv[i] << "]";
    calls << "\n";
  }
  int first = argc > 1 && std::string(argv[1]) == "--user" ? 2 : 1;
  std::string word = first < argc ? argv[first] : "";
  if (!word.empty() && word[0] == '/') word = word.substr(1);
  std::string base = dir + "/answers/" + name + "." + word;
  std::string out = slurp(base + ".out");
  std::string err = slurp(base + ".err");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::string code = slurp(base + ".code");
  return code.empty() ? 0 : std::atoi(code.c_str());
}
