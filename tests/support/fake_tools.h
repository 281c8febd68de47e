// FakeTools: a folder of stand-in system tools that is the whole PATH while the object lives.
// Each installed tool is a copy of programs/fake_tool.cpp under the tool's name: every call is
// recorded as one line (the name, then each argument in brackets) and answered from
// answer(): a tool with no answer for a word says nothing and exits 0.
//
//   FakeTools tools;
//   tools.install("sc.exe");
//   tools.answer("sc.exe", "create", 0, "[SC] CreateService OK");
//   ... run the code under test ...
//   tools.calls();  // {"sc.exe [create] [quillon-executor] ..."}
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/env.h"

namespace quillon::testing {

class FakeTools {
 public:
  FakeTools();
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Puts the tool `name` on PATH (on Windows with ".exe" added when the name has no
  // extension, as PATHEXT would find it).
  void install(const std::string& name);
  // What `name` answers when its first argument (without a leading "/") is `word`.
  void answer(const std::string& name, const std::string& word, int code,
              const std::string& out = "", const std::string& err = "");
  std::vector<std::string> calls() const;

 private:
  std::string dir_;
  std::unique_ptr<ScopedEnv> path_, tool_dir_;
};

// An exit code as the parent sees it: the whole number on Windows, its low byte on POSIX.
int exit_code_as_seen(int code);

}  // namespace quillon::testing
