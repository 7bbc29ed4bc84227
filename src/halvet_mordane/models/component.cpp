/*
 * Checks component records, builds them from table rows and hashes them. from_row tests the row's
 * length, converts each column and passes the values to the constructor, so a record read from a
 * row meets the same two checks as one built directly.
 */
#include "halvet_mordane/models/component.h"

#include <utility>

#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::models {

Component::Component(std::optional<std::int64_t> id, std::string name, std::string layer,
                     std::string path_pattern)
    : id_(id), name_(std::move(name)), layer_(std::move(layer)), path_pattern_(std::move(path_pattern)) {
  // Tests the members, because the parameters have already been moved from here.
  if (name_.empty()) throw utils::ValueError("Component name cannot be empty");
  if (path_pattern_.empty()) throw utils::ValueError("Component path_pattern cannot be empty");
}

Component Component::from_row(const Row& row) {
  // Comes before any column is read by its position, 0 to 3; a row of five is refused as well.
  if (row.size() != 4) {
    throw utils::ValueError("Component.from_row requires exactly 4 elements, got " +
                            std::to_string(row.size()));
  }
  using columns::Column;
  return Component(columns::optional_integer(row, Column{"Component", 0, "id"}),
                   columns::text(row, Column{"Component", 1, "name"}),
                   columns::text(row, Column{"Component", 2, "layer"}),
                   columns::text(row, Column{"Component", 3, "path_pattern"}));
}

}  // namespace halvet_mordane::models

std::size_t std::hash<halvet_mordane::models::Component>::operator()(
    const halvet_mordane::models::Component& component) const noexcept {
  using halvet_mordane::models::detail::hash_combine;
  // Folds in the four fields that operator== compares, so equal components hash alike; a field
  // added to the class belongs here too.
  std::size_t seed = 0;
  hash_combine(seed, component.id());
  hash_combine(seed, component.name());
  hash_combine(seed, component.layer());
  hash_combine(seed, component.path_pattern());
  return seed;
}
