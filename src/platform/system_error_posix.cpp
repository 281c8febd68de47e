#include "platform/system_error.h"

#include <string.h>

namespace quillon {

std::string system_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r gives a pointer that may or may not be into the buffer.
  return ::strerror_r(code, buffer, sizeof buffer);
}

}  // namespace quillon
