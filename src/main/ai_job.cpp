#include "main/job.h"

namespace quillon {

void run_ai_job(const Config&, const RpcClient&, const Job&) {}

}  // namespace quillon
