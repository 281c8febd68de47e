#include "actions/command.h"

#include <chrono>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include "actions/params.h"
#include "common/text.h"

namespace quillon {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(50);

// A reader on a thread of its own that outlives the call when the program is abandoned at its
// time limit: it owns its pipe and hands its text over through the future.
std::future<std::string> start_reader(PipeEnd pipe) {
  std::promise<std::string> promise;
  std::future<std::string> text = promise.get_future();
  std::thread([pipe = std::move(pipe), promise = std::move(promise)]() mutable {
    promise.set_value(capture_text(pipe));
  }).detach();
  return text;
}

// Writes all of the input and closes the pipe; a program that stops reading early only ends
// the writing.
void start_writer(PipeEnd pipe, std::string input) {
  std::thread([pipe = std::move(pipe), input = std::move(input)]() mutable {
    pipe.write_all(input);
    pipe.close();
  }).detach();
}

Result<Json> run_started(const CommandAction& command, Process& process,
                         std::optional<std::string> input, Clock::time_point start) {
  if (input) start_writer(process.take_stdin(), std::move(*input));
  std::future<std::string> out = start_reader(process.take_stdout());
  std::future<std::string> err = start_reader(process.take_stderr());
  const uint64_t limit = command.timeout_s.value_or(kDefaultTimeoutS);

  while (true) {
    Result<std::optional<int>> state = process.try_wait();
    if (!state) return fail("errore in attesa del processo: " + state.error());
    if (std::optional<int> code = *state) {
      // The readers end at the end of their pipes, which may be after the program's end
      // when a process it started still holds them.
      std::string out_text = out.get();
      std::string err_text = err.get();
      auto elapsed = Clock::now() - start;
      if (*code != 0) {
        std::string_view message = trim(err_text);
        if (message.empty()) return fail("uscita con codice " + std::to_string(*code));
        return fail(std::string(message));
      }
      Json result = Json::object();
      result["exit_code"] = *code;
      result["stdout"] = std::move(out_text);
      result["stderr"] = std::move(err_text);
      result["duration_ms"] = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
      return result;
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
    if (static_cast<uint64_t>(seconds.count()) >= limit) {
      // What the readers still collect is dropped with them.
      process.kill();
      process.wait();
      return fail("timeout");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

std::string capture_text(PipeEnd& pipe) {
  Captured captured = read_capped(pipe, kCaptureCap);
  std::string text = utf8_lossy(captured.bytes);
  if (captured.truncated) text += kTruncationMarker;
  return text;
}

Result<Json> run_command(const CommandAction& command, const Json& params) {
  ParamTexts texts = parameter_texts(params);
  std::vector<std::string> args;
  for (const std::string& tmpl : command.args) {
    Result<std::string> arg = fill_template(tmpl, texts);
    if (!arg) return fail(arg.error());
    args.push_back(std::move(*arg));
  }
  std::optional<std::string> input;
  if (command.stdin_param) {
    auto found = texts.find(*command.stdin_param);
    if (found == texts.end()) return fail("parametro mancante per stdin: " + *command.stdin_param);
    input = found->second;
  }

  Clock::time_point start = Clock::now();
  ProcessOptions options;
  options.program = command.cmd;
  options.args = std::move(args);
  options.stdin_mode = input ? StdinMode::kPipe : StdinMode::kNull;
  Result<Process> process = Process::start(options);
  if (!process) return fail("impossibile avviare `" + command.cmd + "`: " + process.error());
  try {
    return run_started(command, *process, std::move(input), start);
  } catch (const std::exception& e) {  // no thread could be started
    return fail("impossibile avviare `" + command.cmd + "`: " + e.what());
  }
}

}  // namespace quillon
