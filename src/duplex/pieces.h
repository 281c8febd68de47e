// Cutting a spoken answer into sentences and the sentences into pieces of growing size, so that
// the first piece is short and its speech is ready early.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// Sentences end at a line feed (which is dropped) and after ".", "!" or "?" when that mark ends
// the text or a blank follows it. Each sentence is trimmed; blank ones are dropped.
std::vector<std::string> split_sentences(std::string_view text);

// Pieces of 1, then up to 2, then up to 4 sentences, joined with a blank. A sentence joins a
// piece only while the two lengths together stay under 600 bytes; a longer sentence stands
// alone and is never cut.
std::vector<std::string> group_pieces(const std::vector<std::string>& sentences);

}  // namespace quillon
