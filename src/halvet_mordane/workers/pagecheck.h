#pragma once

// Documentation lint of a branch's page set. The coverage definition here is shared with the page-set
// builder and the status report, which must never disagree about which files a page set documents.

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace halvet_mordane::workers {

// The source paths (backslashes as "/") that written pages document: the `source_files` of every
// stored page row except research notes (level "note") and plan skeleton rows (no `content_hash`).
std::set<std::string> documented_source_paths(const std::vector<nlohmann::ordered_json>& pages);

}  // namespace halvet_mordane::workers
