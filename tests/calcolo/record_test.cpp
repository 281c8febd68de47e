// The parent's formats without a child: request rules, cut_text and the record built from
// what a child wrote.
#include "calcolo/record.h"

#include <gtest/gtest.h>

#include "calcolo/sandbox.h"

namespace quillon {
namespace {

// cut_text keeps a text whose byte size fits the limit. Otherwise it keeps the longest prefix
// within the limit that ends on a character boundary, then appends the marker.
TEST(CutText, KeepsShortTextAndCutsLongTextAtACharacterBoundary) {
  EXPECT_EQ(cut_text("abc", 3), "abc");
  EXPECT_EQ(cut_text("", 0), "");
  EXPECT_EQ(cut_text("abcd", 3), "abc…[troncato]");
  // "è" is two bytes: a limit inside it keeps the text before it.
  EXPECT_EQ(cut_text("aèb", 2), "a…[troncato]");
  EXPECT_EQ(cut_text("aèb", 3), "aè…[troncato]");
  // A four-byte character straddling the limit.
  EXPECT_EQ(cut_text("x😀", 4), "x…[troncato]");
  // The marker is 13 bytes, so a cut text can exceed its limit by that much.
  EXPECT_EQ(std::string("…[troncato]").size(), 13u);
}

// Without a string code holding something besides blanks, nothing is launched. run_calculation
// then answers with an error record alone, without output or seconds.
TEST(ReadCalculationRequest, BlankOrMissingCodeStartsNothing) {
  EXPECT_FALSE(read_calculation_request(Json::object()));
  EXPECT_FALSE(read_calculation_request(Json{{"codice", " \t\n "}}));
  EXPECT_FALSE(read_calculation_request(Json{{"codice", 42}}));
  EXPECT_FALSE(read_calculation_request(Json::array()));
  EXPECT_EQ(run_calculation(Json{{"codice", "   "}}),
            (Json{{"errore", "nessun codice da eseguire"}}));
}

// Only a non-negative JSON integer is taken, and it is held between 1 and 120: 0 becomes 1, and
// 500 or even the largest unsigned 64-bit value becomes 120. Absent, negative, fractional,
// float-written, exponent-written, string and null values all give 15.
TEST(ReadCalculationRequest, TimeLimitRules) {
  struct Case {
    const char* secondi;  // JSON text, or nullptr for absent
    int64_t expected;
  };
  for (const Case& c : std::initializer_list<Case>{{nullptr, 15},
                                                   {"0", 1},
                                                   {"7", 7},
                                                   {"120", 120},
                                                   {"500", 120},
                                                   {"18446744073709551615", 120},
                                                   {"-3", 15},
                                                   {"2.5", 15},
                                                   {"10.0", 15},
                                                   {"1e1", 15},
                                                   {"\"10\"", 15},
                                                   {"null", 15}}) {
    Json request = {{"codice", "risultato = 1"}};
    if (c.secondi) request["secondi"] = Json::parse(c.secondi);
    auto launch = read_calculation_request(request);
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->seconds, c.expected) << (c.secondi ? c.secondi : "absent");
    // The time limit stays with the parent; the request passed to the child never carries
    // "secondi".
    EXPECT_FALSE(launch->sandbox_request.contains("secondi"));
  }
}

// The code is passed exactly as given, blanks included, since it is only tested for blankness. A
// memoria_mb of 0 is kept.
TEST(ReadCalculationRequest, SandboxRequestCarriesCodeDataAndMemory) {
  auto launch = read_calculation_request(
      Json{{"codice", " risultato = dati "}, {"dati", {1, "a"}}, {"memoria_mb", 0}});
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->sandbox_request,
            (Json{{"codice", " risultato = dati "}, {"dati", {1, "a"}}, {"memoria_mb", 0}}));

  // A memory value that is not a non-negative integer becomes 256, and missing data is sent as
  // null.
  for (const char* memory : {"-1", "64.0", "\"64\"", "true"}) {
    auto other =
        read_calculation_request(Json{{"codice", "x"}, {"memoria_mb", Json::parse(memory)}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->sandbox_request["memoria_mb"], 256) << memory;
    EXPECT_TRUE(other->sandbox_request["dati"].is_null());
  }
  auto huge = read_calculation_request(
      Json{{"codice", "x"}, {"memoria_mb", Json::parse("18446744073709551615")}});
  EXPECT_EQ(huge->sandbox_request["memoria_mb"], Json::parse("18446744073709551615"));
}

// Builds a captured child stream: its text, and whether it reached the stream cap.
Captured bytes(std::string text, bool truncated = false) {
  return {std::move(text), truncated};
}

// The arguments are the child's standard output, the reply it wrote on its error stream, and the
// run time. A string "stampato" in the reply comes first in "output", followed by the captured
// output, and the member itself is removed. Blanks around the reply are allowed.
TEST(RecordFromChild, FoldsThePrintedTextIntoOutput) {
  Json record =
      record_from_child(bytes("dopo"), bytes(" {\"risultato\":42,\"stampato\":\"prima \"}\n"), 1.5);
  EXPECT_EQ(record, (Json{{"risultato", 42}, {"output", "prima dopo"}, {"secondi", 1.5}}));

  record = record_from_child(bytes(""), bytes("{\"errore\":\"x\",\"stampato\":[1]}"), 0.25);
  // A non-string "stampato" is dropped, and output holds only the captured text.
  EXPECT_EQ(record, (Json{{"errore", "x"}, {"output", ""}, {"secondi", 0.25}}));
}

// When the error stream holds no JSON reply, blank text or text that is not valid UTF-8 gives the
// plain message. Any other text is shown after "terminato male: ", cut to 500 bytes.
TEST(RecordFromChild, ChildWithoutAReadableReply) {
  struct Case {
    Captured err;
    std::string errore;
  };
  std::string long_crash(600, 'z');
  // The flood fills the stream cap. With the truncated flag set, the reply is not parsed, and the
  // 15 bytes of JSON plus 485 bytes of y make up the 500 kept.
  std::string flood(kStreamCap, 'y');
  for (const Case& c : std::vector<Case>{
           {bytes(""), "il calcolo è terminato senza dire come è andata"},
           {bytes("  \n "), "il calcolo è terminato senza dire come è andata"},
           {bytes("\xff{}"), "il calcolo è terminato senza dire come è andata"},
           {bytes("Segmentation fault\n"), "il calcolo è terminato male: Segmentation fault"},
           {bytes(long_crash),
            "il calcolo è terminato male: " + std::string(500, 'z') + "…[troncato]"},
           // Past the cap even a JSON-looking beginning is not a reply.
           {bytes("{\"risultato\":1}" + flood, true),
            "il calcolo è terminato male: {\"risultato\":1}" + std::string(485, 'y') +
                "…[troncato]"},
       }) {
    Json record = record_from_child(bytes("o"), c.err, 2.0);
    EXPECT_EQ(record, (Json{{"errore", c.errore}, {"output", "o"}, {"secondi", 2.0}}));
  }
}

// A reply that parses but is not an object is returned unchanged, with no output or seconds added.
TEST(RecordFromChild, AReplyThatIsNoObjectIsReturnedAsItIs) {
  EXPECT_EQ(record_from_child(bytes("x"), bytes("[1,2]"), 1.0), Json::parse("[1,2]"));
  EXPECT_EQ(record_from_child(bytes("x"), bytes("7"), 1.0), Json(7));
}

TEST(RecordFromChild, OutputIsCutAndInvalidOutputIsDropped) {
  // 70000 bytes of two-byte characters: cut at 65536 bytes or just below, on a boundary.
  std::string accents;
  for (int i = 0; i < 35000; ++i) accents += "è";
  Json record = record_from_child(bytes(accents), bytes("{}"), 1.0);
  std::string output = record["output"];
  EXPECT_EQ(output, accents.substr(0, 65536) + "…[troncato]");

  // 65535 = 1 + 2 × 32767: the cut keeps the last whole character before the limit.
  std::string odd = "a" + accents;  // now the limit falls inside a character
  record = record_from_child(bytes(odd), bytes("{}"), 1.0);
  EXPECT_EQ(record["output"], odd.substr(0, 65535) + "…[troncato]");

  // Output that is not valid UTF-8 is dropped whole rather than cut.
  EXPECT_EQ(record_from_child(bytes("ok\xff"), bytes("{}"), 1.0)["output"], "");
  // A stream cut at the cap in the middle of a character is still text.
  EXPECT_EQ(record_from_child(bytes("ok\xc3", true), bytes("{}"), 1.0)["output"], "ok");
}

}  // namespace
}  // namespace quillon
