// The five members that open the params of every job-related worker method.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quillon {

struct JobIdentity {
  int64_t worker_id = 0;
  std::string token;
  int64_t job_id = 0;
  std::string model;
  std::string lock_uuid;

  // An object with the five members (in byte order, as every object).
  Json params() const;
};

}  // namespace quillon
