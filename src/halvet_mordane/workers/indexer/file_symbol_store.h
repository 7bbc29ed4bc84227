#pragma once

// Where the symbols of a parsed file are stored: the rows its parse gives (and the "file" symbol that
// stands for its top-level code), with qualified names kept unique over the index, and, for a file
// indexed again, the replacement of what it had stored, in place where its rows can keep their ids.
//
// Threads: runs on the thread that writes the pass's database, inside the caller's transaction.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/workers/indexer/records.h"

namespace halvet_mordane::storage {
class Repository;
}

namespace halvet_mordane::engines {
struct ReferenceInfo;
}

namespace halvet_mordane::models {
class Symbol;
}

namespace halvet_mordane::workers {

class EdgePlanStore;
class PassSteps;
struct PipelineHooks;
class ReferenceNotes;

class FileSymbolStore {
 public:
  // All of them outlive the store. Of `steps` it takes what a replaced file's symbols ask of the
  // indexer: the edges other files had into them brought back, and the notes of the names whose
  // definitions changed. Of `hooks`, whether the pass that runs keeps the qualified names it stored.
  FileSymbolStore(storage::Repository& repository, PassSteps& steps, ReferenceNotes& reference_notes,
                  EdgePlanStore& edge_plans, PipelineHooks& hooks)
      : repository(repository),
        _steps(steps),
        _reference_notes(reference_notes),
        _edge_plans(edge_plans),
        _hooks(hooks) {}
  FileSymbolStore(const FileSymbolStore&) = delete;
  FileSymbolStore& operator=(const FileSymbolStore&) = delete;

  // Stores the symbols and returns the name-to-id map and the number stored. A "file" symbol stands
  // for the file's top-level code: stored when there are no symbols, and beside them when a call or a
  // type use of `references` lies outside every one (it is then their source, and stays out of the
  // map). Qualified names already taken by another file are made unique with the path. With `stored`,
  // also what was written, with the ids, as the edge snapshot keeps it.
  std::pair<SymbolIdMap, std::int64_t> _insert_symbols_for_file(
      std::int64_t file_id, const std::vector<models::Symbol>& parsed_symbols, std::string_view relative_path,
      std::string_view filename, const std::vector<engines::ReferenceInfo>& references,
      std::vector<models::Symbol>* stored = nullptr);
  // Replaces the stored symbols of a file that is indexed again, as emptying it, storing the new
  // symbols and `_restore_incoming_edges` would leave it, but in place: a symbol that stands for one
  // stored before (what `_restore_incoming_edges` moves the edges into it to) keeps its row, and its
  // id, as long as the file's ids still ascend in the order the symbols are stored, and only its
  // changed columns are written; the edges into it stay as they are. Only the rows that went, or that
  // came after a new one, are deleted and inserted. Its outgoing edges and pending references are left
  // for the file's edge plan to replace (`_store_edge_plan`). Returns what `_insert_symbols_for_file`
  // returns. With `stored` (what `_insert_symbols_for_file` fills), the file is emptied and stored anew.
  std::pair<SymbolIdMap, std::int64_t> _replace_stored_symbols(
      std::int64_t file_id, const std::vector<models::Symbol>& parsed_symbols, std::string_view relative_path,
      std::string_view filename, const std::vector<engines::ReferenceInfo>& references, bool code_before,
      bool code_now, std::vector<models::Symbol>* stored = nullptr);

 private:
  // The symbols a store writes for the file, in the order it writes them, without ids: the parsed
  // ones, then the "file" symbol where `_insert_symbols_for_file` adds one.
  static std::vector<models::Symbol> _symbols_to_store(std::int64_t file_id,
                                                       const std::vector<models::Symbol>& parsed_symbols,
                                                       std::string_view relative_path,
                                                       std::string_view filename,
                                                       const std::vector<engines::ReferenceInfo>& references);
  // The "file" symbol `_insert_symbols_for_file` adds, if it adds one.
  static std::optional<models::Symbol> _file_symbol(std::int64_t file_id,
                                                    const std::vector<models::Symbol>& parsed_symbols,
                                                    std::string_view relative_path, std::string_view filename,
                                                    const std::vector<engines::ReferenceInfo>& references);
  std::pair<SymbolIdMap, std::int64_t> _rewrite_symbols_in_place(
      std::int64_t file_id, const std::vector<models::Symbol>& parsed_symbols, std::string_view relative_path,
      std::string_view filename, const std::vector<engines::ReferenceInfo>& references, bool code_before,
      bool code_now);

  storage::Repository& repository;
  PassSteps& _steps;
  ReferenceNotes& _reference_notes;
  EdgePlanStore& _edge_plans;
  PipelineHooks& _hooks;
};

}  // namespace halvet_mordane::workers
