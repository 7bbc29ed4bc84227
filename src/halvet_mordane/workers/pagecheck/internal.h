#pragma once

// Shared by the files of workers/pagecheck/ only.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/journalkit/journalkit.h"

namespace halvet_mordane::workers::pagecheck_detail {

using Json = nlohmann::ordered_json;

// The lint's one logger, "halvet_mordane.workers.pagecheck".
journalkit::Logger& logger();

// The member `key` of a page row, or null when the row lacks it (or is no map).
const Json& member(const Json& row, const char* key);
// A text value as itself, anything else in its printed form (5, 5.0, True, None).
std::string text_form(const Json& value);
// `key` of the row as text; "" when absent, null or empty.
std::string text_or_empty(const Json& row, const char* key);
// The elements of an array member; none for an absent, null or non-array value.
const std::vector<Json>& array_items(const Json& row, const char* key);

}  // namespace halvet_mordane::workers::pagecheck_detail
