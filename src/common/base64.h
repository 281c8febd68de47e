// Standard base64: alphabet A-Z a-z 0-9 + /, "=" padding, no line breaks.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

std::string base64_encode(std::string_view bytes);

}  // namespace quillon
