/*
 * Builds the params object that carries a job's identity to the worker methods.
 */
#include "rpc/job_identity.h"

namespace quillon {

Json JobIdentity::params() const {
  Json p = Json::object();
  p["job_id"] = job_id;
  p["lock_uuid"] = lock_uuid;
  p["model"] = model;
  p["token"] = token;
  p["worker_id"] = worker_id;
  return p;
}

}  // namespace quillon
