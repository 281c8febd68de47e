// The process runner: every program the worker starts (device actions, the status probe,
// service tools, the sandbox child, Piper) goes through here. Programs start from an argument
// list, never through a shell; the child inherits only its three standard streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quillon {

enum class StdinMode { kNull, kPipe };
enum class OutputMode { kPipe, kDiscard };

struct ProcessOptions {
  std::string program;            // a path, or a bare name found on PATH
  std::vector<std::string> args;  // the arguments after the program name
  StdinMode stdin_mode = StdinMode::kNull;
  OutputMode stdout_mode = OutputMode::kPipe;
  OutputMode stderr_mode = OutputMode::kPipe;
  bool empty_environment = false;  // start with no environment variables at all
};

// One end of a pipe to a child. Move-only; closed when destroyed.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(intptr_t handle) : handle_(handle) {}
  PipeEnd(PipeEnd&& other) noexcept;
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd();

  bool is_open() const { return handle_ != -1; }
  // The descriptor (POSIX) or HANDLE (Windows); -1 when closed.
  intptr_t native_handle() const { return handle_; }
  // Bytes read (0 at the end of the pipe), or -1 on failure.
  long read(char* buffer, size_t size);
  // Writes everything; false when the reader went away or writing failed.
  bool write_all(std::string_view data);
  // Throws the rest of the stream away without copying it through our memory, where the
  // system can; false where it cannot (the caller then reads and drops). `*moved` tells
  // whether any byte went.
  bool discard_rest(bool* moved);
  void close();

 private:
  intptr_t handle_ = -1;
};

// What a capped reader kept of a stream.
struct Captured {
  std::string bytes;       // at most the cap
  bool truncated = false;  // some bytes past the cap were read and thrown away
};

// Reads the pipe to its end in chunks of 8192 bytes, keeping the first `cap` bytes and
// discarding the rest; a read failure ends reading like the end of the pipe. Closes the pipe.
// With a closed pipe, gives nothing.
Captured read_capped(PipeEnd& pipe, size_t cap);

// A started child process. Move-only. Destroying a Process whose child still runs kills it
// and reaps it, so no path leaves a zombie.
class Process {
 public:
  // The error is the system's description of why the program could not be started.
  static Result<Process> start(const ProcessOptions& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The pipes that the options asked for (closed ends otherwise); take them to hand them to
  // threads.
  PipeEnd take_stdin() { return std::move(stdin_); }
  PipeEnd take_stdout() { return std::move(stdout_); }
  PipeEnd take_stderr() { return std::move(stderr_); }

  // Without waiting: the exit code when the program has ended, nothing while it runs, or the
  // system's description of a failure. After it reported an end, the child is reaped. After a
  // failure the child is no longer watched: it is neither killed nor waited for later.
  Result<std::optional<int>> try_wait();
  // Ends the program (that process only). Harmless when it has already ended.
  void kill();
  // Waits for the end and gives the exit code.
  int wait();

  // Exit codes of programs ended by a signal (POSIX): 128 + the signal number.

 private:
  Process() = default;
  // Kills and reaps a child that still runs, and lets go of the handle.
  void release();

  intptr_t handle_ = -1;  // pid on POSIX, process HANDLE on Windows
  bool reaped_ = false;
  int exit_code_ = 0;
  PipeEnd stdin_, stdout_, stderr_;
};

// Runs a program to its end: writes `input` (if any) to its standard input on a thread, reads
// both outputs on threads with the cap, waits without a time limit. Used by the status probe,
// the service tools and Piper.
struct Completed {
  int exit_code = 0;
  Captured out;
  Captured err;
};
Result<Completed> run_to_end(const ProcessOptions& options, std::optional<std::string> input,
                             size_t cap);

}  // namespace quillon
