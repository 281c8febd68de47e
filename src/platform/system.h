// Facts about the running program and its host that differ between operating systems: the
// program's own path, environment variables and the system-wide configuration folder.
#pragma once

#include <optional>
#include <string>

namespace quillon {

// The full path of the running program; absent when the system cannot tell.
std::optional<std::string> executable_path();

// The value of an environment variable; absent when it is not set or is not valid UTF-8.
std::optional<std::string> environment_variable(const std::string& name);

// The folder that holds the system-wide "executor.toml": "/etc/quillon-executor" on Linux,
// "%ProgramData%\quillon-executor" on Windows ("C:\ProgramData" when that variable is unset
// or not valid text).
std::string system_config_dir();

}  // namespace quillon
