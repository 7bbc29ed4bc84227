// Pending references: references to names that no symbol answered yet, kept until one does.

#include <fmt/format.h>

#include <map>
#include <tuple>
#include <unordered_set>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/edge_store.h"
#include "halvet_mordane/storage/repository/internal.h"

namespace halvet_mordane::storage {

using namespace repository_sql;

namespace {

// Values bound per row. It must equal the number of values insert_pending_reference_lists appends
// for one reference and the number of columns kPendingReferenceInsertHead names: three references
// make 15 values.
constexpr std::size_t kPendingReferenceWidth = 5;

}  // namespace

std::int64_t EdgeStore::insert_pending_reference(std::int64_t file_id, std::int64_t source_symbol_id,
                                                 std::string_view target_name, std::int64_t line,
                                                 std::string_view kind) {
  return db
      ->execute(kInsertPendingReference,
                {file_id, source_symbol_id, std::string(target_name), line, std::string(kind)})
      .lastrowid();
}

// Presents the one vector as a span holding a single pointer, so both batch forms share one insert
// path.
void EdgeStore::insert_pending_references_batch(const std::vector<PendingReference>& refs) {
  const std::vector<PendingReference>* list = &refs;
  insert_pending_reference_lists(std::span(&list, 1));
}

// Flattens the lists, in the order given, into one array of values for a single insert_row_views
// call. The pointers are dereferenced unchecked, so none may be null; empty lists are fine.
void EdgeStore::insert_pending_reference_lists(std::span<const std::vector<PendingReference>* const> lists) {
  std::size_t rows = 0;
  for (const std::vector<PendingReference>* refs : lists) rows += refs->size();
  // With no rows at all the database is not touched.
  if (rows == 0) return;
  std::vector<ValueView> values;
  values.reserve(rows * kPendingReferenceWidth);
  for (const std::vector<PendingReference>* refs : lists) {
    for (const PendingReference& ref : *refs) {
      // The values follow the column order of the insert head. The texts are views into the
      // callers' references, not copies, so the lists must stay alive and unchanged until
      // insert_row_views returns.
      values.insert(values.end(), {ref.file_id, ref.source_symbol_id, std::string_view(ref.target_name),
                                   ref.line, std::string_view(ref.kind)});
    }
  }
  db->insert_row_views(kPendingReferenceInsertHead, kPendingReferenceWidth, values);
}

std::vector<StoredPendingReference> EdgeStore::get_pending_references_by_names(
    const std::vector<std::string>& names) {
  std::vector<StoredPendingReference> found;
  // A name given twice must not return its rows twice, also when the repeats fall into different chunks.
  std::vector<std::string> distinct;
  // The views point into `names`, which stays put. Views into `distinct` could dangle, since its
  // strings move when the vector grows.
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : names) {
    if (seen.insert(name).second) distinct.push_back(name);
  }
  // Each chunk runs as its own statement: 2000 distinct names need three, for 900, 900 and 200
  // names. No ORDER BY is given, so callers must not rely on the order of the rows.
  for_each_chunk(distinct, kMaxInListValues, [&](std::span<const std::string> chunk) {
    Params params;
    std::string sql = fmt::format(
        "SELECT id, file_id, source_symbol_id, target_name, line, kind FROM pending_references "
        "WHERE target_name IN ({})",
        in_chunk(chunk, params));
    for (const Row& row : db->fetchall(sql, params)) {
      found.push_back(
          {as_int(row[0]), as_int(row[1]), as_int(row[2]), as_text(row[3]), as_int(row[4]), as_text(row[5])});
    }
  });
  return found;
}

void EdgeStore::delete_pending_references(const std::vector<std::int64_t>& ids) {
  for_each_chunk(ids, kMaxInListValues, [&](std::span<const std::int64_t> chunk) {
    Params params;
    db->execute(fmt::format("DELETE FROM pending_references WHERE id IN ({})", in_chunk(chunk, params)),
                params);
  });
}

void EdgeStore::delete_pending_references_for_file(std::int64_t file_id) {
  db->execute("DELETE FROM pending_references WHERE file_id = ?", {file_id});
}

// Stores only the difference between the file's rows and `refs`, so that a row present in both
// keeps its id and is not rewritten.
void EdgeStore::replace_pending_references_for_file(std::int64_t file_id,
                                                    const std::vector<PendingReference>& refs) {
  using Key = std::tuple<std::int64_t, std::string, std::int64_t, std::string>;
  // Rows may repeat: each planned row takes one stored row alike, the stored ones left over go.
  std::map<Key, std::vector<std::int64_t>> stored;
  db->for_each_row(
      "SELECT id, source_symbol_id, target_name, line, kind FROM pending_references "
      "WHERE file_id = ? ORDER BY id",
      {file_id}, [&](const RowView& row) {
        // The texts are copied because the key outlives the row it was read from.
        stored[Key{row.as_int(1), std::string(row.as_text(2)), row.as_int(3), std::string(row.as_text(4))}]
            .push_back(row.as_int(0));
      });
  std::vector<PendingReference> added;
  for (const PendingReference& ref : refs) {
    // The key leaves out the file id, so a reference of another file must not be looked up here:
    // it could claim a row of this file. It is inserted under its own file id instead.
    auto found = ref.file_id == file_id
                     ? stored.find(Key{ref.source_symbol_id, ref.target_name, ref.line, ref.kind})
                     : stored.end();
    if (found != stored.end() && !found->second.empty()) {
      // Taking the id off the list keeps that row. If ids 4 and 9 are stored alike and `refs`
      // holds one such reference, 9 stays and 4 is deleted below.
      found->second.pop_back();
      continue;
    }
    added.push_back(ref);
  }
  std::vector<std::int64_t> gone;
  for (const auto& [key, ids] : stored) gone.insert(gone.end(), ids.begin(), ids.end());
  delete_pending_references(gone);
  insert_pending_references_batch(added);
}

}  // namespace halvet_mordane::storage
