// The engine object, its parse entries and the extraction rules that hold for every language.

#include "halvet_mordane/engines/treesitter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engines/treesitter_helpers.h"
#include "halvet_mordane/engines/languages.h"
#include "halvet_mordane/engines/treesitter/internal.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/regex.h"
#include "support/temp_repo.h"

namespace halvet_mordane::engines {
namespace {

using test_support::TempDir;
using test_support::write_file;
using testing::ExpectedSymbol;
using testing::summarise;

// Plain concatenation, used for deep nesting and for multi-byte characters; zero times gives an
// empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The pointer borrows from `result.symbols`, so the ParseResult must be a named object that
// outlives it. The first match in extraction order is returned, and nullptr means that the name
// was not extracted.
const models::Symbol* find_symbol(const ParseResult& result, std::string_view fqn) {
  for (const auto& symbol : result.symbols) {
    if (symbol.fqn() == fqn) return &symbol;
  }
  return nullptr;
}

// Keeps the extraction order, so comparing the whole vector checks the order, absent names and
// extra names at once.
std::vector<std::string> fqns(const ParseResult& result) {
  std::vector<std::string> out;
  for (const auto& symbol : result.symbols) out.push_back(symbol.fqn());
  return out;
}

// Collects the lines that reach the engine's logger while it lives.
class CapturedLog : public journalkit::Handler {
 public:
  std::vector<std::string> lines;

 protected:
  // One record becomes one string: level name, a space, the message, and the exception text in
  // brackets only when there is some. A warning with an exception reads "WARNING message
  // [exception]", a plain debug record "DEBUG message".
  void emit(const journalkit::Record& record) override {
    lines.push_back(journalkit::level_name(record.level) + " " + record.message +
                    (record.exception_text.empty() ? "" : " [" + record.exception_text + "]"));
  }
};

// Scope guard around the engine's logger: the handler is attached for the guard's lifetime only.
// Declare it before the calls whose messages are to be seen.
struct LogCapture {
  // Both members are initialised before this body runs, so `handler` already holds a live object
  // when it is added.
  LogCapture() : logger(journalkit::get_logger("halvet_mordane.engines.treesitter")) {
    // The missing-grammar messages are logged at debug, so a higher threshold would drop them
    // before they reach the handler.
    logger.set_level(journalkit::Level::debug);
    logger.add_handler(handler);
  }
  // Detaches the handler so that later tests in the same process do not write into it. The level
  // goes to notset, not to a value remembered from before.
  ~LogCapture() {
    logger.remove_handler(handler);
    logger.set_level(journalkit::Level::notset);
  }
  journalkit::Logger& logger;
  std::shared_ptr<CapturedLog> handler = std::make_shared<CapturedLog>();
};

// --- parse entries ---------------------------------------------------------------------------------

TEST(ParseContent, LanguageWithoutGrammarGivesOneErrorAndTheHash) {
  TreeSitterEngine engine;
  const auto result = engine.parse_content("FROM debian\nRUN true\n", "dockerfile", "Dockerfile");
  // The whole struct is compared, so a stray symbol or reference would fail too. The hash is
  // present although nothing was parsed: it depends on the text alone.
  EXPECT_EQ(result, (ParseResult{"Dockerfile",
                                 "dockerfile",
                                 utils::digest::sha256_hex("FROM debian\nRUN true\n"),
                                 {},
                                 {},
                                 {"No parser available for dockerfile"}}));
}

TEST(ParseContent, MissingGrammarIsLoggedAtDebug) {
  LogCapture log;
  TreeSitterEngine engine;
  // This route logs twice: first the parser lookup finds no grammar, then parse_content adds the
  // line that carries the path.
  engine.parse_content("all:\n", "makefile", "Makefile");
  // Asking for the parser directly logs only the lookup's own line, which is why dockerfile has
  // one entry below and makefile has two.
  EXPECT_EQ(engine._get_parser("dockerfile"), nullptr);
  EXPECT_EQ(log.handler->lines, (std::vector<std::string>{
                                    "DEBUG No tree-sitter grammar available for language=makefile",
                                    "DEBUG No parser available for language=makefile path=Makefile",
                                    "DEBUG No tree-sitter grammar available for language=dockerfile",
                                }));
}

// A parse that yields no tree (here: cut short by a time-out) is the file's parse error; the
// thread's parser stays cached and parses the next file.
TEST(ParseContent, FailedParseGivesParseError) {
  LogCapture log;
  TreeSitterEngine engine;
  // This is the cached parser of this thread, the same object parse_content will pick up, so a
  // setting made here affects the parse below.
  TSParser* parser = engine._get_parser("python");
  // One microsecond is far less than the text below needs. The input has to be large, because a
  // short one could finish before the parser looks at the clock.
  ts_parser_set_timeout_micros(parser, 1);
  // 49 bytes repeated 20,000 times, so about 980 kB of valid Python: the failure comes from the
  // time limit and not from the syntax.
  const std::string big = repeat("def f(x):\n    return [x for x in range(10) if x]\n", 20000);
  const auto result = engine.parse_content(big, "python", "big.py");
  // Zero switches the limit off. The parser stays in the cache, so without this the small parse at
  // the end of the test would run under the same limit.
  ts_parser_set_timeout_micros(parser, 0);
  EXPECT_EQ(result, (ParseResult{"big.py",
                                 "python",
                                 utils::digest::sha256_hex(big),
                                 {},
                                 {},
                                 {"Parse error: tree-sitter returned no tree"}}));
  ASSERT_EQ(log.handler->lines.size(), 1u);
  // Only the start is compared, up to the bracket that opens the exception text, whose wording is
  // left free.
  EXPECT_TRUE(log.handler->lines[0].starts_with(
      "WARNING Tree-sitter parse error for path=big.py language=python: tree-sitter returned no tree ["))
      << log.handler->lines[0];
  // The same pointer comes back, so the failure did not evict or rebuild the parser, and the next
  // line shows that it still works.
  EXPECT_EQ(engine._get_parser("python"), parser);
  EXPECT_EQ(engine.parse_content("def g():\n    pass\n", "python", "g.py").symbols.size(), 1u);
}

TEST(ParseContent, EmptyTextIsParsedLikeAnyOther) {
  TreeSitterEngine engine;
  const auto result = engine.parse_content("", "python", "src/empty.py");
  // Empty text still has a digest. An empty `content_hash` is what parse_file gives for a file it
  // could not read, so the two cases can be told apart.
  EXPECT_EQ(result.content_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(result.symbols.empty());
  EXPECT_TRUE(result.references.empty());
  EXPECT_TRUE(result.errors.empty());
}

// Minified and bundled files are told by their name, a bundler's header or their mean line length;
// small files, prose and ordinary code with one long line of data are parsed.
TEST(ParseContent, MinifiedAndBundledTextIsToldApart) {
  // 2,000 short lines, about 63 kB with a mean of some 31 bytes a line: large enough to be judged,
  // yet plainly not minified.
  std::string ordinary;
  for (int i = 0; i < 2000; ++i) ordinary += "function f" + std::to_string(i) + "(a) { return a; }\n";
  // The same number of functions without a line break: 52,890 bytes on a single line, so the mean
  // line length equals the file size.
  std::string minified;
  for (int i = 0; i < 2000; ++i) minified += "function f" + std::to_string(i) + "(a){return a}";
  // One line of about 60 kB. Added to the ordinary text it raises the mean to only about 61 bytes
  // a line, so a single data line does not make a file count as generated.
  const std::string data_line = "DATA = \"" + std::string(60000, 'x') + "\"\n";
  // 60 paragraphs of 1,500 characters, each followed by an empty line, which is a mean of about
  // 751 bytes a line. Such lines are normal in prose, so here the language settles the answer.
  std::string prose;
  for (int i = 0; i < 60; ++i) prose += std::string(1500, 'w') + "\n\n";
  struct Case {
    std::string path;
    std::string language;
    std::string content;
    bool generated;
  };
  // Each row isolates one signal. `app.min.js` is tiny, so its name alone decides, and
  // `jquery.min.js` has ordinary text for the same reason. The first 20,000 bytes of the minified
  // text are below the size at which line length counts. The bundler rows differ from ordinary
  // code by their first line only. `admin.py` ends in "min.py" but has no ".min." part, so it must
  // not match.
  const std::vector<Case> cases = {
      {"src/app.js", "javascript", ordinary, false},
      {"dist/app.js", "javascript", minified, true},
      {"dist/app.min.js", "javascript", "function f(){}", true},
      {"lib/jquery.min.js", "javascript", ordinary, true},
      {"src/small.js", "javascript", minified.substr(0, 20000), false},
      {"dist/main.js", "javascript", "/******/ (() => { // webpackBootstrap\n" + ordinary, true},
      {"dist/vendor.js", "javascript",
       "/*! For license information please see vendor.js.LICENSE.txt */\n" + ordinary, true},
      {"src/data.py", "python", ordinary + data_line, false},
      {"docs/guide.md", "markdown", prose, false},
      {"src/admin.py", "python", "def f():\n    pass\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks_generated(c.path, c.language, c.content), c.generated) << c.path;
  }

  // The parse gives the file's hash and nothing taken from it.
  TreeSitterEngine engine;
  const auto result = engine.parse_content(minified, "javascript", "dist/app.js");
  // A generated file is marked by the flag and not by an error, so callers can tell "skipped on
  // purpose" from "failed".
  EXPECT_TRUE(result.generated);
  EXPECT_TRUE(result.symbols.empty());
  EXPECT_TRUE(result.references.empty());
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(result.content_hash, utils::digest::sha256_hex(minified));
  // The counterpart: the readable text yields one symbol for each of its 2,000 functions.
  EXPECT_EQ(engine.parse_content(ordinary, "javascript", "src/app.js").symbols.size(), 2000u);
}

TEST(ParseContent, PathIsCopiedWhileQualifiedNamesUseTheNormalisedPath) {
  TreeSitterEngine engine;
  // The doubled slash and the "." component stay in `path` but vanish from the qualified name:
  // "src//./a.py" gives the prefix "src.a".
  const auto result = engine.parse_content("def f():\n    pass\n", "python", "src//./a.py");
  EXPECT_EQ(result.path, "src//./a.py");
  ASSERT_EQ(result.symbols.size(), 1u);
  EXPECT_EQ(result.symbols[0].fqn(), "src.a.f");
  // With no id passed, the symbols carry file id 0; the fourth argument, 42 in the next check, is
  // copied onto them.
  EXPECT_EQ(result.symbols[0].file_id(), 0);
  EXPECT_EQ(engine.parse_content("def f():\n    pass\n", "python", "a.py", 42).symbols[0].file_id(), 42);
}

TEST(ParseContent, TextThatIsNotUtf8FailsTheCall) {
  TreeSitterEngine engine;
  // The byte 0xff cannot occur in UTF-8. The call throws and does not return a result with an
  // entry in `errors`, so callers must handle both ways of failing.
  EXPECT_THROW(engine.parse_content("x = '\xff'\n", "python", "a.py"), utils::ValueError);
  // These three bytes have the shape of a UTF-8 sequence but encode the surrogate U+D800, which
  // strict UTF-8 forbids. A check of lead and continuation bytes alone would let them through.
  EXPECT_THROW(engine.parse_content("x = '\xed\xa0\x80'\n", "python", "a.py"), utils::ValueError);
}

TEST(ParseContent, PathWithoutFinalComponentFailsTheCall) {
  TreeSitterEngine engine;
  // The text has no symbol to extract, so the exception comes from building the module name out of
  // the path, even when no symbol would use that name.
  EXPECT_THROW(engine.parse_content("x = 1\n", "python", ""), utils::ValueError);
  EXPECT_THROW(engine.parse_content("x = 1\n", "python", "/"), utils::ValueError);
}

// 20,000 levels of nesting are walked without recursion: no crash, and the references inside are
// still found. The empty lines after them keep the files from reading as minified.
TEST(ParseContent, DeeplyNestedFilesAreWalked) {
  TreeSitterEngine engine;
  // The line is 60,005 bytes long, and 200 line breaks bring the mean down to about 301 bytes a
  // line. Without them the text would be one huge line and would be skipped as minified.
  const std::string python = "x = " + repeat("f(", 20000) + "1" + repeat(")", 20000) + repeat("\n", 200);
  const auto py = engine.parse_content(python, "python", "deep.py");
  EXPECT_TRUE(py.errors.empty());
  ASSERT_EQ(py.references.size(), 1u);  // one name, one line, one kind
  EXPECT_EQ(py.references[0], (ReferenceInfo{"f", 1, "call", "", "", true}));

  // Arrays add no symbols, so the 20,000 brackets leave only `a`. Key `b` comes after them, which
  // shows that the walk climbs back out of the nesting and carries on with the right prefix.
  const std::string json =
      "{\"a\": " + repeat("[", 20000) + repeat("]", 20000) + ", \"b\": {\"c\": 1}}" + repeat("\n", 200);
  const auto js = engine.parse_content(json, "json", "deep.json");
  EXPECT_EQ(fqns(js), (std::vector<std::string>{"deep.a", "deep.b", "deep.b.c"}));

  // Here every level is a symbol, and each name is two bytes longer than the one around it, so the
  // total length of the names grows with the square of the depth: about 4 MB for 2,000 levels. At
  // about 14 kB the text is small enough to be parsed without padding.
  const std::string nested_objects = repeat("{\"k\": ", 2000) + "1" + repeat("}", 2000) + "\n";
  const auto objects = engine.parse_content(nested_objects, "json", "objects.json");
  EXPECT_EQ(objects.symbols.size(), 2000u);
  // The innermost key is the last symbol, since an outer key is recorded before the keys inside
  // its value.
  EXPECT_EQ(objects.symbols.back().fqn(), "objects" + repeat(".k", 2000));
}

TEST(ParseFile, PathWithoutLanguageIsNotOpened) {
  TreeSitterEngine engine;
  // The language is found from the path alone. The file does not exist, so any attempt to open it
  // would have given a result with a read error instead of nullopt.
  EXPECT_EQ(engine.parse_file("/nonexistent/README"), std::nullopt);
}

TEST(ParseFile, MissingFileGivesReadError) {
  LogCapture log;
  TreeSitterEngine engine;
  // The suffix gives a known language, so the call gets as far as reading. From there a failure is
  // reported inside a result and no longer by nullopt.
  const auto result = engine.parse_file("/nonexistent/dir/a.py");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->content_hash, "");
  EXPECT_TRUE(result->symbols.empty());
  ASSERT_EQ(result->errors.size(), 1u);
  EXPECT_TRUE(result->errors[0].starts_with("Failed to read file: ")) << result->errors[0];
  // The operating system's own reason must be part of the message, not just the fixed prefix.
  EXPECT_NE(result->errors[0].find("No such file or directory"), std::string::npos);
  ASSERT_EQ(log.handler->lines.size(), 1u);
  EXPECT_TRUE(log.handler->lines[0].starts_with("WARNING Failed to read file /nonexistent/dir/a.py: "))
      << log.handler->lines[0];
}

// A FIFO or a link is never opened for reading: the call answers at once with a read error.
TEST(ParseFile, OnlyRegularFilesAreRead) {
  TempDir dir;
  const auto fifo = dir / "pipe.py";
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. If
  // the kind of file were not checked first, this test would hang instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  write_file(dir / "real.py", "def f():\n    pass\n");
  // The target is a valid Python file that could be parsed, so the error below can only come from
  // the path being a link.
  std::filesystem::create_symlink(dir / "real.py", dir / "link.py");
  // A directory may carry a source suffix as well, and it passes the language lookup like a file.
  std::filesystem::create_directory(dir / "sub.py");

  TreeSitterEngine engine;
  for (const auto& path : {fifo, dir / "link.py", dir / "sub.py"}) {
    const auto result = engine.parse_file(path.string());
    ASSERT_TRUE(result.has_value()) << path;
    ASSERT_EQ(result->errors.size(), 1u) << path;
    EXPECT_TRUE(result->errors[0].starts_with("Failed to read file: ")) << result->errors[0];
    EXPECT_EQ(result->content_hash, "");
  }
}

TEST(ParseFile, FileLargerThanTheCapIsRefused) {
  TempDir dir;
  // One byte more than the cap, so the refusal is tested right at the boundary. The content is
  // plain white space and plays no part in it.
  write_file(dir / "big.json", std::string(kMaxParseFileBytes + 1, ' '));
  TreeSitterEngine engine;
  const auto result = engine.parse_file((dir / "big.json").string());
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->errors.size(), 1u);
  EXPECT_TRUE(result->errors[0].starts_with("Failed to read file: File too large")) << result->errors[0];
}

TEST(ParseFile, HashesRawBytesWhileParseContentHashesTheText) {
  TempDir dir;
  const std::string valid = "def f():\n    return 1\n";
  // The byte 0xe9 announces a three-byte sequence, but a quote follows, so the text is not UTF-8.
  // It stands inside a string in the body and not in a name, which is why this file still parses.
  const std::string invalid = "def g():\n    return '\xe9'\n";
  write_file(dir / "valid.py", valid);
  write_file(dir / "invalid.py", invalid);
  TreeSitterEngine engine;

  const auto from_file = engine.parse_file((dir / "valid.py").string(), 7);
  ASSERT_TRUE(from_file.has_value());
  // For valid UTF-8 the raw bytes and the text are the same, so both entries give the same hash.
  EXPECT_EQ(from_file->content_hash, engine.parse_content(valid, "python", "valid.py").content_hash);
  EXPECT_EQ(from_file->language, "python");
  ASSERT_EQ(from_file->symbols.size(), 1u);
  EXPECT_EQ(from_file->symbols[0].file_id(), 7);

  const auto raw = engine.parse_file((dir / "invalid.py").string());
  ASSERT_TRUE(raw.has_value());
  // The hash is taken before any repair of the text, so it matches the bytes on disk.
  EXPECT_EQ(raw->content_hash, utils::digest::sha256_hex(invalid));
  // The bad byte written as U+FFFD, the replacement character. Hashing this repaired text must
  // give something else, or a change in the raw bytes could go unnoticed.
  const std::string replaced = "def g():\n    return '\xef\xbf\xbd'\n";
  EXPECT_NE(raw->content_hash, engine.parse_content(replaced, "python", "invalid.py").content_hash);
  ASSERT_EQ(raw->symbols.size(), 1u);
  // The body digest, unlike the hash, does carry the replacement character.
  EXPECT_EQ(raw->symbols[0].body_digest(), "return '\xef\xbf\xbd'");
}

// A name whose bytes are not UTF-8 fails the whole call, as the text of every name is decoded
// strictly.
TEST(ParseFile, NameThatIsNotUtf8FailsTheCall) {
  TempDir dir;
  write_file(dir / "bad.md", "# caf\xe9\n");
  TreeSitterEngine engine;
  // The bad byte is part of the heading that would become the symbol's name. Unlike the body in
  // the test above, it is not replaced, and the exception leaves parse_file without any result.
  EXPECT_THROW(engine.parse_file((dir / "bad.md").string()), utils::ValueError);
}

// --- parser cache ------------------------------------------------------------------------------------

TEST(ParserCache, OneParserPerThreadAndLanguage) {
  TreeSitterEngine engine;
  TSParser* first = engine._get_parser("python");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(engine._get_parser("python"), first);
  EXPECT_NE(engine._get_parser("javascript"), first);
  // Two languages were asked for on this thread, one of them twice: the repeated request added no
  // entry.
  EXPECT_EQ(engine._get_thread_local_storage().parsers.size(), 2u);

  TSParser* other_thread = nullptr;
  // Joining first makes the write to `other_thread` visible here. Afterwards the pointer is
  // compared and not used, as the thread that owned the parser has ended.
  std::thread([&] { other_thread = engine._get_parser("python"); }).join();
  EXPECT_NE(other_thread, nullptr);
  EXPECT_NE(other_thread, first);

  TreeSitterEngine second;
  // A second engine on the same thread builds its own parser, so storage belongs to the pair of
  // engine and thread.
  EXPECT_NE(second._get_parser("python"), first);
  EXPECT_NE(&second._get_thread_local_storage(), &engine._get_thread_local_storage());
}

TEST(ParserCache, LanguageWithoutGrammarIsAskedAgainEachTime) {
  TreeSitterEngine engine;
  EXPECT_EQ(engine._get_parser("dockerfile"), nullptr);
  // A failed lookup leaves no null entry behind in the cache.
  EXPECT_TRUE(engine._get_thread_local_storage().parsers.empty());

  // Static because the loader below is a lambda without captures, which can reach a counter only
  // if it has static storage.
  static int loads = 0;
  // An earlier test may already have loaded the toml grammar. Without this the cached one would be
  // used and the replaced loader would not run.
  detail::clear_language_cache_for_testing();
  // Puts in a loader that reports no grammar and counts its calls. The loader it displaces is
  // returned and has to be put back before the test ends.
  const auto original = detail::replace_grammar_loader_for_testing("toml", []() -> const TSLanguage* {
    ++loads;
    return nullptr;
  });
  EXPECT_EQ(engine._get_parser("toml"), nullptr);
  EXPECT_EQ(engine._get_parser("toml"), nullptr);
  // Two requests, two loads: a null grammar is not remembered, so a grammar that turns up later
  // can still be found.
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(engine.parse_content("a = 1\n", "toml", "x.toml").errors,
            (std::vector<std::string>{"No parser available for toml"}));

  // The loader table is shared by the whole process, so later toml tests depend on this line. The
  // checks above are EXPECT and not ASSERT, so a failing one does not return before the loader is
  // restored.
  detail::replace_grammar_loader_for_testing("toml", original);
  // The same engine that was refused twice now gets a parser, and the next line shows that this
  // success is cached.
  TSParser* parser = engine._get_parser("toml");
  EXPECT_NE(parser, nullptr);
  EXPECT_EQ(engine._get_parser("toml"), parser);
}

// Destroyed at process exit, after this thread's own storage is gone.
TreeSitterEngine& static_engine() {
  // Built on the first call. C++ makes this initialisation safe across threads, so worker threads
  // may call the function as well.
  static TreeSitterEngine engine;
  return engine;
}

TEST(ParserCache, StorageOutlivesNeitherThreadNorEngine) {
  EXPECT_NE(static_engine()._get_parser("json"), nullptr);
  // A thread ends while the engine lives on: the thread's storage has to go without harming the
  // engine or this thread's parser.
  std::thread([] { EXPECT_NE(static_engine()._get_parser("json"), nullptr); }).join();
  TSParser* first = nullptr;
  {
    TreeSitterEngine engine;
    first = engine._get_parser("json");
    // The reverse order comes next: the engine dies at the end of this block, after one thread
    // that used it has ended and while the current thread is still running.
    std::thread([&] { EXPECT_NE(engine._get_parser("json"), nullptr); }).join();
  }
  // This engine may be given the same stack address as the one just destroyed. Storage found again
  // by address alone would show up as a cache that is not empty.
  TreeSitterEngine later;
  EXPECT_TRUE(later._get_thread_local_storage().parsers.empty());
  EXPECT_NE(later._get_parser("json"), nullptr);
  EXPECT_NE(first, nullptr);
}

TEST(ParserCache, EnginesOnManyThreadsGiveEqualResults) {
  const std::string source = "class A:\n    def run(self):\n        return helper(1)\n";
  TreeSitterEngine engine;
  // Computed before any thread starts, and from then on only read, so the threads can share it
  // without a lock.
  const auto expected = engine.parse_content(source, "python", "m.py");
  std::vector<std::thread> threads;
  // One counter per thread: no two threads write the same element, so no atomics are needed.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop changes it while the threads run. Everything else is captured
    // by reference, which holds because the joins below come before those objects go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        mismatches[t] += engine.parse_content(source, "python", "m.py") != expected;
    });
  }
  for (auto& thread : threads) thread.join();
  // Checked on the main thread after all the joins; a non-zero slot tells which thread saw
  // differing results and how often.
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

// Ruby visibility maps are keyed by where a node starts, which means nothing in another file.
TEST(ParserCache, RubyVisibilityCacheIsEmptiedForEachFile) {
  TreeSitterEngine engine;
  // Both classes start at offset 0 of their files, so an entry left over from this file could be
  // taken for one of the second.
  const auto first = engine.parse_content("class A\n  private\n  def a; end\nend\n", "ruby", "a.rb");
  const auto second = engine.parse_content("class B\n  def b; end\nend\n", "ruby", "b.rb");
  ASSERT_NE(find_symbol(first, "a.A.a"), nullptr);
  ASSERT_NE(find_symbol(second, "b.B.b"), nullptr);
  // The bare `private` applies to the methods after it, so `a` is not exported, while `b` in the
  // other file has no such line and is.
  EXPECT_FALSE(find_symbol(first, "a.A.a")->is_export());
  EXPECT_TRUE(find_symbol(second, "b.B.b")->is_export());
}

// --- node text and module helpers -------------------------------------------------------------------

TEST(NodeText, ZeroWidthNodeIsAbsentAndBadBytesFail) {
  TreeSitterEngine engine;
  TSParser* parser = engine._get_parser("python");
  // The closing parenthesis is missing. The parser recovers by inserting a node that covers no
  // text, and that is the zero-width node looked for below.
  const std::string missing = "def f(:\n    pass\n";
  // The null argument means that there is no earlier tree to reuse, so the text is parsed from
  // scratch.
  TSTree* tree =
      ts_parser_parse_string(parser, nullptr, missing.data(), static_cast<uint32_t>(missing.size()));
  TSNode root = ts_tree_root_node(tree);
  EXPECT_EQ(_node_text(root, missing), missing);
  bool found_empty = false;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  // Pre-order walk without recursion: go to the first child if there is one, otherwise to the next
  // sibling, otherwise climb until some ancestor has a sibling. Failing to climb means that the
  // cursor is back at the root, and the walk ends.
  for (bool more = true; more;) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    if (ts_node_start_byte(node) == ts_node_end_byte(node)) {
      found_empty = true;
      // Absent, not an empty string: callers can tell a name that is missing from the source by
      // the nullopt.
      EXPECT_EQ(_node_text(node, missing), std::nullopt);
    }
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        more = false;
        break;
      }
    }
  }
  ts_tree_cursor_delete(&cursor);
  // Guards the test itself: if the parser stopped inserting such a node, the check in the loop
  // would not run and the test would pass without testing anything.
  EXPECT_TRUE(found_empty);
  // Nodes refer to their tree, so it is deleted only after the last use of `root` and of the
  // cursor.
  ts_tree_delete(tree);

  const std::string bad = "caf\xe9 = 1\n";
  tree = ts_parser_parse_string(parser, nullptr, bad.data(), static_cast<uint32_t>(bad.size()));
  // The root spans the bad byte. The helper throws and does not put in a replacement character.
  EXPECT_THROW(_node_text(ts_tree_root_node(tree), bad), utils::ValueError);
  ts_tree_delete(tree);
}

TEST(ModuleHelpers, StripMatchingQuotes) {
  // One pair is removed, and only if both ends carry the same quote: "'it''s'" keeps its inner
  // quotes. A single quote character is left alone, as it cannot be both ends at once, and a pair
  // with nothing between gives the empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"a b\"", "a b"}, {"'it''s'", "it''s"}, {"'", "'"},     {"\"a'", "\"a'"},
      {"", ""},           {"\"\"", ""},         {"abc", "abc"}, {"'x\"", "'x\""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(_strip_matching_quotes(input), expected) << input;
}

TEST(ModuleHelpers, PathToFqn) {
  // Only the last suffix is dropped, so "main.test.ts" keeps "test". Leading dots go, so ".env"
  // becomes "env", and a ".." component leaves nothing. "notes." has no suffix after its dot and
  // stays whole. Dots in directory names are kept, so "a.b/c.py" reads like "a/b/c.py".
  // Backslashes separate components too, and repeated or trailing slashes add no empty parts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"src/pkg/mod.py", "src.pkg.mod"},
      {"app/main.test.ts", "app.main.test"},
      {".github/workflows/ci.yml", "github.workflows.ci"},
      {"Makefile", "Makefile"},
      {"/srv/app/x.py", "srv.app.x"},
      {"../lib/x.py", "lib.x"},
      {".env", "env"},
      {"notes.", "notes."},
      {"a.b/c.py", "a.b.c"},
      {"src\\win\\mod.cs", "src.win.mod"},
      {"src//./a.py/", "src.a"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(_path_to_fqn(path), expected) << path;
  // Neither an empty path nor "." has a final component to name a module after, so there is no
  // sensible value to return.
  EXPECT_THROW(_path_to_fqn(""), utils::ValueError);
  EXPECT_THROW(_path_to_fqn("."), utils::ValueError);
}

TEST(ModuleHelpers, TruncateDocstringCountsCharacters) {
  EXPECT_EQ(_truncate_docstring(""), "");
  // 500 is the longest text that is kept whole. One character more and it becomes 497 characters
  // plus three dots, which is 500 again.
  EXPECT_EQ(_truncate_docstring(std::string(500, 'a')), std::string(500, 'a'));
  EXPECT_EQ(_truncate_docstring(std::string(501, 'a')), std::string(497, 'a') + "...");
  const std::string wide = repeat("\xc3\xa9", 600);  // 600 characters, 1200 bytes
  // Counted in characters, the result is 500 long although it takes 997 bytes. Cutting by bytes
  // could split a two-byte character in half.
  EXPECT_EQ(_truncate_docstring(wide), repeat("\xc3\xa9", 497) + "...");
}

TEST(ModuleHelpers, CleanPythonDocstring) {
  // String prefixes are accepted in either case and in pairs, but "rx" is not one, so that literal
  // comes back untouched, quotes included. Only the outer white space is trimmed: inner
  // indentation stays, and so does an escape such as the backslash and t in "Tab\there", which is
  // not turned into a tab. A docstring with nothing but white space counts as none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"\"\"\"One sentence.\"\"\"", "One sentence."},
      {"R\"\"\"raw text\"\"\"", "raw text"},
      {"Rb'''mixed'''", "mixed"},
      {"fr\"two\"", "two"},
      {"u'one'", "one"},
      {"\"single\"", "single"},
      {"'apostrophe'", "apostrophe"},
      {"\"\"\"Summary.\n\n    Indented.\n    \"\"\"", "Summary.\n\n    Indented."},
      {"\"\"\"Tab\\there\"\"\"", "Tab\\there"},
      {"\"\"\"   \"\"\"", std::nullopt},
      {"\"\"\"\"\"\"", std::nullopt},
      {"''", std::nullopt},
      {"rx'not a prefix'", "rx'not a prefix'"},
  };
  for (const auto& [literal, expected] : cases)
    EXPECT_EQ(_clean_python_docstring(literal), expected) << literal;
}

TEST(ModuleHelpers, CleanBlockComment) {
  // Each line loses its leading star and surrounding space, and the lines are then joined with
  // single spaces.
  EXPECT_EQ(_clean_block_comment("/**\n * Adds two numbers.\n * @param a first\n */"),
            "Adds two numbers. @param a first");
  // The line holding only a star becomes empty but still takes part in the join, hence the two
  // spaces.
  EXPECT_EQ(_clean_block_comment("/** one\n *\n * two */"), "one  two");
  EXPECT_EQ(_clean_block_comment("/* plain */"), "plain");
  EXPECT_EQ(_clean_block_comment("/**\n *\n */"), std::nullopt);
  // Beyond the opening marker a line loses one star only, so the second one here is treated as
  // text.
  EXPECT_EQ(_clean_block_comment("/** ** stars */"), "* stars");
}

// --- symbols -------------------------------------------------------------------------------------------

TEST(Symbols, PythonClassAndFunctionInside) {
  TreeSitterEngine engine;
  const auto result =
      engine.parse_content("class A:\n    def run(self):\n        pass\n", "python", "src/m.py");
  // The method's kind is "function", like that of a free function; what sets it apart is the class
  // name inside its qualified name.
  EXPECT_EQ(summarise(result.symbols),
            (std::vector<ExpectedSymbol>{
                {"class", "A", "src.m.A", 1, 3, "class A:", true, std::nullopt},
                {"function", "run", "src.m.A.run", 2, 3, "def run(self):", true, std::nullopt},
            }));
}

TEST(Symbols, RepeatedQualifiedNameSkipsTheWholeDeclaration) {
  TreeSitterEngine engine;
  const std::string source =
      "def f():\n    def inner():\n        pass\n"
      "def f():\n    def other():\n        pass\n    class C:\n        pass\n";
  const auto result = engine.parse_content(source, "python", "m.py");
  // The second `f` repeats a name already taken, so it is skipped together with all that it
  // contains: neither `m.f.other` nor `m.f.C` appears, although those names are unique. This is
  // not reported as an error.
  EXPECT_EQ(fqns(result), (std::vector<std::string>{"m.f", "m.f.inner"}));
  EXPECT_TRUE(result.errors.empty());
}

TEST(Symbols, PythonConstantsByTheAssignmentRule) {
  TreeSitterEngine engine;
  const std::string source =
      "MAX_SIZE = 10\nDEBUG = True\nlogger: Logger = get()\n__all__ = []\n_PRIVATE_LIMIT = 3\nx = 1\n"
      "if True:\n    IN_BLOCK_X = 2\n"
      "class C:\n    name: str\n    OTHER_X = 1\n"
      "def f():\n    value: int = 1\n    LOCAL_X = 2\n";
  const auto result = engine.parse_content(source, "python", "p.py");
  // At module level an upper-case name with an underscore counts, also inside an `if`, and so does
  // any name with an annotation. `DEBUG`, `x` and `__all__` meet neither condition. In a class
  // only the annotated `name` counts and `OTHER_X` does not; in a function not even the annotated
  // `value` does.
  EXPECT_EQ(fqns(result), (std::vector<std::string>{"p.MAX_SIZE", "p.logger", "p._PRIVATE_LIMIT",
                                                    "p.IN_BLOCK_X", "p.C", "p.C.name", "p.f"}));
  EXPECT_EQ(find_symbol(result, "p.MAX_SIZE")->kind(), "constant");
  EXPECT_EQ(find_symbol(result, "p.C.name")->kind(), "constant");
  // The leading underscore does not stop the constant from being recorded; it only makes it not
  // exported.
  EXPECT_FALSE(find_symbol(result, "p._PRIVATE_LIMIT")->is_export());
}

TEST(Symbols, SignatureIsTheStartLineCutTo200Characters) {
  TreeSitterEngine engine;
  const std::string long_name = "f" + std::string(245, 'x');
  // Chosen to hit the limit exactly: "def " (4), the name (193) and "():" (3) make 200 characters.
  // The carriage return at the end of the line must not count, or this signature would be cut.
  const std::string exact_name = "g" + std::string(192, 'y');
  const std::string source =
      "def " + long_name + "():\n    pass\n\ndef " + exact_name + "():\r\n    pass\r\n";
  const auto result = engine.parse_content(source, "python", "m.py");
  ASSERT_EQ(result.symbols.size(), 2u);
  const auto& cut = *result.symbols[0].signature();
  EXPECT_EQ(cut.size(), 200u);
  // This line is 253 characters long, so 197 of them are kept and the three dots bring it to 200.
  EXPECT_EQ(cut, ("def " + long_name).substr(0, 197) + "...");
  EXPECT_EQ(result.symbols[1].signature(), "def " + exact_name + "():");
  EXPECT_EQ(result.symbols[1].signature()->size(), 200u);
}

// Measured in characters after the white space around the line is gone, whatever the bytes of each
// character, and however far the line runs on after the cut.
TEST(Symbols, SignatureCountsCharactersOfTheStrippedLine) {
  TreeSitterEngine engine;
  const auto accents = [](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "\xc3\xa9";  // two bytes each
    return text;
  };
  struct Case {
    std::string line;
    std::string signature;
  };
  const std::string head = "def f(x=\"";  // 9 characters before the accents
  const std::string tail = "\"): pass";
  // The tail has 8 characters. 9 + 183 + 8 is 200, so the first line stays whole once its trailing
  // white space is gone. With 190 accents it would be 207, so 197 characters are kept, which is
  // the head and 188 accents. The last row has 5,000 spaces of indentation, which do not count
  // towards the limit.
  const std::vector<Case> cases = {
      {head + accents(183) + tail + "  \t", head + accents(183) + tail},
      {head + accents(190) + tail, head + accents(188) + "..."},
      {head + accents(12000) + tail, head + accents(188) + "..."},
      {"class C:\n" + std::string(5000, ' ') + head + accents(3) + tail, head + accents(3) + tail},
  };
  for (const Case& c : cases) {
    const auto result = engine.parse_content(c.line + "\n", "python", "m.py");
    ASSERT_FALSE(result.symbols.empty()) << c.line.size();
    // The function is the last symbol in each case, also where a class comes before it. A failure
    // prints the length of the line, as the line itself can be thousands of characters.
    EXPECT_EQ(result.symbols.back().signature(), c.signature) << c.line.size();
  }
}

// Symbols that share one very long line each carry its cut head, not a copy of the line.
TEST(Symbols, SymbolsOnOneLongLineShareItsCutHead) {
  TreeSitterEngine engine;
  std::string line;
  // All 400 functions start on this one line of 11,780 bytes, so each signature is taken from the
  // same text.
  for (int i = 0; i < 400; ++i)
    line += "function f" + std::to_string(i) + "(a){return a+" + std::to_string(i) + "}";
  const auto result = engine.parse_content(line + "\n", "javascript", "m.js");
  ASSERT_EQ(result.symbols.size(), 400u);
  // The file is one long line but too small to be judged by its line length, so it is parsed and
  // not skipped.
  EXPECT_FALSE(result.generated);
  for (const auto& symbol : result.symbols) {
    EXPECT_EQ(symbol.signature(), line.substr(0, 197) + "...");
  }
}

// A body line is judged and kept by its head: the digest never holds more of a line than its limit.
TEST(Symbols, BodyDigestReadsTheHeadOfAVeryLongLine) {
  TreeSitterEngine engine;
  // A call of 30,005 characters, so this line alone is far longer than a digest may be.
  const std::string call = "run(" + std::string(30000, 'a') + ")";
  const std::string source = "def f():\n    " + call + "\n    return 1\n";
  const auto result = engine.parse_content(source, "python", "m.py");
  ASSERT_EQ(result.symbols.size(), 1u);
  // The first 800 characters of the call fill the digest, and nothing is left for the `return 1`
  // after it.
  EXPECT_EQ(result.symbols[0].body_digest(), call.substr(0, 800));
}

TEST(Symbols, DecoratedMethodSignatureIsTheDefLine) {
  TreeSitterEngine engine;
  const auto result = engine.parse_content("class A:\n    @property\n    def size(self):\n        return 1\n",
                                           "python", "m.py");
  EXPECT_EQ(find_symbol(result, "m.A.size")->signature(), "def size(self):");
  EXPECT_EQ(find_symbol(result, "m.A.size")->start_line(), 3);
}

TEST(Symbols, BodyDigestKeepsControlFlowAndCalls) {
  TreeSitterEngine engine;
  // Traps for the line rule: `format` and `returned` merely begin with keywords, and the string on
  // one line contains the word "if" but is no control flow.
  const std::string source =
      "def f(x):\n    x = 1\n    if x > 0:\n        return compute(x)\n    # a comment\n    pass\n"
      "def g(): return 1\n"
      "def h():\n    format = 1\n    returned = 2\n    items.forEach(print)\n    '''if it is found'''\n"
      "    \"\"\"Docstring line.\n    returned if found\n    \"\"\"\n";
  const auto result = engine.parse_content(source, "python", "m.py");
  EXPECT_EQ(find_symbol(result, "m.f")->body_digest(), "if x > 0:\nreturn compute(x)");
  // The body shares the line of the declaration, so no body line remains and the digest is absent,
  // not empty.
  EXPECT_EQ(find_symbol(result, "m.g")->body_digest(), std::nullopt);
  // The text is judged line by line. The middle line of the docstring starts with no quote and
  // contains the word "if", so it is kept like code.
  EXPECT_EQ(find_symbol(result, "m.h")->body_digest(), "items.forEach(print)\nreturned if found");
}

TEST(Symbols, BodyDigestIsCutAt800Characters) {
  TreeSitterEngine engine;
  // Each line is 100 characters once its indentation and the two trailing spaces are stripped, or
  // 101 with the line break that joins it to the next.
  std::string source = "def f():\n";
  for (int i = 0; i < 10; ++i)
    source += "    call" + std::to_string(i) + "(" + std::string(93, 'a') + ")  \n";
  const auto result = engine.parse_content(source, "python", "m.py");
  const auto digest = *result.symbols[0].body_digest();
  EXPECT_EQ(digest.size(), 800u);
  EXPECT_TRUE(digest.starts_with("call0("));
  // Seven whole lines take 7 × 101 = 707 characters, so the eighth starts at 707 and is cut after
  // 93 of its 100 characters. That is why `call7` is present and `call8` is not.
  EXPECT_EQ(digest.substr(7 * 101, 6), "call7(");
  EXPECT_EQ(digest.find("call8"), std::string::npos);
}

TEST(Symbols, BraceLanguageDigestDropsTheDeclarationAndClosingLines) {
  TreeSitterEngine engine;
  const std::string source =
      "function f(a) {\n  const b = 2;\n  if (a) {\n    run(a);\n  } else {\n    stop();\n  }\n}\n";
  const auto result = engine.parse_content(source, "javascript", "m.js");
  // Lines with only a closing brace are dropped, but "} else {" holds a keyword and stays. `const
  // b = 2;` has neither a keyword nor a call.
  EXPECT_EQ(result.symbols[0].body_digest(), "if (a) {\nrun(a);\n} else {\nstop();");
}

// The digest's line test is written by hand (linear in the line, where a backtracking engine can
// take quadratic time on a long run of word characters); it agrees with the pattern it stands for.
TEST(Symbols, DigestLineTestAgreesWithThePattern) {
  // Reference pattern: a whole keyword anywhere in the line, or a word followed by an opening
  // parenthesis with optional white space between. A change to the keywords or to the rule must be
  // made here and in the hand-written test alike.
  const utils::regex::Regex pattern(
      "\\b(if|elif|else|for|while|do|switch|case|match|try|except|catch|finally|with|return|yield|raise|"
      "throw|"
      "assert|await|defer|go|select|break|continue|guard)\\b|\\w+\\s*\\(");
  // Near misses matter as much as matches: "gone" and "selected" contain keywords, "_if" has an
  // underscore that counts as part of the word, and "= (1, 2)" has no word before its parenthesis.
  // The accented, no-break-space and em-space lines check that word edges and white space follow
  // Unicode and not bytes.
  const std::vector<std::string> lines = {
      "if x > 0:",
      "format = 1",
      "returned = 2",
      "items.forEach(print)",
      "} else {",
      "x.if",
      "_if = 1",
      "elif",
      "gone",
      "go func() {",
      "call  (x)",
      "(x)",
      "= (1, 2)",
      "a\t(",
      "\xc3\xa9t\xc3\xa9(1)",
      "\xc3\xa9if\xc3\xa9",
      "\xc2\xa0if\xc2\xa0",
      "x\xe2\x80\x83(",
      "\xd9\xa3(",
      "1(",
      "break;",
      "continue2",
      "selected",
      "with open(f) as g:",
      "}",
      "",
      "guard let",
      "x => y",
      "\xe2\x85\xa0(",
      // Lines of ASCII alone take a byte-wise path: the white space Python counts (vertical tab,
      // form feed, the separators 0x1c-0x1f) and the word edges must still agree.
      "f\x0b(",
      "f\x1c\x1f(",
      "f\x7f(",
      "\x1fif\x1e",
      "If(",
      "IF x",
      "x_(y)",
      "9 (",
      "returns",
      "a.return",
      "(((",
      "assert_",
      "-while-",
  };
  for (const auto& line : lines) {
    // Only agreement is checked, so no expected answer is written next to the lines, and a new
    // line can be added without working it out.
    EXPECT_EQ(treesitter_detail::body_digest_line_matches(line), pattern.search(line).has_value()) << line;
  }
}

// --- references -----------------------------------------------------------------------------------------

TEST(References, OnePerNameLineAndKindInPreOrder) {
  TreeSitterEngine engine;
  const std::string source =
      "f(1); f(2)\nf(3)\nouter(inner(x))\nobj.method()\nself.x.y()\nd = {'k': self._handler}\n";
  const auto result = engine.parse_content(source, "python", "m.py");
  // The fourth value is the text of the object through which a member is reached: "obj", "self.x"
  // or "self", and empty for a bare name.
  EXPECT_EQ(result.references, (std::vector<ReferenceInfo>{
                                   {"f", 1, "call", "", "", true},
                                   {"f", 2, "call", "", "", true},
                                   {"outer", 3, "call", "", "", true},
                                   {"inner", 3, "call", "", "", true},
                                   {"method", 4, "call", "obj", "", false, "", true},
                                   {"y", 5, "call", "self.x", "", false, "", true},
                                   {"_handler", 6, "uses", "self"},
                               }));
}

TEST(References, PythonImportNamesAndModules) {
  const std::vector<std::pair<std::string, std::vector<ReferenceInfo>>> cases = {
      {"import os, pkg.sub.mod",
       {{"os", 1, "import"},
        {"pkg.sub.mod", 1, "import"},
        {"mod", 1, "import"},
        {"os", 1, "import_module"},
        {"pkg.sub.mod", 1, "import_module"}}},
      {"import pkg.sub.mod as m", {{"m", 1, "import"}, {"pkg.sub.mod", 1, "import_module"}}},
      {"from pkg.sub.mod import Handler", {{"Handler", 1, "import"}, {"pkg.sub.mod", 1, "import_module"}}},
      {"from .utils import loader", {{"loader", 1, "import"}, {".utils", 1, "import_module"}}},
      {"from . import x", {{"x", 1, "import"}, {".", 1, "import_module"}}},
      {"from ..pkg.util2 import loader", {{"loader", 1, "import"}, {"..pkg.util2", 1, "import_module"}}},
      {"from x import a as b", {{"a", 1, "import"}, {"x", 1, "import_module"}}},
      {"from pkg.sub.mod import *",
       {{"pkg.sub.mod", 1, "import"}, {"mod", 1, "import"}, {"pkg.sub.mod", 1, "import_module"}}},
      {"from .utils import *", {{".utils", 1, "import_module"}}},
      {"from x import (a,\n    b)", {{"a", 1, "import"}, {"b", 1, "import"}, {"x", 1, "import_module"}}},
  };
  TreeSitterEngine engine;
  for (const auto& [statement, expected] : cases) {
    EXPECT_EQ(engine.parse_content(statement + "\n", "python", "m.py").references, expected) << statement;
  }
}

TEST(References, MemberCallsAreNamedByTheMember) {
  // For a chain such as `a.b.c()` only the last member is named. The Rust macro `println!` is not
  // counted as a call, while Ruby's `puts` is, although it has no parentheses.
  const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> cases = {
      {"javascript", "console.log(x);\nthis.run();\na.b.c();\nf();\n", {"log", "run", "c", "f"}},
      {"go", "package m\nfunc f() {\n\tfmt.Println(x)\n\tg()\n}\n", {"Println", "g"}},
      {"java", "class A { void f() { obj.run(); go(); this.x.y(); } }\n", {"run", "go", "y"}},
      {"csharp", "class A { void F() { Console.WriteLine(1); G(); this.H(); } }\n", {"WriteLine", "G", "H"}},
      {"rust", "fn f() { self.run(); Foo::new(); println!(\"x\"); g(); }\n", {"run", "new", "g"}},
      {"ruby", "obj.run(1)\nputs 'x'\nFoo.new\n", {"run", "puts", "new"}},
      // A member stored, not called, is a use (`$cb = $this->k`).
      {"php", "<?php\n$obj->run();\nfoo();\n$this->h;\n$cb = $this->k;\n", {"run", "foo"}},
  };
  TreeSitterEngine engine;
  for (const auto& [language, source, expected] : cases) {
    std::vector<std::string> names;
    // The language is passed explicitly, so the suffix of "m.x" does not matter.
    for (const auto& reference : engine.parse_content(source, language, "m.x").references) {
      if (reference.kind == "call") names.push_back(reference.name);
    }
    EXPECT_EQ(names, expected) << language;
  }
}

// A member access that is not called names a method only where it is handed on as a value (an
// argument, a collection entry, what is stored or returned): there it may be a callback, which is
// used, not called. Read anywhere else (the object of a further access, an assignment's target, an
// operand, a condition, a subscripted value) it names nothing.
TEST(References, MemberReadsAreNoCalls) {
  using Names = std::vector<std::pair<std::string, std::int64_t>>;
  struct Case {
    std::string language;
    std::string source;
    Names calls;
    Names uses;
  };
  // The decision is made from syntax alone, without types: C#'s `a.Count` is stored in `n` and so
  // counts as a use, though it need not be a method. In PHP the same member `items` is ignored as
  // an assignment's target and recorded as an argument. In the tsx row `this.props.onClose` is
  // named by its last part, and `props` is not recorded.
  const std::vector<Case> cases = {
      {"python",
       "self.app.run()\nself.name = name\nif request.user: pass\nx = request.args['q'] + self.n\n"
       "del self.cache\n",
       {{"run", 1}},
       {}},
      {"python",
       "register(self.on_save, key=self.pick)\ncb = self.done\nd = {'k': self.handler}\n"
       "hs = [self.a, self.b]\nt = (self.c,)\nreturn self.make\n",
       {{"register", 1}},
       {{"on_save", 1}, {"pick", 1}, {"done", 2}, {"handler", 3}, {"a", 4}, {"b", 4}, {"c", 5}, {"make", 6}}},
      {"javascript",
       "this.props.load();\nthis.state = {};\nif (a.ready && !b.done) {}\nconst n = x.items[0];\n",
       {{"load", 1}},
       {}},
      {"javascript",
       "el.on('click', this.onClick);\nconst f = this.go;\nh = this.back;\nconst t = {k: this.run};\n"
       "[this.a];\nfunction g() { return this.b; }\n",
       {{"on", 1}},
       {{"onClick", 1}, {"go", 2}, {"back", 3}, {"run", 4}, {"a", 5}, {"b", 6}}},
      {"tsx",
       "const v = <B onClick={this.click} onClose={this.props.onClose} />;\n",
       {},
       {{"click", 1}, {"onClose", 1}}},
      {"csharp",
       "class A { void F() { b.Click += this.OnClick; this.X = 1; if (a.Ready) {} var n = a.Count; } }\n",
       {},
       {{"OnClick", 1}, {"Count", 1}}},
      {"php",
       "<?php\n$this->items[] = $i;\n$n = count($this->items);\nreturn $o->k;\n",
       {{"count", 3}},
       {{"items", 3}, {"k", 4}}},
  };
  TreeSitterEngine engine;
  for (const Case& c : cases) {
    Names calls;
    Names uses;
    for (const auto& reference : engine.parse_content(c.source, c.language, "m.x").references) {
      if (reference.kind == "call") calls.emplace_back(reference.name, reference.line);
      if (reference.kind == "uses") uses.emplace_back(reference.name, reference.line);
    }
    EXPECT_EQ(calls, c.calls) << c.language << ":\n" << c.source;
    EXPECT_EQ(uses, c.uses) << c.language << ":\n" << c.source;
  }
}

// A bare name handed on as a value (an argument, a keyword's value, a parameter's default, an entry,
// what is stored or returned) is a use of the function or class of that name when the file defines
// one or imports the name, unless a parameter of an enclosing function hides it. It is never a call.
TEST(References, FunctionsHandedOnAsValuesAreUses) {
  using Names = std::vector<std::pair<std::string, std::int64_t>>;
  const std::vector<std::tuple<std::string, std::string, Names>> cases = {
      {"python",
       "import threading\nfrom app import view\n\ndef worker():\n    pass\n\n"
       "def start(handler, data, cb=worker):\n    threading.Thread(target=worker).start()\n"
       "    register(handler, cb)\n    app.add_url_rule('/', view_func=view)\n    use(data, missing)\n"
       "    callback = worker\n    return [Job, worker]\n\nclass Job:\n    pass\n",
       {{"worker", 7}, {"worker", 8}, {"view", 10}, {"worker", 12}, {"Job", 13}, {"worker", 13}}},
      {"javascript",
       "function a() {}\nfunction b() {}\nexports.build = gulp.parallel(a, b);\n[1].map(double);\n"
       "function double(x) { return x * 2; }\nfunction run(a) { return later(a); }\n"
       "const c = x => keep(x, b);\n",
       {{"a", 3}, {"b", 3}, {"double", 4}, {"b", 7}}},
      {"typescript",
       "import { handler } from './h';\nconst routes = { home: handler };\nel.on('click', onClick);\n"
       "function onClick(): void {}\nconst onClick2 = onClick;\n",
       {{"handler", 2}, {"onClick", 3}, {"onClick", 5}}},
      {"go",
       "package main\n\nfunc handler(w http.ResponseWriter, r *http.Request) {}\n\nfunc main() {\n"
       "\thttp.HandleFunc(\"/\", handler)\n\tlog.Println(r, w)\n}\n\n"
       "func wrap(handler http.HandlerFunc) {\n\tserve(handler)\n}\n",
       {{"handler", 6}}},
      {"rust",
       "fn parse(s: &str) -> i32 {\n    0\n}\n\nfn main() {\n"
       "    let v: Vec<i32> = xs.iter().map(parse).collect();\n    run(|parse| call(parse));\n}\n",
       {{"parse", 6}}},
  };
  TreeSitterEngine engine;
  for (const auto& [language, source, expected] : cases) {
    Names uses;
    const ParseResult result = engine.parse_content(source, language, "m.x");
    for (const auto& reference : result.references) {
      if (reference.kind == "uses") uses.emplace_back(reference.name, reference.line);
      // Handing a function on calls nothing.
      if (reference.kind == "call") {
        // None of the expected names may turn up as a call in the same source, so the snippets
        // must not call those functions directly.
        for (const auto& [name, line] : expected) EXPECT_NE(reference.name, name) << language;
      }
    }
    EXPECT_EQ(uses, expected) << language << ":\n" << source;
  }
}

// A type's header (and a Go struct's or interface's embedding) names its supertypes: each is one
// "extends" or "implements" reference, and neither the name nor a generic or qualified type around it
// is also a "type" reference; type arguments stay "type" references. A Rust trait implementation is
// made by the type it is for, which the reference names.
TEST(References, SupertypesAreExtendsOrImplements) {
  struct Supertype {
    std::string name;
    std::int64_t line;
    // C# writes base classes and interfaces in one list, so the kind follows the name: `IRunnable`
    // implements, `Base` extends. An interface's parents are "extends" whatever their names, a
    // struct's are "implements", and an enum's underlying type gives nothing.
    std::string kind;
    // Filled for Rust only, where the implementation stands apart from the type: `impl Clone for
    // &Point` gives "Point", without the reference sign. An `impl Point {}` that names no trait
    // adds no supertype.
    std::string source;
    // Needed to compare whole entries below. The type has no printer of its own, so the failure
    // message spells out the fields.
    bool operator==(const Supertype&) const = default;
  };
  struct Case {
    std::string language;
    std::string source;
    std::vector<Supertype> supertypes;
    std::vector<std::string> type_mentions;  // still "type" references
  };
  // Not everything in a header is a supertype: Python's `metaclass=Meta` and `*more` are left out.
  // In Go an embedded type counts, but the named field `name string` and the union `~int |
  // float64` do not, so `string` and `float64` stay type references.
  const std::vector<Case> cases = {
      {"python",
       "class A(Base, mod.Mixin, Generic[T], *more, metaclass=Meta):\n    pass\n\n"
       "class B(\n    pkg.sub.Root,\n):\n    pass\n\nclass C:\n    pass\n",
       {{"Base", 1, "extends", ""},
        {"Mixin", 1, "extends", ""},
        {"Generic", 1, "extends", ""},
        {"Root", 5, "extends", ""}},
       {}},
      {"typescript",
       "class A extends B<T> implements I, ns.J, K<U> {}\ninterface L extends M, N<X> {}\n"
       "abstract class O extends P {}\nclass Q { field: R; }\n",
       {{"B", 1, "extends", ""},
        {"I", 1, "implements", ""},
        {"J", 1, "implements", ""},
        {"K", 1, "implements", ""},
        {"M", 2, "extends", ""},
        {"N", 2, "extends", ""},
        {"P", 3, "extends", ""}},
       {"T", "U", "X", "R"}},
      {"javascript",
       "class A extends B {}\nclass C extends mod.D {}\nconst E = class extends F {};\n",
       {{"B", 1, "extends", ""}, {"D", 2, "extends", ""}, {"F", 3, "extends", ""}},
       {}},
      {"java",
       "class A extends B<T> implements I, p.J {}\ninterface K extends L, M<V> {}\n"
       "enum E implements N { X }\n",
       {{"B", 1, "extends", ""},
        {"I", 1, "implements", ""},
        {"J", 1, "implements", ""},
        {"L", 2, "extends", ""},
        {"M", 2, "extends", ""},
        {"N", 3, "implements", ""}},
       {"T", "V"}},
      {"csharp",
       "class A : Base, IRunnable, IList<int>, Ns.Other {}\ninterface IK : IL {}\n"
       "struct S : Comparable<S> {}\nenum E : byte { X }\n",
       {{"Base", 1, "extends", ""},
        {"IRunnable", 1, "implements", ""},
        {"IList", 1, "implements", ""},
        {"Other", 1, "extends", ""},
        {"IL", 2, "extends", ""},
        {"Comparable", 3, "implements", ""}},
       {}},
      {"go",
       "package p\n\ntype S struct {\n\tBase\n\t*pkg.Other\n\tname string\n}\n\n"
       "type I interface {\n\tio.Reader\n\tCloser\n\tRead() error\n}\n\n"
       "type Number interface {\n\t~int | float64\n}\n",
       // Made on the line of the type they belong to.
       {{"Base", 3, "extends", ""},
        {"Other", 3, "extends", ""},
        {"Reader", 9, "extends", ""},
        {"Closer", 9, "extends", ""}},
       {"string", "error", "float64"}},
      {"rust",
       "struct Point;\n\nimpl fmt::Display for Point {}\n\nimpl<T> From<T> for Wrapper<T> {}\n\n"
       "impl Point {}\n\nimpl Clone for &Point {}\n",
       {{"Display", 3, "implements", "Point"},
        {"From", 5, "implements", "Wrapper"},
        {"Clone", 9, "implements", "Point"}},
       {"Point", "T", "Wrapper"}},
      {"ruby",
       "class A < B\nend\n\nclass C < Mod::D\nend\n",
       {{"B", 1, "extends", ""}, {"D", 4, "extends", ""}},
       {}},
      {"php",
       "<?php\nclass A extends B implements C, \\Ns\\D {}\ninterface E extends F {}\n",
       {{"B", 2, "extends", ""},
        {"C", 2, "implements", ""},
        {"D", 2, "implements", ""},
        {"F", 3, "extends", ""}},
       {}},
  };
  TreeSitterEngine engine;
  for (const Case& c : cases) {
    const ParseResult result = engine.parse_content(c.source, c.language, "m.x");
    std::vector<Supertype> supertypes;
    std::vector<std::string> types;
    for (const auto& reference : result.references) {
      if (reference.kind == "extends" || reference.kind == "implements") {
        supertypes.push_back({reference.name, reference.line, reference.kind, reference.source});
      } else {
        // Other kinds of reference must leave `source` empty, so readers can rely on it to mark an
        // implementation made for another type.
        EXPECT_TRUE(reference.source.empty()) << c.language << ": " << reference;
      }
      if (reference.kind == "type") types.push_back(reference.name);
    }
    EXPECT_EQ(supertypes.size(), c.supertypes.size()) << c.language;
    // Stops at the shorter list, so a wrong count is reported above and the entries both lists
    // have are still compared without reading past an end.
    for (std::size_t i = 0; i < std::min(supertypes.size(), c.supertypes.size()); ++i) {
      const Supertype& got = supertypes[i];
      const Supertype& want = c.supertypes[i];
      EXPECT_EQ(got, want) << c.language << " #" << i << ": " << got.name << " " << got.line << " "
                           << got.kind << " " << got.source;
    }
    for (const Supertype& supertype : c.supertypes) {
      EXPECT_EQ(std::count(types.begin(), types.end(), supertype.name), 0)
          << c.language << ": " << supertype.name << " is also a type reference";
    }
    // A check for presence only: further type references are allowed, so the lists above need not
    // be complete.
    for (const std::string& mention : c.type_mentions) {
      EXPECT_NE(std::find(types.begin(), types.end(), mention), types.end()) << c.language << ": " << mention;
    }
  }
}

TEST(References, YamlAliasIsACallOnlyInYaml) {
  TreeSitterEngine engine;
  const auto yaml =
      engine.parse_content("base: &defaults\n  a: 1\nprod:\n  <<: *defaults\n", "yaml", "c.yml");
  EXPECT_EQ(yaml.references, (std::vector<ReferenceInfo>{{"defaults", 4, "call"}}));
}

TEST(References, TreeWithoutListedNodesGivesNone) {
  TreeSitterEngine engine;
  EXPECT_TRUE(engine.parse_content("# Title\n\nText.\n", "markdown", "r.md").references.empty());
  // An assignment of a number has no call, import, type or value handed on by name, so the list is
  // empty even in a language that does yield references.
  EXPECT_TRUE(engine.parse_content("x = 1\n", "python", "m.py").references.empty());
}

}  // namespace
}  // namespace halvet_mordane::engines
