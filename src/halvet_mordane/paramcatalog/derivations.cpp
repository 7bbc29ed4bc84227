// What the agent protocol and the command line publish, derived from the parameter tables. Every
// call builds its result anew; nothing here changes a table.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "halvet_mordane/blurbtable.h"
#include "halvet_mordane/paramcatalog.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::paramcatalog {
namespace {

using Json = nlohmann::ordered_json;

// The alternative held by the variant decides the JSON type: int64 20 prints as 20, double 0.5 as
// 0.5. Parentheses matter in Json(v), because braces could pick the initializer-list constructor
// and wrap the value in an array.
Json to_json(const ParamValue& value) {
  return std::visit([](const auto& v) { return Json(v); }, value);
}

Json to_json(const ParamBound& bound) {
  return std::visit([](const auto& v) { return Json(v); }, bound);
}

// Optional keys are left out rather than written as null, and ordered_json keeps them in the order
// they are assigned here.
Json property_object(const Param& param) {
  Json property = Json::object();
  property["type"] = param.type;
  if (!param.description.empty()) property["description"] = param.description;
  // Tests presence, not value, so a default of false or 0 is still published.
  if (param.default_) property["default"] = to_json(*param.default_);
  if (param.minimum) property["minimum"] = to_json(*param.minimum);
  if (param.maximum) property["maximum"] = to_json(*param.maximum);
  if (param.enum_ && !param.enum_->empty()) property["enum"] = *param.enum_;
  // An array without an element type gets no "items" key.
  if (param.type == "array" && param.items_type && !param.items_type->empty()) {
    property["items"] = Json{{"type", *param.items_type}};
  }
  return property;
}

// The default as option help shows it: a text bare, a number in its shortest round-trip form.
std::string plain_text(const ParamValue& value) {
  struct Visitor {
    // Spelled with a capital, unlike JSON; get_cli_params filters out boolean parameters before it
    // calls plain_text.
    std::string operator()(bool v) const { return v ? "True" : "False"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return utils::text::float_repr(v); }
    std::string operator()(const std::string& v) const { return v; }
  };
  return std::visit(Visitor{}, value);
}

// Anything unlisted becomes text, which covers "string" and also "array".
ValueKind value_kind(const std::string& type) {
  if (type == "integer") return ValueKind::integer;
  if (type == "number") return ValueKind::real;
  if (type == "boolean") return ValueKind::boolean;
  return ValueKind::text;
}

}  // namespace

// An unknown tool gives a valid schema with empty "properties" and "required", not an error.
Json get_mcp_schema(std::string_view tool_name) {
  Json properties = Json::object();
  Json required = Json::array();
  if (const ToolSchema* schema = PARAMCATALOG.find(tool_name)) {
    for (const Param& param : schema->params) {
      properties[param.name] = property_object(param);
      // "required" is written even when empty: "files" yields [], "search" yields ["action",
      // "query"].
      if (param.required) required.push_back(param.name);
    }
  }
  Json input_schema = Json::object();
  input_schema["type"] = "object";
  input_schema["properties"] = std::move(properties);
  input_schema["required"] = std::move(required);
  return input_schema;
}

Json get_mcp_tools_list(const ToolListOptions& options) {
  std::set<std::string> allowed_tiers;
  auto profile = kProfileTiers.find(options.profile);
  // An unknown profile, a null tier set and an empty one all fall through to the full set of
  // tiers.
  if (profile != kProfileTiers.end() && profile->second && !profile->second->empty()) {
    allowed_tiers = *profile->second;
  } else {
    allowed_tiers = _all_tiers();
  }

  Json tools = Json::array();
  for (const std::string& tool_name : ALL_TOOLS) {
    const blurbtable::ToolDescription* description = blurbtable::BLURBTABLE.find(tool_name);
    // A tool that has no description yet still belongs to the core set.
    const std::string tier = description ? description->tier : "core";
    if (!allowed_tiers.contains(tier)) continue;

    Json entry = Json::object();
    entry["name"] = tool_name;
    entry["description"] = blurbtable::get_full_description(tool_name);
    entry["inputSchema"] = get_mcp_schema(tool_name);
    if (description) {
      Json annotations = Json::object();
      // Copies the hints one by one, so their order in the answer is the order annotations()
      // yields.
      for (const auto& [hint, value] : description->annotations()) annotations[hint] = value;
      entry["annotations"] = std::move(annotations);
    }
    tools.push_back(std::move(entry));
  }
  return tools;
}

// An unknown tool gives no rows. For the limit of "search" the row is "--limit", integer, not
// required, "Max results (default: 20)".
std::vector<CliParam> get_cli_params(std::string_view tool_name) {
  std::vector<CliParam> rows;
  const ToolSchema* schema = PARAMCATALOG.find(tool_name);
  if (!schema) return rows;
  for (const Param& param : schema->params) {
    std::string help_text = param.description;
    // Boolean options get their own hint from the command-line client.
    if (param.default_ && param.type != "boolean") {
      help_text += " (default: " + plain_text(*param.default_) + ")";
    }
    rows.push_back({"--" + snake_to_kebab(param.name), value_kind(param.type), param.required, help_text});
  }
  return rows;
}

// Names are pooled across tools, so a name that is an array in one tool must not have another type
// elsewhere. "kinds" occurs in two tools and appears once.
std::set<std::string> get_array_params() {
  std::set<std::string> names;
  for (const ToolSchema& schema : PARAMCATALOG) {
    for (const Param& param : schema.params) {
      if (param.type == "array") names.insert(param.name);
    }
  }
  return names;
}

std::string snake_to_kebab(std::string_view name) {
  std::string kebab(name);
  std::replace(kebab.begin(), kebab.end(), '_', '-');
  return kebab;
}

// Matching is exact and case-sensitive. A missing action, an unlisted tool and an unlisted action
// all give false, so a new writing action counts as a mutation once it is in kMutationActions.
bool _is_mutation(std::string_view tool_name, std::optional<std::string_view> action) {
  if (!action) return false;
  auto tool = kMutationActions.find(std::string(tool_name));
  if (tool == kMutationActions.end()) return false;
  return tool->second.contains(std::string(*action));
}

// Tiers come from the descriptions, not from kProfileTiers, so a tier newly used there joins the
// full set without a change here.
std::set<std::string> _all_tiers() {
  std::set<std::string> tiers;
  for (const auto& [tool_name, description] : blurbtable::BLURBTABLE) tiers.insert(description.tier);
  return tiers;
}

}  // namespace halvet_mordane::paramcatalog
