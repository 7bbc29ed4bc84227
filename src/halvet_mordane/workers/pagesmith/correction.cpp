// The correction pass after a build's pages: the stored pages of the plan that declared gaps, still
// hedge, or name code the index does not hold are rebuilt once with corrective grounding. Flagging,
// grounding and accounting run on the calling thread before and after the rebuilds, which overlap on
// their own small pool; the page build guards the index and the shared maps itself.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/background.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/packwright.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "halvet_mordane/workers/pagesmith/internal.h"
#include "halvet_mordane/workers/pagesmith/jsonread.h"

namespace halvet_mordane::workers {

using pagesmith_detail::logger;
using pagesmith_detail::member;
using pagesmith_detail::string_member;
using pagesmith_detail::text_of;

namespace {

constexpr std::size_t kPageChars = 200000;
constexpr std::size_t kMaxAvoid = 30;
// Passed only for a target that names a file; a page's own source files are looked up without this
// limit.
constexpr std::int64_t kFileTargetSymbols = 20;
constexpr std::size_t kTaskNames = 20;

// (priority, score, page id): gaps and hedges before a low score alone, then the lowest score.
using Flag = std::tuple<int, double, std::string>;

// Without the separator the whole text comes back, and a text ending in it gives an empty string:
// "a.b.c" cut at '.' yields "c", "a." yields "".
std::string after_last(std::string_view text, char separator) {
  const auto cut = text.rfind(separator);
  return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

// A slash alone decides, whatever the ending. Otherwise the lower-cased target must end in a
// listed extension, so other dotted names are treated as symbols.
bool is_file_target(std::string_view target) {
  if (target.find('/') != std::string_view::npos) return true;
  const std::string lowered = utils::text::lower(target);
  return std::any_of(_SKIP_IDENT_EXTS.begin(), _SKIP_IDENT_EXTS.end(),
                     [&](const auto& ext) { return utils::text::endswith(lowered, ext); });
}

// Looks up with find, so asking about a page without needs adds no entry to the shared map.
std::vector<std::string> needs_of(const std::map<std::string, std::vector<std::string>>& page_needs,
                                  const std::string& page_id) {
  const auto found = page_needs.find(page_id);
  return found == page_needs.end() ? std::vector<std::string>{} : found->second;
}

}  // namespace

void Pagesmith::_enrich_correct_pages(std::vector<PagePlan>& plans, WikiBuildResult& result) {
  const double threshold = wiki_config.enrich_threshold();
  const std::int64_t max_fixes = wiki_config.enrich_max_fixes();

  // The map points into the caller's vector, so plans must not grow or be reordered until the last
  // rebuild has returned.
  std::map<std::string, PagePlan*> plan_by_id;
  for (PagePlan& plan : plans) plan_by_id[plan.page_id] = &plan;

  std::vector<Flag> flagged;
  for (const PageJson& row : repository.get_wiki_pages(branch)) {
    const std::string page_id = text_of(member(row, "page_id"));
    if (!plan_by_id.contains(page_id)) continue;
    const bool has_needs = !needs_of(_state()._page_needs, page_id).empty();
    const std::string md = _read_text(wiki_dir / string_member(row, "rel_path"), kPageChars);
    // A page with no readable text gets the full score and cannot be hedged, so in practice it is
    // its declared needs that bring it in.
    const double score = md.empty() ? 1.0 : _verify_page_claims(md);
    const bool hedged = !md.empty() && _HEDGE_RE().search(md).has_value();
    // The comparison is strict: a page scoring exactly the threshold, with no needs and no hedge,
    // is left alone.
    if (!has_needs && !hedged && !(score < threshold)) continue;
    flagged.emplace_back(has_needs || hedged ? 0 : 1, score, page_id);
  }
  // Tuples compare field by field: (0, 0.9, "b") comes before (1, 0.2, "a") although its score is
  // higher. Equal scores fall back to the page id, which keeps the selection repeatable.
  std::sort(flagged.begin(), flagged.end());

  std::vector<std::string> selected;
  for (const Flag& flag : flagged) {
    // The size is cast to signed so that a negative limit selects nothing, as zero does; an
    // unsigned comparison would turn it into a huge limit.
    if (static_cast<std::int64_t>(selected.size()) >= max_fixes) break;
    selected.push_back(std::get<2>(flag));
  }
  if (selected.empty()) return;

  // The entries for all selected pages are stored before the first rebuild starts and erased only
  // after the last one has finished.
  for (const std::string& page_id : selected) {
    const PagePlan& plan = *plan_by_id.at(page_id);
    const std::string md = _read_text(wiki_dir / "pages" / (page_id + ".md"), kPageChars);
    // Symbols for the declared needs go in ahead of those from the page's own files, and the
    // joined list is then deduplicated.
    std::vector<PageJson> symbols =
        _fetch_need_context(needs_of(_state()._page_needs, page_id), plan.source_files);
    const std::vector<PageJson> own = _symbols_for_files(plan.source_files);
    symbols.insert(symbols.end(), own.begin(), own.end());
    _state()._correction_symbols[page_id] = PageGrounder::_dedupe_symbols(symbols);

    const auto unresolved = _unresolved_identifiers(md);
    std::vector<std::string> avoid(unresolved.begin(), unresolved.end());
    // Sorting comes before the cut, so the names kept are the first 30 in order and do not depend
    // on how the set iterates.
    std::sort(avoid.begin(), avoid.end());
    if (avoid.size() > kMaxAvoid) avoid.resize(kMaxAvoid);
    _state()._correction_avoid[page_id] = std::move(avoid);
  }

  const auto fix = [&](const std::string& page_id) { return _fix(page_id, plan_by_id); };
  // A concurrency of zero or less is raised to 1 before the unsigned cast. The page count caps it:
  // 8 allowed with 3 pages gives 3 workers, 0 gives 1.
  const std::size_t workers = std::min<std::size_t>(
      static_cast<std::size_t>(std::max<std::int64_t>(1, wiki_config.concurrency())), selected.size());
  // Each outcome in its own slot, so that they are read in selection order whatever order they
  // finished in.
  std::vector<CorrectionOutcome> outcomes;
  if (workers > 1) {
    outcomes = utils::parallel_map(selected.size(), workers, [&](std::size_t i) { return fix(selected[i]); });
  } else {
    // With a single worker the rebuilds run on the calling thread, one after another.
    for (const std::string& page_id : selected) outcomes.push_back(fix(page_id));
  }

  bool corrected_module = false;
  for (const CorrectionOutcome& outcome : outcomes) {
    // Erased before the error check, so a failed page leaves no correction data behind either.
    _state()._correction_symbols.erase(outcome.page_id);
    _state()._correction_avoid.erase(outcome.page_id);
    // A failed rebuild still cost what the model was paid for it.
    result.tokens_in += outcome.tokens_in;
    result.tokens_out += outcome.tokens_out;
    if (outcome.error) {
      logger().warning("Wiki correction for '%s' failed: %s", outcome.page_id, *outcome.error);
      result.errors.push_back(outcome.page_id + ": correction: " + *outcome.error);
      continue;
    }
    result.pages_corrected += 1;
    if (plan_by_id.at(outcome.page_id)->level == "module") corrected_module = true;
  }

  // Runs once after all outcomes are read, and only if a module page was rebuilt successfully.
  if (corrected_module) _persist_digests();
  if (result.pages_corrected != 0)
    logger().info("Wiki enrichment corrected %d page(s) on branch '%s'", result.pages_corrected, branch);
}

// Turns exceptions into an outcome, so one failing page does not stop the others. PageBuildFailed
// carries the tokens already spent; other exceptions report zero.
Pagesmith::CorrectionOutcome Pagesmith::_fix(const std::string& page_id,
                                             const std::map<std::string, PagePlan*>& plan_by_id) {
  try {
    // Inside the try, so a throw here counts as this page's failure and its build is not started.
    _refresh_write_lock();
    // Concurrent workers share the map, which is safe to read through at() because that never
    // inserts; selected ids are all keys of it.
    const PageBuildOutcome built = _build_page(*plan_by_id.at(page_id), true);
    return {page_id, built.tokens_in, built.tokens_out, std::nullopt};
  } catch (const PageBuildFailed& error) {
    return {page_id, error.tokens_in, error.tokens_out, std::string(error.what())};
  } catch (const std::exception& error) {
    return {page_id, 0, 0, std::string(error.what())};
  }
}

std::vector<PageJson> Pagesmith::_fetch_need_context(
    const std::vector<std::string>& targets, const std::optional<std::vector<std::string>>& scope_files) {
  std::vector<PageJson> out;
  std::vector<std::string> symbol_names;
  for (const std::string& target : targets) {
    if (is_file_target(target)) {
      // A file target that matches nothing in the index is skipped without an error.
      if (const auto path = _resolve_indexed_path(target)) {
        const auto symbols = _symbols_for_files({*path}, kFileTargetSymbols);
        out.insert(out.end(), symbols.begin(), symbols.end());
      }
    } else {
      // Only the last dotted part is kept, so "pack.Builder.run" is searched as "run" and can
      // match same-named symbols elsewhere; the scope step below narrows that.
      symbol_names.push_back(after_last(target, '.'));
    }
  }

  if (!symbol_names.empty()) {
    // Matches reach the result only at the end of this block, so a failure before that still
    // returns the symbols found for file targets.
    try {
      Packwright packer(repository);
      ContextPackOptions options;
      options.token_budget = _answer_budget();
      options.include_snippets = true;
      options.repo_root = repo_root;
      options.source_only = true;
      // The minimum keeps the end iterator in range: 25 names put 20 into the task text, 5 names
      // put in all 5.
      const std::vector<std::string> first(symbol_names.begin(),
                                           symbol_names.begin() + std::min(symbol_names.size(), kTaskNames));
      const ContextPack pack = packer.build_context_pack(utils::text::join(first, " "), options);

      // Built from every name, not just those in the task text, so a later one still matches if
      // the pack happens to hold it.
      const std::set<std::string> wanted(symbol_names.begin(), symbol_names.end());
      std::vector<PageJson> matches;
      for (const PageJson& symbol : pack.symbols) {
        // The second test catches symbols by the tail of their qualified name: "pkg/mod.run" is
        // reduced to "run".
        if (wanted.contains(text_of(member(symbol, "name"))) ||
            wanted.contains(short_label(text_of(member(symbol, "fqn")))))
          matches.push_back(symbol);
      }
      std::set<std::string> scope;
      if (scope_files)
        for (const std::string& path : *scope_files) scope.insert(_norm(path));
      if (!scope.empty()) {
        std::vector<PageJson> in_scope;
        for (const PageJson& symbol : matches)
          if (scope.contains(_norm(text_of(member(symbol, "file"))))) in_scope.push_back(symbol);
        // Scope is a preference, not a filter: with three matches and one in scope only that one
        // stays, with none in scope all three do.
        if (!in_scope.empty()) matches = std::move(in_scope);
      }
      out.insert(out.end(), matches.begin(), matches.end());
    } catch (const std::exception& error) {
      logger().debug("need-context fetch failed: %s", error.what());
    }
  }
  // Two targets can lead to the same symbol, for example a file and a name defined in it.
  return PageGrounder::_dedupe_symbols(out);
}

std::optional<std::string> PageWriter::_resolve_indexed_path(std::string_view target) {
  const std::string norm = forward_slashed(target);
  if (_repository.get_file_by_path(norm)) return norm;
  const std::string base = utils::text::lower(after_last(norm, '/'));
  for (const PageJson& row : _facts.source_files()) {
    const std::string path = forward_slashed(text_of(member(row, "path")));
    if (utils::text::lower(after_last(path, '/')) == base) return path;
  }
  return std::nullopt;
}

}  // namespace halvet_mordane::workers
