/*
 * Gets gethostname's answer as UTF-8, terminated even when truncated; failure gives an empty
 * string.
 */
#include "platform/host_name.h"

#include <limits.h>
#include <unistd.h>

#include "common/text.h"

namespace quillon {

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return utf8_lossy(buf);
}

}  // namespace quillon
