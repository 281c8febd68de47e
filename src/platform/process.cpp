// The platform-free part of the process runner: running a program to its end.
#include "platform/process.h"

#include <system_error>
#include <thread>

namespace quillon {

Result<Completed> run_to_end(const ProcessSpec& spec, std::optional<std::string> input,
                             size_t cap) {
  ProcessSpec actual = spec;
  if (input) actual.stdin_mode = StdinMode::kPipe;
  Result<Process> started = Process::start(actual);
  if (!started) return fail(started.error());
  Process& process = *started;

  PipeEnd in = process.take_stdin();
  PipeEnd out = process.take_stdout();
  PipeEnd err = process.take_stderr();
  Completed done;
  std::thread threads[3];
  auto join_all = [&] {
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  };
  try {
    if (input) {
      threads[0] = std::thread([&in, &input] {
        in.write_all(*input);
        in.close();
      });
    } else {
      in.close();
    }
    threads[1] = std::thread([&] { done.out = read_capped(out, cap); });
    threads[2] = std::thread([&] { done.err = read_capped(err, cap); });
  } catch (const std::system_error& e) {
    // No thread to spare: end the program so that the threads already started see their
    // pipes close.
    process.kill();
    process.wait();
    in.close();
    join_all();
    return fail(e.what());
  }
  done.exit_code = process.wait();
  join_all();
  return done;
}

}  // namespace quillon
