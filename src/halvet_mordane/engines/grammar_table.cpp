/*
 * Maps grammar names to the tree-sitter entry functions linked into the program through one
 * constant table. A lookup scans the table and calls the function of the matching row; walking the
 * span calls none. Nothing is cached here, so a repeated lookup calls the entry function again.
 */
#include "halvet_mordane/engines/grammar_table.h"

#include <array>

extern "C" {
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_c_sharp();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_ruby();
const TSLanguage* tree_sitter_php();
const TSLanguage* tree_sitter_sql();
const TSLanguage* tree_sitter_json();
const TSLanguage* tree_sitter_yaml();
const TSLanguage* tree_sitter_toml();
const TSLanguage* tree_sitter_xml();
const TSLanguage* tree_sitter_markdown();
}

namespace halvet_mordane::engines {

namespace {
// Names follow the grammar symbols, so C# is "c_sharp" here and "csharp" finds nothing. The size
// is spelled out and must grow with a new row.
constexpr std::array<CompiledGrammar, 16> kGrammars{{
    {"python", tree_sitter_python},
    {"javascript", tree_sitter_javascript},
    {"typescript", tree_sitter_typescript},
    {"tsx", tree_sitter_tsx},
    {"java", tree_sitter_java},
    {"go", tree_sitter_go},
    {"c_sharp", tree_sitter_c_sharp},
    {"rust", tree_sitter_rust},
    {"ruby", tree_sitter_ruby},
    {"php", tree_sitter_php},
    {"sql", tree_sitter_sql},
    {"json", tree_sitter_json},
    {"yaml", tree_sitter_yaml},
    {"toml", tree_sitter_toml},
    {"xml", tree_sitter_xml},
    {"markdown", tree_sitter_markdown},
}};
}  // namespace

std::span<const CompiledGrammar> compiled_grammars() {
  // The span views static storage and stays valid for the whole run.
  return kGrammars;
}

const TSLanguage* find_compiled_grammar(std::string_view name) {
  for (const auto& grammar : kGrammars) {
    if (grammar.name == name) return grammar.language();
  }
  return nullptr;
}

}  // namespace halvet_mordane::engines
