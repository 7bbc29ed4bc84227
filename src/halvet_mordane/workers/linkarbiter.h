#pragma once

// Rebinding of ambiguous edges after indexing. Where the indexer could only bind a reference by name
// among several same-named production definitions, it stored a guess with resolution "ambiguous".
// This pass asks the decision model, for each group of such edges (one referencing symbol, one
// referenced name), which listed definition the use binds to, and re-binds the group's edges to it
// (resolution "model"), deletes them as external, or leaves them as they are.
//
// The model sees the referencing symbol's source, so the pass runs only with both the decision switch
// "resolve_edges" and the owner's consent "send_source". Every text read from the repository is read
// through the confined reader (no links, nothing outside the root) and redacted before it is sent;
// a group whose text cannot be redacted is not sent at all.
//
// Split over src/halvet_mordane/workers/linkarbiter/*.cpp: question.cpp (the request of one group),
// pass.cpp (grouping, asking on a pool, writing in one transaction).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/engines/decision.h"

namespace halvet_mordane::storage {
class Repository;
}
namespace halvet_mordane::utils::safe_open {
class ConfinedRoot;
}

namespace halvet_mordane::workers {

using Json = nlohmann::ordered_json;

// Lowest choice confidence the pass acts on.
inline constexpr double CONFIDENCE_MIN = 0.8;
// Highest probability of an injection attempt in the body the pass acts on.
inline constexpr double INJECTION_MAX = 0.3;
// The question version of every call of the pass; part of the decision cache key.
inline constexpr std::string_view QUESTION_VERSION = "edge-resolve-1";
// The option that says the name is not defined in the repository.
inline constexpr std::string_view EXTERNAL = "external";
// Most characters (code points) of source body in one request.
inline constexpr std::size_t _BODY_CHARS = 2500;
// Most import lines in one request.
inline constexpr std::size_t _IMPORT_LINES = 60;
// Most threads one pass asks with, whatever the configuration says.
inline constexpr std::int64_t kMaxEdgeResolveThreads = 32;
// Largest referencing file read: a body is a few thousand characters, so a larger file is not source
// worth asking about (or a trap).
inline constexpr std::uint64_t kEdgeSourceMaxBytes = std::uint64_t{8} << 20;

// The request of one edge group. Its three objects are held apart, so that this header needs only
// JSON's declaration; a copy copies them.
class EdgeRequest {
 public:
  EdgeRequest();  // three empty objects
  EdgeRequest(const EdgeRequest& other);
  EdgeRequest& operator=(const EdgeRequest& other);
  ~EdgeRequest();

  // {"source_symbol", "source_imports", "source_body", "referenced_name"}
  Json& state();
  const Json& state() const;
  // {"target": choice over the candidates and EXTERNAL, "injection": noul}
  Json& questions();
  const Json& questions() const;
  // Option id ("D00", "D01", ...) → candidate row, in candidate order, EXTERNAL not among them.
  Json& option_map();
  const Json& option_map() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;  // never none
};

// The request for the group whose first row is `group` (a row of Repository::list_ambiguous_edges)
// over `candidates` (rows of Repository::find_definitions). The referencing file is read once through
// `root`; an unreadable, linked or escaping file gives no imports and an empty body. Nothing here is
// redacted: that is the pass's step before sending.
EdgeRequest build_request(const Json& group, const std::vector<Json>& candidates,
                          const utils::safe_open::ConfinedRoot& root);
EdgeRequest build_request(const Json& group, const std::vector<Json>& candidates,
                          const std::filesystem::path& repo_root);

// The referencing file's text (invalid UTF-8 replaced by U+FFFD), read through `root` with the cap
// kEdgeSourceMaxBytes; none when it cannot be read (missing, a link, a special file, too large, an
// absolute path or one with "..").
std::optional<std::string> source_text(const utils::safe_open::ConfinedRoot& root, std::string_view relative);
// The first _IMPORT_LINES lines of `text` that start with an import word, stripped.
std::vector<std::string> _imports_of(std::string_view text);
// Lines `start` to `end` (1-based, inclusive; only `start` when `end` < `start`) joined by LF, cut to
// _BODY_CHARS code points.
std::string _body_of(std::string_view text, std::int64_t start, std::int64_t end);

// The one place where text of the repository is made fit to leave for the model: `text` with every
// secret the scanner finds replaced. Throws when it cannot redact; the caller then sends nothing.
std::string redact_for_model(std::string_view text);

// One pass's result. Every count is a number of edge groups.
struct ResolveSummary {
  std::int64_t groups = 0;
  std::int64_t rebound = 0;
  std::int64_t external = 0;
  // Answered without enough confidence, with an injection signal or an unusable choice, or not asked
  // because the run budget was spent or stopped after calls that failed in a row.
  std::int64_t unchanged = 0;
  // Not asked: fewer than two candidates, an empty body, or text that could not be redacted.
  std::int64_t skipped = 0;
  std::int64_t errors = 0;  // the decision call failed
  // The run budget's summary at the end of a pass that asked; none when it asked nothing.
  std::shared_ptr<const Json> budget;

  // The six counts in this order, then the budget's entries at the top level.
  Json as_dict() const;
};

// The pass. Blocking. Returns an empty summary at once, reading nothing, unless `client` has the
// feature "resolve_edges" and the consent `send_source`. Asks on a pool of max(1, min(32,
// max_concurrency)) threads named "edge-resolve-N", then writes every change on the calling thread in
// one transaction. A failure other than a decision error ends the pass without writing anything.
ResolveSummary resolve_ambiguous_edges(storage::Repository& repository,
                                       const std::filesystem::path& repo_root,
                                       const engines::DecisionClient& client,
                                       std::int64_t max_candidates = 30);

}  // namespace halvet_mordane::workers
