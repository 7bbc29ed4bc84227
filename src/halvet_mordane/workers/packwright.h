#pragma once

// The context pack builder: turns a coding task in words into a token-budgeted pack of the indexed
// symbols most relevant to it. A build runs five stages in a fixed order, one file each under
// workers/packwright/: keyword extraction (keywords.cpp), candidate selection (candidates.cpp),
// relevance ranking (ranking.cpp), assembly with snippets (assembly.cpp) and the per-symbol
// enrichments and pack-wide advice (enrichment.cpp); packwright.cpp holds the entry and the records.
//
// A build only reads: the index through the builder's `Repository`, and, for snippets, the working
// tree through the confined reader. It blocks on SQL and file reads; callers on an event loop run it
// on a worker thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/models/symbol.h"

namespace halvet_mordane::storage {
class Repository;
}

namespace halvet_mordane::workers {

// --- records and the token estimate (packwright/packwright.cpp) ------------------------------------

// Snippet lines shown for one ordinary symbol, and for a whole pack as a rule and at most.
inline constexpr std::int64_t MAX_SNIPPET_LINES_PER_SYMBOL = 50;
inline constexpr std::int64_t MAX_TOTAL_SNIPPET_LINES = 500;
inline constexpr std::int64_t ABS_MAX_TOTAL_SNIPPET_LINES = 2000;
// The largest file a snippet is read from: a committed link to /dev/zero or a huge generated file
// must not exhaust memory.
inline constexpr std::uint64_t kMaxSnippetFileBytes = 10 * 1024 * 1024;

// Estimated model tokens of `text`: 0 for an empty text, else its code points divided by
// `chars_per_token` with the fraction dropped, at least 1. A ratio of zero throws std::domain_error
// and a NaN ratio utils::ValueError; callers pass no ratio or a positive one. This is the estimate
// packs, pages and documentation sets are budgeted with; a symbol prices itself with its own
// `Symbol::token_count`.
std::int64_t estimate_tokens(std::string_view text, double chars_per_token = 4.0);

// A token-budgeted context pack for a coding task. Each element of `symbols` is a symbol entry:
// "fqn", "name", "kind", "file", "line", "signature", "docstring", "docstring_truncated", then those of
// "parameters", "related", "usage_example", "has_tests" and "snippet" that apply.
struct ContextPack {
  std::vector<nlohmann::ordered_json> symbols;
  std::vector<std::string> files{};  // paths of the symbols, each once, in order of first use
  std::vector<std::string> recommendations{};
  std::int64_t tokens_used = 0;
  bool indexing_in_progress = false;
  std::int64_t progress = 100;

  // {"symbols", "files", "recommendations", "tokens_used", "indexing_in_progress", "progress"}.
  nlohmann::ordered_json to_dict() const;
};

// A symbol with its relevance score, carried from ranking to assembly.
struct RankedSymbol {
  models::Symbol symbol;
  double score = 0.0;
  std::optional<std::string> file_path{};
};

// The settings of one build besides the task. Empty lists and sets mean "none".
struct ContextPackOptions {
  std::int64_t token_budget = 800;
  // Keep only symbols of the component of this exact name; absent or empty: no filter.
  std::optional<std::string> component_filter{};
  bool include_snippets = false;
  // The working tree snippets are read from; none: no snippets.
  std::optional<std::filesystem::path> repo_root{};
  // Kinds whose score is raised by half, e.g. {"class", "function"} for architecture context.
  std::vector<std::string> prefer_kinds{};
  // Only symbols of source-language files, no documentation or configuration.
  bool source_only = true;
  // Search each keyword anywhere in a name instead of as the whole name.
  bool wide_match = false;
  // Symbols whose snippet may show up to 200 lines of their body instead of the 50-line head.
  std::set<std::string> deep_fqns{};
  // Symbols judged relevant by a better signal than names (an embedding search): they lead the
  // ranking in this order and are never dropped as weak.
  std::vector<models::Symbol> seed_symbols{};
};

// Symbol id -> seed position (0, 1, 2, ...).
using SeedRank = std::unordered_map<std::int64_t, std::int64_t>;

class Packwright {
 public:
  // --- tuning (packwright/ranking.cpp) ---
  static constexpr double NAME_MATCH_WEIGHT = 0.5;
  static constexpr double EXPORT_WEIGHT = 0.3;
  static constexpr double CENTRALITY_WEIGHT = 0.2;
  // A keyword candidate scoring below this is dropped; a separate knob from EXPORT_WEIGHT.
  static constexpr double MIN_RELEVANCE_SCORE = 0.3;
  static constexpr std::size_t MAX_SYMBOLS = 25;
  static constexpr double SEED_BASE_SCORE = 10.0;
  static constexpr double SEED_RANK_STEP = 0.001;
  // Score multiplier by kind (1.0 for another kind), and the order among equal scores (0 for another).
  static const std::map<std::string, double, std::less<>> KIND_WEIGHTS;
  static const std::map<std::string, int, std::less<>> KIND_PRIORITY;

  explicit Packwright(storage::Repository& repository);
  Packwright(const Packwright&) = delete;
  Packwright& operator=(const Packwright&) = delete;

  // The index every stage queries.
  storage::Repository& repository;

  // --- entry (packwright/packwright.cpp) ---

  // The indexing state copied into every pack built afterwards; nothing is checked or clamped.
  void set_indexing_status(bool in_progress, std::int64_t progress = 100);
  // Throws utils::ValueError "Unknown component: <name>" for a component filter the index does not
  // know; index errors pass through. Never returns a partial pack.
  ContextPack build_context_pack(std::string_view task, const ContextPackOptions& options = {});

  // --- keywords (packwright/keywords.cpp) ---

  static const std::set<std::string, std::less<>> kStopWords;
  // Lower-cased words of the task longer than two characters and not stop words, then the parts of
  // its camel-case words, each keyword once, in order of first occurrence.
  static std::vector<std::string> _extract_keywords(std::string_view task);
  // Every upper-case letter but a leading one starts a new part; the parts concatenate to the word.
  static std::vector<std::string> _split_camel_case(std::string_view word);

  // --- candidates (packwright/candidates.cpp) ---

  // Name-search hits of the first ten keywords, each symbol once, narrowed to a component, topped up
  // with exported symbols when few were found and no component was asked for.
  std::vector<models::Symbol> _get_candidate_symbols(const std::vector<std::string>& keywords,
                                                     const std::optional<std::string>& component_filter,
                                                     bool source_only = true, bool wide_match = false);

  // --- ranking (packwright/ranking.cpp) ---

  // The candidates worth packing, best first: seeds in seed order, then keyword candidates by score
  // (at four decimals) and kind priority, ties in candidate order. Without `include_tests`, symbols
  // of test files are dropped.
  std::vector<RankedSymbol> _rank_symbols(const std::vector<models::Symbol>& candidates,
                                          const std::vector<std::string>& keywords,
                                          bool include_tests = false,
                                          const std::vector<std::string>& prefer_kinds = {},
                                          const SeedRank& seed_rank = {});
  // By the builder's own path markers, not the index's test-path rule.
  static bool _is_test_file(std::string_view file_path);
  // The weighted sum of name match, export status and centrality, times the kind weight (raised by
  // half for a preferred kind).
  double _calculate_relevance_score(const models::Symbol& symbol, const std::vector<std::string>& keywords,
                                    const std::vector<std::string>& prefer_kinds = {});
  // 1.0 whole name, 0.8 prefix of the name, 0.6 inside the name, 0.4 inside the fqn; best keyword.
  static double _calculate_name_match(const models::Symbol& symbol, const std::vector<std::string>& keywords);
  // Incoming edges / 20, at most 1.0; 0.0 without asking the index for a symbol without id.
  double _calculate_centrality(const models::Symbol& symbol);

  // --- assembly (packwright/assembly.cpp) ---

  // The first MAX_SYMBOLS ranked symbols that fit into `max_tokens`, each with its entry and
  // enrichments, and the files they lie in.
  ContextPack _build_pack(const std::vector<RankedSymbol>& ranked, std::int64_t max_tokens,
                          bool include_snippets = false,
                          const std::optional<std::filesystem::path>& repo_root = std::nullopt,
                          const std::set<std::string>& deep_fqns = {}, std::int64_t deep_max_lines = 200);
  // Lines `start_line`..`end_line` (1-based, inclusive) of `file_path` below `repo_root`, at most
  // `max_lines` and no more than the pack has left of `total_cap`, trailing white space removed, with
  // the number of lines taken. The file is read through the confined reader (a regular file beneath
  // the root, no link on the way, at most kMaxSnippetFileBytes); any failure gives no snippet.
  static std::pair<std::optional<std::string>, std::int64_t> _extract_snippet(
      const std::filesystem::path& repo_root, std::string_view file_path, std::int64_t start_line,
      std::int64_t end_line, std::int64_t total_lines_so_far,
      std::int64_t max_lines = MAX_SNIPPET_LINES_PER_SYMBOL,
      std::int64_t total_cap = MAX_TOTAL_SNIPPET_LINES);

  // --- enrichment and advice (packwright/enrichment.cpp) ---

  // {"name", "description"[, "type"]} per parameter documented in Google, Sphinx or JSDoc style, the
  // first style naming a parameter winning; none when there is none.
  static std::optional<std::vector<nlohmann::ordered_json>> _extract_parameters(
      const std::optional<std::string>& docstring);
  // {"fqn", "kind"} of up to `limit` other classes, functions and methods of the symbol's file.
  std::optional<std::vector<nlohmann::ordered_json>> _get_related_symbols(
      const models::Symbol& symbol, const std::optional<std::string>& file_path, std::int64_t limit = 3);
  // One line naming where the symbol is used, preferring a call.
  std::optional<std::string> _get_usage_example(const models::Symbol& symbol);
  // Whether a test file imports from or calls into this very file; never throws.
  bool _has_tests(const std::optional<std::string>& file_path);
  // Up to three pieces of advice from the task and the kinds of the pack's symbols.
  static std::vector<std::string> _generate_recommendations(
      std::string_view task, const std::vector<nlohmann::ordered_json>& symbols);

 private:
  // Guards the two values together, so that a pack never shows the flag of one status call and the
  // percentage of another.
  mutable std::mutex status_lock_;
  bool _indexing_in_progress = false;
  std::int64_t _indexing_progress = 100;
};

}  // namespace halvet_mordane::workers
