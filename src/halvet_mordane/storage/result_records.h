#pragma once

// Records that `Repository` operations return where a result has a shape of its own. Response
// builders, handlers, the report and the context builder read their fields by name.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/storage/database.h"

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

// --- the agents' notes and the tools' health records ---------------------------------------------------
// The columns a caller shows as they are stay `Value`s: the answers render whatever type the file holds.

// A stored note, as recalled.
struct MemoryNote {
  Value key;
  Value value;
  Value category;
  Value created_at;
  Value updated_at;
};

// A note as the listing shows it.
struct ListedMemory {
  Value key;
  Value value;
  Value category;
  Value updated_at;
};

// Whether a tool is disabled (a non-empty `disabled_at`) and the error that disabled it.
struct ToolDisabledState {
  Value disabled_at;
  Value last_error;
};

// One tool's health record.
struct ToolHealthRecord {
  std::string tool_name;
  std::int64_t call_count = 0;
  std::int64_t error_count = 0;
  Value last_error;
  Value disabled_at;
  std::string updated_at;
};

// --- the indexer's and the workers' reads ----------------------------------------------------------------

// How many symbols bear one name, and the newest id among them (0 without any).
struct NameCount {
  std::int64_t rows = 0;
  std::int64_t newest_id = 0;
};

// A definition the indexer may bind a reference to, with the search's rank and its file's path. The
// symbol carries no signature, docstring or digest.
struct DefinitionCandidate {
  models::Symbol symbol;
  std::int64_t rank = 0;
  std::string path;
};

// The lines a symbol of a file spans.
struct SymbolSpan {
  std::int64_t id = 0;
  std::string kind;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
};

// A class, interface, enum or type of a file, and the lines it spans.
struct TypeSpan {
  std::int64_t file_id = 0;
  std::int64_t id = 0;
  std::string kind;
  std::string fqn;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
};

// The symbol holding a qualified name, and its file's path ("" without a file).
struct FqnHolder {
  std::string fqn;
  std::int64_t id = 0;
  std::string path;
};

// A symbol's stored signature, if it has one.
struct SymbolSignature {
  std::int64_t id = 0;
  std::optional<std::string> signature;
};

// How many files the index holds and the newest file id (0 without files).
struct FilesCountAndNewest {
  std::int64_t count = 0;
  std::int64_t newest_id = 0;
};

// A component's path pattern, by which files are assigned to it.
struct ComponentPattern {
  std::int64_t id = 0;
  std::string path_pattern;
};

// A symbol name and one kind of symbol that bears it.
struct NameKind {
  std::string name;
  std::string kind;
};

// How many edges were bound one way.
struct ResolutionCount {
  std::string resolution;
  std::int64_t count = 0;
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
