// The machine's host name, as the operating system reports it.
#pragma once

#include <string>

namespace quillon {

// POSIX: gethostname. Windows: the physical DNS host name. Text that is not valid UTF-8 is
// repaired (U+FFFD); empty when the system cannot tell.
std::string host_name();

}  // namespace quillon
