#pragma once

// Where the edge plans of the passes are stored. A file whose stored symbols were replaced in place
// still has the outgoing edges and pending references of its text before, and its next plan replaces
// them; any other file has none, and its plan is inserted.
//
// Threads: plans are stored on the thread that writes the pass's database; a file may be noted as
// replaced in place from any thread.

#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_set>

namespace halvet_mordane::storage {
class Repository;
}

namespace halvet_mordane::workers {

struct EdgePlan;

class EdgePlanStore {
 public:
  explicit EdgePlanStore(storage::Repository& repository) : repository(repository) {}
  EdgePlanStore(const EdgePlanStore&) = delete;
  EdgePlanStore& operator=(const EdgePlanStore&) = delete;

  // Stores a plan; returns the number of edges handed to the store. The plan of a file whose symbols
  // were replaced in place replaces its stored outgoing edges and pending references, writing only the
  // rows that differ; any other file has none, and its plan is inserted.
  std::int64_t _store_edge_plan(const EdgePlan& plan);
  // Stores the plans as one plan of all their edges and pending references in order would be stored;
  // the plan of a file replaced in place is stored on its own, in its turn.
  std::int64_t _store_edge_plans(std::span<const EdgePlan> plans);
  // The file's stored symbols were replaced in place: its next plan replaces what it has stored.
  void note_replaced_in_place(std::int64_t file_id) {
    std::lock_guard lock(_replaced_in_place_lock);
    _replaced_in_place.insert(file_id);
  }

 private:
  storage::Repository& repository;
  // Files whose stored symbols were replaced in place and whose edge plan has not been stored since.
  // One left by a store that rolled back costs its file's next plan a read of what it replaces.
  std::unordered_set<std::int64_t> _replaced_in_place;
  std::mutex _replaced_in_place_lock;
};

}  // namespace halvet_mordane::workers
