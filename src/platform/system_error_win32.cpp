/*
 * Turns a Windows error code into the system's text, or a numbered fallback when there is none.
 */
#include "platform/system_error.h"

#include "platform/wide_win32.h"

namespace quillon {

std::string system_error_text(int code) {
  std::string message = windows_message(static_cast<unsigned long>(code));
  if (message.empty()) return "errore di sistema " + std::to_string(code);
  return message;
}

}  // namespace quillon
