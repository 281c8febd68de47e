// The console control handler runs on a thread the system creates for it, and the process
// may end as soon as it returns FALSE: it only signals a semaphore and reports the event as
// handled. A watcher thread of ours waits on the semaphore and calls back.
#include "platform/stop_signal.h"

#include <windows.h>

#include <system_error>
#include <thread>

#include "platform/system_error.h"

namespace quillon {

namespace {

HANDLE stop_semaphore = nullptr;

BOOL WINAPI on_console_event(DWORD) {
  ReleaseSemaphore(stop_semaphore, 1, nullptr);
  return TRUE;
}

}  // namespace

Status install_stop_handler(std::function<void()> on_stop) {
  if (stop_semaphore == nullptr) {
    stop_semaphore = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
    if (stop_semaphore == nullptr)
      return fail(system_error_text(static_cast<int>(GetLastError())));
  }
  try {
    std::thread([on_stop = std::move(on_stop)] {
      for (;;) {
        if (WaitForSingleObject(stop_semaphore, INFINITE) == WAIT_OBJECT_0) on_stop();
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string(e.what()));
  }
  if (!SetConsoleCtrlHandler(on_console_event, TRUE))
    return fail(system_error_text(static_cast<int>(GetLastError())));
  return {};
}

}  // namespace quillon
