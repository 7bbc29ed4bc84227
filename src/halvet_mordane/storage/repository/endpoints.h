#pragma once

// The symbols of the index that look like entry points of a web or service API. The index stores no
// notion of an endpoint, so they are judged from a symbol's name, file path and signature; the tool
// layer pages and describes them, the page builder grounds its flow and API pages in them.
//
// Threading: what the repository allows (one connection per thread); blocks on SQL.

#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/models/symbol.h"

namespace halvet_mordane::storage {

class Repository;

// A symbol judged an endpoint, with the stored path of its file (none when the index has no path for
// the symbol).
struct EndpointSymbol {
  models::Symbol symbol;
  std::optional<std::string> file_path;
};

// Every endpoint among the candidates, in candidate order: the symbols whose names hold "Controller"
// in any letter case (at most 200), then the exported symbols outside non-API files (at most 300),
// a symbol met twice kept at its first place; both searches restricted to `kind` when it is given.
// Errors of the store reach the caller.
std::vector<EndpointSymbol> find_endpoint_symbols(Repository& repository,
                                                  const std::optional<std::string>& kind = std::nullopt);

// Whether a symbol looks like an entry point of a web or service API, by its name, file path and
// signature: never in a non-API or test file; then a "Controller" name or file, a function, class or
// method under an api/ directory, or a route marker in the signature.
bool is_api_endpoint(const models::Symbol& symbol, const std::optional<std::string>& file_path);

}  // namespace halvet_mordane::storage
