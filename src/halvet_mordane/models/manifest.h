#pragma once

// The metadata record of one branch index, kept as "manifest.json".

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <nlohmann/ordered_map.hpp>
#include <string>

#include "halvet_mordane/utils/timefmt.h"

namespace halvet_mordane::models {

// Count per language name, in the order the names were added (for a loaded record, the file's order).
using LanguageCounts = nlohmann::ordered_map<std::string, std::int64_t>;

// Mutable and unchecked: whoever changes the branch index sets the fields; the record itself never
// refreshes a time or recounts.
struct Manifest {
  std::string version;
  std::string branch;
  std::string git_sha;
  utils::timefmt::DateTime created_at;
  utils::timefmt::DateTime updated_at;
  std::int64_t file_count = 0;
  std::int64_t symbol_count = 0;
  std::int64_t error_count = 0;
  LanguageCounts languages;

  Manifest(std::string version, std::string branch, std::string git_sha, utils::timefmt::DateTime created_at,
           utils::timefmt::DateTime updated_at, std::int64_t file_count = 0, std::int64_t symbol_count = 0,
           std::int64_t error_count = 0, LanguageCounts languages = {});

  // Version "1.0.0", both times one reading of the local clock (no offset), counts 0, no languages.
  static Manifest create_new(std::string branch, std::string git_sha);

  // The JSON form: the nine fields under their own names, in field order, times as ISO 8601 text.
  nlohmann::ordered_json to_dict() const;

  // The record from the JSON form. "version", "branch", "git_sha", "created_at" and "updated_at"
  // must be present (utils::KeyError naming the first missing one, in that order); the counts and
  // "languages" default to 0 and empty when absent; other keys are ignored. Time text that is not
  // ISO 8601 throws utils::ValueError; a value of the wrong JSON type (also a non-object `data`)
  // throws utils::TypeError.
  static Manifest from_dict(const nlohmann::ordered_json& data);

  // Writes the JSON form in place (indented by two, ASCII only, no final line break), creating the
  // missing parent directories first; a link at `path` is refused (ELOOP), not followed. Failures of
  // the file system throw utils::OSError.
  void save(const std::filesystem::path& path) const;

  // Reads and parses the file, then from_dict. utils::OSError for a file that cannot be read,
  // utils::ValueError for text that is not JSON, then the errors of from_dict.
  static Manifest load(const std::filesystem::path& path);

  bool operator==(const Manifest&) const = default;
};

}  // namespace halvet_mordane::models
