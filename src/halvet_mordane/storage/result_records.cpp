/*
 * Renders result records as one-line text shaped like a Python constructor call: the type name,
 * then its fields in declaration order as name=value. Each to_string builds its line by
 * concatenation and leaves fields that may be absent, and lists, to the repr_of overloads, which
 * are chosen by the field's type. Those pass strings to the text repr and structured values to the
 * JSON one. Nothing here keeps state, so calls may come in any order.
 */
#include "halvet_mordane/storage/result_records.h"

#include <nlohmann/json.hpp>

#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::storage {

namespace {

using utils::text::repr;

// An absent value becomes the bare word None, so the field still appears in the line.
std::string repr_of(const std::optional<std::string>& value) {
  return value ? repr(*value) : "None";
}

std::string repr_of(const std::optional<nlohmann::ordered_json>& value) {
  return value ? utils::pyjson::repr(*value) : "None";
}

// The caller goes through its JSON object, so this text and the answer object list the same keys.
std::string repr_of(const std::optional<CallerSymbol>& value) {
  return value ? utils::pyjson::repr(to_json(*value)) : "None";
}

template <typename T>
std::string repr_of(const std::vector<T>& values) {
  // Starting from an explicit array matters for an empty vector: a default-constructed JSON value
  // is null, not an empty list.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& value : values) list.push_back(value);
  return utils::pyjson::repr(list);
}

}  // namespace

nlohmann::ordered_json to_json(const CallerSymbol& value) {
  // A braced list of pairs that each start with a string becomes a JSON object, and ordered_json
  // keeps this key order in the output.
  return {{"name", value.name}, {"kind", value.kind}, {"fqn", value.fqn}};
}

std::string to_string(const Reference& value) {
  // The confidence is wrapped as an optional JSON number so that it shares the None handling of
  // the JSON overload.
  return "Reference(file_path=" + repr(value.file_path) + ", line=" + std::to_string(value.line) +
         ", context=" + repr(value.context) + ", caller_symbol=" + repr_of(value.caller_symbol) +
         ", usage_type=" + repr_of(value.usage_type) + ", resolution=" + repr_of(value.resolution) +
         ", confidence=" +
         repr_of(value.confidence ? std::optional(nlohmann::ordered_json(*value.confidence)) : std::nullopt) +
         ")";
}

std::string to_string(const ApiEndpoint& value) {
  return "ApiEndpoint(method=" + repr(value.method) + ", path=" + repr(value.path) +
         ", handler=" + repr(value.handler) + ", file_path=" + repr(value.file_path) +
         ", line=" + std::to_string(value.line) + ")";
}

std::string to_string(const ComponentInfo& value) {
  return "ComponentInfo(id=" + std::to_string(value.id) + ", name=" + repr(value.name) +
         ", layer=" + repr(value.layer) + ", path_pattern=" + repr(value.path_pattern) +
         ", file_count=" + std::to_string(value.file_count) +
         ", symbol_count=" + std::to_string(value.symbol_count) + ")";
}

std::string to_string(const DeadSymbol& value) {
  return "DeadSymbol(fqn=" + repr(value.fqn) + ", name=" + repr(value.name) + ", kind=" + repr(value.kind) +
         ", file=" + repr(value.file) + ", line=" + std::to_string(value.line) + ")";
}

std::string to_string(const CircularDependency& value) {
  return "CircularDependency(nodes=" + repr_of(value.nodes) + ", type=" + repr(value.type) + ")";
}

std::string to_string(const ImpactAnalysis& value) {
  // The score uses float_repr because std::to_string always writes six decimals, turning 0.5 into
  // 0.500000.
  return "ImpactAnalysis(fqn=" + repr(value.fqn) + ", direct_callers=" + repr_of(value.direct_callers) +
         ", transitive_callers=" + repr_of(value.transitive_callers) +
         ", affected_files=" + repr_of(value.affected_files) +
         ", affected_components=" + repr_of(value.affected_components) +
         ", affected_tests=" + repr_of(value.affected_tests) +
         ", impact_score=" + utils::text::float_repr(value.impact_score) +
         ", depth=" + std::to_string(value.depth) + ")";
}

}  // namespace halvet_mordane::storage
