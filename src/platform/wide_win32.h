// Text conversion between our UTF-8 strings and the UTF-16 of the Windows API.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

}  // namespace quillon
