/*
 * Windows answers for the program's path, environment lookups and the configuration folder: the
 * API is called in UTF-16 and the text narrowed to UTF-8.
 */
#include "platform/system.h"

#include <windows.h>

#include <vector>

#include "platform/wide_win32.h"

namespace quillon {

namespace {

// True when the text has no unpaired surrogate, so that it converts to UTF-8 unchanged.
bool is_valid_utf16(std::wstring_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = static_cast<char16_t>(s[i]);
    // A high surrogate must be followed by a low one; D83D DE00 passes and skips both, while D83D
    // followed by 0041, or at the very end, fails.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size()) return false;
      char16_t low = static_cast<char16_t>(s[i + 1]);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // When the path is cut, the returned count equals the buffer size, so only a smaller count is
    // certain to be whole.
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return narrow(std::wstring_view(buffer.data(), n));
    buffer.resize(buffer.size() * 2);  // cut short: try again with more room
  }
}

std::optional<std::string> environment_variable(const std::string& name) {
  std::optional<std::wstring> value = wide_environment_variable(widen(name));
  // Rejecting unpaired surrogates keeps narrow from swapping them for U+FFFD, so a returned value
  // is exact.
  if (!value || !is_valid_utf16(*value)) return std::nullopt;
  return narrow(*value);
}

std::string system_config_dir() {
  std::optional<std::string> base = environment_variable("ProgramData");
  // An empty value is treated like an unset one.
  if (!base || base->empty()) base = "C:\\ProgramData";
  return *base + "\\quillon-executor";
}

}  // namespace quillon
