/*
 * Checks status_probe on a POSIX host. The JSON must hold exactly eight fields: the hostname from
 * host_name(), os "linux", arch equal to uname's machine field, a UTC time stamp to the second,
 * disk "/", and unsigned free-bytes and uptime counts, with uptime above zero.
 */
#include "stato/status_probe.h"

#include <sys/utsname.h>

#include <regex>

#include <gtest/gtest.h>

#include "platform/host_name.h"

namespace quillon {
namespace {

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
