#pragma once

// The index record of one repository file, and the closed set of language names the index records.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "halvet_mordane/models/row.h"
#include "halvet_mordane/utils/timefmt.h"

namespace halvet_mordane::models {

// The languages the index records. A language travels as one of these texts everywhere (records,
// table rows, detection results, tool results); a `language` field or parameter is a std::string
// that by contract holds one of them.
struct Language {
  static constexpr std::string_view kTypescript = "typescript";
  static constexpr std::string_view kJavascript = "javascript";
  static constexpr std::string_view kPython = "python";
  static constexpr std::string_view kTsx = "tsx";
  static constexpr std::string_view kJava = "java";
  static constexpr std::string_view kGo = "go";
  static constexpr std::string_view kCsharp = "csharp";
  static constexpr std::string_view kRust = "rust";
  static constexpr std::string_view kRuby = "ruby";
  static constexpr std::string_view kPhp = "php";
  static constexpr std::string_view kSql = "sql";
  static constexpr std::string_view kXml = "xml";
  static constexpr std::string_view kJson = "json";
  static constexpr std::string_view kYaml = "yaml";
  static constexpr std::string_view kToml = "toml";
  static constexpr std::string_view kEnv = "env";
  static constexpr std::string_view kConfig = "config";
  static constexpr std::string_view kDockerfile = "dockerfile";
  static constexpr std::string_view kMakefile = "makefile";
  static constexpr std::string_view kGomod = "gomod";
  static constexpr std::string_view kGosum = "gosum";
  static constexpr std::string_view kGradle = "gradle";
  static constexpr std::string_view kShell = "shell";
  static constexpr std::string_view kGitignore = "gitignore";
  static constexpr std::string_view kGitattributes = "gitattributes";
  static constexpr std::string_view kMarkdown = "markdown";
  static constexpr std::string_view kText = "text";
  static constexpr std::string_view kRst = "rst";
  static constexpr std::string_view kAsciidoc = "asciidoc";
  static constexpr std::array<std::string_view, 29> kValues{
      kTypescript,    kJavascript, kPython,   kTsx,   kJava,    kGo,     kCsharp, kRust,
      kRuby,          kPhp,        kSql,      kXml,   kJson,    kYaml,   kToml,   kEnv,
      kConfig,        kDockerfile, kMakefile, kGomod, kGosum,   kGradle, kShell,  kGitignore,
      kGitattributes, kMarkdown,   kText,     kRst,   kAsciidoc};
};

// The same names as a lookup set, built from Language::values so that the two cannot differ. An
// inline variable, so it is ready before any static initialiser of a file that includes this header.
inline const std::unordered_set<std::string_view> VALID_LANGUAGES{Language::kValues.begin(),
                                                                  Language::kValues.end()};

// Exact membership: case-sensitive, no trimming, no aliases.
bool is_valid_language(std::string_view lang);

// Immutable: fields are read through accessors, and a file whose data changed is a new record.
class File {
 public:
  // Throws utils::ValueError when `path` begins with "/" or "\", then when `content_hash` is not
  // 64 characters long.
  File(std::optional<std::int64_t> id, std::string path, std::string language, std::string content_hash,
       std::optional<double> file_mtime = std::nullopt,
       std::optional<std::int64_t> component_id = std::nullopt,
       std::optional<utils::timefmt::DateTime> indexed_at = std::nullopt);

  // A row of the `files` table: id, path, language, content_hash, file_mtime, component_id,
  // indexed_at. Text in `indexed_at` is parsed as ISO 8601 (utils::ValueError when it is not).
  // Throws utils::ValueError for another length, utils::TypeError for a column of the wrong storage
  // class, and the constructor's errors.
  static File from_row(const Row& row);

  const std::optional<std::int64_t>& id() const noexcept { return id_; }
  const std::string& path() const noexcept { return path_; }
  const std::string& language() const noexcept { return language_; }
  const std::string& content_hash() const noexcept { return content_hash_; }
  const std::optional<double>& file_mtime() const noexcept { return file_mtime_; }
  const std::optional<std::int64_t>& component_id() const noexcept { return component_id_; }
  const std::optional<utils::timefmt::DateTime>& indexed_at() const noexcept { return indexed_at_; }

  bool operator==(const File&) const = default;

 private:
  std::optional<std::int64_t> id_;
  std::string path_;
  std::string language_;
  std::string content_hash_;
  std::optional<double> file_mtime_;
  std::optional<std::int64_t> component_id_;
  std::optional<utils::timefmt::DateTime> indexed_at_;
};

}  // namespace halvet_mordane::models

template <>
struct std::hash<halvet_mordane::models::File> {
  std::size_t operator()(const halvet_mordane::models::File& file) const noexcept;
};
