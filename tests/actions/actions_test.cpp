/*
 * Checks the platform-independent parts of actions: how parameter values become texts, how
 * templates are filled, how run_action looks up names and serves the builtins, and that an
 * external program receives each filled argument whole.
 */
#include <regex>

#include <gtest/gtest.h>

#include "actions/command.h"
#include "actions/params.h"
#include "actions/run_action.h"
#include "support/paths.h"

namespace quillon {
namespace {

TEST(Params, TextsOfEachJsonType) {
  Json params = Json::parse(
      R"({"file":"a.txt","n":3,"x":null,"t":true,"f":1.5,"arr":[1,2],"obj":{"z":1,"a":"x"}})");
  // Texts are keyed by name in sorted order; strings lose their quotes, null is empty, and arrays
  // and objects are compact JSON with sorted keys.
  ParamTexts expected = {
      {"arr", "[1,2]"}, {"f", "1.5"}, {"file", "a.txt"}, {"n", "3"}, {"obj", R"({"a":"x","z":1})"},
      {"t", "true"},    {"x", ""}};
  EXPECT_EQ(parameter_texts(params), expected);
  // Params that are not an object give no texts at all.
  for (const char* other : {"null", R"("s")", "[1,2]", "5"}) {
    EXPECT_TRUE(parameter_texts(Json::parse(other)).empty()) << other;
  }
}

// Only a {name} with a known name is replaced; an unclosed or empty pair stays as text, the
// nearest { before a } opens the name, so x{a{b} gives x{aB, and the first unknown name is the one
// reported.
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

TEST(RunAction, TableAndBuiltins) {
  ActionTable table = {{"ping", BuiltinAction{"ping"}},
                       {"stato", BuiltinAction{"stato"}},
                       {"reboot", BuiltinAction{"reboot"}}};
  // Lookup is case-sensitive: Ping does not find ping.
  Result<Json> missing = run_action(table, "Ping", Json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "azione non offerta");

  // A builtin entry with no implementation behind its name fails when run, not when the table is
  // built.
  Result<Json> unknown = run_action(table, "reboot", Json::object());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "azione integrata sconosciuta: reboot");

  // ping accepts null params and returns pong with a UTC time to the second.
  Result<Json> ping = run_action(table, "ping", nullptr);
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ((*ping)["pong"], true);
  EXPECT_TRUE(std::regex_match((*ping)["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(ping->size(), 2u);

  Result<Json> stato = run_action(table, "stato", Json::object());
  ASSERT_TRUE(stato.ok());
  // stato returns the status snapshot, which carries the executor version.
  EXPECT_EQ((*stato)["executor_version"], "0.1.0");
  EXPECT_TRUE(stato->contains("hostname"));
}

TEST(RunAction, ExternalProgramGetsItsArgumentsWhole) {
  // say_and_exit writes its first argument to standard error and exits with its second.
  CommandAction say;
  say.cmd = testing::say_and_exit_path();
  say.args = {"{msg}", "{code}"};
  ActionTable table = {{"say", say}};
  // Blanks, quotes and backslashes must reach the program as one unchanged argument.
  for (const char* msg : {"due parole", "virgolette \"dentro\" e \\ barre\\"}) {
    Result<Json> r = run_action(table, "say", Json{{"msg", msg}, {"code", 0}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["exit_code"], 0);
    EXPECT_EQ((*r)["stderr"], msg);
  }
  // A nonzero exit fails with the standard error trimmed of its leading blank and trailing
  // newline.
  Result<Json> failed = run_action(table, "say", Json{{"msg", " disco pieno\n"}, {"code", 3}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "disco pieno");

  CommandAction missing;
  missing.cmd = "quillon-no-such-cmd";
  Result<Json> r = run_action({{"m", missing}}, "m", Json::object());
  ASSERT_FALSE(r.ok());
  // Only the prefix is checked, since the system's reason can vary.
  EXPECT_TRUE(r.error().starts_with("impossibile avviare `quillon-no-such-cmd`: ")) << r.error();
}

}  // namespace
}  // namespace quillon
