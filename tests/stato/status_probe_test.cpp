/*
 * Tests the disk-and-uptime probe. A table covers the parsing rules of parse_probe_output. Then
 * powershell_probe runs against a fake powershell.exe installed by FakeTools, which checks the
 * exact command line and shows that bad output or a missing program gives no value.
 */
#include "stato/status_probe.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/fake_tools.h"
#include "support/paths.h"

namespace quillon {
namespace {

// The table shows the rules. Parsing reads the first two whitespace-separated whole numbers,
// allowing leading spaces and '+', and ignores anything after them, so "  +7\t\n 8 9 extra" gives
// (7, 8). The full uint64 range is accepted. Overflow, a minus sign, a fraction, a non-digit byte
// or a missing second number give nullopt.
TEST(ParseProbeOutput, ReadsTwoWholeNumbers) {
  struct Case {
    const char* output;
    std::optional<std::pair<uint64_t, uint64_t>> expected;
  } cases[] = {
      {"123456789 4242\r\n", std::pair<uint64_t, uint64_t>{123456789, 4242}},
      {"  +7\t\n 8 9 extra", std::pair<uint64_t, uint64_t>{7, 8}},
      {"18446744073709551615 0", std::pair<uint64_t, uint64_t>{UINT64_MAX, 0}},
      {"18446744073709551616 0", std::nullopt},  // overflow
      {"123", std::nullopt},
      {"", std::nullopt},
      {"Get-PSDrive : Cannot find drive", std::nullopt},
      {"-5 10", std::nullopt},
      {"5 10.5", std::nullopt},
      {"5 \xff", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<DiskAndUptime> got = parse_probe_output(c.output);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.output;
    if (got) {
      EXPECT_EQ(got->disk_free_bytes, c.expected->first) << c.output;
      EXPECT_EQ(got->uptime_s, c.expected->second) << c.output;
    }
  }
}

// A fake "powershell.exe" alone on PATH.
class FakePowerShell : public ::testing::Test {
 protected:
  void SetUp() override { tools_.install("powershell.exe"); }

  // What the fake writes and how it ends.
  void answer(const std::string& out, const std::string& err, int exit_code) {
    tools_.answer("powershell.exe", "-NoProfile", exit_code, out, err);
  }

  testing::FakeTools tools_;
};

TEST_F(FakePowerShell, RunsTheScriptAndReadsItsOutput) {
  // Neither exit code 1 nor the stderr text stops the parsing; the third number on stdout is
  // ignored.
  answer("1000 20 30\r\n", "ignored\n", 1);
  std::optional<DiskAndUptime> got = powershell_probe();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->disk_free_bytes, 1000u);
  EXPECT_EQ(got->uptime_s, 20u);

  std::string script =
      "$d=(Get-PSDrive C).Free; $u=[int64]((Get-Date)-(Get-CimInstance "
      "Win32_OperatingSystem).LastBootUpTime).TotalSeconds; Write-Output \"$d $u\"";
  // Pins the script at 137 characters, so the expected argument below matches it byte for byte.
  EXPECT_EQ(script.size(), 137u);
  // FakeTools records each argument in brackets. The whole script is passed as a single argument
  // after -Command.
  EXPECT_EQ(tools_.calls(), std::vector<std::string>{"powershell.exe [-NoProfile] "
                                                     "[-NonInteractive] [-Command] [" +
                                                     script + "]"});
}

TEST_F(FakePowerShell, BadOutputOrNoPowerShellGivesNothing) {
  answer("Get-PSDrive : error\n", "", 0);
  EXPECT_FALSE(powershell_probe().has_value());
  // PATH now names only an empty folder, so powershell.exe cannot be found; ScopedEnv restores
  // PATH when the test ends.
  testing::ScopedEnv empty_path("PATH", testing::make_temp_dir());
  EXPECT_FALSE(powershell_probe().has_value());
}

}  // namespace
}  // namespace quillon
