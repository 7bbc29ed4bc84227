/*
 * Tests the two halves of language support: naming a file's language from its path, and turning a
 * language name into a tree-sitter grammar. Detection knows more names than there are grammars, so
 * a detected language such as dockerfile can still have no handle. Handles are cached across calls
 * for the whole process, and the last test swaps a grammar's loader to tell a cached answer from a
 * fresh load. That test has to clear the cache first and put the real loader back at the end,
 * since other tests use the same state.
 */
#include "halvet_mordane/engines/languages.h"

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/journalkit/journalkit.h"

namespace halvet_mordane::engines {
namespace {

TEST(DetectLanguage, FollowsTheRuleOrder) {
  // File names match with case, extensions without: "MAKEFILE" is unknown but "MAIN.PY" is python.
  // A full name is tried before the extension, so "nuget.config" is xml while "NuGet.Config" falls
  // through to the extension and becomes config. Directories are ignored, as
  // "Makefile.d/rules.txt" shows. An extension may be unknown by itself: "Cargo.lock" and
  // "yarn.lock" are found by name, "Gemfile.lock" is not.
  const std::map<std::string, std::optional<std::string>> cases = {
      {"Dockerfile", "dockerfile"},
      {"Dockerfile.prod", "dockerfile"},
      {"dockerfile", std::nullopt},
      {"api.Dockerfile", std::nullopt},
      {".env", "env"},
      {".env.local", "env"},
      {".envrc", "env"},
      {"settings.env", "env"},
      {"docker-compose.dev.yml", "yaml"},
      {"docker-compose.dev.json", "json"},
      {"appsettings.Staging.json", "json"},
      {"tsconfig.build.json", "json"},
      {"appsettings.Staging.xml", "xml"},
      {"build.gradle.orig", "gradle"},
      {"settings.gradle.orig", std::nullopt},
      {"nuget.config", "xml"},
      {"web.config", "config"},
      {"NuGet.Config", "config"},
      {"app.tsx", "tsx"},
      {"App.TSX", "tsx"},
      {"index.d.ts", "typescript"},
      {"MAIN.PY", "python"},
      {"MAKEFILE", std::nullopt},
      {"README", std::nullopt},
      {"notes.", std::nullopt},
      {".bashrc", std::nullopt},
      {"bundle.tar.gz", std::nullopt},
      {"yarn.lock", "yaml"},
      {"Cargo.lock", "toml"},
      {"Gemfile.lock", std::nullopt},
      {"gradlew", "shell"},
      {"gradlew.bat", std::nullopt},
      {"Solution.sln", "xml"},
      {"App.csproj", "xml"},
      {"docs/Makefile", "makefile"},
      {"Makefile.d/rules.txt", std::nullopt},
      {"/abs/src/lib.rs", "rust"},
      {"src/Service.cs", "csharp"},
      {"lib/tasks/db.rake", "ruby"},
      {"schema.ddl", "sql"},
      {"README.md", "markdown"},
      {"go.mod", "gomod"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(detect_language(path), expected) << path;
    // Supported means that a name was detected, not that the file can be parsed: "Dockerfile"
    // passes here, yet get_language has no grammar for it.
    EXPECT_EQ(is_supported(path), expected.has_value()) << path;
  }
}

TEST(DetectLanguage, EveryDetectableNameIsInTheTables) {
  // The sizes are fixed on purpose-neutral grounds: any entry added to or removed from these
  // tables must be matched here.
  EXPECT_EQ(LANGUAGE_EXTENSIONS.size(), 18u);
  EXPECT_EQ(CONFIG_FILENAMES.size(), 46u);
  EXPECT_TRUE(is_supported(".gitignore"));
  EXPECT_FALSE(is_supported("main.c"));
}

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
    {"csharp",
     "using System;\nnamespace N { public class C { public int P { get; set; } void M() { "
     "Console.WriteLine(P); } } "
     "}\n"},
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

TEST(GetLanguage, EveryGrammarParsesARealSnippetWithoutErrors) {
  const auto names = get_supported_languages();
  // Vector equality fixes the order of the names as well as the set.
  ASSERT_EQ(names, (std::vector<std::string>{"python", "javascript", "typescript", "tsx", "java", "go",
                                             "csharp", "rust", "ruby", "php", "sql", "json", "yaml", "toml",
                                             "xml", "markdown"}));
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const TSLanguage* language = get_language(name);
    ASSERT_NE(language, nullptr);
    std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
    ASSERT_TRUE(ts_parser_set_language(parser.get(), language));
    // A name without a snippet makes at() throw, which GoogleTest reports as a failure of this
    // test.
    const std::string& source = kSnippets.at(name);
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size())),
        ts_tree_delete);
    ASSERT_NE(tree, nullptr);
    const TSNode root = ts_tree_root_node(tree.get());
    EXPECT_FALSE(ts_node_has_error(root));
    // Guards against an empty tree, which would pass the error check above.
    EXPECT_GT(ts_node_named_child_count(root), 0u);
  }
}

TEST(GetLanguage, CachesHandlesAndRefusesUnknownNames) {
  EXPECT_EQ(get_language("python"), get_language("python"));
  EXPECT_NE(get_language("typescript"), get_language("tsx"));
  // Names are matched exactly and with case. The C# grammar goes by "csharp" here, so the grammar
  // table's own "c_sharp" is refused, and "dockerfile" and "env" are detectable languages without
  // a grammar.
  for (const char* name : {"Python", "dockerfile", "env", "", "c_sharp"}) {
    EXPECT_EQ(get_language(name), nullptr) << name;
  }
  auto names = get_supported_languages();
  // Emptying the caller's list must leave the next call's result whole.
  names.clear();
  EXPECT_EQ(get_supported_languages().size(), 16u);
}

// Keeps whole records, so that a test can read the attached exception text as well as the message.
// It appends without a lock, so it suits tests that log from one thread.
class CapturingHandler : public journalkit::Handler {
 public:
  std::vector<journalkit::Record> records;

 protected:
  void emit(const journalkit::Record& record) override { records.push_back(record); }
};

// Kept at namespace scope because failing_loader is a plain function without parameters and has
// nowhere else to count.
int failing_loader_calls = 0;
const TSLanguage* failing_loader() {
  ++failing_loader_calls;
  return nullptr;
}

TEST(GetLanguage, AFailedLoadIsRetriedAndASuccessIsCached) {
  // Earlier tests may have cached the json handle, and a cached handle would be returned without
  // ever calling the replaced loader.
  detail::clear_language_cache_for_testing();
  // The call returns the loader it replaces, which is kept for restoring later.
  const auto original = detail::replace_grammar_loader_for_testing("json", failing_loader);
  auto& log = journalkit::get_logger("halvet_mordane.engines.languages");
  const auto handler = std::make_shared<CapturingHandler>();
  log.add_handler(handler);
  log.set_level(journalkit::Level::debug);
  failing_loader_calls = 0;
  EXPECT_EQ(get_language("json"), nullptr);
  EXPECT_EQ(get_language("json"), nullptr);
  // Two lookups reached the loader twice, so a null result is not stored. Each failure also logs
  // one record.
  EXPECT_EQ(failing_loader_calls, 2);
  ASSERT_EQ(handler->records.size(), 2u);
  EXPECT_EQ(handler->records[0].message, "Failed to load tree-sitter language 'json'");
  // The loader only returned null; the lookup turns that into an error whose text is attached to
  // the record.
  EXPECT_NE(handler->records[0].exception_text.find("grammar entry returned no language"), std::string::npos);
  // An unknown name is not a failed load: it gives null without logging, so the count of records
  // stays at two.
  EXPECT_EQ(get_language("Python"), nullptr);
  EXPECT_EQ(handler->records.size(), 2u);
  log.remove_handler(handler);
  detail::replace_grammar_loader_for_testing("json", original);
  // With the real loader back, the lookup succeeds at once, although the two before it failed.
  const TSLanguage* loaded = get_language("json");
  ASSERT_NE(loaded, nullptr);
  // With the failing loader in place again, the same pointer can only come from the cache, and the
  // call count staying at 2 confirms that the loader was not asked.
  detail::replace_grammar_loader_for_testing("json", failing_loader);
  EXPECT_EQ(get_language("json"), loaded);
  EXPECT_EQ(failing_loader_calls, 2);
  // The replacement outlives this test, so the real loader must be back before json is next
  // loaded.
  detail::replace_grammar_loader_for_testing("json", original);
}

}  // namespace
}  // namespace halvet_mordane::engines
