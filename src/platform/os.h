// Which operating system the worker runs on, and whether it runs with the system's highest
// rights.
#pragma once

#include <string_view>

namespace quillon {

// The operating-system family: "windows" or "linux".
std::string_view os_family();

// POSIX: the effective user is root. Windows: always false; there administrator rights are
// tested through the system's own tools where they matter.
bool has_superuser_rights();

}  // namespace quillon
