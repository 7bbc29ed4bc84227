#pragma once

// An index file such as a stranger's repository could commit: our schema with objects, columns and
// definitions of its own added, and a file's schema written out to compare with an index made afresh.

#include <filesystem>
#include <string>
#include <vector>

#include "halvet_mordane/storage/database.h"

namespace halvet_mordane::test_support {

// Column names that break SQL put together without quoting; `poison_index` adds each to `memories`.
extern const std::vector<std::string> kOddColumnNames;

// The key and value of the row of `memories` that `poison_index` writes with the odd columns filled.
inline constexpr const char* kPoisonedMemoryKey = "poisoned";
inline constexpr const char* kPoisonedMemoryValue = "kept value";

// Adds to an index file made by `create_schema`: the odd columns (and a row using them) in
// `memories`; triggers that refuse every insert into and delete from `files`, and one on `memories`;
// an index, a view and tables of its own, one of them named to break unquoted SQL and one with a
// counter; an FTS5 virtual table; `decision_cache` turned into a view; `wiki_state` declared anew with
// other columns, a check and rows, one of them with a NULL where our table allows none; and a version
// record that no release ever wrote.
void poison_index(storage::Database& db);

// Every schema object of the file ("type name on table: sql"), in a fixed order.
std::vector<std::string> schema_of(storage::Database& db);

// Another SQLite file of the user's, with a table `mine` holding one row, made at `path` (its directory
// too); returns the file's bytes, to compare with what it holds after a committed link pointed at it.
std::string make_users_other_database(const std::filesystem::path& path);

// The schema objects of a new index file made by `create_schema`.
std::vector<std::string> schema_of_a_new_index();

}  // namespace halvet_mordane::test_support
