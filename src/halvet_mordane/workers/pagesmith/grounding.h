#pragma once

// The grounding of a page (pagesmith/symbols.cpp, snippets.cpp, churn.cpp, business_context.cpp,
// digests.cpp, assembly.cpp, budget.cpp, probes.cpp): the evidence a page is written from, gathered
// from the index, the working tree and git, and cut to the page's token budget.
//
// Threading: page threads call `_gather_context` and everything it reaches only while they hold
// `_db_lock`, since the index reads and the lazy fills of the build state's caches are not safe to
// run side by side. `_embed_topic` touches no index and is called before the lock is taken, so a slow
// embedding call never holds up the other pages. The business context, the digests loaded from file
// and the budget scale are set by the build's own thread before page threads start. Everything blocks
// on SQL, file reads and, for the business context and the topic, the model services.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/workers/pagesmith/page_set_paths.h"
#include "halvet_mordane/workers/pagesmith/records.h"

namespace halvet_mordane::storage {
class Repository;
}  // namespace halvet_mordane::storage
namespace halvet_mordane::engines {
class LLMClient;
class EmbeddingEngine;
}  // namespace halvet_mordane::engines

namespace halvet_mordane::workers {

class BlockWarnings;
class DiagramMaker;
class IndexFacts;
class RepositoryProbes;
struct BuildRun;

// Symbol kinds to favour per page level, and for every other level.
inline const std::map<std::string, std::vector<std::string>, std::less<>> _PREFER_KINDS = {
    {"data", {"class", "interface", "struct", "enum"}},
    {"api", {"function", "method", "class"}},
};
inline const std::vector<std::string> _DEFAULT_PREFER_KINDS = {"class", "function", "method"};

inline constexpr std::size_t _DEEP_TREATMENT_MAX = 6;
inline constexpr std::int64_t _DEEP_BODY_LINES = 200;
inline constexpr std::size_t _OWN_SNIPPET_SYMBOLS = 14;
inline constexpr std::int64_t _OWN_BOUNDED_LINES = 50;
inline constexpr std::int64_t _OWN_SNIPPET_TOTAL = 900;
inline constexpr std::size_t _MAX_CALLEES = 8;
inline constexpr double _SYM_BUDGET_FLOOR = 0.35;

// The grounding budget of a page in tokens: the configured answer budget scaled by the build's budget
// scale, at least 1000 (pagesmith/budget.cpp).
std::int64_t answer_budget(const config::WikiConfig& wiki_config, double budget_scale);
// "## Components" and "## Dependencies" of the product; "" without components (pagesmith/components.cpp).
std::string components_summary(IndexFacts& facts);

// What a grounder draws on; every member is borrowed and must outlive it. The chat client and the
// embedding engine may be null.
struct GrounderParts {
  storage::Repository& repository;
  PageSetPaths paths;
  IndexFacts& facts;
  RepositoryProbes& probes;
  DiagramMaker& diagrams;
  BlockWarnings& warnings;
  engines::LLMClient* llm_client;
  engines::EmbeddingEngine* embedding_engine;
  const config::WikiConfig& wiki_config;
  const config::GenerationConfig& generation_config;
  BuildRun& run;
};

class PageGrounder {
 public:
  // Reads nothing.
  explicit PageGrounder(GrounderParts parts);

  PageGrounder(const PageGrounder&) = delete;
  PageGrounder& operator=(const PageGrounder&) = delete;

  // --- symbol retrieval, symbol blocks, churn, deep treatment, callees (pagesmith/symbols.cpp,
  // pagesmith/churn.cpp, pagesmith/snippets.cpp) ---

  // The kinds the context pack favours for a page level.
  static const std::vector<std::string>& _prefer_kinds_for(std::string_view level);
  // The records in order, the first of each (file, fqn) pair kept.
  static std::vector<PageJson> _dedupe_symbols(const std::vector<PageJson>& symbols);
  // Records of the exported, public symbols of `paths`, in path then line order; stops querying once
  // `limit` records are gathered.
  std::vector<PageJson> _symbols_for_files(const std::vector<std::string>& paths, std::int64_t limit = 40);

  // A page topic embedded for the symbol similarity search, with the model name its vector belongs to.
  struct TopicVector {
    std::vector<double> vector;
    std::string model_name;
  };
  // Embeds `topic` for `_hybrid_symbol_candidates`: nothing without an engine, for a blank topic or
  // when the backend fails (logged once per build). It touches no index, so a page build calls it
  // before it takes `_db_lock` and one slow embedding call never holds up the other page threads.
  std::optional<TopicVector> _embed_topic(std::string_view topic);
  // The symbols whose stored embeddings lie nearest the topic, most similar first, at most `top_k`.
  std::vector<PageJson> _hybrid_symbol_candidates(std::string_view topic, std::int64_t top_k = 10);
  // The same search for a topic that `_embed_topic` already embedded; nothing for nothing.
  std::vector<PageJson> _hybrid_symbol_candidates_from(const std::optional<TopicVector>& topic,
                                                       std::int64_t top_k = 10);

  // The block of one candidate symbol: heading, then signature, parameters, docstring, code, callees,
  // usage, related symbols and test coverage where the record has them. `path` is its file in path
  // form. Source text in it (snippet, logic skeleton) is redacted; text whose redaction fails is left
  // out.
  std::string _symbol_block(const PageJson& record, std::string_view path) const;
  // The leading run of `blocks` whose estimated tokens fit `budget`; the first block always.
  static std::vector<std::string> _assemble_blocks(const std::vector<std::string>& blocks,
                                                   std::int64_t budget);

  // Normalised path to hotspot record (90 days of churn), fetched once per build.
  const PageJson& _hotspots();
  // "## Recent activity" for module, project and guide pages; "" when there is nothing to show.
  std::string _activity_block(const PagePlan& plan);

  // Fully qualified names of at most six logic-dense functions among `symbols`.
  std::set<std::string> _select_deep_treatment(const std::vector<PageJson>& symbols);
  // Lines `start`..`end` of a repository file, at most `max_lines` of them, trailing white space
  // removed and secrets redacted; nothing when the file is missing, not a regular file, reached
  // through a link that leaves the repository, unreadable, or the range holds nothing. Reads only as
  // far as the last wanted line, and never more than the index's file size cap.
  std::optional<std::string> _read_body(std::string_view rel_path, std::int64_t start, std::int64_t end,
                                        std::int64_t max_lines);
  // Sets `snippet` on the leading records: full bodies for the deep set, bounded heads otherwise,
  // within one line budget per page.
  void _attach_snippets(std::vector<PageJson>& symbols, const std::set<std::string>& deep_fqns);
  // Sets `callees` on the deep-set records: their first static call targets with locations.
  void _attach_callees(std::vector<PageJson>& symbols, const std::set<std::string>& deep_fqns);

  // --- business context, digests, assembly (pagesmith/business_context.cpp, pagesmith/digests.cpp,
  // pagesmith/assembly.cpp) ---

  // A business context record and the token counts of the model call that made it in this run (0 and
  // 0 when it was read from the file).
  struct BusinessContextResult {
    std::optional<PageJson> record;
    std::int64_t tokens_in = 0;
    std::int64_t tokens_out = 0;
  };
  // The stored record unless `force`; else (or without one) a record made by the model when
  // `use_llm` allows it and written to business-context.json. Never fails: a failed build is
  // logged and the stored record (or nothing) is used.
  BusinessContextResult _load_or_build_business_context(bool use_llm, bool force);
  // One model call over the README and the component summary; an empty object when the reply held
  // no JSON object or there is no chat client. Errors of the call and of redaction propagate.
  BusinessContextResult _build_business_context();
  // The record as a compact fact list for project and guide pages; "" when nothing renders.
  std::string _format_business_context(const PageJson& bc);
  // Only the project framing and the glossary, for every other page; "" when nothing renders.
  static std::string _format_business_anchor(const PageJson& bc);
  // " [path]" when the path is an indexed file, " (path)" otherwise, "" for an empty path.
  std::string _loc_tag(std::string_view loc);

  // The digest of a leaf module page that was just built, and of one carried over from its stored row.
  static PageJson _page_digest(const PagePlan& plan, std::string_view body,
                               const std::vector<PageJson>& citations);
  static PageJson _digest_from_row(const PagePlan& plan, const PageJson& row);
  // Keeps the digests of the plan's leaf module pages, adds carried-over ones for those without, and
  // writes digests.json when `persist`.
  void _reconcile_digests(const std::vector<PagePlan>& plans, const std::map<std::string, PageJson>& existing,
                          bool persist = true);
  // The object members of digests.json, in file order; empty when the file is missing or unusable.
  PageJson _load_digests();
  // Writes the digest map to digests.json; a failed write is logged at debug level, never raised.
  void _persist_digests();

  // The digest grounding of a synthesis page: the block, the indexed files it cites and its seed
  // citations (`path`, `line_start`, `line_end`) in rendering order.
  struct DigestGrounding {
    std::string block;
    std::set<std::string> source_files;
    std::vector<PageJson> seed_citations;
  };
  DigestGrounding _format_digests(const PagePlan& plan);

  // Everything the model may use to write one page: the grounding text (non-symbol evidence, then the
  // symbol blocks that fit the page budget), every candidate symbol's name, the grounded files (sorted)
  // and the seed citations. Errors of the evidence it asks for reach the caller.
  struct PageGrounding {
    std::string grounding_text;
    std::vector<std::string> symbol_fqns;
    std::vector<std::string> source_files;
    std::vector<PageJson> seed_citations;
  };
  PageGrounding _gather_context(const PagePlan& plan);
  // The same with the page topic already embedded (`_embed_topic`): the page build embeds before it
  // takes `_db_lock`, so that one slow embedding call never holds up the grounding of other pages.
  PageGrounding _gather_context(const PagePlan& plan, const std::optional<TopicVector>& topic);

  // --- the grounding budget (pagesmith/budget.cpp) ---
  // Grounding-budget scale 0.5, 0.75 or 1.0 by the size of the production surface.
  double _size_scale();
  static std::string _truncate_to_tokens(std::string_view text, std::int64_t budget);

 private:
  storage::Repository& _repository;
  const PageSetPaths _paths;
  IndexFacts& _facts;
  RepositoryProbes& _probes;
  DiagramMaker& _diagrams;
  BlockWarnings& _warnings;
  engines::LLMClient* const _llm_client;
  engines::EmbeddingEngine* const _embedding_engine;
  const config::WikiConfig& _wiki_config;
  const config::GenerationConfig& _generation_config;
  BuildRun& _run;
};

}  // namespace halvet_mordane::workers
