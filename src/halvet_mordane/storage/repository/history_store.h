#pragma once

// The version-control history of the working tree joined with the index: recent changes, hotspots,
// branch differences and the files related to one.
//
// One of the stores behind `Repository` (storage/repository.h), which forwards to it by the same names;
// the defaults of the arguments are the façade's.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/models/component.h"
#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/models/file.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository/file_store.h"
#include "halvet_mordane/storage/repository/records.h"
#include "halvet_mordane/storage/repository/store_context.h"
#include "halvet_mordane/storage/repository/symbol_store.h"
#include "halvet_mordane/storage/result_records.h"

namespace halvet_mordane::storage {

class HistoryStore {
 public:
  HistoryStore(StoreContext& context, FileStore& files, SymbolStore& symbols)
      : context_(context), db(context.db.get()), files_(files), symbols_(symbols) {}

  // --- version-control history joined with the index (repository/history.cpp) ---
  // Paged results end with "total_count", "truncated", "has_more" and "offset"; the readable hint for
  // an agent is the tool handlers' to add.
  // Files changed in the window, most commits first, optionally with their main symbols, paged.
  nlohmann::ordered_json get_recent_changes(const std::filesystem::path& repo_root, std::string_view since,
                                            const std::optional<std::string>& branch, bool include_symbols,
                                            std::int64_t limit, std::int64_t offset, bool source_only);
  // Files (or, with `group_by` "component", components) ranked by commits in the window, with a risk
  // score.
  nlohmann::ordered_json get_hotspots(const std::filesystem::path& repo_root, std::string_view since,
                                      const std::optional<std::string>& branch, std::string_view group_by,
                                      std::int64_t limit, std::int64_t offset, bool source_only);
  // The files `head_branch` changes against `base_branch`, paged, or git's {"error"} unchanged. A base
  // absent or empty is the repository's default branch, a head absent or empty the current branch.
  // An unknown head's error names `head_argument`, the caller's name for the head.
  nlohmann::ordered_json get_branch_diff(const std::filesystem::path& repo_root,
                                         const std::optional<std::string>& base_branch,
                                         const std::optional<std::string>& head_branch, bool include_symbols,
                                         std::int64_t limit, std::int64_t offset, bool source_only,
                                         std::string_view head_argument);
  // Tests, tested sources, imports, configuration and companions of an indexed file, best first, at
  // most 20; {"error": "File not found: ...", "related": []} for a path the index does not hold.
  nlohmann::ordered_json get_related_files(std::string_view path,
                                           const std::optional<std::vector<std::string>>& relationship_types);

 private:
  StoreContext& context_;
  // The context's database, by the name the statements use.
  Database* const db;
  FileStore& files_;
  SymbolStore& symbols_;
};

}  // namespace halvet_mordane::storage
