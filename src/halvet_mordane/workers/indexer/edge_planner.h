#pragma once

// Edge planning: what the references of a stored file make of edges between symbols and of pending
// references, each reference bound to at most one chosen definition of its name, and the snapshot of
// the files and symbols that a pass over many files plans from (edges.cpp, targets.cpp). The plans are
// stored by the EdgePlanStore (edge_plan_store.h); where the imports of a file lead is the
// TargetResolver's.
//
// Threads: planning from a snapshot reads nothing else and may run on any thread; planning without one,
// creating edges and loading a snapshot read the store, on the thread that writes the pass's database.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "halvet_mordane/workers/indexer/records.h"

namespace halvet_mordane::storage {
class Repository;
}

namespace halvet_mordane::workers {

class EdgePlanStore;
class ReferenceNotes;
class TargetResolver;
struct EdgePlan;
struct TargetSnapshot;

class EdgePlanner {
 public:
  // All of them are borrowed and outlive the planner.
  EdgePlanner(storage::Repository& repository, TargetResolver& targets, ReferenceNotes& notes,
              EdgePlanStore& edge_plans)
      : repository(repository), _targets(targets), _reference_notes(notes), _edge_plans(edge_plans) {}
  EdgePlanner(const EdgePlanner&) = delete;
  EdgePlanner& operator=(const EdgePlanner&) = delete;

  // Turns the references of a stored file into edges (and, with `track_pending`, unresolved ones into
  // pending references); returns the number of edges handed to the store.
  // With a snapshot, every lookup is answered from it instead of the store.
  std::int64_t _create_edges_from_references(const std::vector<engines::ReferenceInfo>& references,
                                             const SymbolIdMap& source_symbols, std::int64_t file_id,
                                             bool track_pending = true,
                                             const TargetSnapshot* snapshot = nullptr);
  // The edges and pending references that `_create_edges_from_references` would store, unstored.
  // With a snapshot it reads nothing else and may run on any thread. `read_ahead`: the file is planned
  // on its own, and the re-export tables its imports need are read side by side (threads of their own).
  EdgePlan _plan_edges(const std::vector<engines::ReferenceInfo>& references,
                       const SymbolIdMap& source_symbols, std::int64_t file_id, bool track_pending,
                       const TargetSnapshot* snapshot, bool read_ahead = false);
  // Loads the snapshot of the current files and symbols.
  TargetSnapshot _load_target_snapshot();
  // Whether planning `files` files from one snapshot costs less than looking their names up file by
  // file; reads the store.
  bool _snapshot_pays_for(std::size_t files);

 private:
  storage::Repository& repository;
  TargetResolver& _targets;
  ReferenceNotes& _reference_notes;
  EdgePlanStore& _edge_plans;
};

}  // namespace halvet_mordane::workers
