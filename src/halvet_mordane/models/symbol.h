#pragma once

// The index record of one code element (class, function, method, ...) found in a source file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvet_mordane/models/row.h"

namespace halvet_mordane::models {

// The kinds a symbol takes. A kind is carried as its text everywhere (records, the `kind` column,
// tool results); nothing converts or checks it, so a record may hold any text.
struct SymbolKind {
  static constexpr std::string_view kClass = "class";
  static constexpr std::string_view kFunction = "function";
  static constexpr std::string_view kMethod = "method";
  static constexpr std::string_view kVariable = "variable";
  static constexpr std::string_view kConstant = "constant";
  static constexpr std::string_view kInterface = "interface";
  static constexpr std::string_view kModule = "module";
  static constexpr std::string_view kEnum = "enum";
  static constexpr std::string_view kType = "type";
  static constexpr std::string_view kFile = "file";
  static constexpr std::string_view kImport = "import";
  static constexpr std::array<std::string_view, 11> kValues{
      kClass, kFunction, kMethod, kVariable, kConstant, kInterface, kModule, kEnum, kType, kFile, kImport};
};

// Immutable: fields are read through accessors, and a changed element is a new record.
class Symbol {
 public:
  // Throws utils::ValueError when start_line > end_line or start_line < 1 (checked in that order).
  Symbol(std::optional<std::int64_t> id, std::int64_t file_id, std::string name, std::string kind,
         std::string fqn, std::int64_t start_line, std::int64_t end_line,
         std::optional<std::string> signature = std::nullopt, bool is_export = false,
         std::optional<std::string> docstring = std::nullopt,
         std::optional<std::string> body_digest = std::nullopt);

  // A row of the `symbols` table: id, file_id, name, kind, fqn, start_line, end_line, signature,
  // is_export, docstring[, body_digest]. Throws utils::ValueError for another length, utils::TypeError
  // for a column of the wrong storage class, and the constructor's errors.
  static Symbol from_row(const Row& row);

  const std::optional<std::int64_t>& id() const noexcept { return id_; }
  std::int64_t file_id() const noexcept { return file_id_; }
  const std::string& name() const noexcept { return name_; }
  const std::string& kind() const noexcept { return kind_; }
  const std::string& fqn() const noexcept { return fqn_; }
  std::int64_t start_line() const noexcept { return start_line_; }
  std::int64_t end_line() const noexcept { return end_line_; }
  const std::optional<std::string>& signature() const noexcept { return signature_; }
  bool is_export() const noexcept { return is_export_; }
  const std::optional<std::string>& docstring() const noexcept { return docstring_; }
  const std::optional<std::string>& body_digest() const noexcept { return body_digest_; }

  // Estimated size in model tokens: code points of "fqn kind[ signature]" divided by 4, at least 1.
  std::int64_t token_count() const;
  // Whether extraction cut the docstring (it then ends with "...").
  bool docstring_truncated() const;

  bool operator==(const Symbol&) const = default;

 private:
  std::optional<std::int64_t> id_;
  std::int64_t file_id_;
  std::string name_;
  std::string kind_;
  std::string fqn_;
  std::int64_t start_line_;
  std::int64_t end_line_;
  std::optional<std::string> signature_;
  bool is_export_;
  std::optional<std::string> docstring_;
  std::optional<std::string> body_digest_;
};

}  // namespace halvet_mordane::models

template <>
struct std::hash<halvet_mordane::models::Symbol> {
  std::size_t operator()(const halvet_mordane::models::Symbol& symbol) const noexcept;
};
