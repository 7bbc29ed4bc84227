// Code text search on an existing index, in this process: the answers to a fixed set of a few hundred
// searches, or the time of named searches.
//
//   codesearch_probe answers <index.db> <repository-root>
//       One line per search: its arguments, then its whole answer, as JSON. The set mixes literals and
//       regular expressions (anchored, with alternatives, with leading assertions, with their required
//       text in the middle or as a run of bytes, with no literal at all), case-insensitive search, path
//       globs, context lines, pages at several offsets and the work caps of CodeSearchLimits. Two builds
//       answer alike exactly when the two outputs are the same bytes: take one before a change to the search
//       and `cmp` it with one after.
//   codesearch_probe time <index.db> <repository-root> <rounds> <literal:TEXT | regex:TEXT> ...
//       For each search, one uncounted call and then <rounds> calls of Repository::search_code with its
//       default page of 50 matches; prints the median, minimum and maximum in milliseconds and the
//       total_count, one line per search: "<kind> <median> <min> <max> <total_count> <query>".
//
// The index file is opened as given; use a copy of one that another process owns.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "support/index_file.h"

namespace {

namespace fs = std::filesystem;
using halvet_mordane::storage::CodeSearchLimits;
using halvet_mordane::storage::Database;
using halvet_mordane::storage::Repository;
using Json = nlohmann::ordered_json;

// Ends the process with the same status as a usage error. std::exit does not unwind the stack, so
// an index opened in main is not closed by its destructor on this path.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "codesearch_probe: %s\n", message.c_str());
  std::exit(2);
}

// One call of search_code as plain data. It is built as an aggregate from its first two members,
// as in Search{query, is_regex}, so those two must stay first and in this order, and the type must
// not gain a constructor.
struct Search {
  std::string query;
  bool is_regex = false;
  std::string file_pattern{};
  bool case_sensitive = true;
  std::int64_t context_lines = 2;
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  bool source_only = false;
  CodeSearchLimits limits{};
  // Stands for the limits in the printed description, where their values do not appear. A variant
  // that changes limits has to set this as well, or its line would describe itself like one with
  // the default limits.
  std::string limits_name = "default";
};

// The ordered JSON type prints keys in the order written here. Reordering or renaming them changes
// every output line, so files taken before and after such a change no longer compare.
Json describe(const Search& s) {
  return {{"query", s.query},
          {"is_regex", s.is_regex},
          {"file_pattern", s.file_pattern},
          {"case_sensitive", s.case_sensitive},
          {"context_lines", s.context_lines},
          {"limit", s.limit},
          {"offset", s.offset},
          {"source_only", s.source_only},
          {"limits", s.limits_name}};
}

// Passes every setting of the search on, so a field added to Search has an effect only once it is
// handed over here. The fourth argument is the same for all searches and is therefore not part of
// the description.
Json run(Repository& repo, const Search& s) {
  return repo.search_code(s.query, s.is_regex, s.file_pattern, "", s.case_sensitive, s.context_lines, s.limit,
                          s.offset, s.source_only, s.limits);
}

// The pages, filters and caps every query is asked with.
std::vector<Search> variants_of(const std::string& query, bool is_regex) {
  // A literal gets nine variants and a regular expression eleven, in a fixed order that is also
  // the order of the output lines.
  std::vector<Search> out;
  // Starts each variant from a fresh Search with the defaults, so a setting changed for one does
  // not carry over into the next.
  const auto add = [&](auto&& change) {
    Search s{query, is_regex};
    change(s);
    out.push_back(std::move(s));
  };
  add([](Search&) {});
  add([](Search& s) { s.case_sensitive = false; });
  add([](Search& s) {
    s.context_lines = 0;
    s.limit = 1000;
  });
  // An offset of 37 is no multiple of the limit of 10, so the page starts where no regular paging
  // from zero would.
  add([](Search& s) {
    s.offset = 37;
    s.limit = 10;
    s.context_lines = 5;
  });
  // Most useful for queries with fewer than 4000 matches: their page then starts past the last
  // match.
  add([](Search& s) {
    s.offset = 4000;
    s.limit = 25;
    s.case_sensitive = false;
  });
  add([](Search& s) { s.file_pattern = "**/test_*.py"; });
  // Filter, offset and a very small page together, so that paging is also tried on a filtered set
  // of files.
  add([](Search& s) {
    s.file_pattern = "*copy3*";
    s.offset = 3;
    s.limit = 3;
  });
  add([](Search& s) {
    s.limits.max_total_bytes = 5'000'000;
    s.limits_name = "5 MB in all";
  });
  add([](Search& s) {
    s.limits.max_files = 300;
    s.limits.max_file_bytes = 20'000;
    s.limits_name = "300 files of 20 kB";
  });
  // These caps concern only the matching of regular expressions, so literals go without them.
  if (is_regex) {
    add([](Search& s) {
      s.limits.regex_match_limit = 2'000;
      s.limits.max_regex_limit_hits = 25;
      s.limits_name = "2000 steps, 25 hits";
    });
    // Fewer steps than in the variant above, but with a hit cap so large that it is the step cap
    // that counts here.
    add([](Search& s) {
      s.limits.regex_match_limit = 300;
      s.limits.max_regex_limit_hits = 1'000'000;
      s.case_sensitive = false;
      s.limits_name = "300 steps";
    });
  }
  return out;
}

// Builds 24 literals with 9 variants each (216), 59 regular expressions with 11 each (649) and one
// search of source_only, 866 in all. The set and its order are fixed, and two outputs compare only
// if both programs were built with the same set.
std::vector<Search> answer_set() {
  // Taken as plain text, so the dot in "self.assert" and the lone "(" have no special meaning. Hex
  // escapes fix the exact bytes whatever the encoding of this source. "DEF __INIT__" can find the
  // usual lower-case spelling only in the two variants that ignore case, and the last entry holds
  // a line break, which a search going line by line treats differently from other text.
  const std::vector<std::string> literals = {"def __init__",
                                             "self.assert",
                                             "session.commit()",
                                             "import os",
                                             "return None",
                                             "zq_absent_xy",
                                             "",
                                             "(",
                                             "\t",
                                             "  #",
                                             "\xC3\xA9",
                                             "\xEF\xBF\xBD",
                                             "Error",
                                             "x",
                                             "__name__ == '__main__'",
                                             "lambda",
                                             ", ",
                                             "DEF __INIT__",
                                             "\xE2\x80\xA8",
                                             "\r",
                                             "\x0c",
                                             "K",
                                             "straße",
                                             ")\n"};
  // Raw strings keep the backslashes as the regex engine should see them. Some entries are there
  // for their edge cases: "^$" and "x*" can match empty text, "(a+)+$" has nested repeats that can
  // take very many steps and so meets the step caps, and "class (" leaves a group open and is not
  // a valid pattern.
  const std::vector<std::string> regexes = {R"(def \w+_impl\()",
                                            R"(import\s+os)",
                                            R"(^class \w+)",
                                            R"(\bself\.\w+\s*=)",
                                            R"(foo|bar)",
                                            "^$",
                                            R"(\s+$)",
                                            R"(def (?!test))",
                                            R"([A-Z]{3,})",
                                            R"(^\s*#)",
                                            R"((?i)todo)",
                                            R"(raise \w+Error\()",
                                            R"(\d+\.\d+)",
                                            ".",
                                            "x*",
                                            "^import",
                                            R"(\bdef\b)",
                                            R"(def\b)",
                                            "def ?x",
                                            R"(print\()",
                                            R"(\$)",
                                            R"(^(?:from|import) )",
                                            "(a+)+$",
                                            R"(\w+_impl\()",
                                            "defa*",
                                            "def_?",
                                            R"(def\s)",
                                            R"(re\.compile\()",
                                            R"(\bimport re$)",
                                            R"(self\.assert\w*Equal)",
                                            R"(__\w+__ =)",
                                            "é",
                                            R"(^\s+return\b)",
                                            R"(def{2})",
                                            "(?x) d e f",
                                            R"(\(\)$)",
                                            R"(\Aimport)",
                                            R"(if\b.*:\s*$)",
                                            "class (",
                                            R"(a{,2}b)",
                                            R"(\u00e9)",
                                            R"((get|set)_\w+\()",
                                            R"(\d{4,})",
                                            R"(\w+(?:Error|Warning)\b)",
                                            R"([a-z]+_[a-z]+\()",
                                            R"((?:foo|bar)+baz)",
                                            R"((\w+)\s*=\s*\1)",
                                            R"(\w+\w+\w+_x)",
                                            R"(.*error)",
                                            R"([0-9a-f]{8})",
                                            R"(\d{3}-\d{4})",
                                            R"((?<=self\.)\w+_cache)",
                                            R"([^\x00-\x7f]{2,})",
                                            R"(\w{30,})",
                                            R"((?:\w+\.){3,}\w+)",
                                            R"(\s+(?:if|elif|while)\s+not\b)",
                                            R"((?P<q>['"])\w+_id(?P=q))",
                                            R"([\]\[-]{2,})",
                                            R"(a{2,}(b|c?)d)"};
  std::vector<Search> out;
  for (const std::string& q : literals) {
    // Each list from variants_of is a temporary used for this loop only, so its elements can be
    // moved out instead of copied.
    for (Search& s : variants_of(q, false)) out.push_back(std::move(s));
  }
  for (const std::string& q : regexes) {
    for (Search& s : variants_of(q, true)) out.push_back(std::move(s));
  }
  // The only search that sets source_only; it is added once, with no variants.
  Search docs{"the", false};
  docs.source_only = true;
  out.push_back(docs);
  return out;
}

using Opened = bench_support::OpenedIndex;

// Gives an open index or does not return. Since fail never comes back, the optional is known to
// hold a value at the last line, where it is moved out because ownership passes to the caller.
Opened open_index(const fs::path& db_path, const fs::path& root) {
  std::optional<Opened> opened = bench_support::open_index_file(db_path, root);
  if (!opened) fail("no index file " + db_path.string());
  return std::move(*opened);
}

int answers(Repository& repo) {
  for (const Search& s : answer_set()) {
    // The description comes first, so a line that differs between two outputs says by itself which
    // search it belongs to.
    const Json line = {{"search", describe(s)}, {"answer", run(repo, s)}};
    // An indent of -1 keeps the object on one line, and line breaks inside strings are escaped, so
    // one search is one line. The replace handler matters because matched text may hold bytes that
    // are not valid UTF-8; the default handler would throw on them and end the run.
    std::fputs(line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str(), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}

// Runs the searches one after the other and prints each when it is done. Needs at least one round,
// which main checks before calling.
int timings(Repository& repo, int rounds, const std::vector<std::string>& specs) {
  for (const std::string& spec : specs) {
    // Splits at the first colon only, so the query may contain more: "regex:if .*:" gives the kind
    // "regex" and the query "if .*:".
    const std::size_t colon = spec.find(':');
    const std::string kind = spec.substr(0, colon);
    // Without a colon the kind is the whole argument, so a bare "literal" would pass the test of
    // the kind; hence the separate npos test. Specs are checked one by one, so the results of
    // those before a bad one are already printed.
    if (colon == std::string::npos || (kind != "literal" && kind != "regex")) fail("bad search " + spec);
    Search s{spec.substr(colon + 1), kind == "regex"};
    // The uncounted call, which lets caches fill before the clock is used. Its total is
    // overwritten by each round, so the one printed comes from the last.
    std::int64_t total = run(repo, s)["total_count"].get<std::int64_t>();
    std::vector<double> ms;
    for (int round = 0; round < rounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      // The answer is a temporary destroyed at the end of this statement, so the measured time
      // covers building it, reading the count and freeing it again.
      total = run(repo, s)["total_count"].get<std::int64_t>();
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // Once sorted, the front is the minimum, the back the maximum and the middle element the
    // median. For an even number of rounds that is the upper of the two middle values: with 4
    // rounds, index 2, the third smallest.
    std::sort(ms.begin(), ms.end());
    // The query comes last because it may contain spaces; the five fields before it can still be
    // split at blanks.
    std::printf("%s %.1f %.1f %.1f %lld %s\n", kind.c_str(), ms[ms.size() / 2], ms.front(), ms.back(),
                static_cast<long long>(total), s.query.c_str());
    // Output to a pipe or file is buffered, so without the flush a long run would show its
    // finished lines late.
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "answers") {
    Opened index = open_index(args[1], args[2]);
    return answers(*index.repo);
  }
  // Five arguments are the least that make sense: the mode, the index, the root, the rounds and
  // one search.
  if (args.size() >= 5 && args[0] == "time") {
    const int rounds = std::atoi(args[3].c_str());
    // atoi gives 0 for text that is not a number, so such an argument ends here too, before the
    // index is opened. The check also keeps the list of times in timings from being empty.
    if (rounds < 1) fail("rounds must be at least 1");
    Opened index = open_index(args[1], args[2]);
    // Everything from the fifth argument on is a search. The opened index is a local of this
    // block, so it outlives the call that uses its repository.
    return timings(*index.repo, rounds, {args.begin() + 4, args.end()});
  }
  // Reached for an unknown mode as well as for a known one with too few arguments.
  std::fprintf(stderr,
               "usage: codesearch_probe answers <index.db> <root>\n"
               "       codesearch_probe time <index.db> <root> <rounds> <literal:TEXT|regex:TEXT> ...\n");
  return 2;
}
