#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "actions/command.h"
#include "actions/params.h"
#include "actions/run_action.h"
#include "support/paths.h"

namespace quillon {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(Params, TextsOfEachJsonType) {
  Json params = Json::parse(
      R"({"file":"a.txt","n":3,"x":null,"t":true,"f":1.5,"arr":[1,2],"obj":{"z":1,"a":"x"}})");
  ParamTexts expected = {
      {"arr", "[1,2]"}, {"f", "1.5"}, {"file", "a.txt"}, {"n", "3"}, {"obj", R"({"a":"x","z":1})"},
      {"t", "true"},    {"x", ""}};
  EXPECT_EQ(parameter_texts(params), expected);
  for (const char* other : {"null", R"("s")", "[1,2]", "5"}) {
    EXPECT_TRUE(parameter_texts(Json::parse(other)).empty()) << other;
  }
}

TEST(Params, FillTemplate) {
  ParamTexts texts = {{"a", "A"}, {"b", "B"},    {"file", "a.txt"}, {"n", "3"},
                      {"x", ""},  {"br", "{a}"}, {" b", "spaced"}};
  struct Case {
    const char* tmpl;
    const char* out;  // nullptr: fails
    const char* missing = "";
  } cases[] = {
      {"--in={file}", "--in=a.txt"},
      {"{n}", "3"},
      {"{x}", ""},
      {"", ""},
      {"plain text", "plain text"},
      {"{}", "{}"},
      {"{a", "{a"},
      {"}{b}", "}B"},
      {"{{a}", "{A"},
      {"x{a{b}", "x{aB"},
      {"{a}{b}-{a}", "AB-A"},
      {"{br}", "{a}"},  // inserted text is not scanned again
      {"{ b}", "spaced"},
      {"{missing}", nullptr, "missing"},
      {"ok {a} then {nope} {also}", nullptr, "nope"},
      {"{ a}", nullptr, " a"},  // names are not trimmed
  };
  for (const Case& c : cases) {
    Result<std::string> got = fill_template(c.tmpl, texts);
    if (c.out) {
      ASSERT_TRUE(got.ok()) << c.tmpl << ": " << got.error();
      EXPECT_EQ(*got, c.out) << c.tmpl;
    } else {
      ASSERT_FALSE(got.ok()) << c.tmpl;
      EXPECT_EQ(got.error(), std::string("parametro mancante: ") + c.missing) << c.tmpl;
    }
  }
}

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

Result<Json> run(const CommandAction& c, const Json& params = Json::object()) {
  return run_action({{"act", c}}, "act", params);
}

TEST(RunAction, TableAndBuiltins) {
  ActionTable table = {{"ping", BuiltinAction{"ping"}},
                       {"stato", BuiltinAction{"stato"}},
                       {"reboot", BuiltinAction{"reboot"}}};
  Result<Json> missing = run_action(table, "Ping", Json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "azione non offerta");

  Result<Json> unknown = run_action(table, "reboot", Json::object());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "azione integrata sconosciuta: reboot");

  Result<Json> ping = run_action(table, "ping", nullptr);
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ((*ping)["pong"], true);
  EXPECT_TRUE(std::regex_match((*ping)["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(ping->size(), 2u);

  Result<Json> stato = run_action(table, "stato", Json::object());
  ASSERT_TRUE(stato.ok());
  EXPECT_EQ((*stato)["executor_version"], "0.1.0");
  EXPECT_TRUE(stato->contains("hostname"));
}

TEST(RunAction, FillsArgumentsAndCollectsTheResult) {
  Json params = Json::parse(R"({"file":"a.txt","n":3,"x":null})");
  Result<Json> r = run(command("printf", {"%s|", "--in={file}", "{n}", "{x}"}), params);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["exit_code"], 0);
  EXPECT_EQ((*r)["stdout"], "--in=a.txt|3||");
  EXPECT_EQ((*r)["stderr"], "");
  EXPECT_TRUE((*r)["duration_ms"].is_number_unsigned());
  EXPECT_EQ(r->size(), 4u);
}

TEST(RunAction, MissingParametersStartNothing) {
  std::string marker = testing::make_temp_dir() + "/started";
  CommandAction c = shell("touch " + marker + "; echo {a}");
  Result<Json> r = run(c, Json::array({1}));  // not an object: every placeholder fails
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "parametro mancante: a");

  c = shell("touch " + marker);
  c.stdin_param = "body";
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
  EXPECT_EQ((*r)["stdout"], R"({"a":null,"b":[1,2]})");

  // A program that never reads a large input still ends normally.
  c = shell("exit 0");
  c.stdin_param = "body";
  r = run(c, Json{{"body", std::string(1 << 20, 'x')}});
  EXPECT_TRUE(r.ok());
}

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
  EXPECT_EQ(out, std::string(204800, 'a') + "\n[... output troncato a 200 KB ...]");
  EXPECT_EQ(std::string(kTruncationMarker).size(), 35u);
  EXPECT_EQ((*r)["stderr"], "small\n");

  // A character cut in two at the limit becomes U+FFFD; exactly the cap is not cut.
  r =
      run(shell("head -c 204799 /dev/zero | tr '\\0' a; printf '\\303\\251';"
                "head -c 204800 /dev/zero | tr '\\0' b >&2"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["stdout"],
            std::string(204799, 'a') + "\xEF\xBF\xBD\n[... output troncato a 200 KB ...]");
  EXPECT_EQ((*r)["stderr"], std::string(204800, 'b'));
}

TEST(RunAction, TimeLimit) {
  Clock::time_point start = Clock::now();
  Result<Json> r = run(command("sleep", {"5"}, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "timeout");
  EXPECT_LT(Clock::now() - start, milliseconds(1000));

  // A real limit: partial output is dropped, and a process the program started that still
  // holds the pipes does not hold up the answer.
  start = Clock::now();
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
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace quillon
