#pragma once

#include <span>
#include <string_view>

struct TSLanguage;

namespace halvet_mordane::engines {

// One tree-sitter grammar compiled into the library.
struct CompiledGrammar {
  std::string_view name;  // grammar name, e.g. "python", "tsx", "c_sharp"
  const TSLanguage* (*language)();
};

// Every grammar linked into the library, in a fixed order.
std::span<const CompiledGrammar> compiled_grammars();

// The grammar with this name, or nullptr.
const TSLanguage* find_compiled_grammar(std::string_view name);

}  // namespace halvet_mordane::engines
