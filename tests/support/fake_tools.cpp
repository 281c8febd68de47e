/*
 * Backs FakeTools with one temporary folder: bin holds the tool copies that PATH points at,
 * answers holds the reply files each copy reads, and calls is the log they all append to. install
 * and answer rely on folders the constructor creates.
 */
#include "support/fake_tools.h"

#include <filesystem>
#include <sstream>

#include "support/paths.h"
#include "support/text_files.h"

namespace quillon::testing {

namespace fs = std::filesystem;

FakeTools::FakeTools() : dir_(make_temp_dir()) {
  fs::create_directory(dir_ + "/bin");
  fs::create_directory(dir_ + "/answers");
  // PATH is set to the bin folder alone, so a command that was not installed here is not found
  // through it.
  path_ = std::make_unique<ScopedEnv>("PATH", dir_ + "/bin");
  tool_dir_ = std::make_unique<ScopedEnv>("FAKE_TOOL_DIR", dir_);
}

FakeTools::~FakeTools() = default;

void FakeTools::install(const std::string& name) {
  std::string file = dir_ + "/bin/" + name;
#ifdef _WIN32
  if (fs::path(name).extension().empty()) file += ".exe";
#endif
  fs::copy_file(fake_tool_path(), file, fs::copy_options::overwrite_existing);
}

void FakeTools::answer(const std::string& name, const std::string& word, int code,
                       const std::string& out, const std::string& err) {
  std::string base = dir_ + "/answers/" + name + "." + word;
  write_text(base + ".code", std::to_string(code));
  write_text(base + ".out", out);
  write_text(base + ".err", err);
}

std::vector<std::string> FakeTools::calls() const {
  std::vector<std::string> lines;
  std::istringstream in(read_text(dir_ + "/calls"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int exit_code_as_seen(int code) {
#ifdef _WIN32
  return code;
#else
  // POSIX keeps only the low 8 bits of a status, so code 256 is seen as 0 and code -1 as 255.
  return code & 0xff;
#endif
}

}  // namespace quillon::testing
