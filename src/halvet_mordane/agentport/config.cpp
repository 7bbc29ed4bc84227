// The `config` tool of the standalone server.

#include "halvet_mordane/agentport.h"

namespace halvet_mordane::agentport {

Json Agentport::_handle_config(const Json& arguments) {
  (void)arguments;
  Json result = Json::object();
  result["error"] = "config is not available yet";
  return result;
}

}  // namespace halvet_mordane::agentport
