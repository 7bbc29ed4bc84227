#pragma once

// The optional columns of a documentation page row as `Repository::upsert_wiki_page` takes them: apart
// from the index's own header, since its citations are JSON values and only the page set's writers need
// them.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvet_mordane::storage {

// The optional columns of a documentation page row; a field left at its default writes that default,
// so an upsert always overwrites the whole row.
struct WikiPageFields {
  std::string description{};
  std::string importance = "medium";
  std::string level = "module";
  std::optional<std::string> parent_section{};
  std::string rel_path{};
  std::optional<std::vector<std::string>> source_files{};
  // Keys in the caller's order.
  std::optional<std::vector<std::pair<std::string, std::string>>> source_hashes{};
  std::optional<std::vector<std::string>> symbols{};
  std::optional<std::vector<std::string>> related_pages{};
  std::optional<std::vector<nlohmann::ordered_json>> citations{};
  std::optional<std::string> content_hash{};
  std::optional<std::string> model{};
  std::string status = "built";
  std::string summary{};
  std::optional<std::string> build_cache{};
};

}  // namespace halvet_mordane::storage
