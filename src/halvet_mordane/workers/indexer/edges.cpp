// Edge creation: each "call", "import" and "type" reference of a stored file becomes at most one
// edge from the innermost symbol that contains it to one chosen definition of the name; references
// that find no definition yet become pending references.

#include <algorithm>

#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

namespace {

std::int64_t span(const ContainedSymbol& symbol) {
  return symbol.end_line - symbol.start_line;
}

// What containment reads of the stored symbols of a file; one without an id is never a source.
std::vector<ContainedSymbol> contained(const std::vector<models::Symbol>& symbols) {
  std::vector<ContainedSymbol> kept;
  kept.reserve(symbols.size());
  for (const models::Symbol& symbol : symbols) {
    if (!symbol.id()) continue;
    kept.push_back(
        {*symbol.id(), symbol.start_line(), symbol.end_line(), symbol.kind() == models::SymbolKind::FILE});
  }
  return kept;
}

// The file's symbols, latest start first and then the narrowest, so that the first containing symbol
// met is already a good guess of the innermost one.
std::vector<ContainedSymbol> sorted_for_containment(std::vector<ContainedSymbol> symbols) {
  std::stable_sort(symbols.begin(), symbols.end(), [](const ContainedSymbol& a, const ContainedSymbol& b) {
    if (a.start_line != b.start_line) return a.start_line > b.start_line;
    return span(a) < span(b);
  });
  return symbols;
}

// The innermost (smallest-span) symbol whose lines contain `line`. The file symbol stands for the
// lines outside every other symbol, whatever lines it records, so it is never found here.
std::optional<std::int64_t> containing_symbol(const std::vector<ContainedSymbol>& sorted, std::int64_t line) {
  const ContainedSymbol* best = nullptr;
  for (const ContainedSymbol& symbol : sorted) {
    if (line < symbol.start_line || line > symbol.end_line || symbol.file_level) continue;
    if (best == nullptr || span(symbol) < span(*best)) best = &symbol;
  }
  if (best == nullptr) return std::nullopt;
  return best->id;
}

// The file-level symbol: the file's only symbol, or the source of its top-level code.
std::optional<std::int64_t> file_symbol(const std::vector<ContainedSymbol>& symbols) {
  for (const ContainedSymbol& symbol : symbols) {
    if (symbol.file_level) return symbol.id;
  }
  return std::nullopt;
}

// The snapshot's candidates of `names` as the choice of a target reads them.
TargetCache candidates_of(const std::vector<std::string>& names, const TargetSnapshot& snapshot) {
  TargetCache found;
  for (const std::string& name : names) {
    auto kept = snapshot.candidates.find(name);
    if (kept == snapshot.candidates.end()) continue;
    std::vector<models::Symbol>& candidates = found[name];
    candidates.reserve(kept->second.size());
    for (const SnapshotCandidate& candidate : kept->second) {
      candidates.emplace_back(candidate.id, candidate.file_id, std::string(), std::string(), std::string(),
                              candidate.start_line, candidate.end_line);
    }
  }
  return found;
}

// The file's own definition of a name, which shadows what the file imported under it.
std::optional<std::pair<models::Symbol, std::string_view>> own_definition(
    const std::vector<models::Symbol>& candidates, std::int64_t file_id) {
  for (const models::Symbol& candidate : candidates) {
    if (candidate.file_id() == file_id) return std::make_pair(candidate, models::EdgeResolution::LOCAL);
  }
  return std::nullopt;
}

}  // namespace

std::int64_t Indexer::_create_edges_from_references(const std::vector<engines::ReferenceInfo>& references,
                                                    const SymbolIdMap& source_symbols, std::int64_t file_id,
                                                    bool track_pending, const TargetSnapshot* snapshot) {
  return _store_edge_plan(_plan_edges(references, source_symbols, file_id, track_pending, snapshot));
}

std::int64_t Indexer::_store_edge_plan(const EdgePlan& plan) {
  if (!plan.edges.empty()) repository.insert_edges_batch(plan.edges);
  if (!plan.pending.empty()) repository.insert_pending_references_batch(plan.pending);
  return static_cast<std::int64_t>(plan.edges.size());
}

EdgePlan Indexer::_plan_edges(const std::vector<engines::ReferenceInfo>& references,
                              const SymbolIdMap& source_symbols, std::int64_t file_id, bool track_pending,
                              const TargetSnapshot* snapshot) {
  _note_planned_file(file_id);
  EdgePlan plan;
  std::vector<models::Edge>& edges_to_insert = plan.edges;
  std::vector<storage::PendingReference>& pending_refs = plan.pending;
  std::vector<ContainedSymbol> own_symbols;
  if (snapshot != nullptr) {
    if (auto found = snapshot->symbols_by_file.find(file_id); found != snapshot->symbols_by_file.end())
      own_symbols = found->second;
  } else {
    own_symbols = contained(repository.get_symbols_by_file(file_id));
  }
  const std::vector<ContainedSymbol> file_symbols_sorted = sorted_for_containment(std::move(own_symbols));

  // Every distinct name is collected before any reference is resolved: the import evidence reads the
  // candidates of the imported names.
  std::vector<std::string> names;
  std::unordered_set<std::string_view> seen;
  for (const engines::ReferenceInfo& reference : references) {
    if (reference.kind != engines::IMPORT_MODULE_KIND && seen.insert(reference.name).second) {
      names.push_back(reference.name);
    }
  }
  TargetCache fetched_targets;
  FilesById fetched_files;
  const TargetCache* target_cache = &fetched_targets;
  const FilesById* files_by_id = &fetched_files;
  if (snapshot != nullptr) {
    fetched_targets = candidates_of(names, *snapshot);
    files_by_id = &snapshot->files_by_id;
  } else {
    fetched_targets = _search_candidates_for(names);
    std::vector<std::int64_t> candidate_file_ids;
    for (auto& [name, candidates] : fetched_targets) {
      std::erase_if(candidates, [](const models::Symbol& symbol) { return !symbol.id(); });
      for (const models::Symbol& symbol : candidates) candidate_file_ids.push_back(symbol.file_id());
    }
    std::sort(candidate_file_ids.begin(), candidate_file_ids.end());
    candidate_file_ids.erase(std::unique(candidate_file_ids.begin(), candidate_file_ids.end()),
                             candidate_file_ids.end());
    fetched_files = repository.get_files_by_ids(candidate_file_ids);
    for (auto& [name, candidates] : fetched_targets) {
      std::erase_if(candidates, [&](const models::Symbol& symbol) {
        auto file = fetched_files.find(symbol.file_id());
        return file == fetched_files.end() || !indexer_detail::is_code_language(file->second.language());
      });
    }
  }

  std::optional<models::File> source_file;
  if (auto cached = files_by_id->find(file_id); cached != files_by_id->end()) {
    source_file = cached->second;
  } else {
    source_file = repository.get_file_by_id(file_id);
  }
  const bool source_is_test = source_file && utils::is_test_path(source_file->path());
  const std::string source_path = source_file ? source_file->path() : std::string();
  // A name brought in from a package outside the repository is that package's, never a same-named
  // definition here; nor does its import say which file of the repository the file imports.
  const ImportEvidence import_evidence = _import_evidence(
      references, *target_cache, *files_by_id, source_path, snapshot ? snapshot->modules.get() : nullptr,
      snapshot ? snapshot->go_packages.get() : nullptr);
  const std::unordered_set<std::string> outside =
      indexer_detail::outside_names(references, *target_cache, *files_by_id, import_evidence.definite);
  std::vector<engines::ReferenceInfo> evidence;
  if (!outside.empty()) {
    for (const engines::ReferenceInfo& reference : references) {
      if (!outside.contains(reference.name)) evidence.push_back(reference);
    }
  }
  const std::unordered_set<std::int64_t> imported_file_ids = _imported_file_ids(
      outside.empty() ? references : evidence, *target_cache, source_path,
      snapshot ? snapshot->modules.get() : nullptr, snapshot ? snapshot->go_packages.get() : nullptr);

  // A reference outside every symbol has no symbol of its own to start from. An import stands for
  // the whole file, so it is carried by the file's first symbol; a call or a type use is credited to
  // the file-level symbol, which a file with such references is stored with, never to an unrelated
  // symbol.
  const std::optional<std::int64_t> import_carrier =
      source_symbols.empty() ? std::nullopt : std::optional(source_symbols.begin()->second);
  const std::optional<std::int64_t> file_level =
      source_symbols.empty() ? std::nullopt : file_symbol(file_symbols_sorted);

  for (const engines::ReferenceInfo& reference : references) {
    if (reference.kind == engines::IMPORT_MODULE_KIND) continue;
    std::optional<std::int64_t> source = containing_symbol(file_symbols_sorted, reference.line);
    if (!source) source = reference.kind == models::EdgeKind::IMPORT ? import_carrier : file_level;
    if (!source) continue;

    static const std::vector<models::Symbol> no_candidates;
    auto cached = target_cache->find(reference.name);
    const std::vector<models::Symbol>& candidates =
        cached == target_cache->end() ? no_candidates : cached->second;
    const auto by_evidence =
        indexer_detail::choice_by_evidence(import_evidence, reference, candidates, file_id);
    // Called through a package from outside: its definition is not here, and never will be.
    if (by_evidence && !*by_evidence) continue;
    std::optional<std::pair<models::Symbol, std::string_view>> chosen;
    if (by_evidence) {
      chosen = *by_evidence;
    } else if (!candidates.empty() && !outside.contains(reference.name)) {
      chosen =
          _resolve_reference_target(candidates, file_id, source_is_test, imported_file_ids, *files_by_id);
    } else if (!candidates.empty()) {
      chosen = own_definition(candidates, file_id);
    }
    if (!chosen) {
      if (track_pending)
        pending_refs.push_back({file_id, *source, reference.name, reference.line, reference.kind});
      continue;
    }
    // A recursive call is no edge: a symbol never points at itself.
    if (*chosen->first.id() == *source) continue;
    edges_to_insert.emplace_back(std::nullopt, *source, *chosen->first.id(), reference.kind,
                                 std::string(chosen->second));
  }

  return plan;
}

}  // namespace halvet_mordane::workers
