// Rust items written inside macro invocations that stand where items stand: extracted as if the
// macro's braces were not there, with the file's own lines and the enclosing scope's names.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engines/treesitter_helpers.h"
#include "halvet_mordane/engines/treesitter.h"
#include "support/temp_repo.h"

namespace halvet_mordane::engines {
namespace {

using testing::ExpectedSymbol;
using testing::summarise;

constexpr auto kNone = std::nullopt;

ParseResult parse_rust(const std::string& source, const std::string& path = "src/rt.rs") {
  TreeSitterEngine engine;
  return engine.parse_content(source, "rust", path);
}

std::string fixture() {
  return test_support::read_file(std::filesystem::path(HM_SOURCE_DIR) /
                                 "tests/fixtures/treesitter/macro_items.rs");
}

using testing::Calls;
using testing::calls_of;
using testing::fqns;

// The source with the lines that open and close a brace-delimited macro wrapper (`cfg_rt! {` and
// its `}` at the same indentation) left empty: the same items written without the macros, on the
// same lines.
std::string without_wrappers(const std::string& source, std::vector<std::int64_t>& wrapper_lines) {
  static const std::regex opening(R"(^(\s*)[a-z_:]+! \{$)");
  std::istringstream in(source);
  std::vector<std::string> closings;  // the closing line each open wrapper waits for
  std::string out;
  std::int64_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::smatch match;
    if (std::regex_match(line, match, opening)) {
      closings.push_back(match[1].str() + "}");
      wrapper_lines.push_back(number);
      line.clear();
    } else if (!closings.empty() && line == closings.back()) {
      closings.pop_back();
      line.clear();
    }
    out += line + "\n";
  }
  return out;
}

TEST(MacroItems, ExtractedAsIfWrittenWithoutTheMacro) {
  const std::string wrapped = fixture();
  std::vector<std::int64_t> wrapper_lines;
  const std::string plain = without_wrappers(wrapped, wrapper_lines);
  ASSERT_EQ(wrapper_lines, (std::vector<std::int64_t>{11, 25, 29, 42, 55, 63}));

  const ParseResult in_macros = parse_rust(wrapped);
  const ParseResult written_out = parse_rust(plain);
  ASSERT_TRUE(in_macros.errors.empty());
  // Every field of every symbol, body digests included.
  EXPECT_EQ(in_macros.symbols, written_out.symbols);
  // The same references: the wrappers themselves call nothing.
  EXPECT_EQ(in_macros.references, written_out.references);
  EXPECT_EQ(parse_rust(wrapped), in_macros);
}

TEST(MacroItems, LinesNamesAndDocstringsOfTheFixture) {
  const ParseResult result = parse_rust(fixture());
  EXPECT_EQ(
      summarise(result.symbols),
      (std::vector<ExpectedSymbol>{
          {"function", "spawn", "src.rt.spawn", 13, 19, "pub fn spawn<F>(future: F) -> JoinHandle<F::Output>",
           true, "Spawns a task on the current runtime."},
          {"module", "blocking", "src.rt.blocking", 21, 21, "pub(crate) mod blocking;", true, kNone},
          {"module", "tcp", "src.rt.tcp", 26, 26, "mod tcp;", false, kNone},
          {"class", "UnixStream", "src.rt.UnixStream", 31, 33, "pub struct UnixStream {", true,
           "A stream over a Unix socket."},
          {"variable", "inner", "src.rt.UnixStream.inner", 32, 32, "inner: Fd,", false, kNone},
          {"class", "Handle", "src.rt.Handle", 37, 39, "pub struct Handle {", true, kNone},
          {"variable", "inner", "src.rt.Handle.inner", 38, 38, "inner: Arc<Inner>,", false, kNone},
          {"function", "spawn", "src.rt.Handle.spawn", 44, 46,
           "pub fn spawn<F: Future>(&self, future: F) -> JoinHandle<F::Output> {", true,
           "Spawns onto this handle."},
          {"function", "current", "src.rt.Handle.current", 49, 51, "pub fn current() -> Handle {", true,
           kNone},
          // The second impl block's method of the same name is told apart by its trait, as
          // outside macros.
          {"function", "spawn", "src.rt.Handle.Spawner.spawn", 56, 58, "fn spawn(&self, task: Task) {", false,
           kNone},
          {"module", "io", "src.rt.io", 62, 72, "mod io {", false, kNone},
          {"interface", "AsyncReadExt", "src.rt.io.AsyncReadExt", 64, 66, "pub trait AsyncReadExt {", true,
           kNone},
          {"variable", "CHUNK", "src.rt.io.CHUNK", 68, 68, "const CHUNK: usize = 8 * 1024;", false, kNone},
          // A parenthesised macro ended by a semicolon stands among items too.
          {"variable", "BUFFER", "src.rt.io.BUFFER", 70, 70,
           "thread_local!(static BUFFER: RefCell<Vec<u8>> = RefCell::new(Vec::with_capacity(CHUNK)));", false,
           kNone},
      }));
  // Imports inside a macro are the file's imports.
  std::vector<std::string> imports;
  for (const auto& reference : result.references) {
    if (reference.kind == "import") imports.push_back(reference.name + "@" + std::to_string(reference.line));
  }
  EXPECT_EQ(imports, (std::vector<std::string>{"Future@3", "spawn_blocking@22", "TcpStream@27"}));
}

// Inside a function body a macro is an expression or a statement: what its tokens hold is no item.
TEST(MacroItems, ExpressionPositionMacrosAreLeftAlone) {
  const auto result = parse_rust(
      "fn helper() {\n    cfg_rt! {\n        fn local_only() { inner(); }\n    }\n"
      "    let n = count! { fn not_an_item() {} };\n    other!(fn also_not() {});\n}\n");
  EXPECT_EQ(fqns(result), (std::vector<std::string>{"src.rt.helper"}));
  EXPECT_EQ(calls_of(result), (Calls{{"inner", 3}}));
}

// A macro_rules! body is patterns and templates, not items, inside an item macro or out of one.
TEST(MacroItems, MacroRulesBodiesAreNoItems) {
  const auto result = parse_rust(
      "macro_rules! make {\n    ($n:ident) => { fn $n() { helper(); } pub struct Made; };\n}\n"
      "cfg_x! {\n    macro_rules! inner {\n        () => { fn hidden() {} };\n    }\n    fn shown() {}\n}\n");
  EXPECT_EQ(fqns(result), (std::vector<std::string>{"src.rt.shown"}));
  EXPECT_EQ(calls_of(result), (Calls{{"helper", 2}}));
}

// Where the tokens do not all parse as items, the items that do are kept and the rest is read as
// tokens; no part gives its calls twice. `Some(v)` in a `let` pattern is a call to the token scan,
// so it shows which of the two read the parsed part.
TEST(MacroItems, ItemsThatParseAreKeptAndTheRestIsReadAsTokens) {
  const std::string source =
      "bad! {\n    pub fn ok() {\n        if let Some(v) = opt { used(v); }\n    }\n"
      "    ??? garbage(1) ;\n    fn after() { later(); }\n}\n";
  const auto result = parse_rust(source);
  EXPECT_EQ(fqns(result), (std::vector<std::string>{"src.rt.ok", "src.rt.after"}));
  EXPECT_EQ(calls_of(result), (Calls{{"used", 3}, {"later", 6}, {"garbage", 5}}));

  // The same tokens in expression position are read as tokens only.
  const auto scanned = parse_rust("fn t() {\n    m!(if let Some(v) = opt { used(v); });\n}\n");
  EXPECT_EQ(calls_of(scanned), (Calls{{"Some", 2}, {"used", 2}}));
}

// Macros whose tokens are a language of their own: read as tokens, as before.
TEST(MacroItems, MacrosOfOtherLanguagesAreReadAsTokens) {
  const auto result = parse_rust(
      "reader!(ReadU8, u8, get_u8);\nasync_assert_fn!(tokio::sync::Mutex<u8>::lock(_): Send);\n"
      "mock! {\n    #[derive(Debug)]\n    pub File {\n        pub fn open(p: PathBuf) -> io::Result<Self>;\n "
      "   }\n}\n"
      "m! {}\nn!();\nbroken! { fn x( }\n");
  EXPECT_TRUE(result.symbols.empty());
  EXPECT_EQ(calls_of(result), (Calls{{"lock", 2}}));
}

// Nested item macros are parsed in turn down to a fixed depth; deeper down the tokens are read as
// tokens.
TEST(MacroItems, NestingIsFollowedToAFixedDepth) {
  const auto nested = [](int depth) {
    std::string source;
    for (int i = 0; i < depth; ++i) source += "m" + std::to_string(i) + "! {\n";
    source += "fn deep() { f(); }\n";
    for (int i = 0; i < depth; ++i) source += "}\n";
    return source;
  };
  const auto eight = parse_rust(nested(8));
  ASSERT_EQ(fqns(eight), (std::vector<std::string>{"src.rt.deep"}));
  EXPECT_EQ(eight.symbols.front().start_line(), 9);
  const auto nine = parse_rust(nested(9));
  EXPECT_TRUE(nine.symbols.empty());
  EXPECT_EQ(calls_of(nine).back(), (std::pair<std::string, std::int64_t>{"f", 10}));
}

// A file read from disk is parsed from its raw bytes, so the second parse reads those too.
TEST(MacroItems, RawBytesOfAFileReadFromDisk) {
  test_support::TempDir dir;
  const auto path = dir.path() / "lib.rs";
  test_support::write_file(path, "// caf\xe9\ncfg_rt! {\n    // d\xe9j\xe0\n    pub fn run() { go(); }\n}\n");
  TreeSitterEngine engine;
  const auto result = engine.parse_file(path.string());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(summarise(result->symbols).size(), 1U);
  EXPECT_EQ(result->symbols.at(0).start_line(), 4);
  EXPECT_EQ(calls_of(*result), (Calls{{"go", 4}}));
}

}  // namespace
}  // namespace halvet_mordane::engines
