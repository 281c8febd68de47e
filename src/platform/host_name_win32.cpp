/*
 * Gets the physical DNS host name as UTF-8 in two calls, one for the size and one for the text.
 */
#include "platform/host_name.h"

#include <windows.h>

#include <vector>

#include "platform/wide_win32.h"

namespace quillon {

std::string host_name() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return "";
  std::vector<wchar_t> buffer(size + 1);
  // On success, size is the length without the terminator.
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buffer.data(), &size)) return "";
  return narrow(std::wstring_view(buffer.data(), size));
}

}  // namespace quillon
