#pragma once

// The re-export tables of an index's files: what each file's import lines pass on to the files that
// import it, which planning a file follows its imports through and a pass that replaces a file
// compares. Only a parse tells a table, so those read are kept: by file id for this process
// (reexport_index.cpp), and by path on disk beside the index for the next one (kept_tables.cpp).
//
// Threads: safe from any thread. One lock guards every table held; no parse and no write of the
// file runs under it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "halvet_mordane/engines/treesitter.h"
#include "halvet_mordane/models/file.h"
#include "halvet_mordane/workers/indexer/manifests.h"

namespace halvet_mordane::storage {
class Repository;
}

namespace halvet_mordane::workers {

class ReexportIndex {
 public:
  using Table = std::shared_ptr<const ReexportTable>;
  // A parse of a stored file's content as indexed; nothing when the file changed since.
  using Reparse = std::function<std::optional<engines::ParseResult>(const models::File&)>;
  // Asked, under the lock, about a file whose table is neither held nor known to be gone: true takes
  // the read off this call, which then answers an empty table.
  using Defer = std::function<bool(const models::File&)>;

  // The kept tables live beside `repository`'s index file, wherever it is at the time of a read or
  // write; both are borrowed and must outlive the index.
  ReexportIndex(const storage::Repository& repository, const std::filesystem::path& repo_root);
  ReexportIndex(const ReexportIndex&) = delete;
  ReexportIndex& operator=(const ReexportIndex&) = delete;

  // The table of a stored file: held, kept by an earlier process, or read now from `reparse` (once for
  // every thread that asks for the same file meanwhile; a failure of the read passes to all of them).
  // Empty when the file cannot be read as indexed.
  Table table_of(const models::File& file, const Reparse& reparse, const Defer& defer = {});
  // The table held for the file with its row's content hash, else the one kept for its path and hash,
  // else null. `adopt`: a kept table found is held from now on.
  Table known(const models::File& file, bool adopt);
  // Holds and keeps the table read from the file's content with this hash (the parse it was stored from).
  void store(std::int64_t file_id, const std::string& path, const std::string& content_hash, Table table);
  // Holds a table read again from the text a file was indexed from, unless one was held meanwhile.
  void recall(std::int64_t file_id, const std::string& content_hash, Table table);

  // Reads the kept tables now rather than at their first use.
  void load_kept_tables();
  // The file the tables are kept in.
  std::filesystem::path kept_tables_path() const;
  // Writes the kept tables when some were read since the last write; with `stored_paths`, the tables
  // of other paths are left out (and written even when none was read). Best effort: a failure is
  // logged and the tables are written with the next call.
  void save_kept_tables(const std::unordered_set<std::string>* stored_paths);

 private:
  void load_kept_tables_locked();
  Table kept_table_locked(const std::string& path, const std::string& content_hash);
  void keep_table_locked(const std::string& path, const std::string& content_hash, Table table);

  const storage::Repository& repository_;
  const std::filesystem::path repo_root_;

  std::mutex lock_;  // guards everything below
  // Tables by file id, with the content hash each was read from.
  std::unordered_map<std::int64_t, std::pair<std::string, Table>> by_file_;
  // Files whose parse for their table found them gone, with the content hash of their row.
  std::unordered_map<std::int64_t, std::string> missing_;
  // The tables being read now, with the content hash they are read for.
  std::unordered_map<std::int64_t, std::pair<std::string, std::shared_future<Table>>> reads_;
  // The tables on disk by path with the content hash each was read at: read at the first need.
  struct KeptTables {
    bool loaded = false;
    bool dirty = false;  // holds tables the file does not
    std::unordered_map<std::string, std::pair<std::string, Table>> by_path;
  };
  KeptTables kept_;
};

}  // namespace halvet_mordane::workers
