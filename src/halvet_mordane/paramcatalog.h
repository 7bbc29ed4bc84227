#pragma once

// The request parameters of the fourteen tools, declared once. The agent-protocol schemas, the
// tool list, the command-line options and the argument checks are all derived from these tables,
// so the two ways of calling a tool cannot drift apart.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::paramcatalog {

// A published default: always a text, an integer, a real number or a boolean.
using ParamValue = std::variant<bool, std::int64_t, double, std::string>;
// An inclusive bound; integer parameters have integer bounds, number parameters real ones.
using ParamBound = std::variant<std::int64_t, double>;
using Values = std::vector<std::string>;

// One tool parameter. Declared with `name` and `type` and only the fields that differ from their
// defaults: `Param{.name = "limit", .type = "integer", .default_ = 20, .minimum = 1, .maximum = 200}`.
// `default_` and `enum_` carry a trailing underscore because their plain names are C++ keywords.
struct Param {
  const std::string name;
  // "string", "integer", "boolean", "number" or "array".
  const std::string type;
  const bool required = false;
  const std::string description{};
  // Published in the schema and the option help, never filled into a request: absent means the
  // handler's own default applies.
  const std::optional<ParamValue> default_{};
  const std::optional<ParamBound> minimum{};
  const std::optional<ParamBound> maximum{};
  // Element type of an "array" parameter (always "string").
  const std::optional<std::string> items_type{};
  // Allowed values of a "string" parameter, in published order.
  const std::optional<Values> enum_{};

  bool operator==(const Param&) const = default;
};

// One tool: its name and its parameters in table order (the order of every derivation).
struct ToolSchema {
  const std::string name;
  const std::vector<Param> params{};

  bool operator==(const ToolSchema&) const = default;
};

// Tool name to schema, in the fixed tool order. A schema's key is its `name`; iterating yields the
// schemas (`for (const ToolSchema& schema : PARAMCATALOG)`).
class ToolTable {
 public:
  explicit ToolTable(std::vector<std::reference_wrapper<const ToolSchema>> schemas)
      : schemas_(std::move(schemas)) {}

  // The schema for exactly this name (case-sensitive, no other spelling), or nullptr.
  const ToolSchema* find(std::string_view tool_name) const;
  bool contains(std::string_view tool_name) const { return find(tool_name) != nullptr; }
  // Throws utils::KeyError for a name that is not a tool.
  const ToolSchema& at(std::string_view tool_name) const;
  std::vector<std::string> keys() const;

  std::size_t size() const noexcept { return schemas_.size(); }
  auto begin() const noexcept { return schemas_.begin(); }
  auto end() const noexcept { return schemas_.end(); }

 private:
  std::vector<std::reference_wrapper<const ToolSchema>> schemas_;
};

// The index-query tools.
extern const ToolSchema CONSOLIDATED_STATUS;
extern const ToolSchema CONSOLIDATED_SEARCH;
extern const ToolSchema CONSOLIDATED_SYMBOL;
extern const ToolSchema CONSOLIDATED_FILE;
extern const ToolSchema CONSOLIDATED_FILES;
extern const ToolSchema CONSOLIDATED_ARCHITECTURE;
extern const ToolSchema CONSOLIDATED_GIT;
// The composite tools and those acting on other state.
extern const ToolSchema CONSOLIDATED_QUALITY;
extern const ToolSchema CONSOLIDATED_CONTEXT;
extern const ToolSchema CONSOLIDATED_TESTS;
extern const ToolSchema EXPLORE;
extern const ToolSchema REMEMBER;
extern const ToolSchema CONSOLIDATED_WIKI;
extern const ToolSchema CONSOLIDATED_CONFIG;

// The fourteen tools, "status" first and "config" last.
extern const ToolTable PARAMCATALOG;
// The keys of PARAMCATALOG in its order.
extern const std::vector<std::string> ALL_TOOLS;
// Renaming of command-line attribute names to request parameter names (empty: none is renamed).
extern const std::map<std::string, std::string> PARAM_NAME_MAPPINGS;

// Private to the catalogue; read by `_is_mutation` and `get_mcp_tools_list` only.
// Tool name to the actions that change persistent state.
extern const std::map<std::string, std::set<std::string>> kMutationActions;
// Profile name to the tiers its tool list offers; nullopt offers every tier the descriptions declare.
extern const std::map<std::string, std::optional<std::set<std::string>>> kProfileTiers;

// The JSON Schema name of a value's kind ("null", "boolean", "integer", "number", "string", "array",
// "object"), as the argument checks name it in their messages.
std::string json_kind_of(const nlohmann::ordered_json& value);

// --- Derivations --------------------------------------------------------------------------------

// The JSON Schema of one tool's arguments: {"type": "object", "properties": ..., "required": [...]}.
// A name that is not a tool gets the schema with no properties.
nlohmann::ordered_json get_mcp_schema(std::string_view tool_name);

struct ToolListOptions {
  // "full", "core" or "minimal"; a profile without an entry lists every tool, as "full" does.
  std::string profile = "full";
};

// The agent-protocol tool list: an array of {"name", "description", "inputSchema", "annotations"}
// in the order of ALL_TOOLS, filtered by the profile's tiers.
nlohmann::ordered_json get_mcp_tools_list(const ToolListOptions& options = {});

// How the command line converts an option's text.
enum class ValueKind { text, integer, real, boolean };

struct CliParam {
  std::string cli_name;  // "--" + snake_to_kebab(name)
  ValueKind type;
  bool required;
  std::string help_text;  // the description, with " (default: X)" for non-boolean defaults

  bool operator==(const CliParam&) const = default;
};

// One option row per parameter, in table order; empty for a name that is not a tool.
std::vector<CliParam> get_cli_params(std::string_view tool_name);
// Names of the parameters that are arrays in any tool; the command line splits their values at
// commas.
std::set<std::string> get_array_params();
// Every "_" becomes "-".
std::string snake_to_kebab(std::string_view name);
// Whether the call changes persistent state. No action, or a tool without an entry, is read-only.
bool _is_mutation(std::string_view tool_name, std::optional<std::string_view> action = std::nullopt);
// The tiers that the tool descriptions declare, derived anew on every call.
std::set<std::string> _all_tiers();

// --- Argument checks ----------------------------------------------------------------------------

// A tool argument that does not fit its parameter. It is an invalid-argument error, which the
// tool boundary reports to the agent as a result with an "error" text.
class ParamError : public utils::ValueError {
 public:
  using utils::ValueError::ValueError;
};

enum class ArgumentChecks {
  // Only the JSON kinds (and array item kinds): what a handler needs to read every value safely.
  kinds,
  // Also the bounds of numbers (and that they are finite): what keeps an agent's extreme limit or
  // offset from costing work. Missing required parameters and values outside the allowed ones are
  // left to the handlers, which answer them with their own error objects naming the choices.
  bounds,
  // Also required parameters, allowed values and bounds, as the published schema states them.
  full,
};

// Checks a request's arguments against the tool's parameters and returns them ready for the
// handler: null arguments count as an empty object, a null value as an absent parameter, and an
// integral real given for an integer parameter (5.0) becomes that integer. Keys the tool does not
// declare pass unchecked. A name that is not a tool is left for its dispatcher to refuse: its
// arguments are only checked to be an object. Throws ParamError naming the parameter.
nlohmann::ordered_json validate_arguments(std::string_view tool_name, const nlohmann::ordered_json& arguments,
                                          ArgumentChecks checks = ArgumentChecks::full);

// The one record a tool's handler reads: the arguments checked for kinds and bounds (as
// validate_arguments does with ArgumentChecks::bounds), every declared parameter that the call left
// out filled with its published default (left out when the catalogue publishes none, so that the
// handler's own default applies; a null given stays null, which the handlers read as not given), and
// the keys the tool does not declare dropped. A name that is not a tool gets its arguments back as
// validate_arguments returns them. Throws ParamError naming the parameter.
nlohmann::ordered_json prepare_arguments(std::string_view tool_name, const nlohmann::ordered_json& arguments);

// The published default of one parameter as a JSON value; null when the catalogue publishes none.
nlohmann::ordered_json published_default(const Param& param);

}  // namespace halvet_mordane::paramcatalog
