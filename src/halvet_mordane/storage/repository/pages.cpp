// Documentation page rows: one per branch and page, upserted in place, read back as page dictionaries.

#include <nlohmann/json.hpp>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/storage/repository/wiki_store.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"

namespace halvet_mordane::storage {

using json = nlohmann::ordered_json;

using repository_sql::logger;

namespace {

// Ids are given by the first insert and kept by every later one: a REPLACE would delete the row and
// with it, through the cascade, every chunk of the page.
constexpr std::string_view kUpsertPage =
    "INSERT INTO wiki_pages (branch, page_id, title, description, importance, level, parent_section, "
    "rel_path, source_files, source_hashes, symbols, related_pages, citations, content_hash, model, status, "
    "summary, build_cache, generated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now')) "
    "ON CONFLICT(branch, page_id) DO UPDATE SET title=excluded.title, description=excluded.description, "
    "importance=excluded.importance, level=excluded.level, parent_section=excluded.parent_section, "
    "rel_path=excluded.rel_path, source_files=excluded.source_files, source_hashes=excluded.source_hashes, "
    "symbols=excluded.symbols, related_pages=excluded.related_pages, citations=excluded.citations, "
    "content_hash=excluded.content_hash, model=excluded.model, status=excluded.status, "
    "summary=excluded.summary, build_cache=excluded.build_cache, generated_at=datetime('now')";

// An absent list and an empty one are both stored as "[]", so a reader of the row can't tell them
// apart. T is either std::string or a ready JSON value, and both are appended as single elements.
template <class T>
std::string json_list(const std::optional<std::vector<T>>& values) {
  if (!values || values->empty()) return "[]";
  json array = json::array();
  for (const T& value : *values) array.push_back(value);
  return utils::pyjson::dumps(array);
}

// As with the lists, absent and empty give the same text, here "{}".
std::string json_map(const std::optional<std::vector<std::pair<std::string, std::string>>>& entries) {
  if (!entries || entries->empty()) return "{}";
  json object = json::object();
  // The ordered JSON type keeps keys as inserted, so the caller's order reaches the column. A
  // repeated key keeps its first place and takes the last value: a=1, b=2, a=3 is stored as a=3,
  // b=2.
  for (const auto& [key, value] : *entries) object[key] = value;
  return utils::pyjson::dumps(object);
}

// The case numbers are the positions of the alternatives within Value, so reordering that variant
// means changing this switch too: std::get throws when the index and the type no longer agree. An
// index not listed becomes JSON null.
json stored_value(const Value& value) {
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
      return nullptr;
  }
}

// A list or map column: its JSON, or a new empty container for NULL or empty text.
json decoded_column(const Value& value, json empty) {
  // A value that isn't text also falls through to the empty container. What the parser throws on
  // malformed text is not caught here, unlike in _decode_build_cache, so it reaches whoever asked
  // for the page.
  if (const auto* text = std::get_if<std::string>(&value); text && !text->empty())
    return utils::pyjson::loads(*text);
  return empty;
}

// The name the warning gives the kind of a decoded JSON value: "list", "str", "bool", "float",
// "int" or "NoneType".
std::string_view json_type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::array:
      return "list";
    case json::value_t::string:
      return "str";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_float:
      return "float";
    case json::value_t::null:
      return "NoneType";
    // Stands for signed and unsigned integers. An object would land here as well, but the one
    // caller returns objects before it asks for a name.
    default:
      return "int";
  }
}

}  // namespace

// NULL and empty text mean that no cache was stored and give nullopt without a warning. Text that
// parses to something other than an object gives nullopt too, but is logged first.
std::optional<json> _decode_build_cache(const Value& raw) {
  if (is_null(raw)) return std::nullopt;
  const auto* text = std::get_if<std::string>(&raw);
  if (text && text->empty()) return std::nullopt;
  json decoded;
  try {
    if (!text) throw utils::TypeError("build cache is not text");
    decoded = utils::pyjson::loads(*text);
  } catch (const std::invalid_argument&) {
    logger().warning("wiki_pages.build_cache is malformed JSON; ignoring (will full-rebuild)");
    return std::nullopt;
  }
  // A cache column holding "[1]" parses well yet fails this test, and the warning then names it
  // "list".
  if (decoded.is_object()) return decoded;
  logger().warning("wiki_pages.build_cache is not a JSON object (got %s); ignoring",
                   std::string(json_type_name(decoded)));
  return std::nullopt;
}

// Reads the row by position, so the select list must keep this order: 0 to 8 plain columns, 9 to
// 13 JSON columns, 14 to 18 plain columns, then the build cache at 19. The row needs at least 19
// values; only the last is optional.
json _row_to_wiki_page(const Row& row) {
  json page = json::object();
  static constexpr std::array<std::string_view, 9> kPlainHead{
      "id", "branch", "page_id", "title", "description", "importance", "level", "parent_section", "rel_path"};
  for (std::size_t i = 0; i < kPlainHead.size(); ++i) page[std::string(kPlainHead[i])] = stored_value(row[i]);
  page["source_files"] = decoded_column(row[9], json::array());
  page["source_hashes"] = decoded_column(row[10], json::object());
  page["symbols"] = decoded_column(row[11], json::array());
  page["related_pages"] = decoded_column(row[12], json::array());
  page["citations"] = decoded_column(row[13], json::array());
  static constexpr std::array<std::string_view, 5> kPlainTail{"content_hash", "model", "status", "summary",
                                                              "generated_at"};
  for (std::size_t i = 0; i < kPlainTail.size(); ++i)
    page[std::string(kPlainTail[i])] = stored_value(row[14 + i]);
  std::optional<json> cache = row.size() > 19 ? _decode_build_cache(row[19]) : std::nullopt;
  // The key is present in every page, with null where there is no usable cache, so readers needn't
  // test for it.
  page["build_cache"] = cache ? std::move(*cache) : json(nullptr);
  return page;
}

std::int64_t WikiStore::upsert_wiki_page(std::string_view branch, std::string_view page_id,
                                         std::string_view title, const WikiPageFields& fields) {
  // Bound by position: these 18 values must stay in the order of the column list in kUpsertPage.
  // Its nineteenth column, generated_at, is filled by SQLite's clock and has no parameter.
  Params params{std::string(branch),
                std::string(page_id),
                std::string(title),
                fields.description,
                fields.importance,
                fields.level,
                value_or_null(fields.parent_section),
                fields.rel_path,
                json_list(fields.source_files),
                json_map(fields.source_hashes),
                json_list(fields.symbols),
                json_list(fields.related_pages),
                json_list(fields.citations),
                value_or_null(fields.content_hash),
                value_or_null(fields.model),
                fields.status,
                fields.summary,
                value_or_null(fields.build_cache)};
  // The page rows, like their anchors, chunks and build state, are written beside the index: a page-set
  // build ranks symbols between its page writes, and the tables kept for that hold nothing of them.
  std::int64_t page_fk = 0;
  db->write_beside_index([&] {
    page_fk = db->transaction([&](Cursor& cursor) -> std::int64_t {
      cursor.execute(kUpsertPage, params);
      // The id is looked up because SQLite's last insert rowid isn't set when the upsert takes its
      // update branch. Reading it within the same transaction ties it to the row just written.
      cursor.execute("SELECT id FROM wiki_pages WHERE branch = ? AND page_id = ?",
                     {std::string(branch), std::string(page_id)});
      return repository_sql::count_of(cursor.fetchone());
    });
  });
  return page_fk;
}

// On a page that already exists this sets content_hash, model, parent_section and build_cache to
// NULL and the status back to "built".
std::int64_t WikiStore::upsert_wiki_page(std::string_view branch, std::string_view page_id,
                                         std::string_view title) {
  return upsert_wiki_page(branch, page_id, title, WikiPageFields{});
}

std::optional<json> WikiStore::get_wiki_page(std::string_view branch, std::string_view page_id) {
  // Built once, on the first call. It shares its column list with get_wiki_pages, since
  // _row_to_wiki_page relies on the positions in both.
  static const std::string sql =
      "SELECT " + std::string(_WIKI_PAGE_COLUMNS) + " FROM wiki_pages WHERE branch = ? AND page_id = ?";
  std::optional<Row> row = db->fetchone(sql, {std::string(branch), std::string(page_id)});
  if (!row) return std::nullopt;
  return _row_to_wiki_page(*row);
}

// Pages come ranked high, medium, low, then any other importance, NULL included, and by title
// within a rank. A branch without pages gives an empty vector.
std::vector<json> WikiStore::get_wiki_pages(std::string_view branch) {
  static const std::string sql =
      "SELECT " + std::string(_WIKI_PAGE_COLUMNS) +
      " FROM wiki_pages WHERE branch = ? ORDER BY CASE importance WHEN 'high' THEN 0 "
      "WHEN 'medium' THEN 1 WHEN 'low' THEN 2 ELSE 3 END, title";
  std::vector<json> pages;
  for (const Row& row : db->fetchall(sql, {std::string(branch)})) pages.push_back(_row_to_wiki_page(row));
  return pages;
}

// Returns true when a row was removed and false when the branch has no such page.
bool WikiStore::delete_wiki_page(std::string_view branch, std::string_view page_id) {
  // The page's chunks and anchors go with it through the foreign keys' cascade, which reaches no
  // index table.
  bool deleted = false;
  db->write_beside_index([&] {
    deleted = db->transaction([&](Cursor& cursor) {
      cursor.execute("DELETE FROM wiki_pages WHERE branch = ? AND page_id = ?",
                     {std::string(branch), std::string(page_id)});
      return cursor.rowcount() > 0;
    });
  });
  return deleted;
}

// Replaces only source_hashes; generated_at and the other columns keep their values, and ids
// without a row on the branch are passed over. The mark is later read back through decoded_column
// like any stored hash map.
void WikiStore::mark_wiki_pages_stale(const std::string& branch, const std::vector<std::string>& page_ids,
                                      std::string_view stale_mark) {
  if (page_ids.empty()) return;
  Params params{branch};
  std::string placeholders;
  for (const std::string& page_id : page_ids) {
    // One placeholder per id: two ids give "?, ?", with the parameters branch, first id, second
    // id. The branch is put in first because its placeholder comes first in the statement.
    placeholders += placeholders.empty() ? "?" : ", ?";
    params.emplace_back(page_id);
  }
  db->write_beside_index([&] {
    db->execute("UPDATE wiki_pages SET source_hashes = '" + std::string(stale_mark) +
                    "' WHERE branch = ? AND page_id IN (" + placeholders + ")",
                params);
  });
}

}  // namespace halvet_mordane::storage
