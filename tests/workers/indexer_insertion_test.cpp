// Storing parsed files: one transaction per file, symbols and their name map, files whose qualified
// names collide, and batches that isolate a failing file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "halvet_mordane/workers/indexer/batching.h"
#include "support/indexed_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "workers/indexer_test_support.h"

namespace halvet_mordane::workers::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The helpers split the work in two: `parse` stops before the store, so a test can alter the
// result and then choose the insert method, while `index_content` goes the whole way.
class InsertionTest : public IndexerTest {
 protected:
  // The file is written first because the parser is given a path and not the text. No row exists
  // for the file until the result is passed to an insert method.
  ParsedFileResult parse(const std::string& relative, std::string_view content) {
    write(relative, content);
    return indexer->_parse_file_only(root / relative);
  }

  bool index_content(const std::string& relative, std::string_view content) {
    write(relative, content);
    return index(relative);
  }

  // A parsed result whose two symbols share one qualified name: the store refuses it.
  ParsedFileResult refused(const std::string& relative) {
    // The result comes from a real parse, so its path, language and content hash are valid and the
    // symbols set below are the one reason to refuse it.
    ParsedFileResult result = parse(relative, "def x():\n    return 1\n");
    // The names x and y differ on purpose: the clash lies in the qualified name dup.x alone, which
    // breaks a UNIQUE constraint at the second symbol.
    result.parse_result->symbols = {models::Symbol(std::nullopt, 0, "x", "function", "dup.x", 1, 2),
                                    models::Symbol(std::nullopt, 0, "y", "function", "dup.x", 3, 4)};
    return result;
  }
};

TEST_F(InsertionTest, NewFileWithEdgesAtOnce) {
  ParsedFileResult parsed = parse("m.py", "def a():\n    b()\n\ndef b():\n    return 1\n");
  // Without a second argument the edges are made in the same call, so nothing is left for the
  // caller and `edge_info` stays empty.
  InsertResult result = indexer->_insert_parsed_result_sync(parsed);
  EXPECT_EQ(result.files_processed, 1);
  EXPECT_EQ(result.files_added, 1);
  EXPECT_EQ(result.symbols_added, 2);
  EXPECT_EQ(result.edges_added, 1);
  EXPECT_FALSE(result.edge_info);
  EXPECT_FALSE(result.error);
  EXPECT_THAT(edges(), ElementsAre(EdgeRow{"a", "b", "m.py", "call", "local"}));
  // The statistics belong to the caller.
  EXPECT_EQ(indexer->stats.files_processed, 0);
}

TEST_F(InsertionTest, DeferredEdgesComeBackAsEdgeCreationInfo) {
  ParsedFileResult parsed = parse("m.py", "def a():\n    b()\n\ndef b():\n    return 1\n");
  // Passing false puts the edges off: the symbols are stored, and the references come back with
  // the ids needed to bind them later.
  InsertResult result = indexer->_insert_parsed_result_sync(parsed, false);
  ASSERT_TRUE(result.edge_info);
  EXPECT_EQ(result.edges_added, 0);
  // Neither count can be negative, so a sum of zero shows that both tables are empty.
  EXPECT_EQ(count("edges") + count("pending_references"), 0);
  EXPECT_EQ(result.edge_info->references, parsed.parse_result->references);
  // The map leads from the plain name to the row id, here from b to the id of m.b, so edges can be
  // planned without asking the store for the file's own symbols.
  EXPECT_EQ(result.edge_info->inserted_symbols.get("b"), repo.get_symbol_by_fqn("m.b")->id());
}

TEST_F(InsertionTest, UnchangedFileTouchesNothing) {
  ParsedFileResult parsed = parse("m.py", "def a():\n    nowhere()\n");
  // Nothing defines `nowhere`, so this first insert leaves a pending reference, which the second
  // insert must neither drop nor double.
  indexer->_insert_parsed_result_sync(parsed);
  const auto pending_before = pending();
  // The same parse has the same content hash, so the file counts as processed but not as added or
  // updated. Even with edges put off there is no `edge_info`, as there is nothing to plan again.
  InsertResult again = indexer->_insert_parsed_result_sync(parsed, false);
  EXPECT_EQ(again.files_processed, 1);
  EXPECT_EQ(again.files_added + again.files_updated + again.symbols_added + again.edges_added, 0);
  EXPECT_FALSE(again.edge_info);
  EXPECT_EQ(pending(), pending_before);
}

TEST_F(InsertionTest, EmptyModuleStoresOneFileSymbol) {
  ParsedFileResult parsed = parse("pkg/empty.py", "");
  InsertResult result = indexer->_insert_parsed_result_sync(parsed, false);
  EXPECT_EQ(result.symbols_added, 1);
  ASSERT_EQ(result.edge_info->inserted_symbols.size(), 1u);
  // A file without definitions is still given a symbol, so references have a row to belong to. Its
  // name is the last part of the path, empty.py, while its qualified name is the whole path.
  const std::int64_t id = *result.edge_info->inserted_symbols.get("empty.py");
  auto symbol = repo.get_symbol_by_id(id);
  EXPECT_EQ(symbol->kind(), "file");
  EXPECT_EQ(symbol->fqn(), "pkg/empty.py");
  EXPECT_EQ(symbol->start_line(), 1);
  EXPECT_EQ(symbol->end_line(), 1);
  EXPECT_TRUE(symbol->is_export());
}

TEST_F(InsertionTest, LaterSymbolOfTheSameNameWinsTheNameMap) {
  ParsedFileResult parsed = parse("shapes.py",
                                  "class A:\n    def area(self):\n        return 1\n\n"
                                  "class B:\n    def area(self):\n        return 2\n");
  InsertResult result = indexer->_insert_parsed_result_sync(parsed, false);
  // The four are A, A.area, B and B.area. Two share the name area, so the map, keyed by name, ends
  // with the id of the later one.
  EXPECT_EQ(result.symbols_added, 4);
  EXPECT_EQ(result.edge_info->inserted_symbols.get("area"), repo.get_symbol_by_fqn("shapes.B.area")->id());
  // The first position of a name stays where it was first set.
  EXPECT_EQ(result.edge_info->inserted_symbols.entries()[1].first, "area");
}

// Pairs of files that derive the same qualified name `fqn` for their one definition `name`, the
// first's path sorting before the second's.
struct CollidingFiles {
  std::string first, second, name, fqn;
};

const std::vector<CollidingFiles>& colliding_files() {
  // The order within a pair is plain byte order: "." comes before "/", so a.b/c.py precedes
  // a/b/c.py; foo.py is a prefix of foo.pyi; and "j" comes before "t" in x.js and x.ts.
  static const std::vector<CollidingFiles> pairs = {
      {"a.b/c.py", "a/b/c.py", "f", "a.b.c.f"},
      {"foo.py", "foo.pyi", "g", "foo.g"},
      {"x.js", "x.ts", "h", "x.h"},
  };
  return pairs;
}

TEST_F(InsertionTest, FilesWithCollidingQualifiedNamesAreBothIndexed) {
  const std::vector<CollidingFiles>& cases = colliding_files();
  for (const CollidingFiles& c : cases) {
    // Both endings are needed, since foo.pyi does not end with "py". The pair x.js and x.ts falls
    // through to the `export function` form.
    const std::string body = c.second.ends_with("py") || c.second.ends_with("pyi")
                                 ? "def " + c.name + "():\n    return 1\n"
                                 : "export function " + c.name + "() { return 1; }\n";
    ASSERT_TRUE(index_content(c.first, body)) << c.first;
    ASSERT_TRUE(index_content(c.second, body)) << c.second;
    // The first path sorts first and was also stored first, so it keeps the plain name when the
    // second file arrives.
    EXPECT_EQ(repo.get_symbol_by_fqn(c.fqn)->file_id(), *file_id(c.first));
    auto second = repo.get_symbol_by_fqn(c.fqn + "@" + c.second);
    ASSERT_TRUE(second) << c.second;
    EXPECT_EQ(second->file_id(), *file_id(c.second));
    // The path is added to the qualified name alone. The symbol's own name stays as written, so a
    // lookup by name still matches it.
    EXPECT_EQ(second->name(), c.name);
  }
  EXPECT_EQ(indexer->stats.errors, 0);
  EXPECT_THAT(error_lines(), IsEmpty());

  // Re-indexing gives the same names again.
  write("a/b/c.py", "def f():\n    return 2\n");
  // The new body returns 2 instead of 1, so the content hash differs and the file is stored again
  // instead of being skipped as unchanged.
  ASSERT_TRUE(index("a/b/c.py"));
  EXPECT_TRUE(repo.get_symbol_by_fqn("a.b.c.f@a/b/c.py"));
}

// A file that sorts before the holder of its names arrives later (added in a delta pass): it takes
// the plain names, and the holder's symbols take their own path. They keep their ids, and with them
// their edges.
TEST_F(InsertionTest, EarlierPathArrivingLaterTakesThePlainName) {
  const std::vector<CollidingFiles>& cases = colliding_files();
  for (const CollidingFiles& c : cases) {
    const bool python = c.first.ends_with(".py");
    const std::string body =
        python ? "def " + c.name + "():\n    return 1\n" : "export function " + c.name + "() { return 1; }\n";
    // The caller sits in the holder's own file, so an edge into the holder's symbol exists before
    // the other file arrives and can be checked afterwards.
    const std::string caller = python ? "def use_" + c.name + "():\n    " + c.name + "()\n"
                                      : "export function use_" + c.name + "() { " + c.name + "(); }\n";
    ASSERT_TRUE(index_content(c.second, body + caller)) << c.second;
    // The id is read while the holder still has the plain name. After the next insert the same
    // lookup returns the other file's symbol.
    const std::int64_t holder_id = *repo.get_symbol_by_fqn(c.fqn)->id();
    ASSERT_TRUE(index_content(c.first, body)) << c.first;

    EXPECT_EQ(repo.get_symbol_by_fqn(c.fqn)->file_id(), *file_id(c.first));
    auto moved = repo.get_symbol_by_fqn(c.fqn + "@" + c.second);
    ASSERT_TRUE(moved) << c.second;
    // The holder's row is renamed in place. A delete followed by a new insert would show here as
    // another id, and the edge checked below hangs on that id.
    EXPECT_EQ(moved->id(), holder_id);
    EXPECT_EQ(moved->file_id(), *file_id(c.second));
    EXPECT_THAT(edges_from("use_" + c.name),
                ElementsAre(EdgeRow{"use_" + c.name, c.name, c.second, "call", "local"}));
  }
  EXPECT_THAT(error_lines(), IsEmpty());
}

// The qualified names of every symbol, with their file: (path, fqn), sorted.
std::vector<std::pair<std::string, std::string>> qualified_names(storage::Repository& repo) {
  std::vector<std::pair<std::string, std::string>> names;
  // Sorting by path and name, with no ids in the rows, lets two indexes be compared although their
  // rows were stored in different orders.
  for (const storage::Row& row : testing_database(repo).fetchall(
           "SELECT f.path, s.fqn FROM symbols s JOIN files f ON s.file_id = f.id ORDER BY 1, 2")) {
    names.emplace_back(storage::as_text(row[0]), storage::as_text(row[1]));
  }
  return names;
}

// A rebuild stores files in the order their parses finish. Same-stem files of one directory derive
// the same qualified names, and which of them keeps the plain one must not follow that order.
TEST(RebuildNames, SameStemFilesGetTheSameNamesWhateverOrderTheyAreStored) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"conf/config.json", "{\"port\": 80, \"host\": \"a\"}\n"},
      {"conf/config.toml", "port = 80\nhost = \"a\"\n"},
      {"conf/config.py", "def host():\n    return \"a\"\n"},
      {"web/x.js", "export function render() { return 1; }\n"},
      {"web/x.ts", "export function render(): number { return 2; }\n"},
      {"lib/foo.py", "def run():\n    return 1\n"},
      {"lib/foo.pyi", "def run() -> int: ...\n"},
  };
  std::vector<std::string> paths;
  for (const auto& [path, content] : files) paths.push_back(path);
  const std::vector<std::string> reversed(paths.rbegin(), paths.rend());

  // One parser: files finish, and are stored, in the order they are handed over.
  const test_support::ScopedEnv one_parser(std::string(kParseWorkersEnv), "1");
  std::vector<std::vector<std::pair<std::string, std::string>>> names;
  // `as_const` gives both pointers the same type. `reversed` is const and `paths` is not, and a
  // braced list of mixed pointer types would not compile here.
  for (const std::vector<std::string>* order : {&std::as_const(paths), &reversed}) {
    // Each order gets a repository of its own, so names settled in the first round cannot carry
    // over into the second. The files are written alike both times; the indexing order alone
    // differs.
    test_support::IndexedRepo indexed;
    for (const auto& [path, content] : files) indexed.write(path, content);
    indexed.index_in_order(*order);
    names.push_back(qualified_names(indexed.repo()));
  }
  EXPECT_EQ(names[0], names[1]);
  using Name = std::pair<std::string, std::string>;
  // The path that sorts first keeps the plain name: "config.json" < "config.py" < "config.toml".
  EXPECT_THAT(names[0],
              ::testing::IsSupersetOf(
                  {Name{"web/x.js", "web.x.render"}, Name{"web/x.ts", "web.x.render@web/x.ts"},
                   Name{"lib/foo.py", "lib.foo.run"}, Name{"lib/foo.pyi", "lib.foo.run@lib/foo.pyi"}}));
  std::map<std::string, std::vector<std::string>> host_names;
  for (const auto& [path, fqn] : names[0]) {
    // The prefix matches the plain name as well as the one with a path added, so a file that ended
    // up with both would show two entries and fail the checks below.
    if (fqn.starts_with("conf.config.host")) host_names[path].push_back(fqn);
  }
  // The size is asserted first because `operator[]` on a map adds an empty entry for a missing
  // path, which would hide which files were really found.
  ASSERT_EQ(host_names.size(), 3u) << ::testing::PrintToString(names[0]);
  EXPECT_EQ(host_names["conf/config.json"], (std::vector<std::string>{"conf.config.host"}));
  EXPECT_EQ(host_names["conf/config.py"], (std::vector<std::string>{"conf.config.host@conf/config.py"}));
  EXPECT_EQ(host_names["conf/config.toml"], (std::vector<std::string>{"conf.config.host@conf/config.toml"}));
}

// The stored names are looked up in lists of a bounded length: a file with more names than one list
// holds must still find every collision, the last ones included.
TEST_F(InsertionTest, CollisionsAreFoundInFilesWithMoreNamesThanOneLookupHolds) {
  std::string body;
  for (int i = 0; i < 700; ++i)
    body += "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n";
  ASSERT_TRUE(index_content("m.py", body));
  ASSERT_TRUE(index_content("m.pyi", body));
  // The first, the last and three neighbours around 512 are looked up one by one, where a slip
  // between two lookups would show. The count below covers the rest.
  for (int i : {0, 511, 512, 513, 699}) {
    auto second = repo.get_symbol_by_fqn("m.f" + std::to_string(i) + "@m.pyi");
    ASSERT_TRUE(second) << i;
    EXPECT_EQ(second->file_id(), *file_id("m.pyi"));
  }
  // All 700 must carry the added path. The names stored for m.py do not end in @m.pyi, so the
  // pattern leaves them out.
  EXPECT_EQ(testing_database(repo)._count("SELECT COUNT(*) FROM symbols WHERE fqn LIKE 'm.f%@m.pyi'"), 700);
}

TEST_F(InsertionTest, BatchIsolatesTheFailingFile) {
  std::vector<ParsedFileResult> batch = {parse("one.py", "def one():\n    return 1\n"), refused("two.py"),
                                         parse("three.py", "def three():\n    return 3\n")};
  ParsedFileResult unparsed = parse("four.py", "def four():\n    pass\n");
  // These three fields together make the result look like a failed parse: no success, no parsed
  // content and an error text.
  unparsed.success = false;
  unparsed.parse_result.reset();
  unparsed.error = "parse_error: broken";
  batch.push_back(unparsed);

  BatchInsertResult result = indexer->_insert_batch_with_isolation(batch);
  // All four files count as processed: two are added, one is refused by the store, and the one
  // that never parsed is in neither of those counts.
  EXPECT_EQ(result.files_processed, 4);
  EXPECT_EQ(result.files_added, 2);
  EXPECT_EQ(result.files_failed, 1);
  EXPECT_EQ(result.symbols_added, 2);
  ASSERT_THAT(result.failed_files, SizeIs(1));
  EXPECT_EQ(result.failed_files[0].first, "two.py");
  EXPECT_THAT(result.failed_files[0].second, StartsWith("Integrity error: UNIQUE constraint failed"));
  // A batch puts edges off, and only the two stored files hand back references. An entry for the
  // refused file would hold ids of rows that were rolled back.
  EXPECT_THAT(result.edge_infos, SizeIs(2));
  EXPECT_EQ(result.inserted_names, (std::set<std::string>{"one", "three"}));

  EXPECT_TRUE(file_id("one.py"));
  // The refused file sits between two good ones, so this shows that its rollback undoes neither
  // the file stored before it nor the one after.
  EXPECT_FALSE(file_id("two.py"));  // rolled back whole
  EXPECT_TRUE(file_id("three.py"));
  // The file that never parsed adds no line here; the one record belongs to the refused file.
  ASSERT_THAT(error_lines(), SizeIs(1));
  auto record = nlohmann::json::parse(error_lines()[0]);
  EXPECT_EQ(record["file"], "two.py");
  EXPECT_EQ(record["type"], "db_integrity_error");
  EXPECT_EQ(record["details"], (nlohmann::json{{"language", "python"}}));

  // The failing file is the one index error, until a later batch stores it.
  EXPECT_EQ(count("index_errors"), 1);
  EXPECT_EQ(testing_database(repo)._count(
                "SELECT COUNT(*) FROM index_errors WHERE file_path = 'two.py' AND "
                "error_type = 'db_integrity_error' AND message LIKE 'Integrity error: %'"),
            1);
  // The same path now parses to a single valid symbol. Storing it clears the error row, so the
  // table lists files that still fail and not past failures.
  indexer->_insert_batch_with_isolation({parse("two.py", "def two():\n    return 2\n")});
  EXPECT_TRUE(file_id("two.py"));
  EXPECT_EQ(count("index_errors"), 0);
}

TEST_F(InsertionTest, FailureOfAChangedFileKeepsItsEarlierRows) {
  ParsedFileResult good = parse("two.py", "def x():\n    return 1\n");
  indexer->_insert_parsed_result_sync(good);
  const auto before = repo.get_symbols_by_file(*file_id("two.py"));
  ParsedFileResult bad = refused("two.py");
  // `refused` writes the same text that `good` was parsed from, so the hashes would match and the
  // file would be skipped as unchanged before its symbols were tried. Another 64-character hash
  // makes it count as changed.
  bad.content_hash = std::string(64, 'b');
  // The safe variant reports the failure in the result instead of letting it escape as an
  // exception.
  InsertResult result = indexer->_insert_parsed_result_sync_safe(bad);
  EXPECT_THAT(*result.error, StartsWith("Integrity error: "));
  EXPECT_EQ(repo.get_symbols_by_file(*file_id("two.py")), before);
  // The earlier hash must stay along with the earlier rows. If the new one were kept, a later run
  // would take the file for unchanged and never store its new content.
  EXPECT_EQ(repo.get_file_by_path("two.py")->content_hash(), good.content_hash);
}

TEST_F(InsertionTest, FailuresAreClassified) {
  ParsedFileResult invalid = parse("bad.py", "def x():\n    return 1\n");
  // The hash has five characters, which the error text reports as "got 5". The model refuses it,
  // so the failure is neither an integrity nor an operational error of the database.
  invalid.content_hash = "short";
  InsertResult unexpected = indexer->_insert_parsed_result_sync_safe(invalid);
  EXPECT_EQ(*unexpected.error, "Unexpected error: content_hash must be 64 characters (SHA256 hex), got 5");
  EXPECT_EQ(unexpected.error_type, "db_unexpected_error");
  EXPECT_EQ(unexpected.file_path, "bad.py");
  // A failed file still counts as processed, so the totals add up to the number of files handed
  // in.
  EXPECT_EQ(unexpected.files_processed, 1);

  // A missing table is an operational failure of the database.
  testing_database(repo).execute("ALTER TABLE files RENAME TO files_gone");
  InsertResult operational = indexer->_insert_parsed_result_sync_safe(parse("ok.py", "x = 1\n"));
  EXPECT_THAT(*operational.error, StartsWith("Operational error: "));
  EXPECT_EQ(operational.error_type, "db_operational_error");
  testing_database(repo).execute("ALTER TABLE files_gone RENAME TO files");

  // The caller records the index error, once its own savepoint has rolled back.
  EXPECT_EQ(count("index_errors"), 0);
  const auto lines = error_lines();
  // The lines are in the order the failures happened, and the size is asserted before they are
  // indexed.
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_EQ(nlohmann::json::parse(lines[0])["type"], "db_unexpected_error");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["type"], "db_operational_error");
}

TEST_F(InsertionTest, UnsuccessfulResultStoresNothing) {
  ParsedFileResult parsed = parse("m.py", "def a():\n    return 1\n");
  // The parsed content is left in place, so the flag alone decides that nothing is stored.
  parsed.success = false;
  InsertResult result = indexer->_insert_parsed_result_sync(parsed);
  // Called directly, the insert does not count such a file, while the batch above includes its
  // unparsed file in the four processed.
  EXPECT_EQ(result.files_processed, 0);
  EXPECT_EQ(count("files"), 0);
}

TEST_F(InsertionTest, BatchControllerIsMadeOnce) {
  // The capture has to begin before the first call, since that is when the message is logged.
  test_support::LogCapture log("halvet_mordane.workers.indexer");
  BatchSizeController& first = indexer->_init_batch_controller(50);
  EXPECT_EQ(first.current_batch_size, 5);
  // The size is changed by hand so that a controller built again by the second call would show,
  // even at the same address.
  first.current_batch_size = 17;
  // The controller already exists, so the much larger file count has no effect on it and the size
  // of 17 stands.
  BatchSizeController& second = indexer->_init_batch_controller(20000);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.current_batch_size, 17);
  EXPECT_EQ(log.count("Initialized batch controller: initial_size=5, repo_files=50"), 1);
}

TEST_F(InsertionTest, ComponentIsLookedUpForNewFilesOnly) {
  const std::int64_t api =
      repo.insert_component(models::Component(std::nullopt, "api", "presentation", "api/**"));
  InsertResult result =
      indexer->_insert_parsed_result_sync(parse("api/routes.py", "def r():\n    return 1\n"));
  EXPECT_EQ(result.files_added, 1);
  EXPECT_EQ(repo.get_file_by_path("api/routes.py")->component_id(), api);
}

}  // namespace
}  // namespace halvet_mordane::workers::testing
