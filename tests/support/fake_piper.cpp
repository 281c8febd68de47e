/*
 * Builds and reads FakePiper. make_fake_piper writes a sh script into a new temp folder. Each run
 * of the script stores its stdin as input.N, rewrites args with one argument per line, and copies
 * the fixed wav to the --output_file path when one was given. The reader methods rebuild the run
 * history from those files. make_espeak_piper instead wraps a real speech program that must be
 * installed.
 */
#include "support/fake_piper.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/paths.h"
#include "support/text_files.h"

namespace quillon::testing {

namespace {

std::string write_script(const std::string& dir, const std::string& text) {
  std::string path = dir + "/piper";
  write_text(path, text);
  std::error_code ec;
  // Sets owner rwx and group r-x so the script can run through its shebang. A failure here is
  // ignored through ec.
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec,
                               ec);
  return path;
}

}  // namespace

int FakePiper::runs() const {
  int count = 0;
  while (std::filesystem::exists(dir + "/input." + std::to_string(count + 1))) ++count;
  return count;
}

std::vector<std::string> FakePiper::last_args() const {
  std::vector<std::string> args;
  // The args file holds only the most recent run, because each run overwrites it.
  std::istringstream lines(read_text(dir + "/args"));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  return args;
}

std::string FakePiper::last_input() const {
  int count = runs();
  // Returns empty when the script never ran.
  return count == 0 ? "" : read_text(dir + "/input." + std::to_string(count));
}

std::vector<std::string> FakePiper::inputs() const {
  std::vector<std::string> all;
  for (int i = 1, n = runs(); i <= n; ++i)
    all.push_back(read_text(dir + "/input." + std::to_string(i)));
  return all;
}

FakePiper make_fake_piper(int exit_code) {
  FakePiper piper;
  piper.dir = make_temp_dir();
  // The wav bytes are stored in the folder once; every run copies them with cp.
  write_text(piper.dir + "/wav", std::string(kFakeWav));
  // The folder is embedded between single quotes. The script picks the first free input number,
  // and writes args before the shift loop empties "$@". cat saves stdin only after the arguments
  // are parsed.
  std::string script =
      "#!/bin/sh\n"
      "dir='" +
      piper.dir +
      "'\n"
      "n=1; while [ -e \"$dir/input.$n\" ]; do n=$((n+1)); done\n"
      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/args\"\n"
      "out=''\n"
      "while [ $# -gt 0 ]; do\n"
      "  if [ \"$1\" = --output_file ]; then out=\"$2\"; shift; fi\n"
      "  shift\n"
      "done\n"
      "cat > \"$dir/input.$n\"\n"
      "[ -n \"$out\" ] && cp \"$dir/wav\" \"$out\"\n"
      "exit " +
      std::to_string(exit_code) + "\n";
  piper.program = write_script(piper.dir, script);
  return piper;
}

std::string make_espeak_piper() {
  // Checks through the shell with command -v; a nonzero status means the program is absent, and an
  // empty path is returned.
  if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0) return "";
  std::string script =
      "#!/bin/sh\n"
      "out=''\n"
      "while [ $# -gt 0 ]; do\n"
      "  if [ \"$1\" = --output_file ]; then out=\"$2\"; shift; fi\n"
      "  shift\n"
      "done\n"
      "exec espeak-ng -v it --stdin -w \"$out\"\n";
  return write_script(make_temp_dir(), script);
}

}  // namespace quillon::testing
