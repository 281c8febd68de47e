/*
 * Blocks the three stop signals in the calling thread, then starts a detached thread that waits
 * for them with sigwait and calls the callback for each one; if that thread cannot start, the mask
 * is restored and the error returned.
 */
#include "platform/stop_signal.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <system_error>
#include <thread>

namespace quillon {

Status install_stop_handler(std::function<void()> on_stop) {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGHUP);
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return fail(std::string(std::strerror(err)));
  }
  try {
    std::thread([set, on_stop = std::move(on_stop)] {
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) == 0) on_stop();
      }
    }).detach();
  } catch (const std::system_error& e) {
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return fail(std::string(e.what()));
  }
  return {};
}

}  // namespace quillon
