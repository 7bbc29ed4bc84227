#pragma once

// What the files of the database module share with each other and with nobody else.

#include <string_view>
#include <vector>

namespace halvet_mordane::storage::database_internal {

enum class LogLevel { kInfo, kWarning };

// One line on the module's logger, "halvet_mordane.storage.database".
void log(LogLevel level, std::string_view message);

// The statements that both `create_schema` and the migration to "1.2.0" run.
extern const std::vector<std::string_view> COMPOUND_INDEX_DDL;

}  // namespace halvet_mordane::storage::database_internal
