#pragma once

// The diagrams of a page (pagesmith/diagrams.cpp, flowdiagrams.cpp, sequence.cpp) and the graph
// evidence blocks drawn from the same dependency facts (pagesmith/graph_blocks.cpp): module, component,
// data-flow, class and sequence diagrams in Mermaid, and the edge, test and cycle blocks of the
// grounding.
//
// `DiagramMaker` draws them from the index, the build's `IndexFacts` and, for sequence diagrams, the
// chat model; it keeps nothing of a build but the system data-flow diagram, drawn once per build.
//
// Threading: everything but `_sequence_diagram` reads the index, so page threads call it only while
// they hold the builder's `_db_lock`; the system data-flow diagram is guarded by the maker's own lock
// besides. `_sequence_diagram` is one chat-model call and is made outside the lock. The module
// functions keep no state and may be called from any thread.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/workers/pagesmith/block_warnings.h"
#include "halvet_mordane/workers/pagesmith/index_facts.h"
#include "halvet_mordane/workers/pagesmith/records.h"

namespace halvet_mordane::storage {
class Repository;
}  // namespace halvet_mordane::storage
namespace halvet_mordane::engines {
class LLMClient;
}  // namespace halvet_mordane::engines

namespace halvet_mordane::workers {

struct FileDependencyRow;

// --- diagrams: module functions (pagesmith/diagrams.cpp) --------------------------------------------------

// A flowchart arrow "-->" or a class-inheritance arrow "<|--": what the relevance gate counts.
const utils::regex::Regex& _DET_EDGE_RE();
// The Mermaid-safe node label of a qualified or path-like name: its last "/" segment, of that the
// text after the last ".", every character but ASCII letters, digits and "_" as "_"; "n" when nothing
// is left.
std::string short_label(std::string_view name);
// The node label of a file: its whole file name, a double quote shown as a single one and control
// characters as "_"; "file" for a path without one.
std::string _file_label(std::string_view path);
// Whether a diagram shows enough structure to be worth a section: at least `min_edges` arrows.
// Absent and empty texts never are.
bool _diagram_is_meaningful(std::optional<std::string_view> mermaid, int min_edges = 2);
// The diagram list as hash input: heading, line feed, text per diagram, joined by line feeds.
std::string _serialize_diagrams(const DiagramList& diagrams);
// The diagram list a build cache holds under "diagrams" (null pointer for a missing key); nothing when the
// value is not an array of [heading, text] pairs, so that a damaged cache is rebuilt instead of
// shown without its diagrams.
std::optional<DiagramList> _coerce_cached_diagrams(const PageJson* raw);

// --- flow, class and hierarchy diagrams: module functions (pagesmith/flowdiagrams.cpp) -------------------

// Symbol kinds a class diagram draws, all as plain class lines.
inline const std::set<std::string, std::less<>> _CLASS_KINDS = {"class", "enum", "interface", "struct"};

class DiagramMaker {
 public:
  // Reads nothing. `repository`, `facts` and `warnings` must outlive the maker; `llm_client` may be
  // null (no sequence diagrams) and must outlive it too. `max_output_tokens` bounds the reply of a
  // sequence diagram's model call.
  DiagramMaker(storage::Repository& repository, IndexFacts& facts, engines::LLMClient* llm_client,
               std::int64_t max_output_tokens, BlockWarnings& warnings);

  DiagramMaker(const DiagramMaker&) = delete;
  DiagramMaker& operator=(const DiagramMaker&) = delete;

  // Forgets the system data-flow diagram: every build starts from here.
  void reset();

  // --- diagram set, module and component diagrams (pagesmith/diagrams.cpp) ---

  // The deterministic diagrams of a page, by its level, in the order the page shows them; only
  // those that pass the relevance gate. `answer_budget` is the page's token budget, which bounds the
  // context pack of a class diagram. Errors of the index reach the caller.
  DiagramList _build_diagrams(const PagePlan& plan, std::int64_t answer_budget);
  // How the module's own files depend on one another (at most 12 files); nothing when no file of the
  // module uses another.
  std::optional<std::string> _module_diagram(const PagePlan& plan);
  // The product's components (at most 25) with an arrow from each to the components it depends on;
  // nothing without components.
  std::optional<std::string> _component_graph();

  // --- data-flow, external-system, class and error-hierarchy diagrams (pagesmith/flowdiagrams.cpp) ---

  // Subsystems never drawn as data-flow nodes: documentation, tests, scripts and the repository root.
  static inline const std::set<std::string, std::less<>> _NOISE_SUBS = {
      "docs", "unit", "scripts", "root", "tests", "examples", "testing", "integration"};

  // A lower-case file-name fragment that betrays talk with an external system, in match order.
  struct ExternalHint {
    std::string_view fragment;
    std::string_view label;
    std::string_view direction;  // "in": the system feeds the subsystem; "out": the subsystem feeds it
  };
  static constexpr std::array<ExternalHint, 8> _EXTERNAL_HINTS = {{
      {"llm", "LLM API", "out"},
      {"embedding", "Embeddings API", "out"},
      {"git", "Git", "out"},
      {"watch", "Filesystem", "in"},
      {"monitor", "Filesystem", "in"},
      {"cli", "CLI", "in"},
      {"mcp", "MCP Client", "in"},
      {"stdio", "MCP Client", "in"},
  }};
  // One external system attached to the subsystem whose file talks to it; ordered by label, then
  // subsystem, then direction.
  struct ExternalSystem {
    std::string label;
    std::string subsystem;
    std::string direction;
    auto operator<=>(const ExternalSystem&) const = default;
  };
  // The external systems the build's source files name, each triple once, in ascending order.
  std::vector<ExternalSystem> _external_systems();

  // Mermaid flowchart of data flow between the subsystems and out to the external systems (provider
  // to consumer); nothing without a cross-subsystem dependency. Drawn once per build.
  std::optional<std::string> _system_dataflow();
  // Mermaid flowchart of one module page: its providers flowing in, its consumers flowing out; nothing
  // without source files or neighbours.
  std::optional<std::string> _module_dataflow(const PagePlan& plan);
  // Mermaid class diagram of the class-like symbols a context pack ranks first for the plan's topic,
  // each with its direct supertypes. Serves the error hierarchy too: the errors page's topic decides
  // which classes come first. Nothing when the pack holds no class-like symbol.
  std::optional<std::string> _class_diagram(const PagePlan& plan, std::int64_t answer_budget);

  // --- sequence diagrams (pagesmith/sequence.cpp) ---

  // Participant names that count as grounded without appearing in the evidence (lower case).
  static const std::set<std::string, std::less<>> _GENERIC_ACTORS;
  // The architecture page, flow pages and high-importance module pages earn a sequence diagram.
  bool _should_add_sequence(const PagePlan& plan) const;
  // A proposed diagram that passed the checks, with the token counts of the call that made it.
  struct SequenceDiagram {
    std::string mermaid;
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
  };
  // One model call for the page's main runtime flow; nothing without a chat client, for a reply that
  // holds no acceptable diagram, or when the call fails (logged as a warning). `spent`, when given,
  // receives the call's prompt and completion tokens also for a rejected reply: the model was paid.
  std::optional<SequenceDiagram> _sequence_diagram(const PagePlan& plan, std::string_view grounding,
                                                   std::pair<std::int64_t, std::int64_t>* spent = nullptr);
  // The sequence diagram text of a reply (first mermaid block, or a fenced or bare diagram), trimmed;
  // nothing when it does not start with "sequenceDiagram".
  static std::optional<std::string> _extract_mermaid_sequence(std::string_view reply);
  // At least three messages, and at least max(1, floor(3n/5)) of the n participants generic or named
  // in the grounding text.
  bool _validate_sequence(std::string_view diagram, std::string_view grounding) const;

  // --- graph evidence blocks: file edges, tests, cycles (pagesmith/graph_blocks.cpp) ---
  static constexpr std::size_t _MAX_EDGE_ROWS = 12;
  // The four lines that open every file-level edge block.
  static constexpr std::array<std::string_view, 4> _EDGE_BLOCK_HEADER = {
      "## File-level dependencies (from the reference graph)",
      "",
      "Each edge carries how the indexer resolved it: `local`/`import`/`unique` are evidence-backed; "
      "`ambiguous` is a best guess among same-named symbols, so do not state it as fact. (`legacy` = "
      "indexed before provenance tracking.)",
      "",
  };

  // The heaviest file pairs of the given edge rows (workers/briefsmith.h) under the edge block header;
  // "" without rows.
  static std::string _global_edges_block(const std::vector<FileDependencyRow>& edges);
  // Which files the page's files depend on and which depend on them, with each pair's resolutions.
  std::string _dependency_edges_block(const PagePlan& plan);
  // Test files that exercise the page's first files, with the symbols they use.
  std::string _tests_block(const PagePlan& plan);
  // Component-level dependency cycles, for the architecture and dependencies pages.
  std::string _cycles_block(const PagePlan& plan);

 private:
  storage::Repository& _repository;
  IndexFacts& _facts;
  engines::LLMClient* const _llm_client;
  const std::int64_t _max_output_tokens;
  BlockWarnings& _warnings;

  // The build's system data-flow diagram once drawn (the inner value absent: nothing to draw).
  std::mutex _system_dataflow_lock;
  std::optional<std::optional<std::string>> _system_dataflow_drawn;
};

}  // namespace halvet_mordane::workers
