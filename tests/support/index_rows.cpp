/*
 * Dumps the parts of an index that a test compares as plain text, one section after another from a
 * fixed table of titles and queries. Each query replaces row ids by paths and qualified names
 * through joins, and its rows become JSON arrays, one to a line. The text depends only on what the
 * tables hold, so two dumps can be compared as strings.
 */
#include "support/index_rows.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <variant>
#include <vector>

namespace halvet_mordane::test_support {

std::string index_rows(storage::Database& db) {
  // Each ORDER BY counts through all the selected columns, so rows that tie on the first ones
  // still come out in one order, whatever order they were inserted in. The LEFT JOINs keep a row
  // whose partner is missing and show null in its place instead of dropping it.
  const std::vector<std::pair<const char*, const char*>> sections = {
      {"files", "SELECT path, language, content_hash FROM files ORDER BY 1, 2, 3"},
      {"symbols",
       "SELECT s.fqn, f.path, s.name, s.kind, s.start_line, s.end_line, s.signature, s.is_export, "
       "s.docstring, s.body_digest FROM symbols s LEFT JOIN files f ON f.id = s.file_id "
       "ORDER BY 1, 2, 3, 4, 5, 6, 7, 8, 9, 10"},
      {"edges",
       "SELECT s.fqn, t.fqn, e.kind, e.resolution, e.confidence FROM edges e "
       "LEFT JOIN symbols s ON s.id = e.source_id LEFT JOIN symbols t ON t.id = e.target_id "
       "ORDER BY 1, 2, 3, 4, 5"},
      {"pending_references",
       "SELECT f.path, s.fqn, p.target_name, p.line, p.kind FROM pending_references p "
       "LEFT JOIN files f ON f.id = p.file_id LEFT JOIN symbols s ON s.id = p.source_symbol_id "
       "ORDER BY 1, 2, 3, 4, 5"},
  };
  std::string text;
  for (const auto& [name, sql] : sections) {
    text += std::string("# ") + name + "\n";
    for (const storage::Row& row : db.fetchall(sql)) {
      nlohmann::json line = nlohmann::json::array();
      for (const storage::Value& value : row.values()) {
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
          line.push_back(*number);
        } else if (const auto* real = std::get_if<double>(&value)) {
          line.push_back(*real);
        } else if (const auto* string = std::get_if<std::string>(&value)) {
          line.push_back(*string);
        } else {
          line.push_back(nullptr);
        }
      }
      // The JSON dump escapes line breaks inside a value such as a docstring, which keeps one row
      // on one line.
      text += line.dump() + "\n";
    }
  }
  return text;
}

}  // namespace halvet_mordane::test_support
