// Candidate definitions of a referenced name, and the choice of one target among them: local, then
// imported, then the only one, else a deterministic guess labelled "ambiguous".

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <unordered_map>

#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/sqllike.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

namespace {

std::string code_language_list() {
  std::string list;
  for (std::string_view language : Indexer::CODE_LANGUAGES) {
    if (!list.empty()) list += ", ";
    list += fmt::format("'{}'", language);
  }
  return list;
}

// Ranked like the symbol search (exported first, then names outside test code) but over every code
// language: TSX files are code too, and filtering after the limit would let documentation and
// configuration keys crowd code definitions out of the places. The names of one file are looked up
// in one statement, each keeping its own best CANDIDATE_LIMIT rows. CROSS JOIN keeps the symbols
// outermost: reached through the name index they are a handful, while the planner would otherwise
// walk every file of a language and all of its symbols.
// Qualified names matching one of these are ranked below the others, in the search and in the snapshot.
constexpr std::array<std::string_view, 2> kTestNamePatterns = {"%test%", "%Test%"};

std::string candidate_sql(std::size_t names) {
  static const std::string languages = code_language_list();
  std::string placeholders;
  for (std::size_t i = 0; i < names; ++i) placeholders += i == 0 ? "?" : ", ?";
  return fmt::format(
      "SELECT id, file_id, name, kind, fqn, start_line, end_line, signature, is_export, docstring FROM ("
      "SELECT s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, s.end_line, s.signature, s.is_export, "
      "s.docstring, ROW_NUMBER() OVER (PARTITION BY s.name ORDER BY "
      "(CASE WHEN s.is_export = 1 THEN 20 ELSE 0 END + "
      "CASE WHEN s.fqn NOT LIKE '{}' AND s.fqn NOT LIKE '{}' THEN 10 ELSE 0 END) DESC, s.id ASC) AS "
      "place "
      "FROM symbols s CROSS JOIN files f ON s.file_id = f.id WHERE s.name IN ({}) AND f.language IN ({})) "
      "WHERE place <= ? ORDER BY name, place",
      kTestNamePatterns[0], kTestNamePatterns[1], placeholders, languages);
}

const models::File* file_of(const models::Symbol& symbol, const FilesById& files_by_id) {
  auto found = files_by_id.find(symbol.file_id());
  return found == files_by_id.end() ? nullptr : &found->second;
}

const models::Symbol& pick(const std::vector<const models::Symbol*>& candidates,
                           const FilesById& files_by_id) {
  auto key = [&](const models::Symbol* symbol) {
    const models::File* file = file_of(*symbol, files_by_id);
    std::string_view path = file ? std::string_view(file->path()) : std::string_view();
    return std::make_tuple(std::count(path.begin(), path.end(), '/'), path, symbol->id().value_or(0));
  };
  // min_element keeps the first of equal keys.
  auto best =
      std::min_element(candidates.begin(), candidates.end(),
                       [&](const models::Symbol* a, const models::Symbol* b) { return key(a) < key(b); });
  return **best;
}

// The candidate search's rank of a definition, by the search's own tests.
int candidate_rank(const models::Symbol& symbol) {
  bool says_test = false;
  for (std::string_view pattern : kTestNamePatterns)
    says_test = says_test || utils::sql_like(pattern, symbol.fqn());
  return (symbol.is_export() ? 20 : 0) + (says_test ? 0 : 10);
}

}  // namespace

TargetSnapshot Indexer::_load_target_snapshot() {
  TargetSnapshot snapshot;
  for (models::File& file : repository.get_all_files()) {
    if (file.id()) snapshot.files_by_id.emplace(*file.id(), std::move(file));
  }
  const std::vector<storage::Row> rows = repository.db->fetchall(
      "SELECT id, file_id, name, kind, fqn, start_line, end_line, is_export FROM symbols ORDER BY id");
  // Each definition's rank, worked out once rather than at every comparison of the sort.
  std::unordered_map<std::string, std::vector<std::pair<int, models::Symbol>>> ranked;
  for (const storage::Row& row : rows) {
    models::Symbol symbol(storage::as_int(row[0]), storage::as_int(row[1]), storage::as_text(row[2]),
                          storage::as_text(row[3]), storage::as_text(row[4]), storage::as_int(row[5]),
                          storage::as_int(row[6]), std::nullopt, storage::as_int(row[7]) == 1);
    // Containment reads ids, lines and kinds only: on a large index the names would double the
    // snapshot's memory.
    snapshot.symbols_by_file[symbol.file_id()].emplace_back(symbol.id(), symbol.file_id(), std::string(),
                                                            symbol.kind(), std::string(), symbol.start_line(),
                                                            symbol.end_line());
    auto file = snapshot.files_by_id.find(symbol.file_id());
    if (file != snapshot.files_by_id.end() && indexer_detail::is_code_language(file->second.language())) {
      const int rank = candidate_rank(symbol);
      ranked[symbol.name()].emplace_back(rank, std::move(symbol));
    }
  }
  for (auto& [name, entries] : ranked) {
    // Ids ascend already, so a stable sort by rank gives the search's order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<models::Symbol>& candidates = snapshot.candidates[name];
    const std::size_t kept = std::min(entries.size(), static_cast<std::size_t>(CANDIDATE_LIMIT));
    candidates.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) candidates.push_back(std::move(entries[i].second));
  }
  snapshot.modules = _module_index();
  return snapshot;
}

std::vector<models::Symbol> Indexer::_search_candidates(std::string_view name) {
  TargetCache found = _search_candidates_for({std::string(name)});
  return std::move(found[std::string(name)]);
}

TargetCache Indexer::_search_candidates_for(const std::vector<std::string>& names) {
  TargetCache found;
  for (const std::string& name : names) found.try_emplace(name);
  for (std::size_t start = 0; start < names.size(); start += storage::kMaxInListValues) {
    const std::size_t end = std::min(names.size(), start + storage::kMaxInListValues);
    storage::Params params(names.begin() + static_cast<std::ptrdiff_t>(start),
                           names.begin() + static_cast<std::ptrdiff_t>(end));
    params.emplace_back(CANDIDATE_LIMIT);
    for (const storage::Row& row : repository.db->fetchall(candidate_sql(end - start), params)) {
      models::Symbol symbol = models::Symbol::from_row(row.to_model_row());
      found[symbol.name()].push_back(std::move(symbol));
    }
  }
  return found;
}

std::optional<std::pair<models::Symbol, std::string_view>> Indexer::_resolve_reference_target(
    const std::vector<models::Symbol>& candidates, std::int64_t source_file_id, bool source_is_test,
    const std::unordered_set<std::int64_t>& imported_file_ids, const FilesById& files_by_id) {
  using models::EdgeResolution;
  if (candidates.empty()) return std::nullopt;
  auto in_test_code = [&](const models::Symbol& symbol) {
    const models::File* file = file_of(symbol, files_by_id);
    return file != nullptr && utils::is_test_path(file->path());
  };

  // Production code never binds to a definition in test code unless it imports that file.
  std::vector<const models::Symbol*> pool;
  for (const models::Symbol& candidate : candidates) {
    if (source_is_test || imported_file_ids.contains(candidate.file_id()) || !in_test_code(candidate)) {
      pool.push_back(&candidate);
    }
  }
  if (pool.empty()) return std::nullopt;

  for (const models::Symbol* candidate : pool) {
    if (candidate->file_id() == source_file_id) return std::make_pair(*candidate, EdgeResolution::LOCAL);
  }
  std::vector<const models::Symbol*> imported;
  for (const models::Symbol* candidate : pool) {
    if (imported_file_ids.contains(candidate->file_id())) imported.push_back(candidate);
  }
  if (imported.size() == 1) return std::make_pair(*imported.front(), EdgeResolution::IMPORT);
  if (imported.size() > 1) return std::make_pair(pick(imported, files_by_id), EdgeResolution::AMBIGUOUS);
  if (pool.size() == 1) return std::make_pair(*pool.front(), EdgeResolution::UNIQUE);
  return std::make_pair(pick(pool, files_by_id), EdgeResolution::AMBIGUOUS);
}

const models::Symbol& Indexer::_deterministic_pick(const std::vector<models::Symbol>& candidates,
                                                   const FilesById& files_by_id) {
  std::vector<const models::Symbol*> pointers;
  pointers.reserve(candidates.size());
  for (const models::Symbol& candidate : candidates) pointers.push_back(&candidate);
  return pick(pointers, files_by_id);
}

}  // namespace halvet_mordane::workers
