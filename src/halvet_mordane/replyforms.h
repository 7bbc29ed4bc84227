#pragma once

// The shapes of every tool response. The repository worker and the standalone server both answer
// through these builders, so a key has the same name, place and form in every serving mode; a key
// added to a response is added here. Every builder returns a new JSON object whose key order is
// part of the shape, and none of them checks or converts a value. The JSON members of the field
// records are shared values, never changed by the builders; none stands for null.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/storage/result_records.h"

namespace halvet_mordane::replyforms {

// --- Query results ------------------------------------------------------------------------------

// The index status: "status", "health", "branch", "progress", "files_indexed", "symbols_indexed",
// "last_updated", "errors_count", then "phase" and "phase_detail" when each is neither null nor empty.
nlohmann::ordered_json build_index_status_response(
    std::string status, std::string health, std::optional<std::string> branch, std::int64_t progress,
    std::int64_t files_indexed = 0, std::int64_t symbols_indexed = 0,
    std::optional<std::string> last_updated = std::nullopt, std::int64_t errors_count = 0,
    std::optional<std::string> phase = std::nullopt, std::optional<std::string> phase_detail = std::nullopt);

// One symbol of a search by name or by meaning; "file" is null without a path.
nlohmann::ordered_json build_symbol_search_result(const models::Symbol& symbol,
                                                  std::optional<std::string> file_path = std::nullopt);
// One symbol looked up by its fully qualified name: "found" true first, lines as "start_line"/"end_line".
nlohmann::ordered_json build_symbol_full_details(const models::Symbol& symbol,
                                                 std::optional<std::string> file_path = std::nullopt);
// One symbol of a file's symbol list (the file is the caller's, so no "file" key).
nlohmann::ordered_json build_file_symbol(const models::Symbol& symbol);
// One API endpoint; "file" is the empty text when no path is given, never null.
nlohmann::ordered_json build_api_endpoint(const models::Symbol& symbol,
                                          std::optional<std::string> file_path = std::nullopt,
                                          std::optional<std::string> component_name = std::nullopt);
nlohmann::ordered_json build_reference(const storage::Reference& reference);
// A component with its counts; its row id stays out of responses.
nlohmann::ordered_json build_component(const storage::ComponentInfo& component);
// One unreferenced symbol; "signature" only when neither null nor empty.
nlohmann::ordered_json build_dead_code_result(std::string fqn, std::string name, std::string kind,
                                              std::optional<std::string> file, std::int64_t line,
                                              std::optional<std::string> signature = std::nullopt);
// The same shape from the dead-code query's record, which carries no signature.
nlohmann::ordered_json build_dead_code_result(const storage::DeadSymbol& dead);
// One file of a listing; "component" and "symbol_count" each when not null (0 is kept).
nlohmann::ordered_json build_file_info(std::string path, std::optional<std::string> component = std::nullopt,
                                       std::optional<std::int64_t> symbol_count = std::nullopt);
// One test file with the source file it tests; "symbols_imported" only when non-empty.
nlohmann::ordered_json build_test_coverage(
    std::string test_file, std::string source_file,
    std::optional<std::vector<std::string>> symbols_imported = std::nullopt);

// --- Paging and empty responses -----------------------------------------------------------------

// When `response` has a true "has_more", sets its "hint" to "Showing <range> of <total_count>. Use
// offset/limit to paginate." (a new "hint" goes last, a replaced one keeps its place). Changes
// `response` in place and returns it. Absent "total_count" and "offset" count as 0.
nlohmann::ordered_json& add_pagination_hint(nlohmann::ordered_json& response, std::int64_t items_count);

// {items_key: items, "total_count", "truncated", "has_more", "offset"} and a "hint" while more
// items follow; has_more is offset + the number of items < total_count.
nlohmann::ordered_json build_paginated_response(nlohmann::ordered_json items, std::int64_t total_count,
                                                std::int64_t offset, std::string_view items_key = "items");
nlohmann::ordered_json build_empty_paginated_response(std::string_view items_key = "items");

// --- The answer budget ------------------------------------------------------------------------

// The largest answer, in bytes of its indented JSON text, that a tool gives by default. Agent clients
// keep about 50,000 characters of a result inline (some store the rest in a file and show a short
// preview, some keep a head and a tail), so an answer stays well below that, and one cut to fit says
// so where every client still shows it. A client that keeps less asks for less (`--answer-budget`).
inline constexpr std::size_t kAnswerBudgetBytes = 40000;
// The budgets a client or the configuration may ask for: below the least, a paged answer would hold
// hardly more than its paging hint.
inline constexpr std::size_t kLeastAnswerBudget = 2000;
inline constexpr std::size_t kMostAnswerBudget = 1000000;

// The bytes `value` takes in an answer's indented text when it sits `level` containers deep.
std::size_t answer_bytes(const nlohmann::ordered_json& value, int level = 0);

// Keeps the leading entries of `response[items_key]` that fit, with the rest of `response`, in
// `budget` bytes; at least one entry stays so that paging always moves on. When entries are cut,
// "truncated" and "has_more" become true, "total_count" (kept when present, else `offset` plus the
// entries given) and "offset" are set, and the paging hint is added. Returns the entries kept.
std::size_t fit_items(nlohmann::ordered_json& response, std::string_view items_key, std::int64_t offset,
                      std::size_t budget = kAnswerBudgetBytes);
// The same for `count` entries that `make(i)` builds on demand, set as `response[items_key]` (where that
// key already stands, it keeps its place): only the entries that are kept, and the one that showed
// the list full, are built.
std::size_t fit_made_items(nlohmann::ordered_json& response, std::string_view items_key, std::int64_t offset,
                           std::size_t count, const std::function<nlohmann::ordered_json(std::size_t)>& make,
                           std::size_t budget = kAnswerBudgetBytes);

// The last guard before an answer leaves the server: when `response` takes more than `budget` bytes,
// cuts it until it fits. A paged answer (one with "has_more") first loses the tail of its largest
// top-level list through `fit_items`, with `offset` as the page's start. Whatever is still too large
// then loses the tail of its largest part wherever it sits, one at a time: a list keeps at least one
// entry, a long text (a bundle of pages, a page's grounding) keeps its head, cut at a character
// boundary and, where one is near, after a line end. Such cuts set "truncated" to true and add a
// "hint" naming each cut list or text with how much of it is shown, since no offset reaches into
// them; a cut answer begins with those keys. Answers within the budget, and those that are not
// objects, stay as they are. Returns whether anything was cut.
bool fit_answer(nlohmann::ordered_json& response, std::int64_t offset,
                std::size_t budget = kAnswerBudgetBytes);

// The text of a tool's answer as the server sends it: indented JSON.
std::string answer_text(const nlohmann::ordered_json& response);

// Refits the text of an answer (the server's indented JSON) to `budget` bytes, as `fit_answer` does
// with offset 0; text that is no JSON object, or fits, stays as it is. Returns whether it changed.
bool fit_answer_text(std::string& text, std::size_t budget);

// How much of one list an answer fitted by `fit_lists_in_order` shows.
struct ListShown {
  std::string key;
  std::size_t shown = 0;
  std::size_t given = 0;
};

// Fits `response` in `budget` bytes by filling the top-level lists named by `keys` in that order:
// each takes the room the ones before it left, so the first keeps all it can before the next gets
// any (the first keeps at least one entry). The rest of the answer may take half the budget; beyond
// that it is cut by `fit_answer`. Returns, per key present, how many entries it shows of how many.
std::vector<ListShown> fit_lists_in_order(nlohmann::ordered_json& response,
                                          const std::vector<std::string_view>& keys,
                                          std::size_t budget = kAnswerBudgetBytes);

// What each tool answers while its repository has no index yet, keyed by tool name: thirteen of
// the fourteen tools (not "config") and the older fine-grained tool names.
extern const nlohmann::ordered_json EMPTY_TOOL_RESPONSES;

// A copy of the tool's entry, or {"error": "Repository not initialized"} for a name without one.
nlohmann::ordered_json get_empty_response(std::string_view tool_name);

// --- Documentation-set responses ----------------------------------------------------------------

struct WikiStatusFields {
  bool built = false;
  std::string branch;
  std::int64_t pages = 0;
  std::int64_t files_covered = 0;
  std::int64_t total_sources = 0;
  double coverage_pct = 0.0;
  std::optional<std::string> last_built = std::nullopt;
  std::optional<std::string> model = std::nullopt;
  std::optional<std::vector<std::string>> stale_pages = std::nullopt;
  bool enabled = false;
  bool configured = false;
};

// All eleven keys, "enabled" and "configured" right after "branch".
nlohmann::ordered_json build_wiki_status_response(const WikiStatusFields& fields);

// {"pages", "total_count", "offset", "truncated", "has_more"}; "truncated" is the caller's, not derived.
nlohmann::ordered_json build_wiki_list_response(nlohmann::ordered_json pages, std::int64_t total,
                                                std::int64_t offset = 0, bool truncated = false);

struct WikiReadFields {
  std::string page_id;
  std::string title;
  std::string content;
  std::shared_ptr<const nlohmann::ordered_json> citations{};  // a list of mappings, or null
  std::optional<std::vector<std::string>> source_files = std::nullopt;
  std::optional<std::vector<std::string>> related_pages = std::nullopt;
};

// The three lists are empty lists when none (or an empty one) is given.
nlohmann::ordered_json build_wiki_read_response(WikiReadFields fields);

struct WikiAskFields {
  std::string mode;
  std::string query;
  std::optional<std::string> answer = std::nullopt;  // null for retrieval-only results, and kept as null
  std::shared_ptr<const nlohmann::ordered_json> sections{};  // none: an empty list
  std::shared_ptr<const nlohmann::ordered_json> citations{};
  // The optional keys: each is written exactly when it is not null (an empty text or mapping is kept).
  std::optional<std::string> model = std::nullopt;
  std::shared_ptr<const nlohmann::ordered_json> tokens{};
  std::optional<std::string> note = std::nullopt;
  std::shared_ptr<const nlohmann::ordered_json> decisions{};
};

// {"mode", "query", "answer", "sections", "citations"} then "model", "tokens", "note", "decisions".
nlohmann::ordered_json build_wiki_ask_response(WikiAskFields fields);

}  // namespace halvet_mordane::replyforms
