// Table access of `files`. Every path written or looked up is normalised first; the two lookups by
// path fall back to the caller's own text for rows stored in another form.

#include <fmt/format.h>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/file_store.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/utils/timefmt.h"

namespace halvet_mordane::storage {

using namespace repository_sql;

namespace {

const std::string kFileByPath = fmt::format("SELECT {} FROM files WHERE path = ?", kFileColumns);
const std::string kFileById = fmt::format("SELECT {} FROM files WHERE id = ?", kFileColumns);

// The record's own time, else now as local wall-clock time; written as ISO text with "T" so that it
// never depends on the column's UTC default.
std::string index_time_stamp(const models::File& file) {
  return utils::timefmt::isoformat(file.indexed_at().value_or(utils::timefmt::now_local()), 'T');
}

std::optional<models::File> file_or_none(const std::optional<Row>& row) {
  if (!row) return std::nullopt;
  return file_from(*row);
}

// Reads the rows whose `column` is in `values`, one statement per chunk, and hands each File on.
template <class T, class Sink>
void read_files_where_in(Database& db, std::string_view column, const std::vector<T>& values, Sink&& sink) {
  for_each_chunk(values, kMaxInListValues, [&](std::span<const T> chunk) {
    Params params;
    std::string sql =
        fmt::format("SELECT {} FROM files WHERE {} IN ({})", kFileColumns, column, in_chunk(chunk, params));
    for (const Row& row : db.fetchall(sql, params)) sink(file_from(row));
  });
}

}  // namespace

std::optional<models::File> FileStore::get_file_by_path(std::string_view path) {
  std::string normalized = _normalize_path(path);
  if (auto found = file_or_none(db->fetchone(kFileByPath, {normalized}))) return found;
  if (normalized != path) return file_or_none(db->fetchone(kFileByPath, {std::string(path)}));
  return std::nullopt;
}

std::optional<models::File> FileStore::get_file_by_id(std::int64_t file_id) {
  return file_or_none(db->fetchone(kFileById, {file_id}));
}

std::unordered_map<std::int64_t, models::File> FileStore::get_files_by_ids(
    const std::vector<std::int64_t>& file_ids) {
  std::unordered_map<std::int64_t, models::File> found;
  read_files_where_in(*db, "id", file_ids,
                      [&](models::File file) { found.insert_or_assign(*file.id(), std::move(file)); });
  return found;
}

std::unordered_map<std::string, models::File> FileStore::get_files_by_paths(
    const std::vector<std::string>& paths) {
  std::unordered_map<std::string, models::File> found;
  if (paths.empty()) return found;
  auto keep = [&](models::File file) {
    std::string stored = file.path();
    found.insert_or_assign(std::move(stored), std::move(file));
  };

  std::vector<std::string> normalized;
  normalized.reserve(paths.size());
  for (const std::string& path : paths) normalized.push_back(_normalize_path(path));
  read_files_where_in(*db, "path", normalized, keep);

  // Rows stored in a non-normal form (backslashes, say) are found only by the caller's own text.
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!found.contains(normalized[i]) && !found.contains(paths[i])) missing.push_back(paths[i]);
  }
  read_files_where_in(*db, "path", missing, keep);
  return found;
}

std::int64_t FileStore::insert_file(const models::File& file) {
  Cursor cursor = db->execute(
      "INSERT INTO files (path, language, content_hash, file_mtime, component_id, indexed_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {_normalize_path(file.path()), file.language(), file.content_hash(), value_or_null(file.file_mtime()),
       value_or_null(file.component_id()), index_time_stamp(file)});
  return cursor.lastrowid();
}

void FileStore::update_file(const models::File& file) {
  db->execute(
      "UPDATE files SET language = ?, content_hash = ?, file_mtime = ?, component_id = ?, indexed_at = ? "
      "WHERE id = ?",
      {file.language(), file.content_hash(), value_or_null(file.file_mtime()),
       value_or_null(file.component_id()), index_time_stamp(file), value_or_null(file.id())});
}

void FileStore::delete_file(std::int64_t file_id) {
  db->execute("DELETE FROM files WHERE id = ?", {file_id});
}

void FileStore::delete_file_by_path(std::string_view path) {
  db->execute("DELETE FROM files WHERE path = ?", {_normalize_path(path)});
}

std::vector<models::File> FileStore::get_all_files() {
  std::vector<models::File> files;
  for (const Row& row : db->fetchall(fmt::format("SELECT {} FROM files", kFileColumns))) {
    files.push_back(file_from(row));
  }
  return files;
}

std::int64_t FileStore::get_file_count() {
  return count_of(db->fetchone("SELECT COUNT(*) FROM files"));
}

std::vector<models::File> FileStore::get_files_by_component(std::optional<std::int64_t> component_id) {
  std::vector<models::File> files;
  for (const Row& row : db->fetchall(fmt::format("SELECT {} FROM files WHERE component_id = ?", kFileColumns),
                                     {value_or_null(component_id)})) {
    files.push_back(file_from(row));
  }
  return files;
}

}  // namespace halvet_mordane::storage
