// `run` as a real process, stopped by the signals that stand for Ctrl-C on POSIX.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_server.h"
#include "worker_program.h"

// Passed to posix_spawn so the child inherits the test process's environment.
extern char** environ;

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::rpc_result;

// The worker program started with `run`, its standard output going to a file.
class RunningWorker {
 public:
  // Spawns `program run --config <config>` with stdout and stderr redirected to files in a fresh
  // temporary directory. If the spawn fails, pid_ stays -1 and the destructor skips the kill.
  explicit RunningWorker(const std::string& config) {
    std::string dir = testing::make_temp_dir();
    out_ = dir + "/out";
    err_ = dir + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin comes from /dev/null so the child never reads the test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_CREAT with mode 0600 creates the output files readable only by the test user.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT, 0600);
    std::string program = testing::executable_path();
    std::vector<std::string> args{program, "run", "--config", config};
    std::vector<char*> argv;
    // argv points into the strings held by `args`, so `args` must stay alive until posix_spawn has
    // returned. Both live until the end of the constructor.
    for (auto& a : args) argv.push_back(a.data());
    // posix_spawn requires a null-terminated argv.
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills and reaps a child that wait() has not already reaped. A failed assertion therefore
  // leaves neither a running worker nor a zombie.
  ~RunningWorker() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit code, 128 + signal, or -1 when it is still running after `timeout`.
  int wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG makes each poll non-blocking, and the loop checks again every 10 ms until the
      // deadline. For example, a child killed by SIGKILL (9) yields 137.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Clearing pid_ keeps the destructor from signalling a process id that may already be
        // reused.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // Stdout is parsed into log messages, while stderr is returned raw.
  std::vector<std::string> lines() const { return testing::log_messages(testing::read_text(out_)); }
  std::string err() const { return testing::read_text(err_); }

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
};

// Writes a paired config with worker_id 7 and concurrency 2. `actions` must be complete TOML
// lines, appended after the [actions] header.
std::string config_file(const std::string& url, const std::string& actions) {
  std::string path = testing::make_temp_dir() + "/executor.toml";
  testing::write_text(path, "url = \"" + url +
                                "\"\nworker_id = 7\ntoken = \"t\"\nconcurrency = 2\n[actions]\n" +
                                actions);
  return path;
}

TEST(RunProcess, StopSignalsEndWithCodeZero) {
  // For each signal, the first claim hands out job 11 and later claims return no jobs.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    FakeServer server;
    server.script("claim", rpc_result({{"jobs", {{{"action", "ping"}, {"job_id", 11}}}}}));
    server.set_default("claim", rpc_result({{"jobs", Json::array()}}));
    RunningWorker worker(config_file(server.url(), "ping = { builtin = \"ping\" }\n"));
    // Waiting for "done" ensures the job has finished, so the stop has nothing in flight to wait
    // for.
    ASSERT_TRUE(server.wait_for_calls("done", 1));
    EXPECT_EQ(server.calls("done")[0].params["job_id"], 11);
    worker.signal(sig);
    EXPECT_EQ(worker.wait(5s), 0);
    auto lines = worker.lines();
    ASSERT_GE(lines.size(), 3u);
    // rfind with position 0 is a prefix test: the first line must start with "avvio: ".
    EXPECT_EQ(lines[0].rfind("avvio: ", 0), 0u);
    EXPECT_EQ(lines[lines.size() - 2], "arresto richiesto: attendo i lavori in corso...");
    EXPECT_EQ(lines.back(), "arrestato.");
    EXPECT_EQ(worker.err(), "");
  }
}

// A job that outlives the 30-second wait is abandoned; a second signal changes nothing.
TEST(RunProcess, StopAbandonsAJobAfterThirtySeconds) {
  FakeServer server;
  server.script("claim", rpc_result({{"jobs", {{{"action", "lungo"}, {"job_id", 12}}}}}));
  server.set_default("claim", rpc_result({{"jobs", Json::array()}}));
  RunningWorker worker(
      config_file(server.url(), "lungo = { cmd = \"sleep\", args = [\"40\"], timeout_s = 300 }\n"));
  ASSERT_TRUE(server.wait_for_calls("claim", 1));
  std::this_thread::sleep_for(300ms);  // the job's thread is running the command
  auto asked = std::chrono::steady_clock::now();
  worker.signal(SIGINT);
  // The second signal arrives 1 s after the first. The expectations below show that it neither
  // shortens the wait nor changes the exit code.
  std::this_thread::sleep_for(1s);
  worker.signal(SIGTERM);
  EXPECT_EQ(worker.wait(40s), 0);
  // At least 29 s after the first signal, allowing some slack, shows the full wait ran before the
  // worker gave up.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 29s);
  auto lines = worker.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "arresto richiesto: attendo i lavori in corso...");
  EXPECT_EQ(lines[lines.size() - 2], "1 lavori ancora in corso dopo 30 s: abbandonati.");
  EXPECT_EQ(lines.back(), "arrestato.");
  // An abandoned job reports neither completion nor failure.
  EXPECT_TRUE(server.calls("done").empty());
  EXPECT_TRUE(server.calls("fail").empty());
}

}  // namespace
}  // namespace quillon
