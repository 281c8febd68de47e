// The parts of service installation that run no tool: what the installed service starts, and
// how that command line is written into a systemd unit.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "main/service_fixture.h"
#include "main/service_systemd.h"
#include "main/service_tools.h"
#include "platform/system.h"

namespace quillon {
namespace {

using namespace service_testing;

// The relative "executor.toml" resolves against the working folder that ConfigFolder set. A
// relative name with no file behind it fails, and the message gives its absolute path.
TEST(StartTarget, RelativeConfigBecomesAbsoluteAndMustExist) {
  ConfigFolder folder;
  Result<StartTarget> target = locate_start_target(kRelativeConfig);
  ASSERT_TRUE(target.ok()) << target.error();
  EXPECT_EQ(start_command_line(*target),
            "\"" + executable_path().value() + "\" run --config \"" + folder.config() + "\"");

  Result<StartTarget> missing = locate_start_target({{"config", "altro.toml"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "il file di configurazione " +
                                 (fs::path(folder.dir()) / "altro.toml").string() +
                                 " non esiste: esegui prima `pair`");
}

TEST(SystemdExecStart, QuotesAndEscapesWhatSystemdWouldInterpret) {
  struct Case {
    std::string program, config, expected;
  };
  const Case cases[] = {
      {"/usr/bin/qe", "/etc/q/executor.toml",
       "\"/usr/bin/qe\" run --config \"/etc/q/executor.toml\""},
      {"/opt/a b/qe", "/home/x/50%$HOME/\"q\\\".toml",
       "\"/opt/a b/qe\" run --config \"/home/x/50%%$$HOME/\\\"q\\\\\\\".toml\""},
  };
  for (const auto& c : cases) {
    Result<std::string> got = systemd_exec_start({c.program, c.config});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
  // A newline in the config path is refused, not escaped, so the path cannot add a second line to
  // the unit. The error names control characters.
  Result<std::string> bad = systemd_exec_start({"/usr/bin/qe", "/tmp/a\nExecStartPre=/bin/x"});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("caratteri di controllo"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace quillon
