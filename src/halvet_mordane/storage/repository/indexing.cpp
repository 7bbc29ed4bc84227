// The statements of the indexer and of the workers around it that no general query covers: the
// definition search that binds references, the reads a pass plans from, the bookkeeping of its files
// and failures, and the report's small counts. Each runs as its caller ran it; the callers keep the
// slicing of long lists and the meaning of the rows.

#include <fmt/format.h>

#include <string>

#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/index_pass_store.h"

namespace halvet_mordane::storage {

namespace {

// "?, ?, ..." for `count` values.
std::string marks_for(std::size_t count) {
  std::string marks;
  for (std::size_t i = 0; i < count; ++i) marks += i == 0 ? "?" : ", ?";
  return marks;
}

Params text_params(const std::vector<std::string>& values) {
  return Params(values.begin(), values.end());
}

// The first column of each row, as text or as an integer.
std::vector<std::string> texts_of(const std::vector<Row>& rows) {
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const Row& row : rows) texts.push_back(as_text(row[0]));
  return texts;
}

std::vector<std::int64_t> integers_of(const std::vector<Row>& rows) {
  std::vector<std::int64_t> integers;
  integers.reserve(rows.size());
  for (const Row& row : rows) integers.push_back(as_int(row[0]));
  return integers;
}

std::string quoted_list(const std::vector<std::string_view>& values) {
  std::string list;
  for (std::string_view value : values) {
    if (!list.empty()) list += ", ";
    list += fmt::format("'{}'", value);
  }
  return list;
}

// Ranked like the symbol search (exported first, then names outside test code) but over every code
// language, TSX files included, and never definitions of documentation or configuration. Every
// definition of the name is read: the one beside a reference may come last in this order, and a
// limit would hide it (a constructor name has hundreds of definitions). CROSS JOIN keeps the symbols
// outermost: reached through the name index they are a handful, while the planner would otherwise walk every
// file of a language and all of its symbols. Definitions of equal rank are ordered by path and line, never by
// id alone: ids follow the order in which a pass stored its files, which is the order their parses finished,
// so ties broken by id would make two rebuilds of the same tree bind differently. Within one file ids follow
// the parse.
constexpr auto kTestNamePatterns = DefinitionQueries::kTestNamePatterns;

// The search's rank of a definition: exported first, then names outside test code.
std::string rank_sql(std::string_view symbols) {
  return fmt::format(
      "(CASE WHEN {0}.is_export = 1 THEN 20 ELSE 0 END + "
      "CASE WHEN {0}.fqn NOT LIKE '{1}' AND {0}.fqn NOT LIKE '{2}' THEN 10 ELSE 0 END)",
      symbols, kTestNamePatterns[0], kTestNamePatterns[1]);
}

}  // namespace

// Signatures and docstrings stay unread: a common name (a constructor, a dunder method) has thousands
// of definitions, and the choice reads neither.
DefinitionQueries::DefinitionQueries(const std::vector<std::string_view>& code_languages)
    : candidates_(fmt::format(
          "SELECT s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, s.end_line, s.is_export, {} AS rank, "
          "f.path FROM symbols s CROSS JOIN files f ON s.file_id = f.id WHERE s.name = ? AND f.language IN "
          "({}) "
          "ORDER BY rank DESC, f.path ASC, s.start_line ASC, s.id ASC",
          rank_sql("s"), quoted_list(code_languages))),
      candidates_between_(fmt::format(
          "SELECT s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, s.end_line, s.is_export, {} AS rank, "
          "f.path FROM symbols s CROSS JOIN files f ON s.file_id = f.id "
          "WHERE s.name = ? AND s.id > ? AND s.id <= ? AND f.language IN ({})",
          rank_sql("s"), quoted_list(code_languages))) {}

// --- the definition search ------------------------------------------------------------------------------

bool IndexPassStore::has_symbols() {
  return db->fetchone("SELECT 1 FROM symbols LIMIT 1").has_value();
}

std::int64_t IndexPassStore::count_symbols() {
  const std::optional<Row> row = db->fetchone("SELECT COUNT(*) FROM symbols");
  return row ? as_int((*row)[0]) : 0;
}

NameCount IndexPassStore::count_symbols_named(const std::string& name) {
  const std::optional<Row> row = db->fetchone("SELECT COUNT(*), MAX(id) FROM symbols WHERE name = ?", {name});
  NameCount count{as_int((*row)[0]), 0};
  if (count.rows != 0) count.newest_id = as_int((*row)[1]);
  return count;
}

std::int64_t IndexPassStore::count_symbols_named_up_to(const std::string& name, std::int64_t up_to) {
  const std::optional<Row> row =
      db->fetchone("SELECT COUNT(*) FROM symbols WHERE name = ? AND id <= ?", {name, up_to});
  return !row || is_null((*row)[0]) ? 0 : as_int((*row)[0]);
}

namespace {

// From "id, file_id, name, kind, fqn, start_line, end_line, is_export, rank, path".
std::vector<DefinitionCandidate> candidates_from(std::vector<Row> rows) {
  std::vector<DefinitionCandidate> candidates;
  candidates.reserve(rows.size());
  for (const Row& row : rows) {
    models::Symbol symbol(as_int(row[0]), as_int(row[1]), as_text(row[2]), as_text(row[3]), as_text(row[4]),
                          as_int(row[5]), as_int(row[6]), std::nullopt, as_int(row[7]) == 1);
    candidates.push_back({std::move(symbol), as_int(row[8]), as_text(row[9])});
  }
  return candidates;
}

}  // namespace

std::vector<DefinitionCandidate> IndexPassStore::definition_candidates(const DefinitionQueries& queries,
                                                                       const std::string& name) {
  return candidates_from(db->fetchall(queries.candidates(), {name}));
}

bool IndexPassStore::inside_function_body(std::int64_t file_id, std::int64_t id, std::int64_t start_line,
                                          std::int64_t end_line) {
  return db->fetchone(std::string(DefinitionQueries::kInsideBody), {file_id, id, start_line, end_line})
      .has_value();
}

std::vector<SymbolSpan> IndexPassStore::symbol_spans_of_file(std::int64_t file_id) {
  std::vector<SymbolSpan> spans;
  for (const Row& row : db->fetchall(
           "SELECT id, kind, start_line, end_line FROM symbols WHERE file_id = ? ORDER BY id", {file_id})) {
    spans.push_back({as_int(row[0]), as_text(row[1]), as_int(row[2]), as_int(row[3])});
  }
  return spans;
}

std::vector<DefinitionCandidate> IndexPassStore::definition_candidates_between(
    const DefinitionQueries& queries, const std::string& name, std::int64_t after, std::int64_t up_to) {
  return candidates_from(db->fetchall(queries.candidates_between(), {name, after, up_to}));
}

std::vector<TypeSpan> IndexPassStore::type_rows_of_files(const std::vector<std::int64_t>& file_ids) {
  // The name of a kind is no index to use here: the file is.
  static const std::string kTypeKinds =
      fmt::format("'{}', '{}', '{}', '{}'", models::SymbolKind::kClass, models::SymbolKind::kInterface,
                  models::SymbolKind::kEnum, models::SymbolKind::kType);
  std::vector<TypeSpan> rows;
  for (std::size_t start = 0; start < file_ids.size(); start += kMaxInListValues) {
    const std::size_t end = std::min(file_ids.size(), start + kMaxInListValues);
    const Params params(file_ids.begin() + static_cast<std::ptrdiff_t>(start),
                        file_ids.begin() + static_cast<std::ptrdiff_t>(end));
    for (Row& row :
         db->fetchall(fmt::format("SELECT file_id, id, kind, fqn, start_line, end_line FROM symbols WHERE "
                                  "file_id IN ({}) AND +kind IN ({}) ORDER BY id",
                                  marks_for(params.size()), kTypeKinds),
                      params)) {
      rows.push_back(
          {as_int(row[0]), as_int(row[1]), as_text(row[2]), as_text(row[3]), as_int(row[4]), as_int(row[5])});
    }
  }
  return rows;
}

std::vector<FqnHolder> IndexPassStore::fqn_holders(const Params& fqns) {
  std::vector<FqnHolder> holders;
  for (const Row& row :
       db->fetchall("SELECT s.fqn, s.id, COALESCE(f.path, '') FROM symbols s LEFT JOIN files f ON f.id = "
                    "s.file_id WHERE s.fqn IN (" +
                        marks_for(fqns.size()) + ")",
                    fqns)) {
    holders.push_back({as_text(row[0]), as_int(row[1]), as_text(row[2])});
  }
  return holders;
}

void IndexPassStore::set_symbol_fqn(std::int64_t symbol_id, const std::string& fqn) {
  db->execute("UPDATE symbols SET fqn = ? WHERE id = ?", {fqn, symbol_id});
}

// --- whole-table reads a pass plans from ------------------------------------------------------------------

void IndexPassStore::for_each_file_language(const std::function<void(const FileLanguageRow&)>& each) {
  db->for_each_row("SELECT id, language, path FROM files", {},
                   [&each](const RowView& row) { each(FileLanguageRow(row)); });
}

void IndexPassStore::for_each_symbol_count_by_file(const std::function<void(const SymbolCountRow&)>& each) {
  db->for_each_row("SELECT file_id, COUNT(*) FROM symbols GROUP BY file_id", {},
                   [&each](const RowView& row) { each(SymbolCountRow(row)); });
}

void IndexPassStore::for_each_symbol_definition(const std::function<void(const SymbolDefinitionRow&)>& each) {
  db->for_each_row(
      "SELECT id, file_id, name, kind, fqn, start_line, end_line, is_export, signature FROM symbols ORDER BY "
      "id",
      {}, [&each](const RowView& row) { each(SymbolDefinitionRow(row)); });
}

std::vector<SymbolSignature> IndexPassStore::signatures_of_symbols(const std::vector<std::int64_t>& ids) {
  std::vector<SymbolSignature> rows;
  for (std::size_t start = 0; start < ids.size(); start += kMaxInListValues) {
    const std::size_t end = std::min(ids.size(), start + kMaxInListValues);
    const Params params(ids.begin() + static_cast<std::ptrdiff_t>(start),
                        ids.begin() + static_cast<std::ptrdiff_t>(end));
    for (Row& row : db->fetchall(
             fmt::format("SELECT id, signature FROM symbols WHERE id IN ({})", marks_for(params.size())),
             params)) {
      rows.push_back({as_int(row[0]), as_optional_text(row[1])});
    }
  }
  return rows;
}

void IndexPassStore::for_each_file_mtime(const std::function<void(const FileMtimeRow&)>& each) {
  db->for_each_row("SELECT id, path, file_mtime FROM files", {},
                   [&each](const RowView& row) { each(FileMtimeRow(row)); });
}

std::vector<FileStamp> IndexPassStore::file_stamps() {
  std::vector<FileStamp> stamps;
  db->for_each_row("SELECT path, file_mtime, content_hash FROM files", {}, [&stamps](const RowView& row) {
    const Value mtime = row[1];
    stamps.push_back({std::string(row.as_text(0)),
                      is_null(mtime) ? std::nullopt : std::optional(as_real(mtime)),
                      std::string(row.as_text(2))});
  });
  return stamps;
}

void IndexPassStore::restamp_files(const std::vector<FileStamp>& stamps) {
  std::vector<Params> rows;
  rows.reserve(stamps.size());
  for (const FileStamp& stamp : stamps)
    rows.push_back({value_or_null(stamp.mtime), stamp.path, stamp.content_hash});
  // Only the times move, which no table in memory holds: a checkout that touched many files sends
  // none of them to be read again.
  db->write_beside_index([&] {
    db->transaction([&rows](Cursor& cursor) {
      cursor.executemany("UPDATE files SET file_mtime = ? WHERE path = ? AND content_hash = ?", rows);
    });
  });
}

void IndexPassStore::record_unchanged_mtime(const std::string& path, const std::string& content_hash,
                                            double mtime) {
  db->write_beside_index([&] {
    db->execute(
        "UPDATE files SET file_mtime = ? WHERE path = ? AND content_hash = ? "
        "AND (file_mtime IS NULL OR file_mtime <> ?)",
        {mtime, path, content_hash, mtime});
  });
}

FilesCountAndNewest IndexPassStore::files_count_and_newest_id() {
  const std::optional<Row> row = db->fetchone("SELECT COUNT(*), COALESCE(MAX(id), 0) FROM files");
  const auto integer = [&row](std::size_t column) {
    return !row || is_null((*row)[column]) ? 0 : as_int((*row)[column]);
  };
  return {integer(0), integer(1)};
}

std::vector<std::string> IndexPassStore::file_path_rows() {
  return texts_of(db->fetchall("SELECT path FROM files"));
}

std::vector<ComponentPattern> IndexPassStore::component_pattern_rows() {
  std::vector<ComponentPattern> patterns;
  for (const Row& row : db->fetchall("SELECT id, path_pattern FROM components ORDER BY id")) {
    // Neither column holds NULL in a sound file; a row that does assigns no file.
    if (is_null(row[0]) || is_null(row[1])) continue;
    patterns.push_back({as_int(row[0]), as_text(row[1])});
  }
  return patterns;
}

// --- index errors
// -------------------------------------------------------------------------------------------

void IndexPassStore::replace_index_error(const std::string& file_path, std::string_view error_type,
                                         const std::string& message) {
  // A pass's record of its failures is no part of what the tables in memory hold.
  db->write_beside_index([&] {
    db->transaction([&](Cursor&) {
      db->execute("DELETE FROM index_errors WHERE file_path = ?", {file_path});
      db->record_error(file_path, error_type, message);
    });
  });
}

void IndexPassStore::clear_index_errors(const std::string& file_path) {
  db->write_beside_index([&] { db->execute("DELETE FROM index_errors WHERE file_path = ?", {file_path}); });
}

std::vector<std::string> IndexPassStore::index_error_paths() {
  return texts_of(db->fetchall("SELECT DISTINCT file_path FROM index_errors"));
}

void IndexPassStore::clear_index_errors_of(const std::vector<Params>& file_paths) {
  db->write_beside_index(
      [&] { db->executemany("DELETE FROM index_errors WHERE file_path = ?", file_paths); });
}

// --- what references which names ---------------------------------------------------------------------------

std::vector<std::int64_t> IndexPassStore::files_importing_names(const std::vector<std::string>& names) {
  const std::string marks = marks_for(names.size());
  Params params{std::string(models::EdgeKind::kImport)};
  params.insert(params.end(), names.begin(), names.end());
  params.emplace_back(std::string(models::EdgeKind::kImport));
  params.insert(params.end(), names.begin(), names.end());
  return integers_of(db->fetchall(
      // Led by the names, through their index: led by the edges, it read every edge.
      "SELECT s.file_id FROM symbols t CROSS JOIN edges e ON e.target_id = t.id "
      "CROSS JOIN symbols s ON e.source_id = s.id WHERE e.kind = ? AND t.name IN (" +
          marks + ") UNION SELECT file_id FROM pending_references WHERE kind = ? AND target_name IN (" +
          marks + ")",
      params));
}

std::vector<NameKind> IndexPassStore::kinds_of_names(const std::vector<std::string>& names) {
  std::vector<NameKind> kinds;
  for (const Row& row :
       db->fetchall("SELECT DISTINCT name, kind FROM symbols WHERE name IN (" + marks_for(names.size()) + ")",
                    text_params(names))) {
    kinds.push_back({as_text(row[0]), as_text(row[1])});
  }
  return kinds;
}

void IndexPassStore::for_each_call_target(const std::function<void(const CallTargetRow&)>& each) {
  db->for_each_row(
      "SELECT s.file_id, t.fqn FROM edges e CROSS JOIN symbols t ON t.id = e.target_id "
      "CROSS JOIN symbols s ON s.id = e.source_id WHERE e.kind = 'call'",
      {}, [&each](const RowView& row) { each(CallTargetRow(row)); });
}

std::vector<std::int64_t> IndexPassStore::files_open_to_names(const std::vector<std::string>& names) {
  // Reached through the name index: the targets of a handful of names, then their edges.
  const std::string sql = fmt::format(
      "SELECT DISTINCT s.file_id FROM symbols t CROSS JOIN edges e ON e.target_id = t.id "
      "CROSS JOIN symbols s ON s.id = e.source_id WHERE t.name IN ({0}) "
      "AND NOT (e.resolution = 'local' AND t.file_id = s.file_id) "
      "UNION SELECT DISTINCT file_id FROM pending_references WHERE target_name IN ({0})",
      marks_for(names.size()));
  Params both = text_params(names);
  both.insert(both.end(), names.begin(), names.end());
  return integers_of(db->fetchall(sql, both));
}

std::vector<std::string> IndexPassStore::names_imported_by_file(std::int64_t file_id) {
  return texts_of(db->fetchall(
      // From the file's symbols: led by the edges, the join read every edge of the index.
      "SELECT t.name FROM symbols s CROSS JOIN edges e ON e.source_id = s.id "
      "CROSS JOIN symbols t ON e.target_id = t.id WHERE s.file_id = ? AND e.kind = ? "
      "UNION SELECT target_name FROM pending_references WHERE file_id = ? AND kind = ?",
      {file_id, std::string(models::EdgeKind::kImport), file_id, std::string(models::EdgeKind::kImport)}));
}

// --- the report's counts and the embeddings' model
// ----------------------------------------------------------

std::vector<ResolutionCount> IndexPassStore::edge_resolution_counts() {
  std::vector<ResolutionCount> counts;
  for (const Row& row : db->fetchall("SELECT resolution, COUNT(*) FROM edges GROUP BY resolution")) {
    counts.push_back({as_text(row[0]), as_int(row[1])});
  }
  return counts;
}

Value IndexPassStore::newest_indexed_at() {
  const std::optional<Row> row = db->fetchone("SELECT MAX(indexed_at) FROM files");
  if (!row || row->size() == 0) return Value{};
  return (*row)[0];
}

std::optional<Value> IndexPassStore::any_embedding_model() {
  std::optional<Row> row = db->fetchone("SELECT model_name FROM symbol_embeddings LIMIT 1");
  if (!row) return std::nullopt;
  return (*row)[0];
}

}  // namespace halvet_mordane::storage
