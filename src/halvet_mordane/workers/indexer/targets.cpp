// Candidate definitions of a referenced name, and the choice of one target among them: local, then
// imported, then the only one, else a deterministic guess labelled "ambiguous".

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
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
// configuration keys crowd code definitions out of the places. CROSS JOIN keeps the symbols outermost:
// reached through the name index they are a handful, while the planner would otherwise walk every file
// of a language and all of its symbols.
// Definitions of equal rank are ordered by path and line, never by id alone: ids follow the order in
// which a pass stored its files, which is the order their parses finished, so ties broken by id would
// make two rebuilds of the same tree bind differently. Within one file ids follow the parse.
// Qualified names matching one of these are ranked below the others, in the search and in the snapshot.
constexpr std::array<std::string_view, 2> kTestNamePatterns = {"%test%", "%Test%"};

// The search's rank of a definition: exported first, then names outside test code.
std::string rank_sql(std::string_view symbols) {
  return fmt::format(
      "(CASE WHEN {0}.is_export = 1 THEN 20 ELSE 0 END + "
      "CASE WHEN {0}.fqn NOT LIKE '{1}' AND {0}.fqn NOT LIKE '{2}' THEN 10 ELSE 0 END)",
      symbols, kTestNamePatterns[0], kTestNamePatterns[1]);
}

// One name's best CANDIDATE_LIMIT definitions, each with its rank and path. A common name (a
// constructor, a dunder method) has thousands of definitions: the inner query sorts only what the
// order reads and keeps no more than the limit while it goes, and the full rows, docstrings and
// signatures included, are read for the kept ones alone.
const std::string& candidate_sql() {
  static const std::string sql = fmt::format(
      "SELECT s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, s.end_line, s.signature, s.is_export, "
      "s.docstring, k.rank, k.path FROM ("
      "SELECT c.id AS kept_id, {} AS rank, f.path AS path, c.start_line AS line "
      "FROM symbols c CROSS JOIN files f ON c.file_id = f.id WHERE c.name = ? AND f.language IN ({}) "
      "ORDER BY rank DESC, path ASC, line ASC, kept_id ASC LIMIT ?) k "
      "CROSS JOIN symbols s ON s.id = k.kept_id ORDER BY k.rank DESC, k.path ASC, k.line ASC, k.kept_id ASC",
      rank_sql("c"), code_language_list());
  return sql;
}

// The definitions of a name within a range of ids, as the search gives them, those in code files.
const std::string& newer_rows_sql() {
  static const std::string sql = fmt::format(
      "SELECT s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, s.end_line, s.signature, s.is_export, "
      "s.docstring, {} AS rank, f.path FROM symbols s CROSS JOIN files f ON s.file_id = f.id "
      "WHERE s.name = ? AND s.id > ? AND s.id <= ? AND f.language IN ({})",
      rank_sql("s"), code_language_list());
  return sql;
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
    return std::make_tuple(std::count(path.begin(), path.end(), '/'), path, symbol->start_line(),
                           symbol->id().value_or(0));
  };
  // min_element keeps the first of equal keys.
  auto best =
      std::min_element(candidates.begin(), candidates.end(),
                       [&](const models::Symbol* a, const models::Symbol* b) { return key(a) < key(b); });
  return **best;
}

constexpr auto kCandidateLimit = static_cast<std::size_t>(Indexer::CANDIDATE_LIMIT);

// From this many rows of one name on, the search costs far more than the check of a kept list: such
// names are under a tenth of an index's names, so what is kept stays a few megabytes at most.
constexpr std::int64_t kCommonNameRows = 30;

using storage::Params;

// How many of the kept definitions of a name are still stored.
const std::string& kept_rows_sql() {
  static const std::string sql = [] {
    std::string marks;
    for (std::size_t i = 0; i < kCandidateLimit; ++i) marks += i == 0 ? "?" : ", ?";
    return fmt::format("SELECT COUNT(*) FROM symbols WHERE id IN ({})", marks);
  }();
  return sql;
}

// A row of the search's statements: the symbol's ten columns, then its rank and its file's path.
RankedCandidate ranked(storage::Row&& row) {
  const std::int64_t rank = storage::as_int(row[10]);
  std::string path = storage::as_text(row[11]);
  models::Row values = std::move(row).to_model_row();
  values.resize(10);
  return {models::Symbol::from_row(values), rank, std::move(path)};
}

// The search's order: rank descending, then path, line and id.
bool goes_before(const RankedCandidate& a, const RankedCandidate& b) {
  if (a.rank != b.rank) return a.rank > b.rank;
  if (a.path != b.path) return a.path < b.path;
  if (a.symbol.start_line() != b.symbol.start_line()) return a.symbol.start_line() < b.symbol.start_line();
  return *a.symbol.id() < *b.symbol.id();
}

// Puts a definition in its place among the kept ones, which stay at most CANDIDATE_LIMIT.
void place(std::vector<RankedCandidate>& kept, RankedCandidate candidate) {
  auto at = std::upper_bound(kept.begin(), kept.end(), candidate, goes_before);
  if (at == kept.end() && kept.size() >= kCandidateLimit) return;
  kept.insert(at, std::move(candidate));
  if (kept.size() > kCandidateLimit) kept.pop_back();
}

std::vector<models::Symbol> symbols_of(const std::vector<RankedCandidate>& kept) {
  std::vector<models::Symbol> symbols;
  symbols.reserve(kept.size());
  for (const RankedCandidate& candidate : kept) symbols.push_back(candidate.symbol);
  return symbols;
}

// The kept candidates of each name while the snapshot is read, with their ranks beside them, found
// through one flat table of the names' hashes: a map node per name, made and freed again, was a
// large share of the load.
class CandidateSlots {
 public:
  struct Slot {
    // The snapshot's own key for the name, and its list.
    std::string_view name;
    std::size_t hash;
    std::vector<SnapshotCandidate>* kept;
    std::array<std::int8_t, kCandidateLimit> ranks;
  };

  explicit CandidateSlots(std::size_t expected) { grow(expected); }

  // Room for `more` names beyond those held, without growing on the way.
  void reserve(std::size_t more) {
    if ((slots_.size() + more) * 2 > cells_.size()) grow(slots_.size() + more);
  }

  // The slot of `name`; when the name is new, `add(name)` returns the snapshot's key and list for it.
  template <class Add>
  Slot& find_or_add(std::string_view name, Add&& add) {
    const std::size_t hash = std::hash<std::string_view>{}(name);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const std::uint32_t cell = cells_[at];
      if (cell == kFree) {
        auto [key, kept] = add(name);
        cells_[at] = static_cast<std::uint32_t>(slots_.size());
        slots_.push_back(Slot{key, hash, kept, {}});
        if (slots_.size() * 2 > cells_.size()) grow(slots_.size());
        return slots_.back();
      }
      Slot& slot = slots_[cell];
      if (slot.hash == hash && slot.name == name) return slot;
    }
  }

 private:
  static constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();

  // Room for twice `names` cells at least, with every slot placed again.
  void grow(std::size_t names) {
    cells_.assign(std::bit_ceil(std::max<std::size_t>(16, names * 2 + 1)), kFree);
    mask_ = cells_.size() - 1;
    slots_.reserve(names);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      std::size_t at = slots_[i].hash & mask_;
      while (cells_[at] != kFree) at = (at + 1) & mask_;
      cells_[at] = static_cast<std::uint32_t>(i);
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> cells_;
  std::size_t mask_ = 0;
};

}  // namespace

// By the search's own tests.
std::int8_t indexer_detail::candidate_rank(bool is_export, std::string_view fqn) {
  bool says_test = false;
  for (std::string_view pattern : kTestNamePatterns) says_test = says_test || utils::sql_like(pattern, fqn);
  return static_cast<std::int8_t>((is_export ? 20 : 0) + (says_test ? 0 : 10));
}

struct TargetSnapshotBuilder::State {
  TargetSnapshot snapshot;
  // The kept candidates of each name in the search's order (rank, then path, line and id), with their
  // ranks: once CANDIDATE_LIMIT of them go before a definition it can never be among the first, and
  // its record is never built.
  CandidateSlots by_name{0};
  // The path of every file folded in, by id: the search's order after the rank.
  std::unordered_map<std::int64_t, std::string> paths;
  // A file's symbols are stored together, so its list is looked up once per run of its symbols
  // rather than once per symbol.
  std::optional<std::int64_t> list_file;
  std::vector<ContainedSymbol>* file_symbols = nullptr;
};

TargetSnapshotBuilder::TargetSnapshotBuilder(Indexer& indexer)
    : indexer_(indexer), state_(std::make_unique<State>()) {}

TargetSnapshotBuilder::~TargetSnapshotBuilder() = default;

void TargetSnapshotBuilder::fold(std::int64_t id, std::int64_t file_id, std::string_view name,
                                 std::string_view kind, std::string_view fqn, std::int64_t start_line,
                                 std::int64_t end_line, bool is_export, bool code_file, std::size_t file_rows,
                                 std::string_view file_path) {
  State& state = *state_;
  TargetSnapshot& snapshot = state.snapshot;
  if (state.list_file != file_id) {
    state.list_file = file_id;
    state.paths.try_emplace(file_id, file_path);
    state.file_symbols = &snapshot.symbols_by_file[file_id];
    // Sized once: grown one symbol at a time, every growth moved the records and asked for more memory.
    if (state.file_symbols->empty()) state.file_symbols->reserve(file_rows);
  }
  state.file_symbols->push_back({id, start_line, end_line, kind == models::SymbolKind::FILE});
  if (!code_file) return;

  auto add_name = [&](std::string_view new_name) {
    auto& [key, kept] = *snapshot.candidates.try_emplace(std::string(new_name)).first;
    return std::pair<std::string_view, std::vector<SnapshotCandidate>*>(key, &kept);
  };
  CandidateSlots::Slot& entry = state.by_name.find_or_add(name, add_name);
  std::vector<SnapshotCandidate>& kept = *entry.kept;
  // Worked out for every definition: the kept candidates hold no qualified name to work it out later.
  const std::int8_t rank = indexer_detail::candidate_rank(is_export, fqn);
  std::size_t place = kept.size();
  if (place > 0) {
    // Whether the definition being folded in goes before the kept one at `i`.
    auto goes_before = [&](std::size_t i) {
      const std::int8_t other = entry.ranks[i];
      if (other != rank) return other < rank;
      const SnapshotCandidate& kept_symbol = kept[i];
      const std::string_view kept_path = state.paths.at(kept_symbol.file_id);
      return std::tuple(file_path, start_line, id) <
             std::tuple(kept_path, kept_symbol.start_line, kept_symbol.id);
    };
    while (place > 0 && goes_before(place - 1)) --place;
    if (place == kCandidateLimit) return;
    if (kept.size() == kCandidateLimit) kept.pop_back();
  }
  kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(place), {id, file_id, start_line, end_line});
  std::copy_backward(entry.ranks.begin() + static_cast<std::ptrdiff_t>(place),
                     entry.ranks.begin() + static_cast<std::ptrdiff_t>(kept.size() - 1),
                     entry.ranks.begin() + static_cast<std::ptrdiff_t>(kept.size()));
  entry.ranks[place] = rank;
}

void TargetSnapshotBuilder::add_store() {
  storage::Database& db = *indexer_.repository.db;
  State& state = *state_;
  std::unordered_map<std::int64_t, bool> code_files;
  std::unordered_map<std::int64_t, std::string> file_paths;
  db.for_each_row("SELECT id, language, path FROM files", {}, [&](const storage::RowView& row) {
    code_files[row.as_int(0)] = indexer_detail::is_code_language(row.as_text(1));
    file_paths.emplace(row.as_int(0), row.as_text(2));
  });
  // Each file's list is sized from the file index (a quick read).
  std::unordered_map<std::int64_t, std::size_t> rows_per_file;
  std::size_t symbol_count = 0;
  db.for_each_row("SELECT file_id, COUNT(*) FROM symbols GROUP BY file_id", {},
                  [&](const storage::RowView& row) {
                    const auto count = static_cast<std::size_t>(row.as_int(1));
                    rows_per_file.emplace(row.as_int(0), count);
                    symbol_count += count;
                  });
  // The names are no more than the symbols, so the maps never rehash during the read.
  state.snapshot.candidates.reserve(state.snapshot.candidates.size() + symbol_count);
  state.by_name.reserve(symbol_count);

  // Whether a file is code is looked up once per run of its rows.
  std::optional<std::int64_t> code_of;
  bool code_file = false;
  std::size_t file_rows = 0;
  std::string_view file_path;
  db.for_each_row(
      "SELECT id, file_id, name, kind, fqn, start_line, end_line, is_export FROM symbols ORDER BY id", {},
      [&](const storage::RowView& row) {
        const std::int64_t file_id = row.as_int(1);
        if (code_of != file_id) {
          code_of = file_id;
          auto file = code_files.find(file_id);
          code_file = file != code_files.end() && file->second;
          auto rows = rows_per_file.find(file_id);
          file_rows = rows == rows_per_file.end() ? 0 : rows->second;
          auto path = file_paths.find(file_id);
          file_path = path == file_paths.end() ? std::string_view() : std::string_view(path->second);
        }
        fold(row.as_int(0), file_id, row.as_text(2), row.as_text(3), row.as_text(4), row.as_int(5),
             row.as_int(6), row.as_int(7) == 1, code_file, file_rows, file_path);
      });
}

void TargetSnapshotBuilder::add(const StoredSymbols& file) {
  state_->by_name.reserve(file.symbols.size());
  for (const models::Symbol& symbol : file.symbols) {
    fold(*symbol.id(), file.file_id, symbol.name(), symbol.kind(), symbol.fqn(), symbol.start_line(),
         symbol.end_line(), symbol.is_export(), file.code_file, file.symbols.size(), file.path);
  }
}

TargetSnapshot TargetSnapshotBuilder::finish() {
  TargetSnapshot snapshot = std::move(state_->snapshot);
  state_.reset();
  for (models::File& file : indexer_.repository.get_all_files()) {
    if (file.id()) snapshot.files_by_id.emplace(*file.id(), std::move(file));
  }
  snapshot.modules = indexer_._module_index();
  snapshot.go_packages = indexer_._go_packages();
  return snapshot;
}

TargetSnapshot Indexer::_load_target_snapshot() {
  TargetSnapshotBuilder builder(*this);
  builder.add_store();
  return builder.finish();
}

std::vector<models::Symbol> Indexer::_search_candidates(std::string_view name) {
  TargetCache found = _search_candidates_for({std::string(name)});
  return std::move(found[std::string(name)]);
}

TargetCache Indexer::_search_candidates_for(const std::vector<std::string>& names) {
  TargetCache found;
  // One read transaction: the kept lists are checked against, and filled from, one state.
  repository.db->transaction([&](storage::Cursor&) {
    const std::int64_t generation = repository.db->index_generation();
    {
      std::lock_guard lock(_common_candidates_lock);
      if (_common_candidates_generation != generation) {
        _common_candidates.clear();
        _common_candidates_generation = generation;
      }
    }
    for (const std::string& name : names) {
      auto [entry, added] = found.try_emplace(name);
      if (!added) continue;
      std::optional<std::vector<models::Symbol>> kept = _kept_candidates(name);
      entry->second = kept ? std::move(*kept) : _search_and_keep(name);
    }
  });
  return found;
}

std::optional<std::vector<models::Symbol>> Indexer::_kept_candidates(const std::string& name) {
  std::lock_guard lock(_common_candidates_lock);
  auto found = _common_candidates.find(name);
  if (found == _common_candidates.end()) return std::nullopt;
  CommonNameCandidates& entry = found->second;
  storage::Database& db = *repository.db;
  // With a kept definition gone, the one after the kept ones is unknown.
  Params kept_ids;
  for (const RankedCandidate& kept : entry.kept) kept_ids.emplace_back(*kept.symbol.id());
  if (indexer_detail::integer_or_zero(db.fetchone(kept_rows_sql(), kept_ids)) !=
      static_cast<std::int64_t>(entry.kept.size())) {
    _common_candidates.erase(found);
    return std::nullopt;
  }
  // Rows stored since are the only ones that can go before a kept one: every older row of the name
  // was ranked after them.
  const std::int64_t newest =
      indexer_detail::integer_or_zero(db.fetchone("SELECT MAX(id) FROM symbols WHERE name = ?", {name}));
  if (newest > entry.newest_id) {
    for (storage::Row& row : db.fetchall(newer_rows_sql(), {name, entry.newest_id, newest})) {
      place(entry.kept, ranked(std::move(row)));
    }
    entry.newest_id = newest;
  }
  return symbols_of(entry.kept);
}

std::vector<models::Symbol> Indexer::_search_and_keep(const std::string& name) {
  storage::Database& db = *repository.db;
  std::vector<RankedCandidate> kept;
  for (storage::Row& row : db.fetchall(candidate_sql(), {name, CANDIDATE_LIMIT})) {
    kept.push_back(ranked(std::move(row)));
  }
  std::vector<models::Symbol> candidates = symbols_of(kept);
  // Only a full list can come from a name with many rows; a shorter one is never worth the count.
  if (kept.size() < kCandidateLimit) return candidates;
  const std::optional<storage::Row> rows =
      db.fetchone("SELECT COUNT(*), MAX(id) FROM symbols WHERE name = ?", {name});
  if (storage::as_int((*rows)[0]) < kCommonNameRows) return candidates;
  std::lock_guard lock(_common_candidates_lock);
  _common_candidates.insert_or_assign(name,
                                      CommonNameCandidates{storage::as_int((*rows)[1]), std::move(kept)});
  return candidates;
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
