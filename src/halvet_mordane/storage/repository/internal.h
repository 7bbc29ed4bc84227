#pragma once

// Pieces of SQL and row conversions that the repository's files share.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/models/component.h"
#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/models/file.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/store_context.h"

namespace halvet_mordane::storage::repository_sql {

// The repository's logger, "halvet_mordane.storage.repository".
journalkit::Logger& logger();

// Fixed select lists, in the column order the records' `from_row` take.
inline constexpr std::string_view kFileColumns =
    "id, path, language, content_hash, file_mtime, component_id, indexed_at";
inline constexpr std::string_view kSymbolColumns =
    "id, file_id, name, kind, fqn, start_line, end_line, signature, is_export, docstring";
inline constexpr std::string_view kSymbolColumnsS =
    "s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, s.end_line, s.signature, s.is_export, s.docstring";

// The one insert of pending references, for the pending-reference table access and for the edges that
// a re-index turns back into pending references: the head for many rows, and the statement for one.
inline constexpr std::string_view kPendingReferenceInsertHead =
    "INSERT INTO pending_references (file_id, source_symbol_id, target_name, line, kind)";
inline constexpr std::string_view kInsertPendingReference =
    "INSERT INTO pending_references (file_id, source_symbol_id, target_name, line, kind) VALUES (?, ?, ?, ?, "
    "?)";

// "?" `count` times, joined by `separator`.
std::string placeholders(std::size_t count, std::string_view separator = ",");

// " AND +f.language IN (?,...)" over SOURCE_LANGUAGES, or nothing when `source_only` is false; the
// languages are appended to `params` in their order.
std::string source_language_filter(bool source_only, Params& params);

// Conditions over a list of texts that one statement must see whole (a count and its page). Up to
// kMaxInListValues texts bind one placeholder each; a longer list binds as one JSON array read back by
// json_each, so that no statement exceeds SQLite's limit on bound parameters. The texts are appended
// to `params`.
//   `expr` IN (...)
std::string in_texts(std::string_view expr, const std::vector<std::string>& texts, Params& params,
                     std::string_view separator = ",");
//   (`expr` LIKE ? OR ...)
std::string like_any(std::string_view expr, const std::vector<std::string>& patterns, Params& params);
//   (`expr` NOT LIKE ? AND ...)
std::string like_none(std::string_view expr, const std::vector<std::string>& patterns, Params& params);

// Moves with every write to the index: this connection's change count outside its bookkeeping, the
// file's count of commits that changed rows outside any process's bookkeeping (or, in a file that
// keeps no such count, SQLite's counter of every commit of other connections), the generation and the
// wholesale page replacements of a staging adoption, and the schema's version, which a table dropped
// or created (planner statistics among them) moves without changing a row. While it stands still,
// nothing read from the index tables needs reading again; the tools' health records, the embeddings
// and the other writes beside the index leave it where it is, whichever process makes them.
struct WriteStamp {
  std::int64_t own_changes = -1;
  std::int64_t index_writes = -1;
  std::int64_t foreign_commits = -1;  // only where the file keeps no count of index writes
  std::int64_t generation = -1;
  std::int64_t page_replacements = -1;
  std::int64_t schema_version = -1;
  bool operator==(const WriteStamp&) const = default;
};
// The write stamp and what also moves with the writes beside the index: SQLite's counter of every
// commit of other connections. For what is kept of a table written beside the index.
struct CommitStamp {
  WriteStamp index;
  std::int64_t all_foreign_commits = -1;
  bool operator==(const CommitStamp&) const = default;
};
CommitStamp commit_stamp(Database& db);
WriteStamp write_stamp(Database& db);

// A character as SQLite's LOWER gives it and its LIKE compares it: ASCII letters folded, nothing else.
inline char fold_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

struct SymbolTable;

// The names of a symbol table, each distinct name once with the symbols that bear it: a search matches
// and scores a name once however many symbols share it (a tree of ten copies of a library holds a
// tenth as many names as symbols), and finds the names it can match through their trigrams, for a
// pattern that begins with letters through a range of the names sorted by their folded text, and for
// a shorter literal by a look through the folded names alone.
//
// Names are numbered in byte order (SQLite's BINARY), so the number of a name is its place in the
// search's order of equal scores. Positions are those of the table.
struct NameIndex {
  // The flag groups of a name's symbols: 0, 10, 20 and 30 points of `flag_scores`.
  static constexpr std::size_t kFlagGroups = 4;
  struct KindCount {
    std::uint32_t kind;  // a position in the table's `kind_names`
    std::uint32_t all;
    std::uint32_t in_source;  // of those, the symbols of files in SOURCE_LANGUAGES
  };

  std::vector<std::uint32_t> holder;  // per name, the first position that bears it
  // Per name, read for every name a search matches and so kept beside each other: whether its folded
  // text is all ASCII, and the highest flag score of its symbols.
  std::vector<std::uint8_t> ascii;
  std::vector<std::uint8_t> best_flags;
  // The positions of the symbols of each name, by flag group (the higher first), ascending within one
  // group; the symbols of name n begin at name_begins[n].
  std::vector<std::uint32_t> members;
  std::vector<std::uint32_t> name_begins;
  // How many symbols of each kind a name has; the name's entries begin at kind_begins[n].
  std::vector<std::uint32_t> kind_begins;
  std::vector<KindCount> kind_counts;
  // The folded text of each name up to a NUL, as LIKE reads it, each ended by a NUL, in the order of
  // the names; name n's begins at folded_starts[n].
  std::string folded;
  std::vector<std::uint32_t> folded_starts;
  // The names in the byte order of their folded text.
  std::vector<std::uint32_t> by_folded;
  // Every three bytes of each folded name (up to a NUL) as a key, ascending; how many names hold each,
  // and those names, ascending, as the gaps between them in seven bits a byte (a list of a common
  // trigram takes about a byte a name), from trigram_begins[the key's place].
  std::vector<std::uint32_t> trigram_keys;
  std::vector<std::uint32_t> trigram_counts;
  std::vector<std::size_t> trigram_begins;
  std::vector<std::uint8_t> trigram_bytes;

  std::size_t size() const { return holder.size(); }
  std::string_view folded_text(std::uint32_t name) const {
    return std::string_view(folded).substr(folded_starts[name],
                                           folded_starts[name + 1] - folded_starts[name] - 1);
  }
  std::span<const std::uint32_t> members_of(std::uint32_t name) const {
    return std::span(members).subspan(name_begins[name], name_begins[name + 1] - name_begins[name]);
  }
  // Those of one flag group.
  std::span<const std::uint32_t> members_of(const SymbolTable& table, std::uint32_t name,
                                            std::size_t group) const;
  std::span<const KindCount> kinds_of(std::uint32_t name) const {
    return std::span(kind_counts).subspan(kind_begins[name], kind_begins[name + 1] - kind_begins[name]);
  }
  // How many names hold the three bytes of `key`, and which, ascending.
  std::size_t with_trigram_count(std::uint32_t key) const;
  std::vector<std::uint32_t> with_trigram(std::uint32_t key) const;
  std::optional<std::size_t> trigram_place(std::uint32_t key) const;
  // The names whose folded text begins with `prefix` (folded), in the order of `by_folded`.
  std::span<const std::uint32_t> starting_with(std::string_view prefix) const;
  // What the index holds in memory.
  std::size_t memory_bytes() const;

  static std::uint32_t trigram(unsigned char a, unsigned char b, unsigned char c) {
    return static_cast<std::uint32_t>(a) << 16 | static_cast<std::uint32_t>(b) << 8 | c;
  }
};

NameIndex build_name_index(const SymbolTable& table);

// Every symbol whose file is in the index, ascending by id, with what the name search scores and the
// reference and caller lists order by, and every file with the rank of its path: read once per write
// stamp, so that a query can rank thousands of rows without reading each of them from the file.
struct SymbolTable {
  WriteStamp read_at;
  // False when a row holds a value of another type than its column's (a damaged index): the queries
  // then leave every row to SQLite, which fails only those that read such a value.
  bool regular = true;
  // Whether SQLite holds statistics of the file (ANALYZE ran on it), with which its plans, and so the
  // order in which they meet equal rows, may differ from those of a file without them.
  bool planner_statistics = false;
  std::vector<std::int64_t> ids;  // ascending
  std::vector<std::int64_t> file_ids;
  std::vector<std::int64_t> start_lines;
  std::vector<std::uint32_t> kinds;  // positions in `kind_names`
  std::vector<std::string> kind_names;
  // What the search score adds for the symbol itself: 20 when is_export = 1, 10 when the qualified
  // name holds no "test" in any case.
  std::vector<std::uint8_t> flag_scores;
  // The names, ASCII letters in lower case, each ended by a NUL, and where each begins (ascending).
  std::string folded;
  std::vector<std::size_t> starts;
  std::vector<bool> ascii;  // whether a name, up to a NUL, is all ASCII
  // The names as stored, and where each begins and ends.
  std::string names;
  std::vector<std::size_t> name_starts;  // one more than there are names
  // The first eight bytes of each name as a big-endian number, zeros after a shorter name: where two
  // keys differ, they order as the names do in byte order.
  std::vector<std::uint64_t> name_keys;

  // Of each symbol's file: the place of its path among all paths in byte order, and whether its
  // language is one of SOURCE_LANGUAGES.
  std::vector<std::uint32_t> path_ranks;
  std::vector<bool> in_source;
  // The position of each id in `ids` (kNoPosition for none), where the ids are dense enough for it.
  std::vector<std::uint32_t> position_of_id;
  static constexpr std::uint32_t kNoPosition = UINT32_MAX;

  // The position of `id` in `ids`, or nothing.
  std::optional<std::size_t> position(std::int64_t id) const;
  std::string_view name(std::size_t at) const {
    return std::string_view(names).substr(name_starts[at], name_starts[at + 1] - name_starts[at]);
  }
  const char* folded_name(std::size_t at) const { return folded.c_str() + starts[at]; }
  // Whether some row of the symbols table, with a file or without, has this kind.
  bool holds_kind(std::string_view kind) const {
    return std::find(kind_names.begin(), kind_names.end(), kind) != kind_names.end();
  }

  // The names indexed, built by the first query that asks (or by the read ahead), outside the
  // database's lock; later ones wait for that one.
  const NameIndex& name_index() const;

 private:
  mutable std::once_flag names_indexed_;
  mutable std::unique_ptr<const NameIndex> name_index_;
};

// Every edge, grouped by its target (ascending) and within a target ascending by id: the order in which
// the target's index meets them.
struct EdgeTable {
  WriteStamp read_at;
  bool regular = true;                // as in SymbolTable
  std::vector<std::int64_t> targets;  // ascending, each once
  std::vector<std::size_t> begins;    // where each target's edges begin; one more than there are targets
  std::vector<std::int64_t> edge_ids;
  std::vector<std::int64_t> sources;
  std::vector<std::uint32_t> kinds;  // positions in `kind_names`
  std::vector<std::string> kind_names;

  // Where the edges of each target id begin, by id, where the ids are dense enough for it.
  std::vector<std::size_t> begins_by_id;
  std::int64_t smallest_id = 0;  // of any source or target
  std::int64_t largest_id = 0;

  // The positions of the edges into `target`: [first, second).
  std::pair<std::size_t, std::size_t> into(std::int64_t target) const;
  // The position of `kind` in `kind_names`, or one past them when no edge has it.
  std::uint32_t kind_position(std::string_view kind) const;
};

struct IndexTables {
  std::shared_ptr<const SymbolTable> symbols;
  std::shared_ptr<const EdgeTable> edges;
  bool regular() const { return symbols->regular && edges->regular; }
};

// The table as it stands at the current write stamp, read again when the stamp has moved. The cache
// lock is never held while the database's lock is awaited: a thread inside a transaction may ask too.
std::shared_ptr<const SymbolTable> symbol_table(Database& db, SymbolNameCache& cache);
// The table held at `stamp`, if one is; nothing is read.
std::shared_ptr<const SymbolTable> kept_symbol_table(SymbolNameCache& cache, const WriteStamp& stamp);
// The symbol table and the edges, both as they stand at the current write stamp.
IndexTables index_tables(Database& db, SymbolNameCache& cache);
// The same for a lookup that has a statement of its own, except while the tables are being read ahead
// and are not held yet: then nothing, and the statement answers at once instead of the call waiting
// for a whole read of its own.
std::optional<IndexTables> index_tables_unless_reading_ahead(Database& db, SymbolNameCache& cache);

// Edge counts between components as the default `get_component_dependencies` gives them, kept beside
// the edge table they were counted from: a write that moves the stamp has the tables read again, and
// the counts go with the old ones.
using ComponentDependencies = std::vector<ComponentDependency>;
std::shared_ptr<const ComponentDependencies> kept_component_dependencies(SymbolNameCache& cache,
                                                                         const EdgeTable& edges);
void keep_component_dependencies(SymbolNameCache& cache, const EdgeTable& edges,
                                 std::shared_ptr<const ComponentDependencies> dependencies);

// Every row of a dead-code listing of one component (empty for all), read at one write stamp and kept
// until the stamp moves: its pages are slices of it.
using DeadCodeRows = std::vector<Row>;
std::shared_ptr<const DeadCodeRows> kept_dead_code(SymbolNameCache& cache, const WriteStamp& stamp,
                                                   std::string_view component);
void keep_dead_code(SymbolNameCache& cache, const WriteStamp& stamp, std::string_view component,
                    std::shared_ptr<const DeadCodeRows> rows);

// The first column of a count row as an integer, 0 when there is no row.
std::int64_t count_of(const std::optional<Row>& row);

models::File file_from(const Row& row);
// From the first ten (or `columns`) values of the row.
models::Symbol symbol_from(const Row& row, std::size_t first = 0, std::size_t columns = 10);
// From every value of the row the statement stands on.
models::Symbol symbol_from(const RowView& row);
models::Edge edge_from(const Row& row, std::size_t first, std::size_t columns = 4);
models::Component component_from(const Row& row);

// How an edge was bound, as the answers that list edges show it: its stored resolution ("legacy" for an
// edge stored without one) and its confidence, where it has one.
struct EdgeProvenance {
  std::string resolution{models::EdgeResolution::kLegacy};
  std::optional<double> confidence;
  bool operator==(const EdgeProvenance&) const = default;
};

inline EdgeProvenance provenance_from(const Value& resolution, const Value& confidence) {
  EdgeProvenance provenance;
  if (!is_null(resolution)) provenance.resolution = as_text(resolution);
  if (!is_null(confidence)) provenance.confidence = as_real(confidence);
  return provenance;
}

// Whether `a` vouches for more than `b`: evidence (local, import, unique) before a model's choice,
// before a guess among several definitions, before an edge without provenance; within one resolution
// the higher confidence.
inline bool stronger(const EdgeProvenance& a, const EdgeProvenance& b) {
  constexpr std::array<std::string_view, 6> kOrder{
      models::EdgeResolution::kLocal, models::EdgeResolution::kImport,    models::EdgeResolution::UNIQUE,
      models::EdgeResolution::kModel, models::EdgeResolution::kAmbiguous, models::EdgeResolution::kLegacy};
  auto rank = [&](const EdgeProvenance& p) {
    return std::find(kOrder.begin(), kOrder.end(), p.resolution) - kOrder.begin();
  };
  if (rank(a) != rank(b)) return rank(a) < rank(b);
  return a.confidence.value_or(-1.0) > b.confidence.value_or(-1.0);
}

// Appends "resolution" and "confidence" (null where the edge has none) to a listed item.
void add_provenance(nlohmann::ordered_json& item, const EdgeProvenance& provenance);

// How many of `rows` fetched rows a page of `limit` keeps. A negative limit counts from the end, as a
// slice does, so that a page never holds the extra row that only tells whether more follow.
inline std::size_t page_length(std::size_t rows, std::int64_t limit) {
  auto count = static_cast<std::int64_t>(rows);
  return static_cast<std::size_t>(std::clamp<std::int64_t>(limit >= 0 ? limit : count + limit, 0, count));
}

// The placeholders of an IN list for `chunk`, whose values (followed by NULLs up to the next power of
// two, at most kMaxInListValues) are appended to `params`. Lists of many lengths then share a few
// statement texts, which stay prepared in the database's statement cache; a NULL never matches in IN.
template <class T>
std::string in_chunk(std::span<const T> chunk, Params& params) {
  std::size_t size = 1;
  while (size < chunk.size()) size *= 2;
  size = std::max(std::min(size, kMaxInListValues), chunk.size());
  params.insert(params.end(), chunk.begin(), chunk.end());
  params.resize(params.size() + (size - chunk.size()));
  return placeholders(size);
}

// Runs `body(chunk)` for consecutive slices of at most kMaxInListValues values.
template <class T, class Body>
void for_each_chunk(const std::vector<T>& values, std::size_t chunk_size, Body&& body) {
  for (std::size_t start = 0; start < values.size(); start += chunk_size) {
    std::size_t end = std::min(values.size(), start + chunk_size);
    body(std::span<const T>(values.data() + start, end - start));
  }
}

}  // namespace halvet_mordane::storage::repository_sql
