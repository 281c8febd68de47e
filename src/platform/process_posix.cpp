// The process runner on POSIX: fork and execve with a close-on-exec error pipe.
//
// Between fork and exec the child calls only async-signal-safe functions: it resets its
// signals, puts its three streams in place, closes every descriptor above 2 (close_range, or a
// loop up to the descriptor limit on kernels without it) and tries the candidate paths of the
// program one after the other. An exec failure travels back as errno over the error pipe,
// which closes by itself when exec succeeds.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/system_error.h"

extern char** environ;

namespace quillon {

namespace {

void close_fd(int& fd) {
  if (fd != -1) {
    ::close(fd);
    fd = -1;
  }
}

// Moves a new descriptor of ours above the standard three, so that putting the child's
// streams in place can never overwrite one source with another.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// A close-on-exec pipe: [0] the read end, [1] the write end.
bool make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = above_stdio(fds[0]);
  fds[1] = above_stdio(fds[1]);
  if (fds[0] == -1 || fds[1] == -1) {
    close_fd(fds[0]);
    close_fd(fds[1]);
    return false;
  }
  return true;
}

// The paths to try, in the manner of execvp: a name with a slash as it is, a bare name in
// each folder of PATH (an empty entry is the working folder).
std::vector<std::string> candidate_paths(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const char* env_path = ::getenv("PATH");
  std::string_view path = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate(dir.empty() ? "." : dir);
    candidate += '/';
    candidate += program;
    out.push_back(std::move(candidate));
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

// Child side, after fork: only async-signal-safe calls from here to exec or _exit.
[[noreturn]] void exec_child(const int stdio[3], int error_fd, long max_fd,
                             const std::vector<char*>& paths, char* const* argv,
                             char* const* envp) {
  // Signals: default dispositions (an ignored SIGPIPE would otherwise survive exec) and an
  // empty mask.
  struct sigaction dfl;
  ::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int err = 0;
  for (int target = 0; target < 3 && !err; ++target) {
    if (::dup2(stdio[target], target) == -1) err = errno;
  }

  // Everything above 2 goes, except the error pipe, which closes on exec.
  if (!err) {
    unsigned below = static_cast<unsigned>(error_fd) - 1;
    bool closed = (error_fd == 3 || ::syscall(SYS_close_range, 3u, below, 0u) == 0) &&
                  ::syscall(SYS_close_range, static_cast<unsigned>(error_fd) + 1, ~0u, 0u) == 0;
    if (!closed) {
      for (long fd = 3; fd < max_fd; ++fd) {
        if (fd != error_fd) ::close(static_cast<int>(fd));
      }
    }
  }

  if (!err) {
    bool denied = false;
    err = ENOENT;
    for (char* path : paths) {
      if (!path) break;
      ::execve(path, argv, envp);
      int e = errno;
      if (e == EACCES) {
        denied = true;
      } else if (e != ENOENT && e != ENOTDIR && e != ENAMETOOLONG && e != ELOOP) {
        err = e;
        break;
      }
      err = denied ? EACCES : e;
    }
  }

  ssize_t ignored = ::write(error_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// --- PipeEnd ---

void PipeEnd::close() {
  if (handle_ != -1) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

long PipeEnd::read(char* buffer, size_t size) {
  if (handle_ == -1) return -1;
  while (true) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool PipeEnd::write_all(std::string_view data) {
  if (handle_ == -1) return false;
  // A reader that went away must not raise SIGPIPE on the worker: block it on this thread
  // while writing, and take back any that became pending before unblocking.
  sigset_t pipe_only, old_mask;
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  bool ok = true;
  bool broken = false;
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (broken && !::sigismember(&old_mask, SIGPIPE)) {
    struct timespec zero = {0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return ok;
}

// Moved from the pipe straight into /dev/null by the kernel.
bool PipeEnd::discard_rest(bool* moved) {
  if (handle_ == -1) return false;
  int fd = static_cast<int>(handle_);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd == -1) return false;
  bool done = true;
  while (true) {
    ssize_t n = ::splice(fd, nullptr, null_fd, nullptr, 1 << 20, SPLICE_F_MOVE);
    if (n > 0) {
      *moved = true;
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    // 0 is the end of the pipe; a failure before anything moved may just mean that this kind
    // of descriptor cannot be spliced, so let the caller read instead.
    if (n == -1 && errno == EINVAL && !*moved) done = false;
    break;
  }
  ::close(null_fd);
  return done;
}

// --- Process ---

Result<Process> Process::start(const ProcessOptions& options) {
  // Everything the child needs is prepared here: after fork it may not allocate.
  std::vector<std::string> paths = candidate_paths(options.program);
  std::vector<char*> path_ptrs;
  for (auto& p : paths) path_ptrs.push_back(p.data());
  path_ptrs.push_back(nullptr);

  std::string arg0 = options.program;
  std::vector<std::string> args = options.args;
  std::vector<char*> argv;
  argv.push_back(arg0.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* empty_env[] = {nullptr};
  char* const* envp = options.empty_environment ? empty_env : environ;

  struct rlimit limit;
  long max_fd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<long>(limit.rlim_cur);
  }

  // Our ends and the child's ends of its three streams, plus the error pipe.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int null_fd = -1, error_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0],
                    &err_pipe[1], &null_fd, &error_pipe[0], &error_pipe[1]}) {
      close_fd(*fd);
    }
  };
  auto failed = [&](int err) -> Result<Process> {
    close_all();
    return fail(system_error_text(err));
  };

  bool need_null = options.stdin_mode == StdinMode::kNull ||
                   options.stdout_mode == OutputMode::kDiscard ||
                   options.stderr_mode == OutputMode::kDiscard;
  if (need_null) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd == -1) return failed(errno);
    null_fd = above_stdio(null_fd);
    if (null_fd == -1) return failed(errno);
  }
  if (options.stdin_mode == StdinMode::kPipe && !make_pipe(in_pipe)) return failed(errno);
  if (options.stdout_mode == OutputMode::kPipe && !make_pipe(out_pipe)) return failed(errno);
  // A larger pipe for the usual heavy stream lets a fast writer run on without waiting for
  // the reader after every few pages. Best effort: the system may refuse.
  if (out_pipe[0] != -1) ::fcntl(out_pipe[0], F_SETPIPE_SZ, 1 << 20);
  if (options.stderr_mode == OutputMode::kPipe && !make_pipe(err_pipe)) return failed(errno);
  if (!make_pipe(error_pipe)) return failed(errno);

  int stdio[3] = {
      options.stdin_mode == StdinMode::kPipe ? in_pipe[0] : null_fd,
      options.stdout_mode == OutputMode::kPipe ? out_pipe[1] : null_fd,
      options.stderr_mode == OutputMode::kPipe ? err_pipe[1] : null_fd,
  };

  pid_t pid = ::fork();
  if (pid == -1) return failed(errno);
  if (pid == 0) exec_child(stdio, error_pipe[1], max_fd, path_ptrs, argv.data(), envp);

  // Parent: drop the child's ends, then learn whether exec succeeded.
  close_fd(error_pipe[1]);
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(null_fd);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(error_pipe[0], &child_errno, sizeof child_errno);
  } while (n == -1 && errno == EINTR);
  close_fd(error_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return failed(child_errno);
  }

  Process process;
  process.handle_ = pid;
  process.stdin_ = PipeEnd(in_pipe[1]);
  process.stdout_ = PipeEnd(out_pipe[0]);
  process.stderr_ = PipeEnd(err_pipe[0]);
  return process;
}

void Process::release() {
  if (handle_ != -1 && !reaped_) {
    kill();
    wait();
  }
  handle_ = -1;
}

Result<std::optional<int>> Process::try_wait() {
  if (reaped_) return std::optional<int>(exit_code_);
  if (handle_ == -1) return fail("nessun processo");
  int status;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
  } while (r == -1 && errno == EINTR);
  if (r == -1) {
    // The child is beyond our reach (another part of the program reaped it, say): forget it
    // rather than signal a pid that may now belong to someone else.
    int err = errno;
    handle_ = -1;
    return fail(system_error_text(err));
  }
  if (r == 0) return std::optional<int>();
  reaped_ = true;
  exit_code_ = decode_status(status);
  return std::optional<int>(exit_code_);
}

void Process::kill() {
  // Until it is reaped the child's pid cannot be reused, so this reaches that process only.
  if (handle_ != -1 && !reaped_) ::kill(static_cast<pid_t>(handle_), SIGKILL);
}

int Process::wait() {
  if (reaped_ || handle_ == -1) return exit_code_;
  int status;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(handle_), &status, 0);
  } while (r == -1 && errno == EINTR);
  reaped_ = true;
  exit_code_ = r == -1 ? -1 : decode_status(status);
  return exit_code_;
}

}  // namespace quillon
