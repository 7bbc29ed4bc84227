#pragma once

// The pipeline of the passes over many files (pipeline.cpp): parsers on a pool, one writer thread
// that stores their results in adaptive batches, then the edges of every file the pass stored and,
// for a full pass, the pending references of the other files.
//
// Threads: run from the indexer's event loop; every job it hands to its pools is awaited before
// `run` returns. It borrows the parts it is handed for the run.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/workers/indexer/full_pass.h"
#include "halvet_mordane/workers/indexer/pass_steps.h"

namespace halvet_mordane::workers {

class IndexPipeline {
 public:
  explicit IndexPipeline(const PassParts& parts) : parts_(parts) {}

  // Parses and stores `paths`, then makes their edges. A full pass resolves the pending references
  // itself and returns nothing; a delta returns the names whose references wait.
  asio::awaitable<std::set<std::string>> run(std::vector<std::filesystem::path> paths, PipelineKind kind);

 private:
  PassParts parts_;
};

// Stores the modification time of a file whose content matched its row, so that the change check
// stops selecting it. Runs where it is called; a failure is logged as a warning.
void record_unchanged_mtime(storage::Repository& repository, const ParsedFileResult& result);

}  // namespace halvet_mordane::workers
