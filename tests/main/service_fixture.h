// Small fixtures shared by the service tests: a configuration file in a working folder of its
// own, and a sink that collects the printed lines.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "main/config.h"
#include "main/service_tools.h"
#include "platform/system.h"
#include "support/paths.h"
#include "support/text_files.h"

namespace quillon::service_testing {

namespace fs = std::filesystem;

using testing::read_text;
using testing::write_text;

// U+FFFD, what invalid bytes in a tool's output become.
inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

// A configuration file in a fresh folder, which is the working folder while the object lives.
class ConfigFolder {
 public:
  ConfigFolder() : dir_(fs::canonical(testing::make_temp_dir())), old_(fs::current_path()) {
    write_text((dir_ / "executor.toml").string(), "url = \"http://127.0.0.1:1\"\n");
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
