/*
 * Names the family linux; superuser rights mean effective user ID zero.
 */
#include "platform/os.h"

#include <unistd.h>

namespace quillon {

std::string_view os_family() {
  return "linux";
}

bool has_superuser_rights() {
  return ::geteuid() == 0;
}

}  // namespace quillon
