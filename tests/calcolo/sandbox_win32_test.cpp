// Windows offers no filter on system calls: the child refuses every calculation that it can
// read, and the parent reports that refusal as the calculation's error.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "calcolo/sandbox.h"
#include "platform/process.h"
#include "support/paths.h"

namespace quillon {
namespace {

const std::string kRefusal =
    "recinto non chiuso: su questo sistema non so chiudere il recinto: il calcolo si esegue solo "
    "dove posso vietare le chiamate di sistema (Linux)";

TEST(SandboxWindows, EveryCalculationIsRefused) {
  _putenv_s("QUILLON_SANDBOX_BIN", testing::executable_path().c_str());
  Json record = run_calculation(Json{{"codice", "risultato = 1"}});
  _putenv_s("QUILLON_SANDBOX_BIN", "");
  EXPECT_EQ(record["errore"], kRefusal) << record.dump();
  EXPECT_EQ(record["output"], "");
  EXPECT_TRUE(record["secondi"].is_number_float());

  ProcessOptions options;
  options.program = testing::executable_path();
  options.args = {"--calcolo-interno"};
  options.stdin_mode = StdinMode::kPipe;
  auto done = run_to_end(options, std::string("{\"codice\":\"risultato = 1\"}"), 1 << 16);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->exit_code, 1);
  EXPECT_EQ(done->err.bytes, "{\"errore\":\"" + kRefusal + "\"}");

  // A request that cannot be read is answered before the fence, as everywhere.
  done = run_to_end(options, std::string("{"), 1 << 16);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->exit_code, 1);
  EXPECT_EQ(done->err.bytes.rfind("{\"errore\":\"richiesta non valida: ", 0), 0u)
      << done->err.bytes;
}

}  // namespace
}  // namespace quillon
