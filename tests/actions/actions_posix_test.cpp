/*
 * Runs command actions on POSIX through run_action and checks the resulting JSON and error texts.
 * The tests cover placeholder filling, standard input, failure messages, the per-stream output
 * cap, the time limit, pipes still held by leftover processes and the reaping of children. Helpers
 * build a CommandAction, wrap a script in /bin/sh -c, and run one action under the name act.
 * Timing checks measure elapsed time with a steady clock.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "actions/command.h"
#include "actions/run_action.h"
#include "support/paths.h"

namespace quillon {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

CommandAction command(std::string cmd, std::vector<std::string> args,
                      std::optional<uint64_t> timeout_s = std::nullopt) {
  CommandAction c;
  c.cmd = std::move(cmd);
  c.args = std::move(args);
  c.timeout_s = timeout_s;
  return c;
}

CommandAction shell(std::string script, std::optional<uint64_t> timeout_s = std::nullopt) {
  return command("/bin/sh", {"-c", std::move(script)}, timeout_s);
}

// A one-entry table keeps each test on a single action.
Result<Json> run(const CommandAction& c, const Json& params = Json::object()) {
  return run_action({{"act", c}}, "act", params);
}

TEST(RunAction, FillsArgumentsAndCollectsTheResult) {
  Json params = Json::parse(R"({"file":"a.txt","n":3,"x":null})");
  // A null parameter fills as empty text, so {x} adds nothing between the last two bars.
  Result<Json> r = run(command("printf", {"%s|", "--in={file}", "{n}", "{x}"}), params);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["exit_code"], 0);
  EXPECT_EQ((*r)["stdout"], "--in=a.txt|3||");
  EXPECT_EQ((*r)["stderr"], "");
  EXPECT_TRUE((*r)["duration_ms"].is_number_unsigned());
  // The result holds exactly exit_code, stdout, stderr and duration_ms.
  EXPECT_EQ(r->size(), 4u);
}

TEST(RunAction, MissingParametersStartNothing) {
  std::string marker = testing::make_temp_dir() + "/started";
  // The marker file shows whether the shell ever ran: a failed substitution must stop before any
  // process starts.
  CommandAction c = shell("touch " + marker + "; echo {a}");
  Result<Json> r = run(c, Json::array({1}));  // not an object: every placeholder fails
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "parametro mancante: a");

  c = shell("touch " + marker);
  c.stdin_param = "body";
  // Names match case-sensitively, so Body does not supply body.
  r = run(c, Json::parse(R"({"Body":"x"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "parametro mancante per stdin: body");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(RunAction, FeedsStandardInput) {
  CommandAction c = command("cat", {});
  c.stdin_param = "body";
  Result<Json> r = run(c, Json::parse(R"({"body":"riga 1\nriga 2"})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["stdout"], "riga 1\nriga 2");

  r = run(c, Json::parse(R"({"body":{"b":[1,2],"a":null}})"));
  ASSERT_TRUE(r.ok()) << r.error();
  // A non-string stdin value is sent as compact JSON with sorted keys.
  EXPECT_EQ((*r)["stdout"], R"({"a":null,"b":[1,2]})");

  // A program that never reads a large input still ends normally.
  c = shell("exit 0");
  c.stdin_param = "body";
  // One megabyte is more than a pipe holds, so the writer must cope with a reader that exits
  // without reading.
  r = run(c, Json{{"body", std::string(1 << 20, 'x')}});
  EXPECT_TRUE(r.ok());
}

// The error is the standard error trimmed at both ends when it has non-blank content, with inner
// lines kept; otherwise it is the exit code. A shell killed by SIGTERM reports 128 + 15 = 143, and
// a program that cannot start reports the system's reason.
TEST(RunAction, FailureTexts) {
  struct Case {
    CommandAction action;
    std::string error;
  } cases[] = {
      {shell("echo out; printf '  \\n\\t ' >&2; exit 2"), "uscita con codice 2"},
      {shell("echo 'disco pieno' >&2; exit 1"), "disco pieno"},
      {shell("printf '\\n  carta finita\\n  riga 2 \\n\\n' >&2; exit 3"), "carta finita\n  riga 2"},
      {shell("kill -TERM $$"), "uscita con codice 143"},
      {command("quillon-no-such-cmd", {}),
       "impossibile avviare `quillon-no-such-cmd`: No such file or directory"},
  };
  for (const Case& c : cases) {
    Result<Json> r = run(c.action);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(RunAction, CapsEachStreamAndMarksTheCut) {
  Result<Json> r = run(shell("head -c 300000 /dev/zero | tr '\\0' a; echo small >&2"));
  ASSERT_TRUE(r.ok()) << r.error();
  std::string out = (*r)["stdout"];
  // The cap is 200 KB, 204800 bytes, per stream; cut text gets a newline and the marker, while
  // stderr is untouched.
  EXPECT_EQ(out, std::string(204800, 'a') + "\n[... output troncato a 200 KB ...]");
  EXPECT_EQ(std::string(kTruncationMarker).size(), 35u);
  EXPECT_EQ((*r)["stderr"], "small\n");

  // A character cut in two at the limit becomes U+FFFD; exactly the cap is not cut.
  r =
      run(shell("head -c 204799 /dev/zero | tr '\\0' a; printf '\\303\\251';"
                "head -c 204800 /dev/zero | tr '\\0' b >&2"));
  ASSERT_TRUE(r.ok()) << r.error();
  // 204799 bytes plus a two-byte character exceed the cap by one, so the split character becomes
  // EF BF BD before the marker; stderr of exactly 204800 bytes stays whole.
  EXPECT_EQ((*r)["stdout"],
            std::string(204799, 'a') + "\xEF\xBF\xBD\n[... output troncato a 200 KB ...]");
  EXPECT_EQ((*r)["stderr"], std::string(204800, 'b'));
}

TEST(RunAction, TimeLimit) {
  Clock::time_point start = Clock::now();
  // A zero timeout fails at once with the text timeout, well under a second.
  Result<Json> r = run(command("sleep", {"5"}, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "timeout");
  EXPECT_LT(Clock::now() - start, milliseconds(1000));

  // A real limit: partial output is dropped, and a process the program started that still
  // holds the pipes does not hold up the answer.
  start = Clock::now();
  // The background sleep keeps the pipes open, yet the one-second limit must still end the wait,
  // between 1000 and 1800 ms.
  r = run(shell("echo partial; sleep 3 & sleep 10", 1));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "timeout");
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(1800));
}

TEST(RunAction, WaitsForPipesHeldAfterTheProgramEnded) {
  // The program ends at once; the process it left behind writes on after the time limit,
  // which no longer applies.
  Result<Json> r = run(shell("(sleep 2; echo late) & echo early", 1));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["stdout"], "early\nlate\n");
  EXPECT_GE((*r)["duration_ms"].get<uint64_t>(), 2000u);
}

TEST(RunAction, LeavesNoZombies) {
  run(shell("exit 0"));
  run(command("sleep", {"5"}, 0));
  int status;
  // After both runs, the timed-out one included, no child is left: waitpid fails with ECHILD.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace quillon
