/*
 * Tests the two steps that turn text into pieces. split_sentences cuts after a run of ., ? or !
 * followed by whitespace, and at line feeds; it trims each result and drops blank ones.
 * group_pieces joins consecutive sentences with one space into pieces that hold 1, 2, 4 sentences
 * in turn, but never lets a join reach the size limit. Each table case traces one rule with
 * concrete input.
 */
#include "duplex/pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon {
namespace {

using Texts = std::vector<std::string>;

struct SplitCase {
  const char* name;
  std::string text;
  Texts sentences;
};

TEST(SplitSentences, Cases) {
  // A mark counts only when whitespace or the end follows it: 3.50 and a.b.c stay whole, and a run
  // such as !!! or ?! ends one sentence once. Multi-byte letters next to a mark do not disturb the
  // cut.
  const SplitCase cases[] = {
      {"marks followed by a blank", "Ciao. Come stai? Bene!", {"Ciao.", "Come stai?", "Bene!"}},
      {"decimal point", "Costa 3.50 euro. Poi basta.", {"Costa 3.50 euro.", "Poi basta."}},
      {"mark without a blank after", "Vedi a.b.c e poi", {"Vedi a.b.c e poi"}},
      {"line feed after a mark", "Primo.\nSecondo", {"Primo.", "Secondo"}},
      {"line feed without a mark", "riga uno\nriga due", {"riga uno", "riga due"}},
      {"three marks end once", "Evviva!!! Davvero", {"Evviva!!!", "Davvero"}},
      {"marks inside a run do not split", "Cosa?! No", {"Cosa?!", "No"}},
      {"blank lines and padding dropped", "\n\n  Uno.  \n \r\n\tDue?", {"Uno.", "Due?"}},
      {"empty", "", {}},
      {"blank only", "  \n \n ", {}},
      {"multi-byte text", "Perché? Già è così. Più", {"Perché?", "Già è così.", "Più"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_sentences(c.text), c.sentences) << c.name;
  }
}

// Builds "Frase 1." to "Frase N." so that only the number of sentences matters when grouping.
Texts short_sentences(int count) {
  Texts out;
  for (int i = 1; i <= count; ++i) out.push_back("Frase " + std::to_string(i) + ".");
  return out;
}

struct GroupCase {
  const char* name;
  Texts sentences;
  Texts pieces;
};

TEST(GroupPieces, Cases) {
  const std::string long700 = "L" + std::string(698, 'o') + ".";
  const std::string half299(299, 'a');  // 299 + 300 = 599 joins; 300 + 300 = 600 does not
  const std::string half300(300, 'b');
  // In the fifth case "x" is a piece of one. The next piece, wanting two, takes half299 and the
  // 300 c's. The two 300-byte b runs stay apart although a piece of four would allow them. A
  // 700-byte sentence is never joined, and the sentences after it still group with each other.
  const GroupCase cases[] = {
      {"growing sizes",
       split_sentences("Ciao. Come stai? Bene! Ti spiego. Primo punto. Secondo punto."),
       {"Ciao.", "Come stai? Bene!", "Ti spiego. Primo punto. Secondo punto."}},
      {"nine sentences give 1, 2, 4, 2",
       short_sentences(9),
       {"Frase 1.", "Frase 2. Frase 3.", "Frase 4. Frase 5. Frase 6. Frase 7.",
        "Frase 8. Frase 9."}},
      {"a long sentence stands alone",
       {"Uno.", "Due.", long700, "Tre.", "Quattro."},
       {"Uno.", "Due.", long700, "Tre. Quattro."}},
      {"a long first sentence", {long700, "Dopo."}, {long700, "Dopo."}},
      {"joined only below 600 bytes",
       {"x", half299, std::string(300, 'c'), half300, half300},
       {"x", half299 + " " + std::string(300, 'c'), half300, half300}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(group_pieces(c.sentences), c.pieces) << c.name;
  }
}

}  // namespace
}  // namespace quillon
