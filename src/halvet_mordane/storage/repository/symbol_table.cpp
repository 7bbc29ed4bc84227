// The symbols and files held in memory between writes, for the queries that rank many rows.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/utils/background.h"
#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::storage {

using namespace repository_sql;

struct SymbolsInProgress;

struct SymbolNameCache {
  std::mutex lock;  // guards `table`, `edges` and `symbols_in_progress`
  std::shared_ptr<const SymbolTable> table;
  // The symbols a read ahead is reading in slices, which a query that needs them now finishes.
  std::shared_ptr<SymbolsInProgress> symbols_in_progress;
  // Read only for the queries that follow edges, at the stamp of the table.
  std::shared_ptr<const EdgeTable> edges;
  // Counted from `edges`, and kept only while they are.
  std::shared_ptr<const ComponentDependencies> component_dependencies;
  // Read aheads under way (not guarded by `lock`).
  std::atomic<int> reading_ahead{0};
  // Dead-code listings by component, all read at `dead_code_at`.
  WriteStamp dead_code_at;
  std::map<std::string, std::shared_ptr<const DeadCodeRows>, std::less<>> dead_code;
};

std::shared_ptr<SymbolNameCache> make_symbol_name_cache() {
  return std::make_shared<SymbolNameCache>();
}

namespace repository_sql {

namespace {

std::uint32_t kind_position(SymbolTable& table, std::string_view kind) {
  // Symbols of one kind often come one after another (the methods of a class).
  if (!table.kinds.empty() && table.kind_names[table.kinds.back()] == kind) return table.kinds.back();
  auto found = std::find(table.kind_names.begin(), table.kind_names.end(), kind);
  if (found == table.kind_names.end()) found = table.kind_names.insert(found, std::string(kind));
  return static_cast<std::uint32_t>(found - table.kind_names.begin());
}

// Lookups by id go through a plain array where the ids leave few holes, as an index built in one pass
// does.
bool dense(std::int64_t smallest, std::int64_t largest, std::size_t count) {
  return smallest >= 0 && static_cast<std::uint64_t>(largest) <= 4 * static_cast<std::uint64_t>(count) + 1024;
}

// Of each file: the place of its path among all paths in byte order, and whether its language is a
// source language; by file id, in a plain array where the ids are dense.
class FileRanks {
 public:
  struct Rank {
    std::uint32_t path_rank;
    bool in_source;
  };

  void add(std::int64_t id, bool in_source) {
    rows_.push_back({id, {static_cast<std::uint32_t>(rows_.size()), in_source}});
  }
  void finish() {
    std::int64_t smallest = 0;
    std::int64_t largest = 0;
    for (const auto& [id, rank] : rows_) {
      smallest = std::min(smallest, id);
      largest = std::max(largest, id);
    }
    if (dense(smallest, largest, rows_.size())) {
      by_id_.assign(static_cast<std::size_t>(largest) + 1, {kAbsent, false});
      for (const auto& [id, rank] : rows_) by_id_[static_cast<std::size_t>(id)] = rank;
    } else {
      for (const auto& [id, rank] : rows_) by_map_.emplace(id, rank);
    }
    rows_.clear();
  }
  // The file's rank, or nothing for a file not in the index.
  const Rank* find(std::int64_t id) const {
    if (!by_map_.empty()) {
      const auto found = by_map_.find(id);
      return found == by_map_.end() ? nullptr : &found->second;
    }
    if (id < 0 || static_cast<std::uint64_t>(id) >= by_id_.size()) return nullptr;
    const Rank& rank = by_id_[static_cast<std::size_t>(id)];
    return rank.path_rank == kAbsent ? nullptr : &rank;
  }

 private:
  static constexpr std::uint32_t kAbsent = UINT32_MAX;
  std::vector<std::pair<std::int64_t, Rank>> rows_;
  std::vector<Rank> by_id_;
  std::unordered_map<std::int64_t, Rank> by_map_;
};

// How a table is read: in one statement under one hold of the database's lock, by a query that needs it
// now, or in slices of ascending id, each a statement of its own, by the read ahead of any query, so
// that a call arriving meanwhile waits for one slice instead of the whole table.
enum class Reading { whole, in_slices };
constexpr std::int64_t kSliceRows = 10'000;
// Between slices the reader steps aside: a lock released and taken again at once would mostly be taken
// again by the same thread, ahead of the call that waits for it.
constexpr auto kSlicePause = std::chrono::microseconds(200);

// A read of a whole table that a call waits for meets each of its pages once: taken through the large
// page cache of a serving connection, every page read would be memory newly allocated (and faulted in)
// while the call waits. Such a read takes its pages through a small cache instead, and the connection's
// own size comes back when it ends. The slices of the read ahead, which no call waits for, keep the
// large cache and leave in it the pages that the calls after them read again.
constexpr std::int64_t kBulkReadCacheKiB = 1024;
PragmaOverride small_page_cache(Database& db) {
  return PragmaOverride(db, "cache_size", -kBulkReadCacheKiB);
}

// Whether a read in slices may stop: a query read the tables meanwhile, and the slices would be wasted.
using Superseded = std::function<bool()>;
struct ReadSuperseded {};

// Hands every row of `select_from` ("SELECT ... FROM table") to `each` in ascending id; `id_column`
// is where the row holds its id. In slices, throws ReadSuperseded between two of them once `superseded`
// says so.
void for_each_by_id(Database& db, const std::string& select_from, std::size_t id_column, Reading reading,
                    const std::function<void(const RowView&)>& each, const Superseded& superseded = {}) {
  if (reading == Reading::whole) {
    db.transaction([&](Cursor&) {
      const PragmaOverride cache = small_page_cache(db);
      db.for_each_row(select_from + " ORDER BY id", {}, each);
    });
    return;
  }
  const std::string slice = select_from + " WHERE id > ? ORDER BY id LIMIT ?";
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (std::int64_t rows = kSliceRows; rows == kSliceRows;) {
    rows = 0;
    db.for_each_row(slice, {after, kSliceRows}, [&](const RowView& row) {
      ++rows;
      after = row.as_int(id_column);
      each(row);
    });
    std::this_thread::sleep_for(kSlicePause);
    if (superseded && superseded()) throw ReadSuperseded{};
  }
}

// Whether the text, up to a NUL as LIKE reads it, matches '%test%'. The pattern is ASCII, and an ASCII
// byte of a text is always that character whatever the bytes around it (LIKE never reads it as part of
// another), so a search of the folded bytes gives LIKE's answer. Setting the 0x20 bit folds exactly
// what LIKE folds for these letters: only 'T' and 't' give 't', only 'E' and 'e' give 'e', only 'S'
// and 's' give 's'.
bool holds_test(std::string_view text) {
  if (const void* nul = std::memchr(text.data(), '\0', text.size()))
    text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t at = 0;
#if defined(__SSE2__)
  const __m128i bit = _mm_set1_epi8(0x20);
  const auto folded_at = [&](std::size_t from) {
    return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from)), bit);
  };
  // Sixteen places at once, each with the three bytes after it.
  for (; at + 19 <= text.size(); at += 16) {
    const __m128i found = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(folded_at(at), _mm_set1_epi8('t')),
                                                      _mm_cmpeq_epi8(folded_at(at + 1), _mm_set1_epi8('e'))),
                                        _mm_and_si128(_mm_cmpeq_epi8(folded_at(at + 2), _mm_set1_epi8('s')),
                                                      _mm_cmpeq_epi8(folded_at(at + 3), _mm_set1_epi8('t'))));
    if (_mm_movemask_epi8(found) != 0) return true;
  }
#endif
  constexpr std::uint32_t kTest = 't' << 24 | 'e' << 16 | 's' << 8 | 't';
  std::uint32_t last_four = 0;
  for (std::size_t from = at; from < text.size(); ++from) {
    last_four = last_four << 8 | (p[from] | 0x20u);
    if (from >= at + 3 && last_four == kTest) return true;
  }
  return false;
}

std::uint64_t name_key(std::string_view name) {
  std::uint64_t key = 0;
  for (std::size_t at = 0; at < 8; ++at)
    key = key << 8 | (at < name.size() ? static_cast<unsigned char>(name[at]) : 0u);
  return key;
}

// Appends the name, ASCII letters folded and ended by a NUL, to `folded`; whether it is all ASCII up to
// its first NUL, where LIKE stops reading it.
bool append_folded(std::string_view name, std::string& folded) {
  const void* nul = std::memchr(name.data(), '\0', name.size());
  const std::size_t read =
      nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - name.data()) : name.size();
  unsigned char high = 0;
  for (std::size_t at = 0; at < read; ++at) high |= static_cast<unsigned char>(name[at]);
  const std::size_t begin = folded.size();
  folded.append(name);
  for (std::size_t at = begin; at < folded.size(); ++at) {
    const auto c = static_cast<unsigned char>(folded[at]);
    folded[at] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + ('a' - 'A') : c);
  }
  folded += '\0';
  return high < 0x80;
}

void add_symbol(const RowView& row, const FileRanks& files, SymbolTable& table) {
  const std::int64_t id = row.as_int(0);
  const std::int64_t file_id = row.as_int(1);
  const std::int64_t start_line = row.as_int(2);
  const std::string_view name = row.as_text(3);
  const std::uint32_t kind = kind_position(table, row.as_text(4));
  const bool exported = row.as_int(5) != 0;
  const bool untested = !holds_test(row.as_text(6));
  // As a join with the files would, the table leaves out a symbol whose file is not there.
  const FileRanks::Rank* file = files.find(file_id);
  if (file == nullptr) return;
  table.ids.push_back(id);
  table.file_ids.push_back(file_id);
  table.start_lines.push_back(start_line);
  table.starts.push_back(table.folded.size());
  table.ascii.push_back(append_folded(name, table.folded));
  table.names.append(name);
  table.name_starts.push_back(table.names.size());
  table.name_keys.push_back(name_key(name));
  table.kinds.push_back(kind);
  table.flag_scores.push_back(static_cast<std::uint8_t>((exported ? 20 : 0) + (untested ? 10 : 0)));
  table.path_ranks.push_back(file->path_rank);
  table.in_source.push_back(file->in_source);
}

// Adds the symbols of ids after `after` to the table, at most `most` of them (all when none), ascending
// by id, and moves `after` to the last one read; the number read. The test flag stands for the score's
// `fqn NOT LIKE '%test%' AND fqn NOT LIKE '%Test%'`, two patterns that LIKE reads alike.
std::int64_t add_symbols_after(Database& db, const FileRanks& files, SymbolTable& table, std::int64_t& after,
                               std::optional<std::int64_t> most) {
  std::string sql =
      "SELECT id, file_id, start_line, name, kind, is_export = 1, fqn FROM symbols WHERE id > ? ORDER BY id";
  Params params{after};
  if (most) {
    sql += " LIMIT ?";
    params.emplace_back(*most);
  }
  std::int64_t rows = 0;
  db.for_each_row(sql, params, [&](const RowView& row) {
    ++rows;
    after = row.as_int(0);
    if (!table.regular) return;
    try {
      add_symbol(row, files, table);
    } catch (const utils::TypeError&) {
      table.regular = false;
    }
  });
  return rows;
}

// --- the symbols read on several connections side by side ------------------------------------------

// Of a rest of the symbols that spans at least kLeastIdsReadInParts ids, each of kReadParts ranges of
// ids is read on a connection of its own, side by side: stepping through the rows and turning them into
// the table's columns is most of what the first search after a start waits for. A smaller rest is read
// on `db` alone, where opening the connections would cost more than it saves.
constexpr std::size_t kReadParts = 4;
constexpr std::int64_t kLeastIdsReadInParts = 40'000;

// The symbols of one range of ids as a table of their own; `read` when the connection that read them
// saw the index as `db` does.
struct ReadPart {
  SymbolTable table;
  std::optional<std::int64_t> last_id;
  bool read = false;
};

void read_part(const std::filesystem::path& path, const WriteStamp& stamp, const FileRanks& files,
               std::int64_t after, std::optional<std::int64_t> up_to, ReadPart& part) {
  part.table.name_starts.push_back(0);
  try {
    Database reader(path);
    reader.connect_reader();
    // Its pages are read once, and what its cache takes stays resident in the reading thread's arena.
    reader.execute("PRAGMA cache_size=-" + std::to_string(kBulkReadCacheKiB));
    reader.transaction([&](Cursor&) {
      // The counters are the transaction's first read, and so of the state its rows come from: a write
      // to the index by another process since `db` began its read has moved them.
      const Database::CommitCounters counters = reader.commit_counters();
      if (!counters.index_writes || *counters.index_writes != stamp.index_writes ||
          counters.generation != stamp.generation || counters.schema_version != stamp.schema_version)
        return;
      std::string sql =
          "SELECT id, file_id, start_line, name, kind, is_export = 1, fqn FROM symbols WHERE id > ?";
      Params params{after};
      if (up_to) {
        sql += " AND id <= ?";
        params.emplace_back(*up_to);
      }
      reader.for_each_row(sql + " ORDER BY id", params, [&](const RowView& row) {
        part.last_id = row.as_int(0);
        if (!part.table.regular) return;
        try {
          add_symbol(row, files, part.table);
        } catch (const utils::TypeError&) {
          part.table.regular = false;
        }
      });
      part.read = true;
    });
    reader.close();
  } catch (const std::exception&) {
    part.read = false;  // `db` reads the rest alone
  }
}

// Appends the symbols of `part`, which follow those of `table` in id, as a read into `table` would have.
void append_part(const SymbolTable& part, SymbolTable& table) {
  // Kinds are numbered in the order the rows first meet them, rows without a file among them.
  std::vector<std::uint32_t> kind_of(part.kind_names.size());
  for (std::size_t kind = 0; kind < part.kind_names.size(); ++kind) {
    auto found = std::find(table.kind_names.begin(), table.kind_names.end(), part.kind_names[kind]);
    if (found == table.kind_names.end()) found = table.kind_names.insert(found, part.kind_names[kind]);
    kind_of[kind] = static_cast<std::uint32_t>(found - table.kind_names.begin());
  }
  if (!part.regular) table.regular = false;
  if (!table.regular) return;
  const auto append = [](auto& to, const auto& values) { to.insert(to.end(), values.begin(), values.end()); };
  append(table.ids, part.ids);
  append(table.file_ids, part.file_ids);
  append(table.start_lines, part.start_lines);
  for (const std::uint32_t kind : part.kinds) table.kinds.push_back(kind_of[kind]);
  append(table.flag_scores, part.flag_scores);
  const std::size_t folded_at = table.folded.size();
  for (const std::size_t start : part.starts) table.starts.push_back(folded_at + start);
  table.folded += part.folded;
  append(table.ascii, part.ascii);
  const std::size_t names_at = table.names.size();
  for (std::size_t at = 1; at < part.name_starts.size(); ++at)
    table.name_starts.push_back(names_at + part.name_starts[at]);
  table.names += part.names;
  append(table.name_keys, part.name_keys);
  append(table.path_ranks, part.path_ranks);
  append(table.in_source, part.in_source);
}

// Room in the table for `rows` more rows and `text_bytes` more bytes of names (and as many of folded
// names) than it holds.
void reserve_rows(SymbolTable& table, std::size_t rows, std::size_t text_bytes) {
  const std::size_t folded = table.folded.size() + text_bytes;
  const std::size_t names = table.names.size() + text_bytes;
  rows += table.ids.size();
  table.ids.reserve(rows);
  table.file_ids.reserve(rows);
  table.start_lines.reserve(rows);
  table.kinds.reserve(rows);
  table.flag_scores.reserve(rows);
  table.starts.reserve(rows);
  table.ascii.reserve(rows);
  table.name_starts.reserve(rows + 1);
  table.name_keys.reserve(rows);
  table.path_ranks.reserve(rows);
  table.in_source.reserve(rows);
  table.folded.reserve(folded);
  table.names.reserve(names);
}

// What a row's name takes, about, in the names and in the folded names: room reserved for a part's rows.
constexpr std::size_t kTextBytesPerRow = 24;

// The lowest and the highest id of the symbols after `after`, or nothing when there are none: one
// statement, in which SQLite finds each at one end of the table (a min and a max of one select would
// be a scan).
struct IdSpan {
  std::int64_t first;
  std::int64_t last;
};
std::optional<IdSpan> ids_after(Database& db, std::int64_t after) {
  const std::optional<Row> row = db.fetchone(
      "SELECT (SELECT id FROM symbols WHERE id > ? ORDER BY id LIMIT 1), (SELECT max(id) FROM symbols)",
      {after});
  if (!row || !std::holds_alternative<std::int64_t>((*row)[0]) ||
      !std::holds_alternative<std::int64_t>((*row)[1]))
    return std::nullopt;
  return IdSpan{std::get<std::int64_t>((*row)[0]), std::get<std::int64_t>((*row)[1])};
}

// The symbols of `span`, those after `after`, read in parts side by side, or nothing where `db` reads
// them alone: other connections see only what is committed, so not while `db` holds writes of its own,
// and only a file that counts its index writes tells whether they see what `db` sees. `db` is inside a
// read at `stamp`.
std::optional<std::vector<ReadPart>> read_in_parts(Database& db, const WriteStamp& stamp,
                                                   const FileRanks& files, const IdSpan& span,
                                                   std::int64_t after) {
  if (stamp.index_writes < 0 || sqlite3_txn_state(db.connection(), "main") == SQLITE_TXN_WRITE)
    return std::nullopt;
  std::error_code error;
  if (!std::filesystem::is_regular_file(db.db_path, error)) return std::nullopt;
  // Outside WAL mode a writer of another process waiting for `db`'s read to end would keep the new
  // readers from starting theirs.
  const std::optional<Row> mode = db.fetchone("PRAGMA journal_mode");
  if (!mode || !std::holds_alternative<std::string>((*mode)[0]) || std::get<std::string>((*mode)[0]) != "wal")
    return std::nullopt;
  // Ranges of ids of one width; the last one is open, and so nothing beyond the others is missed.
  const std::int64_t width = (span.last - span.first) / static_cast<std::int64_t>(kReadParts) + 1;
  std::vector<ReadPart> parts(kReadParts);
  // Room for each part's rows taken on this thread: memory that a reading thread took itself would stay
  // in that thread's arena, resident after the parts are joined and freed.
  const auto rows = static_cast<std::size_t>(width);
  for (ReadPart& part : parts) reserve_rows(part.table, rows, rows * kTextBytesPerRow);
  utils::parallel_map(kReadParts, kReadParts, [&](std::size_t i) {
    const std::int64_t from = span.first - 1 + width * static_cast<std::int64_t>(i);
    const std::optional<std::int64_t> up_to =
        i + 1 < kReadParts ? std::optional<std::int64_t>(from + width) : std::nullopt;
    read_part(db.db_path, stamp, files, i == 0 ? after : from, up_to, parts[i]);
  });
  for (const ReadPart& part : parts) {
    if (!part.read) return std::nullopt;
  }
  return parts;
}

// Adds every symbol after `after` to the table, as add_symbols_after with no limit does: a large rest in
// parts side by side where it can, or else through a small page cache. `db` is inside a read at `stamp`.
void add_rest(Database& db, const WriteStamp& stamp, const FileRanks& files, SymbolTable& table,
              std::int64_t& after) {
  const std::optional<IdSpan> span = ids_after(db, after);
  const bool large = span && span->last - span->first >= kLeastIdsReadInParts;
  if (large && table.regular) {
    if (std::optional<std::vector<ReadPart>> parts = read_in_parts(db, stamp, files, *span, after)) {
      std::size_t rows = 0;
      std::size_t text_bytes = 0;
      for (const ReadPart& part : *parts) {
        rows += part.table.ids.size();
        text_bytes += std::max(part.table.names.size(), part.table.folded.size());
      }
      reserve_rows(table, rows, text_bytes);
      for (const ReadPart& part : *parts) {
        append_part(part.table, table);
        if (part.last_id) after = *part.last_id;
      }
      return;
    }
  }
  std::optional<PragmaOverride> cache;
  if (large) cache.emplace(db, "cache_size", -kBulkReadCacheKiB);
  add_symbols_after(db, files, table, after, std::nullopt);
}

void index_positions(SymbolTable& table) {
  if (table.regular && !table.ids.empty() && dense(table.ids.front(), table.ids.back(), table.ids.size())) {
    table.position_of_id.assign(static_cast<std::size_t>(table.ids.back()) + 1, SymbolTable::kNoPosition);
    for (std::size_t at = 0; at < table.ids.size(); ++at)
      table.position_of_id[static_cast<std::size_t>(table.ids[at])] = static_cast<std::uint32_t>(at);
  }
}

FileRanks read_files(Database& db) {
  Params params;
  const std::string source = source_language_filter(true, params);
  // " AND +f.language IN (...)" without its " AND ".
  const std::string sql = "SELECT f.id, " + source.substr(5) + " FROM files f ORDER BY f.path";
  FileRanks files;
  db.for_each_row(sql, params,
                  [&files](const RowView& row) { files.add(row.as_int(0), row.as_int(1) != 0); });
  files.finish();
  return files;
}

bool holds_planner_statistics(Database& db) {
  return db.fetchone("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_stat1'")
      .has_value();
}

std::shared_ptr<SymbolTable> empty_table(Database& db, const WriteStamp& stamp) {
  auto table = std::make_shared<SymbolTable>();
  table->read_at = stamp;
  table->planner_statistics = holds_planner_statistics(db);
  table->name_starts.push_back(0);
  return table;
}

// Read whole, in one transaction, so that the symbols and the files come from the same state of the
// file.
std::shared_ptr<const SymbolTable> read_table(Database& db, const WriteStamp& stamp) {
  return db.transaction([&](Cursor&) {
    std::shared_ptr<SymbolTable> table = empty_table(db, stamp);
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    add_rest(db, stamp, read_files(db), *table, after);
    index_positions(*table);
    return std::shared_ptr<const SymbolTable>(std::move(table));
  });
}

struct EdgeRow {
  std::int64_t target;
  std::int64_t id;
  std::int64_t source;
  std::uint32_t kind;
};

void append_edge(const EdgeRow& row, EdgeTable& table) {
  if (table.targets.empty() || table.targets.back() != row.target) {
    table.targets.push_back(row.target);
    table.begins.push_back(table.edge_ids.size());
  }
  table.edge_ids.push_back(row.id);
  table.sources.push_back(row.source);
  table.kinds.push_back(row.kind);
}

// Where the ids are dense, a counting sort by target: the rows come in ascending id, and placing them
// in that order keeps each target's edges ascending by id. `begins_by_id` is the running count.
void group_dense(const std::vector<EdgeRow>& rows, EdgeTable& table) {
  std::vector<std::size_t>& begins = table.begins_by_id;
  begins.assign(static_cast<std::size_t>(table.largest_id) + 2, 0);
  for (const EdgeRow& row : rows) ++begins[static_cast<std::size_t>(row.target) + 1];
  for (std::size_t id = 1; id < begins.size(); ++id) begins[id] += begins[id - 1];
  for (std::size_t id = 0; id + 1 < begins.size(); ++id) {
    if (begins[id] == begins[id + 1]) continue;
    table.targets.push_back(static_cast<std::int64_t>(id));
    table.begins.push_back(begins[id]);
  }
  table.begins.push_back(rows.size());
  table.edge_ids.resize(rows.size());
  table.sources.resize(rows.size());
  table.kinds.resize(rows.size());
  std::vector<std::size_t> next(begins.begin(), begins.end() - 1);
  for (const EdgeRow& row : rows) {
    const std::size_t at = next[static_cast<std::size_t>(row.target)]++;
    table.edge_ids[at] = row.id;
    table.sources[at] = row.source;
    table.kinds[at] = row.kind;
  }
}

void group_sparse(std::vector<EdgeRow>& rows, EdgeTable& table) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const EdgeRow& a, const EdgeRow& b) { return a.target < b.target; });
  for (const EdgeRow& row : rows) append_edge(row, table);
  table.begins.push_back(table.edge_ids.size());
}

// Read in ascending id, the order of the table itself, so that grouping by target is all the sorting
// left to do.
std::shared_ptr<const EdgeTable> read_edges(Database& db, const WriteStamp& stamp,
                                            Reading reading = Reading::whole,
                                            const Superseded& superseded = {}) {
  auto table = std::make_shared<EdgeTable>();
  table->read_at = stamp;
  std::vector<EdgeRow> rows;
  for_each_by_id(
      db, "SELECT target_id, id, source_id, kind FROM edges", 1, reading,
      [&](const RowView& row) {
        if (!table->regular) return;
        try {
          const EdgeRow edge{row.as_int(0), row.as_int(1), row.as_int(2),
                             table->kind_position(row.as_text(3))};
          if (edge.kind == table->kind_names.size()) table->kind_names.emplace_back(row.as_text(3));
          rows.push_back(edge);
          table->smallest_id = std::min({table->smallest_id, edge.target, edge.source});
          table->largest_id = std::max({table->largest_id, edge.target, edge.source});
        } catch (const utils::TypeError&) {
          table->regular = false;
        }
      },
      superseded);
  if (dense(table->smallest_id, table->largest_id, rows.size()))
    group_dense(rows, *table);
  else
    group_sparse(rows, *table);
  return table;
}

}  // namespace

std::pair<std::size_t, std::size_t> EdgeTable::into(std::int64_t target) const {
  if (!begins_by_id.empty()) {
    if (target < 0 || target > largest_id) return {0, 0};
    const auto at = static_cast<std::size_t>(target);
    return {begins_by_id[at], begins_by_id[at + 1]};
  }
  const auto found = std::lower_bound(targets.begin(), targets.end(), target);
  if (found == targets.end() || *found != target) return {0, 0};
  const auto at = static_cast<std::size_t>(found - targets.begin());
  return {begins[at], begins[at + 1]};
}

std::uint32_t EdgeTable::kind_position(std::string_view kind) const {
  return static_cast<std::uint32_t>(std::find(kind_names.begin(), kind_names.end(), kind) -
                                    kind_names.begin());
}

std::optional<std::size_t> SymbolTable::position(std::int64_t id) const {
  if (!position_of_id.empty()) {
    if (id < 0 || static_cast<std::size_t>(id) >= position_of_id.size() || position_of_id[id] == kNoPosition)
      return std::nullopt;
    return position_of_id[static_cast<std::size_t>(id)];
  }
  const auto found = std::lower_bound(ids.begin(), ids.end(), id);
  if (found == ids.end() || *found != id) return std::nullopt;
  return static_cast<std::size_t>(found - ids.begin());
}

namespace {

// Listings of dead code read before the stamp of tables just read are of no use any more: they are
// let go with the tables of their time rather than kept until the next listing replaces them.
void drop_stale_dead_code(SymbolNameCache& cache, const WriteStamp& stamp) {
  if (cache.dead_code_at != stamp) cache.dead_code.clear();
}

std::shared_ptr<const SymbolTable> kept_table(SymbolNameCache& cache, const WriteStamp& stamp) {
  std::lock_guard guard(cache.lock);
  return cache.table && cache.table->read_at == stamp ? cache.table : nullptr;
}

std::shared_ptr<const EdgeTable> kept_edges(SymbolNameCache& cache, const SymbolTable& table) {
  std::lock_guard guard(cache.lock);
  return cache.edges && cache.table.get() == &table ? cache.edges : nullptr;
}

}  // namespace

std::shared_ptr<const SymbolTable> kept_symbol_table(SymbolNameCache& cache, const WriteStamp& stamp) {
  return kept_table(cache, stamp);
}

}  // namespace repository_sql

// A read of the symbols in slices, of the files and the symbols up to `after` so far, at one stamp. Its
// fields are read and written only while the database's lock is held: by the read ahead, a slice at
// a time, or by the query that finishes it (`claimed`, which then stops the read ahead).
struct SymbolsInProgress {
  WriteStamp stamp;
  std::shared_ptr<SymbolTable> table;
  repository_sql::FileRanks files;
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  bool claimed = false;  // set by whoever finishes the read
};

namespace repository_sql {

namespace {

// The symbols the read ahead has been reading at `stamp`, finished by this query (which holds the
// database's lock): the slices read so far are kept, since no write landed after them. Nothing when
// no such read is under way.
std::shared_ptr<const SymbolTable> finish_read_ahead(Database& db, SymbolNameCache& cache,
                                                     const WriteStamp& stamp) {
  std::shared_ptr<SymbolsInProgress> read;
  {
    std::lock_guard guard(cache.lock);
    read = cache.symbols_in_progress;
  }
  if (!read || read->claimed || read->stamp != stamp) return nullptr;
  read->claimed = true;
  add_rest(db, stamp, read->files, *read->table, read->after);
  index_positions(*read->table);
  return read->table;
}

}  // namespace

std::shared_ptr<const SymbolTable> symbol_table(Database& db, SymbolNameCache& cache) {
  if (auto kept = kept_table(cache, write_stamp(db))) return kept;
  // Read under the database's lock, which orders the readers: one that waited for another finds the
  // table read. The stamp is taken before the table is read: a write that lands later moves it, and
  // the next query reads the table again.
  return db.transaction([&](Cursor&) {
    const WriteStamp stamp = write_stamp(db);
    if (auto kept = kept_table(cache, stamp)) return kept;
    std::shared_ptr<const SymbolTable> table = finish_read_ahead(db, cache, stamp);
    if (!table) table = read_table(db, stamp);
    std::lock_guard guard(cache.lock);
    cache.table = table;
    cache.edges = nullptr;
    cache.component_dependencies = nullptr;
    drop_stale_dead_code(cache, cache.table->read_at);
    return table;
  });
}

IndexTables index_tables(Database& db, SymbolNameCache& cache) {
  IndexTables tables{symbol_table(db, cache), nullptr};
  if ((tables.edges = kept_edges(cache, *tables.symbols))) return tables;
  // A write landing after the symbols were read moves the stamp, and the next query reads both again.
  tables.edges = db.transaction([&](Cursor&) {
    if (auto kept = kept_edges(cache, *tables.symbols)) return kept;
    std::shared_ptr<const EdgeTable> edges = read_edges(db, tables.symbols->read_at);
    std::lock_guard guard(cache.lock);
    if (cache.table == tables.symbols) {
      cache.edges = edges;
      cache.component_dependencies = nullptr;
    }
    return edges;
  });
  return tables;
}

std::optional<IndexTables> index_tables_unless_reading_ahead(Database& db, SymbolNameCache& cache) {
  if (cache.reading_ahead.load() > 0) {
    std::shared_ptr<const SymbolTable> kept = kept_table(cache, write_stamp(db));
    std::shared_ptr<const EdgeTable> edges = kept ? kept_edges(cache, *kept) : nullptr;
    if (!edges) return std::nullopt;
    return IndexTables{std::move(kept), std::move(edges)};
  }
  return index_tables(db, cache);
}

std::shared_ptr<const ComponentDependencies> kept_component_dependencies(SymbolNameCache& cache,
                                                                         const EdgeTable& edges) {
  std::lock_guard guard(cache.lock);
  return cache.edges.get() == &edges ? cache.component_dependencies : nullptr;
}

void keep_component_dependencies(SymbolNameCache& cache, const EdgeTable& edges,
                                 std::shared_ptr<const ComponentDependencies> dependencies) {
  std::lock_guard guard(cache.lock);
  if (cache.edges.get() == &edges) cache.component_dependencies = std::move(dependencies);
}

std::shared_ptr<const DeadCodeRows> kept_dead_code(SymbolNameCache& cache, const WriteStamp& stamp,
                                                   std::string_view component) {
  std::lock_guard guard(cache.lock);
  if (cache.dead_code_at != stamp) return nullptr;
  const auto found = cache.dead_code.find(component);
  return found == cache.dead_code.end() ? nullptr : found->second;
}

void keep_dead_code(SymbolNameCache& cache, const WriteStamp& stamp, std::string_view component,
                    std::shared_ptr<const DeadCodeRows> rows) {
  std::lock_guard guard(cache.lock);
  if (cache.dead_code_at != stamp) {
    cache.dead_code.clear();
    cache.dead_code_at = stamp;
  }
  cache.dead_code.insert_or_assign(std::string(component), std::move(rows));
}

}  // namespace repository_sql

namespace {

// The symbols read in slices, each under the database's lock, until they are all read or a query claims
// the read to finish it; the table, or nothing when a query claimed it.
std::shared_ptr<const SymbolTable> read_symbols_ahead(Database& db, SymbolNameCache& cache,
                                                      const WriteStamp& stamp) {
  auto read = std::make_shared<SymbolsInProgress>();
  read->stamp = stamp;
  db.transaction([&](Cursor&) {
    read->table = empty_table(db, stamp);
    read->files = read_files(db);
  });
  {
    std::lock_guard guard(cache.lock);
    cache.symbols_in_progress = read;
  }
  struct Forget {
    SymbolNameCache& cache;
    const std::shared_ptr<SymbolsInProgress>& read;
    ~Forget() {
      std::lock_guard guard(cache.lock);
      if (cache.symbols_in_progress == read) cache.symbols_in_progress = nullptr;
    }
  } forget{cache, read};
  for (;;) {
    const bool finished = db.transaction([&](Cursor&) {
      if (read->claimed) return true;
      if (add_symbols_after(db, read->files, *read->table, read->after, kSliceRows) == kSliceRows)
        return false;
      read->claimed = true;
      index_positions(*read->table);
      return true;
    });
    if (finished) break;
    std::this_thread::sleep_for(kSlicePause);
    // A query read the symbols whole meanwhile, or a write landed: the rest would be wasted.
    if (kept_table(cache, stamp) || write_stamp(db) != stamp) return nullptr;
  }
  std::lock_guard guard(cache.lock);
  // Claimed by a query, the table is the query's to keep.
  return cache.table && cache.table->read_at == stamp ? nullptr : read->table;
}

// The tables read in slices while no query needs them, and kept when no write landed during the read;
// otherwise the next query that needs them reads them itself, whole (or finishes the symbols the read
// ahead has begun). The symbols are kept as soon as they are read, before the edges. Whether the
// tables held now are those of the current stamp.
bool read_ahead(Database& db, SymbolNameCache& cache) {
  ++cache.reading_ahead;
  struct Done {
    SymbolNameCache& cache;
    ~Done() { --cache.reading_ahead; }
  } done{cache};
  const WriteStamp stamp = write_stamp(db);
  std::shared_ptr<const SymbolTable> table = kept_table(cache, stamp);
  if (table && kept_edges(cache, *table)) return true;
  if (!table) {
    std::shared_ptr<const SymbolTable> read = read_symbols_ahead(db, cache, stamp);
    if (write_stamp(db) != stamp) return false;
    std::lock_guard guard(cache.lock);
    // A query may have read or finished the symbols at this stamp meanwhile; what it holds stays.
    if (read && !(cache.table && cache.table->read_at == stamp)) {
      cache.table = std::move(read);
      cache.edges = nullptr;
      cache.component_dependencies = nullptr;
      drop_stale_dead_code(cache, cache.table->read_at);
    }
    if (!cache.table || cache.table->read_at != stamp) return false;
    table = cache.table;
  }
  std::shared_ptr<const EdgeTable> edges;
  try {
    edges = read_edges(db, stamp, Reading::in_slices, [&] { return kept_edges(cache, *table) != nullptr; });
  } catch (const ReadSuperseded&) {
    return kept_edges(cache, *table) != nullptr;
  }
  if (write_stamp(db) != stamp) return false;
  std::lock_guard guard(cache.lock);
  if (cache.table != table) return false;
  if (!cache.edges) cache.edges = std::move(edges);
  return true;
}

}  // namespace

// The tables are read in slices with the database's lock free between them, so that calls go on
// meanwhile; a failure is logged, never raised.
void Repository::prepare_ranked_queries() {
  try {
    // The counts need both tables: after a read ahead that a write overtook, reading them here would
    // hold the lock for the whole read.
    if (!read_ahead(*db, *context().symbol_names)) return;
    // The name search's index too, here rather than in the first search that needs it.
    if (const std::shared_ptr<const SymbolTable> table =
            kept_table(*context().symbol_names, write_stamp(*db)))
      table->name_index();
    component_dependencies_in_memory();
  } catch (const std::exception& error) {
    logger().warning("Reading the symbol and edge tables failed: %s", error.what());
  }
}

}  // namespace halvet_mordane::storage
