/*
 * Linux answers for the program's own path, environment lookups and the fixed configuration
 * folder.
 */
#include "platform/system.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "common/text.h"

namespace quillon {

std::optional<std::string> executable_path() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    // readlink adds no terminator and cuts silently, so a result that fills the whole buffer may
    // be cut and is retried with twice the room.
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);  // possibly cut short: try again with more room
  }
}

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = getenv(name.c_str());
  // A value that is not valid UTF-8 counts as unset, so callers only get valid UTF-8.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string system_config_dir() {
  return "/etc/quillon-executor";
}

}  // namespace quillon
