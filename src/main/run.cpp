// The command `run`: start checks, the start-up line, the stop handler, then the run loop.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/log.h"
#include "common/text.h"
#include "main/commands.h"
#include "main/run_loop.h"
#include "platform/host_name.h"
#include "platform/stop_signal.h"

namespace quillon {

namespace {

// Ends the process at once: threads of abandoned jobs may still be running, and nothing of
// theirs must be torn down under them.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

Status run_command(const Options& options) {
  std::string path = config_path(options);
  Result<Config> loaded = load_config(path);
  if (!loaded) return fail(loaded.error());
  if (!is_paired(*loaded)) return fail("non accoppiato: esegui prima `quillon-executor pair`");
  if (loaded->actions.empty()) {
    log_line("ATTENZIONE: nessuna azione dichiarata in [actions]: non verrà eseguito nulla.");
  }

  auto config = std::make_shared<const Config>(std::move(*loaded));
  auto client = std::make_shared<const RpcClient>(config->url);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Without a handler the worker can only be ended from outside; that is all.
  (void)install_stop_handler([stop] { stop->store(true); });

  log_line("avvio: " + host_name() + " → " + config->url + " (worker " +
           std::to_string(config->worker_id) + ", concorrenza " +
           std::to_string(config->concurrency) + ", tipi: " + join(effective_kinds(*config), ", ") +
           ", azioni: " + join(action_names(*config), ", ") + ")");

  RunLoop loop(config, client, stop);
  LoopEnd end = loop.run();
  if (end == LoopEnd::kRevoked) {
    std::fputs("Token revocato dal server: l'esecutore termina.\n", stderr);
    end_process(4);
  }
  if (loop.in_flight() != 0) end_process(0);
  return {};
}

}  // namespace quillon
