// Documentation page rows: upsert in place, the page dictionary, ordering, build cache decoding, and
// the citation anchors kept with a row.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/storage/repository/wiki_store.h"
#include "storage/repository_fixture.h"

namespace halvet_mordane::storage {
namespace {

using testing::RepositoryTest;
using json = nlohmann::ordered_json;

// Gives the tests a way beneath the repository: the helpers read and write wiki_pages and
// wiki_chunks with plain SQL, so a test can compare what is stored with what the page dictionary
// returns.
class PagesTest : public RepositoryTest {
 protected:
  // Returns the stored text of one column, with SQL NULL turned into JSON null so that callers can
  // compare with nullptr. The name is spliced into the statement because a column name cannot be
  // bound, and the id must belong to an existing row.
  json column(const std::string& name, std::int64_t id) {
    // The columns are NOT NULL, so a NULL reaches the conversion only from another writer's row.
    auto row = db->fetchone("SELECT " + name + " FROM wiki_pages WHERE id = ?", {id});
    const Value& value = (*row)[0];
    if (is_null(value)) return nullptr;
    return as_text(value);
  }
  // Writes past upsert_wiki_page, so a row can hold what the tests need to see read back: an empty
  // string, cut-off JSON or a blob. The value is bound rather than spliced, so it keeps its type
  // up to the column's affinity.
  void set_column(const std::string& name, std::int64_t id, const Value& value) {
    db->execute("UPDATE wiki_pages SET " + name + " = ? WHERE id = ?", {value, id});
  }
  // Ties a chunk to the page through page_fk. The result is the number of chunks in the whole
  // table, not the id of the new one.
  std::int64_t add_chunk(std::int64_t page) {
    db->execute(
        "INSERT INTO wiki_chunks (page_fk, branch, content, embedding, model_name) VALUES (?, 'main', 'c', "
        "?, 'm')",
        {page, Blob{std::string(4, '\0')}});
    return count_rows("wiki_chunks");
  }
};

TEST_F(PagesTest, UpsertKeepsTheRowIdAndChunksAndReplacesEveryOtherColumn) {
  // The optional fields given here differ from their defaults, so a value carried over by the
  // second upsert would show.
  std::int64_t id = repo.upsert_wiki_page("main", "intro", "Intro",
                                          {.description = "d",
                                           .importance = "high",
                                           .source_files = std::vector<std::string>{"a.py"},
                                           .model = "m1",
                                           .status = "stale",
                                           .build_cache = "{\"k\": 1}"});
  ASSERT_GT(id, 0);
  // The chunk refers to the page by id. If the second upsert swapped the row for a new one, that
  // would show in the returned id or in the chunk count.
  add_chunk(id);
  // The timestamp has a resolution of one second, so two upserts in a row could store the same
  // text. Backdating the row makes the strict comparison at the end hold however fast the test
  // runs; text in this format sorts in time order.
  db->execute("UPDATE wiki_pages SET generated_at = '2000-01-01 00:00:00' WHERE id = ?", {id});

  EXPECT_EQ(repo.upsert_wiki_page("main", "intro", "Intro 2"), id);
  EXPECT_EQ(count_rows("wiki_chunks"), 1);
  json page = *repo.get_wiki_page("main", "intro");
  EXPECT_EQ(page["title"], "Intro 2");
  // Nothing is merged with the earlier row: left-out fields take their defaults.
  EXPECT_EQ(page["description"], "");
  EXPECT_EQ(page["importance"], "medium");
  EXPECT_EQ(page["source_files"], json::array());
  EXPECT_EQ(page["model"], nullptr);
  EXPECT_EQ(page["status"], "built");
  EXPECT_EQ(page["build_cache"], nullptr);
  EXPECT_GT(page["generated_at"].get<std::string>(), "2000-01-01 00:00:00");
}

TEST_F(PagesTest, DefaultsAndTheTwentyKeysOfThePageDictionary) {
  std::int64_t id = repo.upsert_wiki_page("main", "p", "T");
  // Read from the table rather than the dictionary: the list and map columns default to the JSON
  // text of an empty value and the plain text columns to an empty string, while the last three are
  // really NULL.
  EXPECT_EQ(column("source_files", id), "[]");
  EXPECT_EQ(column("source_hashes", id), "{}");
  EXPECT_EQ(column("description", id), "");
  EXPECT_EQ(column("summary", id), "");
  EXPECT_EQ(column("parent_section", id), nullptr);
  EXPECT_EQ(column("content_hash", id), nullptr);
  EXPECT_EQ(column("build_cache", id), nullptr);

  json page = *repo.get_wiki_page("main", "p");
  std::vector<std::string> keys;
  for (const auto& item : page.items()) keys.push_back(item.key());
  // The keys are compared as a sequence. The json alias is ordered_json, which keeps insertion
  // order, so moving a key fails here just as adding or dropping one does.
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "branch",
                                            "page_id",
                                            "title",
                                            "description",
                                            "importance",
                                            "level",
                                            "parent_section",
                                            "rel_path",
                                            "source_files",
                                            "source_hashes",
                                            "symbols",
                                            "related_pages",
                                            "citations",
                                            "content_hash",
                                            "model",
                                            "status",
                                            "summary",
                                            "generated_at",
                                            "build_cache"}));
  EXPECT_EQ(page["id"], id);
  EXPECT_EQ(page["level"], "module");
  EXPECT_EQ(page["source_hashes"], json::object());
  // Nineteen characters are a date of 10, a space and a time of 8, as in 2000-01-01 00:00:00, with
  // no fraction or zone suffix.
  EXPECT_EQ(page["generated_at"].get<std::string>().size(), 19u);
}

TEST_F(PagesTest, JsonColumnsArePythonStyleWithAsciiEscapes) {
  // The file name holds a two-byte UTF-8 character, and the hashes are given with z before a, so
  // that sorting the keys would be noticed.
  std::int64_t id = repo.upsert_wiki_page(
      "main", "p", "T",
      {.source_files = std::vector<std::string>{"caf\xc3\xa9.py", "b.py"},
       .source_hashes = std::vector<std::pair<std::string, std::string>>{{"z", "1"}, {"a", "2"}},
       .citations = std::vector<json>{json{{"path", "a.py"}, {"line", 3}}}});
  EXPECT_EQ(column("source_files", id), "[\"caf\\u00e9.py\", \"b.py\"]");
  EXPECT_EQ(column("source_hashes", id), "{\"z\": \"1\", \"a\": \"2\"}");
  EXPECT_EQ(column("citations", id), "[{\"path\": \"a.py\", \"line\": 3}]");
  json page = *repo.get_wiki_page("main", "p");
  EXPECT_EQ(page["source_files"][0], "caf\xc3\xa9.py");
  // dump() without arguments writes no spaces, so this text differs from the stored one; what it
  // shows is that z still comes before a after reading.
  EXPECT_EQ(page["source_hashes"].dump(), "{\"z\":\"1\",\"a\":\"2\"}");
  EXPECT_EQ(page["citations"][0]["line"], 3);
}

TEST_F(PagesTest, NullOrEmptyListColumnsReadAsEmptyAndMalformedJsonFails) {
  std::int64_t id = repo.upsert_wiki_page("main", "p", "T");
  // An empty string is not valid JSON, yet it reads as an empty list instead of failing like the
  // cut-off text further down.
  set_column("symbols", id, std::string());
  EXPECT_EQ((*repo.get_wiki_page("main", "p"))["symbols"], json::array());
  // The columns are NOT NULL, so a NULL reaches the conversion only from another writer's row.
  auto row =
      db->fetchone("SELECT " + std::string(_WIKI_PAGE_COLUMNS) + " FROM wiki_pages WHERE id = ?", {id});
  std::vector<Value> values = row->values();
  // Positions 9 and 10, counted from zero, are source_files and source_hashes in the order of
  // _WIKI_PAGE_COLUMNS. A column added ahead of them shifts both numbers.
  values[9] = kNull;
  values[10] = kNull;
  // The altered row goes straight to the conversion, since the table would refuse the NULLs. The
  // missing list becomes an empty array and the missing map an empty object.
  json page = _row_to_wiki_page(Row(std::make_shared<const std::vector<std::string>>(row->keys()), values));
  EXPECT_EQ(page["source_files"], json::array());
  EXPECT_EQ(page["source_hashes"], json::object());

  // Text that is present but does not parse is an error for this column, unlike build_cache, which
  // falls back to null.
  set_column("related_pages", id, std::string("[1,"));
  EXPECT_THROW(repo.get_wiki_page("main", "p"), std::invalid_argument);
  // One bad row fails the listing of its whole branch; it is not skipped.
  EXPECT_THROW(repo.get_wiki_pages("main"), std::invalid_argument);
}

TEST_F(PagesTest, BuildCacheDegradesToAbsentWithTheRightWarning) {
  // One stored value with the page's expected build_cache and the expected log message; an empty
  // warning means that nothing may be logged.
  struct Case {
    Value stored;
    json expected;
    std::string warning;
  };
  const std::string malformed = "wiki_pages.build_cache is malformed JSON; ignoring (will full-rebuild)";
  // Only a JSON object comes back as a value. An empty object stays an object, distinct from null,
  // while empty text and NULL count as absent without a warning. A blob is reported as malformed
  // even when its bytes spell an object.
  std::vector<Case> cases{
      {std::string("{\"a\": [1]}"), json{{"a", {1}}}, ""},
      {std::string("{}"), json::object(), ""},
      {std::string(""), nullptr, ""},
      {kNull, nullptr, ""},
      {std::string("{\"a\": "), nullptr, malformed},
      {Blob{"{}"}, nullptr, malformed},
      // TEXT affinity stores the number as its text.
      {std::int64_t{5}, nullptr, "wiki_pages.build_cache is not a JSON object (got int); ignoring"},
      {std::string("[1, 2]"), nullptr, "wiki_pages.build_cache is not a JSON object (got list); ignoring"},
      {std::string("\"x\""), nullptr, "wiki_pages.build_cache is not a JSON object (got str); ignoring"},
      {std::string("null"), nullptr, "wiki_pages.build_cache is not a JSON object (got NoneType); ignoring"},
  };
  std::int64_t id = repo.upsert_wiki_page("main", "p", "T");
  for (const Case& c : cases) {
    // Created anew for each case and before the read, so an entry left by an earlier case cannot
    // be counted for this one.
    test_support::LogCapture log("halvet_mordane.storage.repository");
    set_column("build_cache", id, c.stored);
    EXPECT_EQ((*repo.get_wiki_page("main", "p"))["build_cache"], c.expected);
    std::vector<test_support::LogCapture::Entry> entries = log.entries();
    if (c.warning.empty()) {
      EXPECT_TRUE(entries.empty());
    } else {
      // The page is read once per case, so a second entry would mean that one read warned twice.
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].message, c.warning);
      EXPECT_EQ(entries[0].level, journalkit::Level::warning);
    }
  }
}

TEST_F(PagesTest, PagesOrderByImportanceThenTitleInByteOrder) {
  // The page ids are numbered in insertion order, which differs from the expected order, so rows
  // returned as inserted would fail.
  repo.upsert_wiki_page("main", "1", "apple", {.importance = "low"});
  repo.upsert_wiki_page("main", "2", "apple", {.importance = "critical"});
  repo.upsert_wiki_page("main", "3", "banana", {.importance = "high"});
  repo.upsert_wiki_page("main", "4", "apple", {.importance = "medium"});
  repo.upsert_wiki_page("main", "5", "Zebra", {.importance = "medium"});
  repo.upsert_wiki_page("other", "6", "aardvark", {.importance = "high"});
  std::vector<std::string> ids;
  for (const json& page : repo.get_wiki_pages("main")) ids.push_back(page["page_id"]);
  // Page 3 leads as the only high one, although its title sorts after apple. Among the medium
  // pages Zebra precedes apple because Z (0x5A) is a smaller byte than a (0x61). Page 2 comes
  // last: critical ranks below low here. Page 6 belongs to another branch and is left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "5", "4", "1", "2"}));
  EXPECT_TRUE(repo.get_wiki_pages("none").empty());
  // Page 3 exists, but on main only; a lookup needs both the branch and the page id to match.
  EXPECT_FALSE(repo.get_wiki_page("other", "3").has_value());
}

TEST_F(PagesTest, DeleteRemovesThePageWithItsChunksOnce) {
  std::int64_t id = repo.upsert_wiki_page("main", "p", "T");
  add_chunk(id);
  EXPECT_TRUE(repo.delete_wiki_page("main", "p"));
  EXPECT_EQ(count_rows("wiki_chunks"), 0);
  // The result tells whether a row was removed, so a repeated delete reports false rather than
  // throwing.
  EXPECT_FALSE(repo.delete_wiki_page("main", "p"));
  // Ids of deleted rows are not reused.
  EXPECT_GT(repo.upsert_wiki_page("main", "p", "T"), id);
}

TEST_F(PagesTest, AFailingUpsertInsideACallersTransactionLeavesNothing) {
  // The upsert has to join the transaction already open on this database. If it committed by
  // itself, the page would outlive the exception, which transaction() also passes on to its
  // caller.
  EXPECT_THROW(db->transaction([&](Cursor&) {
    repo.upsert_wiki_page("main", "p", "T");
    throw std::runtime_error("builder failed");
  }),
               std::runtime_error);
  EXPECT_FALSE(repo.get_wiki_page("main", "p").has_value());
}

// --- citation anchors ---------------------------------------------------------------------------------

CitationAnchor anchor(std::string path, std::int64_t first, std::int64_t last,
                      std::optional<std::string> symbol = std::nullopt) {
  // Derives the remaining fields from the arguments, so that equal arguments give equal anchors.
  // For src/z.py, 9, 12 and z.Zed the digest is digest-9 and the symbol spans 9 to 12; for
  // src/a.py, 0, 0 the digest is empty and the symbol range is 0 to 0.
  CitationAnchor made;
  made.path = std::move(path);
  made.line_start = first;
  made.line_end = last;
  // Reads made.path because the parameter has already been moved from; the same goes for
  // made.symbol below.
  made.file_hash = "hash-of-" + made.path;
  made.lines_digest = first > 0 ? "digest-" + std::to_string(first) : "";
  made.symbol = std::move(symbol);
  made.symbol_start = made.symbol ? first : 0;
  made.symbol_end = made.symbol ? last : 0;
  return made;
}

TEST_F(PagesTest, AnchorsAreReplacedPerPageAndReadBackPerBranchInOrder) {
  const std::int64_t api = repo.upsert_wiki_page("main", "api", "Api");
  const std::int64_t shop = repo.upsert_wiki_page("main", "shop", "Shop");
  // The same page id on another branch is a separate row with its own id, and anchors are stored
  // by that row id.
  const std::int64_t other = repo.upsert_wiki_page("dev", "api", "Api");
  // Given with z.py ahead of a.py, so that reading back sorted by path would swap them.
  const std::vector<CitationAnchor> first = {anchor("src/z.py", 9, 12, "z.Zed"), anchor("src/a.py", 0, 0)};
  repo.replace_wiki_citation_anchors(api, first);
  repo.replace_wiki_citation_anchors(shop, {anchor("src/b.py", 3, 4)});
  repo.replace_wiki_citation_anchors(other, {anchor("src/c.py", 1, 2)});

  std::map<std::string, std::vector<CitationAnchor>> main = repo.get_wiki_citation_anchors("main");
  EXPECT_EQ(main.size(), 2u);
  // In the order given, not by path; a citation without a symbol reads back without one.
  EXPECT_EQ(main["api"], first);
  EXPECT_EQ(main["shop"], (std::vector<CitationAnchor>{anchor("src/b.py", 3, 4)}));
  EXPECT_EQ(repo.get_wiki_citation_anchors("dev")["api"],
            (std::vector<CitationAnchor>{anchor("src/c.py", 1, 2)}));

  // A second store of the page replaces its anchors, and an empty one leaves it none.
  repo.replace_wiki_citation_anchors(api, {anchor("src/y.py", 5, 6, "y.Why")});
  EXPECT_EQ(repo.get_wiki_citation_anchors("main")["api"],
            (std::vector<CitationAnchor>{anchor("src/y.py", 5, 6, "y.Why")}));
  repo.replace_wiki_citation_anchors(api, {});
  // A page without anchors is missing from the map instead of holding an empty vector. contains()
  // is used because operator[] would insert the key and hide the difference.
  EXPECT_FALSE(repo.get_wiki_citation_anchors("main").contains("api"));
  EXPECT_TRUE(repo.get_wiki_citation_anchors("main").contains("shop"));
}

TEST_F(PagesTest, AnchorsSurviveAnUpsertAndGoWithTheirPage) {
  const std::int64_t id = repo.upsert_wiki_page("main", "api", "Api");
  repo.replace_wiki_citation_anchors(id, {anchor("src/a.py", 1, 3, "a.f")});
  // Anchors hang on the row id, so they stay attached because the upsert keeps it.
  EXPECT_EQ(repo.upsert_wiki_page("main", "api", "Api again"), id);
  EXPECT_EQ(repo.get_wiki_citation_anchors("main")["api"].size(), 1u);

  EXPECT_TRUE(repo.delete_wiki_page("main", "api"));
  // Counts the table itself, because a read by branch might not show anchors left behind by a
  // deleted page.
  EXPECT_EQ(count_rows("wiki_citation_anchors"), 0);
  EXPECT_TRUE(repo.get_wiki_citation_anchors("main").empty());
}

}  // namespace
}  // namespace halvet_mordane::storage
