/*
 * Tests parse_duplex_settings: only a JSON object gives settings, and absent members take
 * defaults. aperture keeps only non-blank strings, trimmed, while voce is kept as given. audio and
 * pezzi change only for real JSON booleans. The last test also pins the list that default_openers
 * returns.
 */
#include "duplex/duplex_settings.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(DuplexSettings, OnlyAnObjectGivesSettings) {
  // Every non-object value, including a string, an array and a number, must give an empty optional
  // rather than default settings.
  for (const char* text : {"null", "true", "\"audio\"", "[]", "3"}) {
    EXPECT_FALSE(parse_duplex_settings(Json::parse(text))) << text;
  }
  auto defaults = parse_duplex_settings(Json::object());
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->aperture.empty());
  EXPECT_EQ(defaults->voce, "");
  EXPECT_FALSE(defaults->audio);
  // pezzi defaults to true while audio defaults to false, so the cases below show which way a
  // wrong type falls for each.
  EXPECT_TRUE(defaults->pezzi);
}

TEST(DuplexSettings, Members) {
  auto s = parse_duplex_settings(Json::parse(
      R"({"aperture": ["  Ecco ", "", "   ", 7, null, "Bene"], "voce": " paola ",
          "audio": true, "pezzi": false, "altro": 1})"));
  ASSERT_TRUE(s);
  // Trimming is per entry: "  Ecco " becomes "Ecco", while "", "   ", 7 and null are dropped, and
  // the unknown member altro is ignored.
  EXPECT_EQ(s->aperture, (std::vector<std::string>{"Ecco", "Bene"}));
  // Unlike the aperture entries, voce keeps its surrounding blanks.
  EXPECT_EQ(s->voce, " paola ");
  EXPECT_TRUE(s->audio);
  EXPECT_FALSE(s->pezzi);
}

TEST(DuplexSettings, OnlyExactBooleansCount) {
  struct Case {
    const char* json;
    bool audio;
    bool pezzi;
  };
  // Strings, numbers and null are not booleans, so each of the first three rows leaves audio false
  // and pezzi true.
  const Case cases[] = {
      {R"({"audio": "true", "pezzi": "false"})", false, true},
      {R"({"audio": 1, "pezzi": 0})", false, true},
      {R"({"audio": false, "pezzi": null})", false, true},
      {R"({"audio": true, "pezzi": true})", true, true},
  };
  for (const auto& c : cases) {
    auto s = parse_duplex_settings(Json::parse(c.json));
    ASSERT_TRUE(s) << c.json;
    EXPECT_EQ(s->audio, c.audio) << c.json;
    EXPECT_EQ(s->pezzi, c.pezzi) << c.json;
  }
}

TEST(DuplexSettings, AperturaOfAnotherTypeOrAllBlankMeansNone) {
  // A plain string is not an array. An array with nothing left after dropping blanks and
  // non-strings also gives an empty list, not default_openers.
  for (const char* text : {R"({"aperture": "Allora"})", R"({"aperture": [" ", 3, ""]})"}) {
    auto s = parse_duplex_settings(Json::parse(text));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->aperture.empty()) << text;
  }
  EXPECT_EQ(default_openers(),
            (std::vector<std::string>{"Allora", "Dunque", "Vediamo", "Un attimo", "Certo"}));
}

}  // namespace
}  // namespace quillon
