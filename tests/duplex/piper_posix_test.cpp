/*
 * Tests synthesize against a fake Piper program. The checks cover which model file it is given,
 * that the text reaches its input, that audio comes back as base64, and that its temporary output
 * file in TMPDIR is gone on success and on failure. They also cover the console lines written when
 * it cannot run. PiperTest points TMPDIR at a fresh folder and creates a voices folder holding
 * paola.onnx and riccardo.onnx before each test. settings() combines the fake program, the
 * riccardo fallback and that folder.
 */
#include "duplex/piper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "support/env.h"
#include "support/fake_piper.h"
#include "support/log_capture.h"
#include "support/paths.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::FakePiper;
using testing::make_fake_piper;
using testing::make_temp_dir;

// Decodes standard base64, used only for the wave check below. Each character adds 6 bits and a
// byte is emitted once 8 are gathered, so four characters give 24 bits and three bytes; padding
// stops the loop.
std::string decode_base64(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<unsigned>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      // count is the number of bits left below the byte just completed, so shifting by it brings
      // that byte's eight bits to the bottom.
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// Writes a few bytes so that the model path exists; the tests below show that a missing fallback
// file is reported.
void touch(const std::string& path) {
  std::ofstream(path) << "voice";
}

// Piper output files left in a folder.
std::vector<std::string> outputs_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("quillon-piper-")) names.push_back(name);
  }
  return names;
}

// Each test gets its own temporary folder (so that Piper's output files can be watched) and
// the console lines written meanwhile.
class PiperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = make_temp_dir();
    // Keeps TMPDIR at tmp_ while the fixture lives, so synthesize's output files land where
    // outputs_in can look for them.
    tmpdir_ = std::make_unique<testing::ScopedEnv>("TMPDIR", tmp_);
    voices_ = make_temp_dir();
    touch(voices_ + "/paola.onnx");
    touch(voices_ + "/riccardo.onnx");
  }
  PiperSettings settings(const FakePiper& piper) const {
    return {piper.program, voices_ + "/riccardo.onnx", voices_};
  }
  std::vector<std::string> lines() const { return log_.lines(); }

  std::string tmp_, voices_;
  std::unique_ptr<testing::ScopedEnv> tmpdir_;
  testing::LogCapture log_;
};

TEST_F(PiperTest, SpeaksTheTextIntoATemporaryFileAndRemovesIt) {
  FakePiper piper = make_fake_piper(0);
  std::optional<std::string> audio = synthesize(settings(piper), "Ciao, è così.", "paola");
  ASSERT_TRUE(audio);
  EXPECT_EQ(*audio, base64_encode(testing::kFakeWav));
  EXPECT_EQ(piper.last_input(), "Ciao, è così.");

  // Piper must get exactly --model with the chosen file and --output_file with a path in TMPDIR.
  std::vector<std::string> args = piper.last_args();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "--model");
  EXPECT_EQ(args[1], voices_ + "/paola.onnx");
  EXPECT_EQ(args[2], "--output_file");
  fs::path output = args[3];
  EXPECT_EQ(output.parent_path(), fs::path(tmp_));
  std::string name = output.filename().string();
  EXPECT_TRUE(name.starts_with("quillon-piper-") && name.ends_with(".wav")) << name;
  // The part between prefix and .wav is 36 characters long; the next test checks that two calls
  // get different names.
  EXPECT_EQ(name.size(), std::string("quillon-piper-.wav").size() + 36) << name;

  // No quillon-piper- file may remain once the audio is read, and a success writes no console
  // line.
  EXPECT_TRUE(outputs_in(tmp_).empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(PiperTest, EachCallHasItsOwnFile) {
  FakePiper piper = make_fake_piper(0);
  ASSERT_TRUE(synthesize(settings(piper), "uno", ""));
  std::string first = piper.last_args().at(3);
  ASSERT_TRUE(synthesize(settings(piper), "due", ""));
  EXPECT_NE(piper.last_args().at(3), first);
}

TEST_F(PiperTest, FailureStatusGivesNoAudioAndRemovesTheFile) {
  // Exit status 1 gives no audio after a single run. The log line embeds exit_status_text(1), and
  // the output file is still removed.
  FakePiper piper = make_fake_piper(1);
  EXPECT_FALSE(synthesize(settings(piper), "Ciao.", "paola"));
  EXPECT_EQ(piper.runs(), 1);
  EXPECT_EQ(lines(), std::vector<std::string>{"piper è uscito con exit code: 1: pezzo senza voce"});
  EXPECT_TRUE(outputs_in(tmp_).empty());
}

TEST_F(PiperTest, VoiceLookup) {
  struct Case {
    const char* voice;
    std::string model;
  };
  const std::string fallback = voices_ + "/riccardo.onnx";
  // The name is trimmed and a trailing .onnx is removed, even twice. An empty name, an unknown
  // one, any name with a slash or backslash, and a name of only dots all fall back to piper_voce.
  const Case cases[] = {
      {"paola", voices_ + "/paola.onnx"},
      {"paola.onnx", voices_ + "/paola.onnx"},
      {"  paola.onnx.onnx ", voices_ + "/paola.onnx"},
      {"", fallback},
      {"sconosciuta", fallback},
      // Names from the server never leave the voices folder.
      {"../paola", fallback},
      {"sub/paola", fallback},
      {"..\\paola", fallback},
      {"..", fallback},
      {".", fallback},
  };
  FakePiper piper = make_fake_piper(0);
  fs::create_directory(voices_ + "/sub");
  touch(voices_ + "/sub/paola.onnx");
  // What the rejected names would reach without the check.
  touch((fs::path(voices_).parent_path() / "paola.onnx").string());
  touch(voices_ + "/..\\paola.onnx");
  // With .onnx appended, "." would name ..onnx and ".." would name ...onnx, so both decoys exist.
  touch(voices_ + "/..onnx");
  touch(voices_ + "/...onnx");
  for (const auto& c : cases) {
    ASSERT_TRUE(synthesize(settings(piper), "x", c.voice)) << c.voice;
    EXPECT_EQ(piper.last_args().at(1), c.model) << c.voice;
  }
  EXPECT_TRUE(lines().empty());
}

TEST_F(PiperTest, NamedVoiceNeedsTheFolder) {
  FakePiper piper = make_fake_piper(0);
  PiperSettings s = settings(piper);
  // A blank voices folder turns off named voices, so even paola gets the fallback model.
  s.piper_voci = "  ";
  ASSERT_TRUE(synthesize(s, "x", "paola"));
  EXPECT_EQ(piper.last_args().at(1), s.piper_voce);
}

TEST_F(PiperTest, SilentOrLoggedWithoutAVoiceOrProgram) {
  FakePiper piper = make_fake_piper(0);
  struct Case {
    const char* name;
    PiperSettings settings;
    std::vector<std::string> lines;
  };
  const std::string missing = voices_ + "/manca.onnx";
  // A blank program or blank fallback makes synthesize fail without a log line. A fallback path
  // that does not exist is logged with that path.
  const Case cases[] = {
      {"blank program", {"  ", voices_ + "/riccardo.onnx", voices_}, {}},
      {"blank fallback voice", {piper.program, " ", voices_}, {}},
      {"missing fallback voice",
       {piper.program, missing, voices_},
       {"voce Piper non trovata: " + missing}},
  };
  for (const auto& c : cases) {
    log_.clear();
    EXPECT_FALSE(synthesize(c.settings, "x", "sconosciuta")) << c.name;
    EXPECT_EQ(lines(), c.lines) << c.name;
  }
  // None of the three cases may start the fake program.
  EXPECT_EQ(piper.runs(), 0);
}

TEST_F(PiperTest, ProgramThatCannotStart) {
  // A program path that does not exist. The log line names it and adds a reason after the prefix,
  // and no output file remains.
  PiperSettings s{voices_ + "/non-esiste", voices_ + "/riccardo.onnx", voices_};
  EXPECT_FALSE(synthesize(s, "x", "paola"));
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 1u);
  std::string prefix = "piper non parte (" + s.piper_bin + "): ";
  EXPECT_TRUE(got[0].starts_with(prefix) && got[0].size() > prefix.size()) << got[0];
  EXPECT_TRUE(outputs_in(tmp_).empty());
}

// Small statuses appear in decimal. A value with the top bit set, including -1, appears as eight
// lower-case hex digits of its unsigned 32-bit pattern.
TEST(ExitStatusText, DecimalOrHexadecimal) {
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(137), "exit code: 137");
  EXPECT_EQ(exit_status_text(static_cast<int>(0xC0000005u)), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(-1), "exit code: 0xffffffff");
}

TEST_F(PiperTest, RealSpeechIsAWaveFile) {
  // make_espeak_piper gives an empty path when espeak-ng is absent, and the test is then skipped.
  std::string espeak = testing::make_espeak_piper();
  if (espeak.empty()) GTEST_SKIP() << "espeak-ng is not installed";
  PiperSettings s{espeak, voices_ + "/riccardo.onnx", voices_};
  std::optional<std::string> audio = synthesize(s, "Buongiorno, come posso aiutarti?", "paola");
  ASSERT_TRUE(audio);
  std::string wav = decode_base64(*audio);
  // A WAV file starts with a 44-byte header holding RIFF at offset 0 and WAVE at offset 8, so more
  // than 44 bytes means some samples follow.
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  EXPECT_TRUE(outputs_in(tmp_).empty());
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace quillon
