#pragma once

// The records that carry one file's results from the parser threads through the database writer to
// the pass on the event loop (records.cpp).

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/engines/treesitter.h"
#include "halvet_mordane/models/symbol.h"

namespace halvet_mordane::workers {

// Simple symbol name -> stored symbol id, remembering the order in which names were first set
// (edge creation falls back on the first entry). Setting a name again replaces its id in place.
class SymbolIdMap {
 public:
  void set(const std::string& name, std::int64_t id);
  std::optional<std::int64_t> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  const std::vector<std::pair<std::string, std::int64_t>>& entries() const noexcept { return entries_; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  bool operator==(const SymbolIdMap& other) const { return entries_ == other.entries_; }

 private:
  std::vector<std::pair<std::string, std::int64_t>> entries_;
  std::unordered_map<std::string, std::size_t> positions_;
};

// Why a pass left a file out of the index.
enum class SkipReason { name_not_utf8, too_large, unreadable };

// The reason a failed read leaves a file out of the index: too_large for a file over the read cap,
// unreadable for any refusal of the operating system but the file being gone; nothing for every
// other failure (a link, not a regular file, a path out of the repository).
std::optional<SkipReason> skip_reason_of(const std::exception& error);

// One file read and parsed without touching the database.
struct ParsedFileResult {
  std::filesystem::path file_path;
  std::string relative_path;  // empty when the step stopped before computing it
  std::string content;        // the bytes read; empty when the read failed
  std::string content_hash;   // SHA-256 hex of `content`; empty when the read failed
  double file_mtime = 0.0;
  std::string language;  // empty when none was found
  std::optional<engines::ParseResult> parse_result;
  bool success = true;
  // "symlink", "unsupported_language", "read_error: ...", "path_traversal: File outside repository
  // boundary" or "parse_error: ..."; set exactly when `success` is false.
  std::optional<std::string> error;
  // Set with a "read_error" whose reason leaves the file out of the index (skip_reason_of).
  std::optional<SkipReason> skip_reason;
  std::vector<std::string> parse_errors;  // the engine's complaints about a file that still parsed
};

// What edge creation needs of one stored file once every file of the pass has its symbols.
struct EdgeCreationInfo {
  std::int64_t file_id = 0;
  std::vector<engines::ReferenceInfo> references;
  SymbolIdMap inserted_symbols;
  // Instead of `references`, those of the parse the file was stored from, where the pass keeps that
  // parse until it has read them (`_edge_infos_read_parses`).
  const std::vector<engines::ReferenceInfo>* parsed_references = nullptr;

  bool operator==(const EdgeCreationInfo&) const = default;
};

// The symbols one file's store wrote, with their ids and what the edge snapshot keeps of them (no
// signature, docstring or digest), in id order.
struct StoredSymbols {
  std::int64_t file_id = 0;
  bool code_file = false;
  std::vector<models::Symbol> symbols;
  std::string path;  // as the file's row holds it: candidates of a name are ordered by it

  bool operator==(const StoredSymbols&) const = default;
};

// Counter deltas of storing one file, returned instead of changing the shared statistics.
struct InsertResult {
  std::optional<EdgeCreationInfo> edge_info;
  std::int64_t files_processed = 0;
  std::int64_t files_added = 0;
  std::int64_t files_updated = 0;
  std::int64_t symbols_added = 0;
  std::int64_t edges_added = 0;
  std::optional<std::string>
      error;  // "Integrity error: ...", "Operational error: ..." or "Unexpected error: ..."
  // "db_integrity_error", "db_operational_error" or "db_unexpected_error"; set together with `error`.
  std::optional<std::string> error_type;
  std::optional<std::string> file_path;  // repository-relative; set together with `error`
  // What was stored, when the indexer keeps it (`_keep_stored_symbols`).
  std::optional<StoredSymbols> stored;
};

// The merged results of one batch.
struct BatchInsertResult {
  std::vector<EdgeCreationInfo> edge_infos;
  std::set<std::string> inserted_names;
  std::int64_t files_processed = 0;
  std::int64_t files_added = 0;
  std::int64_t files_updated = 0;
  std::int64_t files_failed = 0;
  std::int64_t symbols_added = 0;
  std::int64_t edges_added = 0;
  std::vector<std::pair<std::string, std::string>> failed_files;  // (relative path, error text)
  std::vector<StoredSymbols> stored;

  // Adds the counters; keeps the deferred edge work; counts a failure that names its file.
  void merge(InsertResult result);
};

}  // namespace halvet_mordane::workers
