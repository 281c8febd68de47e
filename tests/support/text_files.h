// Whole-file helpers for tests: write a file, read it back, list a folder.
#pragma once

#include <string>
#include <vector>

namespace quillon::testing {

// Writes `text` as the whole file (bytes as they are) and gives the path back.
std::string write_text(const std::string& path, const std::string& text);
// The whole file; empty when it cannot be read.
std::string read_text(const std::string& path);
// The names in a folder, sorted.
std::vector<std::string> files_in(const std::string& folder);

}  // namespace quillon::testing
