#include "main/job.h"

namespace quillon {

void run_calcolo_job(const Config&, const RpcClient&, const Job&) {}

}  // namespace quillon
