// The configuration file "executor.toml": where it is, how it is read into Config, the
// built-in starting configuration, and how pairing writes it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "actions/action_def.h"
#include "common/result.h"

namespace quillon {

struct Config {
  std::string url;
  std::string name;
  int64_t worker_id = 0;
  std::string token;
  uint64_t concurrency = 1;
  std::vector<std::string> kinds;
  ActionTable actions;
  std::string piper_bin;
  std::string piper_voce;
  std::string piper_voci;
  bool operator==(const Config&) const = default;
};

// Command-line options: (key, optional value) in command-line order, duplicates kept.
using Options = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::string config_path(const Options& options);
Result<Config> load_config(const std::string& path);
Result<Config> sample_config();
Status save_config(const std::string& path, const Config& config);

std::vector<std::string> effective_kinds(const Config& config);
std::vector<std::string> action_names(const Config& config);
bool is_paired(const Config& config);

}  // namespace quillon
