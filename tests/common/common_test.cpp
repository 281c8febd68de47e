/*
 * Checks the shared helpers: JSON parsing, compact output and the int64 range test, lossy UTF-8
 * repair, trimming and number parsing, Base64, version-4 UUIDs, UTC timestamps, and the log sink.
 * Each test calls the helpers directly, without any process or server. The log test replaces the
 * global sink and sets it back to nullptr at the end, so later tests are not affected.
 */
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"

namespace quillon {
namespace {

// Only JSON integers between -2^63 and 2^63 - 1 fit. Floats such as 7.0 or 1e3, strings, booleans
// and 2^63 do not.
TEST(Json, Int64FitRejectsFloatsAndOutOfRange) {
  struct Case {
    const char* text;
    bool fits;
  } cases[] = {
      {"7", true},           {"-5", true},
      {"7.0", false},        {"1e3", false},
      {"\"7\"", false},      {"9223372036854775807", true},
      {"-9223372036854775808", true}, {"9223372036854775808", false},
      {"18446744073709551616", false}, {"true", false},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(is_int64(*v), c.fits) << c.text;
  }
}

// Keys come out in byte order, so "B" comes before the lowercase keys. Invalid UTF-8 in a value is
// replaced instead of breaking the output.
TEST(Json, CompactDumpKeepsByteOrderAndReplacesBadUtf8) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = std::string("x\xff") + "y";
  j["B"] = nullptr;
  EXPECT_EQ(dump_compact(j), "{\"B\":null,\"a\":\"x\xEF\xBF\xBDy\",\"b\":1}");
}

TEST(Json, ParseErrorIsAValue) {
  auto r = parse_json("{nope");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

// Each maximal ill-formed subpart becomes one replacement sequence. A truncated
// lead-plus-continuation pair is one subpart. Surrogate, overlong and out-of-range lead bytes
// can't start a valid sequence, so each of their bytes is replaced on its own.
TEST(Text, Utf8LossyMaximalSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xC3\xA8", "\xC3\xA8"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // truncated three-byte sequence: one replacement for the maximal subpart
      {"\xE2\x82" "a", "\xEF\xBF\xBD" "a"},
      // surrogate (ED A0 80): each byte is its own subpart
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // overlong
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // four-byte sequence cut at the end
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(Text, TrimParseAndWords) {
  EXPECT_EQ(trim(" \t a b \n"), "a b");
  // Trimming also removes non-ASCII whitespace at either end.
  EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(parse_u64("+42"), 42u);
  // The full uint64 range is accepted, and one more overflows to nullopt. A leading '+' is
  // allowed, but a sign of '-', a fraction and an empty string are not.
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_u64("-1"), std::nullopt);
  EXPECT_EQ(parse_u64("1.5"), std::nullopt);
  EXPECT_EQ(parse_u64(""), std::nullopt);
  EXPECT_EQ(split_words("  1 \n 2\t3 "), (std::vector<std::string>{"1", "2", "3"}));
  // first_chars counts characters, not bytes: two characters here are four bytes.
  EXPECT_EQ(first_chars("\xC3\xA8\xC3\xA8x", 2), "\xC3\xA8\xC3\xA8");
}

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // These bytes encode to the standard alphabet's two symbol characters, '+' and '/'.
  EXPECT_EQ(base64_encode(std::string("\xFB\xFF\xBF", 3)), "+/+/");
}

TEST(Uuid, Version4FormAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = new_uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    // Position 14 holds the version digit, and position 19 holds the variant, which must be one of
    // 8, 9, a or b. Only lowercase hex is allowed.
    EXPECT_EQ(u[14], '4');
    EXPECT_TRUE(u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
    for (char c : u) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Log, TimestampFormAndEpochFloor) {
  using namespace std::chrono;
  EXPECT_EQ(utc_timestamp(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00Z");
  // Times before the epoch are clamped to the epoch.
  EXPECT_EQ(utc_timestamp(system_clock::time_point(seconds(-100))), "1970-01-01T00:00:00Z");
  // 951782400 is midnight of the leap day, and 3661 seconds is 1 h 1 min 1 s.
  EXPECT_EQ(utc_timestamp(system_clock::time_point(seconds(951782400 + 3661))),
            "2000-02-29T01:01:01Z");
  // 2^31 seconds, one past the signed 32-bit limit, still formats correctly.
  EXPECT_EQ(utc_timestamp(system_clock::time_point(seconds(2147483648))),
            "2038-01-19T03:14:08Z");
}

TEST(Log, LinesStayWholeAcrossThreads) {
  std::vector<std::string> lines;
  // The sink lambda appends without locking, so a whole line per call relies on log_line
  // serializing calls to the sink.
  set_log_sink([&](const std::string& line) { lines.push_back(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log_line("thread " + std::to_string(t) + " line");
    });
  for (auto& th : threads) th.join();
  set_log_sink(nullptr);
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    // Each line is a 20-character timestamp, a space, the 13 characters of "thread N line", and a
    // newline.
    ASSERT_EQ(l.size(), 20 + 1 + 13 + 1);
    EXPECT_EQ(l[20], ' ');
    EXPECT_EQ(l.back(), '\n');
  }
}

}  // namespace
}  // namespace quillon
