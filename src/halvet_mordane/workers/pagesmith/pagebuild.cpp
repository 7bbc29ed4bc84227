// The build of one page: evidence, build mode, body (model, stored prose or structural), clean-up
// and validation, assembly, then the chunks, the page file and the row. Several page threads run this
// at once on one builder: the index and the builder's shared maps are touched only under `_db_lock`,
// while the topic embedding, the model calls and the chunk embedding run outside it so that slow
// calls of different pages overlap.

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "halvet_mordane/workers/pagesmith/internal.h"
#include "halvet_mordane/workers/pagesmith/jsonread.h"
#include "halvet_mordane/workers/promptbook.h"

namespace halvet_mordane::workers {

using pagesmith_detail::logger;
using pagesmith_detail::member;

namespace {

// A body beyond the page bound ends at the last line break within it (or the last whole character),
// with a line that says so; the sources list and diagrams added after it stay whole.
std::string capped_body(std::string body, const std::string& page_id) {
  // The bound leaves 16 KiB of the page limit for what follows the body. Only the body is measured
  // here, and the notice added below comes on top of the bound.
  constexpr std::size_t kRoom = 16 << 10;  // the sources list and diagrams that follow the body
  constexpr std::size_t kBound = kWikiPageMaxBytes - kRoom;
  if (body.size() <= kBound) return body;
  std::size_t cut = body.rfind('\n', kBound);
  // With no line break to cut at, or only one at position 0, which would leave nothing, the cut
  // falls at the bound and steps back over UTF-8 continuation bytes. If a three-byte character
  // starts one byte before the bound, the cut moves to its first byte and the whole character
  // goes.
  if (cut == std::string::npos || cut == 0) {
    cut = kBound;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  }
  // Logged before the resize, while `body.size()` is still the full length.
  logger().warning("Wiki page '%s': body of %d bytes cut to %d", page_id, body.size(), cut);
  body.resize(cut);
  body += "\n\n*(This page was cut: the text written for it ran past the page size bound.)*\n";
  return body;
}

const char* py_bool(bool value) {
  return value ? "True" : "False";
}

// Each diagram becomes a `[heading, mermaid]` pair. Starting from an array makes an empty list
// dump as `[]` rather than null.
PageJson diagrams_json(const DiagramList& diagrams) {
  PageJson out = PageJson::array();
  for (const auto& [heading, mermaid] : diagrams) out.push_back(PageJson::array({heading, mermaid}));
  return out;
}

// What the stored row offers this build: its prose when it holds any, its diagrams when they are a
// well-formed list, and the hashes to compare against.
struct PriorState {
  PageJson row = PageJson::object();
  std::optional<std::string> prose;
  std::optional<DiagramList> diagrams;
  std::string grounding_hash;
  bool has_grounding_hash = false;
};

// A missing row, or one that is not an object, leaves the defaults: an empty row, no prose and no
// hash. That state can only lead to a full build.
PriorState prior_state(const std::map<std::string, PageJson>& existing, const std::string& page_id) {
  PriorState prior;
  const auto found = existing.find(page_id);
  if (found != existing.end() && found->second.is_object()) prior.row = found->second;
  const PageJson& cache = member(prior.row, "build_cache");
  const PageJson& prose = member(cache, "prose");
  // Prose of nothing but white space counts as none; other prose is kept exactly as stored,
  // unstripped.
  if (prose.is_string() && !utils::text::strip(prose.get<std::string>()).empty())
    prior.prose = prose.get<std::string>();
  const bool has_diagrams = cache.is_object() && cache.contains("diagrams");
  prior.diagrams = _coerce_cached_diagrams(has_diagrams ? &cache.at("diagrams") : nullptr);
  const PageJson& hash = member(cache, "grounding_hash");
  if (hash.is_string()) {
    prior.grounding_hash = hash.get<std::string>();
    prior.has_grounding_hash = true;
  }
  return prior;
}

// The tokens a page has cost so far, kept outside the build so that a failure can report them.
struct Spent {
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
};

// Reuse needs all three conditions. With incremental and a matching hash but no usable cached
// diagrams the answer is "revise"; without incremental it is "full", even when the hash matches.
std::string build_mode(bool incremental, bool grounding_match, bool has_cached_diagrams) {
  if (incremental && grounding_match && has_cached_diagrams) return "reuse";
  return incremental ? "revise" : "full";
}

// Takes the lock three times: to gather the grounding, to check and assemble the text, and to
// store the result. Exceptions pass straight through, with `spent` holding the tokens recorded up
// to then.
Pagesmith::PageBuildOutcome build_page_steps(Pagesmith& smith, BuildRun& run, PagePlan& plan, bool use_llm,
                                             Spent& spent) {
  const std::string& page_id = plan.page_id;
  const std::int64_t min_citations = smith.wiki_config.min_citations_per_page();

  // The topic embedding touches no index: done before the lock so it never holds up other pages.
  const auto topic = smith._embed_topic(plan.topic);
  Pagesmith::PageGrounding grounding;
  DiagramList diagrams;
  {
    std::lock_guard lock(run._db_lock);
    grounding = smith._gather_context(plan, topic);
    // The plan is completed here, before the later steps that read it: the diagrams, the citation
    // minimum and the stored source hashes.
    smith._backfill_source_files(plan, grounding.source_files);
    plan.symbols = grounding.symbol_fqns;
    if (smith.wiki_config.diagrams()) diagrams = smith._build_diagrams(plan);
  }

  const std::string steering_text = smith._steering_text(page_id);
  // Taken before any sequence diagram is added, so the next build can compute the same value
  // without calling the model. Hashing after that step would keep such pages from ever matching.
  const std::string current_hash =
      grounding_hash(grounding.grounding_text, diagrams, steering_text, plan, min_citations);

  const PriorState prior = prior_state(run._existing, page_id);
  const bool correcting = run._correction_symbols.contains(page_id);
  // A page under correction, a forced run or a row without prose gets a full build, as does a
  // build without the model.
  const bool incremental = use_llm && smith.wiki_config.incremental_edits() && !run._force_full &&
                           !correcting && prior.prose.has_value();
  const bool grounding_match = prior.has_grounding_hash && prior.grounding_hash == current_hash;
  const std::string mode = build_mode(incremental, grounding_match, prior.diagrams.has_value());
  logger().debug("Wiki page '%s': build mode=%s (grounding_match=%s, has_prior_prose=%s)", page_id, mode,
                 py_bool(grounding_match), py_bool(prior.prose.has_value()));

  std::string body;
  std::vector<std::string> page_needs;
  if (mode == "reuse") {
    // The stored prose went through the clean-up before it was cached, so those steps are skipped
    // and `page_needs` stays empty. The cached diagrams replace the fresh ones, which brings back
    // an earlier sequence diagram without another model call.
    body = *prior.prose;
    diagrams = *prior.diagrams;
  } else {
    if (use_llm && smith.llm_client != nullptr) {
      promptbook::PageRequest request;
      request.title = plan.title;
      request.level = plan.level;
      request.description = plan.description;
      request.grounding = grounding.grounding_text;
      // Covers only the diagrams built so far; a sequence diagram is requested after the prose is
      // done.
      request.has_diagram = !diagrams.empty();
      request.min_citations = min_citations;
      request.aspect = _page_aspect(plan);
      const auto avoid = run._correction_avoid.find(page_id);
      if (avoid != run._correction_avoid.end()) request.avoid = avoid->second;
      if (mode == "revise") request.prior_prose = prior.prose;
      if (!steering_text.empty()) request.steering = steering_text;
      engines::LLMResult reply;
      try {
        reply = smith.llm_client->chat(promptbook::build_page_messages(request), std::nullopt,
                                       smith.generation_config.max_output_tokens());
      } catch (const engines::LLMError& error) {
        // The failure is noted, then rethrown with its own type. Only `LLMError` is noted this
        // way.
        smith._note_model_call(std::string(error.what()));
        throw;
      }
      smith._note_model_call(std::nullopt);
      // Recorded as soon as the reply arrives, so that a later failure, such as an empty body,
      // still reports the cost.
      spent.tokens_in = reply.prompt_tokens;
      spent.tokens_out = reply.completion_tokens;
      body = Pagesmith::_sanitize_body(utils::text::strip(reply.content));
    } else {
      body = smith._structural_body(plan, grounding.grounding_text);
    }

    // The order matters: hedges are turned into markers first, the needs are read while the
    // markers are still there, and only then are they stripped. Empty sections go last, because
    // the earlier removals can leave a heading with nothing under it.
    body = _hedge_to_marker(body);
    page_needs = _parse_needs(body);
    body = _strip_markers(body);
    body = _scrub_hedges(body);
    body = _drop_empty_sections(body);

    // Checked after the clean-up, so a reply that had text but lost all of it is refused too.
    // Nothing has been written yet, and the previous file and row stay as they were.
    if (use_llm && utils::text::strip(body).empty())
      throw std::runtime_error("LLM produced an empty body for page '" + page_id +
                               "' (no prose after sanitize/scrub); refusing to write a body-less stub");

    if (use_llm && smith.wiki_config.diagrams() && smith.wiki_config.sequence_diagrams() &&
        smith.llm_client != nullptr && smith._should_add_sequence(plan)) {
      // A rejected diagram was paid for all the same.
      std::pair<std::int64_t, std::int64_t> sequence_cost{0, 0};
      auto sequence = smith._sequence_diagram(plan, grounding.grounding_text, &sequence_cost);
      // Added to the cost of the prose: 3000 prompt tokens for the page and 1200 for the diagram
      // make 4200.
      spent.tokens_in += sequence_cost.first;
      spent.tokens_out += sequence_cost.second;
      if (sequence) diagrams.emplace_back("Sequence Diagram", std::move(sequence->mermaid));
    }
  }

  std::string markdown;
  std::vector<PageJson> citations;
  bool unchanged = false;
  {
    std::lock_guard lock(run._db_lock);
    // Assigned, not appended: a reused page replaces any earlier entry with an empty list.
    run._page_needs[page_id] = page_needs;
    // Counted before the repair, so that citations the repair cuts still show up as dropped.
    const auto candidates = static_cast<std::int64_t>(citation_candidates(body));

    const CitationRepair repaired = smith._repair_citations(body);
    // Capped before assembly, so the cut can't fall inside a diagram or the sources list.
    body = capped_body(smith._scrub_inline_citations(repaired.text), page_id);
    markdown = smith._assemble(plan, body, diagrams);
    citations = smith._validate_citations(markdown, grounding.seed_citations);
    smith._ensure_min_citations(citations, plan.source_files);
    markdown = smith._append_sources(markdown, citations, plan);

    const auto kept = static_cast<std::int64_t>(citations.size());
    // Seed citations and source files also feed the list, so it can outgrow the candidates: 9
    // candidates and 6 kept give 3 dropped, while 2 candidates and 5 kept give 0, not -3.
    const std::int64_t dropped = std::max<std::int64_t>(0, candidates - kept);
    run._citations_kept += kept;
    run._citations_dropped += dropped;
    run._citations_removed += repaired.removed();
    run._citations_corrected += repaired.corrected();
    run._page_citations_removed[page_id] = repaired.removed();
    logger().debug("Wiki page '%s': %d citations kept, %d candidates dropped", page_id, kept, dropped);
    if (!repaired.problems.empty())
      logger().debug("Wiki page '%s': %d citations failed the index check, %d cut and %d corrected", page_id,
                     static_cast<std::int64_t>(repaired.problems.size()), repaired.removed(),
                     repaired.corrected());

    if (plan.level == "module" && plan.children.empty())
      run._page_digests[page_id] = Pagesmith::_page_digest(plan, body, citations);

    const std::string new_hash = _text_hash(markdown);
    const PageJson& stored_hash = member(prior.row, "content_hash");
    // Reuse alone is not enough: the citations were checked against the index again, and the text
    // may differ from last time. Without a stored hash the page counts as changed.
    unchanged = mode == "reuse" && stored_hash.is_string() && stored_hash.get<std::string>() == new_hash;
  }

  // Embedding first: when it fails, the page file, the row and the chunks all still describe the
  // previous build, so nothing disagrees with anything else.
  std::vector<PageJson> chunks;
  if (!unchanged) chunks = smith._chunk_and_embed(markdown, citations);

  {
    std::lock_guard lock(run._db_lock);
    const std::string rel_path = "pages/" + page_id + ".md";
    smith._refuse_linked_page_set();
    // Written even when the page is unchanged, which restores a missing or edited file.
    _atomic_write(smith.pages_dir / (page_id + ".md"), markdown);

    storage::WikiPageFields fields = pagesmith_detail::plan_row_fields(plan, rel_path);
    fields.source_files = plan.stored_source_files();
    // Refreshed for unchanged pages as well. The stale selection compares these hashes, and old
    // ones would have the page picked again on every build.
    fields.source_hashes = smith._hashes_with_steering(plan.source_files);
    fields.symbols = plan.symbols;
    fields.related_pages = plan.related_pages;
    fields.citations = citations;
    fields.content_hash = _text_hash(markdown);
    fields.model = use_llm ? smith.generation_config.model() : std::string("structural");
    fields.status = "built";
    fields.summary = plan.description;
    fields.build_cache = build_cache_text(body, diagrams, current_hash);
    // The row comes before the anchors and chunks, since both are stored under the key it returns.
    const std::int64_t page_fk = smith.repository.upsert_wiki_page(smith.branch, page_id, plan.title, fields);
    smith._store_citation_anchors(page_fk, citations);
    // An unchanged page has an empty `chunks` here because embedding was skipped; replacing would
    // wipe its stored chunks.
    if (!unchanged)
      smith.repository.replace_wiki_chunks(
          page_fk, smith.branch, chunks,
          smith.embedding_engine ? smith.embedding_engine->backend_name() : "");
  }
  return {spent.tokens_in, spent.tokens_out, unchanged ? "unchanged" : "built"};
}

}  // namespace

// Project pages are told apart by their own id, all others by level: every "module" page shares
// the aspect "module".
std::string _page_aspect(const PagePlan& plan) {
  return plan.level == "project" ? plan.page_id : plan.level;
}

// The id becomes part of the page's file name, so it is checked before any work starts.
// "Auth--flow" fails on both the capital and the double hyphen.
void check_page_id(std::string_view page_id) {
  if (!is_page_id(page_id))
    throw utils::ValueError("Invalid page id " + utils::pyjson::repr(PageJson(std::string(page_id))) +
                            ": page ids are lower-case letters and digits joined by single hyphens");
}

std::string grounding_hash(std::string_view grounding, const DiagramList& diagrams, std::string_view steering,
                           const PagePlan& plan, std::int64_t min_citations) {
  std::string text(grounding);
  for (const std::string& part : {_serialize_diagrams(diagrams), std::string(steering), plan.title,
                                  plan.description, plan.level, std::to_string(min_citations)}) {
    // The NUL keeps neighbouring parts apart: title "ab" with description "c" would otherwise hash
    // the same as "a" with "bc".
    text += '\0';
    text += part;
  }
  return _text_hash(text);
}

std::string build_cache_text(std::string_view prose, const DiagramList& diagrams,
                             std::string_view grounding_hash) {
  // `prior_state` reads these three keys back, so a renamed key must change in both places or
  // stored pages lose their reuse.
  PageJson cache = PageJson::object();
  cache["prose"] = std::string(prose);
  cache["diagrams"] = diagrams_json(diagrams);
  cache["grounding_hash"] = std::string(grounding_hash);
  utils::pyjson::DumpOptions options;
  options.ensure_ascii = false;
  return utils::pyjson::dumps(cache, options);
}

PageBuildFailed::PageBuildFailed(const std::string& message, std::int64_t tokens_in_,
                                 std::int64_t tokens_out_, std::exception_ptr cause_)
    : std::runtime_error(message), tokens_in(tokens_in_), tokens_out(tokens_out_), cause(std::move(cause_)) {}

Pagesmith::PageBuildOutcome Pagesmith::_build_page(PagePlan& plan, bool use_llm) {
  check_page_id(plan.page_id);
  Spent spent;
  try {
    return build_page_steps(*this, _state(), plan, use_llm, spent);
  } catch (const std::exception& error) {
    // With no tokens spent the original exception goes on with its type intact. Otherwise it is
    // wrapped with the counts, and the original is kept as `cause`.
    if (spent.tokens_in == 0 && spent.tokens_out == 0) throw;
    throw PageBuildFailed(error.what(), spent.tokens_in, spent.tokens_out, std::current_exception());
  }
}

}  // namespace halvet_mordane::workers
