#pragma once

// The page builder's records and module helpers (pagesmith/records.cpp, pagesmith/text.cpp): what a
// plan, a build result, the outcome of one page of a batch, what an agent call starts from and a
// build's progress look like, and the text helpers every part of the builder shares.
//
// Threading: the records are plain values with no synchronisation of their own; the helpers keep no
// state and may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvet_mordane::utils::regex {
class Regex;
}

namespace halvet_mordane::workers {

using PageJson = nlohmann::ordered_json;

// One diagram of a page: its section heading and its Mermaid source (no fence, no final line feed).
using Diagram = std::pair<std::string, std::string>;
using DiagramList = std::vector<Diagram>;

// --- records (pagesmith/records.cpp) -------------------------------------------------------------------

// One planned page before synthesis. Planning, decomposition, the file back-fill of agent saves and
// the page build change its lists in place; every record owns its own lists.
struct PagePlan {
  std::string page_id;
  std::string title;
  // "project", "guide", "api", "data", "config", "dependencies", "errors", "flow", "examples",
  // "module" or "note".
  std::string level;
  std::string importance;  // "high", "medium" or "low"
  std::string description;
  std::string topic;  // space-separated retrieval keywords
  std::vector<std::string> source_files{};
  std::vector<std::string> symbols{};
  std::optional<std::string> parent_section{};
  std::vector<std::string> related_pages{};
  std::vector<std::string> children{};
  bool catch_all = false;
  std::optional<std::string> component{};

  // The file list a page row records: none for a decomposed parent (whatever its `source_files`
  // gathered since), else `source_files` itself.
  const std::vector<std::string>& stored_source_files() const;
};

// The outcome of one build, filled as the build proceeds.
struct WikiBuildResult {
  std::int64_t pages_built = 0;
  std::int64_t pages_skipped = 0;
  std::int64_t pages_unchanged = 0;
  std::int64_t pages_failed = 0;
  std::int64_t pages_pruned = 0;
  std::int64_t pages_corrected = 0;
  std::int64_t files_covered = 0;
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
  double duration_s = 0.0;
  std::string git_commit{};
  bool used_llm = false;
  std::vector<std::string> errors{};
  // The lint summary of the page set; none: an empty map.
  std::shared_ptr<const PageJson> lint{};
  // The list of the plan's structural amendments; none: an empty list.
  std::shared_ptr<const PageJson> amendments{};

  // A new map of the fifteen fields in declaration order; later changes do not show in it.
  PageJson to_dict() const;
};

// What one page build of a batch yields: the plan as built, the tokens spent, "built", "unchanged"
// or "failed", and the failure's text.
struct PageOutcome {
  PagePlan plan;
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
  std::string status;
  std::optional<std::string> error;
};

// What every agent call starts from: the pinned plan, its amendments, the pages to (re)write and the
// replan's successor-to-predecessor pairs.
struct AgentPreparation {
  std::vector<PagePlan> plans;
  std::vector<PageJson> amendments;
  std::set<std::string> stale;
  std::vector<std::pair<std::string, std::string>> remap;
};

// Another process holds the page set's write lock.
class _WikiBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A build stopped because the chat provider failed the configured number of model calls in a row;
// the text carries the provider's last error. The pages written before it stay stored.
class ProviderOutage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when the build tried pages and not one of them came out: every page it built failed.
bool every_page_failed(const WikiBuildResult& result);

// --- module constants ------------------------------------------------------------------------------------

inline constexpr int MANIFEST_SCHEMA_VERSION = 1;
// Pages grounded in their own files.
inline const std::set<std::string, std::less<>> _ANCHOR_LEVELS = {"config", "errors",       "flow",
                                                                  "module", "dependencies", "examples"};
// Key of the steering hash among a page's recorded source hashes.
inline constexpr std::string_view STEERING_SENTINEL = "__steering__";
// The largest page text a build writes or an agent may save, in bytes: a page is read by agents a
// slice at a time, but one that runs to megabytes is a model gone astray, not documentation.
inline constexpr std::size_t kWikiPageMaxBytes = std::size_t{256} << 10;

// A line that opens or closes a fenced code block, and the inline citation token (group 1 the path,
// group 2 the first line, group 3 the last line or nothing).
const utils::regex::Regex& _FENCE_RE();
const utils::regex::Regex& _CITATION_RE();

// --- module helpers (pagesmith/text.cpp) ---------------------------------------------------------------

// The current UTC time in ISO 8601 with microseconds and "+00:00"; no fraction when it is zero.
std::string _now_iso();
// SHA-256 of the text's UTF-8 bytes, 64 lower-case hexadecimal digits.
std::string _text_hash(std::string_view text);
// The first paragraph that is neither a heading nor a code fence, on one line, cut to `max_chars`
// code points; "" when there is none.
std::string _first_paragraph(std::string_view text, std::size_t max_chars = 400);
// The text without a leading and a trailing code fence, trimmed.
std::string _strip_code_fences(std::string_view s);
// The first JSON object of a chat-model reply (fenced, or with prose around it). Throws
// utils::ValueError: the parse error when no object parses, "expected a JSON object" for any other
// value.
PageJson _extract_json_object(std::string_view text);
// Lower-case ASCII letters, digits and single hyphens; "page" when nothing is left.
std::string _slug(std::string_view text);
// Overview, architecture, guide pages and decomposed parents: built last, from the digests.
bool _is_synthesis_page(const PagePlan& plan);
// Replaces `path` with `content` in one step (synced temporary file beside it, renamed over it; the
// temporary file removed on failure). Page-set files keep the mode the process umask gives: they are
// committed with the repository.
void _atomic_write(const std::filesystem::path& path, std::string_view content);

// --- build progress (told by the build driver, pagesmith/driver.cpp) ------------------------------------

// Where a running build stands, as it tells its observer: the step it is in ("planning", "building
// pages", "building synthesis pages", "correcting pages", "linting", "writing manifest"), and the
// pages of this build that are done out of those it builds.
struct WikiBuildProgress {
  std::string phase;
  std::int64_t pages_done = 0;
  std::int64_t pages_total = 0;
};

// Called from the build's own threads, a page thread included, so it must be safe to call from
// several; what it raises ends the build at that point, as any error of the pipeline would.
using WikiBuildObserver = std::function<void(const WikiBuildProgress&)>;

// What a caller may ask of one build besides the builder's collaborators.
struct WikiBuildOptions {
  // Repository paths reported as changed since the last build; none when nothing was reported.
  std::optional<std::vector<std::string>> changed_paths{};
  // Every planned page counts as stale, and the business context is built again with the model.
  bool force = false;
  // Plan afresh instead of keeping the stored plan of record.
  bool replan = false;
  // Told of each step and each finished page; empty: nobody watches.
  WikiBuildObserver on_progress{};
};

}  // namespace halvet_mordane::workers
