#pragma once

// What the files of the database module share with each other and with nobody else.

#include <string_view>
#include <vector>

namespace halvet_mordane::storage {
class Cursor;
}

namespace halvet_mordane::storage::database_internal {

enum class LogLevel { kInfo, kWarning };

// One line on the module's logger, "halvet_mordane.storage.database".
void log(LogLevel level, std::string_view message);

// Runs each statement in order on the cursor.
void run_all(Cursor& cursor, const std::vector<std::string_view>& statements);

// The statements that both `create_schema` and the migration to "1.2.0" run.
extern const std::vector<std::string_view> COMPOUND_INDEX_DDL;

}  // namespace halvet_mordane::storage::database_internal
