// The loop's own small parts: limits, call signatures, step records and closing results.
#include <gtest/gtest.h>

#include "ai/agent_limits.h"
#include "ai/canonical_json.h"
#include "ai/tool_steps.h"

namespace quillon {
namespace {

Json J(const char* text) {
  return Json::parse(text);
}

// read_limits takes the whole settings object and reads its limits from the "limiti" member. With
// no such member, every field keeps the default checked here.
TEST(LoopPartsTest, LimitsFallBackToDefaults) {
  AgentLimits d = read_limits(J(R"({})"));
  EXPECT_EQ(d.max_iterazioni, 8);
  EXPECT_EQ(d.max_spinte, 2);
  EXPECT_EQ(d.ripetizioni_avviso, 2u);
  EXPECT_EQ(d.ripetizioni_stop, 3u);
  EXPECT_EQ(d.testo_spinta, "Continua.");
  EXPECT_EQ(d.testo_stop_ripetizioni, "Lo stesso strumento continua a fallire.");
  EXPECT_EQ(d.testo_ripetizione_bloccata, "Questa chiamata è già fallita: cambia strada.");

  // Each row is a limits object and the values it must give. max_iterazioni below 1, or not an
  // integer, falls back to 8. max_spinte keeps 0, but a negative or non-integer value falls back
  // to 2. Repetition counts of 0 or less fall back. Values beyond 32 bits come out reduced to 32
  // bits: 4294967297 (2^32 + 1) gives 1 and 4294967296 gives 0.
  struct Case {
    const char* limiti;
    int64_t max_iterazioni;
    int64_t max_spinte;
    uint32_t avviso;
    uint32_t stop;
  } cases[] = {
      {R"({"max_iterazioni":0,"max_spinte":-1})", 8, 2, 2, 3},
      {R"({"max_iterazioni":-3,"max_spinte":0})", 8, 0, 2, 3},
      {R"({"max_iterazioni":1.0,"max_spinte":"4"})", 8, 2, 2, 3},
      {R"({"max_iterazioni":1,"max_spinte":5})", 1, 5, 2, 3},
      {R"({"ripetizioni_avviso":0,"ripetizioni_stop":-2})", 8, 2, 2, 3},
      {R"({"ripetizioni_avviso":4294967297,"ripetizioni_stop":4294967296})", 8, 2, 1, 0},
  };
  for (const Case& c : cases) {
    AgentLimits l = read_limits(Json{{"limiti", J(c.limiti)}});
    EXPECT_EQ(l.max_iterazioni, c.max_iterazioni) << c.limiti;
    EXPECT_EQ(l.max_spinte, c.max_spinte) << c.limiti;
    EXPECT_EQ(l.ripetizioni_avviso, c.avviso) << c.limiti;
    EXPECT_EQ(l.ripetizioni_stop, c.stop) << c.limiti;
  }

  // A text made only of blanks falls back to its default. A text with content is kept with its
  // blanks untouched, and a non-string value falls back.
  AgentLimits texts = read_limits(J(
      R"({"limiti":{"testo_spinta":"  ","testo_stop_ripetizioni":" Basta ","testo_ripetizione_bloccata":3}})"));
  EXPECT_EQ(texts.testo_spinta, "Continua.");
  EXPECT_EQ(texts.testo_stop_ripetizioni, " Basta ");
  EXPECT_EQ(texts.testo_ripetizione_bloccata, "Questa chiamata è già fallita: cambia strada.");
  // A "limiti" that is not an object is ignored as a whole.
  EXPECT_EQ(read_limits(J(R"({"limiti":[1]})")).max_iterazioni, 8);
}

// The expected string shows the form: keys sorted at every depth, including objects inside arrays,
// no blanks between tokens, and non-ASCII text kept as UTF-8 characters.
TEST(LoopPartsTest, CanonicalJsonIgnoresMemberOrder) {
  EXPECT_EQ(canonical_json(J(R"({"b":{"z":1,"a":[{"y":2,"x":null}]},"a":"é"})")),
            R"({"a":"é","b":{"a":[{"x":null,"y":2}],"z":1}})");
  // Two objects that differ only in member order must give byte-equal strings.
  EXPECT_EQ(canonical_json(J(R"({"q":"x","n":1})")), canonical_json(J(R"({"n":1,"q":"x"})")));
  EXPECT_EQ(canonical_json(J("[1.5,true,\"s\"]")), "[1.5,true,\"s\"]");
  EXPECT_EQ(canonical_json(J("{}")), "{}");
}

// read_steps makes one StepRecord per entry of "esiti". An entry that lacks id, tool or args takes
// them from a matching call.
TEST(LoopPartsTest, StepRecordsFallBackOnTheCalls) {
  std::vector<ToolCall> calls = {{"c1", "cerca", J(R"({"q":1})")},
                                 {"c2", "leggi", J(R"({"id":2})")}};
  Json result = J(R"({"esiti":[
      {"risultato":{"n":3}},
      {"id":"c1","risultato":null,"args":null,"fine":{}},
      {"id":"altro","tool":"t","risultato":"testo","args":[1],"fuori":{"url":"x"},"fine":{"url":"u"}},
      {"risultato":5,"fuori":"no"}]})");
  std::vector<StepRecord> steps = read_steps(result, calls);
  ASSERT_EQ(steps.size(), 4u);

  EXPECT_EQ(steps[0].id, "c1");  // by position
  EXPECT_EQ(steps[0].tool, "cerca");
  // A non-string result is stored as its compact JSON text.
  EXPECT_EQ(steps[0].result, R"({"n":3})");
  EXPECT_EQ(dump_compact(*steps[0].args), R"({"q":1})");
  EXPECT_FALSE(steps[0].fine);

  // This entry names "c1" although it sits where "c2" does, and its null args are filled from c1,
  // so an explicit id picks the call. A null result becomes an empty string.
  EXPECT_EQ(steps[1].id, "c1");
  EXPECT_EQ(steps[1].result, "");
  EXPECT_EQ(dump_compact(*steps[1].args), R"({"q":1})");  // null args fall back
  EXPECT_FALSE(steps[1].fine);                            // an empty fine is none

  // The unknown id "altro" matches no call, so the entry's own tool and args are used. A string
  // result is kept without JSON quotes.
  EXPECT_EQ(steps[2].tool, "t");
  EXPECT_EQ(steps[2].result, "testo");
  EXPECT_EQ(dump_compact(*steps[2].args), "[1]");
  ASSERT_TRUE(steps[2].fuori);
  EXPECT_EQ(dump_compact(*steps[2].fine), R"({"url":"u"})");

  // The fourth entry has no id and no call at its position, so id, tool and args stay empty. The
  // string "no" under "fuori" is not kept.
  EXPECT_EQ(steps[3].id, "");  // beyond the calls
  EXPECT_EQ(steps[3].tool, "");
  EXPECT_EQ(steps[3].result, "5");
  EXPECT_FALSE(steps[3].args);
  EXPECT_FALSE(steps[3].fuori);

  // An "esiti" that is not an array, or a result that is not an object, gives no records.
  EXPECT_TRUE(read_steps(J(R"({"esiti":{}})"), calls).empty());
  EXPECT_TRUE(read_steps(J("null"), calls).empty());
  EXPECT_EQ(
      dump_compact(call_records(calls)),
      R"([{"args":{"q":1},"id":"c1","tool":"cerca"},{"args":{"id":2},"id":"c2","tool":"leggi"}])");
}

// A result counts as failed only when its text is a JSON object whose "error" member is neither
// null nor an empty string. false, 0 and {} still count as failures.
TEST(LoopPartsTest, FailedResults) {
  struct Case {
    const char* result;
    bool failed;
  } cases[] = {
      {R"({"error":"non trovato"})", true},
      {R"({"error":false})", true},
      {R"({"error":0})", true},
      {R"({"error":{}})", true},
      {R"({"error":""})", false},
      {R"({"error":null})", false},
      {R"({"ok":1})", false},
      {R"(["error"])", false},
      {R"(error: nope)", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_failed_result(c.result), c.failed) << c.result;
}

// closing_result keeps "url" only as a string and "magic_link_id" only as an integer, so 7.0 is
// dropped. It adds the token count under "tokens" and drops every other member.
TEST(LoopPartsTest, ClosingResult) {
  EXPECT_EQ(dump_compact(closing_result(J(R"({"url":"https://x/y","magic_link_id":7})"), 40)),
            R"({"magic_link_id":7,"tokens":40,"url":"https://x/y"})");
  EXPECT_EQ(dump_compact(closing_result(J(R"({"url":5,"magic_link_id":7.0,"altro":1})"), 0)),
            R"({"tokens":0})");
}

}  // namespace
}  // namespace quillon
