// The report's views computed from one in-memory read of the index.

#include "halvet_mordane/workers/briefsmith/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/models/row.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/sourcegate.h"
#include "halvet_mordane/utils/sqllike.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::workers {

namespace {

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.workers.briefsmith");
  return log;
}

// Row ids to positions: a plain table while the ids are dense, as AUTOINCREMENT keys usually are.
class IdLookup {
 public:
  explicit IdLookup(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return;
    const auto [low, high] = std::minmax_element(ids.begin(), ids.end());
    const auto span = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low);
    if (span < 4 * static_cast<std::uint64_t>(ids.size()) + 4096) {
      base_ = *low;
      dense_.assign(span + 1, IndexSnapshot::kMissing);
      for (std::size_t i = 0; i < ids.size(); ++i) dense_[ids[i] - base_] = static_cast<std::uint32_t>(i);
    } else {
      sparse_.reserve(ids.size());
      for (std::size_t i = 0; i < ids.size(); ++i) sparse_.emplace(ids[i], static_cast<std::uint32_t>(i));
    }
  }

  std::uint32_t find(std::int64_t id) const {
    if (!dense_.empty()) {
      if (id < base_) return IndexSnapshot::kMissing;
      const auto offset = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(base_);
      return offset < dense_.size() ? dense_[offset] : IndexSnapshot::kMissing;
    }
    auto found = sparse_.find(id);
    return found == sparse_.end() ? IndexSnapshot::kMissing : found->second;
  }

 private:
  std::int64_t base_ = 0;
  std::vector<std::uint32_t> dense_;
  std::unordered_map<std::int64_t, std::uint32_t> sparse_;
};

bool is_ranked_kind(std::string_view kind) {
  return kind == "function" || kind == "class" || kind == "method";
}

// The snapshot's resolutions that count as evidence, by resolution index.
std::vector<char> trusted_resolutions(const IndexSnapshot& index) {
  std::vector<char> trusted(index.resolutions.size(), 0);
  for (std::size_t i = 0; i < index.resolutions.size(); ++i) {
    trusted[i] = std::find(models::TRUSTED_RESOLUTIONS.begin(), models::TRUSTED_RESOLUTIONS.end(),
                           index.resolutions[i]) != models::TRUSTED_RESOLUTIONS.end();
  }
  return trusted;
}

bool is_production_source(const IndexSnapshot::File& file) {
  return file.source && !file.test;
}

// Positions of the files that pass `keep`, in ascending path order (paths are unique).
template <class Keep>
std::vector<std::uint32_t> files_by_path(const IndexSnapshot& index, Keep keep) {
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 0; i < index.files.size(); ++i) {
    if (keep(index.files[i])) order.push_back(i);
  }
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return index.files[a].path < index.files[b].path; });
  return order;
}

// Groups (key, symbol count) pairs in first-seen order.
class Tallies {
 public:
  void add(const std::string& key, std::int64_t symbols) {
    auto [at, inserted] = index_.try_emplace(key, groups_.size());
    if (inserted) groups_.push_back({key, FileTally{}});
    FileTally& tally = groups_[at->second].second;
    tally.files += 1;
    tally.symbols += symbols;
  }
  std::vector<std::pair<std::string, FileTally>> take() && { return std::move(groups_); }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::string, FileTally>> groups_;
};

// "src/pkg/workers/x.py" -> "pkg/workers", "lib/util.py" -> "lib", "setup.py" -> "(root)".
std::string directory_group(const std::string& path) {
  std::vector<std::string> parts = utils::text::split(path, "/");
  if (parts.size() > 1 && parts.front() == "src") parts.erase(parts.begin());
  if (parts.size() > 2) return parts[0] + "/" + parts[1];
  if (parts.size() == 2) return parts[0];
  return "(root)";
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "(root)" : path.substr(0, slash);
}

// A negative limit means no limit, as in SQL.
template <class T>
void apply_limit(std::vector<T>& rows, std::int64_t limit) {
  if (limit >= 0 && rows.size() > static_cast<std::uint64_t>(limit))
    rows.resize(static_cast<std::size_t>(limit));
}

}  // namespace

// --- reading ---------------------------------------------------------------------------------------------

namespace {

// A required integer column, as the storage layer's typed read demands it.
std::int64_t required_integer(const storage::ScanRow& row, int column) {
  if (!row.is_integer(column)) {
    throw utils::TypeError(fmt::format("Expected INTEGER in column {} of the report's index read", column));
  }
  return row.integer(column);
}

std::string required_text(const storage::ScanRow& row, int column) {
  std::optional<std::string> text = row.text(column);
  if (!text)
    throw utils::TypeError(fmt::format("Expected TEXT in column {} of the report's index read", column));
  return std::move(*text);
}

// The row a key column names. Only damage puts anything but an integer there, and such a value joins
// no row, as in SQL.
std::uint32_t row_named(const IdLookup& lookup, const storage::ScanRow& row, int column) {
  return row.is_integer(column) ? lookup.find(row.integer(column)) : IndexSnapshot::kMissing;
}

// The edges, joined to the symbols whose row ids are `symbol_ids` (in the order of `index.symbols`).
void read_edges(storage::Repository& repository, IndexSnapshot& index,
                const std::vector<std::int64_t>& symbol_ids) {
  const IdLookup symbol_lookup(symbol_ids);
  // Looked up by hash: a damaged table may hold any number of distinct texts.
  std::unordered_map<std::string, std::uint32_t> resolution_index;
  repository.scan_edges([&](const storage::ScanRow& row) {
    IndexSnapshot::Edge edge;
    edge.source = row_named(symbol_lookup, row, 0);
    edge.target = row_named(symbol_lookup, row, 1);
    auto [known, added] = resolution_index.try_emplace(required_text(row, 2),
                                                       static_cast<std::uint32_t>(index.resolutions.size()));
    if (added) index.resolutions.push_back(known->first);
    edge.resolution = known->second;
    index.edges.push_back(edge);
  });
}

}  // namespace

IndexSnapshot IndexSnapshot::load(storage::Repository& repository, unsigned parts) {
  if (parts & (SYMBOL_DETAILS | EDGES)) parts |= SYMBOLS;
  if (parts & SYMBOLS) parts |= FILES;
  const bool details = parts & SYMBOL_DETAILS;

  IndexSnapshot index;
  // One read transaction: the tables are read as of one state.
  repository.transaction([&] {
    std::vector<std::int64_t> ids;
    if (parts & FILES) {
      repository.scan_files([&](const storage::ScanRow& row) {
        File file;
        file.id = required_integer(row, 0);
        file.path = required_text(row, 1);
        file.language = required_text(row, 2);
        if (row.is_integer(3)) file.component_id = row.integer(3);
        file.source = utils::is_source_language(file.language);
        file.test = !file.path.empty() && utils::is_test_path(file.path);
        ids.push_back(file.id);
        index.files.push_back(std::move(file));
      });
    }
    const IdLookup file_lookup(ids);

    if (parts & SYMBOLS) {
      ids.clear();
      // A file symbol beside others stands for the file's top-level code, not for one more symbol:
      // a file counts it only when it is the file's one symbol.
      std::vector<char> has_file_symbol(index.files.size(), 0);
      repository.scan_symbols(details, [&](const storage::ScanRow& row) {
        Symbol symbol;
        symbol.id = required_integer(row, 0);
        symbol.file = row_named(file_lookup, row, 1);
        symbol.file_level = row.is_integer(2) && row.integer(2) == 1;
        if (symbol.file != kMissing) {
          if (symbol.file_level) {
            has_file_symbol[symbol.file] = 1;
          } else {
            index.files[symbol.file].symbols += 1;
          }
        }
        if (details) {
          symbol.name = required_text(row, 3);
          symbol.kind = required_text(row, 4);
          symbol.fqn = required_text(row, 5);
          symbol.start_line = required_integer(row, 6);
          symbol.exported =
              (row.is_integer(7) && row.integer(7) == 1) || (row.is_real(7) && row.real(7) == 1.0);
        }
        ids.push_back(symbol.id);
        index.symbols.push_back(std::move(symbol));
      });
      for (std::size_t i = 0; i < index.files.size(); ++i) {
        if (has_file_symbol[i] && index.files[i].symbols == 0) index.files[i].symbols = 1;
      }
    }

    if (parts & EDGES) read_edges(repository, index, ids);

    if (parts & COMPONENTS) {
      repository.scan_components([&](const storage::ScanRow& row) {
        index.components.push_back({required_integer(row, 0), required_text(row, 1), required_text(row, 2)});
      });
    }
  });
  return index;
}

void IndexSnapshot::load_edges(storage::Repository& repository) {
  if (!edges.empty() || !resolutions.empty()) throw std::logic_error("the snapshot holds its edges already");
  std::vector<std::int64_t> ids;
  ids.reserve(symbols.size());
  for (const Symbol& symbol : symbols) ids.push_back(symbol.id);
  repository.transaction([&] { read_edges(repository, *this, ids); });
}

// --- views -------------------------------------------------------------------------------------------------

std::vector<FileDependencyRow> file_dependency_edges(const IndexSnapshot& index,
                                                     const std::optional<std::vector<std::string>>& paths,
                                                     std::optional<std::int64_t> limit, bool include_tests) {
  if (paths && paths->empty()) return {};
  const std::size_t file_count = index.files.size();
  std::vector<char> end_ok(file_count, 0);
  std::vector<char> named(file_count, paths ? 0 : 1);
  std::unordered_set<std::string_view> wanted;
  if (paths) wanted.insert(paths->begin(), paths->end());
  for (std::size_t i = 0; i < file_count; ++i) {
    const IndexSnapshot::File& file = index.files[i];
    end_ok[i] = file.source && (include_tests || !file.test);
    if (paths) named[i] = wanted.contains(file.path);
  }

  struct Pair {
    std::uint32_t source;
    std::uint32_t target;
    std::uint32_t resolution;
    bool operator==(const Pair&) const = default;
  };
  struct PairHash {
    std::size_t operator()(const Pair& pair) const {
      std::size_t seed = pair.source;
      models::detail::hash_combine(seed, pair.target);
      models::detail::hash_combine(seed, pair.resolution);
      return seed;
    }
  };
  std::unordered_map<Pair, std::int64_t, PairHash> weights;
  for (const IndexSnapshot::Edge& edge : index.edges) {
    if (edge.source == IndexSnapshot::kMissing || edge.target == IndexSnapshot::kMissing) continue;
    const std::uint32_t source = index.symbols[edge.source].file;
    const std::uint32_t target = index.symbols[edge.target].file;
    if (source == IndexSnapshot::kMissing || target == IndexSnapshot::kMissing || source == target) continue;
    if (!end_ok[source] || !end_ok[target] || !(named[source] || named[target])) continue;
    weights[{source, target, edge.resolution}] += 1;
  }

  std::vector<std::pair<Pair, std::int64_t>> pairs(weights.begin(), weights.end());
  // Equal weights are ordered by the pair and the resolution so that graph.json is reproducible.
  std::sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    if (int order = index.files[a.first.source].path.compare(index.files[b.first.source].path))
      return order < 0;
    if (int order = index.files[a.first.target].path.compare(index.files[b.first.target].path))
      return order < 0;
    return index.resolutions[a.first.resolution] < index.resolutions[b.first.resolution];
  });
  if (limit) apply_limit(pairs, *limit);

  std::vector<FileDependencyRow> rows;
  rows.reserve(pairs.size());
  for (const auto& [pair, weight] : pairs) {
    rows.push_back({index.files[pair.source].path, index.files[pair.target].path, weight,
                    index.resolutions[pair.resolution]});
  }
  return rows;
}

namespace {

struct RankedSymbol {
  std::uint32_t symbol;
  std::int64_t count;
};

// Most first, then by name, path and line; symbols equal in all of these stay in id order, the order
// in which the database produced them.
std::vector<SymbolRow> ranked_rows(const IndexSnapshot& index, std::vector<RankedSymbol> ranked,
                                   std::int64_t limit, bool fan_in) {
  auto key = [&](const RankedSymbol& r) {
    const IndexSnapshot::Symbol& s = index.symbols[r.symbol];
    return std::tuple(-r.count, std::string_view(s.name), std::string_view(index.files[s.file].path),
                      s.start_line, s.id);
  };
  auto before = [&](const RankedSymbol& a, const RankedSymbol& b) { return key(a) < key(b); };
  if (limit >= 0 && ranked.size() > static_cast<std::uint64_t>(limit)) {
    std::partial_sort(ranked.begin(), ranked.begin() + limit, ranked.end(), before);
    ranked.resize(static_cast<std::size_t>(limit));
  } else {
    std::sort(ranked.begin(), ranked.end(), before);
  }

  std::vector<SymbolRow> rows;
  rows.reserve(ranked.size());
  for (const RankedSymbol& r : ranked) {
    const IndexSnapshot::Symbol& s = index.symbols[r.symbol];
    SymbolRow row{s.name, s.kind, index.files[s.file].path, s.start_line, std::nullopt, std::nullopt};
    (fan_in ? row.fan_in : row.fan_out) = r.count;
    rows.push_back(std::move(row));
  }
  return rows;
}

bool ranked_production_symbol(const IndexSnapshot& index, const IndexSnapshot::Symbol& symbol) {
  return is_ranked_kind(symbol.kind) && symbol.file != IndexSnapshot::kMissing &&
         is_production_source(index.files[symbol.file]);
}

// The nesting test of entry points may walk this many steps per character of the qualified names it
// reads. Real names take one or two; only names crafted to agree with each other through "_"
// wildcards in many ways take more, and an exact answer for them costs as much as comparing them
// pairwise, so past this bound the entry points are left out rather than taking hours.
constexpr std::uint64_t kNestingStepsPerCharacter = 32;
constexpr std::uint64_t kNestingBaseSteps = std::uint64_t{1} << 24;

// Symbol positions grouped by their files, in ascending file order.
std::vector<std::uint32_t> by_file(const IndexSnapshot& index, std::vector<std::uint32_t> symbols) {
  std::stable_sort(symbols.begin(), symbols.end(), [&](std::uint32_t a, std::uint32_t b) {
    return index.symbols[a].file < index.symbols[b].file;
  });
  return symbols;
}

// The candidates that no function, method or class of their own file encloses by the LIKE test on
// qualified names (`fqn LIKE enclosing.fqn || '.%'`, wildcards and case folding included); nothing
// when the test passed its work bound. One file at a time, so that one file's patterns are held.
// With `ahead` complete, each candidate's answer and the steps it took are taken from there: the
// answers, and where the bound is passed, are those of testing here.
std::optional<std::vector<std::uint32_t>> unnested(const IndexSnapshot& index,
                                                   std::vector<std::uint32_t> candidates,
                                                   const NestingAhead* ahead = nullptr,
                                                   NestingAhead* record = nullptr) {
  std::vector<char> file_has_candidates(index.files.size(), 0);
  std::uint64_t characters = 0;
  for (std::uint32_t i : candidates) {
    file_has_candidates[index.symbols[i].file] = 1;
    characters += index.symbols[i].fqn.size();
  }
  std::vector<std::uint32_t> enclosing;
  for (std::uint32_t i = 0; i < index.symbols.size(); ++i) {
    const IndexSnapshot::Symbol& s = index.symbols[i];
    if (s.file == IndexSnapshot::kMissing || !file_has_candidates[s.file] || !is_ranked_kind(s.kind))
      continue;
    enclosing.push_back(i);
    characters += s.fqn.size();
  }
  candidates = by_file(index, std::move(candidates));
  std::uint64_t steps = kNestingBaseSteps + kNestingStepsPerCharacter * characters;
  auto passed_bound = [&](std::uint32_t file) {
    if (record != nullptr) return;
    logger().warning(
        "Entry points left out of the report: nesting the qualified names of %s passed its work bound",
        index.files[file].path);
  };

  std::vector<std::uint32_t> kept;
  if (ahead != nullptr && ahead->complete && ahead->steps.size() == index.symbols.size()) {
    for (std::uint32_t candidate : candidates) {
      if (steps < ahead->steps[candidate]) {
        passed_bound(index.symbols[candidate].file);
        return std::nullopt;
      }
      steps -= ahead->steps[candidate];
      if (!ahead->nested[candidate]) kept.push_back(candidate);
    }
    return kept;
  }

  enclosing = by_file(index, std::move(enclosing));
  auto next_enclosing = enclosing.begin();
  for (auto candidate = candidates.begin(); candidate != candidates.end();) {
    const std::uint32_t file = index.symbols[*candidate].file;
    std::vector<std::string> patterns;
    for (; next_enclosing != enclosing.end() && index.symbols[*next_enclosing].file == file; ++next_enclosing)
      patterns.push_back(index.symbols[*next_enclosing].fqn + ".%");
    const utils::SqlLikeSet nesting(patterns);
    for (; candidate != candidates.end() && index.symbols[*candidate].file == file; ++candidate) {
      const std::uint64_t before = steps;
      const std::optional<bool> nested = nesting.matches_any(index.symbols[*candidate].fqn, steps);
      if (!nested) {
        passed_bound(file);
        return std::nullopt;
      }
      if (record != nullptr) {
        record->steps[*candidate] = before - steps;
        record->nested[*candidate] = *nested;
      }
      if (!*nested) kept.push_back(*candidate);
    }
  }
  return kept;
}

// Exported functions, classes and methods of production files: the entry points and the candidates
// among them that nothing calls.
bool may_be_entry_point(const IndexSnapshot& index, const IndexSnapshot::Symbol& symbol) {
  return symbol.exported && ranked_production_symbol(index, symbol);
}

}  // namespace

std::vector<SymbolRow> _top_symbols(const IndexSnapshot& index, std::string_view direction,
                                    std::int64_t limit) {
  const bool fan_in = direction == "in";
  const std::vector<char> trusted = trusted_resolutions(index);
  std::vector<std::int64_t> degree(index.symbols.size(), 0);
  for (const IndexSnapshot::Edge& edge : index.edges) {
    if (!trusted[edge.resolution]) continue;
    const std::uint32_t ranked = fan_in ? edge.target : edge.source;
    const std::uint32_t other = fan_in ? edge.source : edge.target;
    if (ranked == IndexSnapshot::kMissing || other == IndexSnapshot::kMissing) continue;
    // The other end counts from any language, but never from test code.
    const std::uint32_t other_file = index.symbols[other].file;
    if (other_file == IndexSnapshot::kMissing || index.files[other_file].test) continue;
    degree[ranked] += 1;
  }

  std::vector<RankedSymbol> ranked;
  for (std::uint32_t i = 0; i < index.symbols.size(); ++i) {
    if (degree[i] > 0 && ranked_production_symbol(index, index.symbols[i])) ranked.push_back({i, degree[i]});
  }
  return ranked_rows(index, std::move(ranked), limit, fan_in);
}

NestingAhead nesting_ahead(const IndexSnapshot& index) {
  NestingAhead ahead;
  ahead.steps.assign(index.symbols.size(), 0);
  ahead.nested.assign(index.symbols.size(), 0);
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t i = 0; i < index.symbols.size(); ++i) {
    if (may_be_entry_point(index, index.symbols[i])) candidates.push_back(i);
  }
  // Bound by what testing all of them may take; when that passes the bound, the candidates are tested
  // once the edges are known, as without this.
  ahead.complete = unnested(index, std::move(candidates), nullptr, &ahead).has_value();
  return ahead;
}

std::vector<SymbolRow> _entry_points(const IndexSnapshot& index, std::int64_t limit,
                                     const NestingAhead* ahead) {
  const std::vector<char> trusted = trusted_resolutions(index);
  std::vector<char> legacy(index.resolutions.size(), 0);
  for (std::size_t i = 0; i < index.resolutions.size(); ++i) {
    legacy[i] = index.resolutions[i] == models::EdgeResolution::kLegacy;
  }
  // Callers are edges of every resolution but "legacy", from any file: an ambiguous call is still a
  // call. The top-level code of a production file is no caller here: what a script or a module runs
  // when it is started or loaded is where the program starts. The fan-out counts evidence only, to
  // any target.
  std::vector<std::int64_t> fan_out(index.symbols.size(), 0);
  std::vector<char> called(index.symbols.size(), 0);
  auto starts_the_program = [&](std::uint32_t source) {
    if (source == IndexSnapshot::kMissing || !index.symbols[source].file_level) return false;
    const std::uint32_t file = index.symbols[source].file;
    return file != IndexSnapshot::kMissing && !index.files[file].test;
  };
  for (const IndexSnapshot::Edge& edge : index.edges) {
    if (edge.source != IndexSnapshot::kMissing && trusted[edge.resolution]) fan_out[edge.source] += 1;
    if (edge.target != IndexSnapshot::kMissing && !legacy[edge.resolution] &&
        !starts_the_program(edge.source))
      called[edge.target] = 1;
  }

  std::vector<std::uint32_t> candidates;
  for (std::uint32_t i = 0; i < index.symbols.size(); ++i) {
    const IndexSnapshot::Symbol& s = index.symbols[i];
    if (!called[i] && may_be_entry_point(index, s)) candidates.push_back(i);
  }
  // Nested symbols are no entry points: the resolver cannot tie closures and methods to their callers.
  const std::optional<std::vector<std::uint32_t>> top_level = unnested(index, std::move(candidates), ahead);
  if (!top_level) return {};

  std::vector<RankedSymbol> entries;
  for (std::uint32_t i : *top_level) entries.push_back({i, fan_out[i]});
  return ranked_rows(index, std::move(entries), limit, /*fan_in=*/false);
}

EdgeProvenance _edge_provenance(const IndexSnapshot& index) {
  std::vector<std::int64_t> counts(index.resolutions.size(), 0);
  for (const IndexSnapshot::Edge& edge : index.edges) counts[edge.resolution] += 1;
  EdgeProvenance provenance;
  for (std::size_t i = 0; i < counts.size(); ++i) provenance.emplace_back(index.resolutions[i], counts[i]);
  std::sort(provenance.begin(), provenance.end());
  return provenance;
}

std::int64_t _production_file_count(const IndexSnapshot& index) {
  return std::count_if(index.files.begin(), index.files.end(), is_production_source);
}

std::vector<DirectoryRow> _directory_map(const IndexSnapshot& index, std::int64_t limit) {
  Tallies tallies;
  for (std::uint32_t i : files_by_path(index, is_production_source)) {
    tallies.add(directory_group(index.files[i].path), index.files[i].symbols);
  }
  auto groups = std::move(tallies).take();
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.second.symbols > b.second.symbols; });
  apply_limit(groups, limit);

  std::vector<DirectoryRow> rows;
  for (auto& [dir, tally] : groups) rows.push_back({std::move(dir), tally.files, tally.symbols});
  return rows;
}

std::optional<TestsOverview> _tests_overview(const IndexSnapshot& index) {
  const std::vector<std::uint32_t> files =
      files_by_path(index, [](const IndexSnapshot::File& file) { return file.source && file.test; });
  if (files.empty()) return std::nullopt;

  Tallies tallies;
  std::vector<std::pair<std::string, std::int64_t>> per_file;
  for (std::uint32_t i : files) {
    per_file.emplace_back(index.files[i].path, index.files[i].symbols);
    tallies.add(directory_of(per_file.back().first), per_file.back().second);
  }
  // Test functions of every language: a test helper language without a source grammar still counts.
  std::int64_t test_functions = 0;
  for (const IndexSnapshot::Symbol& s : index.symbols) {
    if (s.file != IndexSnapshot::kMissing && index.files[s.file].test && s.kind == "function" &&
        utils::sql_like("test%", s.name)) {
      ++test_functions;
    }
  }

  TestsOverview overview;
  overview.files = static_cast<std::int64_t>(files.size());
  overview.test_functions = test_functions;
  overview.dirs = std::move(tallies).take();
  std::stable_sort(overview.dirs.begin(), overview.dirs.end(),
                   [](const auto& a, const auto& b) { return a.second.files > b.second.files; });
  std::stable_sort(per_file.begin(), per_file.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (per_file.size() > 5) per_file.resize(5);
  overview.largest = std::move(per_file);
  return overview;
}

std::vector<DependencyLine> production_component_dependencies(
    const IndexSnapshot& index, std::int64_t limit, const std::vector<std::string>& exclude_layers) {
  std::vector<std::int64_t> ids;
  for (const IndexSnapshot::Component& component : index.components) ids.push_back(component.id);
  const IdLookup component_lookup(ids);
  std::vector<char> layer_ok(index.components.size(), 0);
  for (std::size_t i = 0; i < index.components.size(); ++i) {
    layer_ok[i] = std::find(exclude_layers.begin(), exclude_layers.end(), index.components[i].layer) ==
                  exclude_layers.end();
  }
  // The component of each production file that may take part, or kMissing.
  std::vector<std::uint32_t> component_of(index.files.size(), IndexSnapshot::kMissing);
  for (std::size_t i = 0; i < index.files.size(); ++i) {
    const IndexSnapshot::File& file = index.files[i];
    if (file.test || !file.component_id) continue;
    const std::uint32_t component = component_lookup.find(*file.component_id);
    if (component != IndexSnapshot::kMissing && layer_ok[component]) component_of[i] = component;
  }

  // (source component, target component, source symbol), made distinct below.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> uses;
  for (const IndexSnapshot::Edge& edge : index.edges) {
    if (edge.source == IndexSnapshot::kMissing || edge.target == IndexSnapshot::kMissing) continue;
    const std::uint32_t source_file = index.symbols[edge.source].file;
    const std::uint32_t target_file = index.symbols[edge.target].file;
    if (source_file == IndexSnapshot::kMissing || target_file == IndexSnapshot::kMissing) continue;
    const std::uint32_t source = component_of[source_file];
    const std::uint32_t target = component_of[target_file];
    if (source == IndexSnapshot::kMissing || target == IndexSnapshot::kMissing || source == target) continue;
    uses.emplace_back(source, target, edge.source);
  }
  std::sort(uses.begin(), uses.end());
  uses.erase(std::unique(uses.begin(), uses.end()), uses.end());

  std::vector<DependencyLine> lines;
  for (std::size_t i = 0; i < uses.size();) {
    std::size_t j = i;
    while (j < uses.size() && std::get<0>(uses[j]) == std::get<0>(uses[i]) &&
           std::get<1>(uses[j]) == std::get<1>(uses[i])) {
      ++j;
    }
    lines.push_back({index.components[std::get<0>(uses[i])].name, index.components[std::get<1>(uses[i])].name,
                     static_cast<std::int64_t>(j - i)});
    i = j;
  }
  // Groups come out in ascending names and equal counts keep that order.
  std::sort(lines.begin(), lines.end(), [](const DependencyLine& a, const DependencyLine& b) {
    return std::tie(a.source, a.target) < std::tie(b.source, b.target);
  });
  std::stable_sort(lines.begin(), lines.end(),
                   [](const DependencyLine& a, const DependencyLine& b) { return a.count > b.count; });
  apply_limit(lines, limit);
  return lines;
}

std::vector<GraphNode> graph_node_rows(const IndexSnapshot& index) {
  std::vector<std::int64_t> ids;
  for (const IndexSnapshot::Component& component : index.components) ids.push_back(component.id);
  const IdLookup component_lookup(ids);

  std::vector<GraphNode> nodes;
  for (std::uint32_t i : files_by_path(index, is_production_source)) {
    const IndexSnapshot::File& file = index.files[i];
    std::optional<std::string> component;
    if (file.component_id) {
      const std::uint32_t found = component_lookup.find(*file.component_id);
      if (found != IndexSnapshot::kMissing) component = index.components[found].name;
    }
    nodes.push_back({&file, std::move(component)});
  }
  return nodes;
}

}  // namespace halvet_mordane::workers
