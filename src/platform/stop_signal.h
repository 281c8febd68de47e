// The stop request of a console program: Ctrl-C and the like. POSIX: SIGINT, SIGTERM and
// SIGHUP. Windows: every console control event (Ctrl-C, Ctrl-Break, close, logoff,
// shutdown).
#pragma once

#include <functional>

#include "common/result.h"

namespace quillon {

// From now on every stop request calls `on_stop` on a watcher thread of its own, and no
// longer ends the process; a second request calls it again. Call once, before any other
// thread is started: on POSIX the signals are blocked in the calling thread and every thread
// started after it inherits that, so only the watcher receives them.
Status install_stop_handler(std::function<void()> on_stop);

}  // namespace quillon
