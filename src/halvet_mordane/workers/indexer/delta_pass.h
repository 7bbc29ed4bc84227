#pragma once

// One delta pass of an indexer (delta.cpp, sequential_delta.cpp, streaming_delta.cpp): the files
// whose modification time differs from their row's are indexed again, a handful one after the other
// on the loop thread and more through the full pass's pipeline, the files gone from the disk are
// removed, and the references of the other files are brought up to date.
//
// Threads: made, run and dropped on the indexer's event loop within one pass; the work it hands off
// the loop is awaited before it returns. It borrows the parts it is handed (pass_steps.h): the index,
// the progress record and the error log it writes, and the indexer's steps (reads, stores, edges,
// pending references) it takes.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/workers/indexer/pass_steps.h"
#include "halvet_mordane/workers/indexer/records.h"

namespace halvet_mordane::workers {

class DeltaPass {
 public:
  explicit DeltaPass(const PassParts& parts);
  DeltaPass(const DeltaPass&) = delete;
  DeltaPass& operator=(const DeltaPass&) = delete;

  // Brings the index in line with the discovered files: new and re-stamped files indexed, vanished
  // ones removed; `stats` is reset first and holds the pass's counts at the end.
  asio::awaitable<void> run();
  // The pipeline of the full pass over the files a delta selected. Returns the names the files
  // define, whose pending references the pass resolves once its removals are done too.
  asio::awaitable<std::set<std::string>> index_streaming(std::vector<std::filesystem::path> files_to_index);
  // A few files one after the other on the loop thread, edges after all of them are written; returns
  // what index_streaming returns.
  asio::awaitable<std::set<std::string>> index_sequential(std::vector<std::filesystem::path> files_to_index);
  // One file of the sequential pass: its row and symbols stored on the calling thread, its edge work
  // returned; read and parse failures logged, recorded as index errors and counted in `stats.errors`.
  std::optional<EdgeCreationInfo> index_file(const std::filesystem::path& file_path);

 private:
  const PassParts parts_;
  PassSteps& steps_;
  storage::Repository& repository_;
  IndexStats& stats_;
  const ErrorLogger& errors_;
};

}  // namespace halvet_mordane::workers
