// The system's own description of an error code (errno on POSIX, GetLastError on Windows).
#pragma once

#include <string>

namespace quillon {

std::string system_error_text(int code);

}  // namespace quillon
