// The business context of a branch: one model call over the README and the product components makes
// a small record of what the repository is for, business-context.json keeps it for later builds, and
// every page's grounding shows it (the full fact list on project and guide pages, the framing and the
// glossary everywhere else) so that the pages share one framing and one vocabulary.

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith/block_warnings.h"
#include "halvet_mordane/workers/pagesmith/build_run.h"
#include "halvet_mordane/workers/pagesmith/diagrams.h"
#include "halvet_mordane/workers/pagesmith/grounding.h"
#include "halvet_mordane/workers/pagesmith/index_facts.h"
#include "halvet_mordane/workers/pagesmith/internal.h"
#include "halvet_mordane/workers/pagesmith/jsonread.h"
#include "halvet_mordane/workers/pagesmith/probes.h"
#include "halvet_mordane/workers/pagesmith/steering.h"
#include "halvet_mordane/workers/promptbook.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;
using pagesmith_detail::list_member;
using pagesmith_detail::logger;
using pagesmith_detail::member;
using pagesmith_detail::page_set_json;
using pagesmith_detail::set_text;
using pagesmith_detail::string_member;
using pagesmith_detail::text_of;

namespace {

// Loading and storing both use this name beneath the page-set directory.
constexpr std::string_view kFileName = "business-context.json";
constexpr std::size_t kReadmeChars = 4000;
// The four caps limit how many items a page's grounding shows; the stored record keeps all of its
// items.
constexpr std::size_t kFeatureCap = 8;
constexpr std::size_t kEntityCap = 12;
constexpr std::size_t kRuleCap = 8;
constexpr std::size_t kGlossaryCap = 12;
constexpr std::size_t kFramingChars = 240;

// The whitespace trimmed from the end of a line: space, tab, the line breaks, vertical tab and form feed.
constexpr std::string_view kWhitespace = " \t\n\r\v\f";

// The items of a section with the cap applied: items of other types still count toward it.
std::vector<const PageJson*> capped(const PageJson& list, std::size_t cap) {
  // The pointers refer into `list`, so the record must outlive the result and stay unchanged while
  // it is used.
  std::vector<const PageJson*> items;
  for (const PageJson& item : list) {
    // With a cap of 8 and ten items of which the third is a number, the first eight are returned;
    // the formatter skips the number and shows seven lines.
    if (items.size() == cap) break;
    items.push_back(&item);
  }
  return items;
}

}  // namespace

// Without `force` a stored record wins. With it the model is asked first, and the stored record is
// only the fallback. Token counts are zero whenever the record comes from disk.
PageGrounder::BusinessContextResult PageGrounder::_load_or_build_business_context(bool use_llm, bool force) {
  const fs::path path = _paths.wiki_dir / kFileName;
  if (!force) {
    if (std::optional<PageJson> stored = read_json_object(_paths, path)) return {std::move(stored), 0, 0};
  }
  if (use_llm && _llm_client != nullptr) {
    try {
      BusinessContextResult built = _build_business_context();
      // An empty record is never written, so a reply without usable content cannot replace a good
      // record from an earlier build.
      if (built.record && !built.record->empty()) {
        // The write sits inside the try: if it throws, the failure is logged like a failed model
        // call and the record on disk is returned instead.
        _atomic_write(path, page_set_json(*built.record));
        return built;
      }
    } catch (const std::exception& error) {
      logger().warning("Business-context generation failed: %s", error.what());
    }
  }
  // Reached when the model may not be used, its call failed or its record was empty. The result
  // holds no record when none can be read.
  return {read_json_object(_paths, path), 0, 0};
}

// Gathers the README and the component summary, cuts them to the budget, asks the model once and
// parses its reply. Storing the record is left to the caller.
PageGrounder::BusinessContextResult PageGrounder::_build_business_context() {
  if (_llm_client == nullptr) return {PageJson::object(), 0, 0};

  std::vector<std::string> parts;
  if (const std::optional<fs::path> readme = find_readme(_paths.repo_root)) {
    const std::string text = read_redacted(_paths.repo_root, *readme, kReadmeChars);
    if (!text.empty()) {
      const std::string rel = forward_slashed(readme->lexically_relative(_paths.repo_root).generic_string());
      parts.push_back("## README (" + rel + ")\n" + text);
    }
  }
  // Every part is redacted (a failed redaction throws and nothing is sent) before the cut, so that
  // the budget bounds what is actually sent.
  if (std::string components = components_summary(_facts); !components.empty())
    parts.push_back(redact_secrets(components));
  // The README comes first, so an overlong text loses its component summary from the end. A
  // configured budget of 3000 tokens at scale 0.5 gives 1500, and a text estimated above that is
  // cut to 6000 characters.
  const std::string summary =
      _truncate_to_tokens(utils::text::join(parts, "\n\n"), answer_budget(_wiki_config, _run._budget_scale));
  std::optional<std::string> steering;
  // Steering travels beside the summary, outside its token budget, and stays unset when there is
  // no text.
  if (std::string text = steering_text(_run._steering); !text.empty()) steering = redact_secrets(text);

  const promptbook::Messages messages = promptbook::build_business_context_messages(summary, steering);
  const engines::LLMResult result =
      _llm_client->chat(messages, std::nullopt, _generation_config.max_output_tokens());

  // Starting from an empty object means a reply that fails to parse leads the caller to its stored
  // record.
  PageJson record = PageJson::object();
  try {
    record = _extract_json_object(result.content);
  } catch (const std::invalid_argument&) {
    // A reply without a usable object is no error: the stored record stays in use.
  }
  return {std::move(record), result.prompt_tokens, result.completion_tokens};
}

std::string PageGrounder::_format_business_context(const PageJson& bc) {
  std::vector<std::string> lines = {"## Business Context (grounding)"};
  if (std::string name = set_text(bc, "project_name"); !name.empty()) lines.push_back("Project: " + name);
  if (std::string problem = set_text(bc, "problem_solved"); !problem.empty())
    lines.push_back("Problem solved: " + problem);

  // Yields a tag only for a non-empty string; a location of another type adds nothing to the line.
  const auto location_tag = [this](const PageJson& item, std::string_view key) {
    const PageJson& value = member(item, key);
    return utils::pyjson::truthy(value) && value.is_string()
               ? _loc_tag(forward_slashed(value.get<std::string>()))
               : std::string();
  };

  if (const PageJson& features = list_member(bc, "key_features"); !features.empty()) {
    lines.emplace_back("Key features:");
    for (const PageJson* item : capped(features, kFeatureCap)) {
      if (item->is_object()) {
        // Trimming colons and spaces removes the dangling separator: "Search" with an empty
        // business value becomes "- Search".
        lines.push_back(utils::text::rstrip(
            "- " + text_of(member(*item, "feature")) + ": " + text_of(member(*item, "business_value")),
            ": "));
      } else if (item->is_string()) {
        lines.push_back("- " + item->get<std::string>());
      }
    }
  }
  if (const PageJson& entities = list_member(bc, "domain_entities"); !entities.empty()) {
    lines.emplace_back("Domain entities:");
    for (const PageJson* item : capped(entities, kEntityCap)) {
      if (item->is_object()) {
        const std::string tag = location_tag(*item, "location");
        // Only whitespace is trimmed here, so an entity "Order" with neither responsibility nor
        // tag reads "- Order:".
        lines.push_back(utils::text::rstrip(
            "- " + text_of(member(*item, "name")) + ": " + text_of(member(*item, "responsibility")) + tag,
            kWhitespace));
      } else if (item->is_string()) {
        lines.push_back("- " + item->get<std::string>());
      }
    }
  }
  if (const PageJson& rules = list_member(bc, "business_rules"); !rules.empty()) {
    lines.emplace_back("Business rules:");
    for (const PageJson* item : capped(rules, kRuleCap)) {
      if (item->is_object()) {
        const std::string tag = location_tag(*item, "enforced_in");
        lines.push_back(utils::text::rstrip("- " + text_of(member(*item, "rule")) + tag, kWhitespace));
      } else if (item->is_string()) {
        lines.push_back("- " + item->get<std::string>());
      }
    }
  }
  if (const PageJson& glossary = list_member(bc, "glossary"); !glossary.empty()) {
    lines.emplace_back("Glossary:");
    for (const PageJson* item : capped(glossary, kGlossaryCap)) {
      // A skipped item has still used up a place in the cap.
      if (!item->is_object()) continue;
      lines.push_back(utils::text::rstrip(
          "- " + text_of(member(*item, "term")) + ": " + text_of(member(*item, "definition")), ": "));
    }
  }
  // The heading is always the first line, so a single line means the record had nothing to show
  // and the block is left out.
  return lines.size() > 1 ? utils::text::join(lines, "\n") : std::string();
}

// The short form: at most one project line and one glossary line under a heading, or an empty
// string when both are missing.
std::string PageGrounder::_format_business_anchor(const PageJson& bc) {
  std::vector<std::string> lines;
  const std::string name = utils::text::strip(set_text(bc, "project_name"));
  // Splitting and rejoining folds line breaks and repeated spaces, which keeps the framing on one
  // line.
  const std::string problem = utils::text::join(utils::text::split(set_text(bc, "problem_solved")), " ");
  std::string framing;
  if (!name.empty() && !problem.empty()) {
    framing = name + " \u2014 " + problem;
  } else {
    framing = name.empty() ? problem : name;
  }
  // The limit covers name, dash and problem together, without the "Project: " label: a name of 20
  // characters leaves 217 for the problem.
  if (!framing.empty()) lines.push_back("Project: " + utils::text::cp_cut(framing, kFramingChars));

  std::vector<std::string> terms;
  for (const PageJson* item : capped(list_member(bc, "glossary"), kGlossaryCap)) {
    if (item->is_object() && utils::pyjson::truthy(member(*item, "term"))) {
      // Trimming spaces and equals signs turns "SKU = " with an empty definition into "SKU".
      terms.push_back(utils::text::strip(
          text_of(member(*item, "term")) + " = " + text_of(member(*item, "definition")), " ="));
    } else if (item->is_string()) {
      terms.push_back(item->get<std::string>());
    }
  }
  if (!terms.empty()) lines.push_back("Glossary: " + utils::text::join(terms, "; "));

  if (lines.empty()) return {};
  return "## Project Context (anchor)\n" + utils::text::join(lines, "\n");
}

// An indexed path gets square brackets, any other text round ones, so the two stay distinguishable
// in the grounding. The leading space lets callers append the tag directly.
std::string PageGrounder::_loc_tag(std::string_view loc) {
  if (loc.empty()) return {};
  const std::string path(loc);
  return _repository.get_file_by_path(path) ? " [" + path + "]" : " (" + path + ")";
}

}  // namespace halvet_mordane::workers
