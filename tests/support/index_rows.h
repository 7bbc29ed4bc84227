#pragma once

#include <string>

#include "halvet_mordane/storage/database.h"

namespace halvet_mordane::test_support {

// Every row of an index that a pass decides, keyed by what the rows stand for: a file by its path, a
// symbol by its qualified name, never a row id. One line per row, each section ("# files",
// "# symbols", "# edges", "# pending_references") in a fixed order, so that two indexes of one tree
// compare equal exactly when they hold the same.
std::string index_rows(storage::Database& db);

}  // namespace halvet_mordane::test_support
