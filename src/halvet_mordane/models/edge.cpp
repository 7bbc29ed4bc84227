/*
 * Builds relationship records, from separate values or from a table row, and hashes them over the
 * same six fields that equality compares. from_row accepts short rows and fills in what they lack,
 * then leaves the self-reference check to the constructor.
 */
#include "halvet_mordane/models/edge.h"

#include <utility>

#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::models {

Edge::Edge(std::optional<std::int64_t> id, std::int64_t source_id, std::int64_t target_id, std::string kind,
           std::string resolution, std::optional<double> confidence)
    : id_(id),
      source_id_(source_id),
      target_id_(target_id),
      kind_(std::move(kind)),
      resolution_(std::move(resolution)),
      confidence_(confidence) {
  // Compares the two symbol ids only; kind and resolution are stored as given.
  if (source_id_ == target_id_) {
    throw utils::ValueError("source_id and target_id must be different (no self-references)");
  }
}

Edge Edge::from_row(const Row& row) {
  if (row.size() < 4 || row.size() > 6) {
    throw utils::ValueError("Edge.from_row requires 4 to 6 elements, got " + std::to_string(row.size()));
  }
  using columns::Column;
  std::optional<std::string> resolution;
  // The row's length decides what is read: four elements leave both optionals empty, five add the
  // resolution, six the confidence too. Both are converted ahead of the columns below, so a
  // wrongly typed resolution is reported before a wrongly typed id.
  if (row.size() >= 5) resolution = columns::optional_text(row, Column{"Edge", 4, "resolution"});
  std::optional<double> confidence;
  if (row.size() == 6) confidence = columns::optional_real(row, Column{"Edge", 5, "confidence"});
  return Edge(columns::optional_integer(row, Column{"Edge", 0, "id"}),
              columns::integer(row, Column{"Edge", 1, "source_id"}),
              columns::integer(row, Column{"Edge", 2, "target_id"}),
              columns::text(row, Column{"Edge", 3, "kind"}),
              resolution.value_or(std::string(EdgeResolution::kLegacy)), confidence);
}

}  // namespace halvet_mordane::models

std::size_t std::hash<halvet_mordane::models::Edge>::operator()(
    const halvet_mordane::models::Edge& edge) const noexcept {
  using halvet_mordane::models::detail::hash_combine;
  std::size_t seed = 0;
  hash_combine(seed, edge.id());
  hash_combine(seed, edge.source_id());
  hash_combine(seed, edge.target_id());
  hash_combine(seed, edge.kind());
  hash_combine(seed, edge.resolution());
  hash_combine(seed, edge.confidence());
  return seed;
}
