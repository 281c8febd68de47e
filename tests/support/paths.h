// Paths the tests need: the worker executable and a fresh temporary folder.
#pragma once

#include <string>

namespace quillon::testing {

// The built quillon-executor program.
std::string executable_path();

// A helper program that writes its first argument to standard error and exits with the
// number in its second (tests/support/programs/say_and_exit.cpp).
std::string say_and_exit_path();

// The fake system tool (tests/support/programs/fake_tool.cpp).
std::string fake_tool_path();

// A new empty folder under the system's temporary folder, removed when the process ends.
std::string make_temp_dir();

}  // namespace quillon::testing
