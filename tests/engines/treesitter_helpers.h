#pragma once

// Shared by the syntax-tree engine's test programs: compact expectations for symbols and
// references, and readable dumps when they differ.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/engines/treesitter.h"

namespace halvet_mordane::engines::testing {

// What a test expects of one symbol; the body digest is checked separately where it matters.
struct ExpectedSymbol {
  std::string kind;
  std::string name;
  std::string fqn;
  std::int64_t start_line;
  std::int64_t end_line;
  std::optional<std::string> signature;
  bool is_export;
  std::optional<std::string> docstring;

  bool operator==(const ExpectedSymbol&) const = default;
};

inline std::string show(const std::optional<std::string>& value) {
  return value ? "\"" + *value + "\"" : "none";
}

inline std::ostream& operator<<(std::ostream& out, const ExpectedSymbol& s) {
  return out << "{\"" << s.kind << "\", \"" << s.name << "\", \"" << s.fqn << "\", " << s.start_line << ", "
             << s.end_line << ", " << show(s.signature) << ", " << (s.is_export ? "true" : "false") << ", "
             << show(s.docstring) << "}";
}

// The qualified names of a parse's symbols, in order.
inline std::vector<std::string> fqns(const ParseResult& result) {
  std::vector<std::string> out;
  for (const auto& symbol : result.symbols) out.push_back(symbol.fqn());
  return out;
}

// The "call" references of a parse, as (name, line).
using Calls = std::vector<std::pair<std::string, std::int64_t>>;
inline Calls calls_of(const ParseResult& result) {
  Calls out;
  for (const auto& reference : result.references) {
    if (reference.kind == "call") out.emplace_back(reference.name, reference.line);
  }
  return out;
}

inline std::vector<ExpectedSymbol> summarise(const std::vector<models::Symbol>& symbols) {
  std::vector<ExpectedSymbol> out;
  for (const auto& s : symbols) {
    out.push_back({s.kind(), s.name(), s.fqn(), s.start_line(), s.end_line(), s.signature(), s.is_export(),
                   s.docstring()});
  }
  return out;
}

}  // namespace halvet_mordane::engines::testing

namespace halvet_mordane::engines {
inline std::ostream& operator<<(std::ostream& out, const ReferenceInfo& r) {
  out << "{\"" << r.name << "\", " << r.line << ", \"" << r.kind << "\"";
  if (!r.qualifier.empty()) out << ", \"" << r.qualifier << "\"";
  if (!r.source.empty()) out << ", source \"" << r.source << "\"";
  if (r.bare) out << ", bare";
  if (!r.receiver_type.empty()) out << ", receiver type \"" << r.receiver_type << "\"";
  if (r.through_receiver) out << ", through a receiver";
  return out << "}";
}
}  // namespace halvet_mordane::engines
