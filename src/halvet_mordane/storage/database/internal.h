#pragma once

// What the files of the database module share with each other and with nobody else.

#include <string_view>
#include <vector>

#include "halvet_mordane/journalkit/journalkit.h"

namespace halvet_mordane::storage {
class Cursor;
}

namespace halvet_mordane::storage::database_internal {

// The module's logger, "halvet_mordane.storage.database".
journalkit::Logger& logger();

// Runs each statement in order on the cursor.
void run_all(Cursor& cursor, const std::vector<std::string_view>& statements);

// The statements that both `create_schema` and the migration to "1.2.0" run.
extern const std::vector<std::string_view> kCompoundIndexDdl;

// The table of the file's own records (the schema's version, the count of index writes, marks of a
// pass under way), as `create_schema` makes it.
extern const std::string_view kSchemaInfoTable;

}  // namespace halvet_mordane::storage::database_internal
