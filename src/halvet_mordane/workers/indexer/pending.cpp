// The pending-reference pass: after the files of a pass are stored and planned, the references of the
// other files that a change can reach are made again as a rebuild would make them; each reference
// that then resolves is an edge, the others stay pending.
//
// A reference is bound by the candidates of its name and by what its file imports, which only the
// file's own parse tells (a module path never becomes a row), so a file whose binding may differ is
// planned again from its parse, by the function the full pass plans with. Which files those are
// follows from what the pass noted: names whose definitions changed, new files, files that came or
// went and so moved module paths, and names that a changed file's imports passed on or pass on now.

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/background.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"
#include "halvet_mordane/workers/indexer/pending_pass.h"

namespace halvet_mordane::workers {

namespace {

constexpr std::size_t kNamesPerQuery = 900;
// Files parsed again at once: their parses are held until they are planned.
constexpr std::size_t kFilesPerSlice = 256;

// names[start, end), the names one statement asks about.
std::vector<std::string> slice_of(const std::vector<std::string>& names, std::size_t start, std::size_t end) {
  return {names.begin() + static_cast<std::ptrdiff_t>(start),
          names.begin() + static_cast<std::ptrdiff_t>(end)};
}

// The files a module path reaches differently in `after` than in `before`: what an import of theirs
// binds may change.
std::vector<std::int64_t> files_with_moved_module_paths(const ModuleIndex& before, const ModuleIndex& after) {
  std::set<std::int64_t> files;
  for (const auto& [key, file_id] : before) {
    auto now = after.find(key);
    if (now != after.end() && now->second == file_id) continue;
    files.insert(file_id);
    if (now != after.end()) files.insert(now->second);
  }
  for (const auto& [key, file_id] : after) {
    if (!before.contains(key)) files.insert(file_id);
  }
  return {files.begin(), files.end()};
}

// Every Go file, when a package directory came or went or a go.mod declares another module: an import
// of a package that had no file binds to nothing and leaves no row naming the package, and one of a
// package that went bound to files that are gone. Importers are not known without their parses, and
// such changes are few.
std::vector<std::int64_t> go_files_if_packages_moved(const GoPackages& before, const GoPackages& after) {
  auto same_directories = [](const GoPackages& a, const GoPackages& b) {
    if (a.files_by_dir.size() != b.files_by_dir.size()) return false;
    for (auto x = a.files_by_dir.begin(), y = b.files_by_dir.begin(); x != a.files_by_dir.end(); ++x, ++y) {
      if (x->first != y->first) return false;
    }
    return true;
  };
  if (same_directories(before, after) && before.modules == after.modules &&
      before.module_dirs == after.module_dirs)
    return {};
  std::vector<std::int64_t> files;
  for (const auto& [directory, ids] : after.files_by_dir) files.insert(files.end(), ids.begin(), ids.end());
  return files;
}

// Every Rust file, when the crates of the tree changed (one came, went or took another name): a path
// through a crate from outside binds to nothing and leaves no row naming what it reached, and a path
// through a crate that went bound into files that are gone. Such changes are few.
std::vector<std::int64_t> rust_files_if_crates_moved(storage::Repository& repository,
                                                     const ModuleIndex& before, const ModuleIndex& after) {
  auto crates = [](const ModuleIndex& modules) {
    std::map<std::string_view, std::int64_t> found;
    for (const auto& [key, file_id] : modules) {
      if (key.starts_with("::") && key.find('/') == std::string::npos) found.emplace(key, file_id);
    }
    return found;
  };
  if (crates(before) == crates(after)) return {};
  std::vector<std::int64_t> files;
  for (const models::File& file : repository.get_all_files()) {
    if (file.id() && file.path().ends_with(".rs")) files.push_back(*file.id());
  }
  return files;
}

// The files that import one of `names` by name, whose import may reach a definition of it that the
// candidates kept for the name leave out.
std::vector<std::int64_t> files_importing(storage::Repository& repository,
                                          const std::set<std::string>& names) {
  constexpr std::size_t kNamesPerStatement = 400;
  std::set<std::int64_t> files;
  const std::vector<std::string> list(names.begin(), names.end());
  for (std::size_t start = 0; start < list.size(); start += kNamesPerStatement) {
    const std::size_t end = std::min(list.size(), start + kNamesPerStatement);
    for (std::int64_t file_id : repository.files_importing_names(slice_of(list, start, end))) {
      files.insert(file_id);
    }
  }
  return {files.begin(), files.end()};
}

// Of `names`, those that name a type now or named one in a replaced or removed file: a call of a member
// of the type (`Repo::open()`, `Repo.open()`) is bound as firmly as the type itself, so it may bind
// differently once the type's definitions change, whatever happened to the member's.
std::unordered_set<std::uint32_t> type_owners(storage::Repository& repository,
                                              const std::set<std::string>& names,
                                              const std::set<std::string>& type_names_before) {
  std::unordered_set<std::uint32_t> owners;
  const std::vector<std::string> list(names.begin(), names.end());
  for (std::size_t start = 0; start < list.size(); start += kNamesPerQuery) {
    const std::size_t end = std::min(list.size(), start + kNamesPerQuery);
    for (const storage::NameKind& named : repository.kinds_of_names(slice_of(list, start, end))) {
      if (indexer_detail::is_type_like(named.kind)) owners.insert(indexer_detail::name_key(named.name));
    }
  }
  for (const std::string& name : type_names_before) {
    if (names.contains(name)) owners.insert(indexer_detail::name_key(name));
  }
  return owners;
}

// The files that call a member of one of `owners`.
std::vector<std::int64_t> files_calling_members_of(storage::Repository& repository,
                                                   const std::unordered_set<std::uint32_t>& owners) {
  std::set<std::int64_t> files;
  if (owners.empty()) return {};
  repository.for_each_call_target([&](const storage::CallTargetRow& call) {
    if (owners.contains(indexer_detail::owner_key(call.fqn()))) files.insert(call.file_id());
  });
  return {files.begin(), files.end()};
}

// The files that refer to one of `names` and may bind differently once the names' definitions change:
// every file with an edge to a definition of one of them or a pending reference naming one, but a file
// whose references to a name all bind to its own definition, which no other file's displaces.
std::vector<std::int64_t> files_open_to_changes_of(storage::Repository& repository,
                                                   const std::set<std::string>& names) {
  const std::vector<std::string> list(names.begin(), names.end());
  std::set<std::int64_t> files;
  for (std::size_t start = 0; start < list.size(); start += kNamesPerQuery) {
    const std::size_t end = std::min(list.size(), start + kNamesPerQuery);
    for (std::int64_t file_id : repository.files_open_to_names(slice_of(list, start, end))) {
      files.insert(file_id);
    }
  }
  return {files.begin(), files.end()};
}

}  // namespace

namespace indexer_detail {

namespace {

// Orders a file's definitions of one name as the candidate search and the deterministic pick order
// them within the file.
bool earlier_in_file(const models::Symbol* a, const models::Symbol* b) {
  return std::pair(a->start_line(), a->id().value_or(0)) < std::pair(b->start_line(), b->id().value_or(0));
}

}  // namespace

DefinitionsByName definitions_by_name(const std::vector<models::Symbol>& symbols) {
  DefinitionsByName definitions;
  for (const models::Symbol& symbol : symbols) {
    if (symbol.id()) definitions[symbol.name()].push_back(&symbol);
  }
  for (auto& [name, list] : definitions) std::sort(list.begin(), list.end(), earlier_in_file);
  return definitions;
}

std::unordered_set<std::int64_t> nested_ids(const std::vector<models::Symbol>& symbols) {
  std::vector<const models::Symbol*> by_id;
  for (const models::Symbol& symbol : symbols) {
    if (symbol.id()) by_id.push_back(&symbol);
  }
  std::sort(by_id.begin(), by_id.end(),
            [](const models::Symbol* a, const models::Symbol* b) { return *a->id() < *b->id(); });
  indexer_detail::ScopeTracker scopes;
  std::unordered_set<std::int64_t> nested;
  for (const models::Symbol* symbol : by_id) {
    if (scopes.enclosing(symbol->start_line(), symbol->end_line())) nested.insert(*symbol->id());
    scopes.add(symbol->kind(), symbol->start_line(), symbol->end_line());
  }
  return nested;
}

// Alike means as many definitions, alike in line order in all the choice reads of them beside their
// file: the search's rank, the type they sit under, whether they name a type, whether they lie in a
// function's body.
bool ranked_alike(const std::vector<const models::Symbol*>& before,
                  const std::unordered_set<std::int64_t>& nested_before,
                  const std::vector<const models::Symbol*>& after,
                  const std::unordered_set<std::int64_t>& nested_after) {
  if (before.size() != after.size()) return false;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const models::Symbol& old = *before[i];
    const models::Symbol& now = *after[i];
    if (indexer_detail::candidate_rank(old.is_export(), old.fqn()) !=
            indexer_detail::candidate_rank(now.is_export(), now.fqn()) ||
        indexer_detail::owner_key(old.fqn()) != indexer_detail::owner_key(now.fqn()) ||
        indexer_detail::is_type_like(old.kind()) != indexer_detail::is_type_like(now.kind()) ||
        nested_before.contains(*old.id()) != nested_after.contains(*now.id()))
      return false;
  }
  return true;
}

void restore_edges_into(storage::Repository& repository, const std::vector<storage::IncomingEdge>& incoming,
                        const std::unordered_map<std::int64_t, std::int64_t>& moved_to,
                        const std::unordered_map<std::int64_t, const models::Symbol*>& before_by_id) {
  std::vector<models::Edge> edges;
  std::vector<storage::PendingReference> waiting;
  for (const storage::IncomingEdge& edge : incoming) {
    if (auto target = moved_to.find(edge.target_id); target != moved_to.end()) {
      edges.emplace_back(std::nullopt, edge.source_id, target->second, edge.kind, edge.resolution,
                         edge.confidence);
      continue;
    }
    auto old = before_by_id.find(edge.target_id);
    if (old == before_by_id.end()) continue;
    // The row is what stays should that file not be readable.
    waiting.push_back(
        {edge.source_file_id, edge.source_id, old->second->name(), old->second->start_line(), edge.kind});
  }
  if (!edges.empty()) repository.insert_edges_batch(edges);
  if (!waiting.empty()) repository.insert_pending_references_batch(waiting);
}

}  // namespace indexer_detail

using indexer_detail::definitions_by_name;
using indexer_detail::DefinitionsByName;
using indexer_detail::nested_ids;
using indexer_detail::ranked_alike;

std::set<std::string> Indexer::_names_reaching(const std::set<std::string>& names,
                                               const std::unordered_set<std::int64_t>& files,
                                               const GoneDefinitions* gone) {
  std::set<std::string> reaching;
  // A name the gone definitions had reaches without a search: a removed file's names all do.
  std::vector<std::string> searched;
  for (const std::string& name : names) {
    if (gone != nullptr && gone->by_name.contains(name)) {
      reaching.insert(name);
    } else {
      searched.push_back(name);
    }
  }
  if (searched.empty()) return reaching;
  // Every definition outside a function body is a candidate of its name, and any of them may be the
  // one nearest some referencing file.
  const TargetCache found = _search_candidates_for(searched);
  for (const std::string& name : searched) {
    auto candidates = found.find(name);
    if (candidates != found.end() &&
        std::any_of(candidates->second.begin(), candidates->second.end(),
                    [&](const models::Symbol& symbol) { return files.contains(symbol.file_id()); }))
      reaching.insert(name);
  }
  return reaching;
}

void Indexer::_note_file_set_change() {
  if (_reference_notes.keeps_modules_before()) return;
  // Read outside the notes' lock: the module index takes its own, and the planners never wait on it.
  _reference_notes.keep_modules_before(_module_index(), _targets.go_packages());
}

void Indexer::_note_changed_definitions(const std::set<std::string>& names, std::set<std::string> reaching) {
  std::set<std::string> past;
  std::set_difference(names.begin(), names.end(), reaching.begin(), reaching.end(),
                      std::inserter(past, past.end()));
  _reference_notes.note_changed_names(std::move(reaching));
  _reference_notes.note_imported_past_candidates(std::move(past));
}

void Indexer::_note_type_names_before(
    const std::set<std::string>& names,
    const std::map<std::string, std::vector<const models::Symbol*>>& definitions_before) {
  std::set<std::string> types;
  for (const std::string& name : names) {
    auto found = definitions_before.find(name);
    if (found == definitions_before.end()) continue;
    if (std::any_of(found->second.begin(), found->second.end(), [](const models::Symbol* symbol) {
          return indexer_detail::is_type_like(symbol->kind());
        }))
      types.insert(name);
  }
  _reference_notes.note_type_names_before(std::move(types));
}

void Indexer::_restore_incoming_edges(const indexer_detail::ReplacedFile& replaced, bool code_before,
                                      bool code_now) {
  // Neither the old nor the new definitions were ever a target: nothing can bind differently.
  if (!code_before && !code_now) return;
  const std::vector<models::Symbol> now = repository.get_symbols_by_file(replaced.file_id);
  const DefinitionsByName before_by_name = definitions_by_name(replaced.symbols);
  const DefinitionsByName now_by_name = definitions_by_name(now);
  const std::unordered_set<std::int64_t> nested_before = nested_ids(replaced.symbols);
  const std::unordered_set<std::int64_t> nested_now = nested_ids(now);

  // Within one file the search and the pick order definitions by line, and across files by rank and
  // path alone: a name whose definitions here kept their number and ranks in line order is chosen
  // among in the same way, its k-th definition standing for the k-th one before.
  std::unordered_map<std::int64_t, std::int64_t> moved_to;
  std::unordered_map<std::int64_t, const models::Symbol*> before_by_id;
  std::set<std::string> changed;
  for (const auto& [name, definitions] : before_by_name) {
    for (const models::Symbol* symbol : definitions) before_by_id.emplace(*symbol->id(), symbol);
    auto found = now_by_name.find(name);
    if (!code_before || !code_now || found == now_by_name.end() ||
        !ranked_alike(definitions, nested_before, found->second, nested_now)) {
      changed.insert(name);
      continue;
    }
    for (std::size_t i = 0; i < definitions.size(); ++i)
      moved_to.emplace(*definitions[i]->id(), *found->second[i]->id());
  }
  for (const auto& [name, definitions] : now_by_name) {
    if (!before_by_name.contains(name)) changed.insert(name);
  }
  _note_type_names_before(changed, before_by_name);

  indexer_detail::restore_edges_into(repository, replaced.incoming, moved_to, before_by_id);
  // A name of which neither the old nor the new definitions are among the candidates binds as before.
  const std::optional<models::File> file = repository.get_file_by_id(replaced.file_id);
  const GoneDefinitions gone{before_by_name, file ? file->path() : std::string()};
  _note_changed_definitions(changed,
                            _names_reaching(changed, {replaced.file_id}, code_before ? &gone : nullptr));
}

void Indexer::_note_removed_file(std::int64_t file_id, const std::string& path,
                                 const std::vector<models::Symbol>& symbols) {
  std::set<std::string> names;
  for (const models::Symbol& symbol : symbols) names.insert(symbol.name());
  const DefinitionsByName by_name = definitions_by_name(symbols);
  _note_type_names_before(names, by_name);
  const GoneDefinitions gone{by_name, path};
  _note_changed_definitions(names, _names_reaching(names, {file_id}, &gone));
}

std::optional<engines::ParseResult> Indexer::_reparse_as_indexed(const models::File& file) const {
  ParsedFileResult parsed;
  try {
    parsed = _parse_file_only(repo_root / file.path());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Changed since it was indexed: its own pass will plan it.
  if (!parsed.success || !parsed.parse_result || parsed.content_hash != file.content_hash())
    return std::nullopt;
  return std::move(parsed.parse_result);
}

std::optional<SymbolIdMap> PendingPass::_stored_symbol_ids(const engines::ParseResult& parsed,
                                                           std::vector<models::Symbol> stored) {
  // The name-to-id map its store made: the parsed symbols were stored first, in order, and a file
  // without any is stored with its file symbol alone.
  std::sort(stored.begin(), stored.end(),
            [](const models::Symbol& a, const models::Symbol& b) { return a.id() < b.id(); });
  const std::vector<models::Symbol>& symbols = parsed.symbols;
  SymbolIdMap source_symbols;
  if (symbols.empty()) {
    if (stored.size() != 1) return std::nullopt;
    source_symbols.set(stored.front().name(), *stored.front().id());
    return source_symbols;
  }
  if (stored.size() < symbols.size() || stored.size() > symbols.size() + 1) return std::nullopt;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (stored[i].name() != symbols[i].name()) return std::nullopt;
    source_symbols.set(stored[i].name(), *stored[i].id());
  }
  return source_symbols;
}

std::optional<std::int64_t> PendingPass::_replan_file(std::int64_t file_id,
                                                      const engines::ParseResult& parsed,
                                                      const TargetSnapshot* snapshot) {
  std::optional<SymbolIdMap> source_symbols =
      _stored_symbol_ids(parsed, repository.get_symbols_by_file(file_id));
  if (!source_symbols) return std::nullopt;
  return repository.transaction([&] {
    const EdgePlan plan =
        steps.plan_edges_reading_ahead(parsed.references, *source_symbols, file_id, true, snapshot);
    repository.replace_outgoing_edges_for_file(file_id, plan.edges);
    repository.replace_pending_references_for_file(file_id, plan.pending);
    return static_cast<std::int64_t>(plan.edges.size());
  });
}

std::int64_t PendingPass::_replan_files(const std::vector<std::int64_t>& file_ids,
                                        std::unordered_set<std::int64_t>& settled) {
  std::int64_t made = 0;
  const FilesById files = repository.get_files_by_ids(file_ids);
  const auto threads = static_cast<std::size_t>(std::max(1, steps.parse_workers()));
  // Many files read the same names: one read of every symbol answers them all, where a lookup per
  // file and name cost more. Planning writes only edges and pending references, so it stays true;
  // and a plan read from it alone touches no database, so the files are planned where they are
  // parsed, as the full pass plans them, and only stored one after another.
  std::optional<TargetSnapshot> snapshot;
  if (steps.snapshot_pays_for(file_ids.size())) snapshot = steps.load_target_snapshot();
  for (std::size_t start = 0; start < file_ids.size(); start += kFilesPerSlice) {
    const std::size_t end = std::min(file_ids.size(), start + kFilesPerSlice);
    const std::size_t count = end - start;
    std::vector<std::optional<engines::ParseResult>> parses(count);
    std::vector<std::vector<models::Symbol>> stored(count);
    std::vector<std::optional<EdgePlan>> plans(count);
    if (snapshot) {
      for (std::size_t i = 0; i < count; ++i) stored[i] = repository.get_symbols_by_file(file_ids[start + i]);
    }
    utils::parallel_map(count, threads, [&](std::size_t i) {
      auto file = files.find(file_ids[start + i]);
      if (file == files.end()) return;
      parses[i] = steps.reparse_as_indexed(file->second);
      if (!parses[i] || !snapshot) return;
      if (std::optional<SymbolIdMap> ids = _stored_symbol_ids(*parses[i], std::move(stored[i])))
        plans[i] = steps.plan_edges(parses[i]->references, *ids, file_ids[start + i], true, &*snapshot);
    });
    // One transaction for the slice: a commit per file cost more than its planning.
    repository.transaction([&] {
      for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t file_id = file_ids[start + i];
        if (plans[i]) {
          repository.replace_outgoing_edges_for_file(file_id, plans[i]->edges);
          repository.replace_pending_references_for_file(file_id, plans[i]->pending);
          made += static_cast<std::int64_t>(plans[i]->edges.size());
          settled.insert(file_id);
          continue;
        }
        if (!parses[i] || snapshot) continue;
        if (std::optional<std::int64_t> edges = _replan_file(file_id, *parses[i], nullptr)) {
          made += *edges;
          settled.insert(file_id);
        }
      }
    });
  }
  return made;
}

std::int64_t PendingPass::_link_go_implementations_if_stale(bool marked_pass_ends) {
  if (!notes.go_links_stale()) return 0;
  // A marked pass links once at its end, after all of its files; a file indexed on its own links now.
  if (!marked_pass_ends && repository.unfinished_index_pass()) return 0;
  const std::int64_t made = steps.link_go_implementations();
  notes.go_links_linked();
  return made;
}

std::int64_t PendingPass::_process_pending_references(
    [[maybe_unused]] const std::set<std::string>& new_symbol_names) {
  ReferenceChanges changes = notes.take();
  const bool changed = !changes.names.empty() || !changes.new_files.empty() || changes.modules_before ||
                       !changes.imported_past_candidates.empty() || !changes.passed_on.empty() ||
                       !changes.passed_on_modules.empty() || !changes.passed_on_files.empty() ||
                       !changes.passed_on_before.empty();
  // The names alone change nothing: a name whose definitions only moved binds as it did.
  if (!changed) return _link_go_implementations_if_stale(false);
  // A pass that planned every stored file (a rebuild) planned each with everything in place.
  if (!changes.planned.empty() &&
      changes.planned.size() >= static_cast<std::size_t>(targets.files_fingerprint()[0]))
    return _link_go_implementations_if_stale(false);

  std::int64_t made = 0;
  std::unordered_set<std::int64_t> settled = std::move(changes.planned);
  if (changed) {
    std::set<std::string> names = std::move(changes.names);
    // What a file's imports pass on reaches the files that import it under those names.
    names.merge(steps.passed_on_names(changes));
    std::vector<std::int64_t> sources(changes.new_files.begin(), changes.new_files.end());
    if (changes.modules_before) {
      const std::vector<std::int64_t> moved =
          files_with_moved_module_paths(*changes.modules_before, *targets.module_index());
      sources.insert(sources.end(), moved.begin(), moved.end());
    }
    std::sort(sources.begin(), sources.end());
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    // Only names whose candidates now include a definition of those files bind differently, and
    // the others only where a file imports them by name, and so from one of those files directly.
    const std::set<std::string> source_names = repository.symbol_names_of_files(sources);
    std::set<std::string> reaching =
        steps.names_reaching(source_names, {sources.begin(), sources.end()}, nullptr);
    std::set<std::string> past = std::move(changes.imported_past_candidates);
    std::set_difference(source_names.begin(), source_names.end(), reaching.begin(), reaching.end(),
                        std::inserter(past, past.end()));
    names.merge(reaching);
    for (const std::string& name : names) past.erase(name);
    std::set<std::int64_t> referring;
    for (std::int64_t file_id : files_open_to_changes_of(repository, names)) referring.insert(file_id);
    if (!past.empty()) {
      for (std::int64_t file_id : files_importing(repository, past)) referring.insert(file_id);
    }
    std::vector<std::int64_t> affected;
    for (std::int64_t file_id : referring) {
      if (!settled.contains(file_id)) affected.push_back(file_id);
    }
    for (std::int64_t file_id :
         files_calling_members_of(repository, type_owners(repository, names, changes.type_names_before))) {
      if (!settled.contains(file_id)) affected.push_back(file_id);
    }
    if (changes.go_packages_before) {
      for (std::int64_t file_id :
           go_files_if_packages_moved(*changes.go_packages_before, *targets.go_packages())) {
        if (!settled.contains(file_id)) affected.push_back(file_id);
      }
    }
    if (changes.modules_before) {
      for (std::int64_t file_id :
           rust_files_if_crates_moved(repository, *changes.modules_before, *targets.module_index())) {
        if (!settled.contains(file_id)) affected.push_back(file_id);
      }
    }
    std::sort(affected.begin(), affected.end());
    affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
    made += _replan_files(affected, settled);
    // A file planned again has its outgoing edges made anew, its types' implementations left out.
    if (!affected.empty()) notes.note_go_types_changed();
    if (!affected.empty())
      indexer_detail::logger().info("Planned %d referring files again for the changed definitions",
                                    affected.size());
  }
  // The files planned again above are right as they stand now, which says nothing of the next pass.
  notes.forget_planned();
  return made + _link_go_implementations_if_stale(false);
}

std::int64_t PendingPass::_replan_every_file() {
  std::vector<std::int64_t> file_ids;
  for (const models::File& file : repository.get_all_files()) {
    if (file.id() && indexer_detail::is_code_language(file.language())) file_ids.push_back(*file.id());
  }
  std::unordered_set<std::int64_t> settled;
  const std::int64_t made = _replan_files(file_ids, settled);
  indexer_detail::logger().info(
      "Planned %d of %d stored code files again after an unfinished pass (the others changed since they "
      "were indexed and wait for their own pass)",
      settled.size(), file_ids.size());
  return made;
}

bool PendingPass::begin_marked_pass(std::string_view pass) {
  const bool unfinished = repository.unfinished_index_pass().has_value();
  if (unfinished)
    indexer_detail::logger().warning(
        "An earlier index pass of %s did not finish; this %s pass plans every file again", repo_root.string(),
        std::string(pass));
  repository.mark_index_pass_started(pass);
  return unfinished;
}

std::int64_t PendingPass::end_marked_pass(bool recovering) {
  std::int64_t made = 0;
  if (recovering) {
    // Planning everything covers whatever the notes of the pass said; and the files it plans say
    // nothing of the next pass.
    notes.forget();
    made = _replan_every_file();
    notes.forget();
  }
  if (recovering) notes.note_go_types_changed();
  made += _link_go_implementations_if_stale(true);
  repository.clear_index_pass_mark();
  return made;
}

}  // namespace halvet_mordane::workers
