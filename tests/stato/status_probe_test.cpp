#include "stato/status_probe.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/paths.h"

namespace quillon {
namespace {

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

// Puts a fake "powershell.exe" first on PATH for the life of the fixture.
class FakePowerShell : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir();
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // The fake records its arguments one per line in args.txt, then runs `body`.
  void install(const std::string& body) {
    std::string exe = dir_ + "/powershell.exe";
    std::ofstream(exe) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir_
                       << "/args.txt'\n"
                       << body << "\n";
    ::chmod(exe.c_str(), 0755);
  }
  std::string recorded_args() {
    std::ifstream in(dir_ + "/args.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_, old_path_;
};

TEST_F(FakePowerShell, RunsTheScriptAndReadsItsOutput) {
  install("echo 'ignored' >&2; printf '1000 20 30\\r\\n'; exit 1");
  std::optional<DiskAndUptime> got = powershell_probe();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->disk_free_bytes, 1000u);
  EXPECT_EQ(got->uptime_s, 20u);

  std::string script =
      "$d=(Get-PSDrive C).Free; $u=[int64]((Get-Date)-(Get-CimInstance "
      "Win32_OperatingSystem).LastBootUpTime).TotalSeconds; Write-Output \"$d $u\"";
  EXPECT_EQ(script.size(), 137u);
  EXPECT_EQ(recorded_args(), "-NoProfile\n-NonInteractive\n-Command\n" + script + "\n");
}

TEST_F(FakePowerShell, BadOutputOrNoPowerShellGivesNothing) {
  install("echo 'Get-PSDrive : error'");
  EXPECT_FALSE(powershell_probe().has_value());
  ::setenv("PATH", testing::make_temp_dir().c_str(), 1);
  EXPECT_FALSE(powershell_probe().has_value());
}

TEST(StatusProbe, DescribesThisMachine) {
  Json s = status_probe();
  struct utsname names;
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(s["hostname"], host_name());
  EXPECT_FALSE(host_name().empty());
  EXPECT_EQ(s["os"], "linux");
  EXPECT_EQ(s["arch"], names.machine);
  EXPECT_EQ(s["executor_version"], "0.1.0");
  EXPECT_TRUE(std::regex_match(s["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(s["disk"], "/");
  ASSERT_TRUE(s.contains("disk_free_bytes") && s.contains("uptime_s"));
  EXPECT_TRUE(s["disk_free_bytes"].is_number_unsigned());
  EXPECT_TRUE(s["uptime_s"].is_number_unsigned());
  EXPECT_GT(s["uptime_s"].get<uint64_t>(), 0u);
  EXPECT_EQ(s.size(), 8u);
}

}  // namespace
}  // namespace quillon
