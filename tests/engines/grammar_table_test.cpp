/*
 * Proves that each grammar compiled into the table is usable by the linked tree-sitter library.
 * For every table entry the test looks up a snippet by the grammar's name, checks the language's
 * ABI version, then parses the snippet and inspects the tree. Lookup by name is checked
 * separately, including the null result for an unknown name. A new grammar needs a snippet under
 * the same name, or the size check and the lookup fail.
 */
#include "halvet_mordane/engines/grammar_table.h"

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <map>
#include <memory>
#include <string>

namespace halvet_mordane::engines {
namespace {

// A small real snippet per grammar; each must parse without an error node.
const std::map<std::string, std::string> kSnippets = {
    {"python", "import os\n\nclass A(B):\n    def run(self, x: int) -> int:\n        return os.sep + x\n"},
    {"javascript", "import x from './x';\nexport function f(a) { return a.map((b) => b * 2); }\n"},
    {"typescript",
     "interface P { id: number }\nexport class C implements P { id = 1; get(): number { return this.id; } "
     "}\n"},
    {"tsx", "export const App = (p: {n: string}) => <div className=\"a\">{p.n}</div>;\n"},
    {"java",
     "package a;\nimport java.util.List;\npublic class A { private int x; public int get() { return x; } "
     "}\n"},
    {"go", "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"hi\") }\n"},
    {"c_sharp",
     "using System;\nnamespace N { public class C { public int P { get; set; } void M() { "
     "Console.WriteLine(P); } } }\n"},
    {"rust", "use std::fmt;\npub struct S { a: i32 }\nimpl S { pub fn new() -> Self { S { a: 1 } } }\n"},
    {"ruby",
     "require 'json'\nmodule M\n  class C < Base\n    def run(x)\n      puts x\n    end\n  end\nend\n"},
    {"php", "<?php\nnamespace App;\nclass C { public function run(int $x): int { return $x * 2; } }\n"},
    {"sql",
     "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL);\nCREATE VIEW v AS SELECT id FROM "
     "users;\n"},
    {"json", "{\"name\": \"x\", \"list\": [1, 2.5, true, null]}\n"},
    {"yaml", "name: x\nitems:\n  - a\n  - b: 1\n"},
    {"toml", "[package]\nname = \"x\"\nversion = \"0.1.0\"\n\n[[bin]]\nname = \"y\"\n"},
    {"xml", "<?xml version=\"1.0\"?>\n<root a=\"1\"><child>text</child></root>\n"},
    {"markdown", "# Title\n\nSome *text*.\n\n## Section\n\n- item\n"},
};

TEST(GrammarTable, EveryGrammarParsesARealSnippetWithoutErrors) {
  // Without this check, a snippet whose grammar had dropped out of the table would go unnoticed,
  // since the loop walks the table and not the snippets.
  ASSERT_EQ(compiled_grammars().size(), kSnippets.size());
  for (const auto& grammar : compiled_grammars()) {
    SCOPED_TRACE(std::string(grammar.name));
    const auto it = kSnippets.find(std::string(grammar.name));
    ASSERT_NE(it, kSnippets.end());
    const TSLanguage* language = grammar.language();
    // The library accepts a range of ABI versions; outside it, ts_parser_set_language refuses the
    // language and returns false.
    const uint32_t abi = ts_language_abi_version(language);
    EXPECT_GE(abi, static_cast<uint32_t>(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION));
    EXPECT_LE(abi, static_cast<uint32_t>(TREE_SITTER_LANGUAGE_VERSION));
    // The C API leaves freeing to the caller, so parser and tree are each held with their delete
    // function. The tree is declared later and is therefore freed first.
    std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
    ASSERT_TRUE(ts_parser_set_language(parser.get(), language));
    const std::string& source = it->second;
    // The null argument means there is no earlier tree to reuse, so this is a full parse. The
    // length is passed explicitly, in bytes.
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size())),
        ts_tree_delete);
    ASSERT_NE(tree, nullptr);
    const TSNode root = ts_tree_root_node(tree.get());
    EXPECT_FALSE(ts_node_has_error(root)) << ts_node_string(root);
    // An empty tree has no error node either, so the root must also have at least one named child.
    EXPECT_GT(ts_node_named_child_count(root), 0u);
  }
}

TEST(GrammarTable, FindsGrammarsByName) {
  // Compares language pointers and also fixes python as the table's first entry; reordering the
  // table breaks this line.
  EXPECT_EQ(find_compiled_grammar("python"), compiled_grammars()[0].language());
  EXPECT_EQ(find_compiled_grammar("cobol"), nullptr);
}

}  // namespace
}  // namespace halvet_mordane::engines
