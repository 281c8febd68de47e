/*
 * Checks how a job's answer is sent to the server in pieces. deliver_piece makes one
 * "consegna-parziale" call and classifies the reply as delivered, overtaken or failed.
 * deliver_pieces splits the answer into growing pieces, decides from each reply whether to go on,
 * and logs refusals and overtaking. deliver_opener sends a short opening line only when audio is
 * on. Replies are queued on a fake server, and each test reads back the calls it recorded and the
 * captured log.
 */
#include "duplex/delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/log_capture.h"

namespace quillon {
namespace {

using testing::FakeServer;
using testing::LogCapture;
using testing::result_error;
using testing::rpc_error;
using testing::rpc_result;
using testing::ScriptedReply;

// In the params these become worker_id 3, token "segreto", job_id 7, the model, and lock_uuid
// "L-1".
const JobIdentity kJob{3, "segreto", 7, "quillon.ai_job", "L-1"};

// Fifteen short sentences: pieces of 1, 2, 4, 4 and 4 sentences.
std::string five_piece_answer() {
  std::string answer;
  // Each sentence ends with ". ", so the answer has a trailing space.
  for (int i = 1; i <= 15; ++i) answer += "Frase " + std::to_string(i) + ". ";
  return answer;
}

std::vector<std::string> texts(const FakeServer& server) {
  std::vector<std::string> out;
  for (const auto& call : server.calls("consegna-parziale")) {
    out.push_back(call.params.value("text", "<none>"));
  }
  return out;
}

class DeliveryTest : public ::testing::Test {
 protected:
  FakeServer server_;
  RpcClient client_{server_.url()};
  LogCapture log_;
  PiperSettings no_piper_;
};

// Params are compared in compact form, with keys in byte order. "audio_b64" is present only when
// audio is given.
TEST_F(DeliveryTest, PieceParams) {
  EXPECT_EQ(deliver_piece(client_, kJob, "Ciao.", std::nullopt).kind, Delivery::Kind::kDelivered);
  EXPECT_EQ(deliver_piece(client_, kJob, "Bene.", std::string("UklGRg==")).kind,
            Delivery::Kind::kDelivered);
  auto calls = server_.calls("consegna-parziale");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(dump_compact(calls[0].params),
            R"({"job_id":7,"lock_uuid":"L-1","model":"quillon.ai_job","text":"Ciao.",)"
            R"("token":"segreto","worker_id":3})");
  EXPECT_EQ(dump_compact(calls[1].params),
            R"({"audio_b64":"UklGRg==","job_id":7,"lock_uuid":"L-1","model":"quillon.ai_job",)"
            R"("text":"Bene.","token":"segreto","worker_id":3})");
}

// Only a boolean true for "superato" means overtaken. The string "true", null and an empty object
// all count as delivered. Failures are labelled by their source: an "error" in the result, 409 as
// a lost lock, an RPC error, 401, or a non-JSON HTTP reply whose body is quoted.
TEST_F(DeliveryTest, PieceResultClasses) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    Delivery::Kind kind;
    std::string error;
  };
  const Case cases[] = {
      {"empty result", rpc_result(Json::object()), Delivery::Kind::kDelivered, ""},
      {"null result", rpc_result(nullptr), Delivery::Kind::kDelivered, ""},
      {"not overtaken", rpc_result({{"superato", false}}), Delivery::Kind::kDelivered, ""},
      {"overtaken as text", rpc_result({{"superato", "true"}}), Delivery::Kind::kDelivered, ""},
      {"overtaken", rpc_result({{"superato", true}}), Delivery::Kind::kOvertaken, ""},
      {"error in the result", rpc_result({{"error", "occupato"}}), Delivery::Kind::kError,
       "errore remoto: occupato"},
      {"lock lost in the result", result_error("lock preso", 409), Delivery::Kind::kError,
       "lock perso: lock preso"},
      {"server error", rpc_error("guasto"), Delivery::Kind::kError, "errore remoto (200): guasto"},
      {"revoked token", result_error("token revocato", 401), Delivery::Kind::kError,
       "non autorizzato (401): token revocato"},
      {"bad gateway", testing::raw_reply(502, "<html>giù</html>"), Delivery::Kind::kError,
       "errore di rete: HTTP 502: <html>giù</html>"},
  };
  for (const auto& c : cases) {
    server_.script("consegna-parziale", c.reply);
    Delivery d = deliver_piece(client_, kJob, "x", std::nullopt);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.error, c.error) << c.name;
  }
  // deliver_piece logs nothing, not even for errors. Logging belongs to its callers.
  EXPECT_TRUE(log_.lines().empty());
}

// Six sentences become pieces of 1, 2 and then the remaining 3.
TEST_F(DeliveryTest, PiecesGrowAndAllGoOut) {
  DuplexSettings settings;
  EXPECT_TRUE(deliver_pieces(no_piper_, client_, kJob, settings,
                             "Ciao. Come stai? Bene! Ti spiego. Primo punto. Secondo punto."));
  EXPECT_EQ(texts(server_), (std::vector<std::string>{"Ciao.", "Come stai? Bene!",
                                                      "Ti spiego. Primo punto. Secondo punto."}));
  for (const auto& call : server_.calls()) EXPECT_FALSE(call.params.contains("audio_b64"));
  EXPECT_TRUE(log_.lines().empty());
}

// With pieces off, or when the answer is empty or only whitespace, nothing is sent and the result
// is false.
TEST_F(DeliveryTest, NothingToDeliver) {
  DuplexSettings off;
  off.pezzi = false;
  EXPECT_FALSE(deliver_pieces(no_piper_, client_, kJob, off, "Ciao. Bene."));
  EXPECT_FALSE(deliver_pieces(no_piper_, client_, kJob, DuplexSettings{}, ""));
  EXPECT_FALSE(deliver_pieces(no_piper_, client_, kJob, DuplexSettings{}, " \n\n  "));
  EXPECT_TRUE(server_.calls().empty());
}

// Once the scripted replies are used up, the server accepts each further call, so five sentences
// groups mean up to five calls. A refused first piece stops delivery and hands nothing over. A
// later refusal is logged and delivery goes on. Overtaking stops at once but still counts as
// handed over.
TEST(DeliverPieces, RefusalsAndOvertaking) {
  const ScriptedReply ok = rpc_result(Json::object());
  const ScriptedReply refused = rpc_result({{"error", "occupato"}});
  const ScriptedReply overtaken = rpc_result({{"superato", true}});
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;  // to pieces 1, 2, ...; the rest are taken
    size_t calls;
    bool handed_over;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"first piece refused",
       {refused},
       1,
       false,
       {"lavoro 7: pezzo 1 non consegnato (errore remoto: occupato)"}},
      {"second piece refused",
       {ok, refused},
       5,
       true,
       {"lavoro 7: pezzo 2 non consegnato (errore remoto: occupato)"}},
      {"overtaken at the third",
       {ok, ok, overtaken},
       3,
       true,
       {"lavoro 7: superato dopo 2 pezzi su 5, mi fermo"}},
      {"overtaken at the first",
       {overtaken},
       1,
       true,
       {"lavoro 7: superato dopo 0 pezzi su 5, mi fermo"}},
      {"overtaken after a refusal",
       {ok, refused, overtaken},
       3,
       true,
       {"lavoro 7: pezzo 2 non consegnato (errore remoto: occupato)",
        "lavoro 7: superato dopo 2 pezzi su 5, mi fermo"}},
      {"lock lost on the last",
       {ok, ok, ok, ok, result_error("scaduto", 409)},
       5,
       true,
       {"lavoro 7: pezzo 5 non consegnato (lock perso: scaduto)"}},
  };
  for (const auto& c : cases) {
    FakeServer server;
    for (const auto& reply : c.replies) server.script("consegna-parziale", reply);
    RpcClient client(server.url());
    LogCapture log;
    bool handed_over =
        deliver_pieces(PiperSettings{}, client, kJob, DuplexSettings{}, five_piece_answer());
    EXPECT_EQ(handed_over, c.handed_over) << c.name;
    EXPECT_EQ(server.calls().size(), c.calls) << c.name;
    EXPECT_EQ(log.lines(), c.lines) << c.name;
  }
}

// A piper program made only of spaces means no speech. Text goes out without audio, and nothing is
// logged.
TEST_F(DeliveryTest, AudioWithoutPiperSendsTextOnly) {
  DuplexSettings settings;
  settings.audio = true;
  settings.voce = "paola";
  PiperSettings blank{"  ", "/non/esiste.onnx", "/non/esiste"};
  EXPECT_TRUE(deliver_pieces(blank, client_, kJob, settings, "Uno. Due. Tre."));
  EXPECT_EQ(deliver_opener(blank, client_, kJob, settings), OpenerOutcome::kGoOn);
  ASSERT_EQ(server_.calls().size(), 3u);
  for (const auto& call : server_.calls()) EXPECT_FALSE(call.params.contains("audio_b64"));
  EXPECT_TRUE(log_.lines().empty());
}

// The job's own openers are used when there are any. An empty list falls back to one of
// default_openers().
TEST_F(DeliveryTest, OpenerFromTheJobOrTheDefaults) {
  DuplexSettings settings;
  settings.audio = true;
  settings.aperture = {"Eccomi"};
  EXPECT_EQ(deliver_opener(no_piper_, client_, kJob, settings), OpenerOutcome::kGoOn);
  settings.aperture.clear();
  EXPECT_EQ(deliver_opener(no_piper_, client_, kJob, settings), OpenerOutcome::kGoOn);
  std::vector<std::string> sent = texts(server_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "Eccomi");
  const auto& defaults = default_openers();
  EXPECT_NE(std::find(defaults.begin(), defaults.end(), sent[1]), defaults.end()) << sent[1];
}

// Overtaking on the opener is reported without a log line. A lost lock is only logged, and
// delivery goes on. With audio off, no call is made, so the count stays at 2.
TEST_F(DeliveryTest, OpenerAnswers) {
  DuplexSettings settings;
  settings.audio = true;
  server_.script("consegna-parziale", rpc_result({{"superato", true}}));
  EXPECT_EQ(deliver_opener(no_piper_, client_, kJob, settings), OpenerOutcome::kOvertaken);
  EXPECT_TRUE(log_.lines().empty());

  server_.script("consegna-parziale", result_error("lock preso", 409));
  EXPECT_EQ(deliver_opener(no_piper_, client_, kJob, settings), OpenerOutcome::kGoOn);
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"lavoro 7: apertura non consegnata (lock perso: lock preso)"});

  settings.audio = false;
  EXPECT_EQ(deliver_opener(no_piper_, client_, kJob, settings), OpenerOutcome::kGoOn);
  EXPECT_EQ(server_.calls().size(), 2u);
}

}  // namespace
}  // namespace quillon
