// The parent side of the sandbox: starts the child, hands it the request, watches the clock
// while both output pipes are drained, and builds the calculation record.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "calcolo/record.h"
#include "calcolo/sandbox.h"
#include "common/text.h"
#include "platform/process.h"
#include "platform/system.h"

namespace quillon {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(20);

Result<std::string> sandbox_program() {
  std::optional<std::string> chosen = environment_variable("QUILLON_SANDBOX_BIN");
  if (chosen && !trim(*chosen).empty()) return *chosen;
  if (std::optional<std::string> self = executable_path()) return *self;
  return fail("il sistema non dice dove si trova il programma in esecuzione");
}

// The pause between two checks of the child's state: one polling interval, cut short when
// the child closes both its outputs, which it does as it ends. The end itself follows a moment
// later, so after that the checks come every millisecond for one interval.
class Pause {
 public:
  void stream_ended() {
    std::lock_guard<std::mutex> lock(mu_);
    if (++ended_ == 2) wake_.notify_one();
  }

  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    if (ended_ < 2) {
      wake_.wait_for(lock, kPollInterval, [this] { return ended_ == 2; });
      return;
    }
    lock.unlock();
    if (quick_checks_ < 20) {
      ++quick_checks_;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      std::this_thread::sleep_for(kPollInterval);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  int ended_ = 0;
  int quick_checks_ = 0;
};

double seconds_since(Clock::time_point start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return static_cast<double>(elapsed.count() / 1000000000) +
         static_cast<double>(elapsed.count() % 1000000000) / 1e9;
}

}  // namespace

Json run_calculation(const Json& request) {
  std::optional<SandboxLaunch> launch = read_calculation_request(request);
  if (!launch) return {{"errore", "nessun codice da eseguire"}};
  Result<std::string> program = sandbox_program();
  if (!program) return {{"errore", "non trovo me stesso: " + program.error()}};

  ProcessOptions options;
  options.program = *program;
  options.args = {"--calcolo-interno"};
  options.stdin_mode = StdinMode::kPipe;
  options.stdout_mode = OutputMode::kPipe;
  options.stderr_mode = OutputMode::kPipe;
  options.empty_environment = true;  // the worker's environment may hold secrets

  // Declared in this order so that on every way out the child is killed and reaped first,
  // which ends the pipes, then the threads are joined, then the pipes are closed.
  PipeEnd input, output, errors;
  Captured out, err;
  Pause pause;
  std::jthread writer, out_reader, err_reader;
  const Clock::time_point start = Clock::now();
  Result<Process> child = Process::start(options);
  if (!child) return {{"errore", "sandbox non avviata: " + child.error()}};

  input = child->take_stdin();
  output = child->take_stdout();
  errors = child->take_stderr();
  try {
    writer = std::jthread([&input, text = dump_compact(launch->sandbox_request)] {
      input.write_all(text);  // a failed write shows in whatever the child reports
      input.close();
    });
    out_reader = std::jthread([&] {
      out = read_capped(output, kStreamCap);
      pause.stream_ended();
    });
    err_reader = std::jthread([&] {
      err = read_capped(errors, kStreamCap);
      pause.stream_ended();
    });
  } catch (const std::system_error& e) {
    child->kill();
    child->wait();
    return {{"errore", std::string("sandbox non avviata: ") + e.what()}};
  }

  for (;;) {
    Result<std::optional<int>> state = child->try_wait();
    if (!state) {
      child->kill();
      child->wait();
      return {{"errore", "sandbox persa: " + state.error()}};
    }
    if (*state) break;
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
    if (whole.count() >= launch->seconds) {
      child->kill();
      child->wait();
      return {{"errore", "tempo scaduto: il calcolo non è finito in " +
                             std::to_string(launch->seconds) + " s"},
              {"secondi", launch->seconds}};
    }
    pause.wait();
  }
  writer.join();
  out_reader.join();
  err_reader.join();
  return record_from_child(out, err, seconds_since(start));
}

}  // namespace quillon
