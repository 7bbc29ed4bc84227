// Storing parsed files: one transaction per file, the file's row and symbols (the symbols by the
// `FileSymbolStore`), its edges at once or the record that lets them be made after every file of the
// pass has its symbols; batches in which a failing file costs only itself.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/batching.h"
#include "halvet_mordane/workers/indexer/file_symbol_store.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

using indexer_detail::forward_slashes;
using indexer_detail::logger;

namespace {

// The padded lists below must stay within what one statement may take.
constexpr std::size_t kValuesPerQuery = std::bit_floor(storage::kMaxInListValues);

// A stored symbol that holds a qualified name, and the path of its file (empty when it has none).
struct NameHolder {
  std::int64_t id;
  std::string path;
};

// Rows of a file that its new symbols replace.
using OwnRows = std::unordered_set<std::int64_t>;

// The stored holders of those of `fqns` already taken, by qualified name. Every file asks this, with
// its own number of names: the lists are padded with NULL (which matches nothing) to a power of two,
// so that a handful of statements are prepared once instead of one for every length the connection
// cannot keep. The rows of `own` (a file's own, about to be replaced) hold nothing.
std::unordered_map<std::string, NameHolder> stored_fqns(storage::Repository& repository,
                                                        const std::vector<std::string>& fqns,
                                                        const OwnRows& own) {
  std::unordered_map<std::string, NameHolder> taken;
  for (std::size_t start = 0; start < fqns.size(); start += kValuesPerQuery) {
    const std::size_t end = std::min(fqns.size(), start + kValuesPerQuery);
    storage::Params params(fqns.begin() + static_cast<std::ptrdiff_t>(start),
                           fqns.begin() + static_cast<std::ptrdiff_t>(end));
    std::size_t slots = 1;
    while (slots < params.size()) slots *= 2;
    params.resize(slots);
    for (const storage::FqnHolder& holder : repository.fqn_holders(params)) {
      if (own.contains(holder.id)) continue;
      taken.emplace(holder.fqn, NameHolder{holder.id, forward_slashes(holder.path)});
    }
  }
  return taken;
}

models::Symbol with_fqn(const models::Symbol& symbol, std::string fqn) {
  return models::Symbol(symbol.id(), symbol.file_id(), symbol.name(), symbol.kind(), std::move(fqn),
                        symbol.start_line(), symbol.end_line(), symbol.signature(), symbol.is_export(),
                        symbol.docstring(), symbol.body_digest());
}

std::size_t fqn_hash(std::string_view fqn) {
  return std::hash<std::string_view>{}(fqn);
}

const std::string& fqn_of(const models::Symbol& symbol) {
  return symbol.fqn();
}
const std::string& fqn_of(const models::Symbol* symbol) {
  return symbol->fqn();
}

// Whether a stored symbol may hold the qualified name of one of `symbols`, told by `known`, the hash
// of every qualified name stored (see `_fqns_stored`): a name whose hash it lacks was never stored.
// The names join it before they are stored: a name left in it by a store that is undone only costs a
// lookup.
template <class Symbols>
bool may_be_stored(std::unordered_set<std::size_t>& known, const Symbols& symbols) {
  bool maybe = false;
  for (const auto& symbol : symbols) maybe = maybe || known.contains(fqn_hash(fqn_of(symbol)));
  for (const auto& symbol : symbols) known.insert(fqn_hash(fqn_of(symbol)));
  return maybe;
}

// Free qualified names for `proposed`, each in turn: the name itself, or with a counter after it when
// it is stored or in `claimed` already. A name that already carries a path is taken only by accident.
// Every name handed out joins `claimed`.
std::vector<std::string> free_names(storage::Repository& repository, const std::vector<std::string>& proposed,
                                    std::unordered_set<std::string>& claimed, const OwnRows& own) {
  const std::unordered_map<std::string, NameHolder> stored = stored_fqns(repository, proposed, own);
  std::vector<std::string> names;
  names.reserve(proposed.size());
  for (const std::string& base : proposed) {
    std::string fqn = base;
    for (int n = 2; claimed.contains(fqn) ||
                    (n == 2 ? stored.contains(fqn) : !stored_fqns(repository, {fqn}, own).empty());
         ++n) {
      fqn = fmt::format("{}#{}", base, n);
    }
    claimed.insert(fqn);
    names.push_back(std::move(fqn));
  }
  return names;
}

// Qualified names are unique over the whole index, but different files can derive the same one
// (a.b/c.py and a/b/c.py; foo.py and foo.pyi; x.js and x.ts). Rather than lose a file as a whole,
// the colliding names of all but one are qualified further by their file's path. The file whose path
// sorts first keeps the plain name, so that which one does never depends on the order files are
// stored in (the order their parses finish in a rebuild). When that file comes after the holder,
// the holder's symbol takes its own path: everything in the index refers to a symbol by id, so its
// edges, pending references and embeddings stay with it, and the candidates already gathered for a
// pass keep their rank (the suffix adds only separators and an extension to the directories and stem
// the name already holds).
// A name is handed back only to an arriving file: when the file that sorts first is deleted, or no
// longer derives the name, the holder keeps its qualified name until it is indexed again, so that
// a name an agent has just been given goes on naming the same symbol.
// The rows of `own` are the file's own, replaced by `symbols`: they take part as if already gone.
// `known`, when given, holds the hash of every qualified name stored (see `_fqns_stored`): names none
// of which it holds are free without a lookup, and the names handed out join it.
void make_fqns_unique(storage::Repository& repository, std::vector<models::Symbol>& symbols,
                      std::string_view relative_path, const OwnRows& own = {},
                      std::unordered_set<std::size_t>* known = nullptr) {
  if (known != nullptr && !may_be_stored(*known, symbols)) return;
  std::vector<std::string> fqns;
  fqns.reserve(symbols.size());
  for (const models::Symbol& symbol : symbols) fqns.push_back(symbol.fqn());
  const std::unordered_map<std::string, NameHolder> taken = stored_fqns(repository, fqns, own);
  if (taken.empty()) return;

  const std::string own_path = forward_slashes(relative_path);
  std::unordered_set<std::string> claimed(fqns.begin(), fqns.end());
  // Sorted, so that the names handed out with a counter follow the file's names, not the map's order.
  std::vector<std::pair<std::string, const NameHolder*>> collisions;
  for (const auto& [fqn, holder] : taken) collisions.emplace_back(fqn, &holder);
  std::sort(collisions.begin(), collisions.end());

  std::vector<std::int64_t> yielding;
  std::vector<std::string> yielded;
  std::unordered_set<std::string> kept_by_holder;
  for (const auto& [fqn, holder] : collisions) {
    if (own_path < holder->path) {
      yielding.push_back(holder->id);
      yielded.push_back(fqn + "@" + holder->path);
    } else {
      kept_by_holder.insert(fqn);
    }
  }
  const std::vector<std::string> holder_names = free_names(repository, yielded, claimed, own);
  for (std::size_t k = 0; k < yielding.size(); ++k) {
    repository.set_symbol_fqn(yielding[k], holder_names[k]);
    if (known != nullptr) known->insert(fqn_hash(holder_names[k]));
  }

  std::vector<std::size_t> renamed;
  std::vector<std::string> proposed;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (!kept_by_holder.contains(symbols[i].fqn())) continue;
    renamed.push_back(i);
    proposed.push_back(symbols[i].fqn() + "@" + own_path);
  }
  const std::vector<std::string> own_names = free_names(repository, proposed, claimed, own);
  for (std::size_t k = 0; k < renamed.size(); ++k) {
    symbols[renamed[k]] = with_fqn(symbols[renamed[k]], own_names[k]);
    if (known != nullptr) known->insert(fqn_hash(own_names[k]));
  }
  logger().debug("Qualified names of %s collide with indexed symbols; %d stored with its path, %d taken over",
                 relative_path, renamed.size(), yielding.size());
}

std::string file_name_of(const std::filesystem::path& file_path) {
  return file_path.filename().string();
}

}  // namespace

indexer_detail::ReplacedFile indexer_detail::clear_file_for_reindex(storage::Repository& repository,
                                                                    std::int64_t file_id) {
  // The file's own references are re-created from its new parse; only other files' edges are kept.
  ReplacedFile replaced{file_id, repository.get_symbols_by_file(file_id),
                        repository.get_incoming_edges_from_other_files(file_id)};
  repository.delete_pending_references_for_file(file_id);
  repository.delete_edges_for_file(file_id);
  repository.delete_symbols_for_file(file_id);
  return replaced;
}

bool indexer_detail::has_top_level_uses(const std::vector<models::Symbol>& symbols,
                                        const std::vector<engines::ReferenceInfo>& references) {
  // The lines the symbols cover, as disjoint spans in order.
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  spans.reserve(symbols.size());
  for (const models::Symbol& symbol : symbols) spans.emplace_back(symbol.start_line(), symbol.end_line());
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> covered;
  for (const auto& span : spans) {
    if (!covered.empty() && span.first <= covered.back().second + 1) {
      covered.back().second = std::max(covered.back().second, span.second);
    } else {
      covered.push_back(span);
    }
  }
  for (const engines::ReferenceInfo& reference : references) {
    if (reference.kind == engines::IMPORT_MODULE_KIND || reference.kind == models::EdgeKind::kImport)
      continue;
    const std::int64_t line = reference.owner_line != 0 ? reference.owner_line : reference.line;
    auto after = std::upper_bound(covered.begin(), covered.end(), line,
                                  [](std::int64_t at, const auto& span) { return at < span.first; });
    if (after == covered.begin() || std::prev(after)->second < line) return true;
  }
  return false;
}

std::vector<models::Symbol> FileSymbolStore::_symbols_to_store(
    std::int64_t file_id, const std::vector<models::Symbol>& parsed_symbols, std::string_view relative_path,
    std::string_view filename, const std::vector<engines::ReferenceInfo>& references) {
  std::vector<models::Symbol> symbols;
  symbols.reserve(parsed_symbols.size() + 1);
  for (const models::Symbol& parsed : parsed_symbols) {
    symbols.emplace_back(std::nullopt, file_id, parsed.name(), parsed.kind(), parsed.fqn(),
                         parsed.start_line(), parsed.end_line(), parsed.signature(), parsed.is_export(),
                         parsed.docstring(), parsed.body_digest());
  }
  if (std::optional<models::Symbol> file =
          _file_symbol(file_id, parsed_symbols, relative_path, filename, references))
    symbols.push_back(std::move(*file));
  return symbols;
}

std::optional<models::Symbol> FileSymbolStore::_file_symbol(
    std::int64_t file_id, const std::vector<models::Symbol>& parsed_symbols, std::string_view relative_path,
    std::string_view filename, const std::vector<engines::ReferenceInfo>& references) {
  if (!parsed_symbols.empty() && !indexer_detail::has_top_level_uses(parsed_symbols, references))
    return std::nullopt;
  return models::Symbol(std::nullopt, file_id, std::string(filename), std::string(models::SymbolKind::kFile),
                        forward_slashes(relative_path), 1, 1, std::nullopt, true);
}

std::pair<SymbolIdMap, std::int64_t> FileSymbolStore::_insert_symbols_for_file(
    std::int64_t file_id, const std::vector<models::Symbol>& parsed_symbols, std::string_view relative_path,
    std::string_view filename, const std::vector<engines::ReferenceInfo>& references,
    std::vector<models::Symbol>* stored) {
  // The parsed symbols are stored as they are, read in place, unless a stored symbol may hold one of
  // their names: only then are they copied, to be renamed. Copying every docstring and body digest of
  // a rebuild was a tenth of the one writer's work.
  const std::optional<models::Symbol> file_symbol =
      _file_symbol(file_id, parsed_symbols, relative_path, filename, references);
  std::vector<const models::Symbol*> rows;
  rows.reserve(parsed_symbols.size() + 1);
  for (const models::Symbol& parsed : parsed_symbols) rows.push_back(&parsed);
  if (file_symbol) rows.push_back(&*file_symbol);
  std::vector<models::Symbol> renamed;
  if (!_hooks._keep_stored_symbols || may_be_stored(_hooks._fqns_stored, rows)) {
    renamed = _symbols_to_store(file_id, parsed_symbols, relative_path, filename, references);
    make_fqns_unique(repository, renamed, relative_path, {},
                     _hooks._keep_stored_symbols ? &_hooks._fqns_stored : nullptr);
    for (std::size_t i = 0; i < renamed.size(); ++i) rows[i] = &renamed[i];
  }
  if (relative_path.ends_with(".go")) _reference_notes.note_go_types_changed();
  // The store hands the ids back: read back by file, they cost a lookup per symbol.
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  repository.insert_symbols_of_file(file_id, rows, &ids);

  SymbolIdMap name_to_id;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const models::Symbol& symbol = *rows[i];
    // The file symbol is keyed by the file name, which is also its name, when it is the only symbol:
    // beside others it must not replace a symbol of the same name, nor carry the file's imports.
    if (i < parsed_symbols.size() || parsed_symbols.empty()) name_to_id.set(symbol.name(), ids[i]);
    if (stored != nullptr) {
      // Of the signatures only a type's and a function's are read again, for the bases and the results
      // they name.
      stored->emplace_back(
          ids[i], file_id, symbol.name(), symbol.kind(), symbol.fqn(), symbol.start_line(), symbol.end_line(),
          indexer_detail::is_type_like(symbol.kind()) || indexer_detail::names_results(symbol.kind())
              ? symbol.signature()
              : std::nullopt,
          symbol.is_export());
    }
  }
  return {std::move(name_to_id), static_cast<std::int64_t>(rows.size())};
}

namespace {

// The savepoint an in-place rewrite of a file runs under, undone when it must give way to emptying the
// file.
constexpr std::string_view kInPlaceSavepoint = "in_place_rewrite";

models::Symbol with_id(const models::Symbol& symbol, std::int64_t id) {
  return models::Symbol(id, symbol.file_id(), symbol.name(), symbol.kind(), symbol.fqn(), symbol.start_line(),
                        symbol.end_line(), symbol.signature(), symbol.is_export(), symbol.docstring(),
                        symbol.body_digest());
}

}  // namespace

std::pair<SymbolIdMap, std::int64_t> FileSymbolStore::_replace_stored_symbols(
    std::int64_t file_id, const std::vector<models::Symbol>& parsed_symbols, std::string_view relative_path,
    std::string_view filename, const std::vector<engines::ReferenceInfo>& references, bool code_before,
    bool code_now, std::vector<models::Symbol>* stored) {
  // A pass that builds its snapshot from what it stores takes each file's symbols as new ones.
  if (stored == nullptr) {
    repository.open_savepoint(kInPlaceSavepoint);
    try {
      auto rewritten = _rewrite_symbols_in_place(file_id, parsed_symbols, relative_path, filename, references,
                                                 code_before, code_now);
      repository.release_savepoint(kInPlaceSavepoint);
      return rewritten;
    } catch (const storage::IntegrityError& error) {
      // A qualified name handed out while the file's old rows still held theirs: emptied first, the
      // file is stored as it always could be.
      repository.roll_back_to_savepoint(kInPlaceSavepoint);
      repository.release_savepoint(kInPlaceSavepoint);
      logger().debug("Symbols of %s stored anew instead of in place: %s", relative_path, error.what());
    } catch (...) {
      // The failure is what the caller learns; one of the undo itself (the transaction may be gone
      // with it) adds nothing.
      try {
        repository.roll_back_to_savepoint(kInPlaceSavepoint);
        repository.release_savepoint(kInPlaceSavepoint);
      } catch (...) {
      }
      throw;
    }
  }
  const indexer_detail::ReplacedFile replaced = indexer_detail::clear_file_for_reindex(repository, file_id);
  auto inserted =
      _insert_symbols_for_file(file_id, parsed_symbols, relative_path, filename, references, stored);
  _steps.restore_incoming_edges(replaced, code_before, code_now);
  return inserted;
}

std::pair<SymbolIdMap, std::int64_t> FileSymbolStore::_rewrite_symbols_in_place(
    std::int64_t file_id, const std::vector<models::Symbol>& parsed_symbols, std::string_view relative_path,
    std::string_view filename, const std::vector<engines::ReferenceInfo>& references, bool code_before,
    bool code_now) {
  const std::vector<models::Symbol> before = repository.get_symbols_with_digests_by_file(file_id);
  OwnRows own;
  for (const models::Symbol& symbol : before) own.insert(*symbol.id());
  std::vector<models::Symbol> symbols =
      _symbols_to_store(file_id, parsed_symbols, relative_path, filename, references);
  make_fqns_unique(repository, symbols, relative_path, own);
  if (relative_path.ends_with(".go")) _reference_notes.note_go_types_changed();

  // Which stored symbol each new one stands for, as _restore_incoming_edges pairs them: by name, the
  // k-th definition of a name whose definitions are ranked alike for the k-th before. The new ones are
  // told apart by their place, which is also the order of the ids they get.
  std::vector<models::Symbol> placed;
  placed.reserve(symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i)
    placed.push_back(with_id(symbols[i], static_cast<std::int64_t>(i)));
  const indexer_detail::DefinitionsByName before_by_name = indexer_detail::definitions_by_name(before);
  std::set<std::string> changed;
  std::vector<std::optional<std::int64_t>> stands_for(symbols.size());
  std::unordered_map<std::int64_t, const models::Symbol*> before_by_id;
  for (const models::Symbol& symbol : before) before_by_id.emplace(*symbol.id(), &symbol);
  const bool binds = code_before || code_now;
  if (binds) {
    const indexer_detail::DefinitionsByName now_by_name = indexer_detail::definitions_by_name(placed);
    const std::unordered_set<std::int64_t> nested_before = indexer_detail::nested_ids(before);
    const std::unordered_set<std::int64_t> nested_now = indexer_detail::nested_ids(placed);
    for (const auto& [name, definitions] : before_by_name) {
      auto found = now_by_name.find(name);
      if (!code_before || !code_now || found == now_by_name.end() ||
          !indexer_detail::ranked_alike(definitions, nested_before, found->second, nested_now)) {
        changed.insert(name);
        continue;
      }
      for (std::size_t k = 0; k < definitions.size(); ++k)
        stands_for[static_cast<std::size_t>(*found->second[k]->id())] = *definitions[k]->id();
    }
    for (const auto& [name, definitions] : now_by_name) {
      if (!before_by_name.contains(name)) changed.insert(name);
    }
  }

  // Within a file every reader takes ids in the order the symbols were stored, which is the order a
  // rebuild numbers them in: a symbol keeps its row while the kept ids ascend, and from the first new
  // symbol on (whose id comes after every stored one) each gets a row of its own.
  std::vector<std::int64_t> ids(symbols.size(), 0);
  std::size_t kept = 0;
  for (std::int64_t last = std::numeric_limits<std::int64_t>::min(); kept < symbols.size(); ++kept) {
    if (!stands_for[kept] || *stands_for[kept] <= last) break;
    last = ids[kept] = *stands_for[kept];
  }
  const std::unordered_set<std::int64_t> kept_ids(ids.begin(),
                                                  ids.begin() + static_cast<std::ptrdiff_t>(kept));
  std::vector<std::int64_t> gone;
  for (const models::Symbol& symbol : before) {
    if (!kept_ids.contains(*symbol.id())) gone.push_back(*symbol.id());
  }
  // What other files bound into the rows that go: moved to the row standing for theirs, or waiting.
  std::vector<storage::IncomingEdge> incoming;
  if (binds && !gone.empty()) incoming = repository.get_incoming_edges_from_other_files(file_id, gone);
  repository.delete_symbols_by_ids(gone);
  std::vector<std::pair<models::Symbol, models::Symbol>> rewrites;
  rewrites.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i)
    rewrites.emplace_back(*before_by_id.at(ids[i]), with_id(symbols[i], ids[i]));
  repository.update_symbols_in_place(rewrites);
  const std::vector<models::Symbol> fresh(symbols.begin() + static_cast<std::ptrdiff_t>(kept), symbols.end());
  std::vector<std::int64_t> fresh_ids;
  fresh_ids.reserve(fresh.size());
  repository.insert_symbols_batch(fresh, &fresh_ids);
  std::copy(fresh_ids.begin(), fresh_ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(kept));

  std::unordered_map<std::int64_t, std::int64_t> moved_to;
  for (std::size_t i = kept; i < symbols.size(); ++i) {
    if (stands_for[i]) moved_to.emplace(*stands_for[i], ids[i]);
  }
  indexer_detail::restore_edges_into(repository, incoming, moved_to, before_by_id);
  _edge_plans.note_replaced_in_place(file_id);
  if (binds) {
    _steps.note_type_names_before(changed, before_by_name);
    // A name of which neither the old nor the new definitions are among the candidates binds as before.
    const GoneDefinitions gone_definitions{before_by_name, std::string(relative_path)};
    _steps.note_changed_definitions(
        changed, _steps.names_reaching(changed, {file_id}, code_before ? &gone_definitions : nullptr));
  }

  SymbolIdMap name_to_id;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    // As _insert_symbols_for_file keys them: the file symbol only when it is the only one.
    if (i < parsed_symbols.size() || parsed_symbols.empty()) name_to_id.set(symbols[i].name(), ids[i]);
  }
  return {std::move(name_to_id), static_cast<std::int64_t>(symbols.size())};
}

std::pair<SymbolIdMap, std::int64_t> Indexer::_insert_symbols_for_file(
    std::int64_t file_id, const std::vector<models::Symbol>& parsed_symbols, std::string_view relative_path,
    std::string_view filename, const std::vector<engines::ReferenceInfo>& references,
    std::vector<models::Symbol>* stored) {
  return _symbol_store._insert_symbols_for_file(file_id, parsed_symbols, relative_path, filename, references,
                                                stored);
}

InsertResult Indexer::_insert_parsed_result_sync_no_tx(const ParsedFileResult& result, bool create_edges) {
  InsertResult outcome;
  if (!result.success || !result.parse_result) return outcome;
  const engines::ParseResult& parsed = *result.parse_result;

  std::optional<models::File> existing = repository.get_file_by_path(result.relative_path);
  if (existing && existing->content_hash() == result.content_hash) {
    // Back to the content its row holds: whatever failed in between is over.
    _clear_index_errors(result.relative_path);
    outcome.files_processed = 1;
    return outcome;
  }

  std::int64_t file_id;
  if (existing && existing->id()) {
    file_id = *existing->id();
    // Its importers may have bound through what its imports passed on.
    _note_stored_passed_on(file_id);
    const bool renames = _note_manifest_rewrite(*existing, result.relative_path, result.content_hash);
    repository.update_file(models::File(file_id, result.relative_path, result.language, result.content_hash,
                                        result.file_mtime, existing->component_id()));
    if (renames) _targets.forget_module_index();
    outcome.files_updated = 1;
  } else {
    std::optional<std::int64_t> component_id = _find_component_for_path(result.relative_path);
    _note_file_set_change();
    file_id = repository.insert_file(models::File(std::nullopt, result.relative_path, result.language,
                                                  result.content_hash, result.file_mtime, component_id));
    if (file_id <= 0) {
      error_logger.log_error(result.file_path.string(), "insert_error", "Failed to insert file record");
      _record_index_error(result.relative_path, "insert_error", "Failed to insert file record");
      outcome.files_processed = 1;
      return outcome;
    }
    outcome.files_added = 1;
  }

  std::vector<models::Symbol> kept;
  SymbolIdMap name_to_id;
  std::int64_t symbol_count = 0;
  if (outcome.files_updated > 0) {
    std::tie(name_to_id, symbol_count) = _symbol_store._replace_stored_symbols(
        file_id, parsed.symbols, result.relative_path, file_name_of(result.file_path), parsed.references,
        indexer_detail::is_code_language(existing->language()),
        indexer_detail::is_code_language(result.language), _keep_stored_symbols ? &kept : nullptr);
  } else {
    std::tie(name_to_id, symbol_count) = _symbol_store._insert_symbols_for_file(
        file_id, parsed.symbols, result.relative_path, file_name_of(result.file_path), parsed.references,
        _keep_stored_symbols ? &kept : nullptr);
    if (indexer_detail::is_code_language(result.language)) _reference_notes.note_new_file(file_id);
  }
  if (indexer_detail::is_code_language(result.language))
    _note_passed_on(file_id, result.relative_path, result.content_hash, parsed.references);
  if (_keep_stored_symbols) {
    outcome.stored = StoredSymbols{file_id, indexer_detail::is_code_language(result.language),
                                   std::move(kept), result.relative_path};
  }
  _clear_index_errors(result.relative_path);
  failures.note_syntax_errors(result.relative_path, parsed.syntax_errors);
  outcome.files_processed = 1;
  outcome.symbols_added = symbol_count;
  if (create_edges) {
    outcome.edges_added = _create_edges_from_references(parsed.references, name_to_id, file_id);
  } else {
    // Copying every reference of a rebuild, and freeing the copies, was a twentieth of its one writer's
    // work.
    outcome.edge_info = _edge_infos_read_parses
                            ? EdgeCreationInfo{file_id, {}, std::move(name_to_id), &parsed.references}
                            : EdgeCreationInfo{file_id, parsed.references, std::move(name_to_id)};
  }
  return outcome;
}

InsertResult Indexer::_insert_parsed_result_sync(const ParsedFileResult& result, bool create_edges) {
  return repository.transaction([&] { return _insert_parsed_result_sync_no_tx(result, create_edges); });
}

InsertResult Indexer::_insert_parsed_result_sync_safe(const ParsedFileResult& result, bool create_edges) {
  std::string error_type;
  std::string prefix;
  std::string message;
  try {
    InsertResult inserted = _insert_parsed_result_sync(result, create_edges);
    failures.settle_write_retry(result.relative_path);
    return inserted;
  } catch (const storage::IntegrityError& error) {
    error_type = "db_integrity_error";
    prefix = "Integrity error: ";
    message = error.what();
  } catch (const storage::OperationalError& error) {
    error_type = "db_operational_error";
    prefix = "Operational error: ";
    message = error.what();
    if (is_write_failure(error)) failures.note_write_failure(result.relative_path, message);
  } catch (const std::exception& error) {
    error_type = "db_unexpected_error";
    prefix = "Unexpected error: ";
    message = error.what();
  }
  // The transaction has rolled back: the file's earlier rows stand as they were. Its index error is
  // the caller's to record, once the caller's own savepoint, if any, has rolled back too.
  error_logger.log_error(result.relative_path, error_type, message, {{"language", result.language}});
  InsertResult failed;
  failed.files_processed = 1;
  failed.error = prefix + message;
  failed.error_type = error_type;
  failed.file_path = result.relative_path;
  return failed;
}

BatchInsertResult Indexer::_insert_batch_with_isolation(const std::vector<ParsedFileResult>& results,
                                                        bool create_edges) {
  BatchInsertResult batch;
  for (const ParsedFileResult& result : results) {
    if (!result.success) {
      batch.files_processed += 1;
      continue;
    }
    InsertResult outcome = _insert_parsed_result_sync_safe(result, create_edges);
    if (outcome.error) _record_index_error(result.relative_path, *outcome.error_type, *outcome.error);
    batch.merge(std::move(outcome));
  }
  return batch;
}

BatchSizeController& Indexer::_init_batch_controller(std::int64_t repo_file_count) {
  if (!_batch_controller) {
    _batch_controller = std::make_unique<BatchSizeController>(AdaptiveBatchConfig::from_env(repo_file_count));
    logger().debug("Initialized batch controller: initial_size=%d, repo_files=%d",
                   _batch_controller->current_batch_size, repo_file_count);
  }
  return *_batch_controller;
}

}  // namespace halvet_mordane::workers
