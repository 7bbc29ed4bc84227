#pragma once

// Records that `Repository` operations return where a result has a shape of its own. Response
// builders, handlers, the report and the context builder read their fields by name.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace halvet_mordane::storage {

// The symbol whose code holds a reference.
struct CallerSymbol {
  std::string name;
  std::string kind;
  std::string fqn;

  bool operator==(const CallerSymbol&) const = default;
};

// One incoming edge seen from the referencing side.
struct Reference {
  std::string file_path;
  std::int64_t line = 0;
  std::string context;
  std::optional<CallerSymbol> caller_symbol{};
  std::optional<std::string> usage_type{};
  // How the edge was bound: its stored resolution ("legacy" where it has none) and its confidence.
  std::optional<std::string> resolution{};
  std::optional<double> confidence{};

  bool operator==(const Reference&) const = default;
};

struct ApiEndpoint {
  std::string method;
  std::string path;
  std::string handler;
  std::string file_path;
  std::int64_t line = 0;

  bool operator==(const ApiEndpoint&) const = default;
};

struct ComponentInfo {
  std::int64_t id = 0;
  std::string name;
  std::string layer;
  std::string path_pattern;
  std::int64_t file_count = 0;
  std::int64_t symbol_count = 0;

  bool operator==(const ComponentInfo&) const = default;
};

struct DeadSymbol {
  std::string fqn;
  std::string name;
  std::string kind;
  std::string file;
  std::int64_t line = 0;

  bool operator==(const DeadSymbol&) const = default;
};

struct CircularDependency {
  std::vector<std::string> nodes;  // component names or file paths of one strongly connected group
  std::string type;                // "component" or "file"

  bool operator==(const CircularDependency&) const = default;
};

struct ImpactAnalysis {
  std::string fqn;
  // Each caller: "id", "name", "kind", "fqn", "line", "file", "depth", then how the call edge that
  // reached it was bound: "resolution" and "confidence" (null where the edge has none).
  std::vector<nlohmann::ordered_json> direct_callers;
  std::vector<nlohmann::ordered_json> transitive_callers;
  std::vector<std::string> affected_files;
  std::vector<std::string> affected_components;
  std::vector<std::string> affected_tests;
  double impact_score = 0.0;
  std::int64_t depth = 0;

  bool operator==(const ImpactAnalysis&) const = default;
};

// Readable text forms that name every field, for logs and test failure messages.
// The caller as its answer object shows it: "name", "kind", "fqn".
nlohmann::ordered_json to_json(const CallerSymbol& value);
std::string to_string(const Reference& value);
std::string to_string(const ApiEndpoint& value);
std::string to_string(const ComponentInfo& value);
std::string to_string(const DeadSymbol& value);
std::string to_string(const CircularDependency& value);
std::string to_string(const ImpactAnalysis& value);

}  // namespace halvet_mordane::storage
