/*
 * Formats UTC instants and writes console lines. One process-wide mutex serializes log_line,
 * print_out and changes to the test sink, so lines never interleave. The mutex and the sink are
 * function-local statics, created on first use. utc_timestamp splits seconds into whole days and a
 * time of day, and civil_from_days turns the days into a calendar date.
 */
#include "common/log.h"

#include <cstdio>
#include <mutex>

namespace quillon {

namespace {

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> s;
  return s;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Counts days from 0000-03-01 so that the leap day falls at the end of each year; an era is 400
  // years of 146097 days.
  z += 719468;
  // Rounds the era down for negative day counts, so dates before year 0 land in the right era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0 is March); the lines below map 10 and 11 to January and
  // February of the following year.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // Instants before the epoch clamp to 1970-01-01T00:00:00Z, which also keeps days and rest
  // non-negative for the division below.
  if (secs < 0) secs = 0;
  // For example, 90061 seconds gives day 1 and 3661 seconds, printed as 1970-01-02T01:01:01Z.
  int64_t days = secs / 86400, rest = secs % 86400;
  int64_t year;
  unsigned month, day;
  civil_from_days(days, &year, &month, &day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ",
                static_cast<long long>(year), month, day, static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return buf;
}

std::string utc_timestamp() { return utc_timestamp(std::chrono::system_clock::now()); }

void log_line(std::string_view message) {
  // The whole line is built before the lock is taken, so only the write happens under the mutex.
  std::string line = utc_timestamp();
  line += ' ';
  line.append(message);
  line += '\n';
  std::lock_guard<std::mutex> lock(console_mutex());
  // The sink is read under the same lock that set_log_sink takes, so it cannot change mid-call.
  if (sink()) {
    sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void print_out(std::string_view text) {
  std::lock_guard<std::mutex> lock(console_mutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void set_log_sink(std::function<void(const std::string&)> s) {
  std::lock_guard<std::mutex> lock(console_mutex());
  sink() = std::move(s);
}

}  // namespace quillon
