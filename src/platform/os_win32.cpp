/*
 * Fixed answers for Windows: family windows, and never superuser rights.
 */
#include "platform/os.h"

namespace quillon {

std::string_view os_family() {
  return "windows";
}

bool has_superuser_rights() {
  return false;
}

}  // namespace quillon
