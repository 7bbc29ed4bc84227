// Table access of `symbols`. Reads select the ten columns without `body_digest`.

#include <fmt/format.h>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"

namespace halvet_mordane::storage {

using namespace repository_sql;

namespace {

constexpr std::string_view kInsertSymbolHead =
    "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line, signature, is_export, docstring, "
    "body_digest)";
constexpr std::string_view kInsertSymbol =
    "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line, signature, is_export, docstring, "
    "body_digest) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

ValueView view_or_null(const std::optional<std::string>& field) {
  if (!field) return std::monostate{};
  return std::string_view(*field);
}

// The values a symbol is stored with, read in place.
void append_insert_views(const models::Symbol& symbol, std::vector<ValueView>& values) {
  values.insert(values.end(),
                {symbol.file_id(), std::string_view(symbol.name()), std::string_view(symbol.kind()),
                 std::string_view(symbol.fqn()), symbol.start_line(), symbol.end_line(),
                 view_or_null(symbol.signature()), std::int64_t{symbol.is_export() ? 1 : 0},
                 view_or_null(symbol.docstring()), view_or_null(symbol.body_digest())});
}

constexpr std::size_t kInsertSymbolWidth = 10;

std::optional<models::Symbol> symbol_or_none(const std::optional<Row>& row) {
  if (!row) return std::nullopt;
  return symbol_from(*row);
}

}  // namespace

std::optional<models::Symbol> Repository::get_symbol_by_fqn(std::string_view fqn) {
  static const std::string sql = fmt::format("SELECT {} FROM symbols WHERE fqn = ?", kSymbolColumns);
  return symbol_or_none(db->fetchone(sql, {std::string(fqn)}));
}

std::optional<models::Symbol> Repository::get_symbol_by_id(std::int64_t symbol_id) {
  static const std::string sql = fmt::format("SELECT {} FROM symbols WHERE id = ?", kSymbolColumns);
  return symbol_or_none(db->fetchone(sql, {symbol_id}));
}

std::optional<models::Symbol> Repository::get_symbol_by_name_in_file(std::string_view name,
                                                                     std::int64_t file_id) {
  static const std::string sql =
      fmt::format("SELECT {} FROM symbols WHERE name = ? AND file_id = ?", kSymbolColumns);
  return symbol_or_none(db->fetchone(sql, {std::string(name), file_id}));
}

std::vector<models::Symbol> Repository::get_symbols_by_file(std::int64_t file_id) {
  static const std::string sql = fmt::format("SELECT {} FROM symbols WHERE file_id = ?", kSymbolColumns);
  std::vector<models::Symbol> symbols;
  // Built from the statement's own rows: a long module's hundreds of rows are copied once, not three
  // times over.
  db->for_each_row(sql, {file_id}, [&](const RowView& row) { symbols.push_back(symbol_from(row)); });
  return symbols;
}

std::set<std::string> Repository::symbol_names_of_files(const std::vector<std::int64_t>& file_ids) {
  std::set<std::string> names;
  for_each_chunk(file_ids, kMaxInListValues, [&](std::span<const std::int64_t> chunk) {
    Params params;
    const std::string sql =
        fmt::format("SELECT DISTINCT name FROM symbols WHERE file_id IN ({})", in_chunk(chunk, params));
    for (const Row& row : db->fetchall(sql, params)) names.insert(as_text(row[0]));
  });
  return names;
}

std::int64_t Repository::insert_symbol(const models::Symbol& symbol) {
  std::vector<ValueView> values;
  append_insert_views(symbol, values);
  return db->execute(kInsertSymbol, owned_values(values)).lastrowid();
}

void Repository::insert_symbols_batch(const std::vector<models::Symbol>& symbols,
                                      std::vector<std::int64_t>* ids) {
  if (symbols.empty()) return;
  std::vector<ValueView> values;
  values.reserve(symbols.size() * kInsertSymbolWidth);
  for (const models::Symbol& symbol : symbols) append_insert_views(symbol, values);
  db->insert_row_views(kInsertSymbolHead, kInsertSymbolWidth, values, ids);
}

void Repository::delete_symbols_by_file(std::int64_t file_id) {
  db->execute("DELETE FROM symbols WHERE file_id = ?", {file_id});
}

void Repository::delete_symbols_for_file(std::int64_t file_id) {
  delete_symbols_by_file(file_id);
}

}  // namespace halvet_mordane::storage
