// The `wiki` tool of the standalone server.

#include "halvet_mordane/agentport.h"

namespace halvet_mordane::agentport {

Json Agentport::_handle_wiki(const Json& arguments) {
  (void)arguments;
  Json result = Json::object();
  result["error"] = "wiki is not available yet";
  return result;
}

}  // namespace halvet_mordane::agentport
