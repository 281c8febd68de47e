/*
 * Reads whole files and replaces a file all at once on Windows. The replacement is a temporary
 * file beside the target, created with a private security descriptor, then written, flushed and
 * moved over the target. The temporary file is deleted on any failure. Errors carry the system's
 * text for the last error code.
 */
#include "platform/files.h"

#include <windows.h>

#include <sddl.h>

#include "platform/system_error.h"
#include "platform/wide_win32.h"

namespace quillon {

namespace {

// Reads the calling thread's last error, so it must follow the failed call directly.
Failure<std::string> last_failure() {
  return fail(system_error_text(static_cast<int>(GetLastError())));
}

// Full control for the file's owner, the system and the administrators only; nothing
// inherited from the folder (ProgramData lets every user read by default).
constexpr wchar_t kPrivateFile[] = L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)";

}  // namespace

Result<std::string> read_file(const std::string& path) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_failure();
  std::string data;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      // Saved before CloseHandle, which could overwrite the last error.
      DWORD code = GetLastError();
      CloseHandle(file);
      return fail(system_error_text(static_cast<int>(code)));
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    data.append(buffer, n);
  }
  CloseHandle(file);
  return data;
}

Status write_file_atomic(const std::string& path, std::string_view data) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFile, SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return last_failure();
  SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};

  std::wstring target = widen(path);
  std::wstring temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  // Names run from target.<pid>-0.tmp to target.<pid>-99.tmp; only ERROR_FILE_EXISTS, a name
  // already taken, moves on to the next attempt, and any other error ends the loop.
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(attempt) + L".tmp";
    file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  // Taken before LocalFree can change the last error; the descriptor is needed only while creating
  // the file.
  DWORD code = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  LocalFree(descriptor);
  if (code != 0) return fail(system_error_text(static_cast<int>(code)));

  while (!data.empty() && code == 0) {
    // WriteFile takes a DWORD length, so at most 1 MiB goes per call and short writes are resumed:
    // 2.5 MiB go as 1, 1 and 0.5 MiB.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, data.data(), chunk, &written, nullptr)) code = GetLastError();
    data.remove_prefix(written);
  }
  if (code == 0 && !FlushFileBuffers(file)) code = GetLastError();
  CloseHandle(file);
  // MOVEFILE_WRITE_THROUGH makes the move return only once it has reached the disk.
  if (code == 0 && !MoveFileExW(temporary.c_str(), target.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    code = GetLastError();
  if (code != 0) {
    DeleteFileW(temporary.c_str());
    return fail(system_error_text(static_cast<int>(code)));
  }
  return {};
}

}  // namespace quillon
