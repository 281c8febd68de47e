// FakePiper: a stand-in for the Piper text-to-speech program, for tests. A small shell script
// in a fresh folder that takes Piper's command line, reads the text from standard input,
// writes a tiny fixed WAV file to the path after "--output_file" and ends with the exit code
// chosen by the test. Every run is recorded in the folder.
//
//   FakePiper piper = make_fake_piper(0);
//   settings.piper_bin = piper.program;
//   ... synthesize ...
//   piper.runs();  piper.last_args();  piper.last_input();
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillon::testing {

// The bytes that the fake writes as its "WAV" file.
inline constexpr std::string_view kFakeWav = "RIFF\x0c\0\0\0WAVEfake";

struct FakePiper {
  std::string program;  // the script to start
  std::string dir;      // where it records its runs

  int runs() const;                            // how many times it was started
  std::vector<std::string> last_args() const;  // the arguments of the last run
  std::string last_input() const;              // the standard input of the last run
  std::vector<std::string> inputs() const;     // the standard input of every run, in order
};

FakePiper make_fake_piper(int exit_code);

// A Piper-compatible wrapper around espeak-ng (a real WAV from the text on standard input), or
// an empty text when espeak-ng is not installed.
std::string make_espeak_piper();

}  // namespace quillon::testing
