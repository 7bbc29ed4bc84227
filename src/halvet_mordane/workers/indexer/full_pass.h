#pragma once

// What the passes over many files share besides the indexer's own parts (full_pass.cpp,
// pipeline.cpp, streaming_delta.cpp): which pass a pipeline runs, and the hooks where tests and a
// rebuild step in on the writer thread.

#include <cstddef>
#include <functional>
#include <unordered_set>

#include "halvet_mordane/workers/discovery.h"
#include "halvet_mordane/workers/indexer/records.h"

namespace halvet_mordane::workers {

// The pipeline is shared by the full and the streaming delta pass. A full pass resolves the pending
// references itself and returns nothing; a delta returns the names whose references wait.
enum class PipelineKind { full, delta };

// Held by the indexer, whose passes call them.
struct PipelineHooks {
  // The limits of a discovery that starts now, in place of those the configuration gives; tests set
  // limits that are already reached.
  std::function<DiscoveryLimits()> _discovery_limits;
  // Called on the writer thread before each file a pipeline writes; tests make it throw to see a
  // failing flush.
  std::function<void(const ParsedFileResult&)> _before_pipeline_write;
  // Called on the writer thread once a pipeline has stored its edges (a delta pass: and its removals),
  // before the references of the other files are bound again; a rebuild makes the indexes of its
  // staging file there.
  std::function<void()> _before_pending_resolution;
  // Called on the writer thread while the pipeline works a pass's edges out from its snapshot on
  // other threads, every file of the pass stored and nothing else written meanwhile; the edges are
  // stored once both have ended. Not called when the edges are worked out by the writer itself.
  std::function<void()> _while_edges_are_planned;
  // Whether the store of a parsed file returns what it wrote (`InsertResult::stored`). Set by the
  // pipeline while a pass builds its edge snapshot from them; read on the writer thread.
  bool _keep_stored_symbols = false;
  // Whether the store of a parsed file may hand over the references of its parse by address
  // (`EdgeCreationInfo::parsed_references`) instead of copied. Set by the pipeline, which reads them
  // before it lets the parse go; read on the writer thread.
  bool _edge_infos_read_parses = false;
  // Hashes of the qualified names stored since a pass that keeps the stored symbols began, over a
  // store that held none: a file none of whose names is among them collides with no stored symbol,
  // and its store looks none up. Touched on the writer thread while that pass runs.
  std::unordered_set<std::size_t> _fqns_stored;
};

}  // namespace halvet_mordane::workers
