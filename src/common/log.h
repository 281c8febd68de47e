// Time texts and console lines: utc_timestamp and log_line.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace quillon {

// YYYY-MM-DDTHH:MM:SSZ for the given instant (whole seconds); before 1970, the epoch.
std::string utc_timestamp(std::chrono::system_clock::time_point when);
std::string utc_timestamp();

// "<timestamp> <message>\n" on standard output as one write, then a flush. Lines from many
// threads never mix.
void log_line(std::string_view message);

// Writes text to standard output whole, under the same lock as log_line (plain lines of
// the person-facing commands).
void print_out(std::string_view text);

// Tests: while set, log_line hands each complete line (with its line feed) to the sink
// instead of standard output. Pass nullptr to restore.
void set_log_sink(std::function<void(const std::string&)> sink);

}  // namespace quillon
