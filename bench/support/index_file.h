#pragma once

// An index file that `rebuild` made, opened as the probes read it: a connection of its own and a
// repository over the tree it indexes.

#include <filesystem>
#include <memory>
#include <optional>

#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"

namespace bench_support {

struct OpenedIndex {
  std::shared_ptr<halvet_mordane::storage::Database> db;
  std::unique_ptr<halvet_mordane::storage::Repository> repo;
};

// Nothing when `db_path` is not a regular file.
inline std::optional<OpenedIndex> open_index_file(const std::filesystem::path& db_path,
                                                  const std::filesystem::path& root) {
  if (!std::filesystem::is_regular_file(db_path)) return std::nullopt;
  OpenedIndex out;
  out.db = std::make_shared<halvet_mordane::storage::Database>(db_path);
  out.db->connect();
  out.repo = std::make_unique<halvet_mordane::storage::Repository>(out.db, root);
  return out;
}

}  // namespace bench_support
