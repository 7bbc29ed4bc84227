// The model tier of the lint: an optional decision-model pre-selection of page pairs that share
// source files, then one chat call over the page digests for contradictions and duplicated content.
// The chat model alone writes a finding's text; the decision model only narrows what it is shown.

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagecheck.h"
#include "halvet_mordane/workers/pagecheck/internal.h"
#include "halvet_mordane/workers/pagesmith/records.h"
#include "halvet_mordane/workers/promptbook.h"

namespace halvet_mordane::workers::pagecheck {

namespace fs = std::filesystem;
using pagecheck_detail::array_items;
using pagecheck_detail::Json;
using pagecheck_detail::logger;
using pagecheck_detail::member;
using pagecheck_detail::text_form;

namespace {

// Collects one summary per page, preferring the digest over the row's own, sends them to the chat
// model as "[id] title: summary" lines and turns its JSON reply into capped findings. When the
// lint_pairs feature is on, _candidate_pairs ranks pages by shared source files, _flag_pairs
// scores those pairs, and the flagged ones limit which summaries are sent. A scoring that flags
// nothing ends the pass before the chat call, while a failed one falls back to sending every
// summary. The record of the pre-selection is returned beside the findings.
constexpr std::int64_t kErrorChars = 200;

// digests.json of the page set, or an empty map when it is missing, unreadable, not UTF-8 or not
// JSON; the rows' own summaries serve then. Read through the confined reader: the file is committed.
Json read_digests(const fs::path& wiki_dir) {
  std::string bytes;
  try {
    bytes = utils::safe_open::ConfinedRoot(wiki_dir).read("digests.json", kMaxPageFileBytes);
  } catch (const std::system_error&) {
    return Json::object();
  } catch (const std::invalid_argument&) {
    return Json::object();
  }
  if (!utils::text::is_valid_utf8(bytes)) return Json::object();
  Json value;
  try {
    value = utils::pyjson::loads(bytes);
  } catch (const utils::ValueError&) {
    return Json::object();
  }
  // Valid JSON of another type, such as a list, is an error and not treated like a missing file:
  // nothing in the calling path here catches the throw.
  if (!value.is_object()) throw utils::TypeError("digests.json does not hold a JSON object");
  return value;
}

// Ids key the maps and sets below, so a row without one throws. An absent key and an explicit null
// look the same here, because member returns null for both.
std::string page_id_of(const Json& page) {
  const Json& id = member(page, "page_id");
  if (id.is_null()) throw utils::ValueError("page row without page_id");
  return text_form(id);
}

std::string pair_question(const PagePair& pair, std::string_view claim) {
  return "Pages " + pair.first + " and " + pair.second + " " + std::string(claim);
}

// Keeps only the parts of the reply that can be tied to real pages. With known {a, b}, a finding
// on ["a", "ghost"] is left with one page and dropped, because both kinds need at least two.
std::vector<LintJson> findings_of(const Json& reply, const std::set<std::string>& known) {
  std::vector<LintJson> out;
  const Json& items = member(reply, "findings");
  if (!utils::pyjson::truthy(items)) return out;
  // A text's characters and a map's keys are no findings.
  if (items.is_string() || items.is_object()) return out;
  // Strings and objects have already returned, so this lets only arrays through; a truthy number
  // or boolean throws.
  if (!items.is_structured()) throw utils::TypeError("'findings' is not a list");
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    const Json& raw_kind = member(item, "kind");
    // An absent kind becomes empty text and an explicit null its repr; neither matches a kind
    // below. Lowering lets "Contradiction" pass.
    const std::string kind =
        utils::text::lower(raw_kind.is_null() && !item.contains("kind") ? "" : text_form(raw_kind));
    Json pages = Json::array();
    for (const Json& page : array_items(item, "pages")) {
      std::string id = text_form(page);
      if (known.contains(id)) pages.push_back(std::move(id));
    }
    const Json& raw_detail = member(item, "detail");
    const std::string detail =
        utils::text::strip(raw_detail.is_null() && !item.contains("detail") ? "" : text_form(raw_detail));
    // The severity is fixed at medium; one stated by the model is not read.
    if ((kind == "contradiction" || kind == "duplication") && pages.size() >= 2 && !detail.empty())
      out.push_back(_finding("medium", kind, std::move(pages), detail));
  }
  return out;
}

}  // namespace

// Ranks page pairs by how many normalised source files they share; pairs sharing none are left
// out. Rows with the same page_id overwrite each other in the map, so the last one counts. The
// work grows with the square of the page count.
std::vector<PagePair> _candidate_pairs(const std::vector<LintJson>& pages) {
  std::map<std::string, std::set<std::string>> files_by_id;
  for (const Json& page : pages) {
    std::set<std::string> files;
    for (const Json& path : array_items(page, "source_files")) files.insert(_norm(text_form(path)));
    files_by_id[page_id_of(page)] = std::move(files);
  }
  std::vector<std::tuple<std::size_t, std::string, std::string>> scored;
  for (auto a = files_by_id.begin(); a != files_by_id.end(); ++a) {
    // Starting after `a` in a map sorted by id yields each pair once, smaller id first, and never
    // a page with itself.
    for (auto b = std::next(a); b != files_by_id.end(); ++b) {
      std::size_t shared = 0;
      // count is 0 or 1 on a set, so the sum is the size of the intersection: {x.cpp, y.cpp} and
      // {y.cpp, z.cpp} give 1.
      for (const std::string& path : a->second) shared += b->second.count(path);
      if (shared > 0) scored.emplace_back(shared, a->first, b->first);
    }
  }
  // Most shared files first, then by ids, so that the cut at _PAIR_MAX picks the same pairs on
  // every run. (1, a, c), (3, b, c), (1, a, b) become b/c, a/b, a/c.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) {
    if (std::get<0>(x) != std::get<0>(y)) return std::get<0>(x) > std::get<0>(y);
    return std::tie(std::get<1>(x), std::get<2>(x)) < std::tie(std::get<1>(y), std::get<2>(y));
  });
  std::vector<PagePair> pairs;
  for (std::size_t i = 0; i < scored.size() && i < _PAIR_MAX; ++i)
    pairs.emplace_back(std::get<1>(scored[i]), std::get<2>(scored[i]));
  return pairs;
}

// Asks two questions per pair, under keys built from the pair's index: pair 0 gets con_0 and
// dup_0. The answers are read back by that index, so `pairs` must not be reordered in between. An
// absent first result means the scoring failed, an empty one that no pair reached the threshold;
// the caller acts differently on the two.
std::pair<std::optional<std::vector<PagePair>>, LintJson> _flag_pairs(
    const engines::DecisionClient& decision_client, const LintJson& summaries,
    const std::vector<PagePair>& pairs) {
  // A page that occurs in several pairs is shown once, whatever the number of questions about it.
  std::set<std::string> involved;
  for (const PagePair& pair : pairs) involved.insert({pair.first, pair.second});
  Json shown = Json::object();
  for (const std::string& id : involved) {
    const auto summary = summaries.find(id);
    shown[id] = summary == summaries.end() ? Json("") : *summary;
  }
  const Json state = {{"pages", shown}};
  Json questions = Json::object();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::string n = std::to_string(i);
    questions["con_" + n] =
        engines::noul(pair_question(pairs[i], "make incompatible claims about the same behaviour."));
    questions["dup_" + n] = engines::noul(pair_question(
        pairs[i], "cover substantially the same content, so one could be merged into the other."));
  }
  std::optional<engines::DecisionResult> result;
  try {
    result =
        decision_client.decide(state, questions, {.question_version = std::string(_PAIR_QUESTION_VERSION)});
  } catch (const engines::DecisionError& error) {
    logger().warning("Wiki lint: decision pair pre-selection unavailable: %s", error.what());
    // Only a DecisionError turns into the fallback; other exceptions pass through. The record
    // holds a shortened message, the log the full one.
    return {std::nullopt, Json{{"calls", 0}, {"error", utils::text::cp_slice(error.what(), 0, kErrorChars)}}};
  }
  std::vector<PagePair> flagged;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::string n = std::to_string(i);
    // The higher of the two scores decides, so a pair that is only contradictory or only
    // duplicated still gets flagged. A score equal to the threshold counts.
    if (std::max(result->noul("con_" + n), result->noul("dup_" + n)) >= _PAIR_FLAG_MIN)
      flagged.push_back(pairs[i]);
  }
  // A cached result counts as zero calls, yet its token and cost figures are recorded as the
  // result reports them.
  Json decisions = {{"calls", result->cached() ? 0 : 1},
                    {"input_tokens", result->input_tokens()},
                    {"cost_usd", utils::text::round_half_even(result->cost(), 6)},
                    {"pairs_scored", pairs.size()},
                    {"pairs_flagged", flagged.size()}};
  return {std::move(flagged), std::move(decisions)};
}

// Returns the findings and the pre-selection record. The record is absent when no pre-selection
// ran: without a client, with the feature off, or with fewer than two summaries.
std::pair<std::vector<LintJson>, std::optional<LintJson>> _check_consistency_llm(
    const engines::LLMClient& llm_client, const fs::path& wiki_dir, const std::vector<LintJson>& pages,
    const engines::DecisionClient* decision_client) {
  const Json digests = read_digests(wiki_dir);
  Json summaries = Json::object();
  std::map<std::string, std::string> titles;
  for (const Json& page : pages) {
    const std::string page_id = page_id_of(page);
    const auto entry = digests.find(page_id);
    // An absent or falsy digest counts as an empty object, so the row's own summary can serve; a
    // truthy value that is no object throws below.
    const Json digest = entry == digests.end() || !utils::pyjson::truthy(*entry) ? Json::object() : *entry;
    if (!digest.is_object()) throw utils::TypeError("the digest of page '" + page_id + "' is not an object");
    std::string summary = pagecheck_detail::text_or_empty(digest, "summary");
    // This also covers a digest that exists but holds no summary. A page with neither is left out
    // of the comparison.
    if (summary.empty()) summary = pagecheck_detail::text_or_empty(page, "summary");
    if (summary.empty()) continue;
    summaries[page_id] = summary;
    titles[page_id] = pagecheck_detail::text_or_empty(page, "title");
  }
  // Both finding kinds need two pages, so with fewer summaries no model is called.
  if (summaries.size() < 2) return {{}, std::nullopt};

  std::optional<LintJson> decisions;
  std::optional<std::set<std::string>> focus;
  std::string hint;
  if (decision_client != nullptr && decision_client->feature_enabled("lint_pairs")) {
    std::vector<PagePair> pairs;
    for (PagePair& pair : _candidate_pairs(pages)) {
      // Candidates were chosen by files alone, so a page without a summary can still be among
      // them. This filter runs after the cut at _PAIR_MAX, so fewer pairs than that may remain and
      // no others move up.
      if (summaries.contains(pair.first) && summaries.contains(pair.second)) pairs.push_back(std::move(pair));
    }
    if (pairs.empty()) {
      // No pair to score is not the same as no pair flagged: `focus` stays unset and the chat
      // model still sees every summary.
      decisions = Json{{"calls", 0}, {"pairs_scored", 0}, {"pairs_flagged", 0}};
    } else {
      auto [flagged, record] = _flag_pairs(*decision_client, summaries, pairs);
      decisions = std::move(record);
      // The scoring worked and found nothing, so the chat call is saved. A failed scoring has no
      // value in `flagged` and goes on without focus or hint.
      if (flagged && flagged->empty()) return {{}, decisions};
      if (flagged) {
        focus.emplace();
        std::vector<std::string> shown;
        for (const PagePair& pair : *flagged) {
          focus->insert({pair.first, pair.second});
          shown.push_back(pair.first + " vs " + pair.second);
        }
        hint = "\n\nCANDIDATE PAIRS (score these first): " + utils::text::join(shown, ", ");
      }
    }
  }

  std::vector<std::string> lines;
  for (const auto& [page_id, summary] : summaries.items()) {
    // With a/b as the only flagged pair among pages a, b and c, the line for c is left out.
    if (focus && !focus->contains(page_id)) continue;
    lines.push_back("[" + page_id + "] " + titles[page_id] + ": " + summary.get<std::string>());
  }
  const std::string digest_block = utils::text::join(lines, "\n") + hint;
  const engines::LLMResult reply =
      llm_client.chat(promptbook::build_lint_messages(digest_block), std::nullopt, std::nullopt, true);
  Json parsed;
  try {
    parsed = _extract_json_object(reply.content);
  } catch (const utils::ValueError&) {
    // An unusable reply costs only the findings; the record of the pre-selection is still
    // returned.
    logger().warning("Wiki lint: LLM returned non-JSON; skipping consistency findings");
    return {{}, decisions};
  }
  std::set<std::string> known;
  // All rows count as known, not just the pages shown, so a finding may name a page outside the
  // focus.
  for (const Json& page : pages) known.insert(page_id_of(page));
  // Contradictions and duplications share this one cap and are counted together.
  return {_cap(findings_of(parsed, known), "contradiction"), decisions};
}

}  // namespace halvet_mordane::workers::pagecheck
