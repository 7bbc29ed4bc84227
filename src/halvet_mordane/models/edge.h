#pragma once

// The index record of one relationship between two symbols, with its provenance, and the closed sets
// of relationship kinds and resolutions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvet_mordane/models/row.h"

namespace halvet_mordane::models {

// Relationship kinds, carried as their text. Plural and singular spellings are distinct values.
struct EdgeKind {
  static constexpr std::string_view kImports = "imports";
  static constexpr std::string_view kCalls = "calls";
  static constexpr std::string_view kExtends = "extends";
  static constexpr std::string_view kImplements = "implements";
  static constexpr std::string_view kUses = "uses";
  static constexpr std::string_view kImport = "import";
  static constexpr std::string_view kCall = "call";
  static constexpr std::string_view kType = "type";
  static constexpr std::string_view kTypeReference = "type_reference";
  static constexpr std::array<std::string_view, 9> kValues{kImports, kCalls, kExtends, kImplements,   kUses,
                                                           kImport,  kCall,  kType,    kTypeReference};
};

// How an edge's target was bound, carried as its text.
struct EdgeResolution {
  static constexpr std::string_view kLocal = "local";          // defined in the source's own file
  static constexpr std::string_view kImport = "import";        // reached through an import
  static constexpr std::string_view UNIQUE = "unique";         // the only production definition of the name
  static constexpr std::string_view kAmbiguous = "ambiguous";  // a deterministic guess among several
  static constexpr std::string_view kModel = "model";          // chosen by the decision model
  static constexpr std::string_view kLegacy = "legacy";        // stored without provenance
  static constexpr std::array<std::string_view, 6> kValues{kLocal,     kImport, UNIQUE,
                                                           kAmbiguous, kModel,  kLegacy};
};

// The resolutions that count as evidence.
inline constexpr std::array<std::string_view, 3> TRUSTED_RESOLUTIONS{
    EdgeResolution::kLocal, EdgeResolution::kImport, EdgeResolution::UNIQUE};

namespace detail {
// "resolution IN ('v1', 'v2', ...)" over TRUSTED_RESOLUTIONS, spelled out at compile time so that
// the condition always follows the list.
constexpr std::string_view kEvidencePrefix = "resolution IN (";

constexpr std::size_t evidence_sql_size() {
  std::size_t size = kEvidencePrefix.size() + 1;
  for (std::size_t i = 0; i < TRUSTED_RESOLUTIONS.size(); ++i) {
    size += TRUSTED_RESOLUTIONS[i].size() + 2 + (i > 0 ? 2 : 0);
  }
  return size;
}

constexpr std::array<char, evidence_sql_size()> build_evidence_sql() {
  std::array<char, evidence_sql_size()> out{};
  std::size_t at = 0;
  auto put = [&](std::string_view piece) {
    for (char c : piece) out[at++] = c;
  };
  put(kEvidencePrefix);
  for (std::size_t i = 0; i < TRUSTED_RESOLUTIONS.size(); ++i) {
    if (i > 0) put(", ");
    put("'");
    put(TRUSTED_RESOLUTIONS[i]);
    put("'");
  }
  put(")");
  return out;
}

inline constexpr auto kEvidenceSql = build_evidence_sql();
}  // namespace detail

// An SQL condition on the `edges` table's `resolution` column that keeps evidence-backed edges only.
// Splice it into a WHERE clause as is, or after "<edges alias>." to qualify the column.
inline constexpr std::string_view EVIDENCE_RESOLUTION_SQL{detail::kEvidenceSql.data(),
                                                          detail::kEvidenceSql.size()};

// Immutable: fields are read through accessors, and a re-bound edge is a new record.
class Edge {
 public:
  // Throws utils::ValueError when source_id equals target_id.
  Edge(std::optional<std::int64_t> id, std::int64_t source_id, std::int64_t target_id, std::string kind,
       std::string resolution = std::string(EdgeResolution::kLegacy),
       std::optional<double> confidence = std::nullopt);

  // A row of the `edges` table: id, source_id, target_id, kind[, resolution[, confidence]].
  // A missing or NULL resolution is "legacy" (an edge stored without provenance). Throws
  // utils::ValueError for another length, utils::TypeError for a column of the wrong storage class,
  // and the constructor's error.
  static Edge from_row(const Row& row);

  const std::optional<std::int64_t>& id() const noexcept { return id_; }
  std::int64_t source_id() const noexcept { return source_id_; }
  std::int64_t target_id() const noexcept { return target_id_; }
  const std::string& kind() const noexcept { return kind_; }
  const std::string& resolution() const noexcept { return resolution_; }
  const std::optional<double>& confidence() const noexcept { return confidence_; }

  bool operator==(const Edge&) const = default;

 private:
  std::optional<std::int64_t> id_;
  std::int64_t source_id_;
  std::int64_t target_id_;
  std::string kind_;
  std::string resolution_;
  std::optional<double> confidence_;
};

}  // namespace halvet_mordane::models

template <>
struct std::hash<halvet_mordane::models::Edge> {
  std::size_t operator()(const halvet_mordane::models::Edge& edge) const noexcept;
};
