// The Win32 platform layer, run under Wine in the cross build. Programs are cmd.exe
// built-ins only: Wine's other system programs are stubs whose behaviour is not Windows'.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/host_name.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/wide_win32.h"

namespace quillon {
namespace {

// Runs a cmd built-in with a 1 MiB cap. On failure it records a test failure and returns an empty
// Completed, so the test goes on.
Completed run(std::vector<std::string> args, std::optional<std::string> input = {}) {
  ProcessOptions options{"cmd", std::move(args)};
  auto done = run_to_end(options, std::move(input), 1 << 20);
  EXPECT_TRUE(done) << done.error();
  return done ? *done : Completed{};
}

TEST(Win32Process, ExitCodesOutputAndCap) {
  EXPECT_EQ(run({"/c", "exit 3"}).exit_code, 3);
  Completed echo = run({"/c", "echo hello"});
  EXPECT_EQ(echo.exit_code, 0);
  // cmd's echo ends its line with CRLF.
  EXPECT_EQ(echo.out.bytes, "hello\r\n");

  ProcessOptions options{"cmd", {"/c", "echo 0123456789"}};
  // A cap of 4 keeps the first four bytes and marks the stream truncated.
  auto capped = run_to_end(options, {}, 4);
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ(capped->out.bytes, "0123");
  EXPECT_TRUE(capped->out.truncated);
}

TEST(Win32Process, FeedsStandardInput) {
  // cmd expands %line% when it parses the whole line, before set /p runs. call forces a second
  // expansion after the input has been read.
  Completed read = run({"/c", "set /p line= & call echo got %line%"}, "abc\r\n");
  EXPECT_NE(read.out.bytes.find("got abc"), std::string::npos) << read.out.bytes;
}

TEST(Win32Process, MissingProgramFails) {
  auto started = Process::start({"quillon-no-such-program", {}});
  EXPECT_FALSE(started);
  auto in_folder = Process::start({"C:\\no\\such\\folder\\prog.exe", {}});
  EXPECT_FALSE(in_folder);
}

// With piped input left open, set /p blocks, so try_wait reports the process still running until
// kill. A killed process exits with code 1, and try_wait keeps reporting that code after wait.
TEST(Win32Process, PollKillAndWait) {
  ProcessOptions options{"cmd", {"/c", "set /p line="}};
  options.stdin_mode = StdinMode::kPipe;
  auto started = Process::start(options);
  ASSERT_TRUE(started) << started.error();
  auto running = started->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  started->kill();
  EXPECT_EQ(started->wait(), 1);
  auto ended = started->try_wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->value_or(-5), 1);
}

TEST(Win32Text, UnpairedSurrogatesBecomeReplacementCharacters) {
  // A lone surrogate, high or low, becomes one replacement character. A valid pair converts to a
  // single character, and a round trip through widen returns the UTF-8 input unchanged.
  EXPECT_EQ(narrow(L"a\xD800z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(narrow(L"\xDC00"), "\xEF\xBF\xBD");
  EXPECT_EQ(narrow(L"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(narrow(widen("caff\xC3\xA8")), "caff\xC3\xA8");
}

TEST(Win32System, HostProgramAndConfigFolder) {
  EXPECT_FALSE(host_name().empty());
  auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_NE(exe->find("test_platform"), std::string::npos);

  // ProgramData is saved first and restored at the end. In between, the config folder follows the
  // variable when it is set and falls back to C:\ProgramData when it is unset.
  std::optional<std::string> saved = environment_variable("ProgramData");
  SetEnvironmentVariableW(L"ProgramData", L"D:\\Dati");
  EXPECT_EQ(system_config_dir(), "D:\\Dati\\quillon-executor");
  SetEnvironmentVariableW(L"ProgramData", nullptr);
  EXPECT_EQ(system_config_dir(), "C:\\ProgramData\\quillon-executor");
  EXPECT_FALSE(environment_variable("ProgramData"));
  if (saved) SetEnvironmentVariableW(L"ProgramData", widen(*saved).c_str());
}

TEST(Win32Files, AtomicWriteReplacesAndLeavesNoTemporary) {
  auto dir = std::filesystem::temp_directory_path() / "quillon-files-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string path = (dir / "executor.toml").string();
  ASSERT_TRUE(write_file_atomic(path, "first"));
  ASSERT_TRUE(write_file_atomic(path, "second"));
  auto read = read_file(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "second");
  // Exactly one entry in the folder shows the second write replaced the file and left no temporary
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
  // Writing into a folder that does not exist fails.
  EXPECT_FALSE(write_file_atomic((dir / "missing" / "x").string(), "x"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillon
