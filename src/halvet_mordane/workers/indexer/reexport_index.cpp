// The re-export tables this process holds, by file id: see reexport_index.h.

#include "halvet_mordane/workers/indexer/reexport_index.h"

#include <exception>
#include <system_error>

#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

namespace {

// Most files pass nothing on, and share one empty table.
const ReexportIndex::Table& nothing() {
  static const ReexportIndex::Table kNothing = std::make_shared<const ReexportTable>();
  return kNothing;
}

}  // namespace

ReexportIndex::ReexportIndex(const storage::Repository& repository, const std::filesystem::path& repo_root)
    : repository_(repository), repo_root_(repo_root) {}

ReexportIndex::Table ReexportIndex::table_of(const models::File& file, const Reparse& reparse,
                                             const Defer& defer) {
  const std::int64_t file_id = file.id().value_or(0);
  const std::filesystem::path path = repo_root_ / file.path();
  auto gone = [&path] {
    std::error_code error;
    return !std::filesystem::exists(path, error) && !error;
  };
  std::promise<Table> reading;
  {
    std::unique_lock lock(lock_);
    auto found = by_file_.find(file_id);
    if (found != by_file_.end() && found->second.first == file.content_hash()) return found->second.second;
    if (Table kept = kept_table_locked(file.path(), file.content_hash())) {
      by_file_.insert_or_assign(file_id, std::make_pair(file.content_hash(), kept));
      return kept;
    }
    // A file gone from the disk whose row the pass has yet to remove: every import into it asked
    // for a parse of it again, hundreds of times in a checkout that removed a much-imported module.
    auto missing = missing_.find(file_id);
    if (missing != missing_.end() && missing->second == file.content_hash() && gone()) return nothing();
    if (defer && defer(file)) return nothing();
    // The planners ask for the same much-imported files at once: one parses, the others wait for it.
    auto running = reads_.find(file_id);
    if (running != reads_.end() && running->second.first == file.content_hash()) {
      std::shared_future<Table> result = running->second.second;
      lock.unlock();
      return result.get();
    }
    reads_.insert_or_assign(file_id, std::make_pair(file.content_hash(), reading.get_future().share()));
  }
  Table table = nothing();
  bool missing = false;
  try {
    std::optional<engines::ParseResult> parsed = reparse(file);
    // Changed since it was indexed: its own pass will bring its importers up to date.
    if (parsed) {
      table = std::make_shared<const ReexportTable>(indexer_detail::reexport_table(parsed->references));
    } else {
      missing = gone();
    }
  } catch (...) {
    reading.set_exception(std::current_exception());
    std::lock_guard lock(lock_);
    reads_.erase(file_id);
    throw;
  }
  {
    std::lock_guard lock(lock_);
    reads_.erase(file_id);
    if (missing) {
      missing_.insert_or_assign(file_id, file.content_hash());
    } else if (table != nothing()) {
      missing_.erase(file_id);
      by_file_.insert_or_assign(file_id, std::make_pair(file.content_hash(), table));
      keep_table_locked(file.path(), file.content_hash(), table);
    }
  }
  reading.set_value(table);
  return table;
}

ReexportIndex::Table ReexportIndex::known(const models::File& file, bool adopt) {
  const std::int64_t file_id = file.id().value_or(0);
  std::lock_guard lock(lock_);
  auto found = by_file_.find(file_id);
  if (found != by_file_.end() && found->second.first == file.content_hash()) return found->second.second;
  Table kept = kept_table_locked(file.path(), file.content_hash());
  if (kept && adopt) by_file_.insert_or_assign(file_id, std::make_pair(file.content_hash(), kept));
  return kept;
}

void ReexportIndex::store(std::int64_t file_id, const std::string& path, const std::string& content_hash,
                          Table table) {
  std::lock_guard lock(lock_);
  missing_.erase(file_id);
  by_file_.insert_or_assign(file_id, std::make_pair(content_hash, table));
  keep_table_locked(path, content_hash, std::move(table));
}

void ReexportIndex::recall(std::int64_t file_id, const std::string& content_hash, Table table) {
  std::lock_guard lock(lock_);
  auto found = by_file_.find(file_id);
  // A parse of this process that read the stored text meanwhile gave the same table.
  if (found != by_file_.end() && found->second.first == content_hash) return;
  by_file_.insert_or_assign(file_id, std::make_pair(content_hash, std::move(table)));
}

}  // namespace halvet_mordane::workers
