// Symbol search, dead code and the symbols of a file on an existing index, in this process: the answers
// to a large varied set of calls, or their times.
//
//   symbolsearch_probe answers <index.db> <repository-root> [call]
//       One line per call: its arguments, then its whole answer, as JSON. The calls are the symbol
//       search handler's (plain words, "|" lists, the caller's own LIKE patterns, "_" wildcards,
//       non-ASCII text, kinds, source filters, pages from the first to past the ranked depth), the
//       repository's search with lists and exact names, the nearest names of mistyped qualified names,
//       the exported surface, dead code by component and page, and the symbols of the largest files
//       and of a spread of others by kind, privacy and offset. The queries are drawn from the index's
//       own names in a fixed order, so two builds over one index ask the same calls: they answer
//       alike exactly when the two outputs are the same bytes. With a call, only the calls whose name
//       starts with it ("search symbols", "dead code", "file symbols", "nearest", ...).
//   symbolsearch_probe time <index.db> <repository-root> <rounds> [label]
//       <rounds> calls of each kind with varied arguments (exact names, prefixes, common words, the
//       symbols of large files; at most ten pages of dead code), after the tables they rank are read: the
//       p50, p90, p99 and maximum in milliseconds per kind; the first call (which reads the tables) and the
//       first dead-code page on their own; the resident memory before and after the tables were read.
//       With a label, only the kinds whose names start with it ("search", "dead code", "file").
//
// The index file is opened as given; use a copy of one that another process owns.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "support/index_file.h"

namespace {

namespace fs = std::filesystem;
namespace actiondesk = halvet_mordane::actiondesk;
using halvet_mordane::storage::Database;
using halvet_mordane::storage::Repository;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Exits with 2, the same status as a usage error. Being noreturn, it lets callers use a handle or
// an optional straight after their check.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "symbolsearch_probe: %s\n", message.c_str());
  std::exit(2);
}

// --- what the index holds, read on a connection of its own -------------------------------------------

std::vector<std::string> column_of(const fs::path& db_path, const std::string& sql) {
  // A read-only open does not create a missing file, so a mistyped path ends here instead of
  // yielding an empty index. Both commands read their names this way before they open the
  // repository.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    fail("cannot open " + db_path.string());
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    fail(std::string("cannot read the index: ") + sqlite3_errmsg(db));
  std::vector<std::string> values;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    // SQLite owns this text only until the next step, so it is copied into the vector; a NULL
    // column becomes an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    values.emplace_back(text != nullptr ? text : "");
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return values;
}

// Every `step`-th value, at most `most` of them.
std::vector<std::string> spread(const std::vector<std::string>& values, std::size_t most) {
  std::vector<std::string> out;
  // The step is rounded down and is at least 1, and the cap ends the walk. With 150 values and a
  // limit of 60 the step is 2 and the picks are positions 0, 2, up to 118; with 40 values all of
  // them are taken. The inner maximum keeps a limit of 0 from dividing by zero.
  const std::size_t step = std::max<std::size_t>(1, values.size() / std::max<std::size_t>(1, most));
  for (std::size_t at = 0; at < values.size() && out.size() < most; at += step) out.push_back(values[at]);
  return out;
}

struct IndexNames {
  std::vector<std::string> names;       // distinct names, a spread of them in byte order
  std::vector<std::string> rare_names;  // names that a handful of symbols share
  std::vector<std::string> fqns;        // a spread of qualified names
  std::vector<std::string> big_files;   // the files with most symbols
  std::vector<std::string> files;       // a spread of the others
  std::vector<std::string> components;
};

// Every query has an ORDER BY, because the position of a name in these lists decides which calls
// it gets. Without a fixed order two runs over one index could ask different questions and their
// outputs could not be compared.
IndexNames index_names(const fs::path& db_path, std::size_t most) {
  IndexNames out;
  out.names =
      spread(column_of(db_path, "SELECT DISTINCT name FROM symbols WHERE name != '' ORDER BY name"), most);
  // The threshold follows the index: it is four times the count of its least used name. If some
  // name occurs once, names with up to four symbols qualify; if the rarest occurs three times, the
  // limit is twelve. Names of six characters or fewer are left out.
  out.rare_names = spread(column_of(db_path,
                                    "SELECT name FROM symbols WHERE LENGTH(name) > 6 GROUP BY name "
                                    "HAVING COUNT(*) <= 4 * (SELECT MIN(n) FROM (SELECT COUNT(*) AS n "
                                    "FROM symbols GROUP BY name)) ORDER BY name"),
                          most);
  out.fqns = spread(column_of(db_path, "SELECT fqn FROM symbols ORDER BY id"), most);
  // Ties in the symbol count are broken by path, so the twelve files and their order stay fixed.
  out.big_files = column_of(db_path,
                            "SELECT f.path FROM symbols s JOIN files f ON f.id = s.file_id GROUP BY f.id "
                            "ORDER BY COUNT(*) DESC, f.path LIMIT 12");
  // Drawn from the whole files table, including files without symbols, so one of the twelve
  // largest can come up here again.
  out.files = spread(column_of(db_path, "SELECT path FROM files ORDER BY path"), most);
  out.components = column_of(db_path, "SELECT name FROM components ORDER BY name");
  return out;
}

// --- the calls ---------------------------------------------------------------------------------------

struct Call {
  Json arguments;
  // Runs long after the function that built it has returned, so whatever it needs must be captured
  // by value. The repository is passed in at that time, which lets the whole set be built before
  // one is open.
  std::function<Json(Repository&)> answer;
};

Json symbol_json(const halvet_mordane::models::Symbol& symbol) {
  // The first element is a number, so the braces make a JSON array and not an object. A symbol
  // without an id is written with 0.
  return {symbol.id().value_or(0), symbol.fqn(), symbol.kind(), symbol.start_line(), symbol.is_export()};
}

Json page_json(const halvet_mordane::storage::Page<halvet_mordane::models::Symbol>& page) {
  Json items = Json::array();
  for (const auto& symbol : page.items) items.push_back(symbol_json(symbol));
  // Here each element is a pair that starts with a string, so the same brace syntax makes an
  // object with three keys.
  return {{"items", std::move(items)}, {"total_count", page.total_count}, {"truncated", page.truncated}};
}

struct SearchArgs {
  std::string query;
  std::optional<std::string> kind;
  std::int64_t limit = 20;
  std::int64_t offset = 0;
  std::optional<bool> source_only;
};

// The defaults let a variant name only what it changes; they must agree with the initializers in
// SearchArgs.
SearchArgs args(std::string query, std::optional<std::string> kind = std::nullopt, std::int64_t limit = 20,
                std::int64_t offset = 0, std::optional<bool> source_only = std::nullopt) {
  return {std::move(query), std::move(kind), limit, offset, source_only};
}

Call search_call(const SearchArgs& a) {
  Json arguments = {{"call", "search symbols"}, {"query", a.query}, {"limit", a.limit}, {"offset", a.offset}};
  // An absent kind is written as null and an empty one as "", because both are asked and the
  // output has to tell them apart. The same holds for source_only, where null, false and true are
  // three different calls.
  arguments["kind"] = a.kind ? Json(*a.kind) : Json(nullptr);
  arguments["source_only"] = a.source_only ? Json(*a.source_only) : Json(nullptr);
  // The arguments are copied into the closure, since the caller's SearchArgs is often a temporary.
  return {std::move(arguments), [a](Repository& repo) {
            return actiondesk::handle_search_symbols(repo, a.query, a.kind, a.limit, a.offset, false,
                                                     std::nullopt, a.source_only);
          }};
}

// The pages, kinds and source filters a query is asked with: all of them for `full`, else the first page.
void add_searches(std::vector<Call>& calls, const std::string& query, bool full) {
  calls.push_back(search_call(args(query)));
  if (!full) return;
  // With the plain call above, a full query makes 19 calls. They include a limit of 0, a negative
  // limit, a negative offset, an unknown kind and windows on both sides of row 10,000, so the
  // treatment of odd values is compared as well as ordinary pages.
  const std::vector<SearchArgs> variants = {
      args(query, std::nullopt, 0, 0),
      args(query, std::nullopt, 1, 0),
      args(query, std::nullopt, 5, 15),
      args(query, std::nullopt, 20, 100),
      args(query, std::nullopt, 50, 1000),
      args(query, std::nullopt, 20, 9990),
      args(query, std::nullopt, 20, 12000),
      args(query, std::nullopt, 100, 3),
      args(query, "function", 20, 0),
      args(query, "class", 10, 5, false),
      args(query, "method", 20, 0, true),
      args(query, "", 20, 0),
      args(query, "nosuch", 20, 0),
      args(query, std::nullopt, 20, 0, true),
      args(query, std::nullopt, 20, 0, false),
      args(query, "constant", 30, 2),
      args(query, std::nullopt, -1, 0),
      args(query, std::nullopt, 20, -5),
  };
  for (const SearchArgs& a : variants) calls.push_back(search_call(a));
}

std::string upper(std::string text) {
  for (char& c : text) {
    // Only ASCII letters change. The bytes of a multi-byte UTF-8 character fall outside a to z and
    // pass through, whatever the locale, and the length stays the same.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::vector<Call> answer_set(const fs::path& db_path) {
  const IndexNames index = index_names(db_path, 60);
  std::vector<Call> calls;
  // One entry is written as two adjacent literals on purpose: a hex escape takes in every hex
  // digit that follows, so the final e would otherwise become part of the escape.
  const std::vector<std::string> fixed = {"parse",
                                          "config",
                                          "error",
                                          "file",
                                          "name",
                                          "test",
                                          "open",
                                          "request",
                                          "get",
                                          "set",
                                          "init",
                                          "__init__",
                                          "_",
                                          "__",
                                          "a",
                                          "x",
                                          "ab",
                                          "Test",
                                          "HTTP",
                                          "http",
                                          "url",
                                          "read|write",
                                          "foo|bar|parse",
                                          " User | Account ",
                                          "|",
                                          " | ",
                                          "get_%",
                                          "%_impl",
                                          "%Error",
                                          "Error%",
                                          "%e%r%",
                                          "%",
                                          "%%",
                                          "___%",
                                          "a%|b",
                                          "%\xC3\x84%",
                                          "\xC3\xA9",
                                          "na\xC3\xAFve",
                                          "stra\xC3\x9F"
                                          "e",
                                          "\\",
                                          "'",
                                          "q_z",
                                          "zzzzqx",
                                          "_parse",
                                          "is_",
                                          "make_",
                                          "Http",
                                          "__%__",
                                          "%__",
                                          "t_st",
                                          "%T%e%s%t%",
                                          "SELF",
                                          "main",
                                          "__main__",
                                          "e",
                                          "ee",
                                          "%_",
                                          "_%",
                                          "x%",
                                          "%x",
                                          "__init",
                                          "Error",
                                          "ERROR",
                                          "TestCase",
                                          "assertEqual",
                                          "%assert%Equal"};
  for (const std::string& query : fixed) add_searches(calls, query, true);
  for (std::size_t i = 0; i < index.names.size(); ++i) {
    const std::string& name = index.names[i];
    // One name in six gets every variant, which keeps the output manageable. For a name longer
    // than six bytes that is three full sets of 19 and three single calls, 60 in all, against 6
    // for the other names. Sixty such names make 900 calls.
    const bool full = i % 6 == 0;
    add_searches(calls, name, full);
    add_searches(calls, name + "%", full);
    add_searches(calls, upper(name), false);
    if (name.size() > 3) {
      // Cuts are made in bytes, so a non-ASCII name can be split inside a character. The query is
      // passed on as it is, and the output step copes with the broken sequence.
      add_searches(calls, name.substr(0, 3), full);
      add_searches(calls, "%" + name.substr(name.size() - 3), false);
    }
    // Takes four bytes from inside the name, with at least two before and one after, so the query
    // is neither its prefix nor its suffix: handle_event gives ndle.
    if (name.size() > 6) add_searches(calls, name.substr(2, 4), false);
  }
  for (const std::string& name : index.rare_names) add_searches(calls, name, false);

  // The repository's own search: lists, exact names, several patterns at once.
  auto repository_search = [&](std::vector<std::string> query, std::string kind, std::int64_t limit,
                               std::int64_t offset, bool source_only, bool exact) {
    Json arguments = {{"call", "Repository::search_symbols"},
                      {"query", query},
                      {"kind", kind},
                      {"limit", limit},
                      {"offset", offset},
                      {"source_only", source_only},
                      {"exact", exact}};
    // The outer lambda may hold references because it is used only in this function, but this one
    // is stored, so it copies its arguments.
    calls.push_back({std::move(arguments), [=](Repository& repo) {
                       return page_json(repo.search_symbols(query, kind, limit, offset, source_only, exact));
                     }});
  };
  // Walks separate groups of three, so 60 names give 20 groups and 80 calls. Adding 2 to i, not
  // subtracting from the size, keeps the test right for lists shorter than three, where an
  // unsigned subtraction would wrap.
  for (std::size_t i = 0; i + 2 < index.names.size(); i += 3) {
    const std::vector<std::string> three = {index.names[i], index.names[i + 1], index.names[i + 2]};
    repository_search(three, "", 20, 0, true, true);
    repository_search(three, "", 10, 0, false, false);
    repository_search({"%" + three[0] + "%", "%" + three[1] + "%", three[2] + "%"}, "", 20, 0, false, false);
    repository_search({"%" + three[0] + "%", "%" + three[1] + "%"}, "function", 20, 7, true, false);
  }
  repository_search({"%get%", "%set%", "%test%"}, "", 50, 40, false, false);
  // These patterns overlap: a name that starts with parse matches the first two. The answer
  // therefore shows how a symbol that matches several patterns is counted and ranked.
  repository_search({"%parse%", "parse%", "%parse"}, "", 20, 0, true, false);
  repository_search({}, "", 20, 0, false, false);

  // Names a step away from what the index holds, as a mistyped qualified name gives them.
  for (std::size_t i = 0; i < index.fqns.size(); i += 2) {
    std::string typo = index.fqns[i];
    // Replaces the byte before the last one with x, or with y if it already is x, so the name
    // always differs at the same length: pkg.load becomes pkg.loxd. Names of four bytes or fewer
    // stay as they are.
    if (typo.size() > 4) typo[typo.size() - 2] = typo[typo.size() - 2] == 'x' ? 'y' : 'x';
    // Each sampled name is asked in three forms: with the typo, as stored, and in upper case. The
    // stored form gives the answer for a correct name to set beside the others.
    for (const std::string& fqn : {typo, index.fqns[i], upper(index.fqns[i])}) {
      calls.push_back({{{"call", "nearest_symbols"}, {"fqn", fqn}}, [fqn](Repository& repo) {
                         Json items = Json::array();
                         for (const auto& symbol : repo.nearest_symbols(fqn, 10))
                           items.push_back(symbol_json(symbol));
                         return items;
                       }});
    }
  }
  for (const auto& [limit, offset] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {100, 0}, {20, 40}, {0, 0}, {5, 3000}, {100, 100000}}) {
    calls.push_back(
        {{{"call", "get_exported_symbols"}, {"limit", limit}, {"offset", offset}},
         [=](Repository& repo) { return page_json(repo.get_exported_symbols("", limit, offset)); }});
  }

  // Dead code by component and page: the page edges, one before the end, at the end and past it.
  std::vector<std::optional<std::string>> components = {std::nullopt, std::string(), std::string("nosuch")};
  // Adds at most three real components to the three special values: no component, an empty name
  // and an unknown one. Six components over the nine pages below make 54 calls.
  for (std::size_t i = 0; i < index.components.size() && i < 3; ++i)
    components.emplace_back(index.components[i]);
  for (const std::optional<std::string>& component : components) {
    for (const auto& [limit, offset] : std::vector<std::pair<std::int64_t, std::int64_t>>{{100, 0},
                                                                                          {0, 0},
                                                                                          {1, 0},
                                                                                          {20, 1},
                                                                                          {1000, 0},
                                                                                          {100, 100},
                                                                                          {50, 999},
                                                                                          {7, 5000},
                                                                                          {100, 1000000}}) {
      Json arguments = {{"call", "dead code"}, {"limit", limit}, {"offset", offset}};
      arguments["component"] = component ? Json(*component) : Json(nullptr);
      calls.push_back({std::move(arguments), [=](Repository& repo) {
                         return actiondesk::handle_get_dead_code(repo, component, limit, offset);
                       }});
    }
  }
  // The total is not known while the set is built, so this call asks for it when it runs and works
  // out its offsets then. A total of 250 gives offsets 249, 250, 251 and 150: the last symbol, the
  // end, one past it, and the final hundred. A total below 100 makes the last offset negative, and
  // it is passed on like that.
  calls.push_back({{{"call", "dead code"}, {"at", "the end"}}, [](Repository& repo) {
                     const Json first = actiondesk::handle_get_dead_code(repo, std::nullopt, 1, 0);
                     const std::int64_t total = first.value("total_count", std::int64_t{0});
                     Json pages = Json::array();
                     for (std::int64_t offset : {total - 1, total, total + 1, total - 100})
                       pages.push_back(actiondesk::handle_get_dead_code(repo, std::nullopt, 100, offset));
                     return pages;
                   }});

  // The symbols of files, by kind, privacy and offset.
  std::vector<std::string> files = index.big_files;
  // The largest files must stay at the front, because the loop below recognises them by position.
  // The two entries added last are a path that should match nothing and an empty one.
  files.insert(files.end(), index.files.begin(), index.files.end());
  files.emplace_back("no/such/file.py");
  files.emplace_back("");
  using Kinds = actiondesk::OptionalTexts;
  // No kinds and an empty list of kinds are separate cases: the first leaves the optional unset,
  // the second sets it to a list with nothing in it.
  const std::vector<std::pair<Kinds, bool>> filters = {
      {std::nullopt, true},
      {std::nullopt, false},
      {Kinds(std::vector<std::string>{}), true},
      {Kinds(std::vector<std::string>{"function"}), true},
      {Kinds(std::vector<std::string>{"class", "function"}), false}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string path = files[i];
    const bool full = i < index.big_files.size() || i % 10 == 0;
    for (const auto& [kinds, include_private] : filters) {
      for (std::int64_t offset : {0, 37, 200, 100000, -3}) {
        // Files outside the full set keep only the first page without kinds, once with private
        // symbols and once without: 2 calls instead of 25. An empty kinds list counts as set here,
        // so it is skipped too.
        if (!full && (offset != 0 || kinds)) continue;
        Json arguments = {{"call", "file symbols"},
                          {"path", path},
                          {"include_private", include_private},
                          {"offset", offset}};
        arguments["kinds"] = kinds ? Json(*kinds) : Json(nullptr);
        // Path, kinds and the other values are loop variables, so they are copied into the
        // closure.
        calls.push_back({std::move(arguments), [=](Repository& repo) {
                           return actiondesk::handle_get_file_symbols(repo, path, kinds, include_private,
                                                                      offset);
                         }});
      }
    }
  }
  return calls;
}

using Opened = bench_support::OpenedIndex;

Opened open_index(const fs::path& db_path, const fs::path& root) {
  std::optional<Opened> opened = bench_support::open_index_file(db_path, root);
  if (!opened) fail("no index file " + db_path.string());
  // The optional is moved from because the repository is held by a unique_ptr and cannot be
  // copied.
  return std::move(*opened);
}

int answers(const fs::path& db_path, const fs::path& root, const std::string& only) {
  // The calls are fixed before the repository is opened, so nothing it does on opening can
  // influence which questions are asked.
  const std::vector<Call> calls = answer_set(db_path);
  Opened index = open_index(db_path, root);
  for (const Call& call : calls) {
    // Every string starts with the empty string, so without a filter all calls pass. The order of
    // the remaining calls does not change.
    if (!call.arguments["call"].get<std::string>().starts_with(only)) continue;
    Json answer;
    try {
      answer = call.answer(*index.repo);
    } catch (const std::exception& error) {
      // An exception becomes the answer to its call and the run goes on, so a call that throws
      // under one build and not under another shows up as a differing line.
      answer = {{"raised", error.what()}};
    }
    const Json line = {{"call", call.arguments}, {"answer", std::move(answer)}};
    // With the default handler, dump throws on invalid UTF-8, which the byte cuts above can
    // produce. Replacing the bad bytes keeps such a line in the output.
    std::fputs(line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str(), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}

// --- times -----------------------------------------------------------------------------------------------

double ms_since(Clock::time_point start) {
  // Converting to a double count of milliseconds keeps the fraction; a cast to whole milliseconds
  // would turn fast calls into 0.
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Uses the nearest rank, so the result is a measured time and not an interpolated one. With ten
// values p50 is the 5th smallest, and p99 has rank 10, the maximum; below 100 values p99 and the
// maximum are equal. The list must not be empty, and it is taken by value because it is sorted
// here.
double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of the label; atol then passes over the blanks and stops before the
    // unit. The result is -1 when no such line can be read, which the division by 1024 prints as 0
    // MiB.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

constexpr int kDeadCodeRounds = 10;

int timings(const fs::path& db_path, const fs::path& root, int rounds, const std::string& only) {
  const IndexNames index = index_names(db_path, 400);
  Opened opened = open_index(db_path, root);
  Repository& repo = *opened.repo;
  // Memory is read directly before and after the first search, so this pair must stay around it.
  // Any earlier call on the repository could load tables and move their cost out of both figures.
  const long before = resident_kib();
  Clock::time_point start = Clock::now();
  actiondesk::handle_search_symbols(repo, "parse");
  const double first_ms = ms_since(start);
  const long after = resident_kib();

  // The fixed seed repeats the same draws from run to run with the same standard library. All
  // kinds share this generator, so changing the rounds or the label also changes which arguments a
  // later kind gets.
  std::mt19937 random(20240611);
  // The list must hold at least one value. The result refers into that list, so nothing is copied
  // inside the timed call.
  auto pick = [&random](const std::vector<std::string>& from) -> const std::string& {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  const std::vector<std::string> prefixes = {"get_", "Test", "_parse", "read", "is_", "Http", "make_", "__"};
  const std::vector<std::string> words = {"parse", "config", "error", "file",
                                          "name",  "test",   "open",  "request"};
  // A map runs and prints the kinds in the order of their labels: dead code, then file symbols,
  // then searches. These closures may capture by reference, as they are called only while this
  // function runs.
  std::map<std::string, std::function<Json()>> kinds;
  kinds["search: exact name"] = [&] {
    return actiondesk::handle_search_symbols(repo, pick(index.rare_names));
  };
  kinds["search: fixed prefix"] = [&] { return actiondesk::handle_search_symbols(repo, pick(prefixes)); };
  kinds["search: fixed word"] = [&] { return actiondesk::handle_search_symbols(repo, pick(words)); };
  kinds["search: name prefix"] = [&] {
    const std::string& name = pick(index.names);
    return actiondesk::handle_search_symbols(repo, name.substr(0, std::min<std::size_t>(name.size(), 3)));
  };
  kinds["search: word, kind, page"] = [&] {
    // Offsets are whole pages of 20, from 0 to 1000.
    const std::int64_t offset = std::uniform_int_distribution<std::int64_t>(0, 50)(random) * 20;
    return actiondesk::handle_search_symbols(repo, pick(words), std::string("function"), 20, offset);
  };
  kinds["file symbols: large"] = [&] {
    return actiondesk::handle_get_file_symbols(repo, pick(index.big_files));
  };
  kinds["file symbols: any"] = [&] { return actiondesk::handle_get_file_symbols(repo, pick(index.files)); };

  // The test runs opposite to the one in the loop below: the filter must be a beginning of "dead
  // code". Nothing, "dead" and "dead code" pass, while "search" does not and so avoids the cost of
  // the first page.
  const bool with_dead_code = std::string("dead code").starts_with(only);
  start = Clock::now();
  // The first page is timed by itself before the sampled ones, so its cost does not distort their
  // percentiles. When it is skipped, the empty object makes the total 0 and the line printed for
  // it shows about 0 ms.
  const Json dead = with_dead_code ? actiondesk::handle_get_dead_code(repo) : Json::object();
  const double dead_first_ms = ms_since(start);
  const std::int64_t dead_total = dead.value("total_count", std::int64_t{0});
  kinds["dead code: page"] = [&] {
    // Picks a page start within the total: 250 dead symbols allow 0, 100 and 200. With a total of
    // 0 the only offset is 0.
    const std::int64_t offset =
        std::uniform_int_distribution<std::int64_t>(0, std::max<std::int64_t>(0, dead_total / 100))(random) *
        100;
    return actiondesk::handle_get_dead_code(repo, std::nullopt, 100, offset);
  };

  std::printf(
      "index: %s; first search (reads the tables): %.1f ms; resident memory %ld MiB before, %ld MiB after\n",
      db_path.c_str(), first_ms, before / 1024, after / 1024);
  std::printf("dead code, first page: %.1f ms (%lld dead symbols)\n", dead_first_ms,
              static_cast<long long>(dead_total));
  // Flushed here and after each row, so progress is visible even when standard output is a pipe
  // and fully buffered.
  std::fflush(stdout);
  std::printf("%-26s %6s %9s %9s %9s %9s\n", "kind", "calls", "p50", "p90", "p99", "max");
  for (const auto& [label, call] : kinds) {
    if (!label.starts_with(only)) continue;
    // A page of dead code took seconds before it was kept per index version: a few of them tell.
    const int calls = label.starts_with("dead code") ? std::min(rounds, kDeadCodeRounds) : rounds;
    std::vector<double> ms;
    for (int i = 0; i < calls; ++i) {
      start = Clock::now();
      // The returned JSON is destroyed at the end of this statement, so the time covers picking
      // the arguments, the call itself, and building and freeing its answer.
      call();
      ms.push_back(ms_since(start));
    }
    // The samples are never empty here, because main rejects fewer than one round, and both
    // percentile and max_element rely on that.
    std::printf("%-26s %6d %9.3f %9.3f %9.3f %9.3f\n", label.c_str(), calls, percentile(ms, 0.5),
                percentile(ms, 0.9), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
    std::fflush(stdout);
  }
  std::printf("resident memory at the end: %ld MiB\n", resident_kib() / 1024);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "answers")
    return answers(args[1], args[2], args.size() > 3 ? args[3] : "");
  if (args.size() >= 4 && args[0] == "time") {
    // atoi gives 0 for text that is not a number, so the check below rejects that along with zero
    // and negative counts.
    const int rounds = std::atoi(args[3].c_str());
    if (rounds < 1) fail("rounds must be at least 1");
    return timings(args[1], args[2], rounds, args.size() > 4 ? args[4] : "");
  }
  // Reached when the command is unknown or has too few arguments. The usage goes to standard
  // error, so it cannot end up in a saved set of answers.
  std::fprintf(stderr,
               "usage: symbolsearch_probe answers <index.db> <root> [calls starting with]\n"
               "       symbolsearch_probe time <index.db> <root> <rounds> [kinds starting with]\n");
  return 2;
}
