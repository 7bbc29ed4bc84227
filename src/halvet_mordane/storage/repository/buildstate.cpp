// Per-branch build state of the documentation page set, and its changed-since-build counter.

#include <nlohmann/json.hpp>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/storage/repository/wiki_store.h"

namespace halvet_mordane::storage {

using json = nlohmann::ordered_json;

namespace {

// SQL NULL becomes JSON null rather than an empty string, so a reader can tell a value that was
// not recorded from one stored as "".
json optional_text(const Value& value) {
  if (is_null(value)) return nullptr;
  return as_text(value);
}

}  // namespace

// Returns nullopt only when the branch has no row. A row with unset columns still gives an object
// with every key present, and the ordered JSON type keeps the keys in the order written here.
std::optional<json> WikiStore::get_wiki_state(std::string_view branch) {
  std::optional<Row> row = db->fetchone(
      "SELECT branch, last_built_at, last_commit, changed_since_build, model, page_count, manifest_hash "
      "FROM wiki_state WHERE branch = ?",
      {std::string(branch)});
  if (!row) return std::nullopt;
  const Row& r = *row;
  // Values are taken by position, so this list and the SELECT's columns must change together.
  return json{{"branch", as_text(r[0])},
              {"last_built_at", optional_text(r[1])},
              {"last_commit", optional_text(r[2])},
              {"changed_since_build", as_int(r[3])},
              {"model", optional_text(r[4])},
              {"page_count", as_int(r[5])},
              {"manifest_hash", optional_text(r[6])}};
}

// An optional field left unset is written as NULL and does not keep the stored value, so the
// caller has to fill in the whole state.
void WikiStore::upsert_wiki_state(std::string_view branch, const WikiStateFields& fields) {
  // Every column is overwritten, the counter included: a build resets what the bumps counted.
  db->write_beside_index([&] {
    db->transaction([&](Cursor& cursor) {
      cursor.execute(
          "INSERT INTO wiki_state (branch, last_built_at, last_commit, changed_since_build, model, "
          "page_count, manifest_hash) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(branch) DO UPDATE SET "
          "last_built_at=excluded.last_built_at, last_commit=excluded.last_commit, "
          "changed_since_build=excluded.changed_since_build, model=excluded.model, "
          "page_count=excluded.page_count, manifest_hash=excluded.manifest_hash",
          {std::string(branch), value_or_null(fields.last_built_at), value_or_null(fields.last_commit),
           fields.changed_since_build, value_or_null(fields.model), fields.page_count,
           value_or_null(fields.manifest_hash)});
    });
  });
}

// Works for a branch with no row too: the insert then creates one holding just the name and the
// count.
std::int64_t WikiStore::bump_wiki_changed(std::string_view branch, std::int64_t count) {
  // The addition and the read-back share one transaction, so concurrent bumps each see their own sum.
  std::int64_t counter = 0;
  db->write_beside_index([&] {
    counter = db->transaction([&](Cursor& cursor) -> std::int64_t {
      // In the update, the bare column is the stored value and `excluded` the count passed in: 3
      // stored and a count of 2 give 5, while a new branch starts at 2.
      cursor.execute(
          "INSERT INTO wiki_state (branch, changed_since_build) VALUES (?, ?) ON CONFLICT(branch) DO "
          "UPDATE SET changed_since_build = changed_since_build + excluded.changed_since_build",
          {std::string(branch), count});
      cursor.execute("SELECT changed_since_build FROM wiki_state WHERE branch = ?", {std::string(branch)});
      return repository_sql::count_of(cursor.fetchone());
    });
  });
  return counter;
}

}  // namespace halvet_mordane::storage
