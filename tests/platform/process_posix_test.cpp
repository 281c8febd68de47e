#include "platform/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/paths.h"

namespace quillon {
namespace {

ProcessOptions shell(std::string script) {
  return {"/bin/sh", {"-c", std::move(script)}};
}

Completed run(const ProcessOptions& options, std::optional<std::string> input = std::nullopt,
              size_t cap = 1 << 20) {
  Result<Completed> done = run_to_end(options, std::move(input), cap);
  EXPECT_TRUE(done.ok()) << done.error();
  return done.ok() ? *done : Completed{};
}

// True when this process has no child left, running or zombie.
bool no_children() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(Process, ExitCodes) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(shell(c.script)).exit_code, c.code) << c.script;
  }
  EXPECT_TRUE(no_children());
}

TEST(Process, FindsBareNamesOnPathAndPassesArgumentsUnchanged) {
  // Each argument arrives whole: no shell splits or expands it.
  Completed done = run({"printf", {"[%s]", "a b", "$HOME", "*", ""}});
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_EQ(done.out.bytes, "[a b][$HOME][*][]");
}

TEST(Process, StartFailuresCarryTheSystemDescription) {
  Result<Process> missing = Process::start({"quillon-no-such-program", {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");

  Result<Process> missing_path = Process::start({"/nonexistent/dir/prog", {}});
  ASSERT_FALSE(missing_path.ok());
  EXPECT_EQ(missing_path.error(), "No such file or directory");

  std::string not_executable = testing::make_temp_dir() + "/plain.txt";
  std::ofstream(not_executable) << "echo hi\n";
  Result<Process> denied = Process::start({not_executable, {}});
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), "Permission denied");

  // An executable without a #! line is refused, never handed to a shell.
  ::chmod(not_executable.c_str(), 0755);
  Result<Process> no_format = Process::start({not_executable, {}});
  ASSERT_FALSE(no_format.ok());
  EXPECT_EQ(no_format.error(), "Exec format error");

  EXPECT_TRUE(no_children());
}

TEST(Process, FeedsStandardInput) {
  EXPECT_EQ(run({"cat", {}}, "hello\n").out.bytes, "hello\n");
  // More than a pipe holds in both directions at once: needs the writer and the readers to
  // run side by side.
  std::string big(1 << 20, 'x');
  Completed done = run({"cat", {}}, big, 2 << 20);
  EXPECT_EQ(done.out.bytes.size(), big.size());
  EXPECT_FALSE(done.out.truncated);
  // A program that ignores its input and exits early leaves the writer with a broken pipe:
  // that must not kill the worker.
  EXPECT_EQ(run(shell("exit 0"), big).exit_code, 0);
  // Without input, standard input is the null device.
  EXPECT_EQ(run({"wc", {"-c"}}).out.bytes, "0\n");
}

TEST(Process, CapsEachStreamAndReadsOnPastTheCap) {
  struct Case {
    const char* script;
    size_t cap;
    size_t kept;
    bool truncated;
  } cases[] = {
      {"head -c 10000 /dev/zero", 4096, 4096, true},
      {"head -c 4096 /dev/zero", 4096, 4096, false},
      {"head -c 4097 /dev/zero", 4096, 4096, true},
      {"head -c 100 /dev/zero", 0, 0, true},
      {"true", 10, 0, false},
  };
  for (const Case& c : cases) {
    // The same script on both streams: each one is capped on its own.
    std::string script = std::string(c.script) + "; " + c.script + " >&2";
    Completed done = run(shell(script), std::nullopt, c.cap);
    EXPECT_EQ(done.exit_code, 0) << c.script;
    EXPECT_EQ(done.out.bytes.size(), c.kept) << c.script;
    EXPECT_EQ(done.out.truncated, c.truncated) << c.script;
    EXPECT_EQ(done.err.bytes.size(), c.kept) << c.script;
    EXPECT_EQ(done.err.truncated, c.truncated) << c.script;
  }
  // Reading on past the cap means the writer never blocks on a full pipe.
  Completed big = run(shell("head -c 5000000 /dev/zero; echo end >&2"), std::nullopt, 10);
  EXPECT_EQ(big.exit_code, 0);
  EXPECT_TRUE(big.out.truncated);
  EXPECT_EQ(big.err.bytes, "end\n");
}

TEST(Process, DiscardedStreamsGiveClosedPipes) {
  ProcessOptions options = shell("echo out; echo err >&2");
  options.stdout_mode = OutputMode::kDiscard;
  Completed done = run(options);
  EXPECT_EQ(done.out.bytes, "");
  EXPECT_EQ(done.err.bytes, "err\n");

  options.stdout_mode = OutputMode::kPipe;
  options.stderr_mode = OutputMode::kDiscard;
  Result<Process> p = Process::start(options);
  ASSERT_TRUE(p.ok());
  PipeEnd err = p->take_stderr();
  PipeEnd in = p->take_stdin();
  EXPECT_FALSE(err.is_open());
  EXPECT_FALSE(in.is_open());
  PipeEnd out = p->take_stdout();
  EXPECT_EQ(read_capped(out, 100).bytes, "out\n");
  EXPECT_FALSE(out.is_open());
  EXPECT_EQ(p->wait(), 0);
}

TEST(Process, ChildInheritsOnlyTheStandardDescriptors) {
  // Descriptors a library opened without close-on-exec, at low and high numbers.
  int plain = ::open("/dev/null", O_RDONLY);
  int high = ::fcntl(plain, F_DUPFD, 900);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GE(plain, 3);
  ASSERT_GE(high, 900);

  // ls opens the folder it lists, so its own descriptor 3 is in the listing.
  Completed done = run({"ls", {"-1", "/proc/self/fd"}});
  EXPECT_EQ(done.out.bytes, "0\n1\n2\n3\n");
  // The child's standard streams are exactly what the options asked for.
  Completed links = run(shell("readlink /proc/$$/fd/0; readlink /proc/$$/fd/2"));
  EXPECT_EQ(links.out.bytes.substr(0, 10), "/dev/null\n");
  EXPECT_EQ(links.out.bytes.substr(10, 5), "pipe:");

  for (int fd : {plain, high, fds[0], fds[1]}) ::close(fd);
}

TEST(Process, EmptyEnvironment) {
  ::setenv("QUILLON_TEST_MARK", "1", 1);
  EXPECT_NE(run({"env", {}}).out.bytes.find("QUILLON_TEST_MARK=1"), std::string::npos);
  ProcessOptions options{"env", {}};
  options.empty_environment = true;
  EXPECT_EQ(run(options).out.bytes, "");
  ::unsetenv("QUILLON_TEST_MARK");
}

TEST(Process, PollKillAndWait) {
  Result<Process> p = Process::start({"sleep", {"30"}});
  ASSERT_TRUE(p.ok());
  Result<std::optional<int>> running = p->try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());
  p->kill();
  EXPECT_EQ(p->wait(), 128 + SIGKILL);
  // After the end is known, asking again and killing again are harmless.
  p->kill();
  Result<std::optional<int>> ended = p->try_wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->value_or(-1), 128 + SIGKILL);
  EXPECT_TRUE(no_children());

  Result<Process> quick = Process::start(shell("exit 5"));
  ASSERT_TRUE(quick.ok());
  std::optional<int> code;
  while (!code) {
    Result<std::optional<int>> r = quick->try_wait();
    ASSERT_TRUE(r.ok()) << r.error();
    code = *r;
    if (!code) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(*code, 5);
  EXPECT_TRUE(no_children());
}

TEST(Process, DestroyingLeavesNoZombie) {
  {
    Result<Process> p = Process::start({"sleep", {"30"}});
    ASSERT_TRUE(p.ok());
    Process moved = std::move(*p);  // the moved-from shell must not touch the child
  }
  EXPECT_TRUE(no_children());
  {
    Result<Process> p = Process::start(shell("exit 0"));
    ASSERT_TRUE(p.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(no_children());
  {
    Result<Process> a = Process::start({"sleep", {"30"}});
    Result<Process> b = Process::start({"sleep", {"30"}});
    ASSERT_TRUE(a.ok() && b.ok());
    *a = std::move(*b);  // the replaced child is ended and reaped
  }
  EXPECT_TRUE(no_children());
}

TEST(Process, ReadersRunToTheEndOfThePipeNotTheEndOfTheProgram) {
  // The program ends at once; the process it started holds the pipe for a while.
  Completed done = run(shell("(sleep 1; echo late) & echo early"));
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_EQ(done.out.bytes, "early\nlate\n");
  // The background process has been reaped by the shell's parent (init), not left to us.
  EXPECT_TRUE(no_children());
}

}  // namespace
}  // namespace quillon
