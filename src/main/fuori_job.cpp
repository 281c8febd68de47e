#include "main/job.h"

namespace quillon {

void run_fuori_job(const Config&, const RpcClient&, const Job&) {}

}  // namespace quillon
