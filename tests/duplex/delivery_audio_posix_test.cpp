/*
 * Checks that delivering pieces and the opener with speech on sends each text together with the
 * audio a fake piper makes from it. A fake RPC server records every "consegna-parziale" call, and
 * the fake piper records each text it was asked to speak. A piper that fails leaves the text to go
 * out without audio and logs one line per piece. With audio off, piper never runs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/base64.h"
#include "duplex/delivery.h"
#include "support/fake_piper.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/paths.h"

namespace quillon {
namespace {

using testing::FakePiper;
using testing::FakeServer;
using testing::LogCapture;
using testing::make_fake_piper;

// The fields are the worker id, token, job id, model and lock id, as the params in delivery_test
// show.
const JobIdentity kJob{3, "segreto", 7, "quillon.ai_job", "L-1"};

// Creates a voice file named after the voice "paola" in a fresh directory, so that the voice can
// be found.
PiperSettings piper_with_voice(const FakePiper& piper) {
  std::string voices = testing::make_temp_dir();
  std::ofstream(voices + "/paola.onnx") << "voice";
  return {piper.program, "", voices};
}

DuplexSettings speaking() {
  DuplexSettings settings;
  settings.audio = true;
  settings.voce = "paola";
  return settings;
}

// Three calls are made: the opener, then the pieces "Uno." and "Due. Tre.", because pieces grow
// from one sentence to two. Each call's text must be exactly what piper spoke, and its audio must
// be the fake WAV in Base64.
TEST(DeliveryWithSpeech, EveryPieceCarriesItsAudio) {
  FakeServer server;
  RpcClient client(server.url());
  LogCapture log;
  FakePiper piper = make_fake_piper(0);
  PiperSettings settings = piper_with_voice(piper);

  EXPECT_EQ(deliver_opener(settings, client, kJob, speaking()), OpenerOutcome::kGoOn);
  EXPECT_TRUE(deliver_pieces(settings, client, kJob, speaking(), "Uno. Due. Tre."));

  auto calls = server.calls("consegna-parziale");
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::string> spoken = piper.inputs();
  ASSERT_EQ(spoken.size(), 3u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].params.value("audio_b64", ""), base64_encode(testing::kFakeWav));
    EXPECT_EQ(calls[i].params.value("text", ""), spoken[i]);
  }
  // The first spoken text is the opener, so the pieces start at index 1.
  EXPECT_EQ(spoken[1], "Uno.");
  EXPECT_EQ(spoken[2], "Due. Tre.");
  EXPECT_TRUE(log.lines().empty());
}

// A piper that exits with code 1 produces no audio. Each piece still goes out without "audio_b64",
// and one line is logged per piece.
TEST(DeliveryWithSpeech, FailedSpeechStillDeliversTheText) {
  FakeServer server;
  RpcClient client(server.url());
  LogCapture log;
  FakePiper piper = make_fake_piper(1);

  EXPECT_TRUE(deliver_pieces(piper_with_voice(piper), client, kJob, speaking(), "Uno. Due."));
  auto calls = server.calls("consegna-parziale");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_FALSE(call.params.contains("audio_b64"));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>(2, "piper è uscito con exit code: 1: pezzo senza voce"));
}

// With audio off, the opener sends nothing, so the two calls are the two pieces.
TEST(DeliveryWithSpeech, TextOnlyWhenAudioIsOff) {
  FakeServer server;
  RpcClient client(server.url());
  FakePiper piper = make_fake_piper(0);
  DuplexSettings settings = speaking();
  settings.audio = false;

  EXPECT_EQ(deliver_opener(piper_with_voice(piper), client, kJob, settings), OpenerOutcome::kGoOn);
  EXPECT_TRUE(deliver_pieces(piper_with_voice(piper), client, kJob, settings, "Uno. Due."));
  EXPECT_EQ(piper.runs(), 0);
  EXPECT_EQ(server.calls().size(), 2u);
}

}  // namespace
}  // namespace quillon
