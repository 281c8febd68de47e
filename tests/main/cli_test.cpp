/*
 * Checks the command-line front end. It covers the shape of the help text and, through
 * testing::run_worker, the exit code, standard output and standard error of many argument lists.
 * It also covers the option grammar of parse_options, the first-occurrence lookups of option and
 * required_option, and how trial_request turns positional words into a request. The tables show
 * exit 0 for help and version, 2 for a stray argument, and 1 for an unknown command or a command
 * that fails.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "common/json.h"
#include "main/cli.h"
#include "worker_program.h"

namespace quillon {
namespace {

using Ran = testing::WorkerRun;

Ran run_program(const std::vector<std::string>& args) { return testing::run_worker(args); }

// Expected standard error for an exit-2 case: the error line, a blank line, the whole help text,
// then one more newline.
std::string stray(const std::string& arg) {
  return "Errore: argomento inatteso: " + arg + "\n\n" + kHelpText + "\n";
}

TEST(HelpText, FifteenLinesWithTheEmDash) {
  std::string help = kHelpText;
  // The text ends with a newline, so fifteen newline characters means exactly fifteen lines.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 15);
  EXPECT_TRUE(help.ends_with("nient'altro, mai.\n"));
  EXPECT_TRUE(help.starts_with("quillon-executor \xe2\x80\x94 esecutore locale"));
}

TEST(CommandLine, HelpVersionAndArgumentErrors) {
  const std::string help = kHelpText;
  const std::string version = "quillon-executor 0.1.0\n";
  // Help wins wherever it appears, even with a value such as "--help=no" or after an unknown
  // command. A positional word after a valueless option is that option's value, but after
  // "--opt=value" it is stray. "-h" and "-V" count only in first place.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 0, help, ""},
      {{"help"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"--help"}, 0, help, ""},
      {{"--help", "stray"}, 0, help, ""},
      {{"run", "--help"}, 0, help, ""},
      {{"pair", "--url", "x", "--help=no", "--code"}, 0, help, ""},
      {{"boh", "--help"}, 0, help, ""},
      {{"version"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      {{"-V"}, 0, version, ""},
      {{"version", "--config", "x"}, 0, version, ""},
      {{"version", "x"}, 2, "", stray("x")},
      {{"run", "-h"}, 2, "", stray("-h")},
      {{"status", "--config", "a", "b"}, 2, "", stray("b")},
      {{"boh", "x"}, 2, "", stray("x")},      // the grammar is checked before the command name
      {{"run", "--help", "x"}, 0, help, ""},  // "x" is the value of --help
      {{"run", "--help=1", "x"}, 2, "", stray("x")},
      {{"boh"}, 1, "", "Errore: comando sconosciuto: boh\n\n" + help + "\n"},
      {{"Run"}, 1, "", "Errore: comando sconosciuto: Run\n\n" + help + "\n"},
      {{"-V", "--config"}, 0, version, ""},
  };
  for (const auto& c : cases) {
    std::string line;
    // Each case is labelled by its arguments in brackets, so an empty argument still shows up as
    // "[]" in the trace.
    for (const auto& a : c.args) line += " [" + a + "]";
    SCOPED_TRACE(line);
    Ran ran = run_program(c.args);
    EXPECT_EQ(ran.code, c.code);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
  }
}

TEST(CommandLine, CommandErrorIsOneLineAndExitOne) {
  // "--url" is directly followed by another option, so it gets no value and the parse succeeds.
  // The failure happens inside the pair command, giving exit 1 and a single error line.
  Ran ran = run_program({"pair", "--url", "--code", "123456"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with("Errore: ")) << ran.err;
  EXPECT_TRUE(ran.err.ends_with("\n"));
}

// An empty program text is answered without starting a child; nothing after the command is
// read as an option.
TEST(CommandLine, TrialCalculationPrintsOneJsonLine) {
  // A code made only of spaces is treated like no code at all, and the trailing "--help" neither
  // shows help nor counts as stray.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"calcolo-prova"}, {"calcolo-prova", "  ", "x", "--help"}}) {
    Ran ran = run_program(args);
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "{\"errore\":\"nessun codice da eseguire\"}\n");
    EXPECT_EQ(ran.err, "");
  }
}

// "--name=value" splits at the first '=', so "a=b" stays in the value. A bare "--name" takes the
// next word as its value unless that word starts with "--", so "-x" is a valid value. Repeats are
// kept in order, and "--=v" or "--" gives an empty name.
TEST(Options, Grammar) {
  using V = std::optional<std::string>;
  struct Case {
    std::vector<std::string> args;
    Options expected;
  } cases[] = {
      {{"--url=https://x/a=b", "--code", "123456"}, {{"url", "https://x/a=b"}, {"code", "123456"}}},
      {{"--url", "--code", "1"}, {{"url", V()}, {"code", "1"}}},
      {{"--url="}, {{"url", ""}}},
      {{"--name", "-x"}, {{"name", "-x"}}},
      {{"--name", "a", "--name"}, {{"name", "a"}, {"name", V()}}},
      {{"--=v", "--"}, {{"", "v"}, {"", V()}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Result<Options> options = parse_options(c.args);
    ASSERT_TRUE(options.ok()) << options.error();
    EXPECT_EQ(*options, c.expected);
  }
  // Rejected: a first word that is not an option, a single-dash word, a second word after an
  // option already given one, and any word after "--a=b".
  for (const auto& [args, bad] : {std::pair<std::vector<std::string>, std::string>{{"x"}, "x"},
                                  {{"-h"}, "-h"},
                                  {{"--a", "b", "c"}, "c"},
                                  {{"--a=b", "-c"}, "-c"}}) {
    Result<Options> options = parse_options(args);
    ASSERT_FALSE(options.ok());
    EXPECT_EQ(options.error(), "argomento inatteso: " + bad);
  }
}

TEST(Options, FirstOccurrenceDecides) {
  using V = std::optional<std::string>;
  // Names are case-sensitive. A first occurrence with no value hides a later one that has a value,
  // so required_option fails on "name" with the same text it gives for a name that is entirely
  // absent.
  Options options{{"name", V()}, {"name", "b"}, {"url", "u1"}, {"url", "u2"}, {"code", ""}};
  EXPECT_EQ(option(options, "name"), V());
  EXPECT_EQ(option(options, "url"), V("u1"));
  EXPECT_EQ(option(options, "code"), V(""));
  EXPECT_EQ(option(options, "URL"), V());
  EXPECT_EQ(*required_option(options, "url"), "u1");
  EXPECT_EQ(*required_option(options, "code"), "");
  EXPECT_EQ(required_option(options, "name").error(), "manca l'opzione --name");
  EXPECT_EQ(required_option(options, "config").error(), "manca l'opzione --config");
}

// The first word is the code, empty if absent. The second word is read as an unsigned decimal with
// an optional '+' that must fit 64 bits. 18446744073709551615 is kept, one more falls back to 10,
// and so do a sign, a space, a suffix or an empty word.
TEST(TrialRequest, CodeAndSeconds) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{}, R"({"codice":"","secondi":10})"},
      {{"risultato = 1"}, R"({"codice":"risultato = 1","secondi":10})"},
      {{"c", "5"}, R"({"codice":"c","secondi":5})"},
      {{"c", "+7"}, R"({"codice":"c","secondi":7})"},
      {{"c", "0"}, R"({"codice":"c","secondi":0})"},
      {{"c", "18446744073709551615"}, R"({"codice":"c","secondi":18446744073709551615})"},
      {{"c", "18446744073709551616"}, R"({"codice":"c","secondi":10})"},
      {{"c", "abc"}, R"({"codice":"c","secondi":10})"},
      {{"c", "-3"}, R"({"codice":"c","secondi":10})"},
      {{"c", " 5"}, R"({"codice":"c","secondi":10})"},
      {{"c", "5s"}, R"({"codice":"c","secondi":10})"},
      {{"c", ""}, R"({"codice":"c","secondi":10})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_compact(trial_request(c.args)), c.expected);
  }
}

}  // namespace
}  // namespace quillon
