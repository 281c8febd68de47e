// The HTTP client of one AI job towards its model service, and one exchange over it.
#pragma once

#include "ai/ai_settings.h"
#include "ai/model_reply.h"
#include "common/result.h"
#include "platform/http.h"

namespace quillon {

// Connect 20 s, read 180 s, write 60 s, no overall limit, the transport's default redirects.
// Built once per job and used for every request of that job.
class ModelClient {
 public:
  ModelClient();

  Result<HttpResponse> post(const std::string& url, const HttpHeaders& headers,
                            std::string body) const;

 private:
  HttpClient http_;
};

// One POST to the model and its reply. Never retries. The failure texts name the status,
// the transport's or the reader's description, and never hold the api_key.
Result<ModelReply> ask_model(const ModelClient& client, Dialect dialect, const AiSettings& settings,
                             const History& history);

}  // namespace quillon
