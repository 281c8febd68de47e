// Random version-4 UUIDs in their 36-character lowercase hyphenated form.
#pragma once

#include <string>

namespace quillon {

std::string new_uuid_v4();

}  // namespace quillon
