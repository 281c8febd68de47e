#include "duplex/pieces.h"

#include <algorithm>

#include "common/text.h"

namespace quillon {

namespace {

constexpr size_t kPieceLimit = 600;  // bytes of UTF-8
constexpr size_t kLargestPiece = 4;  // sentences

void end_sentence(std::string& current, std::vector<std::string>& sentences) {
  std::string_view trimmed = trim(current);
  if (!trimmed.empty()) sentences.emplace_back(trimmed);
  current.clear();
}

}  // namespace

// Works on bytes: the marks, the blank and the line feed are ASCII, and no byte of a multi-byte
// UTF-8 sequence can be mistaken for one of them.
std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> sentences;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      end_sentence(current, sentences);
      continue;
    }
    current += c;
    bool mark = c == '.' || c == '!' || c == '?';
    if (mark && (i + 1 == text.size() || text[i + 1] == ' ')) end_sentence(current, sentences);
  }
  end_sentence(current, sentences);
  return sentences;
}

std::vector<std::string> group_pieces(const std::vector<std::string>& sentences) {
  std::vector<std::string> pieces;
  size_t size = 1;
  size_t next = 0;
  while (next < sentences.size()) {
    std::string piece = sentences[next++];
    size_t taken = 1;
    while (taken < size && next < sentences.size() &&
           piece.size() + sentences[next].size() < kPieceLimit) {
      piece += ' ';
      piece += sentences[next++];
      ++taken;
    }
    pieces.push_back(std::move(piece));
    size = std::min(size * 2, kLargestPiece);
  }
  return pieces;
}

}  // namespace quillon
