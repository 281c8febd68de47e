// The platform-free part of the process runner: ownership of pipes and children, capped
// reading, running a program to its end.
#include "platform/process.h"

#include <system_error>
#include <thread>

namespace quillon {

// Leaves the source at -1, so only this end ever closes the handle.
PipeEnd::PipeEnd(PipeEnd&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

// Closes the end held so far before taking the other's; the self check keeps it from closing the
// handle it is about to keep.
PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

PipeEnd::~PipeEnd() {
  close();
}

Captured read_capped(PipeEnd& pipe, size_t cap) {
  Captured out;
  if (!pipe.is_open()) return out;
  char buffer[8192];
  while (true) {
    // At the cap the rest goes to discard_rest, and truncated is set only when a byte actually
    // moved. When discarding is not possible, reading goes on with no room left, so each chunk is
    // dropped and marks truncation: with full chunks, cap 10000 keeps 8192, then 1808 of the next
    // 8192.
    if (out.bytes.size() == cap) {
      bool moved = false;
      if (pipe.discard_rest(&moved)) {
        out.truncated = out.truncated || moved;
        break;
      }
    }
    long n = pipe.read(buffer, sizeof buffer);
    if (n <= 0) break;
    size_t got = static_cast<size_t>(n);
    size_t room = cap - out.bytes.size();
    if (got > room) {
      out.truncated = true;
      got = room;
    }
    out.bytes.append(buffer, got);
  }
  pipe.close();
  return out;
}

// The source is left without a handle, so its destructor neither kills nor waits for the child
// that now belongs here.
Process::Process(Process&& other) noexcept
    : handle_(other.handle_),
      reaped_(other.reaped_),
      exit_code_(other.exit_code_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
  other.handle_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    reaped_ = other.reaped_;
    exit_code_ = other.exit_code_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    other.handle_ = -1;
  }
  return *this;
}

Process::~Process() {
  release();
}

Result<Completed> run_to_end(const ProcessOptions& options, std::optional<std::string> input,
                             size_t cap) {
  ProcessOptions actual = options;
  // Input needs a pipe, whatever the options asked for stdin.
  if (input) actual.stdin_mode = StdinMode::kPipe;
  Result<Process> started = Process::start(actual);
  if (!started) return fail(started.error());
  Process& process = *started;

  PipeEnd in = process.take_stdin();
  PipeEnd out = process.take_stdout();
  PipeEnd err = process.take_stderr();
  Completed done;
  // threads[0] stays empty without input; join_all skips threads that never started.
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
    // Both outputs are drained at the same time, so a child filling one pipe never blocks while
    // the other is being read.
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
  // Joining after the wait means done.out and done.err are complete before they are returned.
  done.exit_code = process.wait();
  join_all();
  return done;
}

}  // namespace quillon
