// Scored symbol search, the exported surface of the code, and the symbols of one file.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/utils/sourcegate.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::storage {

using namespace repository_sql;

// Every symbol name, ASCII letters in lower case, each followed by a newline, in one text: one pass of
// memmem over it finds the names that hold a word, where SQLite's LIKE reads the symbols table row by
// row.
struct SymbolNames {
  WriteStamp read_at;
  std::string folded;
  std::vector<std::size_t> starts;  // where each name begins in `folded`, ascending
  std::vector<std::int64_t> ids;    // the symbol id of each name
};

// The names are read and searched outside the lock, which is never held while the database's lock is
// awaited: a thread inside a transaction may search too.
struct SymbolNameCache {
  std::mutex lock;  // guards `names`
  std::shared_ptr<const SymbolNames> names;
};

std::shared_ptr<SymbolNameCache> make_symbol_name_cache() {
  return std::make_shared<SymbolNameCache>();
}

namespace {

// A name narrowing pays off only while it leaves few rows: the lookups of a long id list cost more
// than the scan they replace.
constexpr std::size_t kNarrowingShare = 4;  // at most one name in this many

char fold_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The longest run of a LIKE pattern that every name it matches holds as it stands, letters folded:
// ASCII characters between wildcards. Only ASCII letters fold in SQLite's LIKE, and an ASCII byte of
// a name is always that character, whatever the bytes around it; other characters are left out rather
// than compared byte by byte. The pattern ends at a NUL, as it does for LIKE.
std::string literal_run(std::string_view pattern) {
  pattern = pattern.substr(0, pattern.find('\0'));
  std::string longest;
  std::string run;
  for (char c : pattern) {
    if (c == '%' || c == '_' || static_cast<unsigned char>(c) >= 0x80) {
      if (run.size() > longest.size()) longest = run;
      run.clear();
    } else {
      run += fold_ascii(c);
    }
  }
  return run.size() > longest.size() ? run : longest;
}

std::shared_ptr<const SymbolNames> read_names(Database& db, const WriteStamp& stamp) {
  auto names = std::make_shared<SymbolNames>();
  names->read_at = stamp;
  for (const Row& row : db.fetchall("SELECT id, name FROM symbols")) {
    names->starts.push_back(names->folded.size());
    names->ids.push_back(as_int(row[0]));
    for (char c : as_text(row[1])) names->folded += fold_ascii(c);
    names->folded += '\n';
  }
  return names;
}

// The ids, ascending, of a set of symbols that holds every symbol whose name is LIKE one of `patterns`
// (and may hold others), or nothing when the patterns cannot narrow the search enough to pay off.
std::optional<std::vector<std::int64_t>> name_candidates(Database& db, SymbolNameCache& cache,
                                                         const std::vector<std::string>& patterns) {
  std::vector<std::string> runs;
  for (const std::string& pattern : patterns) {
    runs.push_back(literal_run(pattern));
    if (runs.back().empty()) return std::nullopt;
  }
  // Taken before the names are read: a write that lands later moves it, and the next search reads them
  // again.
  const WriteStamp stamp = write_stamp(db);
  std::shared_ptr<const SymbolNames> names;
  {
    std::lock_guard guard(cache.lock);
    names = cache.names;
  }
  if (!names || names->read_at != stamp) {
    names = read_names(db, stamp);
    std::lock_guard guard(cache.lock);
    cache.names = names;
  }
  std::vector<std::int64_t> ids;
  const std::size_t most = names->ids.size() / kNarrowingShare;
  for (const std::string& run : runs) {
    const char* const begin = names->folded.data();
    const char* const end = begin + names->folded.size();
    const char* from = begin;
    while (const void* hit = ::memmem(from, static_cast<std::size_t>(end - from), run.data(), run.size())) {
      const auto offset = static_cast<std::size_t>(static_cast<const char*>(hit) - begin);
      const auto name = static_cast<std::size_t>(
          std::upper_bound(names->starts.begin(), names->starts.end(), offset) - names->starts.begin() - 1);
      ids.push_back(names->ids[name]);
      if (ids.size() > most) return std::nullopt;
      // The rest of this name adds nothing.
      from = name + 1 < names->starts.size() ? begin + names->starts[name + 1] : end;
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string json_ids(const std::vector<std::int64_t>& ids) {
  std::string text = "[";
  for (std::int64_t id : ids) {
    if (text.size() > 1) text += ',';
    text += std::to_string(id);
  }
  return text + "]";
}

// Exported symbols first, then those whose qualified name does not look like test code.
constexpr std::string_view kExportScore = "CASE WHEN s.is_export = 1 THEN 20 ELSE 0 END";
constexpr std::string_view kTestScore =
    "CASE WHEN s.fqn NOT LIKE '%test%' AND s.fqn NOT LIKE '%Test%' THEN 10 ELSE 0 END";
// How well the name meets the term: equal, starts with it, contains it, or matched some other way.
constexpr std::string_view kNameScore =
    "CASE WHEN LOWER(s.name) = LOWER(?) THEN 100 "
    "WHEN LOWER(s.name) LIKE LOWER(? || '%') THEN 80 "
    "WHEN LOWER(s.name) LIKE LOWER('%' || ? || '%') THEN 60 ELSE 40 END";

std::string strip_percent(std::string_view pattern) {
  std::size_t first = pattern.find_first_not_of('%');
  if (first == std::string_view::npos) return {};
  std::size_t last = pattern.find_last_not_of('%');
  return std::string(pattern.substr(first, last - first + 1));
}

// Keeps the first `limit` rows as symbols; a row beyond them only says that more follow.
Page<models::Symbol> symbol_page(const std::vector<Row>& rows, std::int64_t limit, std::int64_t total_count) {
  Page<models::Symbol> page;
  page.total_count = total_count;
  page.truncated = static_cast<std::int64_t>(rows.size()) > limit;
  std::size_t keep = page_length(rows.size(), limit);
  for (std::size_t i = 0; i < keep; ++i) page.items.push_back(symbol_from(rows[i]));
  return page;
}

}  // namespace

Page<models::Symbol> Repository::search_symbols(std::string_view query, std::string_view kind,
                                                std::int64_t limit, std::int64_t offset, bool source_only,
                                                bool exact_match) {
  return search_symbols(std::vector<std::string>{std::string(query)}, kind, limit, offset, source_only,
                        exact_match);
}

Page<models::Symbol> Repository::search_symbols(const std::vector<std::string>& query, std::string_view kind,
                                                std::int64_t limit, std::int64_t offset, bool source_only,
                                                bool exact_match) {
  if (query.empty()) return {};

  // A LIKE with a leading wildcard cannot use the name index, so SQLite tests it on every row of the
  // table. The names in memory narrow that to the rows that can match; their ids come back in ascending
  // order, the order a scan of the table meets its rows in, so that equal scores keep their order.
  // Where the plan would start from the files instead (a language filter), the page keeps that plan
  // and its order, and only the count, which no order changes, is narrowed.
  const std::optional<std::vector<std::int64_t>> candidates =
      exact_match ? std::nullopt : name_candidates(*db, *_symbol_name_cache, query);
  auto conditions = [&](bool narrowed, Params& params) {
    std::string where;
    if (narrowed) {
      where = "s.id IN (SELECT value FROM json_each(?)) AND ";
      params.emplace_back(json_ids(*candidates));
    }
    where += exact_match ? in_texts("s.name", query, params) : like_any("s.name", query, params);
    where += source_language_filter(source_only, params);
    if (!kind.empty()) {
      where += " AND s.kind = ?";
      params.emplace_back(std::string(kind));
    }
    return where;
  };

  Params count_params;
  const std::string count_where = conditions(candidates.has_value(), count_params);
  std::int64_t total_count = count_of(db->fetchone(
      "SELECT COUNT(*) FROM symbols s JOIN files f ON s.file_id = f.id WHERE " + count_where, count_params));

  Params conditions_params;
  const std::string where = conditions(candidates.has_value() && !source_only, conditions_params);

  Params page_params;
  std::string score = fmt::format("{} + {}", kExportScore, kTestScore);
  if (!exact_match) {
    std::string term = strip_percent(query.front());
    page_params.assign(3, term);
    score = fmt::format("{} + {}", kNameScore, score);
  }
  page_params.insert(page_params.end(), conditions_params.begin(), conditions_params.end());
  page_params.emplace_back(limit + 1);
  page_params.emplace_back(offset);
  std::string sql = fmt::format(
      "SELECT {}, {} AS score FROM symbols s JOIN files f ON s.file_id = f.id WHERE {} "
      "ORDER BY score DESC, s.name ASC LIMIT ? OFFSET ?",
      SYMBOL_COLUMNS_S, score, where);
  return symbol_page(db->fetchall(sql, page_params), limit, total_count);
}

Page<models::Symbol> Repository::get_exported_symbols(std::string_view kind, std::int64_t limit,
                                                      std::int64_t offset,
                                                      const std::vector<std::string>& exclude_extensions) {
  Params params;
  std::string where = "s.is_export = 1";
  if (!kind.empty()) {
    where += " AND s.kind = ?";
    params.emplace_back(std::string(kind));
  }
  std::vector<std::string> languages(utils::SOURCE_LANGUAGES.begin(), utils::SOURCE_LANGUAGES.end());
  where += " AND " + in_texts("f.language", languages, params, ", ");
  if (!exclude_extensions.empty()) {
    std::vector<std::string> endings;
    for (const std::string& extension : exclude_extensions)
      endings.push_back("%" + utils::text::lower(extension));
    where += " AND " + like_none("LOWER(f.path)", endings, params);
  }

  constexpr std::string_view kFrom = "FROM symbols s JOIN files f ON s.file_id = f.id WHERE ";
  std::int64_t total_count =
      count_of(db->fetchone(fmt::format("SELECT COUNT(*) {}{}", kFrom, where), params));
  params.emplace_back(limit + 1);
  params.emplace_back(offset);
  std::string sql =
      fmt::format("SELECT {} {}{} ORDER BY s.name ASC LIMIT ? OFFSET ?", SYMBOL_COLUMNS_S, kFrom, where);
  return symbol_page(db->fetchall(sql, params), limit, total_count);
}

std::vector<ApiEndpoint> Repository::get_api_endpoints() {
  std::vector<ApiEndpoint> endpoints;
  for (const Row& row : db->fetchall(
           "SELECT s.name, f.path, s.start_line, s.signature FROM symbols s JOIN files f ON s.file_id = f.id "
           "WHERE s.is_export = 1 AND s.kind IN ('function', 'method') ORDER BY f.path, s.start_line")) {
    const std::string& name = as_text(row[0]);
    endpoints.push_back({"GET", name, name, as_text(row[1]), as_int(row[2])});
  }
  return endpoints;
}

std::vector<models::Symbol> Repository::get_symbols_by_path(std::string_view path, bool include_private,
                                                            const std::vector<std::string>& kinds) {
  std::optional<models::File> file = get_file_by_path(path);
  if (!file || !file->id()) return {};
  Params params{*file->id()};
  std::string sql = fmt::format("SELECT {}, body_digest FROM symbols WHERE file_id = ?", SYMBOL_COLUMNS);
  if (!kinds.empty()) sql += " AND " + in_texts("kind", kinds, params, ", ");
  if (!include_private) sql += " AND is_export = 1 AND name NOT LIKE '\\_%' ESCAPE '\\'";
  sql += " ORDER BY start_line ASC";
  std::vector<models::Symbol> symbols;
  for (const Row& row : db->fetchall(sql, params)) symbols.push_back(symbol_from(row, 0, 11));
  return symbols;
}

}  // namespace halvet_mordane::storage
