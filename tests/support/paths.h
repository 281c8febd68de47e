// Paths the tests need: the worker executable and a fresh temporary folder.
#pragma once

#include <string>

namespace quillon::testing {

// The built quillon-executor program.
std::string executable_path();

// A new empty folder under the system's temporary folder, removed when the process ends.
std::string make_temp_dir();

}  // namespace quillon::testing
