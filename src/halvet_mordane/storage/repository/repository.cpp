// The repository object, its factory, the module's path helpers and the SQL pieces its files share.

#include "halvet_mordane/storage/repository.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/utils/sourcegate.h"

namespace halvet_mordane::storage {

// --- construction ---------------------------------------------------------------------------------

Repository create_repository(const std::filesystem::path& db_path, std::filesystem::path repo_root,
                             int page_size) {
  auto db = std::make_shared<Database>(db_path);
  db->connect(page_size);
  db->create_schema();
  // An index written by an older release has tables of an older shape; without the migration its
  // first insert of a newer column would fail.
  db->migrate_schema();
  return Repository(std::move(db), std::move(repo_root));
}

// The order differs from create_repository: the bulk preparation runs on the connected database
// before the schema is created and migrated.
Repository create_bulk_build_repository(const std::filesystem::path& db_path, std::filesystem::path repo_root,
                                        int page_size) {
  auto db = std::make_shared<Database>(db_path);
  db->connect_for_bulk_build(page_size);
  // The pointer is copied, not moved, because the schema steps below still use `db`; both share
  // one Database.
  Repository repository(db, std::move(repo_root));
  repository.prepare_for_bulk_build();
  db->create_schema();
  db->migrate_schema();
  return repository;
}

// Makes the Database object but calls no connect on it, so this alone neither creates a schema nor
// migrates one.
Repository unconnected_repository(const std::filesystem::path& db_path, std::filesystem::path repo_root) {
  return Repository(std::make_shared<Database>(db_path), std::move(repo_root));
}

// Connects without creating or migrating the schema, so the caller must know that the index
// already has the current tables.
Repository connect_repository(const std::filesystem::path& db_path, std::filesystem::path repo_root) {
  auto db = std::make_shared<Database>(db_path);
  db->connect();
  return Repository(std::move(db), std::move(repo_root));
}

Repository open_repository_reader(const std::filesystem::path& db_path, std::filesystem::path repo_root) {
  auto db = std::make_shared<Database>(db_path);
  db->connect_reader();
  return Repository(std::move(db), std::move(repo_root));
}

// Uses a reader connection of its own, which ends with this call, so no Repository is needed.
void check_index_references_of(const std::filesystem::path& db_path) {
  Database checker(db_path);
  checker.connect_reader();
  checker.check_index_references();
}

// The reference does not own the database: it is valid only while this repository, or another
// holder of the same pointer, keeps it alive.
Database& testing_database(Repository& repository) {
  return *repository.db;
}

TableCounts Repository::get_stats() {
  return db->get_stats();
}

nlohmann::ordered_json Repository::get_query_cache_stats() {
  return context().query_cache->get_stats();
}

void Repository::clear_query_cache() {
  context().query_cache->clear();
}

// --- module helpers -------------------------------------------------------------------------------

bool is_plain_relative_path(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return false;
  // The bound is inclusive so that an empty last segment is seen: for "a/" the second round starts
  // at 2, finds an empty part and returns false. The empty path fails the same way in the first
  // round. For "a/b" the start moves from 0 to 2 to 4 and the loop ends.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Splits the path into segments, folds them on a stack and joins them again behind the root. For
// example "a\b/../c" keeps "a", pushes and pops "b", then pushes "c", giving "a/c".
std::string _normalize_path(std::string_view path) {
  // The stored form of nearly every path: a pass looks up thousands of them.
  if (is_plain_relative_path(path)) return std::string(path);
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');

  std::size_t leading = 0;
  while (leading < slashed.size() && slashed[leading] == '/') ++leading;
  // POSIX keeps exactly two leading slashes (they may mean something to the host); one or three and
  // more are one root.
  const std::string root = leading == 0 ? "" : leading == 2 ? "//" : "/";

  // The kept segments are views into `slashed`, which must not change until the result is joined.
  std::vector<std::string_view> kept;
  std::string_view rest = std::string_view(slashed).substr(leading);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    // A ".." removes the segment before it, unless there is none or it is itself a "..". Then a
    // relative path keeps it and a rooted one drops it, as nothing lies above the root:
    // "a/../../b" becomes "../b", but "/../b" becomes "/b".
    if (segment == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (root.empty()) {
        kept.push_back(segment);
      }
      continue;
    }
    kept.push_back(segment);
  }

  std::string result = root;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) result += '/';
    result.append(kept[i]);
  }
  // Only a relative path whose segments all folded away is empty here, such as "a/.."; a rooted
  // one still has its slashes.
  return result.empty() ? "." : result;
}

namespace {

// The search resumes after the inserted text, so a replacement that contains `from`, such as a
// doubled backslash, is not replaced again. `from` must not be empty, or the search would match at
// every position without end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace

std::string _glob_to_like(std::string_view pattern) {
  std::string like(pattern);
  std::replace(like.begin(), like.end(), '\\', '/');
  for (std::string_view wildcard : {"**/*", "**/", "**", "*"})
    like = replace_all(std::move(like), wildcard, "%");
  return like;
}

std::string _escape_like_pattern(std::string_view path) {
  // Backslashes must be doubled before the other two steps add their own, which would otherwise be
  // doubled too. "a_b%" becomes "a\_b\%".
  std::string escaped = replace_all(std::string(path), "\\", "\\\\");
  escaped = replace_all(std::move(escaped), "%", "\\%");
  return replace_all(std::move(escaped), "_", "\\_");
}

std::vector<nlohmann::ordered_json> filter_source_files(
    const std::vector<nlohmann::ordered_json>& files,
    const std::unordered_map<std::string, models::File>& file_lookup, std::string_view path_key) {
  std::vector<nlohmann::ordered_json> kept;
  const std::string key(path_key);
  for (const nlohmann::ordered_json& entry : files) {
    std::string path;
    if (entry.is_object()) {
      auto found = entry.find(key);
      if (found != entry.end() && found->is_string()) path = found->get<std::string>();
    }
    // The path is still empty for an entry that is no object, lacks the key or holds something
    // other than text there; an empty text is dropped with them.
    if (path.empty()) continue;
    // The lookup takes the path as written, without normalising it. For an indexed file the
    // recorded language decides alone, even where the extension says otherwise.
    auto indexed = file_lookup.find(path);
    bool source = indexed != file_lookup.end() ? utils::is_source_language(indexed->second.language())
                                               : utils::is_source_extension(path);
    if (source) kept.push_back(entry);
  }
  return kept;
}

// --- shared SQL pieces ------------------------------------------------------------------------------

namespace repository_sql {

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.storage.repository");
  return log;
}

void add_provenance(nlohmann::ordered_json& item, const EdgeProvenance& provenance) {
  item["resolution"] = provenance.resolution;
  // An absent confidence is written as null rather than left out, so the item has both keys in
  // either case.
  item["confidence"] = provenance.confidence ? nlohmann::ordered_json(*provenance.confidence)
                                             : nlohmann::ordered_json(nullptr);
}

// Three with the separator ", " give "?, ?, ?"; a count of 0 gives an empty text.
std::string placeholders(std::size_t count, std::string_view separator) {
  std::string text;
  text.reserve(count * (1 + separator.size()));
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text.append(separator);
    text += '?';
  }
  return text;
}

// The returned text starts with " AND", so it must follow an existing condition in a query that
// names the files table `f`. Its values are appended to `params` here, so the call must come in
// the order in which the placeholders stand in the statement.
std::string source_language_filter(bool source_only, Params& params) {
  if (!source_only) return {};
  for (std::string_view language : utils::SOURCE_LANGUAGES) params.emplace_back(std::string(language));
  // The unary plus keeps idx_files_language out of every plan: nearly every file is in a source language,
  // so the list selects next to nothing, yet without statistics SQLite takes it for a selective lookup
  // and starts from every such file whenever the other condition is a long IN list.
  return " AND +f.language IN (" + placeholders(utils::SOURCE_LANGUAGES.size()) + ")";
}

namespace {

bool fits_placeholders(const std::vector<std::string>& texts) {
  return texts.size() <= kMaxInListValues;
}

// Invalid UTF-8 cannot travel in JSON; such bytes are replaced, which only long lists ever meet.
std::string json_array(const std::vector<std::string>& texts) {
  return nlohmann::json(texts).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Two conditions joined by " OR " give "(a LIKE ? OR a LIKE ?)". The parentheses keep the junction
// from mixing with conditions around it. The count must be at least 1 for the text to be a
// condition.
std::string joined_conditions(std::string_view condition, std::size_t count, std::string_view junction) {
  std::string text = "(";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text.append(junction);
    text.append(condition);
  }
  return text + ")";
}

}  // namespace

// Up to 900 texts are bound one by one; from 901 on, the whole list travels as one JSON parameter.
// An empty list gives "IN ()", which SQLite accepts and which matches no row.
std::string in_texts(std::string_view expr, const std::vector<std::string>& texts, Params& params,
                     std::string_view separator) {
  if (!fits_placeholders(texts)) {
    params.emplace_back(json_array(texts));
    return std::string(expr) + " IN (SELECT value FROM json_each(?))";
  }
  params.insert(params.end(), texts.begin(), texts.end());
  return std::string(expr) + " IN (" + placeholders(texts.size(), separator) + ")";
}

// True when at least one pattern matches. There is no ESCAPE clause, so a backslash in a pattern
// is an ordinary character, and output of _escape_like_pattern does not fit here.
std::string like_any(std::string_view expr, const std::vector<std::string>& patterns, Params& params) {
  if (!fits_placeholders(patterns)) {
    params.emplace_back(json_array(patterns));
    return "EXISTS (SELECT 1 FROM json_each(?) AS p WHERE " + std::string(expr) + " LIKE p.value)";
  }
  params.insert(params.end(), patterns.begin(), patterns.end());
  return joined_conditions(std::string(expr) + " LIKE ?", patterns.size(), " OR ");
}

std::string like_none(std::string_view expr, const std::vector<std::string>& patterns, Params& params) {
  if (!fits_placeholders(patterns)) {
    params.emplace_back(json_array(patterns));
    return "NOT EXISTS (SELECT 1 FROM json_each(?) AS p WHERE " + std::string(expr) + " LIKE p.value)";
  }
  params.insert(params.end(), patterns.begin(), patterns.end());
  // The junction is AND because a row passes only when it matches none of the patterns.
  return joined_conditions(std::string(expr) + " NOT LIKE ?", patterns.size(), " AND ");
}

CommitStamp commit_stamp(Database& db) {
  const Database::CommitCounters counters = db.commit_counters();
  CommitStamp stamp;
  stamp.index.own_changes = counters.own_indexed_changes;
  // With a write counter, data_version stays out of `index` and is kept only in
  // all_foreign_commits, so a change of data_version alone leaves `index` as it was. Without the
  // counter, data_version stands in for it.
  if (counters.index_writes) {
    stamp.index.index_writes = *counters.index_writes;
  } else {
    stamp.index.foreign_commits = counters.data_version;
  }
  stamp.index.generation = counters.generation;
  stamp.index.page_replacements = counters.page_replacements;
  stamp.index.schema_version = counters.schema_version;
  stamp.all_foreign_commits = counters.data_version;
  return stamp;
}

WriteStamp write_stamp(Database& db) {
  return commit_stamp(db).index;
}

// No row, a row without columns and a null value all count as 0.
std::int64_t count_of(const std::optional<Row>& row) {
  if (!row || row->size() == 0 || is_null((*row)[0])) return 0;
  return as_int((*row)[0]);
}

namespace {

models::RowValue model_value(const Value& value) {
  // The case numbers are positions in the variant behind Value: 1 integer, 2 double, 3 text, 4
  // blob, anything else null. Reordering its alternatives would make std::get throw, so the cases
  // must change with it, as must the test for 3 in symbol_from.
  switch (value.index()) {
    case 1:
      return std::get<std::int64_t>(value);
    case 2:
      return std::get<double>(value);
    case 3:
      return std::get<std::string>(value);
    case 4:
      return std::get<Blob>(value).bytes;
    default:
      return std::monostate{};
  }
}

// Copies one model's columns out of a joined row: first 6 and columns 3 take columns 6, 7 and 8.
// The range is not checked against the row, so the caller must keep it inside.
models::Row slice(const Row& row, std::size_t first, std::size_t columns) {
  models::Row values;
  values.reserve(columns);
  for (std::size_t i = first; i < first + columns; ++i) values.push_back(model_value(row[i]));
  return values;
}

}  // namespace

models::File file_from(const Row& row) {
  return models::File::from_row(row.to_model_row());
}

// The columns from `first` on must stand in the order Symbol::from_row reads them, since only
// positions are passed on, no names.
models::Symbol symbol_from(const Row& row, std::size_t first, std::size_t columns) {
  return models::Symbol::from_row(slice(row, first, columns));
}

models::Symbol symbol_from(const RowView& row) {
  models::Row values;
  values.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    Value value = row[i];
    // The text is read from the statement once and moved on, not copied again.
    values.push_back(value.index() == 3 ? models::RowValue(std::move(std::get<std::string>(value)))
                                        : model_value(value));
  }
  return models::Symbol::from_row(values);
}

models::Edge edge_from(const Row& row, std::size_t first, std::size_t columns) {
  return models::Edge::from_row(slice(row, first, columns));
}

models::Component component_from(const Row& row) {
  return models::Component::from_row(row.to_model_row());
}

}  // namespace repository_sql

}  // namespace halvet_mordane::storage
