/*
 * Converts text between UTF-8 and UTF-16 for the Windows API, and wraps two API calls that need a
 * growing buffer or cleanup. widen first makes its input valid UTF-8 and lets the system convert
 * it; narrow decodes UTF-16 itself and encodes each code point with append_utf8. The environment
 * lookup distinguishes unset from empty, and the message lookup returns text already narrowed and
 * trimmed.
 */
#include "platform/wide_win32.h"

#include <windows.h>

#include <vector>

#include "common/text.h"

namespace quillon {

namespace {

// Encodes one code point in 1 to 4 bytes by range; U+00E9 gives C3 A9 and U+1F600 gives F0 9F 98
// 80.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::wstring widen(std::string_view utf8) {
  // Cleaning first means the system converter only sees valid input; invalid bytes have already
  // become U+FFFD.
  std::string valid = utf8_lossy(utf8);
  if (valid.empty()) return {};
  // The first call, with no buffer, returns the needed length in UTF-16 units; a failure returns 0
  // and leaves the result empty.
  int n = MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), out.data(), n);
  }
  return out;
}

std::string narrow(std::wstring_view utf16) {
  std::string out;
  // One byte per unit is only a starting guess; non-ASCII text grows past it.
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = static_cast<char16_t>(utf16[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size()) {
      char32_t low = static_cast<char16_t>(utf16[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Combines a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A lone surrogate, high without a low partner or a stray low, becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    append_utf8(out, c);
  }
  return out;
}

std::optional<std::wstring> wide_environment_variable(const std::wstring& name) {
  std::vector<wchar_t> buffer(256);
  for (;;) {
    // Clearing the last error first tells a variable that is set but empty (0 with no error,
    // giving an empty string) apart from one that is not set.
    SetLastError(ERROR_SUCCESS);
    DWORD n =
        GetEnvironmentVariableW(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    // While the buffer is too small the call returns the size it needs, terminator included, so a
    // count below the buffer size is the value's length.
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    // Grows to the reported size and asks again; the loop also copes with the value changing in
    // between.
    buffer.resize(n + 1);
  }
}

// FORMAT_MESSAGE_FROM_SYSTEM stays set even when a module is given, so the system table is
// searched as well.
std::string windows_message(unsigned long code, void* module) {
  wchar_t* text = nullptr;
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n = FormatMessageW(flags, static_cast<HMODULE>(module), code, 0,
                           reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // On failure text stays null and n is 0, giving an empty message.
  std::wstring message(text ? text : L"", n);
  // The buffer that FormatMessageW allocates must be released with LocalFree.
  if (text) LocalFree(text);
  // Trims trailing line breaks, blanks and full stops: "Access is denied.\r\n" becomes "Access is
  // denied".
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ' || message.back() == L'.'))
    message.pop_back();
  return narrow(message);
}

}  // namespace quillon
