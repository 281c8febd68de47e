// Helpers for the tests that run calculations in the real sandbox child: the built worker
// program started with "--calcolo-interno".
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "calcolo/sandbox.h"
#include "common/json.h"
#include "support/env.h"
#include "support/paths.h"

namespace quillon::testing {

// Points the parent at the built worker program for the whole test.
class SandboxTest : public ::testing::Test {
 protected:
  ScopedEnv sandbox_{"QUILLON_SANDBOX_BIN", executable_path()};

  // The calculation record of `codice`, with further request members from `request`.
  static Json calc(const std::string& codice, Json request = Json::object()) {
    request["codice"] = codice;
    return run_calculation(request);
  }

  // The `risultato` of a calculation that must end well.
  static Json value_of(const std::string& codice, Json request = Json::object()) {
    Json record = calc(codice, std::move(request));
    EXPECT_FALSE(record.contains("errore")) << record.dump();
    return record.value("risultato", Json());
  }
};

}  // namespace quillon::testing
