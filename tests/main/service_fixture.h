// Small fixtures shared by the service tests: whole-file helpers, a configuration file in a
// working folder of its own, and a sink that collects the printed lines.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "main/config.h"
#include "main/service_tools.h"
#include "platform/system.h"
#include "support/paths.h"

namespace quillon::service_testing {

namespace fs = std::filesystem;

inline std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_all(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A configuration file in a fresh folder, which is the working folder while the object lives.
class ConfigFolder {
 public:
  ConfigFolder() : dir_(fs::canonical(testing::make_temp_dir())), old_(fs::current_path()) {
    write_all(dir_ / "executor.toml", "url = \"http://127.0.0.1:1\"\n");
    fs::current_path(dir_);
  }
  ~ConfigFolder() { fs::current_path(old_); }
  std::string config() const { return (dir_ / "executor.toml").string(); }
  std::string dir() const { return dir_.string(); }

 private:
  fs::path dir_, old_;
};

inline const Options kRelativeConfig = {{"config", "executor.toml"}};

struct Capture {
  std::string text;
  TextSink sink() {
    return [this](std::string_view s) { text.append(s); };
  }
};

// The command line that an installed service starts, built from what the tests know.
inline std::string expected_start(const std::string& config) {
  return "\"" + executable_path().value() + "\" run --config \"" + config + "\"";
}

}  // namespace quillon::service_testing
