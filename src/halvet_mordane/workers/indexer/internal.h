#pragma once

// Helpers shared by the files of the indexer; not part of its interface.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "halvet_mordane/engines/treesitter.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/indexer.h"

namespace halvet_mordane::workers {

struct EdgePlan {
  std::vector<models::Edge> edges;
  std::vector<storage::PendingReference> pending;
};

}  // namespace halvet_mordane::workers

namespace halvet_mordane::workers::indexer_detail {

journalkit::Logger& logger();

// Every "\" of `path` as "/".
std::string forward_slashes(std::string_view path);

// The integer an environment variable holds, read as Python's int() reads it (white space, a sign
// and digit underscores allowed); a value beyond 64 bits saturates. Nothing when the variable is
// unset, empty or not an integer.
std::optional<std::int64_t> env_integer(std::string_view name);

// Modification time of the path in seconds since the epoch, following a final link or not;
// throws utils::OSError.
double modification_time(const std::filesystem::path& path, bool follow_links);

// The path relative to `root`, compared lexically by whole components after "." and ".." are folded;
// nothing when it does not lie strictly below the root.
std::optional<std::filesystem::path> lexically_below(const std::filesystem::path& path,
                                                     const std::filesystem::path& root);

bool is_code_language(std::string_view language);

// Whether a call or a type use lies on a line outside every symbol: top-level code, such as the
// callbacks of a test suite, decorators and statements of a module. Imports are not counted: they
// stand for the whole file and are carried by its first symbol.
bool has_top_level_uses(const std::vector<models::Symbol>& symbols,
                        const std::vector<engines::ReferenceInfo>& references);

// The integer in `column` of a row that may be missing; none, or NULL (a MAX over no rows), is 0.
std::int64_t integer_or_zero(const std::optional<storage::Row>& row, std::size_t column = 0);

// "read_error: reason" -> ("read_error", "reason"); a text without a prefix is its own type.
std::pair<std::string, std::string> split_error(const std::string& error);

// The names a file imports only from modules that none of the names' definitions in the
// repository lies in: packages from outside, such as the standard library or a dependency, whose
// names are never a same-named definition here.
// `definite`: the module paths that tell by themselves whether they are the repository's.
std::unordered_set<std::string> outside_names(const std::vector<engines::ReferenceInfo>& references,
                                              const TargetCache& target_lookup, const FilesById& files_by_id,
                                              const std::unordered_map<std::string, bool>& definite);

// What the imports of a file say of one of its references beyond the files it imports: nothing; a
// definition reached through the module the reference's qualifier or its import names ("import"),
// unless the file defines the name itself ("local"); or, inner nothing, that a package from outside
// the repository defines it and nothing here is its target.
std::optional<std::optional<std::pair<models::Symbol, std::string_view>>> choice_by_evidence(
    const ImportEvidence& evidence, const engines::ReferenceInfo& reference,
    const std::vector<models::Symbol>& candidates, std::int64_t file_id);

// The candidate search's rank of a definition: exported first, then names outside test code.
std::int8_t candidate_rank(bool is_export, std::string_view fqn);

// What a file held before it was emptied for its new content: its symbols, and the edges other files
// had into them, which go back once the new symbols are stored.
struct ReplacedFile {
  std::int64_t file_id = 0;
  std::vector<models::Symbol> symbols;
  std::vector<storage::IncomingEdge> incoming;
};

// Empties a stored file for its new content: its own symbols, edges and pending references go, and
// what the edges other files have into it need is returned for `Indexer::_restore_incoming_edges`.
ReplacedFile clear_file_for_reindex(storage::Repository& repository, std::int64_t file_id);

}  // namespace halvet_mordane::workers::indexer_detail
