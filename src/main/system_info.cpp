/*
 * Builds the JSON description of this machine from the configuration and host queries; "capacita"
 * always holds the single fixed entry "fuori".
 */
#include "main/system_info.h"

#include <string>

#include "common/version.h"
#include "platform/host_name.h"
#include "platform/os.h"

namespace quillon {

Json system_info(const Config& config, uint64_t load) {
  Json info = Json::object();
  info["actions"] = action_names(config);
  info["capacita"] = Json::array({"fuori"});
  info["carico"] = load;
  info["concurrency"] = config.concurrency;
  info["hostname"] = host_name();
  info["kinds"] = effective_kinds(config);
  info["sistema"] = std::string(os_family());
  info["version"] = kVersion;
  return info;
}

}  // namespace quillon
