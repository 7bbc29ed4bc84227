// What the files' import lines pass on, kept on disk beside the index from one process to the next.
//
// Planning a file follows its imports through the re-exports of the modules they name, and a pass
// that replaces a file compares what it passed on before with what it passes on now. Only a parse
// tells either, and a process that did not store a file would parse it again for its table: after a
// start, the first save or branch switch parsed every module its imports reached, one after another,
// and the text a replaced file was indexed from is gone from the disk by then. A table is a fact of a
// file's text at its path, so each is kept under the path and the content hash it was read at, read
// back at the first need of an indexer, and written again after a pass that read new ones. An entry
// whose hash is not the one asked for is no answer; a file that cannot be read or was written by
// another version of the program is no cache at all.

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_set>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/atomic_file.h"
#include "halvet_mordane/version.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/batching.h"
#include "halvet_mordane/workers/indexer/internal.h"
#include "halvet_mordane/workers/indexer/reexport_index.h"

namespace halvet_mordane::workers {

using indexer_detail::logger;

namespace {

// Beside the index file; staging files of a rebuild lie in the same directory and share it.
constexpr std::string_view kFileName = "reexport-tables";
// Changed whenever what a table holds or how it is written changes.
constexpr int kFormat = 1;
// A file larger than this is not read.
constexpr std::uintmax_t kMaxBytes = 256u << 20;

std::string header() {
  return "halvet-mordane re-export tables " + std::to_string(kFormat) + " " + std::string(kVersion);
}

}  // namespace

Indexer::~Indexer() {
  // The tables read by saves since the last pass: a save writes none, which at every save of a large
  // repository cost more than the save's own planning.
  try {
    _save_kept_tables(false);
  } catch (...) {
    // Best effort: they are only read again.
  }
}

std::filesystem::path ReexportIndex::kept_tables_path() const {
  return repository_.db_path().parent_path() / kFileName;
}

void ReexportIndex::load_kept_tables() {
  std::lock_guard lock(lock_);
  load_kept_tables_locked();
}

void ReexportIndex::load_kept_tables_locked() {
  if (kept_.loaded) return;
  kept_.loaded = true;
  const std::filesystem::path path = kept_tables_path();
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kMaxBytes) return;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line) || line != header()) return;
  static const auto kNothing = std::make_shared<const ReexportTable>();
  while (std::getline(in, line)) {
    // [path, content hash, [[name, module], ...], [module, ...]]; a line that is not is skipped.
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_array() || entry.size() != 4 || !entry[0].is_string() || !entry[1].is_string() ||
        !entry[2].is_array() || !entry[3].is_array())
      continue;
    ReexportTable table;
    bool valid = true;
    for (const nlohmann::json& named : entry[2]) {
      if (!named.is_array() || named.size() != 2 || !named[0].is_string() || !named[1].is_string()) {
        valid = false;
        break;
      }
      table.named.emplace(named[0].get<std::string>(), named[1].get<std::string>());
    }
    for (const nlohmann::json& whole : entry[3]) {
      if (!whole.is_string()) {
        valid = false;
        break;
      }
      table.wildcards.push_back(whole.get<std::string>());
    }
    if (!valid) continue;
    std::shared_ptr<const ReexportTable> kept = table.named.empty() && table.wildcards.empty()
                                                    ? kNothing
                                                    : std::make_shared<const ReexportTable>(std::move(table));
    kept_.by_path.insert_or_assign(entry[0].get<std::string>(),
                                   std::make_pair(entry[1].get<std::string>(), std::move(kept)));
  }
}

ReexportIndex::Table ReexportIndex::kept_table_locked(const std::string& path,
                                                      const std::string& content_hash) {
  load_kept_tables_locked();
  auto found = kept_.by_path.find(path);
  if (found == kept_.by_path.end() || found->second.first != content_hash) return nullptr;
  return found->second.second;
}

void ReexportIndex::keep_table_locked(const std::string& path, const std::string& content_hash, Table table) {
  load_kept_tables_locked();
  auto found = kept_.by_path.find(path);
  if (found != kept_.by_path.end() && found->second.first == content_hash) return;
  kept_.by_path.insert_or_assign(path, std::make_pair(content_hash, std::move(table)));
  kept_.dirty = true;
}

void Indexer::_save_kept_tables(bool forget_gone_files) {
  std::unordered_set<std::string> stored;
  if (forget_gone_files) {
    try {
      repository.for_each_file_mtime(
          [&stored](const storage::FileMtimeRow& file) { stored.emplace(file.path()); });
    } catch (const std::exception& error) {
      logger().debug("Re-export tables not written: the files could not be listed: %s", error.what());
      return;
    }
  }
  _reexports.save_kept_tables(forget_gone_files ? &stored : nullptr);
}

void ReexportIndex::save_kept_tables(const std::unordered_set<std::string>* stored_paths) {
  std::vector<std::pair<std::string, std::pair<std::string, Table>>> entries;
  {
    std::lock_guard lock(lock_);
    if (!kept_.dirty && stored_paths == nullptr) return;
    if (stored_paths != nullptr) {
      const std::size_t before = kept_.by_path.size();
      std::erase_if(kept_.by_path,
                    [stored_paths](const auto& entry) { return !stored_paths->contains(entry.first); });
      if (!kept_.dirty && kept_.by_path.size() == before) return;
    }
    entries.assign(kept_.by_path.begin(), kept_.by_path.end());
    kept_.dirty = false;
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string content = header() + "\n";
  for (const auto& [path, kept] : entries) {
    nlohmann::json named = nlohmann::json::array();
    std::vector<std::pair<std::string, std::string>> sorted(kept.second->named.begin(),
                                                            kept.second->named.end());
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [name, module] : sorted) named.push_back({name, module});
    const nlohmann::json entry = {path, kept.first, std::move(named), kept.second->wildcards};
    try {
      content += entry.dump();
    } catch (const nlohmann::json::exception&) {
      continue;  // a path that is no UTF-8 text: its table is read again when needed
    }
    content += '\n';
  }
  try {
    // A table lost to a crash is only read again: no sync. Private as the index beside it.
    utils::write_file_atomically(kept_tables_path(), content,
                                 {.sync = false, .mode = 0600, .remove_abandoned = true});
  } catch (const std::exception& error) {
    logger().debug("Re-export tables not written to %s: %s", kept_tables_path().string(), error.what());
    std::lock_guard lock(lock_);
    kept_.dirty = true;
  }
}

}  // namespace halvet_mordane::workers
