// Stack-trace mapping over a real index of a small repository in several languages: traces as each
// runtime prints them are mapped onto the symbols around their lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/pyjson.h"
#include "support/indexed_repo.h"
#include "support/json_checks.h"

namespace halvet_mordane::actiondesk {
namespace {

using test_support::IndexedRepo;
using test_support::keys_of;

constexpr std::string_view kAppPy =
    "class Service:\n"              // 1
    "    \"\"\"Runs jobs.\"\"\"\n"  // 2
    "\n"                            // 3
    "    def run(self, job):\n"     // 4
    "        value = job + 1\n"     // 5
    "        return value\n"        // 6
    "\n"                            // 7
    "    def stop(self):\n"         // 8
    "        return None\n"         // 9
    "\n"                            // 10
    "\n"                            // 11
    "def main():\n"                 // 12
    "    service = Service()\n"     // 13
    "    return service.run(1)\n"   // 14
    "\n"                            // 15
    "\n"                            // 16
    "def helper():\n"               // 17
    "    return main()\n";          // 18

constexpr std::string_view kIndexJs =
    "function handler(req) {\n"  // 1
    "  const x = req.body;\n"    // 2
    "  return x;\n"              // 3
    "}\n"                        // 4
    "\n"                         // 5
    "function boot() {\n"        // 6
    "  return handler({});\n"    // 7
    "}\n";                       // 8

constexpr std::string_view kApiTs =
    "export async function fetchUser(id: string): Promise<string> {\n"  // 1
    "  return id;\n"                                                    // 2
    "}\n";                                                              // 3

constexpr std::string_view kAppJava =
    "package com.example;\n"                          // 1
    "\n"                                              // 2
    "public class App {\n"                            // 3
    "    public static void main(String[] args) {\n"  // 4
    "        int x = 1;\n"                            // 5
    "        System.out.println(x);\n"                // 6
    "    }\n"                                         // 7
    "}\n";                                            // 8

constexpr std::string_view kMainGo =
    "package main\n"         // 1
    "\n"                     // 2
    "func helper() int {\n"  // 3
    "\treturn 1\n"           // 4
    "}\n"                    // 5
    "\n"                     // 6
    "func main() {\n"        // 7
    "\thelper()\n"           // 8
    "}\n";                   // 9

constexpr std::string_view kLibRs =
    "pub fn parse(input: &str) -> usize {\n"  // 1
    "    input.len()\n"                       // 2
    "}\n"                                     // 3
    "\n"                                      // 4
    "pub fn run() -> usize {\n"               // 5
    "    parse(\"x\")\n"                      // 6
    "}\n";                                    // 7

constexpr std::string_view kFooCs =
    "namespace App {\n"              // 1
    "    public class Foo {\n"       // 2
    "        public void Bar() {\n"  // 3
    "            var x = 1;\n"       // 4
    "        }\n"                    // 5
    "    }\n"                        // 6
    "}\n";                           // 7

// Fixture that holds one index of the sample files. GoogleTest builds a new object for each test,
// so a test cannot see another's index.
class TraceTest : public ::testing::Test {
 protected:
  TraceTest() {
    // All files have to be written before the closing index() call, because the symbols that
    // traces are mapped onto come from that pass. The decoy path "a/src/app.py" sorts before
    // "src/app.py" and ends in the same file name, so a result naming decoy reveals that the
    // file-name search was used.
    indexed.write("src/app.py", kAppPy)
        .write("web/index.js", kIndexJs)
        .write("web/api.ts", kApiTs)
        .write("src/main/java/com/example/App.java", kAppJava)
        .write("cmd/main.go", kMainGo)
        .write("src/lib.rs", kLibRs)
        .write("src/App/Foo.cs", kFooCs)
        .write("web/widget.js", "class Widget {\n  run() {\n    return 1;\n  }\n}\n")
        // Found by the file name of a path that is not below the root: first in path order.
        .write("a/src/app.py", "def decoy():\n    return 0\n")
        .index();
  }

  // Passes the root of the indexed repository along, so absolute paths below it can be reduced to
  // the relative paths the index holds. The default budget of 2000 is wide enough for the small
  // traces here; tests of the budget pass their own.
  Json map(const std::string& trace, bool include_callers = false, std::int64_t budget = 2000) {
    return handle_map_trace_to_symbols(indexed.repo(), trace, include_callers, budget, indexed.root());
  }

  std::string root() const { return indexed.root().string(); }

  IndexedRepo indexed;
};

// One line per entry: "file:line name" for a symbol found, "file:line (reason)" otherwise.
std::vector<std::string> outline(const Json& result) {
  std::vector<std::string> lines;
  // The entries are read with at(), which throws when a key is absent, so an entry of the wrong
  // shape fails the calling test instead of producing a misleading line.
  for (const Json& entry : result.at("matches")) {
    std::string line =
        entry.at("file").get<std::string>() + ":" + std::to_string(entry.at("line").get<int64_t>());
    // Only the chosen branch is evaluated: a matched entry needs no "reason" and an unmatched one
    // needs no "symbol".
    line += entry.at("matched").get<bool>() ? " " + entry.at("symbol").at("name").get<std::string>()
                                            : " (" + entry.at("reason").get<std::string>() + ")";
    lines.push_back(line);
  }
  return lines;
}

TEST_F(TraceTest, EachRuntimesTraceMapsOntoItsSymbols) {
  struct Case {
    std::string language;
    std::string trace;
    std::vector<std::string> expected;
  };
  // The root differs from run to run, so the absolute paths in the traces are put together at run
  // time. The expected entries hold the path with this prefix removed.
  const std::string r = root();
  // Each trace keeps the header, source and message lines its runtime prints around the frames,
  // and the entries are expected in the order of the text. The Rust backtrace writes
  // "./src/lib.rs"; the entry keeps that "./" although the file is found, unlike the absolute
  // paths, which are shown relative to the root.
  const std::vector<Case> cases{
      {"Python",
       "Traceback (most recent call last):\n"
       "  File \"" +
           r +
           "/src/app.py\", line 14, in main\n"
           "    return service.run(1)\n"
           "  File \"" +
           r +
           "/src/app.py\", line 5, in run\n"
           "    value = job + 1\n"
           "TypeError: unsupported operand type(s)\n",
       {"src/app.py:14 main", "src/app.py:5 run"}},
      {"JavaScript and TypeScript",
       "TypeError: Cannot read properties of undefined (reading 'body')\n"
       "    at handler (" +
           r +
           "/web/index.js:2:15)\n"
           "    at boot (" +
           r +
           "/web/index.js:7:10)\n"
           "    at async fetchUser (" +
           r + "/web/api.ts:2:3)\n",
       {"web/index.js:2 handler", "web/index.js:7 boot", "web/api.ts:2 fetchUser"}},
      {"Java",
       "Exception in thread \"main\" java.lang.NullPointerException\n"
       "\tat com.example.App.main(App.java:5)\n",
       {"src/main/java/com/example/App.java:5 main"}},
      {"Go",
       "panic: runtime error: index out of range [1] with length 0\n\n"
       "goroutine 1 [running]:\n"
       "main.helper()\n"
       "\t" +
           r +
           "/cmd/main.go:4 +0x1d\n"
           "main.main()\n"
           "\t" +
           r +
           "/cmd/main.go:8 +0x25\n"
           "exit status 2\n",
       {"cmd/main.go:4 helper", "cmd/main.go:8 main"}},
      {"C#",
       "Unhandled exception. System.Exception: boom\n"
       "   at App.Foo.Bar() in " +
           r + "/src/App/Foo.cs:line 4\n",
       {"src/App/Foo.cs:4 Bar"}},
      {"Rust",
       "thread 'main' panicked at src/lib.rs:2:5:\n"
       "attempt to subtract with overflow\n"
       "stack backtrace:\n"
       "   1: mylib::run\n"
       "             at ./src/lib.rs:6:5\n",
       {"src/lib.rs:2 parse", "./src/lib.rs:6 run"}},
      {"a log line of the generic form", "warning: src/app.py:9 returned None\n", {"src/app.py:9 stop"}},
      {"Windows paths, found by their file names",
       "   at App.Foo.Bar() in C:\\build\\src\\App\\Foo.cs:line 4\n"
       "    at async handler (C:\\app\\web\\index.js:3:1)\n",
       {"src/App/Foo.cs:4 Bar", "web/index.js:3 handler"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const Json result = map(c.trace);
    EXPECT_EQ(outline(result), c.expected) << result.dump(2);
    // Equal counts mean that no surrounding line, such as "goroutine 1 [running]:", was taken for
    // a location. With two Go frames both totals must be 2.
    EXPECT_EQ(result["total_parsed"], c.expected.size());
    EXPECT_EQ(result["total_matched"], c.expected.size());
  }
}

// The location each pattern reads from a line, seen through entries whose files are not indexed: they
// keep the file text as captured and the line.
TEST_F(TraceTest, LinesAreReadByTheFirstPatternThatMatchesAnywhereInThem) {
  struct Case {
    std::string line;
    std::string entry;  // "" when the line holds no location
  };
  // File names here must not be the ending of an indexed path, because the last lookup compares
  // text endings. A frame in "x.js" would find web/index.js, while "zq.js" finds nothing. In
  // "y.py:6 then x.go:5" the later location is taken, since the pattern that reads it is tried
  // before the one that would read the first.
  const std::vector<Case> cases{
      {"File '/home/u/repo/src/gone.py', line 45, in run", "/home/u/repo/src/gone.py:45"},
      {"E     File '/repo/x.py', line 3", "/repo/x.py:3"},
      {"File \"gone.py\", line 8", "gone.py:8"},
      {"FILE 'A.PY', LINE 7, IN MAIN", "A.PY:7"},
      {"at Object.<anonymous> (/app/src/gone.js:10:5)", "/app/src/gone.js:10"},
      {"at async handler (C:\\app\\src\\gone.ts:7:3)", "C:\\app\\src\\gone.ts:7"},
      {"at /app/src/server.js:22:9", "/app/src/server.js:22"},
      {"Format zq.js:3", "zq.js:3"},
      {"at new Foo (/x/y.js:1:2)", "(/x/y.js:1"},
      {"at com.example.Gone.main(Gone.java:45)", "Gone.java:45"},
      {"at Foo.Bar() in C:\\src\\Gone.cs:line 42", "C:\\src\\Gone.cs:42"},
      {"/home/u/repo/cmd/gone.go:45 +0x1d", "/home/u/repo/cmd/gone.go:45"},
      {"at src/gone.rs:88", "src/gone.rs:88"},
      {"file.py:45 and file.py line 45", "file.py:45"},
      {"loaded settings.yaml:3", "settings.yaml:3"},
      {"y.py:6 then x.go:5", "x.go:5"},
      {"at a (zq.js:1:2) at b (y.js:3:4)", "zq.js:1"},
      {"at processTicksAndRejections (node:internal/process/task_queues:95:5)", ""},
      {"Traceback (most recent call last):", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Json result = map(c.line);
    // A line without a location must come back verbatim among the unmatched lines, and a line with
    // one must not be listed there too.
    if (c.entry.empty()) {
      EXPECT_EQ(result["matches"], Json::array());
      EXPECT_EQ(result["unmatched_lines"], Json::array({c.line}));
    } else {
      // The expected vector has one element, so this also checks that a line yields a single entry
      // even when it holds two locations, as "at a (zq.js:1:2) at b (y.js:3:4)" does.
      EXPECT_EQ(outline(result), std::vector<std::string>{c.entry + " (File not found in index)"});
      EXPECT_EQ(result["unmatched_lines"], Json::array());
    }
  }
}

TEST_F(TraceTest, FoundEntriesCarryTheSymbolRecordAndTheResultItsCounts) {
  // One line with a location and one without, so both lists of the result are filled and every
  // count can be told apart from zero.
  const Json result = map("File 'src/app.py', line 9, in stop\nsomething else\n");
  // The vectors must agree in order as well as in content, so the sequence of the keys is pinned
  // here along with their names.
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"matches", "unmatched_lines", "total_parsed",
                                                       "total_matched", "tokens_used"}));
  ASSERT_EQ(result["matches"].size(), 1u);
  const Json& entry = result["matches"][0];
  EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"file", "line", "matched", "symbol"}));
  const Json& symbol = entry["symbol"];
  EXPECT_EQ(keys_of(symbol), (std::vector<std::string>{"fqn", "name", "kind", "start_line", "end_line",
                                                       "signature", "docstring"}));
  EXPECT_EQ(symbol["name"], "stop");
  // Only the ending is compared, which leaves open what the index puts in front of the class name.
  EXPECT_TRUE(symbol["fqn"].get<std::string>().ends_with("Service.stop")) << symbol;
  EXPECT_TRUE(symbol["signature"].is_string()) << symbol;
  EXPECT_EQ(symbol["start_line"], 8);
  EXPECT_EQ(symbol["end_line"], 9);
  EXPECT_EQ(result["unmatched_lines"], Json::array({"something else"}));
  EXPECT_EQ(result["total_matched"], 1);
  EXPECT_GT(result["tokens_used"].get<std::int64_t>(), 0);
  // The token count is the estimate for the entry's serialized text. With a single matched entry
  // it can be recomputed exactly, provided the text is written with the same options; escaping
  // non-ASCII characters could change its length.
  utils::pyjson::DumpOptions written;
  written.ensure_ascii = false;
  EXPECT_EQ(result["tokens_used"], estimate_tokens(utils::pyjson::dumps(entry, written)));
}

TEST_F(TraceTest, TheSymbolTheFrameNamesWinsOverTheInnermostOne) {
  struct Case {
    std::string trace;
    std::string name;
  };
  const std::vector<Case> cases{
      {"File 'src/app.py', line 5, in run", "run"},
      {"File 'src/app.py', line 5", "run"},
      {"File 'src/app.py', line 5, in Service", "Service"},
      {"File 'src/app.py', line 5, in <module>", "run"},
      {"at Widget (web/widget.js:3:5)", "Widget"},
      {"at Widget.run (web/widget.js:3:5)", "run"},  // a dotted hint is compared whole
      {"at com.example.App.App(App.java:5)", "App"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    const Json result = map(c.trace);
    ASSERT_EQ(result["total_matched"], 1) << result.dump(2);
    EXPECT_EQ(result["matches"][0]["symbol"]["name"], c.name);
  }
}

TEST_F(TraceTest, LinesOutsideEverySymbolAreNotMatched) {
  // These are a line before the first one, a blank line between two symbols, a line past the end,
  // and a number too large for 64 bits. None may throw or be matched to a nearby symbol.
  for (const std::string line : {"0", "11", "400", "99999999999999999999999"}) {
    SCOPED_TRACE(line);
    const Json result = map("File 'src/app.py', line " + line);
    // The line number is read back from the result, so the test does not fix which value the
    // oversized number turns into. It fixes that the entry is kept and carries the usual reason.
    EXPECT_EQ(
        outline(result),
        std::vector<std::string>{"src/app.py:" + std::to_string(result["matches"][0]["line"].get<int64_t>()) +
                                 " (No symbol found at this line)"});
    EXPECT_EQ(result["total_matched"], 0);
    // An entry without a symbol is not charged to the token count, which the budget test further
    // down builds on.
    EXPECT_EQ(result["tokens_used"], 0);
  }
}

TEST_F(TraceTest, PathsAreTriedRelativeToTheRootThenAsGivenThenByFileName) {
  const std::string r = root();
  struct Case {
    std::string label;
    std::string trace;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"below the root", "File '" + r + "/src/app.py', line 1", "src/app.py:1 Service"},
      {"below the root without its leading slash", "File '/" + r.substr(1) + "/src/app.py', line 1",
       "src/app.py:1 Service"},
      {"in another checkout: the file name", "File '/elsewhere/checkout/src/app.py', line 1",
       "a/src/app.py:1 decoy"},
      {"a path that climbs out: the file name", "File '../../src/app.py', line 1", "a/src/app.py:1 decoy"},
      {"outside, with no such file indexed", "File '/etc/passwd.py', line 1",
       "/etc/passwd.py:1 (File not found in index)"},
      {"a glob character in the name", "File 'src/[app.py', line 1",
       "src/[app.py:1 (File not found in index)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outline(map(c.trace)), std::vector<std::string>{c.expected});
  }
}

// A relative root: the path that begins with "/" and the root's text is read as lying below it.
TEST(TraceRootTest, ARelativeRootIsStrippedAfterASlash) {
  IndexedRepo indexed;
  // lib/x.py sorts before src/x.py. If the root were not stripped and the lookup fell back to the
  // file name, the answer would be g in lib/x.py instead of f.
  indexed.write("src/x.py", "def f():\n    return 1\n").write("lib/x.py", "def g():\n    return 1\n").index();
  const Json result = handle_map_trace_to_symbols(indexed.repo(), "File '/repo/src/x.py', line 2", false,
                                                  2000, std::filesystem::path("repo"));
  EXPECT_EQ(outline(result), std::vector<std::string>{"src/x.py:2 f"});
}

// The suffix search compares text, not path segments, and takes the first indexed path in path order.
TEST(TraceSuffixTest, TheFirstIndexedPathEndingInTheNameIsTaken) {
  IndexedRepo indexed;
  // "lib/myapp.py" ends in the text "app.py" and sorts before "src/app.py", so it is taken
  // although its file name differs from the one in the trace.
  indexed.write("lib/myapp.py", "def mine():\n    return 1\n")
      .write("src/app.py", "def theirs():\n    return 2\n")
      .index();
  const Json result = handle_map_trace_to_symbols(indexed.repo(), "File '/other/app.py', line 1");
  EXPECT_EQ(outline(result), std::vector<std::string>{"lib/myapp.py:1 mine"});
}

TEST_F(TraceTest, CallersComeOnRequestAndEvenWhenThereAreNone) {
  // helper calls main and nothing calls helper, which gives one frame with a caller and one
  // without.
  const std::string trace = "File 'src/app.py', line 13, in main\nFile 'src/app.py', line 18, in helper\n";
  const Json without = map(trace);
  for (const Json& entry : without["matches"]) EXPECT_FALSE(entry.contains("callers")) << entry;

  const Json with = map(trace, true);
  ASSERT_EQ(with["matches"].size(), 2u);
  const Json& main_callers = with["matches"][0]["callers"];
  ASSERT_EQ(main_callers.size(), 1u) << with.dump(2);
  EXPECT_EQ(keys_of(main_callers[0]),
            (std::vector<std::string>{"id", "file_id", "name", "kind", "fqn", "line", "file", "depth",
                                      "resolution", "confidence"}));
  EXPECT_EQ(main_callers[0]["name"], "helper");
  EXPECT_EQ(main_callers[0]["file"], "src/app.py");
  // When callers are requested the key is present even for a symbol that has none, so a reader can
  // tell "no callers" from "not asked for".
  EXPECT_EQ(with["matches"][1]["callers"], Json::array());
  // The callers are part of the entry's text and are therefore charged to the token count.
  EXPECT_GT(with["tokens_used"].get<std::int64_t>(), without["tokens_used"].get<std::int64_t>());
}

TEST_F(TraceTest, MappingStopsOnceTheEntriesExceedTheBudget) {
  const std::string trace =
      "File 'gone.py', line 1\n"
      "File 'src/app.py', line 11\n"
      "File 'src/app.py', line 13\n"
      "File 'src/app.py', line 5\n";
  const Json zero = map(trace, false, 0);
  EXPECT_EQ(outline(zero),
            (std::vector<std::string>{"gone.py:1 (File not found in index)",
                                      "src/app.py:11 (No symbol found at this line)", "src/app.py:13 main"}));
  // Locations are counted when the trace is read, before mapping, so the count stays 4 though only
  // three entries were made.
  EXPECT_EQ(zero["total_parsed"], 4);
  EXPECT_FALSE(zero.contains("truncated")) << "the budget stop is not a cap";

  const Json ample = map(trace, false, 2000);
  EXPECT_EQ(ample["matches"].size(), 4u);

  // Entries that find nothing cost nothing, so they never stop the mapping.
  std::string missing;
  for (int i = 0; i < 30; ++i) missing += "gone" + std::to_string(i) + ".go:1\n";
  EXPECT_EQ(map(missing, false, 0)["matches"].size(), 30u);
}

TEST_F(TraceTest, TheSameLocationTwiceGivesTwoEntries) {
  EXPECT_EQ(outline(map("src/lib.rs:2\nsrc/lib.rs:2\n")),
            (std::vector<std::string>{"src/lib.rs:2 parse", "src/lib.rs:2 parse"}));
}

TEST(TraceDocstringTest, LongDocstringsAreCutAfterTwoHundredCharacters) {
  // One docstring sits exactly on the limit of 200 characters and the other is one past it, so a
  // comparison that is off by one shows up in one of the two.
  const std::string exact(200, 'd');
  const std::string longer = std::string(200, 'e') + "f";
  IndexedRepo indexed;
  indexed
      .write("doc.py", "def exact():\n    \"\"\"" + exact +
                           "\"\"\"\n    return 1\n\n\ndef longer():\n    \"\"\"" + longer +
                           "\"\"\"\n    return 2\n")
      .index();
  const Json result = handle_map_trace_to_symbols(indexed.repo(), "doc.py:2\ndoc.py:7\n");
  ASSERT_EQ(result["total_matched"], 2) << result.dump(2);
  EXPECT_EQ(result["matches"][0]["symbol"]["docstring"], exact);
  EXPECT_EQ(result["matches"][1]["symbol"]["docstring"], std::string(200, 'e') + "...");
}

TEST_F(TraceTest, TracesWithoutLocationsSayWhatTheyHeld) {
  // An empty text, plain spaces, and a mix of newlines and tabs are all refused with the same
  // error, in a shorter result that has no counts.
  for (const std::string blank : {"", "   ", "\n\n \t\n"}) {
    EXPECT_EQ(map(blank), (Json{{"error", "Trace is required"},
                                {"matches", Json::array()},
                                {"unmatched_lines", Json::array()}}));
  }
  std::string prose;
  // The spaces around each line and the carriage return before the newline must be gone from the
  // lines shown. 25 lines are more than the 20 that a trace without any location lists.
  for (int i = 0; i < 25; ++i) prose += "  plain line " + std::to_string(i) + "  \r\n";
  const Json result = map(prose);
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"matches", "unmatched_lines", "total_parsed",
                                                       "total_matched", "tokens_used", "message"}));
  EXPECT_EQ(result["message"], "No recognizable stack trace patterns found");
  ASSERT_EQ(result["unmatched_lines"].size(), 20u);
  EXPECT_EQ(result["unmatched_lines"][0], "plain line 0");
  EXPECT_EQ(result["unmatched_lines"][19], "plain line 19");
  EXPECT_EQ(result["total_parsed"], 0);

  // Beside a location, only the first ten unmatched lines are shown.
  const Json beside = map(prose + "src/lib.rs:2\n");
  // The limit depends on whether a location was found: the same 25 lines show 20 entries on their
  // own and 10 once a location is added.
  ASSERT_EQ(beside["unmatched_lines"].size(), 10u);
  EXPECT_EQ(beside["unmatched_lines"][9], "plain line 9");
}

// --- caps on the agent's text ----------------------------------------------------------------------------

TEST_F(TraceTest, AtMostTwoHundredLocationsAreMappedAndAllAreCounted) {
  std::string trace;
  // The file number doubles as a position: entry 199, counted from 0, is the last one within a cap
  // of 200. No file is indexed, so the entries cost nothing and the budget cannot end the mapping
  // before the cap does.
  for (int i = 0; i < 250; ++i) trace += "gone" + std::to_string(i) + ".go:" + std::to_string(i + 1) + "\n";
  const Json result = map(trace, false, 16000);
  ASSERT_EQ(result["matches"].size(), kMaxMappedLocations);
  EXPECT_EQ(result["matches"].back()["file"], "gone199.go");
  EXPECT_EQ(result["total_parsed"], 250);
  EXPECT_EQ(result["truncated"], true);
  EXPECT_EQ(result["truncation"], "only the first 200 locations were mapped");

  // Exactly the cap leaves nothing out.
  std::string exact;
  for (int i = 0; i < 200; ++i) exact += "gone.go:1\n";
  EXPECT_FALSE(map(exact).contains("truncated"));
}

TEST_F(TraceTest, ATraceIsReadWithinItsFirstMebibyteAtWholeLines) {
  const std::string line = "gone.go:7\n";  // ten bytes: a cut through it would read another line number
  std::string trace;
  while (trace.size() <= kMaxTraceBytes + 1000) trace += line;
  const Json result = map(trace);
  // The division rounds down as the reader must: 1048576 bytes hold 104857 lines of ten bytes, and
  // the remaining 6 bytes are a partial line that is dropped.
  EXPECT_EQ(result["total_parsed"], kMaxTraceBytes / line.size());
  EXPECT_EQ(result["matches"].size(), kMaxMappedLocations);
  // Both limits apply here, and their messages are joined with "; ", the byte limit first.
  EXPECT_EQ(result["truncation"],
            "only the first 1048576 bytes of the trace were read; only the first 200 locations were mapped");
  for (const Json& entry : result["matches"]) ASSERT_EQ(entry["line"], 7);

  // Only the head of a long line is searched: a location past it is not seen.
  EXPECT_EQ(map(std::string(300, 'x') + " src/lib.rs:2")["total_parsed"], 1);
  EXPECT_EQ(map(std::string(600, 'x') + " src/lib.rs:2")["total_parsed"], 0);

  // A text of one huge line is cut too, and the line shown comes back short.
  const Json one_line = map(std::string(kMaxTraceBytes + 10, 'q'));
  EXPECT_EQ(one_line["truncated"], true);
  EXPECT_EQ(one_line["truncation"], "only the first 1048576 bytes of the trace were read");
  ASSERT_EQ(one_line["unmatched_lines"].size(), 1u);
  // The shown line is shortened to 500 characters plus "...", so a huge line in the input does not
  // produce a huge result.
  EXPECT_EQ(one_line["unmatched_lines"][0], std::string(500, 'q') + "...");
}

// Lines built to make the patterns backtrack: long runs of path characters with colons and dots, many
// frames per line, and the same at full size. Each pattern gives up at its match limit, and the trace is
// answered; the time bound only catches a hang.
TEST_F(TraceTest, PathologicalTracesAreAnsweredPromptly) {
  // Lines repeated up to the cap, so that none of them is cut.
  const auto filled = [](const std::string& line) {
    std::string trace;
    while (trace.size() + line.size() <= kMaxTraceBytes) trace += line;
    return trace;
  };
  std::string frames_line;
  // Each repetition holds a JavaScript frame followed by a Python one, so two patterns compete all
  // along the line.
  for (int i = 0; i < 300; ++i) frames_line += "at f (a.js:1:1) File 'x.py', line 1 ";
  const std::string many_frames = filled(frames_line + "\n");
  // Most lines come close to a location and then fail at the last character, such as ":x" where
  // digits are expected, which forces a pattern to retry many splits of the long run. The
  // single-line text is exactly as long as the cap: two bytes fewer of 'a', then ":1".
  const std::vector<std::string> traces{
      filled(std::string(990, 'a') + ".a:x\n"),
      filled(std::string(480, 'a') + ".go.rs.js.py.java.cs:x at a.b(\n"),
      filled(std::string(4000, 'a') + ".a" + std::string(3000, '.') + ":x\n"),
      filled("File File File 'x" + std::string(2000, '"') + "\n"),
      filled("at a.b(" + std::string(990, 'c') + ".java:x)\n"),
      std::string(kMaxTraceBytes - 2, 'a') + ":1",
      many_frames,
  };
  for (const std::string& trace : traces) {
    SCOPED_TRACE(trace.substr(0, 40));
    const auto started = std::chrono::steady_clock::now();
    const Json result = map(trace);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(60));
    // A cut text would mean the patterns had seen less than intended. The frames case stays under
    // the location cap as well: its lines are 10801 bytes long, so about 97 of them fit and each
    // yields one location.
    EXPECT_FALSE(result.contains("truncated")) << "the trace fits the cap";
  }
  // A line of many frames yields one location: the first pattern that matches decides, not the position.
  const Json frames = map(many_frames);
  // The number of newlines is the number of lines, so the 600 frames on each line count as one
  // location.
  EXPECT_EQ(frames["total_parsed"], std::count(many_frames.begin(), many_frames.end(), '\n'));
  // "a.js" stands first in the line, but the pattern for the quoted File form is tried earlier, so
  // "x.py" is reported.
  EXPECT_EQ(frames["matches"][0]["file"], "x.py");
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
