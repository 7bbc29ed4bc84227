// Read-side queries: scored symbol search, exported symbols and endpoints, symbols of one file,
// references and usage counts, callers and definitions.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/sourcegate.h"
#include "storage/repository_fixture.h"

namespace halvet_mordane::storage {
namespace {

using testing::names_of;
using testing::RepositoryTest;
using testing::StatementCounter;
using testing::SymbolSpec;
using testing::VmStepCounter;
using json = nlohmann::ordered_json;
using Names = std::vector<std::string>;

// --- symbol search --------------------------------------------------------------------------------------

TEST_F(RepositoryTest, SearchRanksEqualThenPrefixThenContainsThenExportThenTestFreeNames) {
  std::int64_t file = add_file("src/users.py");
  add_symbol(file, "getUser", {.fqn = "app.getUser"});
  add_symbol(file, "UserService", {.fqn = "app.UserService"});
  add_symbol(file, "User", {.fqn = "app.User"});
  add_symbol(file, "userTest", {.fqn = "app.userTest"});  // prefix, but "test" in its fqn
  add_symbol(file, "userExported", {.is_export = true, .fqn = "app.userExported"});
  add_symbol(file, "unrelated", {.fqn = "app.unrelated"});

  auto [symbols, total, truncated] = repo.search_symbols("%user%");
  EXPECT_EQ(names_of(symbols), (Names{"User", "userExported", "UserService", "userTest", "getUser"}));
  EXPECT_EQ(total, 5);
  EXPECT_FALSE(truncated);
}

TEST_F(RepositoryTest, SearchScoresEveryListEntryAgainstTheFirstTerm) {
  std::int64_t file = add_file("src/a.py");
  add_symbol(file, "Alpha");
  add_symbol(file, "Beta");
  add_symbol(file, "alphabet");
  auto page = repo.search_symbols(std::vector<std::string>{"alpha%", "Beta"});
  // Alpha equals the term (100), alphabet starts with it (80), Beta matched only the second entry (40).
  EXPECT_EQ(names_of(page.items), (Names{"Alpha", "alphabet", "Beta"}));
  EXPECT_EQ(page.total_count, 3);
}

TEST_F(RepositoryTest, SearchPagesCountAndFlagWhatLiesBeyond) {
  std::int64_t file = add_file("src/a.py");
  db->transaction([&](Cursor&) {
    for (int i = 0; i < 25; ++i) add_symbol(file, "item" + std::string(1, static_cast<char>('a' + i)));
  });
  auto first = repo.search_symbols("item%", {}, 20, 0);
  EXPECT_EQ(first.items.size(), 20u);
  EXPECT_EQ(first.total_count, 25);
  EXPECT_TRUE(first.truncated);
  auto rest = repo.search_symbols("item%", {}, 20, 20);
  EXPECT_EQ(names_of(rest.items), (Names{"itemu", "itemv", "itemw", "itemx", "itemy"}));
  EXPECT_FALSE(rest.truncated);
  auto exact_fit = repo.search_symbols("item%", {}, 25, 0);
  EXPECT_EQ(exact_fit.items.size(), 25u);
  EXPECT_FALSE(exact_fit.truncated);
  auto none = repo.search_symbols("item%", {}, 0, 24);
  EXPECT_TRUE(none.items.empty());
  EXPECT_TRUE(none.truncated);
  EXPECT_FALSE(repo.search_symbols("item%", {}, 0, 25).truncated);
}

TEST_F(RepositoryTest, SearchFiltersByKindAndLanguage) {
  std::int64_t code = add_file("src/a.py");
  std::int64_t docs = add_file("docs/a.md", "markdown");
  add_symbol(code, "Config", {.kind = "class"});
  add_symbol(code, "config", {.kind = "function", .start_line = 9});
  add_symbol(docs, "Config", {.kind = "class"});

  EXPECT_EQ(repo.search_symbols("config").total_count, 2);
  EXPECT_EQ(repo.search_symbols("config", {}, 20, 0, false).total_count, 3);
  auto classes = repo.search_symbols("config", "class");
  EXPECT_EQ(classes.total_count, 1);
  EXPECT_EQ(classes.items[0].kind(), "class");
  EXPECT_EQ(repo.search_symbols("config", "module").total_count, 0);
  EXPECT_EQ(repo.search_symbols("config", "").total_count, 2);
}

TEST_F(RepositoryTest, ExactSearchIsCaseSensitiveAndRanksWithoutANamePart) {
  std::int64_t file = add_file("src/a.py");
  add_symbol(file, "User", {.fqn = "a.test.User"});
  add_symbol(file, "User", {.start_line = 20, .is_export = true, .fqn = "b.User"});
  add_symbol(file, "user", {.start_line = 30});
  auto page = repo.search_symbols("User", {}, 10, 0, true, true);
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items[0].fqn(), "b.User");
  EXPECT_EQ(page.items[1].fqn(), "a.test.User");
  EXPECT_EQ(repo.search_symbols("%ser", {}, 10, 0, true, true).total_count, 0);  // no wildcards
}

TEST_F(RepositoryTest, SearchWithAnEmptyListRunsNothing) {
  StatementCounter statements(*db);
  auto page = repo.search_symbols(std::vector<std::string>{});
  EXPECT_EQ(page, Page<models::Symbol>{});
  EXPECT_EQ(statements.count(), 0);
}

TEST_F(RepositoryTest, SearchTakesListsLongerThanOneStatementsPlaceholders) {
  std::int64_t file = add_file("src/a.py");
  add_symbol(file, "needle");
  add_symbol(file, "other");
  std::vector<std::string> names;
  for (int i = 0; i < 40000; ++i) names.push_back("absent" + std::to_string(i));
  names.push_back("needle");
  EXPECT_EQ(names_of(repo.search_symbols(names, {}, 10, 0, true, true).items), Names{"needle"});
  names.front() = "%eedl%";
  auto page = repo.search_symbols(names);
  EXPECT_EQ(names_of(page.items), Names{"needle"});
  EXPECT_EQ(page.total_count, 1);
}

// A search for a rare word among many names is narrowed by the names held in memory.
class NarrowedSearchTest : public RepositoryTest {
 protected:
  void add_filler(std::int64_t file, int count) {
    db->transaction([&](Cursor&) {
      for (int i = 0; i < count; ++i) add_symbol(file, "filler" + std::to_string(i), {.start_line = i + 1});
    });
  }

  // The ids of the symbols whose name is LIKE one of `patterns`, as SQLite finds them row by row.
  std::set<std::int64_t> like_ids(const std::vector<std::string>& patterns) {
    std::set<std::int64_t> ids;
    for (const std::string& pattern : patterns) {
      for (const Row& row : db->fetchall("SELECT id FROM symbols WHERE name LIKE ?", {pattern}))
        ids.insert(as_int(row[0]));
    }
    return ids;
  }

  static std::set<std::int64_t> ids_of(const std::vector<models::Symbol>& symbols) {
    std::set<std::int64_t> ids;
    for (const models::Symbol& symbol : symbols) ids.insert(*symbol.id());
    return ids;
  }
};

TEST_F(NarrowedSearchTest, FindsWhatLikeFindsOnEveryRow) {
  const std::int64_t file = add_file("src/a.py");
  for (const char* name : {"getUser", "USER_ID", "usr", "user", "uSeR", "useR2", "u_ser", "usxr", "ÄbcUser",
                           "äbcuser", "userÄbc", "alpha", "Alphabet", "betaMax", "serve", "ser\nver"})
    add_symbol(file, name);
  add_filler(file, 200);
  const std::vector<std::vector<std::string>> cases = {
      {"%user%"},
      {"%USER%"},
      {"%us_r%"},
      {"user%"},
      {"%ser"},
      {"%u%e%r%"},
      {"%Äbc%"},
      {"%äbcU%"},
      {"%alpha%", "%beta%"},
      {"%_%"},
      {"%r\nv%"},
      {"%a%"},
      {"%nothing here%"},
      {std::string("%ser\0zzz%", 9)},  // LIKE reads the pattern up to its NUL
  };
  for (const std::vector<std::string>& patterns : cases) {
    const Page<models::Symbol> page = repo.search_symbols(patterns, {}, 1000, 0, false);
    const std::set<std::int64_t> expected = like_ids(patterns);
    EXPECT_EQ(ids_of(page.items), expected) << patterns.front();
    EXPECT_EQ(page.total_count, static_cast<std::int64_t>(expected.size())) << patterns.front();
    const Page<models::Symbol> classes = repo.search_symbols(patterns, "function", 1000, 0, true);
    EXPECT_EQ(ids_of(classes.items), expected) << patterns.front();
  }
}

TEST_F(NarrowedSearchTest, VisitsOnlyTheRowsARareWordCanMatch) {
  const std::int64_t file = add_file("src/a.py");
  add_symbol(file, "needleInHaystack");
  add_filler(file, 2000);
  // Without a language filter, the page is narrowed as well as the count.
  repo.search_symbols("%needle%", {}, 20, 0, false);  // reads the names
  VmStepCounter work(*db);
  const Page<models::Symbol> page = repo.search_symbols("%needle%", {}, 20, 0, false);
  EXPECT_EQ(names_of(page.items), Names{"needleInHaystack"});
  EXPECT_LT(work.steps(), 2000);
}

TEST_F(NarrowedSearchTest, SeesWritesMadeAfterAnEarlierSearch) {
  const std::int64_t file = add_file("src/a.py");
  add_symbol(file, "rareWord");
  add_filler(file, 200);
  EXPECT_EQ(repo.search_symbols("%rare%", {}, 20, 0, false).total_count, 1);

  add_symbol(file, "anotherRareOne", {.start_line = 500});
  EXPECT_EQ(names_of(repo.search_symbols("%rare%", {}, 20, 0, false).items),
            (Names{"rareWord", "anotherRareOne"}));

  // A write by another connection, as another process makes it.
  auto other = open_database_at(dir / "memory/codebase-index/index.db");
  other->execute("DELETE FROM symbols WHERE name = 'rareWord'");
  other->execute("UPDATE symbols SET name = 'rarely' WHERE name = 'filler7'");
  EXPECT_EQ(names_of(repo.search_symbols("%rare%", {}, 20, 0, false).items),
            (Names{"rarely", "anotherRareOne"}));
  other->close();
}

// The read ahead takes the tables in slices of ascending id; what it keeps must be what a query would
// have read whole, and the next query must find it read.
TEST_F(NarrowedSearchTest, TheTablesReadAheadInSlicesAreTheWholeTables) {
  const std::int64_t file = add_file("src/a.py");
  const std::int64_t docs = add_file("docs/a.md", "markdown");
  db->transaction([&](Cursor&) {
    for (int i = 0; i < 25'000; ++i)
      add_symbol(i % 7 == 0 ? docs : file, i % 3 == 0 ? "parse" : "filler" + std::to_string(i),
                 {.start_line = i + 1, .is_export = i % 2 == 0});
  });
  const std::int64_t rare = add_symbol(file, "rareNeedle", {.start_line = 30'000});

  repo.prepare_ranked_queries();
  VmStepCounter work(*db);
  const Page<models::Symbol> page = repo.search_symbols("%needle%", {}, 20, 0, true);
  EXPECT_LT(work.steps(), 2000);  // no table read again
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(*page.items.front().id(), rare);

  // Every row of every slice is there: the same counts as SQLite's own.
  const auto count = [&](const std::string& where) {
    return as_int(
        (*db->fetchone("SELECT COUNT(*) FROM symbols s JOIN files f ON s.file_id = f.id WHERE " + where))[0]);
  };
  EXPECT_EQ(repo.search_symbols("parse", {}, 5, 0, true).total_count,
            count("s.name = 'parse' AND f.language = 'python'"));
  EXPECT_EQ(repo.search_symbols("%", {}, 5, 0, false).total_count, count("1"));
  EXPECT_EQ(repo.get_exported_symbols({}, 5, 0).total_count,
            count("s.is_export = 1 AND f.language = 'python'"));
}

// A query that needs the symbols while the read ahead is taking them in slices finishes that read from
// where it stands instead of reading the table again; whenever it comes, and also from inside a
// transaction of its own (the lock held, which the read ahead waits for), its answers are those of the
// whole table, and the read ahead ends without waiting for it.
TEST_F(NarrowedSearchTest, AQueryDuringTheReadAheadFinishesItWithTheWholeTable) {
  const std::int64_t file = add_file("src/a.py");
  db->transaction([&](Cursor&) {
    for (int i = 0; i < 45'000; ++i)
      add_symbol(file, i % 5 == 0 ? "parse" : "filler" + std::to_string(i), {.start_line = i + 1});
  });
  const std::int64_t last = add_symbol(file, "rareNeedle", {.start_line = 50'000});
  const std::int64_t parses = as_int((*db->fetchone("SELECT COUNT(*) FROM symbols WHERE name = 'parse'"))[0]);
  for (int round = 0; round < 6; ++round) {
    Repository fresh(db, dir.path());
    std::thread ahead([&] { fresh.prepare_ranked_queries(); });
    // Later rounds come later into the read.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
    const auto check = [&] {
      const Page<models::Symbol> needle = fresh.search_symbols("%needle%", {}, 20, 0, false);
      ASSERT_EQ(needle.items.size(), 1u);
      EXPECT_EQ(*needle.items.front().id(), last);
      EXPECT_EQ(fresh.search_symbols("parse", {}, 5, 0, false).total_count, parses);
    };
    if (round % 2 == 0) {
      check();
    } else {
      db->transaction([&](Cursor&) { check(); });
    }
    ahead.join();
    VmStepCounter work(*db);
    EXPECT_EQ(fresh.search_symbols("%", {}, 5, 0, false).total_count, 45'001);
    EXPECT_LT(work.steps(), 2000) << round;  // kept, not read again
  }
}

// A large table is read in ranges of ids on connections of their own, side by side, and joined: its
// searches answer as those of the table read on the index's own connection alone (inside a write, which
// the other connections could not see), kinds, files of another language, exports, test names and
// non-ASCII names among them; and the rows are stepped through on the other connections.
TEST_F(NarrowedSearchTest, ATableReadInPartsAnswersAsOneReadAlone) {
  const std::int64_t file = add_file("src/a.py");
  const std::int64_t docs = add_file("docs/a.md", "markdown");
  const std::vector<std::string> kinds{"function", "class", "method", "variable", "interface"};
  db->transaction([&](Cursor&) {
    for (int i = 0; i < 50'000; ++i) {
      const std::string name = i % 11 == 0   ? "parse"
                               : i % 13 == 0 ? "Größe" + std::to_string(i % 50)
                                             : "filler" + std::to_string(i % 9'000);
      add_symbol(i % 7 == 0 ? docs : file, name,
                 {.kind = kinds[static_cast<std::size_t>(i / 3) % kinds.size()],
                  .start_line = i + 1,
                  .is_export = i % 2 == 0,
                  .fqn = (i % 5 == 0 ? "tests.case" : "app.mod") + std::to_string(i)});
    }
  });
  const std::vector<std::pair<std::string, std::string>> queries{
      {"parse", ""},           {"%größe%", ""}, {"filler1%", "class"},
      {"%ller%", "interface"}, {"%", ""},       {"%e%", "method"}};
  const auto answers = [&](Repository& from) {
    std::vector<std::string> lines;
    for (const auto& [query, kind] : queries) {
      for (const bool source_only : {false, true}) {
        for (const std::int64_t offset : {0, 40}) {
          const Page<models::Symbol> page = from.search_symbols(query, kind, 20, offset, source_only);
          std::string line =
              query + " " + kind + ": " + std::to_string(page.total_count) + (page.truncated ? "+" : "");
          for (const models::Symbol& symbol : page.items) line += " " + std::to_string(*symbol.id());
          lines.push_back(line);
        }
      }
    }
    const Page<models::Symbol> exported = from.get_exported_symbols({}, 20, 0);
    lines.push_back("exported: " + std::to_string(exported.total_count) + " " +
                    names_of(exported.items).front());
    return lines;
  };

  Repository in_parts(db, dir.path());
  std::vector<std::string> parted;
  {
    VmStepCounter work(*db);
    parted = answers(in_parts);
    EXPECT_LT(work.steps(), 50'000);
  }
  Repository alone(db, dir.path());
  std::vector<std::string> whole;
  db->transaction([&](Cursor&) {
    db->execute("UPDATE symbols SET start_line = start_line WHERE id = (SELECT min(id) FROM symbols)");
    VmStepCounter work(*db);
    whole = answers(alone);
    EXPECT_GT(work.steps(), 50'000);
  });
  EXPECT_EQ(parted, whole);
  // The first page as SQLite orders it: exported before not, names without "test" before those with.
  std::string expected =
      "parse : " +
      std::to_string(as_int((*db->fetchone("SELECT COUNT(*) FROM symbols WHERE name = 'parse'"))[0])) + "+";
  for (const Row& row : db->fetchall("SELECT id FROM symbols WHERE name = 'parse' ORDER BY is_export DESC, "
                                     "fqn LIKE '%test%', id LIMIT 20"))
    expected += " " + std::to_string(as_int(row[0]));
  EXPECT_EQ(parted.front(), expected);
}

// Other connections see only what is committed: inside a write that added rows to a large table, a
// search finds them.
TEST_F(NarrowedSearchTest, ASearchInsideAWriteFindsItsOwnRowsInALargeTable) {
  const std::int64_t file = add_file("src/a.py");
  add_filler(file, 50'000);
  db->transaction([&](Cursor&) {
    const std::int64_t needle = add_symbol(file, "rareNeedle", {.start_line = 60'000});
    Repository fresh(db, dir.path());
    const Page<models::Symbol> page = fresh.search_symbols("%needle%", {}, 20, 0, false);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(*page.items.front().id(), needle);
    EXPECT_EQ(fresh.search_symbols("filler%", {}, 5, 0, false).total_count, 50'000);
  });
}

// A damaged row (a value of another type than its column's) in a table read in parts leaves every
// answer to the statements, as a table read alone does: only the answers that read the row fail.
TEST_F(NarrowedSearchTest, ADamagedRowInATableReadInPartsFailsOnlyTheAnswersThatReadIt) {
  const std::int64_t file = add_file("src/a.py");
  add_filler(file, 30'000);
  const std::int64_t broken = add_symbol(file, "broken", {.start_line = 30'001});
  db->transaction([&](Cursor&) {
    for (int i = 0; i < 20'000; ++i)
      add_symbol(file, "later" + std::to_string(i), {.start_line = 40'000 + i});
  });
  const std::int64_t needle = add_symbol(file, "rareNeedle", {.start_line = 70'000});
  db->execute("UPDATE symbols SET start_line = 'x' WHERE id = ?", {broken});
  EXPECT_EQ(ids_of(repo.search_symbols("%needle%", {}, 20, 0, false).items), std::set<std::int64_t>{needle});
  EXPECT_EQ(repo.search_symbols("later1%", {}, 5, 0, false).total_count,
            as_int((*db->fetchone("SELECT COUNT(*) FROM symbols WHERE name LIKE 'later1%'"))[0]));
  EXPECT_THROW(repo.search_symbols("%broken%", {}, 20, 0, false), utils::TypeError);
}

// A worker records the outcome of every call in the index file, and its embedding pass stores vectors
// in the background. Neither is any part of what the tables in memory hold, so the next call must find
// them still read; a write to the index itself must still be seen.
TEST_F(NarrowedSearchTest, TheToolsHealthRecordsLeaveTheTablesInMemoryRead) {
  const std::int64_t file = add_file("src/a.py");
  for (int i = 0; i < 3'000; ++i) add_symbol(file, "filler" + std::to_string(i), {.start_line = i + 1});
  const std::int64_t file_symbol_id = add_symbol(file, "rareNeedle", {.start_line = 5'000});
  ASSERT_EQ(repo.search_symbols("%needle%", {}, 20, 0, true).items.size(), 1u);

  actiondesk::ToolHealthTracker health(repo);
  health.record_success("search");
  health.record_error("symbol", "Symbol not found");
  EXPECT_FALSE(health.is_disabled("search").first);
  repo.store_symbol_embedding(file_symbol_id, {0.5, 0.25}, "test-model");
  {
    VmStepCounter work(*db);
    EXPECT_EQ(repo.search_symbols("%needle%", {}, 20, 0, true).items.size(), 1u);
    EXPECT_LT(work.steps(), 2000);  // no table read again
  }
  add_symbol(file, "otherNeedle", {.start_line = 6'000});
  EXPECT_EQ(names_of(repo.search_symbols("%needle%", {}, 20, 0, true).items),
            (Names{"otherNeedle", "rareNeedle"}));
}

// What a daemon's worker writes beside the index while a standalone server reads the same file: each
// call's health record, a pass's marks and error records, the vectors of an embedding pass, pages of a
// page build, an agent's notes, the times of touched files, a checkpoint. None of it is any part of
// what the server holds in memory, so its next call must find the tables still read; a write to the
// index tables by that other connection must still be seen at the next call, inside a transaction of
// its own or not.
TEST_F(NarrowedSearchTest, AnotherConnectionsBookkeepingLeavesTheTablesInMemoryRead) {
  const std::int64_t file = add_file("src/a.py");
  for (int i = 0; i < 3'000; ++i) add_symbol(file, "filler" + std::to_string(i), {.start_line = i + 1});
  const std::int64_t needle = add_symbol(file, "rareNeedle", {.start_line = 5'000});
  ASSERT_EQ(repo.search_symbols("%needle%", {}, 20, 0, true).items.size(), 1u);

  Repository other(open_database_at(db->db_path), dir.path());
  const auto no_table_read_again = [&](const std::string& what) {
    VmStepCounter work(*db);
    EXPECT_EQ(repo.search_symbols("%needle%", {}, 20, 0, true).items.size(), 1u) << what;
    EXPECT_LT(work.steps(), 2000) << what;
  };
  const std::vector<std::pair<std::string, std::function<void()>>> bookkeeping = {
      {"tool health",
       [&] {
         actiondesk::ToolHealthTracker health(other);
         health.record_success("search");
         health.record_error("symbol", "Symbol not found");
       }},
      {"pass marks and error records",
       [&] {
         other.mark_index_pass_started("events");
         other.replace_index_error("src/broken.py", "parse_error", "unexpected indent");
         other.record_skipped_files({1, 2, 3});
         other.clear_index_errors("src/broken.py");
         other.clear_index_pass_mark();
       }},
      {"vectors",
       [&] {
         other.store_symbol_embedding(needle, {0.5, 0.25}, "test-model");
       }},
      {"pages",
       [&] {
         const std::int64_t page = other.upsert_wiki_page("main", "overview", "Overview", {});
         other.replace_wiki_citation_anchors(page, {});
         other.bump_wiki_changed("main", 3);
         other.put_decision("key", "model", json::object(), 1, 1, 0.0);
       }},
      {"notes", [&] { other.store_memory("key", "value", "general"); }},
      {"file times",
       [&] {
         other.restamp_files({{"src/a.py", 1234.5, testing::kHash}});
       }},
      {"checkpoint", [&] { other.checkpoint(); }},
  };
  for (const auto& [what, write] : bookkeeping) {
    write();
    no_table_read_again(what);
  }

  // The index itself, by a statement of its own and by a transaction.
  testing_database(other).execute("UPDATE symbols SET name = 'movedNeedle' WHERE id = ?", {needle});
  EXPECT_EQ(names_of(repo.search_symbols("%needle%", {}, 20, 0, true).items), Names{"movedNeedle"});
  testing_database(other).transaction([&](Cursor& cursor) {
    cursor.execute(
        "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line) VALUES (?, 'otherNeedle', "
        "'function', 'a.otherNeedle', 6000, 6001)",
        {file});
    other.store_memory("during", "the same transaction", "general");
  });
  EXPECT_EQ(names_of(repo.search_symbols("%needle%", {}, 20, 0, true).items),
            (Names{"movedNeedle", "otherNeedle"}));
  testing_database(other).close();
}

// The same with the other connection in a process of its own, as a daemon's worker beside a standalone
// server is.
TEST_F(NarrowedSearchTest, AnotherProcesssBookkeepingLeavesTheTablesInMemoryRead) {
  const std::int64_t file = add_file("src/a.py");
  for (int i = 0; i < 3'000; ++i) add_symbol(file, "filler" + std::to_string(i), {.start_line = i + 1});
  const std::int64_t needle = add_symbol(file, "rareNeedle", {.start_line = 5'000});
  ASSERT_EQ(repo.search_symbols("%needle%", {}, 20, 0, true).items.size(), 1u);
  // Runs `write` on a repository of its own in a child process; whether it ended well.
  const auto in_another_process = [&](const std::function<void(Repository&)>& write) {
    const pid_t child = ::fork();
    if (child == 0) {
      int status = 0;
      try {
        Repository other(open_database_at(db->db_path), dir.path());
        write(other);
        testing_database(other).close();
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };

  ASSERT_TRUE(in_another_process([&](Repository& other) {
    actiondesk::ToolHealthTracker health(other);
    for (int call = 0; call < 20; ++call) health.record_success("search");
    other.store_symbol_embedding(needle, {0.5, 0.25}, "test-model");
    other.checkpoint();
  }));
  {
    VmStepCounter work(*db);
    EXPECT_EQ(repo.search_symbols("%needle%", {}, 20, 0, true).items.size(), 1u);
    EXPECT_LT(work.steps(), 2000);  // no table read again
  }
  ASSERT_TRUE(in_another_process([&](Repository& other) {
    testing_database(other).execute("UPDATE symbols SET name = 'movedNeedle' WHERE id = ?", {needle});
  }));
  EXPECT_EQ(names_of(repo.search_symbols("%needle%", {}, 20, 0, true).items), Names{"movedNeedle"});
}

// A page-set build ranks symbols for each page and stores every page it wrote before the next: its row,
// its citation anchors and chunks, and at the end the branch's build state. None of those rows is in
// the tables kept in memory, so each write must leave them read; the rows must all be stored, and a
// write to the index between them must still be seen.
TEST_F(NarrowedSearchTest, ThePageSetsRecordsLeaveTheTablesInMemoryRead) {
  const std::int64_t file = add_file("src/a.py");
  add_filler(file, 3'000);
  add_symbol(file, "rareNeedle", {.start_line = 5'000});
  ASSERT_EQ(repo.search_symbols("%needle%", {}, 20, 0, true).items.size(), 1u);

  const auto searched_without_reading = [&](std::string_view what) {
    VmStepCounter work(*db);
    EXPECT_EQ(repo.search_symbols("%needle%", {}, 20, 0, true).items.size(), 1u) << what;
    EXPECT_LT(work.steps(), 2000) << what;  // no table read again
  };
  WikiPageFields fields;
  fields.rel_path = "pages/a.md";
  fields.source_files = {"src/a.py"};
  const std::int64_t page = repo.upsert_wiki_page("main", "a", "A", fields);
  const std::int64_t other = repo.upsert_wiki_page("main", "b", "B", fields);
  searched_without_reading("page rows");
  CitationAnchor anchor;
  anchor.path = "src/a.py";
  anchor.line_start = 1;
  anchor.line_end = 2;
  anchor.file_hash = "h";
  repo.replace_wiki_citation_anchors(page, {anchor});
  searched_without_reading("citation anchors");
  repo.replace_wiki_chunks(page, "main", {json{{"content", "Posts entries."}, {"embedding", {0.5, 0.25}}}},
                           "tfidf");
  searched_without_reading("chunks");
  repo.mark_wiki_pages_stale("main", {"a"}, R"({"stale": true})");
  EXPECT_TRUE(repo.delete_wiki_page("main", "b"));
  searched_without_reading("a stale mark and a deleted page");
  WikiStateFields build_state;
  build_state.page_count = 1;
  repo.upsert_wiki_state("main", build_state);
  EXPECT_EQ(repo.bump_wiki_changed("main", 2), 2);
  searched_without_reading("the build state");

  EXPECT_EQ(repo.get_wiki_page("main", "a")->at("source_hashes"), (json{{"stale", true}}));
  EXPECT_EQ(repo.get_wiki_page("main", "b"), std::nullopt);
  EXPECT_NE(other, page);
  EXPECT_EQ(repo.get_wiki_citation_anchors("main").at("a"), (std::vector<CitationAnchor>{anchor}));
  EXPECT_EQ(repo.wiki_chunk_dimension("main"), 2);
  EXPECT_EQ(repo.get_wiki_state("main")->at("page_count"), 1);

  add_symbol(file, "otherNeedle", {.start_line = 6'000});
  EXPECT_EQ(names_of(repo.search_symbols("%needle%", {}, 20, 0, true).items),
            (Names{"otherNeedle", "rareNeedle"}));
}

// Adopting a staging file replaces the pages under the connection without counting as a write of its
// own or of another connection: the names held in memory must not outlive it.
TEST_F(NarrowedSearchTest, SeesAStagingFileThatReplacedTheIndex) {
  const std::int64_t file = add_file("src/a.py");
  add_symbol(file, "rareWord");
  add_filler(file, 200);
  EXPECT_EQ(names_of(repo.search_symbols("%rare%", {}, 20, 0, false).items), Names{"rareWord"});

  const auto staging_path = dir / "memory/codebase-index/staging.db";
  db->execute("VACUUM INTO ?", {staging_path.string()});
  auto staging = open_database_at(staging_path);
  staging->execute("UPDATE symbols SET name = 'common' WHERE name = 'rareWord'");
  staging->execute("UPDATE symbols SET name = 'rarely' WHERE name = 'filler7'");
  db->adopt_staging(*staging);
  EXPECT_EQ(names_of(repo.search_symbols("%rare%", {}, 20, 0, false).items), Names{"rarely"});
  staging->close();
}

// The source languages as quoted SQL literals.
std::string source_languages() {
  std::string list;
  for (std::string_view language : utils::SOURCE_LANGUAGES)
    list += (list.empty() ? "'" : ", '") + std::string(language) + "'";
  return list;
}

// The page the search statement gives when SQLite scans the whole table, row by row.
class RankedSearchTest : public RepositoryTest {
 protected:
  struct Answer {
    std::vector<std::int64_t> ids;
    std::int64_t total_count;
    bool truncated;
    bool operator==(const Answer&) const = default;
  };

  Answer scanned(const std::vector<std::string>& patterns, const std::string& kind, std::int64_t limit,
                 std::int64_t offset, bool source_only = false) {
    std::string where = "(";
    Params params;
    for (const std::string& pattern : patterns) {
      where += (params.empty() ? "" : " OR ") + std::string("s.name LIKE ?");
      params.emplace_back(pattern);
    }
    where += ")";
    if (!kind.empty()) {
      where += " AND s.kind = ?";
      params.emplace_back(kind);
    }
    if (source_only) where += " AND +f.language IN (" + source_languages() + ")";
    const std::string from = " FROM symbols s JOIN files f ON s.file_id = f.id WHERE " + where;
    Answer answer{{}, as_int((*db->fetchone("SELECT COUNT(*)" + from, params))[0]), false};
    std::string term = patterns.front();
    term = term.substr(std::min(term.size(), term.find_first_not_of('%')));
    term = term.substr(0, term.find_last_not_of('%') + 1);
    Params page_params{term, term, term};
    page_params.insert(page_params.end(), params.begin(), params.end());
    page_params.emplace_back(limit + 1);
    page_params.emplace_back(offset);
    const std::vector<Row> rows = db->fetchall(
        "SELECT s.id, CASE WHEN LOWER(s.name) = LOWER(?) THEN 100 WHEN LOWER(s.name) LIKE LOWER(? || '%') "
        "THEN 80 WHEN LOWER(s.name) LIKE LOWER('%' || ? || '%') THEN 60 ELSE 40 END + CASE WHEN s.is_export "
        "= 1 THEN 20 ELSE 0 END + CASE WHEN s.fqn NOT LIKE '%test%' AND s.fqn NOT LIKE '%Test%' THEN 10 "
        "ELSE 0 END AS score" +
            from + " ORDER BY score DESC, s.name ASC LIMIT ? OFFSET ?",
        page_params);
    answer.truncated = static_cast<std::int64_t>(rows.size()) > limit;
    for (std::size_t i = 0; i < rows.size() && static_cast<std::int64_t>(i) < limit; ++i)
      answer.ids.push_back(as_int(rows[i][0]));
    return answer;
  }

  Answer searched(const std::vector<std::string>& patterns, const std::string& kind, std::int64_t limit,
                  std::int64_t offset, bool source_only = false) {
    const Page<models::Symbol> page = repo.search_symbols(patterns, kind, limit, offset, source_only);
    Answer answer{{}, page.total_count, page.truncated};
    for (const models::Symbol& symbol : page.items) answer.ids.push_back(*symbol.id());
    return answer;
  }
};

TEST_F(RankedSearchTest, GivesTheSourceOnlyPageOfTheScan) {
  // Equal names in source files and in documentation and configuration, interleaved by id.
  const std::vector<std::int64_t> files = {add_file("src/a.py"), add_file("docs/a.md", "markdown"),
                                           add_file("src/b.ts", "typescript"),
                                           add_file("conf/c.yaml", "yaml"), add_file("src/c.go", "go")};
  int line = 0;
  for (const char* name : {"parse", "Parse", "parser", "parse_args", "reparse", "user", "getUser", "x"}) {
    for (std::int64_t file : files) {
      ++line;
      add_symbol(
          file, name,
          {.kind = line % 3 == 0 ? "class" : "function",
           .start_line = line,
           .is_export = line % 2 == 0,
           .fqn = std::string(line % 4 == 0 ? "pkg.test." : "pkg.") + name + "." + std::to_string(line)});
    }
  }
  const std::vector<std::vector<std::string>> cases = {
      {"parse"}, {"%parse%"}, {"Parse"}, {"%user%"}, {"%"}, {"x"}, {"nothing"}, {"%pars%", "user"}};
  const std::vector<std::pair<std::int64_t, std::int64_t>> pages = {{50, 0}, {3, 0}, {3, 2}, {0, 0}, {5, 30}};
  for (const std::vector<std::string>& patterns : cases) {
    for (const std::string kind : {"", "class"}) {
      for (const auto& [limit, offset] : pages) {
        EXPECT_EQ(searched(patterns, kind, limit, offset, true), scanned(patterns, kind, limit, offset, true))
            << patterns.front() << " kind " << kind << " limit " << limit << " offset " << offset;
      }
    }
  }
  // A file moved to another language leaves or joins the source-only pages.
  db->execute("UPDATE files SET language = 'markdown' WHERE id = ?", {files[0]});
  EXPECT_EQ(searched({"parse"}, "", 50, 0, true), scanned({"parse"}, "", 50, 0, true));
}

// What the exported surface lists, as its statement gives it on a file without planner statistics.
std::vector<std::int64_t> scanned_exports(Database& db, std::int64_t limit, std::int64_t offset) {
  std::vector<std::int64_t> ids;
  for (const Row& row : db.fetchall("SELECT s.id FROM symbols s JOIN files f ON s.file_id = f.id WHERE "
                                    "s.is_export = 1 AND f.language IN (" +
                                        source_languages() + ") ORDER BY s.name ASC LIMIT ? OFFSET ?",
                                    {limit, offset}))
    ids.push_back(as_int(row[0]));
  return ids;
}

TEST_F(RepositoryTest, ExportedSymbolsInMemoryGiveThePagesOfTheStatement) {
  const std::vector<std::int64_t> files = {add_file("src/a.py"), add_file("docs/a.md", "markdown"),
                                           add_file("src/b.rs", "rust")};
  int line = 0;
  for (const char* name : {"zeta", "Alpha", "alpha", "_x", "beta",
                           "\xc3\xbc"
                           "",
                           "Beta", "alpha"}) {
    for (std::int64_t file : files) {
      ++line;
      add_symbol(file, name, {.start_line = line, .is_export = line % 3 != 0});
    }
  }
  auto ids_of = [](const Page<models::Symbol>& page) {
    std::vector<std::int64_t> ids;
    for (const models::Symbol& symbol : page.items) ids.push_back(*symbol.id());
    return ids;
  };
  const std::int64_t total = as_int(
      (*db->fetchone("SELECT COUNT(*) FROM symbols s JOIN files f ON s.file_id = f.id WHERE s.is_export = "
                     "1 AND f.language IN (" +
                     source_languages() + ")"))[0]);
  for (const auto& [limit, offset] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {50, 0}, {3, 0}, {4, 3}, {0, 0}, {5, total - 2}, {5, total + 5}}) {
    const Page<models::Symbol> page = repo.get_exported_symbols({}, limit, offset);
    EXPECT_EQ(ids_of(page), scanned_exports(*db, limit, offset)) << limit << " " << offset;
    EXPECT_EQ(page.total_count, total);
    EXPECT_EQ(page.truncated, !scanned_exports(*db, 1, offset + limit).empty()) << limit << " " << offset;
  }
  db->execute("UPDATE symbols SET is_export = 0 WHERE name = 'Alpha'");
  EXPECT_EQ(ids_of(repo.get_exported_symbols({}, 50, 0)), scanned_exports(*db, 50, 0));
}

TEST_F(RankedSearchTest, GivesThePageOfTheScanForTrickyPatterns) {
  const std::int64_t a = add_file("src/a.py");
  const std::int64_t b = add_file("tests/b.py");
  int line = 0;
  // Equal names in several rows (ties that only the scan order settles), names that differ only in
  // case, non-ASCII letters that LIKE and LOWER leave as they are, wildcards and a NUL in a name.
  for (const char* name :
       {"user", "User", "USER",  "user",  "getUser", "user_id",    "userid", "u",      "us",
        "ü",    "Über", "über",  "ÜBER",  "naïve",   "NAÏVE",      "a%b",    "a_b",    "axb",
        "100%", "x",    "parse", "Parse", "parser",  "parse_args", "_parse", "reparse"}) {
    for (std::int64_t file : {a, b}) {
      ++line;
      add_symbol(
          file, name,
          {.kind = line % 3 == 0 ? "class" : "function",
           .start_line = line,
           .is_export = line % 2 == 0,
           .fqn = std::string(line % 5 == 0 ? "pkg.TEST." : "pkg.") + name + "." + std::to_string(line)});
    }
  }
  add_symbol(a, std::string("nu\0ll", 5), {.start_line = 900});
  // Qualified names that only look like test code, or hide it: LIKE stops at a NUL, folds ASCII letters
  // and nothing else.
  for (const std::string& fqn :
       {std::string("pkg.user\0test", 13), std::string("pkg.tEsT.user"), std::string("pkg.tes\xc3\xbc.user"),
        std::string("pkg.t\xc3\xa9st.user"), std::string("pkg.tes"), std::string("pkg.user.ttestt")}) {
    add_symbol(b, "user", {.start_line = ++line, .is_export = true, .fqn = fqn});
  }
  const std::vector<std::vector<std::string>> cases = {
      {"%user%"},
      {"%USER%"},
      {"%us_r%"},
      {"user%"},
      {"%ser"},
      {"%u%e%r%"},
      {"%u%"},
      {"%_%"},
      {"%__%"},
      {"%"},
      {"_"},
      {"%ü%"},
      {"%Ü%"},
      {"%über%"},
      {"%ÏVE%"},
      {"%a%b%"},
      {"%a_b%"},
      {"%100%%"},
      {"%parse%"},
      {"%Parse%"},
      {"%pars%", "%user%"},
      {"%x%", "%u%"},
      {"%nothing%"},
      {"_s%r"},
      {"%s_r_"},
      {"u%%r%"},
      {"%e%%_"},
      {"%%"},
      {"p%s%"},
      {"%_a_%"},
      {"%r_e%"},
      {"%ü_"},
      {"%_ber"},
      {std::string("%nu\0zz%", 7)},
      {std::string("%us\0er%", 7)},
  };
  const std::vector<std::pair<std::int64_t, std::int64_t>> pages = {{20, 0},   {3, 0}, {3, 2},
                                                                    {1000, 0}, {0, 0}, {5, 40}};
  for (const std::vector<std::string>& patterns : cases) {
    for (const std::string kind : {"", "class"}) {
      for (const auto& [limit, offset] : pages) {
        EXPECT_EQ(searched(patterns, kind, limit, offset), scanned(patterns, kind, limit, offset))
            << patterns.front() << " kind " << kind << " limit " << limit << " offset " << offset;
      }
    }
  }
}

TEST_F(RankedSearchTest, FollowsWritesToTheNamesAndFlagsItRanks) {
  const std::int64_t file = add_file("src/a.py");
  const std::int64_t first = add_symbol(file, "parse", {.start_line = 1});
  add_symbol(file, "parse", {.start_line = 2, .fqn = "pkg.test.parse"});
  EXPECT_EQ(searched({"%parse%"}, "", 20, 0), scanned({"%parse%"}, "", 20, 0));

  db->execute("UPDATE symbols SET is_export = 1 WHERE id = ?", {first});
  EXPECT_EQ(searched({"%parse%"}, "", 20, 0), scanned({"%parse%"}, "", 20, 0));
  auto other = open_database_at(dir / "memory/codebase-index/index.db");
  other->execute("UPDATE symbols SET fqn = 'pkg.Test.first', is_export = 0 WHERE id = ?", {first});
  other->execute(
      "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line) "
      "VALUES (?, 'reparse', 'function', 'pkg.reparse', 3, 4)",
      {file});
  EXPECT_EQ(searched({"%parse%"}, "", 20, 0), scanned({"%parse%"}, "", 20, 0));
  EXPECT_EQ(searched({"%parse%"}, "", 20, 0).total_count, 3);
  repo.delete_file(file);
  EXPECT_EQ(searched({"%parse%"}, "", 20, 0), (Answer{{}, 0, false}));
  other->close();
}

// A name borne by many symbols (a tree of several copies of a library) is matched once and its
// symbols ranked by their own flags, kinds and files: the pages must still be the scan's, whether the
// names are found through a trigram, the start of the pattern or a look at every name.
TEST_F(RankedSearchTest, GivesThePageOfTheScanWhenManySymbolsShareEachName) {
  const std::vector<std::int64_t> files = {add_file("src/a.py"), add_file("src/b.ts", "typescript"),
                                           add_file("docs/c.md", "markdown")};
  const std::vector<std::string> parts = {"get", "Get", "set", "user", "User", "_id", "Parse", "parser",
                                          // The same first eight bytes, of other lengths.
                                          "parse_arguments", "parse_argument", "x", "ab", "Ab",
                                          "\xc3\xbc"
                                          "ber",
                                          "_"};
  std::vector<std::string> names;
  for (const std::string& first : parts) {
    names.push_back(first);
    for (std::size_t i = 0; i < parts.size(); i += 3) names.push_back(first + parts[i]);
  }
  // In rounds, so that the symbols of one name are spread over the ids among the others'.
  int line = 0;
  db->transaction([&](Cursor&) {
    for (int round = 0; round < 4; ++round) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if ((i + static_cast<std::size_t>(round)) % 4 == 3) continue;
        ++line;
        add_symbol(files[static_cast<std::size_t>(line) % files.size()], names[i],
                   {.kind = line % 5 == 0 ? "class" : (line % 5 == 1 ? "method" : "function"),
                    .start_line = line,
                    .is_export = line % 3 == 0,
                    .fqn = std::string(line % 7 == 0 ? "pkg.test." : "pkg.") + names[i] + "." +
                           std::to_string(line)});
      }
    }
  });
  const std::vector<std::vector<std::string>> cases = {{"%get%"},
                                                       {"get%"},
                                                       {"Get%"},
                                                       {"%user%"},
                                                       {"%et_u%"},
                                                       {"%get%user%"},
                                                       {"%_id"},
                                                       {"ge%"},
                                                       {"%ab%"},
                                                       {"%b%"},
                                                       {"%zzz%"},
                                                       {"%\xc3\xbc"
                                                        "ber%"},
                                                       {"%"},
                                                       {"_et%"},
                                                       {"%x%", "%parse%"},
                                                       {"user", "%set%"},
                                                       {"%get%", "get%"},
                                                       {"%\xc3\x9c"
                                                        "BER%"},
                                                       {"getuser"},
                                                       {"a%"}};
  const std::vector<std::pair<std::int64_t, std::int64_t>> pages = {
      {20, 0}, {5, 7}, {1000, 0}, {0, 0}, {10, 50}};
  for (const std::vector<std::string>& patterns : cases) {
    for (const std::string kind : {"", "class"}) {
      for (const bool source_only : {false, true}) {
        for (const auto& [limit, offset] : pages) {
          EXPECT_EQ(searched(patterns, kind, limit, offset, source_only),
                    scanned(patterns, kind, limit, offset, source_only))
              << patterns.front() << " kind " << kind << " source only " << source_only << " limit " << limit
              << " offset " << offset;
        }
      }
    }
  }
}

// An index of many distinct names is numbered, sorted and indexed in slices on several threads and
// joined: the pages must still be the scan's.
TEST_F(RankedSearchTest, GivesThePageOfTheScanOverManyDistinctNames) {
  const std::int64_t py = add_file("src/a.py");
  const std::int64_t md = add_file("docs/a.md", "markdown");
  constexpr int kNames = 70'000;
  std::vector<Params> rows;
  rows.reserve(kNames + kNames / 10);
  for (int i = 0; i < kNames + kNames / 10; ++i) {
    // Names spread over the alphabet by a stride, some of them twice; a few with upper-case letters.
    const int n = (i * 7919) % kNames;
    char name[32];
    std::snprintf(name, sizeof name, i % 13 == 0 ? "Get_%X_v%d" : "get_%x_v%d", n, n % 7);
    rows.push_back({i % 5 == 0 ? md : py, std::string(name), std::string(i % 4 == 0 ? "class" : "function"),
                    "pkg." + std::to_string(i) + (i % 9 == 0 ? ".test." : ".") + name, std::int64_t{i + 1},
                    std::int64_t{i + 1}, std::int64_t{i % 3 == 0 ? 1 : 0}});
  }
  db->transaction([&](Cursor&) {
    db->executemany(
        "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line, is_export) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        rows);
  });
  const std::vector<std::vector<std::string>> cases = {{"%a1%"},  {"get_1%"},     {"%ff_v%"}, {"%_%"},
                                                       {"%1%"},   {"get_abc_v3"}, {"%v6"},    {"%b%", "%c2%"},
                                                       {"%c2a%"}, {"%7f3%"}};
  for (const std::vector<std::string>& patterns : cases) {
    for (const std::string kind : {"", "class"}) {
      for (const auto& [limit, offset] :
           std::vector<std::pair<std::int64_t, std::int64_t>>{{20, 0}, {50, 300}}) {
        EXPECT_EQ(searched(patterns, kind, limit, offset, true), scanned(patterns, kind, limit, offset, true))
            << patterns.front() << " kind " << kind << " limit " << limit << " offset " << offset;
      }
    }
  }
}

// Each symbol of a name is as near as the name; among them their flags and files decide.
TEST_F(RepositoryTest, NearestSymbolsJudgeANameOnceAndItsSymbolsByTheirFlags) {
  const std::int64_t py = add_file("src/a.py");
  const std::int64_t md = add_file("docs/a.md", "markdown");
  add_symbol(md, "parse_args", {.start_line = 1, .fqn = "m1.parse_args"});
  add_symbol(py, "parse_argz", {.start_line = 2, .fqn = "m2.parse_argz"});
  add_symbol(py, "parse_args", {.start_line = 3, .fqn = "m3.parse_args"});
  add_symbol(py, "Parse_Args", {.start_line = 4, .fqn = "m4.Parse_Args"});
  add_symbol(py, "unrelated", {.start_line = 5, .fqn = "m5.unrelated"});
  add_symbol(py, "parse_args", {.start_line = 6, .is_export = true, .fqn = "m6.parse_args"});
  add_symbol(py, "parse_arg", {.start_line = 7, .fqn = "m7.parse_arg"});
  std::vector<std::string> fqns;
  for (const models::Symbol& symbol : repo.nearest_symbols("pkg.parse_args", 10))
    fqns.push_back(symbol.fqn());
  EXPECT_EQ(fqns, (Names{"m6.parse_args", "m3.parse_args", "m1.parse_args", "m4.Parse_Args", "m7.parse_arg",
                         "m2.parse_argz"}));
}

// --- exported symbols, endpoints, symbols of a file ----------------------------------------------------

TEST_F(RepositoryTest, ExportedSymbolsOfSourceFilesByName) {
  std::int64_t py = add_file("src/api.py");
  std::int64_t sql = add_file("db/schema.SQL", "sql");
  std::int64_t md = add_file("docs/readme.md", "markdown");
  add_symbol(py, "zeta", {.is_export = true});
  add_symbol(py, "Alpha", {.kind = "class", .start_line = 5, .is_export = true});
  add_symbol(py, "hidden", {.start_line = 9});
  add_symbol(sql, "users", {.kind = "table", .is_export = true});
  add_symbol(md, "Intro", {.is_export = true});

  auto all = repo.get_exported_symbols();
  EXPECT_EQ(names_of(all.items), (Names{"Alpha", "users", "zeta"}));
  EXPECT_EQ(all.total_count, 3);
  auto no_sql = repo.get_exported_symbols({}, 100, 0, {".sql"});
  EXPECT_EQ(names_of(no_sql.items), (Names{"Alpha", "zeta"}));
  EXPECT_EQ(no_sql.total_count, 2);
  EXPECT_EQ(repo.get_exported_symbols({}, 100, 0, {"ql"}).total_count, 2);  // no dot: any ending in "ql"
  EXPECT_EQ(names_of(repo.get_exported_symbols("class").items), Names{"Alpha"});

  auto fit = repo.get_exported_symbols({}, 2, 1);
  EXPECT_EQ(names_of(fit.items), (Names{"users", "zeta"}));
  EXPECT_FALSE(fit.truncated);
  auto cut = repo.get_exported_symbols({}, 2, 0);
  EXPECT_EQ(cut.items.size(), 2u);
  EXPECT_TRUE(cut.truncated);
}

// The endpoint search reads only the head of the exported surface, along the name index: it must be the
// head of the exported page, equal names in the same order, whatever the kind, the excluded endings
// and the limit.
TEST_F(RepositoryTest, TheFirstExportedSymbolsAreTheHeadOfTheExportedPage) {
  const std::vector<std::int64_t> files = {add_file("src/a.py"), add_file("db/schema.SQL", "sql"),
                                           add_file("docs/a.md", "markdown"), add_file("src/b.rs", "rust"),
                                           add_file("notes/c.txt")};
  int line = 0;
  for (const char* name : {"zeta", "Alpha", "alpha", "_x", "beta", "Beta", "alpha", "Alpha", "\xc3\xbc"}) {
    for (std::int64_t file : files) {
      ++line;
      add_symbol(
          file, name,
          {.kind = line % 2 == 0 ? "class" : "function", .start_line = line, .is_export = line % 4 != 0});
    }
  }
  const auto ids = [](const std::vector<models::Symbol>& symbols) {
    std::vector<std::int64_t> out;
    for (const models::Symbol& symbol : symbols) out.push_back(*symbol.id());
    return out;
  };
  struct Case {
    std::string kind;
    std::int64_t limit;
    std::vector<std::string> exclude;
  };
  for (const Case& c : std::vector<Case>{{"", 100, {}},
                                         {"", 7, {}},
                                         {"class", 100, {}},
                                         {"function", 4, {".sql", ".md"}},
                                         {"", 100, {".SQL", ".txt"}},
                                         {"", 9, {"ql"}},
                                         {"", 0, {}}}) {
    const std::vector<std::int64_t> head = ids(repo.first_exported_symbols(c.kind, c.limit, c.exclude));
    EXPECT_EQ(head, ids(repo.get_exported_symbols(c.kind, c.limit, 0, c.exclude).items))
        << c.kind << " " << c.limit << " " << c.exclude.size();
    if (c.limit > 0) {
      EXPECT_FALSE(head.empty()) << c.kind << " " << c.limit;
    }
  }
}

TEST_F(RepositoryTest, ApiEndpointsAreExportedFunctionsAndMethods) {
  std::int64_t file = add_file("src/server.py");
  add_symbol(file, "run", {.kind = "method", .start_line = 12, .is_export = true});
  add_symbol(file, "Server", {.kind = "class", .is_export = true});
  add_symbol(file, "CONFIG", {.kind = "variable", .start_line = 30, .is_export = true});
  add_symbol(file, "helper", {.start_line = 40});
  EXPECT_EQ(repo.get_api_endpoints(), (std::vector<ApiEndpoint>{{"GET", "run", "run", "src/server.py", 12}}));
}

TEST_F(RepositoryTest, SymbolsByPathInLineOrderWithTheirDigest) {
  std::int64_t file = add_file("src/mod.py");
  repo.insert_symbol(models::Symbol(std::nullopt, file, "b_func", "function", "mod.b_func", 20, 25,
                                    std::nullopt, true, std::nullopt, "digest-b"));
  add_symbol(file, "_private", {.start_line = 10, .is_export = true});
  add_symbol(file, "Klass", {.kind = "class", .start_line = 1, .is_export = true});
  add_symbol(file, "internal", {.start_line = 30});

  auto all = repo.get_symbols_by_path("./src\\mod.py");
  EXPECT_EQ(names_of(all), (Names{"Klass", "_private", "b_func", "internal"}));
  EXPECT_EQ(all[2].body_digest(), "digest-b");
  EXPECT_EQ(names_of(repo.get_symbols_by_path("src/mod.py", false)), (Names{"Klass", "b_func"}));
  EXPECT_EQ(names_of(repo.get_symbols_by_path("src/mod.py", true, {"class", "variable"})), Names{"Klass"});
  EXPECT_EQ(repo.get_symbols_by_path("src/mod.py", true, {}).size(), 4u);
  EXPECT_TRUE(repo.get_symbols_by_path("src/none.py").empty());
}

// --- references -----------------------------------------------------------------------------------------

TEST(EdgeKindToUsageType, MapsKindsExactly) {
  test_support::TempDir dir;
  Repository repo(std::make_shared<Database>(dir / "x.db"), dir.path());
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"call", "call"},
      {"calls", "call"},
      {"uses", "call"},
      {"import", "import"},
      {"imports", "import"},
      {"type", "type_annotation"},
      {"type_of", "type_annotation"},
      {"extends", "inheritance"},
      {"implements", "inheritance"},
      {"type_reference", "reference"},
      {"Call", "reference"},
      {"", "reference"},
      {std::nullopt, "reference"},
  };
  for (const auto& [kind, usage] : cases)
    EXPECT_EQ(repo._edge_kind_to_usage_type(kind), usage) << kind.value_or("<none>");
}

class ReferencesTest : public RepositoryTest {
 protected:
  ReferencesTest() {
    std::int64_t home = add_file("lib/target.py");
    target = add_symbol(home, "Target", {.kind = "class", .fqn = "lib.Target"});
  }
  std::int64_t target;
};

TEST_F(ReferencesTest, PagesByPathAndLineWithTheTotal) {
  std::int64_t file = add_file("src/uses.py");
  db->transaction([&](Cursor&) {
    for (int i = 0; i < 30; ++i)
      add_edge(add_symbol(file, "user" + std::to_string(i), {.start_line = i + 1}), target);
  });
  auto [page, total] = repo.get_references("lib.Target", 10, 20);
  EXPECT_EQ(total, 30);
  ASSERT_EQ(page.size(), 10u);
  EXPECT_EQ(page.front().line, 21);
  EXPECT_EQ(page.back().line, 30);
  EXPECT_EQ(page.front(), (Reference{"src/uses.py", 21, "user20",
                                     CallerSymbol{"user20", "function", std::to_string(file) + ":user20:21"},
                                     "call", "legacy", std::nullopt}));
  EXPECT_TRUE(repo.get_references("lib.Target", 10, 40).first.empty());
  EXPECT_TRUE(repo.get_references("lib.Target", 0).first.empty());
  EXPECT_EQ(repo.get_references("lib.Target", std::nullopt, 5).first.size(), 30u);
  EXPECT_EQ(repo.get_references("lib.Target", -1, 5).first.size(), 25u);
  EXPECT_EQ(repo.get_references("lib.Target", 3, -4).first.front().line, 1);
  EXPECT_EQ(repo.get_references("lib.Missing"), (std::pair<std::vector<Reference>, std::int64_t>{{}, 0}));
}

TEST_F(ReferencesTest, EachEdgeIsOneReferenceAndCountsUnderItsUsageType) {
  std::int64_t file = add_file("src/uses.py");
  std::int64_t both = add_symbol(file, "both");
  add_edge(both, target, "call");
  add_edge(both, target, "type");
  add_edge(add_symbol(file, "c2", {.start_line = 5}), target, "call", "ambiguous");
  add_edge(add_symbol(file, "c3", {.start_line = 6}), target, "calls");
  add_edge(add_symbol(file, "u1", {.start_line = 7}), target, "uses", "local");
  add_edge(add_symbol(file, "u2", {.start_line = 8}), target, "uses");
  add_edge(add_symbol(file, "r1", {.start_line = 9}), target, "type_reference");

  auto [references, total] = repo.get_references("lib.Target");
  EXPECT_EQ(total, 7);
  std::multiset<std::string> of_both;
  for (const Reference& ref : references) {
    if (ref.context == "both") of_both.insert(*ref.usage_type);
  }
  EXPECT_EQ(of_both, (std::multiset<std::string>{"call", "type_annotation"}));

  json counts = repo.get_reference_usage_counts("lib.Target");
  EXPECT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts["call"], 5);
  EXPECT_EQ(counts["type_annotation"], 1);
  EXPECT_EQ(counts["reference"], 1);
  EXPECT_EQ(repo.get_reference_usage_counts("lib.Missing"), json::object());
}

// Referring symbols that share a path and a line, and symbols with several edges into the target: the
// page keeps them in the order the statement's sort keeps them, which is the order of the target's index.
TEST_F(ReferencesTest, TiesInPathAndLineKeepTheOrderOfTheStatement) {
  const std::int64_t late = add_file("src/b.py");
  const std::int64_t early = add_file("src/a.py");
  std::vector<std::int64_t> sources;
  for (int i = 0; i < 6; ++i)
    sources.push_back(
        add_symbol(i % 2 == 1 ? late : early, "s" + std::to_string(i), {.start_line = 1 + i / 4}));
  // Edges made in an order that neither the ids nor the names follow.
  const std::vector<std::pair<int, std::string>> edges = {{3, "call"}, {0, "type"}, {5, "import"},
                                                          {1, "call"}, {4, "uses"}, {2, "extends"},
                                                          {0, "call"}, {3, "type"}};
  for (const auto& [source, kind] : edges) add_edge(sources[source], target, kind);

  auto statement = [&](std::int64_t limit, std::int64_t offset) {
    std::vector<Reference> references;
    for (const Row& row : db->fetchall(
             "SELECT f.path, s.start_line, s.name, s.kind, s.fqn, e.kind, e.resolution FROM edges e JOIN "
             "symbols s ON "
             "e.source_id = s.id JOIN files f ON s.file_id = f.id WHERE e.target_id = ? ORDER BY f.path, "
             "s.start_line LIMIT ? OFFSET ?",
             {target, limit, offset})) {
      references.push_back({as_text(row[0]), as_int(row[1]), as_text(row[2]),
                            CallerSymbol{as_text(row[2]), as_text(row[3]), as_text(row[4])},
                            repo._edge_kind_to_usage_type(as_text(row[5])), as_text(row[6]), std::nullopt});
    }
    return references;
  };
  for (const auto& [limit, offset] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{50, 0}, {3, 0}, {3, 2}, {2, 7}}) {
    auto [page, total] = repo.get_references("lib.Target", limit, offset);
    EXPECT_EQ(page, statement(limit, offset)) << limit << " " << offset;
    EXPECT_EQ(total, 8);
  }
}

// Each reference says how its edge was bound, whether the page comes from the tables or from the
// statement that lists every reference.
TEST_F(ReferencesTest, EachReferenceCarriesItsEdgesResolutionAndConfidence) {
  const std::int64_t file = add_file("src/uses.py");
  add_edge(add_symbol(file, "by_model", {.start_line = 1}), target, "call", "model", 0.9);
  add_edge(add_symbol(file, "by_import", {.start_line = 2}), target, "import", "import");
  add_edge(add_symbol(file, "guessed", {.start_line = 3}), target, "type", "ambiguous");
  add_edge(add_symbol(file, "unbound", {.start_line = 4}), target);
  using Bound = std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<double>>>;
  const Bound expected = {{"by_model", "model", 0.9},
                          {"by_import", "import", std::nullopt},
                          {"guessed", "ambiguous", std::nullopt},
                          {"unbound", "legacy", std::nullopt}};
  for (const std::optional<std::int64_t> limit :
       {std::optional<std::int64_t>(10), std::optional<std::int64_t>()}) {
    Bound bound;
    for (const Reference& reference : repo.get_references("lib.Target", limit).first) {
      bound.emplace_back(reference.context, reference.resolution, reference.confidence);
    }
    EXPECT_EQ(bound, expected) << limit.has_value();
  }
}

// What the references list holds in memory follows every write, of this connection or another.
TEST_F(ReferencesTest, FollowEdgesAddedAndFilesDeletedAfterAnEarlierList) {
  const std::int64_t uses = add_file("src/uses.py");
  const std::int64_t first = add_symbol(uses, "first");
  add_edge(first, target);
  EXPECT_EQ(repo.get_references("lib.Target", 10).second, 1);

  const std::int64_t other_file = add_file("src/other.py");
  add_edge(add_symbol(other_file, "second", {.start_line = 4}), target, "import");
  auto [both, total] = repo.get_references("lib.Target", 10);
  EXPECT_EQ(total, 2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].context, "second");

  auto other = open_database_at(dir / "memory/codebase-index/index.db");
  other->execute("UPDATE symbols SET start_line = 9, name = 'renamed' WHERE id = ?", {first});
  other->execute("UPDATE files SET path = 'src/aaa.py' WHERE id = ?", {uses});
  auto [moved, moved_total] = repo.get_references("lib.Target", 10);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0], (Reference{"src/aaa.py", 9, "renamed",
                                 CallerSymbol{"renamed", "function", std::to_string(uses) + ":first:1"},
                                 "call", "legacy", std::nullopt}));
  other->close();

  repo.delete_file(other_file);
  auto [left, left_total] = repo.get_references("lib.Target", 10);
  EXPECT_EQ(left_total, 1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].context, "renamed");
}

// --- callers --------------------------------------------------------------------------------------------

class CallersTest : public RepositoryTest {
 protected:
  CallersTest() {
    src = add_file("src/app.py");
    docs = add_file("docs/notes.md", "markdown");
    target = add_symbol(src, "target", {.start_line = 100});
  }
  std::vector<std::pair<std::string, std::int64_t>> names_and_depths(const Repository::CallerPage& page) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const json& entry : page.items) out.emplace_back(entry["name"], entry["depth"]);
    return out;
  }
  using Depths = std::vector<std::pair<std::string, std::int64_t>>;

  std::int64_t src, docs, target;
};

TEST_F(CallersTest, DirectCallersArePagedAndClampedToTwoHundred) {
  db->transaction([&](Cursor&) {
    for (int i = 0; i < 60; ++i)
      add_edge(add_symbol(src, "c" + std::to_string(i), {.start_line = i + 1}), target);
  });
  auto first = repo.get_callers(target);
  EXPECT_EQ(first.items.size(), 50u);
  EXPECT_EQ(first.total_count, 60);
  EXPECT_TRUE(first.truncated);
  EXPECT_EQ(first.items[0], (json{{"id", first.items[0]["id"]},
                                  {"file_id", src},
                                  {"name", "c0"},
                                  {"kind", "function"},
                                  {"fqn", std::to_string(src) + ":c0:1"},
                                  {"line", 1},
                                  {"file", "src/app.py"},
                                  {"depth", 1},
                                  {"resolution", "legacy"},
                                  {"confidence", nullptr}}));
  auto rest = repo.get_callers(target, 1, 50, 50);
  EXPECT_EQ(rest.items.size(), 10u);
  EXPECT_FALSE(rest.truncated);
  auto beyond = repo.get_callers(target, 1, 50, 100);
  EXPECT_TRUE(beyond.items.empty());
  EXPECT_EQ(beyond.total_count, 60);
  EXPECT_EQ(repo.get_callers(target, 1, 0).items.size(), 1u);
  EXPECT_EQ(repo.get_callers(target, 1, 1000).items.size(), 60u);
  EXPECT_EQ(repo.get_callers(target, 1, 50, -5).items[0]["name"], "c0");
  EXPECT_EQ(repo.get_callers(target + 1000), Repository::CallerPage{});
}

TEST_F(CallersTest, OnlyCallEdgesMakeCallers) {
  add_edge(add_symbol(src, "a"), target, "calls");
  add_edge(add_symbol(src, "b", {.start_line = 5}), target, "uses");
  std::int64_t c = add_symbol(src, "c", {.start_line = 9});
  add_edge(c, target, "call");
  EXPECT_EQ(names_and_depths(repo.get_callers(target)), (Depths{{"c", 1}}));
  EXPECT_EQ(names_and_depths(repo.get_callers(target, 3)), (Depths{{"c", 1}}));
}

TEST_F(CallersTest, ChainsReportTheShortestDepthAndFollowCycles) {
  std::int64_t a = add_symbol(src, "a", {.start_line = 1});
  std::int64_t b = add_symbol(src, "b", {.start_line = 2});
  std::int64_t c = add_symbol(src, "c", {.start_line = 3});
  add_edge(a, target);
  add_edge(b, a);
  add_edge(b, target);  // b also calls directly: depth 1
  add_edge(c, b);
  add_edge(target, c);  // a cycle back through the target itself
  EXPECT_EQ(names_and_depths(repo.get_callers(target, 2)), (Depths{{"a", 1}, {"b", 1}, {"c", 2}}));
  EXPECT_EQ(names_and_depths(repo.get_callers(target, 3)),
            (Depths{{"a", 1}, {"b", 1}, {"c", 2}, {"target", 3}}));
  EXPECT_EQ(repo.get_callers(target, 3).total_count, 4);
}

// Each caller says how the call edge that reached it was bound: its own edge into the target at depth
// 1, and beyond, the strongest of its edges into the level before, whichever was stored first. The
// walk over the tables and the walk by statements (which a damaged row elsewhere falls back to) agree.
TEST_F(CallersTest, EachCallerCarriesTheResolutionOfTheEdgeThatReachedIt) {
  const std::int64_t guessed = add_symbol(src, "guessed", {.start_line = 1});
  const std::int64_t chosen = add_symbol(src, "chosen", {.start_line = 2});
  const std::int64_t outer = add_symbol(src, "outer", {.start_line = 3});
  const std::int64_t loner = add_symbol(src, "loner", {.start_line = 4});
  add_edge(guessed, target, "call", "ambiguous");
  add_edge(chosen, target, "call", "model", 0.8);
  add_edge(outer, guessed, "call", "ambiguous");
  add_edge(outer, chosen, "call", "local");
  add_edge(outer, target, "type", "unique");  // not a call: depth 2 stays
  add_edge(loner, outer, "call", "import");
  using Bound = std::map<std::string, std::tuple<std::int64_t, json, json>>;
  const Bound expected = {{"guessed", {1, "ambiguous", nullptr}},
                          {"chosen", {1, "model", 0.8}},
                          {"outer", {2, "local", nullptr}},
                          {"loner", {3, "import", nullptr}}};
  for (const bool damaged : {false, true}) {
    if (damaged) {
      const std::int64_t broken = add_symbol(src, "broken", {.start_line = 90});
      db->execute("UPDATE symbols SET start_line = 'x' WHERE id = ?", {broken});
    }
    Bound bound;
    for (const json& caller : repo._get_callers_uncached(target, 3, 50, 0).items) {
      bound[caller["name"]] = {caller["depth"], caller["resolution"], caller["confidence"]};
    }
    EXPECT_EQ(bound, expected) << damaged;
    const json first = repo._get_callers_uncached(target, 1, 50, 0).items.at(0);
    EXPECT_EQ(first["name"], "guessed") << damaged;
    EXPECT_EQ(first["resolution"], "ambiguous") << damaged;
  }
}

TEST_F(CallersTest, TwoSymbolCycleListsTheTargetItself) {
  std::int64_t a = target;
  std::int64_t b = add_symbol(src, "b");
  add_edge(b, a);
  add_edge(a, b);
  EXPECT_EQ(names_and_depths(repo.get_callers(a, 3)), (Depths{{"b", 1}, {"target", 2}}));
}

TEST_F(CallersTest, SourceOnlyDropsOtherLanguagesButTheChainGoesThroughThem) {
  std::int64_t in_docs = add_symbol(docs, "snippet");
  std::int64_t far = add_symbol(src, "far", {.start_line = 50});
  add_edge(in_docs, target);
  add_edge(far, in_docs);
  EXPECT_EQ(repo.get_callers(target).total_count, 0);
  EXPECT_EQ(names_and_depths(repo.get_callers(target, 2)), (Depths{{"far", 2}}));
  EXPECT_EQ(repo.get_callers(target, 2).total_count, 1);
  EXPECT_EQ(names_and_depths(repo.get_callers(target, 2, 50, 0, false)),
            (Depths{{"snippet", 1}, {"far", 2}}));
}

TEST_F(CallersTest, DeeperAnswersAreCachedPerArgumentsAndDepthOneIsNot) {
  add_edge(add_symbol(src, "a"), target);
  auto misses = [&] { return repo.get_query_cache_stats()["misses"].get<std::int64_t>(); };
  auto first = repo.get_callers(target, 2);
  {
    StatementCounter statements(*db);
    EXPECT_EQ(repo.get_callers(target, 2), first);
    EXPECT_EQ(statements.count(), 0);
  }
  EXPECT_EQ(misses(), 1);
  repo.get_callers(target, 2, 50, 1);
  repo.get_callers(target, 2, 10);
  repo.get_callers(target, 2, 50, 0, false);
  EXPECT_EQ(misses(), 4);
  repo.get_callers(target, 9);  // clamped to 5
  repo.get_callers(target, 5);  // the same entry
  EXPECT_EQ(misses(), 5);
  repo.get_callers(target, 0);
  repo.get_callers(target, -3);
  EXPECT_EQ(misses(), 5);
  EXPECT_EQ(repo.get_query_cache_stats()["size"], 5);

  // A cached answer stands until the cache is cleared, also when the index changed.
  add_edge(add_symbol(src, "late", {.start_line = 70}), target);
  EXPECT_EQ(repo.get_callers(target, 2).total_count, 1);
  EXPECT_EQ(repo.get_callers(target, 1).total_count, 2);
  repo.clear_query_cache();
  EXPECT_EQ(repo.get_callers(target, 2).total_count, 2);
}

// Callers that share a path and a line, and callers with several call edges into the target, are listed
// as the statement lists them, in the order of the target's index; the count is of distinct callers.
TEST_F(CallersTest, DirectTiesKeepTheOrderOfTheStatement) {
  std::vector<std::int64_t> callers;
  for (int i = 0; i < 5; ++i) callers.push_back(add_symbol(src, "c" + std::to_string(i), {.start_line = 7}));
  for (int i : {4, 1, 3, 1, 0, 2, 4}) add_edge(callers[i], target);
  add_edge(add_symbol(docs, "doc", {.start_line = 7}), target);
  auto statement = [&](std::int64_t limit, std::int64_t offset, bool source_only) {
    std::vector<std::string> names;
    for (const Row& row : db->fetchall("SELECT s.name FROM edges e JOIN symbols s ON e.source_id = s.id JOIN "
                                       "files f ON s.file_id = f.id "
                                       "WHERE e.target_id = ? AND e.kind = 'call'" +
                                           std::string(source_only ? " AND f.language = 'python'" : "") +
                                           " ORDER BY f.path, s.start_line LIMIT ? OFFSET ?",
                                       {target, limit + 1, offset}))
      names.push_back(as_text(row[0]));
    return names;
  };
  for (bool source_only : {true, false}) {
    for (const auto& [limit, offset] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{50, 0}, {3, 0}, {3, 2}, {2, 6}}) {
      const Repository::CallerPage page = repo.get_callers(target, 1, limit, offset, source_only);
      std::vector<std::string> names = statement(limit, offset, source_only);
      EXPECT_EQ(page.truncated, static_cast<std::int64_t>(names.size()) > limit);
      names.resize(std::min<std::size_t>(names.size(), limit));
      std::vector<std::string> listed;
      for (const json& entry : page.items) listed.push_back(entry["name"]);
      EXPECT_EQ(listed, names) << limit << " " << offset << " " << source_only;
      EXPECT_EQ(page.total_count, source_only ? 5 : 6);
    }
  }
}

// What the callers walk holds in memory follows every write, of this connection or another.
TEST_F(CallersTest, FollowEdgesAndSymbolsChangedAfterAnEarlierAnswer) {
  const std::int64_t a = add_symbol(src, "a", {.start_line = 1});
  add_edge(a, target);
  EXPECT_EQ(names_and_depths(repo._get_callers_uncached(target, 3, 50, 0)), (Depths{{"a", 1}}));
  const std::int64_t b = add_symbol(src, "b", {.start_line = 2});
  add_edge(b, a);
  EXPECT_EQ(names_and_depths(repo._get_callers_uncached(target, 3, 50, 0)), (Depths{{"a", 1}, {"b", 2}}));

  auto other = open_database_at(dir / "memory/codebase-index/index.db");
  other->execute("UPDATE edges SET target_id = ? WHERE source_id = ?", {target, b});
  other->close();
  EXPECT_EQ(names_and_depths(repo._get_callers_uncached(target, 3, 50, 0)), (Depths{{"a", 1}, {"b", 1}}));
  EXPECT_EQ(names_and_depths(repo.get_callers(target)), (Depths{{"a", 1}, {"b", 1}}));

  repo.delete_symbols_by_file(src);
  EXPECT_EQ(repo.get_callers(target).total_count, 0);
  EXPECT_EQ(repo._get_callers_uncached(target, 3, 50, 0).total_count, 0);
}

// Ids far apart are looked up without the arrays that dense ids are kept in.
TEST_F(CallersTest, SparseIdsGiveTheSameAnswers) {
  db->execute(
      "INSERT INTO symbols (id, file_id, name, kind, fqn, start_line, end_line) "
      "VALUES (5000000, ?, 'far', 'function', 'pkg.far', 3, 4)",
      {src});
  const std::int64_t near = add_symbol(src, "near", {.start_line = 2});
  add_edge(5000000, target);
  add_edge(near, 5000000);
  EXPECT_EQ(names_and_depths(repo._get_callers_uncached(target, 3, 50, 0)),
            (Depths{{"far", 1}, {"near", 2}}));
  EXPECT_EQ(names_and_depths(repo.get_callers(target)), (Depths{{"far", 1}}));
  auto [references, total] = repo.get_references("pkg.far", 10);
  EXPECT_EQ(total, 1);
  ASSERT_EQ(references.size(), 1u);
  EXPECT_EQ(references[0].context, "near");
  EXPECT_EQ(names_of(repo.search_symbols("%ar%", {}, 20, 0, false).items), (Names{"far", "near", "target"}));
}

TEST_F(CallersTest, ANegativeIdIsLookedUpLikeAnyOther) {
  db->execute(
      "INSERT INTO symbols (id, file_id, name, kind, fqn, start_line, end_line) "
      "VALUES (-1, ?, 'below', 'function', 'pkg.below', 4, 5)",
      {src});
  add_edge(-1, target);
  const std::int64_t above = add_symbol(src, "above", {.start_line = 2});
  add_edge(above, -1);
  EXPECT_EQ(names_and_depths(repo._get_callers_uncached(target, 3, 50, 0)),
            (Depths{{"below", 1}, {"above", 2}}));
  EXPECT_EQ(names_and_depths(repo.get_callers(target)), (Depths{{"below", 1}}));
  EXPECT_EQ(repo.get_references("pkg.below", 10).second, 1);
}

// A damaged row (a value of another type than its column's) fails only the answers that read it, as
// the statements do.
TEST_F(CallersTest, ADamagedRowElsewhereLeavesTheOtherAnswers) {
  const std::int64_t a = add_symbol(src, "a", {.start_line = 1});
  add_edge(a, target);
  const std::int64_t broken = add_symbol(src, "broken", {.start_line = 2});
  db->execute("UPDATE symbols SET start_line = 'x' WHERE id = ?", {broken});
  EXPECT_EQ(names_and_depths(repo.get_callers(target)), (Depths{{"a", 1}}));
  EXPECT_EQ(names_and_depths(repo._get_callers_uncached(target, 3, 50, 0)), (Depths{{"a", 1}}));
  EXPECT_EQ(repo.get_references(std::to_string(src) + ":target:100", 10).second, 1);
  EXPECT_EQ(names_of(repo.search_symbols("%a%", {}, 20, 0, false).items), (Names{"a", "target"}));
  EXPECT_THROW(repo.search_symbols("%broken%", {}, 20, 0, false), utils::TypeError);

  add_edge(broken, target);
  EXPECT_THROW(repo.get_callers(target), utils::TypeError);
}

// Prepared ahead, the tables cost the next search, references and callers no read of their own.
TEST_F(CallersTest, PreparedTablesServeTheNextQueries) {
  add_edge(add_symbol(src, "a", {.start_line = 1}), target);
  repo.prepare_ranked_queries();
  auto statements_of = [&](auto query) {
    StatementCounter statements(*db);
    query();
    return statements.count();
  };
  const int search = statements_of([&] { repo.search_symbols("%a%", {}, 20, 0, false); });
  const int callers = statements_of([&] { repo.get_callers(target); });
  EXPECT_EQ(statements_of([&] { repo.search_symbols("%a%", {}, 20, 0, false); }), search);
  EXPECT_EQ(statements_of([&] { repo.get_callers(target); }), callers);
  // Each: the write stamp (one statement) and the rows of its page; the callers also read how the
  // edges of the page were bound.
  EXPECT_EQ(search, 2);
  EXPECT_EQ(callers, 3);
}

// The fault this guards against: walking every call path instead of every (symbol, depth) made a
// layered graph of width w cost w^depth chain rows. Work is measured in SQLite's virtual-machine
// steps, which do not depend on the machine.
TEST_F(CallersTest, DenseLayersStayBoundedAndKeepTheirAnswer) {
  constexpr int kWidth = 12;
  std::vector<std::int64_t> below{target};
  db->transaction([&](Cursor&) {
    for (int layer = 1; layer <= 5; ++layer) {
      std::vector<std::int64_t> current;
      for (int i = 0; i < kWidth; ++i) {
        current.push_back(add_symbol(src, "l" + std::to_string(layer) + "_" + std::to_string(i),
                                     {.start_line = layer * 1000 + i}));
        for (std::int64_t callee : below) add_edge(current.back(), callee);
      }
      below = current;
    }
  });
  VmStepCounter work(*db);
  auto page = repo._get_callers_uncached(target, 5, 50, 0);
  EXPECT_EQ(page.total_count, 5 * kWidth);
  EXPECT_EQ(page.items.size(), 50u);
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.items.back()["depth"], (50 + kWidth - 1) / kWidth);
  // About 600 edges: the walk visits each a few times; one row per call path would need 12^5.
  EXPECT_LT(work.steps(), 200'000) << work.steps();
}

// --- definitions ----------------------------------------------------------------------------------------

class DefinitionTest : public RepositoryTest {
 protected:
  std::vector<std::pair<std::string, double>> ranked(std::string_view name,
                                                     std::optional<std::string_view> context) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& [symbol, confidence] : repo.find_definition(name, context)) {
      out.emplace_back(*repo.get_file_path_for_symbol(symbol), confidence);
    }
    return out;
  }
  using Ranked = std::vector<std::pair<std::string, double>>;
};

TEST_F(DefinitionTest, ContextFileAndComponentOutweighExport) {
  std::int64_t core = add_component("core");
  std::int64_t web = add_component("web");
  std::int64_t here = add_file("core/here.py", "python", core);
  add_symbol(add_file("web/there.py", "python", web), "parse", {.is_export = true});
  add_symbol(here, "parse");
  EXPECT_EQ(ranked("parse", "core/here.py"),
            (Ranked{{"core/here.py", 0.5 + 0.3 + 0.15}, {"web/there.py", 0.7}}));
  EXPECT_EQ(ranked("parse", std::nullopt), (Ranked{{"web/there.py", 0.7}, {"core/here.py", 0.5}}));
  EXPECT_EQ(ranked("parse", ""), ranked("parse", std::nullopt));
  EXPECT_TRUE(repo.find_definition("nothing").empty());
}

TEST_F(DefinitionTest, EveryBonusCombinationAndTheCap) {
  std::int64_t core = add_component("core");
  std::int64_t ctx = add_file("core/ctx.py", "python", core);
  std::int64_t sibling = add_file("core/sibling.py", "python", core);
  std::int64_t outside = add_file("other/far.py");
  add_symbol(ctx, "f", {.is_export = true});
  add_symbol(sibling, "f", {.is_export = true});
  add_symbol(sibling, "f", {.start_line = 20});
  add_symbol(outside, "f", {.is_export = true});
  add_symbol(outside, "f", {.start_line = 30});
  EXPECT_EQ(ranked("f", "core/ctx.py"), (Ranked{{"core/ctx.py", 1.0},
                                                {"core/sibling.py", 0.5 + 0.2 + 0.15},
                                                {"other/far.py", 0.7},
                                                {"core/sibling.py", 0.65},
                                                {"other/far.py", 0.5}}));
}

// The fault this guards against: reading each candidate's file to compare its component, which made the
// statements grow with the number of files that define the name.
TEST_F(DefinitionTest, ComponentsOfManyCandidateFilesCostNoFurtherStatements) {
  std::int64_t core = add_component("core");
  std::int64_t web = add_component("web");
  db->transaction([&](Cursor&) {
    add_symbol(add_file("core/ctx.py", "python", core), "lone");
    for (int i = 0; i < 1000; ++i) {
      const std::string name = "core/m" + std::to_string(i) + ".py";
      add_symbol(add_file(name, "python", i % 2 == 0 ? core : web), "many");
    }
  });
  auto statements_for = [&](std::string_view name) {
    StatementCounter statements(*db);
    std::size_t in_component = 0;
    for (const auto& [symbol, confidence] : repo.find_definition(name, "core/ctx.py")) {
      in_component += confidence == 0.65 ? 1 : 0;
    }
    EXPECT_EQ(in_component, name == "many" ? 500u : 0u);
    return statements.count();
  };
  EXPECT_EQ(statements_for("many"), statements_for("lone"));
}

TEST_F(DefinitionTest, ABackslashContextEarnsTheComponentButNotTheSameFileBonus) {
  std::int64_t core = add_component("core");
  add_symbol(add_file("core/a.py", "python", core), "g");
  EXPECT_EQ(ranked("g", "core\\a.py"), (Ranked{{"core/a.py", 0.65}}));
  EXPECT_EQ(ranked("g", "core/unknown.py"), (Ranked{{"core/a.py", 0.5}}));
}

}  // namespace
}  // namespace halvet_mordane::storage
