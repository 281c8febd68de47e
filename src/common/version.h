// The worker's version: the version text, the user agent, system_info and the stato snapshot.
#pragma once

namespace quillon {

inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kUserAgent = "quillon-executor/0.1.0";

}  // namespace quillon
