/*
 * Pins down the agent-facing tool descriptions: the record type that holds one text with its tier
 * and hints, the table that maps tool names to such records, and the lookup that returns a full
 * text by name. Small hand-made records exercise the type's own behaviour, then loops over the
 * whole table hold each entry to shared rules. The table is also compared with the parameter
 * catalogue, so tool names, their order and their listed actions have to change in both places
 * together. A local line splitter serves the checks that depend on a text's layout.
 */
#include "halvet_mordane/blurbtable.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "halvet_mordane/paramcatalog.h"
#include "halvet_mordane/utils/errors.h"

namespace blurbtable = halvet_mordane::blurbtable;
using blurbtable::BLURBTABLE;
using blurbtable::get_full_description;
using blurbtable::ToolDescription;

namespace {

// Splits at each line feed and keeps empty pieces, so the result has at least one element: ""
// gives one empty line, and "a\n" gives "a" and "".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    // For the last piece end is npos, and npos - start is still at least the remaining length,
    // which substr cuts to the end of the text. With "a\nb" the calls are substr(0, 1), then
    // substr(2, npos - 2), giving "b".
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

TEST(ToolDescription, ShortIsTheFirstLine) {
  EXPECT_EQ(blurbtable::CONSOLIDATED_STATUS_DESC.short_(),
            "Check index health, trigger reindex, view tool performance stats, or regenerate the static repo "
            "report (memory/codebase-index/REPORT.md).");
  // Edge cases of the cut at the first line feed: with none the whole text is the short form, and
  // a leading one leaves it empty instead of skipping to the next line.
  EXPECT_EQ((ToolDescription{.description = "One line only"}).short_(), "One line only");
  EXPECT_EQ((ToolDescription{.description = ""}).short_(), "");
  EXPECT_EQ((ToolDescription{.description = "\nsecond"}).short_(), "");
}

TEST(ToolDescription, FullIsTheWholeDescription) {
  const ToolDescription record{.description = "a\nb\nc", .tier = "extended"};
  EXPECT_EQ(record.full(), "a\nb\nc");
}

TEST(ToolDescription, TierDefaultsToCoreAndFieldsCannotBeAssigned) {
  ToolDescription record{.description = "text"};  // not const: the fields themselves refuse assignment
  EXPECT_EQ(record.tier, "core");
  // The doubled parentheses make decltype yield the type of the expression, an lvalue reference
  // that carries the field's constness.
  static_assert(!std::is_assignable_v<decltype((record.description)), std::string>);
  static_assert(!std::is_assignable_v<ToolDescription&, const ToolDescription&>);
  static_assert(!std::is_assignable_v<decltype((record.tier)), std::string>);
}

TEST(ToolDescription, EqualityIsFieldByField) {
  EXPECT_EQ((ToolDescription{.description = "x"}), (ToolDescription{.description = "x", .tier = "core"}));
  EXPECT_NE((ToolDescription{.description = "x"}), (ToolDescription{.description = "x", .tier = "extended"}));
  EXPECT_NE((ToolDescription{.description = "x"}), (ToolDescription{.description = "y"}));
}

TEST(ToolDescription, AnnotationsSayWhatACallMayDo) {
  using Hints = std::vector<std::pair<std::string, bool>>;
  // Hints are compared as an ordered list, so annotations() has to emit them in this order. A
  // read-only tool gives no destructiveHint at all, while the writers below state all three.
  const Hints read_only{{"readOnlyHint", true}, {"idempotentHint", true}};
  // status counts as read-only: what it writes is the tool's own index, derived from the checkout, and
  // an agent client that asks before every writing call would stop at the first "is the index ready?".
  const std::map<std::string, Hints> writers{
      {"remember", {{"readOnlyHint", false}, {"destructiveHint", true}, {"idempotentHint", true}}},
      {"wiki", {{"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", false}}},
      {"config", {{"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", true}}},
  };
  for (const auto& [name, description] : BLURBTABLE) {
    const auto writer = writers.find(name);
    // A tool absent from writers is expected to be read-only, so a new writing tool needs an entry
    // there or this fails with its name.
    EXPECT_EQ(description.annotations(), writer == writers.end() ? read_only : writer->second) << name;
  }
}

TEST(ToolDescription, AnUnmarkedToolClaimsNothing) {
  // A tool added without hints must stay behind an approval gate.
  const ToolDescription unmarked{.description = "x"};
  // Without hints each value is the cautious one: may write, may destroy, not repeatable.
  EXPECT_EQ(unmarked.annotations(),
            (std::vector<std::pair<std::string, bool>>{
                {"readOnlyHint", false}, {"destructiveHint", true}, {"idempotentHint", false}}));
}

TEST(Blurbtable, HoldsTheFourteenToolsInCatalogueOrderWithTheirTiers) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"status", "core"},      {"search", "core"},           {"symbol", "core"},  {"file", "core"},
      {"files", "core"},       {"architecture", "extended"}, {"git", "core"},     {"quality", "extended"},
      {"context", "extended"}, {"tests", "extended"},        {"explore", "core"}, {"remember", "core"},
      {"wiki", "extended"},    {"config", "extended"},
  };
  // Stops the test on a size mismatch, because the loop below indexes expected without a bounds
  // check.
  ASSERT_EQ(BLURBTABLE.size(), expected.size());
  std::size_t i = 0;
  int core = 0;
  int extended = 0;
  for (const auto& [name, description] : BLURBTABLE) {
    EXPECT_EQ(name, expected[i].first);
    EXPECT_EQ(description.tier, expected[i].second) << name;
    (description.tier == "core" ? core : extended) += 1;
    ++i;
  }
  EXPECT_EQ(core, 8);
  EXPECT_EQ(extended, 6);
  EXPECT_EQ(BLURBTABLE.keys(), halvet_mordane::paramcatalog::ALL_TOOLS);
}

TEST(Blurbtable, RecordsAreTheNamedConstants) {
  // Addresses are compared, not contents: the table has to refer to the named constants
  // themselves, and an equal copy would fail.
  EXPECT_EQ(&BLURBTABLE.at("explore"), &blurbtable::EXPLORE);
  EXPECT_EQ(&BLURBTABLE.at("remember"), &blurbtable::REMEMBER);
  EXPECT_EQ(&BLURBTABLE.at("wiki"), &blurbtable::CONSOLIDATED_WIKI_DESC);
  // Lookup is case-sensitive. A miss is a null pointer from find but an exception from at.
  EXPECT_EQ(BLURBTABLE.find("Status"), nullptr);
  EXPECT_THROW(BLURBTABLE.at("nope"), halvet_mordane::utils::KeyError);
}

// Every text: a first sentence, an "Actions: " line for tools with actions, optional guidance, a
// "Returns: " line and a closing "Ex: " line; plain ASCII, no trailing line feed.
TEST(Blurbtable, EveryTextFollowsTheAgentFacingFormat) {
  for (const auto& [name, description] : BLURBTABLE) {
    const std::string& text = description.description;
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_NE(text.back(), '\n') << name;
    // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative
    // and pass this comparison.
    for (unsigned char c : text) EXPECT_LT(c, 0x80) << name;
    const auto lines = lines_of(text);
    // Guards the indexing below, which reads the second line and the last two. In a text of
    // exactly three lines the second line is the "Returns: " line.
    ASSERT_GE(lines.size(), 3u) << name;
    // rfind with position 0 can match only at the start, so this is a prefix test; for "search"
    // the last line has to begin with "Ex: search(".
    EXPECT_EQ(lines.back().rfind("Ex: " + name + "(", 0), 0u) << name;
    EXPECT_EQ(lines[lines.size() - 2].rfind("Returns: ", 0), 0u) << name;

    // These three are the tools without an "Actions: " line. The check works both ways, so such a
    // line appearing in one of them fails too.
    const bool has_actions = name != "files" && name != "explore" && name != "remember";
    EXPECT_EQ(lines[1].rfind("Actions: ", 0) == 0, has_actions) << name;
    if (has_actions) {
      // The listed actions are the tool's published actions, in order.
      const auto* schema = halvet_mordane::paramcatalog::PARAMCATALOG.find(name);
      ASSERT_NE(schema, nullptr);
      std::string listed;
      // Relies on the action being the tool's first parameter and having an enum. The values are
      // joined with ", ", so symbols, code, definition and semantic become "Actions: symbols,
      // code, definition, semantic." once the prefix and full stop are added.
      for (const auto& action : *schema->params.front().enum_)
        listed += (listed.empty() ? "" : ", ") + action;
      EXPECT_EQ(lines[1], "Actions: " + listed + ".") << name;
    }
  }
}

TEST(GetFullDescription, ReturnsEveryLineOfTheText) {
  EXPECT_EQ(
      get_full_description("search"),
      "Search symbols, code text, find definitions, or search by meaning.\n"
      "Actions: symbols, code, definition, semantic.\n"
      "Symbol queries: bare terms match as substrings, '|' means OR ('save|store'), SQL wildcards honored "
      "('get_%'). semantic: describe what the code does in plain words.\n"
      "Returns: FQN+sig for symbols/semantic, file+line for code, location for definition.\n"
      "Ex: search(action=\"symbols\", query=\"Auth\"); search(action=\"semantic\", query=\"retry loop "
      "around the LLM call\")");
  // The counts follow from the format: first sentence, actions, returns and example make four, so
  // wiki has two guidance lines and config one. The files tool has neither actions nor guidance,
  // which leaves three.
  EXPECT_EQ(lines_of(get_full_description("wiki")).size(), 6u);
  EXPECT_EQ(lines_of(get_full_description("config")).size(), 5u);
  EXPECT_EQ(lines_of(get_full_description("files")).size(), 3u);
}

TEST(GetFullDescription, UnknownNamesGiveTheEmptyText) {
  // Names have to match exactly: a capital letter or a trailing space is already unknown. Unlike
  // the table's at, this lookup does not throw.
  for (const char* name : {"Search", "", "search ", "get_symbol", "not-a-tool"}) {
    EXPECT_EQ(get_full_description(name), "") << name;
  }
}

TEST(GetFullDescription, SpotChecksOfTheFixedTexts) {
  EXPECT_EQ(get_full_description("remember"),
            "Persist project memories across sessions - store, recall, list, or forget.\n"
            "Returns: confirmation for store/forget, value for recall, entries for list.\n"
            "Ex: remember(action=\"store\", key=\"arch-decision\", value=\"...\")");
  // Index 2 is the first guidance line, after the opening sentence and the actions; index 3 in the
  // wiki check below is the second.
  EXPECT_EQ(lines_of(get_full_description("config"))[2],
            "set/reset coerce+validate the value, save it, and AUTO-RESTART the affected scope "
            "(none|worker|daemon) so the change applies immediately. Secrets/API keys are env-only and "
            "rejected.");
  EXPECT_EQ(
      lines_of(get_full_description("wiki"))[3],
      "ask modes: rag (sections+citations, no LLM), answer (LLM), deep (multi-step; save=true files the "
      "answer as a durable Research Notes page).");
  EXPECT_EQ(blurbtable::EXPLORE.short_(),
            "Multi-strategy deep-dive in one call - symbols, files, callers, cache.");
}

}  // namespace
