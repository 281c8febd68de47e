// ScopedEnv: sets or removes one environment variable of the test process, and puts the old
// state back when it goes out of scope.
#pragma once

#include <optional>
#include <string>

namespace quillon::testing {

class ScopedEnv {
 public:
  // value absent: the variable is removed.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// What separates the folders in PATH: ';' on Windows, ':' elsewhere.
char path_list_separator();

}  // namespace quillon::testing
