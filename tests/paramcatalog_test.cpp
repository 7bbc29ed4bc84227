/*
 * Pins the tool parameter catalogue as tables and as the outputs derived from it: JSON Schemas,
 * command-line option rows, the tool list, mutation flags and argument checks. The tests read the
 * same global PARAMCATALOG and change none of it, so they need no fixture and no run order. Table
 * tests compare rows with literal values or shared invariants; derivation tests then walk the
 * catalogue and hold the output against the row it came from. A deliberate change to a tool
 * therefore usually means changing its literals here as well, such as counts, exact schema text or
 * help text. Validation is tested in its full form and in its kinds-only form, which differ in
 * what they leave to a handler.
 */
#include "halvet_mordane/paramcatalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/blurbtable.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "support/json_checks.h"

namespace pc = halvet_mordane::paramcatalog;
namespace pyjson = halvet_mordane::utils::pyjson;
using Json = nlohmann::ordered_json;
using pc::ALL_TOOLS;
using pc::Param;
using pc::PARAMCATALOG;
using pc::ToolSchema;

namespace {

using halvet_mordane::test_support::keys_of;

// Keeps declaration order and would keep duplicates, so the result can be compared with JSON key
// order and searched for neighbouring parameters.
std::vector<std::string> names_of(const ToolSchema& schema) {
  std::vector<std::string> names;
  for (const Param& param : schema.params) names.push_back(param.name);
  return names;
}

// Returns a reference into the catalogue itself, so callers may bind it, or something inside it,
// for as long as the catalogue lives. A name that is not there throws, which makes a misspelt name
// fail the test instead of comparing against an empty record.
const Param& param_of(std::string_view tool, std::string_view name) {
  for (const Param& param : PARAMCATALOG.at(tool).params) {
    if (param.name == name) return param;
  }
  throw std::out_of_range("no parameter " + std::string(name));
}

// --- Records ------------------------------------------------------------------------------------

TEST(ParamRecord, OnlyNameAndTypeLeavesEveryOtherFieldAtItsDefault) {
  // Designated initialisers set two fields; the others come from the struct's own default member
  // values, which is what the checks below pin.
  const Param param{.name = "x", .type = "string"};
  EXPECT_FALSE(param.required);
  EXPECT_EQ(param.description, "");
  EXPECT_FALSE(param.default_.has_value());
  EXPECT_FALSE(param.minimum.has_value());
  EXPECT_FALSE(param.maximum.has_value());
  EXPECT_FALSE(param.items_type.has_value());
  EXPECT_FALSE(param.enum_.has_value());
  EXPECT_TRUE((ToolSchema{.name = "empty"}).params.empty());
}

TEST(ParamRecord, EqualityIsFieldByFieldAndNumbersKeepTheirKind) {
  // The extra parentheses around the braces are needed: the preprocessor would otherwise split the
  // macro's arguments at the commas inside them.
  EXPECT_EQ((Param{.name = "a", .type = "integer", .default_ = 1}),
            (Param{.name = "a", .type = "integer", .default_ = 1}));
  // Both defaults are numerically one, but 1 is held as an integer and 1.0 as a double. Variants
  // holding different alternatives compare unequal, so the kind is part of a record's identity.
  EXPECT_NE((Param{.name = "a", .type = "integer", .default_ = 1}),
            (Param{.name = "a", .type = "integer", .default_ = 1.0}));
  EXPECT_NE((Param{.name = "a", .type = "string"}), (Param{.name = "a", .type = "string", .required = true}));
  // Checked at compile time: code that reaches a row by reference cannot overwrite it by assigning
  // another record to it.
  static_assert(!std::is_assignable_v<Param&, const Param&>);
  static_assert(!std::is_assignable_v<ToolSchema&, const ToolSchema&>);
}

// --- Tables -------------------------------------------------------------------------------------

TEST(ParamCatalog, HoldsTheFourteenToolsInOrder) {
  const std::vector<std::string> expected = {"status",       "search",   "symbol",  "file",    "files",
                                             "architecture", "git",      "quality", "context", "tests",
                                             "explore",      "remember", "wiki",    "config"};
  // Vector equality covers order as well as content, so moving a tool fails here even if nothing
  // is added or removed.
  EXPECT_EQ(PARAMCATALOG.keys(), expected);
  EXPECT_EQ(ALL_TOOLS, expected);
  // Compares addresses, not values: iteration and lookup by name must reach the same object, not
  // an equal copy. It also ties the key of an entry to its schema's own name field.
  for (const ToolSchema& schema : PARAMCATALOG) EXPECT_EQ(&PARAMCATALOG.at(schema.name), &schema);
  EXPECT_EQ(&PARAMCATALOG.at("explore"), &pc::EXPLORE);
  EXPECT_EQ(&PARAMCATALOG.at("file"), &pc::CONSOLIDATED_FILE);
  EXPECT_EQ(&PARAMCATALOG.at("files"), &pc::CONSOLIDATED_FILES);
  // Lookup is exact in case and punctuation. On a miss find gives a null pointer, while at throws,
  // so the choice between them decides how an unknown tool shows up.
  for (const char* name : {"Status", "get_symbol", "", "file-s"}) EXPECT_EQ(PARAMCATALOG.find(name), nullptr);
  EXPECT_THROW(PARAMCATALOG.at("nope"), halvet_mordane::utils::KeyError);
}

TEST(ParamCatalog, ParameterCountsAndActions) {
  // One expected row per tool. The action list is in schema order, since it is compared with the
  // enum element by element.
  struct Row {
    const char* tool;
    std::size_t params;
    std::vector<std::string> actions;  // empty: the tool has no action
  };
  const Row rows[] = {
      {"status", 3, {"check", "reindex", "perf_stats", "report"}},
      {"search", 12, {"symbols", "code", "definition", "semantic"}},
      {"symbol", 8, {"detail", "references", "callers", "hierarchy", "similar"}},
      {"file", 7, {"symbols", "imports", "related"}},
      {"files", 7, {}},
      {"architecture", 5, {"components", "dependencies", "endpoints"}},
      {"git", 10, {"changes", "hotspots", "diff"}},
      {"quality", 12, {"dead_code", "duplicates", "circular_deps", "impact"}},
      {"context", 13, {"task", "delta", "docs", "trace"}},
      {"tests", 8, {"recommended", "for_file", "code_for_test"}},
      {"explore", 4, {}},
      {"remember", 4, {"store", "recall", "list", "forget"}},
      {"wiki",
       13,
       {"ask", "generate", "status", "list", "read", "export", "lint", "plan", "page_context", "save_page"}},
      {"config", 4, {"list", "get", "set", "reset"}},
  };
  // Sums the counts found in the catalogue, not the expected ones; 3 + 12 + 8 + 7 + 7 + 5 + 10 +
  // 12 + 13 + 8 + 4 + 4 + 13 + 4 gives the 110 checked after the loop.
  std::size_t total = 0;
  for (const Row& row : rows) {
    const ToolSchema& schema = PARAMCATALOG.at(row.tool);
    EXPECT_EQ(schema.params.size(), row.params) << row.tool;
    total += schema.params.size();
    const Param& first = schema.params.front();
    if (row.actions.empty()) {
      // A tool without actions must not have the parameter anywhere, so the first position is
      // checked and then the whole list is counted.
      EXPECT_NE(first.name, "action") << row.tool;
      EXPECT_EQ(std::count_if(schema.params.begin(), schema.params.end(),
                              [](const Param& p) { return p.name == "action"; }),
                0)
          << row.tool;
      continue;
    }
    EXPECT_EQ(first.name, "action") << row.tool;
    EXPECT_EQ(first.type, "string");
    EXPECT_TRUE(first.required);
    EXPECT_FALSE(first.default_.has_value());
    // The enum is optional, and an empty optional is unequal to any vector, so this also proves
    // that the enum is present.
    EXPECT_EQ(first.enum_, row.actions) << row.tool;
    // The comparison goes through std::string because row.tool is a char pointer, and comparing it
    // with a literal would compare addresses. The lead ends with an opening quote, so a quoted
    // word must follow it at once.
    const std::string lead = row.tool == std::string("search") ? "Search mode: '" : "Action: '";
    // Searching backwards from position 0 can match only at position 0, which makes this a prefix
    // test: 0 on a match, npos otherwise.
    EXPECT_EQ(first.description.rfind(lead, 0), 0u) << row.tool;
    for (const auto& action : row.actions) {
      // The quotes are part of the search so that an action is not found by accident inside a
      // longer word or in plain prose.
      EXPECT_NE(first.description.find("'" + action + "'"), std::string::npos) << row.tool << " " << action;
    }
  }
  EXPECT_EQ(total, 110u);
}

// The invariants every row of every table keeps.
TEST(ParamCatalog, EveryRowKeepsTheCatalogueInvariants) {
  for (const ToolSchema& schema : PARAMCATALOG) {
    // Created afresh for each tool: a name must be unique within its tool but may recur in others,
    // as limit and offset do.
    std::set<std::string> seen;
    for (const Param& p : schema.params) {
      const std::string where = schema.name + "." + p.name;
      EXPECT_TRUE(seen.insert(p.name).second) << where << " is declared twice";
      EXPECT_TRUE(p.type == "string" || p.type == "integer" || p.type == "boolean" || p.type == "number" ||
                  p.type == "array")
          << where;
      EXPECT_FALSE(p.description.empty()) << where;
      // Comparing the two booleans checks both directions: an array without an item type fails,
      // and so does an item type on something that is not an array.
      EXPECT_EQ(p.items_type.has_value(), p.type == "array") << where;
      if (p.items_type) {
        EXPECT_EQ(*p.items_type, "string") << where;
      }
      const bool numeric = p.type == "integer" || p.type == "number";
      if (p.minimum || p.maximum) {
        // Either bound alone is enough to demand a numeric type; an offset, for example, has a
        // minimum and no maximum.
        EXPECT_TRUE(numeric) << where;
      }
      if (p.enum_) {
        EXPECT_EQ(p.type, "string") << where;
      }
      if (p.required) {
        // A required parameter must be supplied by the caller, so a default on it could never
        // apply.
        EXPECT_FALSE(p.default_.has_value()) << where;
      }

      // Defaults and bounds keep the numeric kind of their parameter.
      auto bound_kind_ok = [&](const std::optional<pc::ParamBound>& bound) {
        // An absent bound passes. Otherwise an integer parameter needs an int64 bound and any
        // other type a double, so a number parameter bounded by 0 instead of 0.0 fails. Bounds on
        // types that are not numeric have already been reported above.
        if (!bound) return true;
        return p.type == "integer" ? std::holds_alternative<std::int64_t>(*bound)
                                   : std::holds_alternative<double>(*bound);
      };
      EXPECT_TRUE(bound_kind_ok(p.minimum)) << where;
      EXPECT_TRUE(bound_kind_ok(p.maximum)) << where;
      // Everything below reads the default, so rows without one end here.
      if (!p.default_) continue;
      if (p.type == "integer") {
        EXPECT_TRUE(std::holds_alternative<std::int64_t>(*p.default_)) << where;
      }
      if (p.type == "number") {
        EXPECT_TRUE(std::holds_alternative<double>(*p.default_)) << where;
      }
      if (p.type == "boolean") {
        EXPECT_TRUE(std::holds_alternative<bool>(*p.default_)) << where;
      }
      if (p.type == "string") {
        EXPECT_TRUE(std::holds_alternative<std::string>(*p.default_)) << where;
      }
      if (p.enum_) {
        // An enum parameter was checked above to be a string, so its default is read as one;
        // std::get throws if the variant holds something else.
        const auto& value = std::get<std::string>(*p.default_);
        EXPECT_NE(std::find(p.enum_->begin(), p.enum_->end(), value), p.enum_->end()) << where;
      }
      // A default lies inside its bounds; validating it against its own parameter must pass.
      Json args = Json::object();
      // Stores the default in its native type, so an integer reaches the validator as a JSON
      // integer and a double as a real.
      std::visit([&](const auto& v) { args[p.name] = v; }, *p.default_);
      // Only kinds are checked because the object holds a single key. With the full checks, search
      // given just its default limit of 20 would be refused for its missing action. The kinds form
      // does not judge ranges either, so the bounds are compared by hand below.
      EXPECT_NO_THROW(pc::validate_arguments(schema.name, args, pc::ArgumentChecks::kinds)) << where;
      if (p.minimum || p.maximum) {
        // Brings integers and reals to double so that one comparison serves both. The explicit
        // return type is needed because std::visit wants the same type from each alternative.
        const double value = std::visit(
            [](const auto& v) -> double {
              // The cast is compiled only for arithmetic alternatives; a string cannot be cast to
              // double, so without if constexpr the visitor would not compile.
              if constexpr (std::is_arithmetic_v<std::decay_t<decltype(v)>>) return static_cast<double>(v);
              return 0.0;
            },
            *p.default_);
        auto as_double = [](const pc::ParamBound& b) {
          return std::visit([](auto v) { return double(v); }, b);
        };
        if (p.minimum) {
          EXPECT_GE(value, as_double(*p.minimum)) << where;
        }
        if (p.maximum) {
          EXPECT_LE(value, as_double(*p.maximum)) << where;
        }
      }
    }
  }
}

// Collects the names in catalogue order and then in parameter order, so the expected list depends
// on both. Action is left out because the per-tool table above already proves it required wherever
// a tool has one.
TEST(ParamCatalog, OnlyTheListedParametersAreRequired) {
  std::vector<std::string> required;
  for (const ToolSchema& schema : PARAMCATALOG) {
    for (const Param& p : schema.params) {
      if (p.required && p.name != "action") required.push_back(schema.name + "." + p.name);
    }
  }
  EXPECT_EQ(required, (std::vector<std::string>{"search.query", "symbol.fqn", "file.path", "explore.query"}));
}

TEST(ParamCatalog, LimitsAndOffsetsFollowTheirConventions) {
  // The bounds are int64 so that they can be wrapped in ParamValue and ParamBound as integers, the
  // kind the catalogue must hold.
  struct Row {
    const char* tool;
    std::int64_t limit_default;
    std::int64_t limit_max;
    bool has_offset;
  };
  const Row rows[] = {{"search", 20, 200, true},       {"symbol", 50, 200, true}, {"files", 100, 500, true},
                      {"architecture", 50, 200, true}, {"git", 50, 200, true},    {"quality", 100, 500, true},
                      {"tests", 50, 200, true},        {"wiki", 50, 200, true}};
  for (const Row& row : rows) {
    const Param& limit = param_of(row.tool, "limit");
    EXPECT_EQ(limit.type, "integer");
    // The wrapped value makes this a check of presence, kind and number together: an absent
    // default or 20.0 in place of 20 would both fail.
    EXPECT_EQ(limit.default_, pc::ParamValue(row.limit_default)) << row.tool;
    EXPECT_EQ(limit.minimum, pc::ParamBound(std::int64_t{1})) << row.tool;
    EXPECT_EQ(limit.maximum, pc::ParamBound(row.limit_max)) << row.tool;
    const auto names = names_of(PARAMCATALOG.at(row.tool));
    const auto at = std::find(names.begin(), names.end(), "limit");
    if (!row.has_offset) {
      EXPECT_EQ(std::find(names.begin(), names.end(), "offset"), names.end()) << row.tool;
      continue;
    }
    // Offset must come directly after limit. The param_of call above throws if limit is missing,
    // so at points to a real element here, and the fatal assertion stops the test before the next
    // line could read past the end.
    ASSERT_NE(at + 1, names.end());
    EXPECT_EQ(*(at + 1), "offset") << row.tool;
    const Param& offset = param_of(row.tool, "offset");
    EXPECT_EQ(offset.default_, pc::ParamValue(std::int64_t{0}));
    EXPECT_EQ(offset.minimum, pc::ParamBound(std::int64_t{0}));
    // An offset has a floor of 0 but no ceiling; the limit is the one of the two that is capped.
    EXPECT_FALSE(offset.maximum.has_value());
  }
}

TEST(ParamCatalog, ParametersThatDifferFromToolToTool) {
  // source_only: no default in search, false in files and git, true in symbol.
  EXPECT_FALSE(param_of("search", "source_only").default_.has_value());
  // A default of false is not the same as no default: here the optional holds a value, while in
  // search it is empty and the schema leaves the key out.
  EXPECT_EQ(param_of("files", "source_only").default_, pc::ParamValue(false));
  EXPECT_EQ(param_of("git", "source_only").default_, pc::ParamValue(false));
  EXPECT_EQ(param_of("symbol", "source_only").default_, pc::ParamValue(true));
  // depth: an integer 1..10 in symbol, 1..5 in quality, a string in explore.
  EXPECT_EQ(param_of("symbol", "depth").maximum, pc::ParamBound(std::int64_t{10}));
  EXPECT_EQ(param_of("quality", "depth").maximum, pc::ParamBound(std::int64_t{5}));
  EXPECT_EQ(param_of("explore", "depth").type, "string");
  // The same parameter name carries a different type in another tool, so a name alone does not
  // identify a parameter; lookups need the tool as well.
  EXPECT_EQ(param_of("explore", "depth").enum_, (pc::Values{"quick", "standard", "deep"}));
  // token_budget has its own default and bounds per tool.
  EXPECT_EQ(param_of("context", "token_budget").minimum, pc::ParamBound(std::int64_t{100}));
  EXPECT_EQ(param_of("explore", "token_budget").maximum, pc::ParamBound(std::int64_t{8000}));
  EXPECT_EQ(param_of("wiki", "token_budget").default_, pc::ParamValue(std::int64_t{6000}));
  // Real numbers stay real.
  EXPECT_EQ(param_of("symbol", "similarity_threshold").default_, pc::ParamValue(0.5));
  EXPECT_EQ(param_of("symbol", "similarity_threshold").minimum, pc::ParamBound(0.0));
  EXPECT_EQ(param_of("quality", "similarity_threshold").default_, pc::ParamValue(0.7));
  // since publishes 7d for every action; the hotspot default lives only in the description.
  EXPECT_EQ(param_of("git", "since").default_, pc::ParamValue(std::string("7d")));
  // top_k of wiki: bounds without a default.
  EXPECT_FALSE(param_of("wiki", "top_k").default_.has_value());
  // base_branch: no tool sets a default, so that the default branch is detected where it is not "main".
  for (const char* tool : {"git", "context", "tests"}) {
    // An absent default keeps "not given" distinguishable from a branch the caller named.
    EXPECT_FALSE(param_of(tool, "base_branch").default_.has_value()) << tool;
  }
  // config sections: seven, without "decision"; value is always a string.
  const auto& sections = *param_of("config", "section").enum_;
  // The reference stays valid because param_of returns the catalogue's own record, not a
  // temporary.
  EXPECT_EQ(sections.size(), 7u);
  EXPECT_EQ(std::find(sections.begin(), sections.end(), "decision"), sections.end());
  EXPECT_EQ(param_of("config", "value").type, "string");
  // Memory and configuration keys are not required by the schema; their handlers check them.
  EXPECT_FALSE(param_of("remember", "key").required);
  EXPECT_FALSE(param_of("config", "section").required);
}

TEST(ParamCatalog, MutationAndProfileTables) {
  // Pinning the size as well as the entries means that a fifth tool with mutating actions fails
  // here. The four sets hold 1 + 2 + 2 + 2 = 7 actions, the seven combinations the mutation test
  // expects to be true.
  EXPECT_EQ(pc::kMutationActions.size(), 4u);
  EXPECT_EQ(pc::kMutationActions.at("status"), (std::set<std::string>{"reindex"}));
  EXPECT_EQ(pc::kMutationActions.at("remember"), (std::set<std::string>{"store", "forget"}));
  EXPECT_EQ(pc::kMutationActions.at("wiki"), (std::set<std::string>{"generate", "save_page"}));
  EXPECT_EQ(pc::kMutationActions.at("config"), (std::set<std::string>{"set", "reset"}));
  EXPECT_EQ(pc::kProfileTiers.size(), 3u);
  // An empty optional means no tier filter, which is not the same as an empty set of tiers. The
  // key itself must exist, since at throws otherwise.
  EXPECT_FALSE(pc::kProfileTiers.at("full").has_value());
  EXPECT_EQ(pc::kProfileTiers.at("core"), std::set<std::string>{"core"});
  EXPECT_EQ(pc::kProfileTiers.at("minimal"), pc::kProfileTiers.at("core"));
  EXPECT_TRUE(pc::PARAM_NAME_MAPPINGS.empty());
}

// --- JSON Schemas -------------------------------------------------------------------------------

TEST(GetMcpSchema, StatusSchemaIsExact) {
  // Compares the serialised text, so key order and spacing are pinned along with content. The raw
  // strings use the delimiter j because the text itself contains a closing parenthesis followed by
  // a quote, which would end an undelimited raw string early.
  EXPECT_EQ(
      pyjson::dumps(pc::get_mcp_schema("status")),
      R"j({"type": "object", "properties": {"action": {"type": "string", "description": "Action: 'check' )j"
      R"j((index status), 'reindex' (force reindex), 'perf_stats' (tool timing metrics), 'report' )j"
      R"j((regenerate REPORT.md)", "enum": ["check", "reindex", "perf_stats", "report"]}, "paths": )j"
      R"j({"type": "array", "description": "Specific paths to reindex (reindex only)", "items": {"type": )j"
      R"j("string"}}, "clear_existing": {"type": "boolean", "description": "Clear existing data before )j"
      R"j(reindex (reindex only)", "default": false}}, "required": ["action"]})j");
}

TEST(GetMcpSchema, ExploreSchemaIsExact) {
  // Covers what the status schema does not: string defaults beside an enum, integer bounds, and a
  // required list that names something other than action. Query has no default, so it has no
  // default key.
  EXPECT_EQ(
      pyjson::dumps(pc::get_mcp_schema("explore")),
      R"j({"type": "object", "properties": {"query": {"type": "string", "description": "Natural language )j"
      R"j(query for multi-strategy deep-dive"}, "scope": {"type": "string", "description": "Exploration )j"
      R"j(scope: file, module, or project", "default": "module", "enum": ["file", "module", "project"]}, )j"
      R"j("depth": {"type": "string", "description": "Exploration depth: quick, standard, or deep", )j"
      R"j("default": "standard", "enum": ["quick", "standard", "deep"]}, "token_budget": {"type": )j"
      R"j("integer", "description": "Max tokens for response", "default": 2000, "minimum": 500, )j"
      R"j("maximum": 8000}}, "required": ["query"]})j");
}

TEST(GetMcpSchema, RealBoundsStayRealAndZeroIsWritten) {
  const Json symbol = pc::get_mcp_schema("symbol");
  // The bounds are written 0.0 and 1.0 because they are stored as doubles; the integer offset
  // below writes plain 0. Both zeros must appear, so a key has to depend on whether the value is
  // present and not on whether it is nonzero.
  EXPECT_EQ(pyjson::dumps(symbol["properties"]["similarity_threshold"]),
            R"j({"type": "number", "description": "Minimum similarity score 0.0-1.0 (similar only)", )j"
            R"j("default": 0.5, "minimum": 0.0, "maximum": 1.0})j");
  EXPECT_EQ(pyjson::dumps(symbol["properties"]["offset"]),
            R"j({"type": "integer", "description": "Pagination offset (references, callers, hierarchy)", )j"
            R"j("default": 0, "minimum": 0})j");
  EXPECT_EQ(symbol["required"], Json::array({"action", "fqn"}));
}

TEST(GetMcpSchema, SearchAndWikiDetails) {
  const Json search = pc::get_mcp_schema("search");
  // A parameter without a default gets no key at all, not a null one.
  EXPECT_FALSE(search["properties"]["source_only"].contains("default"));
  EXPECT_EQ(keys_of(search["properties"]["offset"]),
            (std::vector<std::string>{"type", "description", "default", "minimum"}));
  EXPECT_EQ(search["required"], Json::array({"action", "query"}));
  // Taken by value: the schema is a temporary that ends with this statement, so a reference into
  // it would dangle.
  const Json top_k = pc::get_mcp_schema("wiki")["properties"]["top_k"];
  EXPECT_EQ(keys_of(top_k), (std::vector<std::string>{"type", "description", "minimum", "maximum"}));
  EXPECT_EQ(top_k["minimum"], 1);
  EXPECT_EQ(top_k["maximum"], 50);
}

TEST(GetMcpSchema, FilesHasAnEmptyRequiredList) {
  const Json files = pc::get_mcp_schema("files");
  // The required key is written even when nothing is required, so readers of a schema can rely on
  // finding an array there.
  EXPECT_EQ(keys_of(files), (std::vector<std::string>{"type", "properties", "required"}));
  EXPECT_TRUE(files["required"].is_array());
  EXPECT_TRUE(files["required"].empty());
  EXPECT_EQ(files["properties"].begin().key(), "path");
}

// Every tool: properties in parameter order, required in parameter order, and each property's keys a
// subsequence of the fixed key order, each present exactly under its rule.
TEST(GetMcpSchema, EveryToolFollowsTheShapeRules) {
  const std::vector<std::string> key_order = {"type",    "description", "default", "minimum",
                                              "maximum", "enum",        "items"};
  for (const ToolSchema& schema : PARAMCATALOG) {
    const Json derived = pc::get_mcp_schema(schema.name);
    // Fatal, because the checks that follow index into properties and required and make no sense
    // without them.
    ASSERT_EQ(keys_of(derived), (std::vector<std::string>{"type", "properties", "required"})) << schema.name;
    EXPECT_EQ(derived["type"], "object");
    EXPECT_EQ(keys_of(derived["properties"]), names_of(schema)) << schema.name;
    // Rebuilt from the rows while the loop runs and compared at the end; array equality also
    // checks that the order follows the parameters.
    Json required = Json::array();
    for (const Param& p : schema.params) {
      if (p.required) required.push_back(p.name);
      const Json& property = derived["properties"][p.name];
      const auto keys = keys_of(property);
      // Position in key_order of the previous key. The keys type, description, minimum, maximum
      // give 0, 1, 3, 4 and pass; minimum before default would give 3 and then 2 and fail.
      std::size_t last = 0;
      for (const auto& key : keys) {
        const auto at = std::find(key_order.begin(), key_order.end(), key);
        // Must be fatal: the position computed next has no meaning for a key that was not found.
        ASSERT_NE(at, key_order.end()) << schema.name << "." << p.name << " has " << key;
        EXPECT_GE(static_cast<std::size_t>(at - key_order.begin()), last) << schema.name << "." << p.name;
        last = at - key_order.begin();
      }
      EXPECT_EQ(property["type"], p.type);
      EXPECT_EQ(property.contains("default"), p.default_.has_value()) << schema.name << "." << p.name;
      EXPECT_EQ(property.contains("minimum"), p.minimum.has_value());
      EXPECT_EQ(property.contains("maximum"), p.maximum.has_value());
      EXPECT_EQ(property.contains("enum"), p.enum_.has_value());
      EXPECT_EQ(property.contains("items"), p.type == "array");
      // JSON Schema lists required names on the enclosing object, so the flag must not leak into
      // the property itself.
      EXPECT_FALSE(property.contains("required"));
      if (p.type == "array") {
        EXPECT_EQ(property["items"], (Json{{"type", "string"}}));
      }
      if (p.default_ && p.type == "integer") {
        // The kind needs its own check because nlohmann::json treats 5 and 5.0 as equal, so a
        // plain comparison would not notice an integer turning into a real.
        EXPECT_TRUE(property["default"].is_number_integer());
      }
      if (p.default_ && p.type == "number") {
        EXPECT_TRUE(property["default"].is_number_float());
      }
    }
    EXPECT_EQ(derived["required"], required) << schema.name;
  }
}

TEST(GetMcpSchema, UnknownNamesGetAnEmptySchemaOfTheirOwn) {
  // Near misses on purpose: a different spelling, the empty string and a wrong case must yield the
  // empty schema, with no exception and no closest match.
  for (const char* name : {"get_symbol", "search-symbols", "", "Status"}) {
    EXPECT_EQ(pyjson::dumps(pc::get_mcp_schema(name)),
              R"j({"type": "object", "properties": {}, "required": []})j")
        << name;
  }
  // Changes one result and asks again. If the function handed out a shared object, the added key
  // would show up in the second call; the same is tried below for a known tool by erasing a key.
  Json first = pc::get_mcp_schema("nope");
  first["properties"]["x"] = 1;
  EXPECT_TRUE(pc::get_mcp_schema("nope")["properties"].empty());
  Json status = pc::get_mcp_schema("status");
  status["properties"].erase("action");
  EXPECT_TRUE(pc::get_mcp_schema("status")["properties"].contains("action"));
}

// --- Command-line option rows -------------------------------------------------------------------

TEST(GetCliParams, ExploreRows) {
  using K = pc::ValueKind;
  // Whole rows are compared, so order, kind, the required flag and help text are pinned together.
  // The default is appended to the description in parentheses, and query, which has none, keeps
  // its description unchanged. Bounds such as 500 and 8000 do not appear in the help.
  EXPECT_EQ(
      pc::get_cli_params("explore"),
      (std::vector<pc::CliParam>{
          {"--query", K::text, true, "Natural language query for multi-strategy deep-dive"},
          {"--scope", K::text, false, "Exploration scope: file, module, or project (default: module)"},
          {"--depth", K::text, false, "Exploration depth: quick, standard, or deep (default: standard)"},
          {"--token-budget", K::integer, false, "Max tokens for response (default: 2000)"},
      }));
}

TEST(GetCliParams, KindsAndDefaultSuffixes) {
  using K = pc::ValueKind;
  // Returns a copy of the row, because the vector from get_cli_params is a temporary that is gone
  // once the loop is left. An option that does not exist throws, so a wrong name cannot pass
  // unnoticed.
  auto row = [](std::string_view tool, std::string_view cli_name) {
    for (const auto& r : pc::get_cli_params(tool)) {
      if (r.cli_name == cli_name) return r;
    }
    throw std::out_of_range(std::string(cli_name));
  };
  EXPECT_EQ(row("search", "--is-regex"),
            (pc::CliParam{"--is-regex", K::boolean, false, "Treat query as regex pattern (code only)"}));
  EXPECT_EQ(row("file", "--include-private").help_text, "Include private/internal symbols (symbols only)");
  EXPECT_EQ(row("file", "--include-private").type, K::boolean);
  // The default follows any parentheses already in the description, so two groups can stand side
  // by side. The real value is printed as 0.5.
  EXPECT_EQ(row("symbol", "--similarity-threshold"),
            (pc::CliParam{"--similarity-threshold", K::real, false,
                          "Minimum similarity score 0.0-1.0 (similar only) (default: 0.5)"}));
  // A default of 0 is still shown: the suffix depends on a default being present, not on its
  // value.
  EXPECT_EQ(row("search", "--offset"),
            (pc::CliParam{"--offset", K::integer, false, "Pagination offset (default: 0)"}));
  // An array parameter is offered as text, and its row does not say that it takes a list. That
  // information comes from get_array_params.
  EXPECT_EQ(row("file", "--kinds"),
            (pc::CliParam{"--kinds", K::text, false, "Filter by symbol kinds (symbols only)"}));
  EXPECT_EQ(row("file", "--relationship-types").cli_name, "--relationship-types");
  // With no default in the catalogue there is no suffix, and the description itself says what
  // omission means.
  EXPECT_EQ(row("wiki", "--top-k").help_text,
            "Number of wiki chunks to retrieve (ask only); omit to use the configured wiki.retrieval_top_k");
  EXPECT_EQ(row("git", "--base-branch").help_text,
            "Base branch to compare against (diff only, auto-detects if not specified)");
  EXPECT_EQ(row("quality", "--similarity-threshold").help_text,
            "Minimum similarity score for duplicates (duplicates only) (default: 0.7)");
  EXPECT_EQ(row("status", "--action").required, true);
}

TEST(GetCliParams, OneRowPerParameterAndNoneForUnknownTools) {
  for (const ToolSchema& schema : PARAMCATALOG) {
    const auto rows = pc::get_cli_params(schema.name);
    // Fatal, since the loop below uses one index for both vectors.
    ASSERT_EQ(rows.size(), schema.params.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].cli_name, "--" + pc::snake_to_kebab(schema.params[i].name));
      EXPECT_EQ(rows[i].required, schema.params[i].required);
      // Checks only that the help starts with the description, because a default suffix may follow
      // it.
      EXPECT_EQ(rows[i].help_text.rfind(schema.params[i].description, 0), 0u);
    }
  }
  // An unknown tool yields no rows, unlike PARAMCATALOG.at, which throws for the same name.
  EXPECT_TRUE(pc::get_cli_params("get_symbol").empty());
  EXPECT_TRUE(pc::get_cli_params("").empty());
}

TEST(GetArrayParams, SixNamesAcrossAllTools) {
  // A set of bare names without their tools, so a name shared by several tools counts once. A new
  // array parameter with a new name must be added here.
  EXPECT_EQ(pc::get_array_params(), (std::set<std::string>{"paths", "kinds", "relationship_types",
                                                           "prefer_kinds", "include", "changed_files"}));
}

TEST(SnakeToKebab, EveryUnderscoreBecomesOneHyphen) {
  EXPECT_EQ(pc::snake_to_kebab("relationship_types"), "relationship-types");
  EXPECT_EQ(pc::snake_to_kebab("status"), "status");
  // Leading, doubled and trailing underscores are converted one for one, with no trimming or
  // merging, and letter case is left alone.
  EXPECT_EQ(pc::snake_to_kebab("_a__B_"), "-a--B-");
  EXPECT_EQ(pc::snake_to_kebab(""), "");
}

TEST(IsMutation, SevenCombinationsChangeState) {
  struct Case {
    const char* tool;
    // An empty optional stands for a call without an action, which must count as not mutating even
    // for a tool that has mutating actions.
    std::optional<std::string_view> action;
    bool expected;
  };
  // Apart from the seven true pairs, the table shows that an action counts only under its own
  // tool, as explore with store is false, and that both names are matched by exact case.
  const Case cases[] = {
      {"status", "reindex", true},   {"status", "check", false},   {"status", std::nullopt, false},
      {"status", "report", false},   {"remember", "store", true},  {"remember", "forget", true},
      {"remember", "recall", false}, {"wiki", "save_page", true},  {"wiki", "generate", true},
      {"wiki", "ask", false},        {"config", "set", true},      {"config", "reset", true},
      {"config", "get", false},      {"explore", "store", false},  {"files", "reindex", false},
      {"Status", "reindex", false},  {"status", "Reindex", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pc::_is_mutation(c.tool, c.action), c.expected) << c.tool << " " << c.action.value_or("<none>");
  }
  // Leaving the second argument out must give the same answer as passing an empty optional.
  EXPECT_FALSE(pc::_is_mutation("status"));
}

// --- Tool list ----------------------------------------------------------------------------------

TEST(AllTiers, DerivedFromTheDescriptions) {
  EXPECT_EQ(pc::_all_tiers(), (std::set<std::string>{"core", "extended"}));
}

TEST(GetMcpToolsList, FullProfileListsEveryToolWithItsSchemaAndDescription) {
  // Called without options, which has to mean the full profile; the last line of the test compares
  // it with an explicit "full".
  const Json tools = pc::get_mcp_tools_list();
  ASSERT_TRUE(tools.is_array());
  ASSERT_EQ(tools.size(), 14u);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Json& entry = tools[i];
    EXPECT_EQ(keys_of(entry),
              (std::vector<std::string>{"name", "description", "inputSchema", "annotations"}));
    EXPECT_EQ(entry["name"], ALL_TOOLS[i]);
    EXPECT_EQ(entry["description"], halvet_mordane::blurbtable::get_full_description(ALL_TOOLS[i]));
    // Compares text because Json equality would accept 0 where 0.0 is expected, while the dumped
    // forms differ.
    EXPECT_EQ(pyjson::dumps(entry["inputSchema"]), pyjson::dumps(pc::get_mcp_schema(ALL_TOOLS[i])));
    // The tool list marks a tool read-only exactly when none of its actions changes persistent state
    // but the tool's own derived index (status: a reindex, the report beside it).
    ASSERT_TRUE(entry["annotations"].is_object());
    // For example, files has no mutating actions and must be true, wiki has some and must be
    // false, and status must be true although reindex is in the mutation table. The hint therefore
    // cannot be derived from that table alone.
    EXPECT_EQ(entry["annotations"]["readOnlyHint"],
              !pc::kMutationActions.contains(ALL_TOOLS[i]) || ALL_TOOLS[i] == "status")
        << ALL_TOOLS[i];
    // Rebuilds the object from the blurb table's own pairs in their order, so the list may neither
    // drop, add nor reorder a hint.
    Json expected = Json::object();
    for (const auto& [hint, value] : halvet_mordane::blurbtable::BLURBTABLE.at(ALL_TOOLS[i]).annotations())
      expected[hint] = value;
    EXPECT_EQ(pyjson::dumps(entry["annotations"]), pyjson::dumps(expected));
  }
  // The whole description, not its first line.
  const std::string description = tools[1]["description"];
  EXPECT_NE(description.find('\n'), std::string::npos);
  // Takes the text after the last newline and tests its prefix: the example call must be the last
  // line of the description.
  EXPECT_EQ(description.substr(description.rfind('\n') + 1).rfind("Ex: search(", 0), 0u);
  EXPECT_EQ(pyjson::dumps(pc::get_mcp_tools_list({.profile = "full"})), pyjson::dumps(tools));
}

TEST(GetMcpToolsList, ProfilesSelectTiers) {
  auto names = [](const Json& tools) {
    std::vector<std::string> out;
    for (const auto& entry : tools) out.push_back(entry["name"]);
    return out;
  };
  // The filtered list keeps catalogue order. Six of the fourteen tools drop out: architecture,
  // quality, context, tests, wiki and config.
  const std::vector<std::string> core = {"status", "search", "symbol",  "file",
                                         "files",  "git",    "explore", "remember"};
  EXPECT_EQ(names(pc::get_mcp_tools_list({.profile = "core"})), core);
  EXPECT_EQ(names(pc::get_mcp_tools_list({.profile = "minimal"})), core);
  // An empty, unknown or wrongly cased profile falls back to the whole list instead of an error or
  // an empty list, so a typing mistake in the name widens the result.
  EXPECT_EQ(names(pc::get_mcp_tools_list({.profile = ""})), ALL_TOOLS);
  EXPECT_EQ(names(pc::get_mcp_tools_list({.profile = "nonexistent"})), ALL_TOOLS);
  EXPECT_EQ(names(pc::get_mcp_tools_list({.profile = "CORE"})), ALL_TOOLS);
}

// --- Argument checks ----------------------------------------------------------------------------

TEST(ValidateArguments, AcceptsWhatTheSchemaPublishes) {
  // Limit 200 and offset 0 sit exactly on their bounds, which shows that the bounds are inclusive.
  // The checked arguments are returned, and the null entry stays in them instead of being removed.
  const Json ok = pc::validate_arguments(
      "search",
      Json{
          {"action", "symbols"}, {"query", "Auth"}, {"limit", 200}, {"offset", 0}, {"source_only", nullptr}});
  EXPECT_EQ(ok["limit"], 200);
  EXPECT_TRUE(ok["source_only"].is_null());  // null stands for "not given"
  // Files has no required parameter, so an empty object passes. A null in place of the whole
  // object is accepted as well, while other values that are not objects are refused.
  EXPECT_NO_THROW(pc::validate_arguments("files", Json::object()));
  EXPECT_NO_THROW(pc::validate_arguments("files", Json(nullptr)));
  EXPECT_NO_THROW(pc::validate_arguments("explore", Json{{"query", "auth flow"}}));
  // An integer is accepted for a number parameter; 1 also equals the upper bound of 1.0.
  EXPECT_NO_THROW(pc::validate_arguments(
      "symbol", Json{{"action", "similar"}, {"fqn", "a.b"}, {"similarity_threshold", 1}}));
  EXPECT_NO_THROW(
      pc::validate_arguments("status", Json{{"action", "reindex"}, {"paths", Json::array({"a", "b"})}}));
  // Keys a tool does not declare are left for the handler.
  EXPECT_EQ(pc::validate_arguments("files", Json{{"action", 5}})["action"], 5);
}

TEST(ValidateArguments, IntegralRealsBecomeIntegers) {
  const Json checked =
      pc::validate_arguments("search", Json{{"action", "code"}, {"query", "x"}, {"limit", 5.0}});
  // The kind is checked separately because an unconverted 5.0 would still compare equal to 5 on
  // the next line.
  EXPECT_TRUE(checked["limit"].is_number_integer());
  EXPECT_EQ(checked["limit"], 5);
}

TEST(ValidateArguments, RefusesWithAMessageNamingTheParameter) {
  struct Case {
    const char* tool;
    Json arguments;
    const char* message;
  };
  // The largest unsigned 64-bit value. It does not fit int64, and a plain cast would turn it into
  // -1, so the check has to see it before any conversion and report the original digits.
  const Json huge = Json::parse("18446744073709551615");
  // Kind is settled before range: "20" and true are refused as the wrong kind, not converted. 2.5
  // is not integral, and 1e300 is too large for int64, so both report a number where an integer is
  // needed. NaN compares false with either bound and so has its own message. Array items are
  // counted from 0, so item 1 is the second. The last row shows that the arguments must be an
  // object even for an unknown tool.
  const Case cases[] = {
      {"search", Json{{"query", "x"}}, "Parameter 'action' is required"},
      {"search", Json{{"action", nullptr}, {"query", "x"}}, "Parameter 'action' is required"},
      {"search", Json{{"action", "fuzzy"}, {"query", "x"}},
       "Parameter 'action' must be one of: symbols, code, definition, semantic; got 'fuzzy'"},
      {"search", Json{{"action", "code"}, {"query", 12}}, "Parameter 'query' must be a string, got integer"},
      {"search", Json{{"action", "code"}, {"query", "x"}, {"limit", "20"}},
       "Parameter 'limit' must be an integer, got string"},
      {"search", Json{{"action", "code"}, {"query", "x"}, {"limit", 2.5}},
       "Parameter 'limit' must be an integer, got number"},
      {"search", Json{{"action", "code"}, {"query", "x"}, {"limit", true}},
       "Parameter 'limit' must be an integer, got boolean"},
      {"search", Json{{"action", "code"}, {"query", "x"}, {"limit", 0}},
       "Parameter 'limit' must be between 1 and 200, got 0"},
      {"search", Json{{"action", "code"}, {"query", "x"}, {"limit", 201}},
       "Parameter 'limit' must be between 1 and 200, got 201"},
      {"search", Json{{"action", "code"}, {"query", "x"}, {"offset", -1}},
       "Parameter 'offset' must be at least 0, got -1"},
      {"search", Json{{"action", "code"}, {"query", "x"}, {"offset", huge}},
       "Parameter 'offset' is out of range, got 18446744073709551615"},
      {"search", Json{{"action", "code"}, {"query", "x"}, {"offset", 1e300}},
       "Parameter 'offset' must be an integer, got number"},
      {"search", Json{{"action", "code"}, {"query", "x"}, {"is_regex", "yes"}},
       "Parameter 'is_regex' must be a boolean, got string"},
      {"symbol", Json{{"action", "similar"}, {"fqn", "a"}, {"similarity_threshold", 1.5}},
       "Parameter 'similarity_threshold' must be between 0.0 and 1.0, got 1.5"},
      {"symbol", Json{{"action", "similar"}, {"fqn", "a"}, {"similarity_threshold", "high"}},
       "Parameter 'similarity_threshold' must be a number, got string"},
      {"symbol", Json{{"action", "similar"}, {"fqn", "a"}, {"similarity_threshold", pyjson::loads("NaN")}},
       "Parameter 'similarity_threshold' must be a finite number, got nan"},
      {"status", Json{{"action", "reindex"}, {"paths", "src"}},
       "Parameter 'paths' must be an array, got string"},
      {"status", Json{{"action", "reindex"}, {"paths", Json::array({"a", 1})}},
       "Parameter 'paths' must be an array of strings, item 1 is integer"},
      {"explore", Json{{"query", "q"}, {"depth", 3}}, "Parameter 'depth' must be a string, got integer"},
      {"explore", Json{{"query", "q"}, {"token_budget", 100}},
       "Parameter 'token_budget' must be between 500 and 8000, got 100"},
      {"files", Json::array(), "Tool arguments must be an object, got array"},
      {"nope", Json("text"), "Tool arguments must be an object, got string"},
  };
  for (const Case& c : cases) {
    // Uses try and catch because the message has to be compared as well as the type. An exception
    // of another type is not caught here and fails the test.
    try {
      pc::validate_arguments(c.tool, c.arguments);
      // Reached only if the call returned, meaning the bad arguments were accepted.
      ADD_FAILURE() << "accepted " << c.tool << " " << c.arguments.dump();
    } catch (const pc::ParamError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.tool << " " << c.arguments.dump();
    }
  }
}

TEST(ValidateArguments, ParamErrorIsAnInvalidArgument) {
  // The empty object fails because search requires an action. Both base types are tried, so code
  // catching either one also catches ParamError.
  EXPECT_THROW(pc::validate_arguments("search", Json::object()), std::invalid_argument);
  EXPECT_THROW(pc::validate_arguments("search", Json::object()), halvet_mordane::utils::ValueError);
}

TEST(ValidateArguments, KindChecksAloneLetTheHandlerJudgeValues) {
  const auto kinds = pc::ArgumentChecks::kinds;
  // Missing action, unknown action and out-of-range limits are the handler's to answer.
  EXPECT_NO_THROW(pc::validate_arguments("search", Json::object(), kinds));
  // The same limit would fail the full checks, where 200 is the maximum, and fuzzy is not among
  // the actions of search. Under kinds both pass because one is an integer and the other a string.
  EXPECT_NO_THROW(pc::validate_arguments("search", Json{{"action", "fuzzy"}, {"limit", 1000}}, kinds));
  // The section is not in the published enum, yet it passes here because enum membership is a
  // question of value, not of kind.
  EXPECT_NO_THROW(pc::validate_arguments("config", Json{{"action", "get"}, {"section", "decision"}}, kinds));
  // A value the handler could not read is still refused.
  EXPECT_THROW(pc::validate_arguments("search", Json{{"limit", "many"}}, kinds), pc::ParamError);
  // The kind check reaches into arrays: the outer value is an array as required, but its item is
  // an integer instead of a string.
  EXPECT_THROW(pc::validate_arguments("file", Json{{"kinds", Json::array({1})}}, kinds), pc::ParamError);
}

TEST(ValidateArguments, UnknownToolsAreLeftToTheirDispatcher) {
  const Json args = Json{{"anything", Json::array({1, 2})}};
  // With no schema to check against, the arguments come back unchanged and nothing is thrown, so
  // acceptance here does not prove that the tool exists.
  EXPECT_EQ(pc::validate_arguments("get_symbol", args), args);
}

}  // namespace
