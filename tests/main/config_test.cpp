/*
 * Checks TOML loading and saving of Config apart from file-system behaviour. It covers which texts
 * load and into what values, the exact error text with line and column for rejected texts, the
 * sample configuration, and whether saving then reloading gives an equal Config. load_text writes
 * each text into a new temporary folder and loads it from there, so every case goes through a real
 * file.
 */
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "main/cli.h"
#include "main/config.h"
#include "platform/system.h"
#include "support/paths.h"
#include "support/text_files.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// A command action with only cmd set: args are empty and stdin and timeout are absent.
CommandAction bare_command(const std::string& cmd) {
  return CommandAction{cmd, {}, std::nullopt, std::nullopt};
}

Result<Config> load_text(const std::string& text) {
  return load_config(write_text(testing::make_temp_dir() + "/executor.toml", text));
}

TEST(LoadConfig, AcceptedFiles) {
  struct Case {
    const char* name;
    const char* text;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"only url", "url = \"https://odoo.test\"\n",
       [](const Config& c) {
         // A config with only url equals a default Config with that url. effective_kinds then
         // falls back to device.command, and the config is not paired without a worker id and
         // token.
         Config expected;
         expected.url = "https://odoo.test";
         EXPECT_EQ(c, expected);
         EXPECT_EQ(effective_kinds(c), std::vector<std::string>{"device.command"});
         EXPECT_FALSE(is_paired(c));
       }},
      {"every key", R"(url = "u"
name = "cassa"
worker_id = 7
token = "t"
concurrency = 0
kinds = ["ai.agentic"]
piper_bin = "/p/piper"
piper_voce = "/p/v.onnx"
piper_voci = "/p/voci"
[actions]
b = { builtin = "stato" }
A = { cmd = "lp", args = ["-", "{x}"], stdin = "testo", timeout_s = 0 }
a = { builtin = "ping" }
)",
       [](const Config& c) {
         EXPECT_EQ(c.name, "cassa");
         EXPECT_EQ(c.worker_id, 7);
         EXPECT_EQ(c.token, "t");
         EXPECT_EQ(c.concurrency, 0u);
         EXPECT_EQ(effective_kinds(c), std::vector<std::string>{"ai.agentic"});
         EXPECT_EQ(c.piper_bin, "/p/piper");
         EXPECT_EQ(c.piper_voce, "/p/v.onnx");
         EXPECT_EQ(c.piper_voci, "/p/voci");
         EXPECT_TRUE(is_paired(c));
         // Action names come out in byte order, so "A" sorts before "a". timeout_s = 0 is kept as
         // a present zero, which is different from an absent timeout.
         EXPECT_EQ(action_names(c), (std::vector<std::string>{"A", "a", "b"}));
         EXPECT_EQ(c.actions.at("A"),
                   ActionDef(CommandAction{"lp", {"-", "{x}"}, "testo", uint64_t{0}}));
       }},
      {"empty kinds", "url = \"u\"\nkinds = []\n",
       [](const Config& c) {
         // An empty list is kept as empty, yet effective_kinds falls back just as it does when
         // kinds is missing.
         EXPECT_TRUE(c.kinds.empty());
         EXPECT_EQ(effective_kinds(c), std::vector<std::string>{"device.command"});
       }},
      {"negative worker id", "url = \"u\"\nworker_id = -5\ntoken = \"t\"\n",
       [](const Config& c) {
         // A negative worker id loads, but the config is not paired even with a token.
         EXPECT_EQ(c.worker_id, -5);
         EXPECT_FALSE(is_paired(c));
       }},
      {"builtin wins over cmd", "url = \"u\"\n[actions.x]\nbuiltin = \"ping\"\ncmd = \"x\"\n",
       [](const Config& c) { EXPECT_EQ(c.actions.at("x"), ActionDef(BuiltinAction{"ping"})); }},
      {"cmd alone", "url = \"u\"\n[actions]\nx = { cmd = \"a\" }\n",
       [](const Config& c) { EXPECT_EQ(c.actions.at("x"), ActionDef(bare_command("a"))); }},
      {"builtin of another type falls to cmd",
       "url = \"u\"\n[actions]\nx = { builtin = 5, cmd = \"a\" }\n",
       [](const Config& c) { EXPECT_EQ(c.actions.at("x"), ActionDef(bare_command("a"))); }},
      {"unknown keys ignored",
       "url = \"u\"\ncolore = 3\n[actions.x]\ncmd = \"a\"\nextra = [1]\n[altro]\nk = 1\n",
       [](const Config& c) { EXPECT_EQ(c.actions.at("x"), ActionDef(bare_command("a"))); }},
      {"byte order mark and CR LF", "\xef\xbb\xbfurl = \"u\"\r\nname = \"n\"\r\n",
       [](const Config& c) { EXPECT_EQ(c.name, "n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> config = load_text(c.text);
    ASSERT_TRUE(config.ok()) << config.error();
    c.check(*config);
  }
}

TEST(LoadConfig, RejectedFiles) {
  constexpr const char* kUntagged = "data did not match any variant of untagged enum ActionDef";
  struct Case {
    const char* text;
    std::string reason;  // the whole text after the prefix, position included
  } cases[] = {
      {"", "riga 1, colonna 1: missing field `url`"},
      {"name = \"n\"\n", "riga 1, colonna 1: missing field `url`"},
      {"url = 5\n", "riga 1, colonna 7: invalid type: integer `5`, expected a string"},
      {"url = \"u\"\nname = 1.5\n",
       "riga 2, colonna 8: invalid type: floating point `1.5`, expected a string"},
      {"url = \"u\"\nworker_id = \"7\"\n",
       "riga 2, colonna 13: invalid type: string \"7\", expected i64"},
      {"url = \"u\"\nconcurrency = -1\n",
       "riga 2, colonna 15: invalid value: integer `-1`, expected usize"},
      {"url = \"u\"\nconcurrency = true\n",
       "riga 2, colonna 15: invalid type: boolean `true`, expected usize"},
      {"url = \"u\"\nkinds = \"ai.agentic\"\n",
       "riga 2, colonna 9: invalid type: string \"ai.agentic\", expected a sequence"},
      {"url = \"u\"\nkinds = [\"a\", 2]\n",
       "riga 2, colonna 15: invalid type: integer `2`, expected a string"},
      {"url = \"u\"\nactions = [1]\n",
       "riga 2, colonna 11: invalid type: sequence, expected a map"},
      {"url = \"u\"\npiper_voci = {}\n",
       "riga 2, colonna 14: invalid type: map, expected a string"},
      {"url = \"u\"\n[actions.x]\nargs = [\"a\"]\n",
       std::string("riga 2, colonna 1: ") + kUntagged},
      {"url = \"u\"\n[actions]\nx = 5\n", std::string("riga 3, colonna 5: ") + kUntagged},
      {"url = \"u\"\n[actions]\nx = { cmd = 1 }\n", std::string("riga 3, colonna 5: ") + kUntagged},
      {"url = \"u\"\n[actions]\nx = { cmd = \"a\", args = \"b\" }\n",
       std::string("riga 3, colonna 5: ") + kUntagged},
      {"url = \"u\"\n[actions]\nx = { cmd = \"a\", args = [1] }\n",
       std::string("riga 3, colonna 5: ") + kUntagged},
      {"url = \"u\"\n[actions]\nx = { cmd = \"a\", stdin = 1 }\n",
       std::string("riga 3, colonna 5: ") + kUntagged},
      {"url = \"u\"\n[actions]\nx = { cmd = \"a\", timeout_s = -1 }\n",
       std::string("riga 3, colonna 5: ") + kUntagged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Config> config = load_text(c.text);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error(), "configurazione non valida: " + c.reason);
  }
}

TEST(LoadConfig, SyntaxErrorsGivePositionAndReason) {
  // Column 8 is the second '='. Only the position prefix is fixed, and the reason after it is not
  // checked.
  Result<Config> config = load_text("url = \"u\"\nname = = 1\n");
  ASSERT_FALSE(config.ok());
  EXPECT_TRUE(config.error().starts_with("configurazione non valida: riga 2, colonna 8: "))
      << config.error();
}


TEST(SampleConfig, GivesTheStartingConfiguration) {
  Result<Config> sample = sample_config();
  ASSERT_TRUE(sample.ok()) << sample.error();
  EXPECT_TRUE(sample->url.starts_with("https://"));
  EXPECT_EQ(sample->name, "Raspberry cassa");
  EXPECT_EQ(sample->worker_id, 0);
  EXPECT_EQ(sample->token, "");
  EXPECT_EQ(sample->concurrency, 1u);
  EXPECT_EQ(sample->kinds, std::vector<std::string>{"device.command"});
  EXPECT_EQ(action_names(*sample), (std::vector<std::string>{"ping", "stato"}));
  EXPECT_EQ(sample->actions.at("stato"), ActionDef(BuiltinAction{"stato"}));
  EXPECT_TRUE(sample->piper_bin.empty() && sample->piper_voce.empty() &&
              sample->piper_voci.empty());
}


// The name mixes double quotes, a backslash, single and triple single quotes, a non-ASCII
// character, a tab, a newline and a control character. There are also actions with an empty name
// and with a name containing a space, a path with backslashes, and an empty string field. Each of
// these must survive the TOML quoting.
Config full_config() {
  Config config;
  config.url = "https://odoo.test/prefix";
  config.name = "Cassa \"1\" \\ 'due' ''' \u00e8\ttab\nriga\x01";
  config.worker_id = -9;
  config.token = "tok'en";
  config.concurrency = 4;
  config.kinds = {"device.command", "ai.agentic"};
  config.actions["ping"] = BuiltinAction{"ping"};
  config.actions["esegui:backup"] = CommandAction{"/home/pos/backup.sh", {}, {}, 600};
  config.actions["stampa"] = CommandAction{"lp", {"-", "{copie}"}, "testo", 30};
  config.actions["nudo"] = CommandAction{"a", {}, std::nullopt, std::nullopt};
  config.actions["zero"] = CommandAction{"b", {"x"}, std::nullopt, 0};
  config.actions["con spazio \u00e8"] = BuiltinAction{"stato"};
  config.actions[""] = BuiltinAction{"ping"};
  config.piper_bin = "C:\\piper\\piper.exe";
  config.piper_voce = "";
  config.piper_voci = "/voci";
  return config;
}

TEST(SaveConfig, WriteThenLoadGivesTheSameConfig) {
  Config minimal;
  minimal.url = "u";
  Result<Config> sample = sample_config();
  ASSERT_TRUE(sample.ok());
  // Equality after reloading means every field survives the round trip, including an absent
  // timeout as opposed to a zero one. On failure the written file is printed.
  for (const Config& config : {full_config(), minimal, *sample}) {
    std::string path = testing::make_temp_dir() + "/executor.toml";
    Status saved = save_config(path, config);
    ASSERT_TRUE(saved.ok()) << saved.error();
    Result<Config> loaded = load_config(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error() << "\n" << read_text(path);
    EXPECT_EQ(*loaded, config) << read_text(path);
  }
}





}  // namespace
}  // namespace quillon
