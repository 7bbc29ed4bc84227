// The lint entry: one pass over a branch's stored page set, every check in its fixed order, the
// findings ordered by severity and counted.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagecheck.h"
#include "halvet_mordane/workers/pagecheck/internal.h"

namespace halvet_mordane::workers::pagecheck {

namespace fs = std::filesystem;
using pagecheck_detail::Json;
using pagecheck_detail::member;
using pagecheck_detail::text_form;

namespace {

// Page files are committed, so one may be a link to /dev/zero or a private file, or a FIFO: they are
// read beneath the page-set directory without following links, capped, and any such file counts as
// missing. Bytes that are not UTF-8 are replaced rather than failing the whole pass over one page.
class PageReader {
 public:
  // The directory is opened once here. A failure leaves root_ empty instead of escaping, so
  // lint_wiki still runs and the checks that need only rows still report.
  explicit PageReader(const fs::path& wiki_dir) {
    try {
      root_.emplace(wiki_dir);
    } catch (const std::system_error&) {
      // No page-set directory: every page file is missing.
    }
  }

  // An unopened root, a system_error and an invalid_argument all give nullopt, which lint_wiki
  // turns into a missing-page-file finding. Other exceptions pass through to the caller.
  std::optional<std::string> read(const std::string& rel_path) const {
    if (!root_) return std::nullopt;
    try {
      return utils::text::decode_utf8_replace(root_->read(rel_path, kMaxPageFileBytes));
    } catch (const std::system_error&) {
      return std::nullopt;
    } catch (const std::invalid_argument&) {
      return std::nullopt;
    }
  }

 private:
  std::optional<utils::safe_open::ConfinedRoot> root_;
};

void append(std::vector<LintJson>& out, std::vector<LintJson> more) {
  for (LintJson& finding : more) out.push_back(std::move(finding));
}

}  // namespace

LintJson lint_wiki(storage::Repository& repository, const std::string& branch, const fs::path& wiki_dir,
                   const fs::path& repo_root, const LintOptions& options) {
  const std::vector<Json> pages = repository.get_wiki_pages(branch);
  // This summary holds only pages and findings. A reader of the result must not expect by_severity
  // or llm_tier for a branch without pages.
  if (pages.empty()) {
    return {{"branch", branch}, {"findings", Json::array()}, {"summary", {{"pages", 0}, {"findings", 0}}}};
  }
  _LintContext ctx(repository, repo_root,
                   {.steering_enabled = options.steering_enabled, .include_tests = options.include_tests});

  std::vector<LintJson> findings;
  PageTexts page_texts;
  std::unordered_map<std::string, std::size_t> text_slot;
  std::set<std::string> rel_paths;
  const PageReader reader(wiki_dir);
  for (const Json& page : pages) {
    const std::string rel_path = _norm(pagecheck_detail::text_or_empty(page, "rel_path"));
    // Entered before the file is read, so a link to a page whose file is gone is not reported as a
    // broken page link as well.
    if (!rel_path.empty()) rel_paths.insert(rel_path);
    const std::string page_id = text_form(member(page, "page_id"));
    const std::optional<std::string> text = reader.read(rel_path);
    if (!text) {
      findings.push_back(
          _finding("high", "missing-page-file", Json::array({page_id}),
                   "DB row exists but '" + rel_path + "' is missing on disk (rebuild with force=true)."));
      // Without an entry in page_texts the page drops out of the text scans, while the checks that
      // walk pages still see its row.
      continue;
    }
    std::string stripped = _strip_fences(*text);
    // A repeated page id overwrites the text in its first slot. Rows a, b, a give two entries, a
    // with the third row's text and then b, so no id is scanned twice.
    if (const auto [slot, fresh] = text_slot.emplace(page_id, page_texts.size()); !fresh) {
      page_texts[slot->second].second = std::move(stripped);
    } else {
      page_texts.emplace_back(page_id, std::move(stripped));
    }
  }

  // The call order shows in the result, because the stable sort below keeps it among findings of
  // equal severity.
  append(findings, _check_links(ctx, pages, page_texts, rel_paths, wiki_dir));
  append(findings, _check_orphans(pages, page_texts));
  append(findings, _check_citations(ctx, pages));
  append(findings, check_citation_lines(ctx, pages, page_texts));
  append(findings, _check_staleness(ctx, pages));
  append(findings, check_moved_citations(ctx, pages));
  append(findings, _check_coverage(ctx, pages));
  append(findings, _check_duplicate_titles(pages));

  bool llm_tier = false;
  std::optional<LintJson> decisions;
  if (options.llm_client != nullptr && options.llm_client->is_configured()) {
    // The model's findings are appended only after the call has returned, so a failure leaves the
    // earlier findings intact and llm_tier false.
    try {
      auto [model_findings, record] =
          _check_consistency_llm(*options.llm_client, wiki_dir, pages, options.decision_client);
      append(findings, std::move(model_findings));
      decisions = std::move(record);
      llm_tier = true;
    } catch (const std::exception& error) {
      pagecheck_detail::logger().warning("Wiki lint LLM tier failed: %s", error.what());
    }
  }

  std::stable_sort(findings.begin(), findings.end(), [](const LintJson& a, const LintJson& b) {
    return severity_rank(text_form(a["severity"])) < severity_rank(text_form(b["severity"]));
  });
  Json by_severity = Json::object();
  for (const LintJson& finding : findings) {
    const std::string severity = text_form(finding["severity"]);
    // A severity seen for the first time starts from 0: high, high, low gives high 2 and low 1.
    // The findings are already sorted and ordered_json keeps insertion order, so the keys follow
    // the severity order too.
    by_severity[severity] = by_severity.value(severity, 0) + 1;
  }
  // Built before the return statement moves findings away, since the count is read from it here.
  Json summary = {{"pages", pages.size()},
                  {"findings", findings.size()},
                  {"by_severity", std::move(by_severity)},
                  {"llm_tier", llm_tier}};
  if (decisions) summary["decisions"] = std::move(*decisions);
  return {{"branch", branch}, {"findings", std::move(findings)}, {"summary", std::move(summary)}};
}

}  // namespace halvet_mordane::workers::pagecheck
