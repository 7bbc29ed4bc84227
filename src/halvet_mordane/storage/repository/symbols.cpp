// Table access of `symbols`. Reads select the ten columns without `body_digest`.

#include <fmt/format.h>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/storage/repository/symbol_store.h"

namespace halvet_mordane::storage {

using namespace repository_sql;

namespace {

// The text stops before VALUES because insert_row_views receives it together with the row width
// and one flat list of values. The ten columns named here must keep the order in which
// append_insert_views pushes them.
constexpr std::string_view kInsertSymbolHead =
    "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line, signature, is_export, docstring, "
    "body_digest)";
// The single-row form used by insert_symbol, with one placeholder for each of the ten values.
constexpr std::string_view kInsertSymbol =
    "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line, signature, is_export, docstring, "
    "body_digest) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The view points into the symbol's own string, so the symbol must outlive the value list. An
// absent field becomes a null value, while an empty string stays an empty text.
ValueView view_or_null(const std::optional<std::string>& field) {
  if (!field) return std::monostate{};
  return std::string_view(*field);
}

// The values a symbol is stored with in the file `file_id`, read in place.
void append_insert_views(const models::Symbol& symbol, std::int64_t file_id, std::vector<ValueView>& values) {
  // The position decides the column: a value moved here without the same move in both insert
  // statements lands in the wrong column. The export flag is stored as 1 or 0.
  values.insert(values.end(), {file_id, std::string_view(symbol.name()), std::string_view(symbol.kind()),
                               std::string_view(symbol.fqn()), symbol.start_line(), symbol.end_line(),
                               view_or_null(symbol.signature()), std::int64_t{symbol.is_export() ? 1 : 0},
                               view_or_null(symbol.docstring()), view_or_null(symbol.body_digest())});
}

// Must equal the number of values append_insert_views pushes for a symbol; three symbols give a
// flat list of 30 values.
constexpr std::size_t kInsertSymbolWidth = 10;

// Stores `count` symbols in multi-row inserts, the values of the i-th appended by `append(i, values)`.
template <class Append>
void insert_symbol_rows(Database& db, std::size_t count, Append append, std::vector<std::int64_t>* ids) {
  // An empty batch runs no statement and leaves `ids` untouched.
  if (count == 0) return;
  std::vector<ValueView> values;
  values.reserve(count * kInsertSymbolWidth);
  for (std::size_t i = 0; i < count; ++i) append(i, values);
  db.insert_row_views(kInsertSymbolHead, kInsertSymbolWidth, values, ids);
}

std::optional<models::Symbol> symbol_or_none(const std::optional<Row>& row) {
  if (!row) return std::nullopt;
  return symbol_from(*row);
}

}  // namespace

std::optional<models::Symbol> SymbolStore::get_symbol_by_fqn(std::string_view fqn) {
  // Formatted once, on the first call; the name itself is bound as a parameter, so the text never
  // changes.
  static const std::string sql = fmt::format("SELECT {} FROM symbols WHERE fqn = ?", kSymbolColumns);
  return symbol_or_none(db->fetchone(sql, {std::string(fqn)}));
}

std::optional<models::Symbol> SymbolStore::get_symbol_by_id(std::int64_t symbol_id) {
  static const std::string sql = fmt::format("SELECT {} FROM symbols WHERE id = ?", kSymbolColumns);
  return symbol_or_none(db->fetchone(sql, {symbol_id}));
}

std::optional<models::Symbol> SymbolStore::get_symbol_by_name_in_file(std::string_view name,
                                                                      std::int64_t file_id) {
  // No ORDER BY is given, so if several symbols of the file share the name, which of them is
  // returned is not fixed.
  static const std::string sql =
      fmt::format("SELECT {} FROM symbols WHERE name = ? AND file_id = ?", kSymbolColumns);
  return symbol_or_none(db->fetchone(sql, {std::string(name), file_id}));
}

std::vector<models::Symbol> SymbolStore::get_symbols_by_file(std::int64_t file_id) {
  // The rows come in no promised order and without the digest; get_symbols_with_digests_by_file
  // gives both the order and the digest.
  static const std::string sql = fmt::format("SELECT {} FROM symbols WHERE file_id = ?", kSymbolColumns);
  std::vector<models::Symbol> symbols;
  // Built from the statement's own rows: a long module's hundreds of rows are copied once, not three
  // times over.
  db->for_each_row(sql, {file_id}, [&](const RowView& row) { symbols.push_back(symbol_from(row)); });
  return symbols;
}

std::set<std::string> SymbolStore::symbol_names_of_files(const std::vector<std::int64_t>& file_ids) {
  std::set<std::string> names;
  for_each_chunk(file_ids, kMaxInListValues, [&](std::span<const std::int64_t> chunk) {
    // Fresh for each chunk, since in_chunk fills it with the values that belong to the
    // placeholders it returns.
    Params params;
    const std::string sql =
        fmt::format("SELECT DISTINCT name FROM symbols WHERE file_id IN ({})", in_chunk(chunk, params));
    // DISTINCT removes repeats within one chunk only; the set also merges a name found by two
    // chunks, and sorts the result.
    for (const Row& row : db->fetchall(sql, params)) names.insert(as_text(row[0]));
  });
  return names;
}

// Returns the id of the new row. The symbol is const and does not receive it, and an id it already
// carries is not used.
std::int64_t SymbolStore::insert_symbol(const models::Symbol& symbol) {
  std::vector<ValueView> values;
  append_insert_views(symbol, symbol.file_id(), values);
  return db->execute(kInsertSymbol, owned_values(values)).lastrowid();
}

// Each symbol is stored under its own file_id, so one batch may mix files.
void SymbolStore::insert_symbols_batch(const std::vector<models::Symbol>& symbols,
                                       std::vector<std::int64_t>* ids) {
  insert_symbol_rows(
      *db, symbols.size(),
      [&](std::size_t i, std::vector<ValueView>& values) {
        append_insert_views(symbols[i], symbols[i].file_id(), values);
      },
      ids);
}

// The given `file_id` is stored in place of the one each symbol carries. The pointers are
// dereferenced unchecked, so none may be null.
void SymbolStore::insert_symbols_of_file(std::int64_t file_id, std::span<const models::Symbol* const> symbols,
                                         std::vector<std::int64_t>* ids) {
  insert_symbol_rows(
      *db, symbols.size(),
      [&](std::size_t i, std::vector<ValueView>& values) {
        append_insert_views(*symbols[i], file_id, values);
      },
      ids);
}

void SymbolStore::delete_symbols_by_file(std::int64_t file_id) {
  db->execute("DELETE FROM symbols WHERE file_id = ?", {file_id});
}

void SymbolStore::delete_symbols_for_file(std::int64_t file_id) {
  delete_symbols_by_file(file_id);
}

std::vector<models::Symbol> SymbolStore::get_symbols_with_digests_by_file(std::int64_t file_id) {
  // The digest follows the ten usual columns as an eleventh, so symbol_from is handed rows of both
  // widths.
  static const std::string sql =
      fmt::format("SELECT {}, body_digest FROM symbols WHERE file_id = ? ORDER BY id", kSymbolColumns);
  std::vector<models::Symbol> symbols;
  db->for_each_row(sql, {file_id}, [&](const RowView& row) { symbols.push_back(symbol_from(row)); });
  return symbols;
}

void SymbolStore::delete_symbols_by_ids(const std::vector<std::int64_t>& ids) {
  // The cascades would find these rows too, but only where the connection enforces foreign keys.
  for_each_chunk(ids, kMaxInListValues, [&](std::span<const std::int64_t> chunk) {
    Params params;
    const std::string list = in_chunk(chunk, params);
    // The edges statement contains the list twice and its placeholders are positional, so the ids
    // are bound twice: ids 7 and 9 are bound as 7, 9, 7, 9. An edge goes when either of its ends
    // is deleted.
    Params both = params;
    both.insert(both.end(), params.begin(), params.end());
    db->execute(fmt::format("DELETE FROM edges WHERE source_id IN ({0}) OR target_id IN ({0})", list), both);
    db->execute(fmt::format("DELETE FROM pending_references WHERE source_symbol_id IN ({})", list), params);
    db->execute(fmt::format("DELETE FROM symbol_embeddings WHERE symbol_id IN ({})", list), params);
    // The symbols go last, after the rows that refer to them.
    db->execute(fmt::format("DELETE FROM symbols WHERE id IN ({})", list), params);
  });
}

namespace {

// The columns an in-place update may set, in the table's order.
enum SymbolColumn : unsigned {
  // One bit per column lets a set of changes fit in one number: a new name and a new end line give
  // 1 + 16 = 17.
  kNameColumn = 1u << 0,
  kKindColumn = 1u << 1,
  kFqnColumn = 1u << 2,
  kStartLineColumn = 1u << 3,
  kEndLineColumn = 1u << 4,
  kSignatureColumn = 1u << 5,
  kExportColumn = 1u << 6,
  kDocstringColumn = 1u << 7,
  kDigestColumn = 1u << 8,
};

// The id and the file are not compared, so a difference there is never reported. An absent
// optional text differs from an empty one.
unsigned changed_columns(const models::Symbol& stored, const models::Symbol& now) {
  unsigned changed = 0;
  if (stored.name() != now.name()) changed |= kNameColumn;
  if (stored.kind() != now.kind()) changed |= kKindColumn;
  if (stored.fqn() != now.fqn()) changed |= kFqnColumn;
  if (stored.start_line() != now.start_line()) changed |= kStartLineColumn;
  if (stored.end_line() != now.end_line()) changed |= kEndLineColumn;
  if (stored.signature() != now.signature()) changed |= kSignatureColumn;
  if (stored.is_export() != now.is_export()) changed |= kExportColumn;
  if (stored.docstring() != now.docstring()) changed |= kDocstringColumn;
  if (stored.body_digest() != now.body_digest()) changed |= kDigestColumn;
  return changed;
}

Value text_or_null(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return *text;
}

}  // namespace

// Each pair holds the stored symbol first and its new state second; the row is found by the stored
// id. Other columns are written first, then the qualified names, and last the embeddings of rows
// whose kind, qualified name, signature or docstring changed are deleted. No new embedding is made
// here.
void SymbolStore::update_symbols_in_place(
    const std::vector<std::pair<models::Symbol, models::Symbol>>& rows) {
  // An index entry is rewritten only for a column the statement sets: each row sets only its own
  // changes, and the few shapes that occur stay prepared.
  constexpr unsigned kEmbedded = kKindColumn | kFqnColumn | kSignatureColumn | kDocstringColumn;
  std::vector<std::int64_t> re_embedded;
  // The pointers refer to strings inside `rows`, which works because the loop binds its pairs by
  // reference.
  std::vector<std::pair<std::int64_t, const std::string*>> renamed;
  for (const auto& [stored, now] : rows) {
    // Without a stored id there is no row to address, so the pair is skipped.
    if (!stored.id()) continue;
    const std::int64_t id = *stored.id();
    unsigned changed = changed_columns(stored, now);
    if (changed == 0) continue;
    // Must run before the qualified name's bit is cleared below, or a row where only that name
    // changed would keep its old embedding.
    if ((changed & kEmbedded) != 0) re_embedded.push_back(id);
    // A qualified name may be the one another row of the update held: all of them are set once every
    // row has let its old one go.
    if ((changed & kFqnColumn) != 0) {
      renamed.emplace_back(id, &now.fqn());
      changed &= ~kFqnColumn;
    }
    // If only the qualified name changed, nothing is left to set here, and the statement would
    // have an empty SET list.
    if (changed == 0) continue;
    std::string sql = "UPDATE symbols SET ";
    Params params;
    auto set = [&](unsigned column, std::string_view name, Value value) {
      if ((changed & column) == 0) return;
      // The id is added only after the last column, so an empty list means that this is the first
      // column and needs no comma. Changed start and end lines give "start_line = ?, end_line =
      // ?".
      if (!params.empty()) sql += ", ";
      sql += name;
      sql += " = ?";
      params.push_back(std::move(value));
    };
    set(kNameColumn, "name", now.name());
    set(kKindColumn, "kind", now.kind());
    set(kStartLineColumn, "start_line", now.start_line());
    set(kEndLineColumn, "end_line", now.end_line());
    set(kSignatureColumn, "signature", text_or_null(now.signature()));
    set(kExportColumn, "is_export", std::int64_t{now.is_export() ? 1 : 0});
    set(kDocstringColumn, "docstring", text_or_null(now.docstring()));
    set(kDigestColumn, "body_digest", text_or_null(now.body_digest()));
    sql += " WHERE id = ?";
    // Bound last, to match the placeholder in the WHERE clause.
    params.emplace_back(id);
    db->execute(sql, params);
  }
  // If rows 4 and 9 swap names, writing row 4 first would meet the name row 9 still holds, so both
  // first take a temporary one. A single rename has no other row in the update to wait for.
  if (renamed.size() > 1) {
    // No stored name has this form: a row's own id keeps the names apart until the real ones come.
    for (const auto& [id, fqn] : renamed)
      db->execute("UPDATE symbols SET fqn = ? WHERE id = ?", {fmt::format("\x01moving {}", id), id});
  }
  for (const auto& [id, fqn] : renamed) db->execute("UPDATE symbols SET fqn = ? WHERE id = ?", {*fqn, id});
  for_each_chunk(re_embedded, kMaxInListValues, [&](std::span<const std::int64_t> chunk) {
    Params params;
    db->execute(fmt::format("DELETE FROM symbol_embeddings WHERE symbol_id IN ({})", in_chunk(chunk, params)),
                params);
  });
}

}  // namespace halvet_mordane::storage
