// Symbols by meaning. Until the search lands, every query answers as one that finds nothing.

#include "halvet_mordane/actiondesk.h"

namespace halvet_mordane::actiondesk {

Json handle_search_semantic(storage::Repository&, std::string_view query,
                            const std::optional<std::vector<double>>&, engines::EmbeddingEngine*,
                            std::int64_t, const engines::DecisionClient*) {
  Json result = Json::object();
  result["action"] = "semantic";
  result["query"] = query;
  result["results"] = Json::array();
  result["total"] = 0;
  return result;
}

}  // namespace halvet_mordane::actiondesk
