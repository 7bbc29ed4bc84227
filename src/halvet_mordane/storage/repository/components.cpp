// Architectural components, and the paths of the files that hold given symbols.

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/file_store.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/utils/scopegate.h"

namespace halvet_mordane::storage {

using namespace repository_sql;

namespace {

// Looks up, adds and counts components through the db handle that the FileStore methods share, and
// maps symbols to file paths. Single lookups run one query and pass the optional row through a
// helper, so a missing row comes back as nullopt instead of an error. Batch lookups split their
// ids into chunks, query each chunk and merge the rows into a map, where an id with no row simply
// has no entry. Component rows are selected as id, name, layer, path_pattern, the shape handed to
// component_from, so a column change has to be made in each of those queries.
constexpr std::string_view kComponentById =
    "SELECT id, name, layer, path_pattern FROM components WHERE id = ?";

std::optional<models::Component> component_or_none(const std::optional<Row>& row) {
  if (!row) return std::nullopt;
  return component_from(*row);
}

std::int64_t int_or_zero(const Value& value) {
  return is_null(value) ? 0 : as_int(value);
}

}  // namespace

std::optional<models::Component> FileStore::get_component_by_name(std::string_view name) {
  return component_or_none(db->fetchone("SELECT id, name, layer, path_pattern FROM components WHERE name = ?",
                                        {std::string(name)}));
}

std::optional<models::Component> FileStore::get_component_by_id(std::int64_t component_id) {
  return component_or_none(db->fetchone(kComponentById, {component_id}));
}

// Ids without a row are absent from the result, so its size can be smaller than the input. A
// repeated id is harmless, since a second row for it overwrites the same entry.
std::unordered_map<std::int64_t, models::Component> FileStore::get_components_by_ids(
    const std::vector<std::int64_t>& component_ids) {
  std::unordered_map<std::int64_t, models::Component> found;
  for_each_chunk(component_ids, kMaxInListValues, [&](std::span<const std::int64_t> chunk) {
    // Fresh for each chunk, because the bound values must match the placeholders in that chunk's
    // statement.
    Params params;
    std::string sql = fmt::format("SELECT id, name, layer, path_pattern FROM components WHERE id IN ({})",
                                  in_chunk(chunk, params));
    for (const Row& row : db->fetchall(sql, params)) {
      models::Component component = component_from(row);
      found.insert_or_assign(*component.id(), std::move(component));
    }
  });
  return found;
}

// A file with no component id yields nullopt without a query, the same result as an id that
// matches no row.
std::optional<models::Component> FileStore::get_component_for_file(const models::File& file) {
  if (!file.component_id()) return std::nullopt;
  return component_or_none(db->fetchone(kComponentById, {*file.component_id()}));
}

// Returns the new row's id; the component passed in is const and does not receive it.
std::int64_t FileStore::insert_component(const models::Component& component) {
  return db
      ->execute("INSERT INTO components (name, layer, path_pattern) VALUES (?, ?, ?)",
                {component.name(), component.layer(), component.path_pattern()})
      .lastrowid();
}

std::vector<ComponentInfo> FileStore::get_all_components(bool exclude_test_files) {
  // The test condition belongs to the join, so that a component whose files are all tests still comes
  // back, with zero counts.
  std::string production;
  // The "f" must match the alias of files in the query below, where this text extends the ON
  // clause.
  if (exclude_test_files) production = " AND " + utils::sql_test_scopegate(true, "f").first;
  // Joining symbols repeats a file once per symbol, hence DISTINCT. A component with two files,
  // holding three symbols and none, gives four joined rows but counts 2 files and 3 symbols.
  std::string sql = fmt::format(
      "SELECT c.id, c.name, c.layer, c.path_pattern, COUNT(DISTINCT f.id) as file_count, "
      "COUNT(DISTINCT s.id) as symbol_count FROM components c "
      "LEFT JOIN files f ON f.component_id = c.id{} LEFT JOIN symbols s ON s.file_id = f.id "
      "GROUP BY c.id, c.name, c.layer, c.path_pattern",
      production);
  std::vector<ComponentInfo> components;
  for (const Row& row : db->fetchall(sql)) {
    components.push_back({as_int(row[0]), as_text(row[1]), as_text(row[2]), as_text(row[3]),
                          int_or_zero(row[4]), int_or_zero(row[5])});
  }
  return components;
}

// Test files are counted here, so the figures can exceed those of get_all_components(true). An id
// that matches no files gives two zeros, not an error.
nlohmann::ordered_json FileStore::get_component_stats(std::int64_t component_id) {
  std::int64_t files =
      count_of(db->fetchone("SELECT COUNT(*) FROM files WHERE component_id = ?", {component_id}));
  std::int64_t symbols = count_of(
      db->fetchone("SELECT COUNT(*) FROM symbols s JOIN files f ON s.file_id = f.id WHERE f.component_id = ?",
                   {component_id}));
  return {{"file_count", files}, {"symbol_count", symbols}};
}

std::optional<std::string> FileStore::get_file_path_for_symbol(const models::Symbol& symbol) {
  std::optional<models::File> file = get_file_by_id(symbol.file_id());
  if (!file) return std::nullopt;
  return file->path();
}

// Keyed by symbol id, not file id. Symbols without an id, or whose file has no row, are left out,
// so callers have to check for a missing key.
std::unordered_map<std::int64_t, std::string> FileStore::get_file_paths_batch(
    const std::vector<models::Symbol>& symbols) {
  std::vector<std::int64_t> file_ids;
  std::unordered_set<std::int64_t> seen;
  for (const models::Symbol& symbol : symbols) {
    // Each file is queried once: symbols in files 7, 7 and 9 leave file_ids as 7, 9.
    if (seen.insert(symbol.file_id()).second) file_ids.push_back(symbol.file_id());
  }
  std::unordered_map<std::int64_t, std::string> path_of_file;
  for_each_chunk(file_ids, kMaxInListValues, [&](std::span<const std::int64_t> chunk) {
    Params params;
    std::string sql = fmt::format("SELECT id, path FROM files WHERE id IN ({})", in_chunk(chunk, params));
    for (const Row& row : db->fetchall(sql, params)) {
      path_of_file.insert_or_assign(as_int(row[0]), as_text(row[1]));
    }
  });

  std::unordered_map<std::int64_t, std::string> paths;
  for (const models::Symbol& symbol : symbols) {
    if (!symbol.id()) continue;
    if (auto found = path_of_file.find(symbol.file_id()); found != path_of_file.end()) {
      paths.insert_or_assign(*symbol.id(), found->second);
    }
  }
  return paths;
}

}  // namespace halvet_mordane::storage
