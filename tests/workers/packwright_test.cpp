// The context pack builder over real indexes that the indexer built from small fixture repositories:
// keywords, candidates, ranking, assembly with confined snippets, enrichment, and the build entry.

#include "halvet_mordane/workers/packwright.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"
#include "storage/repository_fixture.h"
#include "support/checks.h"
#include "support/indexed_repo.h"
#include "support/log_capture.h"
#include "support/temp_repo.h"

namespace halvet_mordane::workers {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using models::Symbol;
using storage::testing::StatementCounter;
using test_support::IndexedRepo;
using test_support::message_of;
using Texts = std::vector<std::string>;

// --- helpers ---------------------------------------------------------------------------------------

// A symbol record made by hand, for the arithmetic that needs no index.
struct Made {
  // The defaults make a record with no id, no signature and no docstring, so a test names just the
  // fields its arithmetic depends on. Changing a default shifts expected scores and token counts
  // across the tests, since kind and fqn both enter the price and kind sets the score weight.
  std::string kind = "function";
  std::string name = "thing";
  std::string fqn = "pkg.thing";
  bool is_export = false;
  std::optional<std::string> signature = std::nullopt;
  std::optional<std::string> docstring = std::nullopt;
  // An empty id marks a symbol the index does not hold. Centrality, usage examples and related
  // symbols then answer empty without running a statement, which several tests count on.
  std::optional<std::int64_t> id = std::nullopt;
  std::int64_t start_line = 1;
  std::int64_t end_line = 1;
};

// The fields are handed over by position, so their order here must follow the Symbol constructor.
// The fixed 0 stands where an indexed symbol has its file id; the related-symbols test relies on
// such a record having no file to look in.
Symbol made(const Made& m) {
  return Symbol(m.id, 0, m.name, m.kind, m.fqn, m.start_line, m.end_line, m.signature, m.is_export,
                m.docstring);
}

// Throws with the missing fqn instead of handing back an empty optional, so a misspelled name or a
// changed fixture fails with a readable message and not with a bad dereference.
Symbol indexed(storage::Repository& repository, const std::string& fqn) {
  std::optional<Symbol> symbol = repository.get_symbol_by_fqn(fqn);
  if (!symbol) throw std::runtime_error("not in the index: " + fqn);
  return *symbol;
}

// Each entry must hold a string under "fqn": operator[] on a const Json does not add a missing
// key, and the conversion to std::string throws for other types.
Texts fqns_of(const std::vector<Json>& entries) {
  Texts fqns;
  for (const Json& entry : entries) fqns.push_back(entry["fqn"]);
  return fqns;
}

Texts fqns_of(const std::vector<RankedSymbol>& ranked) {
  Texts fqns;
  for (const RankedSymbol& item : ranked) fqns.push_back(item.symbol.fqn());
  return fqns;
}

Texts fqns_of(const std::vector<Symbol>& symbols) {
  Texts fqns;
  for (const Symbol& symbol : symbols) fqns.push_back(symbol.fqn());
  return fqns;
}

// Json is the ordered variant here, so the keys come back in insertion order and comparing two
// lists also checks the order in which the pack wrote them.
Texts keys_of(const Json& entry) {
  Texts keys;
  for (const auto& item : entry.items()) keys.push_back(item.key());
  return keys;
}

bool contains(const Texts& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// A small application with a test file, a service component, call and import edges, a chain of
// functions that call each other and a documentation file.
void write_library(IndexedRepo& r) {
  // load is called by make and by parse_json and is imported by other files, so it has call and
  // import references for the usage example tests. The Args section of ParserFactory is what the
  // whole-pack test expects back as its "parameters" entry.
  r.write("app/parser.py",
          "import json\n"
          "\n"
          "\n"
          "class ParserFactory:\n"
          "    \"\"\"Makes parsers.\n"
          "\n"
          "    Args:\n"
          "        path (str): File path.\n"
          "    \"\"\"\n"
          "\n"
          "    def make(self, kind):\n"
          "        return load(kind)\n"
          "\n"
          "\n"
          "def load(name):\n"
          "    return json.loads(name)\n"
          "\n"
          "\n"
          "def parse_json(text):\n"
          "    return load(text)\n");
  // This file imports load without calling it, which gives load an import reference ahead of its
  // calls. unrelated is the file's single symbol, the case in which the related list has nothing
  // to offer.
  r.write("app/aaa_import.py",
          "from app.parser import load\n"
          "\n"
          "\n"
          "def unrelated():\n"
          "    return 1\n");
  // ParserFactory is referenced here by an import and as a base class but never called, so its
  // usage example has to fall back to a reference that is not a call. No test file imports this
  // module, which makes it the negative case for test presence.
  r.write("app/user.py",
          "from app.parser import load, ParserFactory\n"
          "\n"
          "\n"
          "def get_user(user_id):\n"
          "    return load(user_id)\n"
          "\n"
          "\n"
          "class User(ParserFactory):\n"
          "    pass\n");
  std::string steps;
  const Texts names{"step_a", "step_b", "step_c", "step_d", "step_e", "step_f", "step_g"};
  // The modulo closes the chain into a ring: step_a calls step_b, and step_g at index 6 calls
  // names[7 % 7], which is step_a again. Each step therefore has a caller inside the file, and
  // step_a's usage example names step_g.
  for (std::size_t i = 0; i < names.size(); ++i)
    steps += "def " + names[i] + "():\n    return " + names[(i + 1) % names.size()] + "()\n\n\n";
  r.write("app/steps.py", steps);
  // Importing load is what makes app/parser.py count as tested. test_load itself serves the tests
  // that filter by path, as it matches load-related searches but lives in a test directory.
  r.write("tests/test_parser.py",
          "from app.parser import load\n"
          "\n"
          "\n"
          "def test_load():\n"
          "    load(\"a\")\n");
  r.write("tests/test_steps.py",
          "from app.steps import step_a, step_b, step_c, step_d, step_e, step_f, step_g\n"
          "\n"
          "\n"
          "def test_steps():\n"
          "    step_a()\n");
  // The two functions form the "services" component. No name here matches "load", so a search for
  // it under this filter must come back empty.
  r.write("services/billing.py",
          "def charge_card(amount):\n"
          "    return amount\n"
          "\n"
          "\n"
          "def refund_card(amount):\n"
          "    return charge_card(-amount)\n");
  // The headings are indexed as symbols such as README.Parser and README.Setup, which lets the
  // tests tell source symbols from documentation.
  r.write("README.md", "# Parser\n\nText.\n\n## Setup\n\nMore.\n");
}

// One indexed library shared by the tests that only read it.
class LibraryTest : public ::testing::Test {
 protected:
  // Indexing runs once for the whole suite because it is the slow part. Tests of this fixture must
  // not change the index, or later tests would see the change; those that need to damage it build
  // an IndexedRepo of their own.
  static void SetUpTestSuite() {
    library_ = new IndexedRepo();
    write_library(*library_);
    library_->index();
  }
  static void TearDownTestSuite() {
    delete library_;
    library_ = nullptr;
  }

  storage::Repository& repo() { return library_->repo(); }
  const fs::path& root() { return library_->root(); }
  Symbol symbol(const std::string& fqn) { return indexed(repo(), fqn); }

  static IndexedRepo* library_;
  // GoogleTest creates a new fixture object for each test, after the suite set-up, so library_ is
  // already filled here and an indexing status set by one test does not carry over to the next.
  Packwright packwright{library_->repo()};
};

IndexedRepo* LibraryTest::library_ = nullptr;

// --- records and the token estimate ---------------------------------------------------------------

TEST(ContextPackRecord, ADefaultPackHasTheSixKeysInOrder) {
  // Progress is 100 in a pack that was never touched, so a caller sees a finished index unless a
  // status was set. Comparing the dumped text pins the key order as well as the values.
  EXPECT_EQ(ContextPack{}.to_dict().dump(),
            R"({"symbols":[],"files":[],"recommendations":[],"tokens_used":0,)"
            R"("indexing_in_progress":false,"progress":100})");
}

TEST(ContextPackRecord, TheMappingFormHandsOnTheSymbolEntriesAsTheyAre) {
  ContextPack pack;
  // "zeta" stands before "alpha" and one value is null, so sorting the keys or dropping nulls on
  // the way to the mapping would change the expected text.
  pack.symbols.push_back(Json{{"fqn", "a.b"}, {"zeta", 1}, {"alpha", nullptr}});
  pack.files = {"a.py"};
  pack.recommendations = {"advice"};
  pack.tokens_used = 7;
  pack.indexing_in_progress = true;
  pack.progress = 40;
  EXPECT_EQ(
      pack.to_dict().dump(),
      R"({"symbols":[{"fqn":"a.b","zeta":1,"alpha":null}],"files":["a.py"],"recommendations":["advice"],)"
      R"("tokens_used":7,"indexing_in_progress":true,"progress":40})");
}

TEST(ContextPackRecord, ARankedSymbolMadeWithoutPathHasNone) {
  RankedSymbol item{made({}), 0.5};
  EXPECT_EQ(item.file_path, std::nullopt);
}

TEST(EstimateTokens, CodePointsDividedByTheRatioTruncatedAndAtLeastOne) {
  struct Case {
    std::string text;
    double ratio;
    std::int64_t tokens;
  };
  // The quotient is cut off, not rounded: 7 characters at ratio 4 give 1.75 and so 1, and 11 give
  // 2.75 and so 2. The floor of one applies to text that is not empty, hence 0 for "". At ratio -2
  // ten characters give -5 and at infinity 0, both raised to 1.
  const std::vector<Case> cases{
      {"", 4.0, 0},
      {"a", 4.0, 1},
      {"abcdefg", 4.0, 1},
      {"abcdefgh", 4.0, 2},
      {std::string(11, 'x'), 4.0, 2},
      {std::string(12, 'x'), 4.0, 3},
      {std::string(4000, 'x'), 4.0, 1000},
      {"\u00e9\u00e9\u00e9\u00e9", 4.0, 1},  // four two-byte characters: 8 bytes, 4 characters
      {repeated("\U0001F600", 8), 4.0, 2},   // four-byte characters
      {std::string(10, 'x'), 3.0, 3},
      {std::string(10, 'x'), -2.0, 1},
      {std::string(10, 'x'), INFINITY, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(estimate_tokens(c.text, c.ratio), c.tokens) << c.text.size() << " bytes, ratio " << c.ratio;
  EXPECT_EQ(estimate_tokens("abcdefgh"), 2);  // the default ratio is 4
}

TEST(EstimateTokens, AZeroOrNanRatioIsRefused) {
  // The two refusals differ in type: a zero ratio raises std::domain_error and a NaN ratio the
  // project's ValueError. Code that catches one does not necessarily catch the other.
  EXPECT_THROW(estimate_tokens("text", 0.0), std::domain_error);
  EXPECT_THROW(estimate_tokens("text", NAN), utils::ValueError);
  EXPECT_EQ(estimate_tokens("", 0.0), 0);  // an empty text costs nothing before any division
}

// --- keywords -----------------------------------------------------------------------------------

TEST(ExtractKeywords, WholeWordsFirstThenCamelCaseParts) {
  struct Case {
    std::string task;
    Texts keywords;
  };
  // The lists are ordered and free of repeats. "OAuth2" gives the whole word "oauth2", then its
  // parts "O" and "Auth2", of which the one-letter part is dropped. "parseXMLRequest" loses X, M
  // and L in the same way. The dot is no boundary, so "MailClient.send" yields "mail" and
  // "client.send".
  const std::vector<Case> cases{
      {"Fix the parser", {"parser"}},
      {"Refactor ContextPack budget handling",
       {"refactor", "contextpack", "budget", "handling", "context", "pack"}},
      {"Add retry logic to MailClient.send", {"retry", "logic", "mailclient.send", "mail", "client.send"}},
      {"parseXMLRequest", {"parsexmlrequest", "parse", "request"}},
      {"Update the getUserName function in user_service.py",
       {"getusername", "function", "user_service.py", "get", "user", "name"}},
      {"Implement OAuth2 login for the API", {"oauth2", "login", "api", "auth2"}},
      {"", {}},
      {" \t\n  ", {}},
      {"fix it so we do not go to be", {}},  // stop words and words of one or two letters
      {"API", {"api"}},                      // single capitals are too short to be parts
      {"Fix UPDATE the parser.", {"parser."}},
      {"parser parser.", {"parser", "parser."}},  // punctuation stays attached
      {"what uses this new thing", {"what", "uses", "this", "new", "thing"}},
      // Lengths are characters: "éé" has four bytes but two characters.
      {"Größe éé naïveÜbersetzer", {"größe", "naïveübersetzer", "naïve", "übersetzer"}},
  };
  // Compared as lists and not as sets, because candidate selection searches only the first ten
  // keywords: the order decides which ones are left out of a long task.
  for (const Case& c : cases) EXPECT_EQ(Packwright::_extract_keywords(c.task), c.keywords) << c.task;
}

TEST(ExtractKeywords, TheStopWordsAreNinetyLowerCaseWords) {
  // The count is pinned so that adding or removing a stop word is a deliberate change; each one
  // silently removes a search term from tasks. Entries must be lower case because a task word such
  // as "UPDATE" is recognised without regard to its case.
  EXPECT_EQ(Packwright::kStopWords.size(), 90u);
  for (const std::string& word : Packwright::kStopWords) EXPECT_EQ(utils::text::lower(word), word);
  for (const char* verb :
       {"add", "build", "change", "create", "fix", "implement", "make", "modify", "need", "update"})
    EXPECT_TRUE(Packwright::kStopWords.contains(verb)) << verb;
}

TEST(SplitCamelCase, EveryUpperCaseLetterButTheFirstStartsAPart) {
  struct Case {
    std::string word;
    Texts parts;
  };
  // The parts put back together give the word again: nothing is removed, and case and punctuation
  // stay. A run of capitals falls into single letters, as "XMLParser" into X, M, L and Parser;
  // discarding the short ones is left to the keyword step.
  const std::vector<Case> cases{
      {"FooBar", {"Foo", "Bar"}},
      {"fooBar", {"foo", "Bar"}},
      {"XMLParser", {"X", "M", "L", "Parser"}},
      {"getX", {"get", "X"}},
      {"OAuth2Login", {"O", "Auth2", "Login"}},
      {"parse_json", {"parse_json"}},
      {"user_service.py", {"user_service.py"}},
      {"Foo.BarBaz,", {"Foo.", "Bar", "Baz,"}},
      {"", {}},
      {"A", {"A"}},
      {"étéÀprès", {"été", "Àprès"}},  // Unicode capitals split as ASCII ones do
      {"a\u01C5b", {"a\u01C5b"}},      // a title-case letter is not upper case
  };
  for (const Case& c : cases) EXPECT_EQ(Packwright::_split_camel_case(c.word), c.parts) << c.word;
}

// --- candidate selection ------------------------------------------------------------------------

// Symbols in one component, so that a component filter keeps the exported fallback out of the way and
// what the searches found shows alone.
class CandidateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    index_ = new IndexedRepo();
    // Ten functions, each placed for one matching rule. limit50value holds digits in the middle,
    // ab and abc differ by one letter, and the user names test "_" as a wildcard: userid is one
    // character too short for the pattern user_id. The count of ten is asserted further down, so a
    // new function here changes it.
    index_->write("services/cache.py",
                  "def cache():\n    pass\n\n\n"
                  "def cache_get():\n    pass\n\n\n"
                  "def lru_cache_map():\n    pass\n\n\n"
                  "def limit50value():\n    pass\n\n\n"
                  "def ab():\n    pass\n\n\n"
                  "def abc():\n    pass\n\n\n"
                  "def user_id():\n    pass\n\n\n"
                  "def userXid():\n    pass\n\n\n"
                  "def USER_ID():\n    pass\n\n\n"
                  "def userid():\n    pass\n");
    // A second cache outside the services component, so a filter that failed to narrow the hits
    // would show up as an extra name.
    index_->write("lib/outside.py", "def cache():\n    pass\n");
    index_->index();
  }
  static void TearDownTestSuite() {
    delete index_;
    index_ = nullptr;
  }

  // Returns names in candidate order with repeats kept, so a test can see both the position of a
  // symbol and whether it was listed twice. The fixed "services" filter also makes a wrong
  // component name an error here.
  Texts names(const Texts& keywords, bool wide_match = false) {
    Texts found;
    for (const Symbol& symbol : packwright._get_candidate_symbols(keywords, "services", true, wide_match))
      found.push_back(symbol.name());
    return found;
  }

  static IndexedRepo* index_;
  Packwright packwright{index_->repo()};
};

IndexedRepo* CandidateTest::index_ = nullptr;

TEST_F(CandidateTest, KeywordPatternsWithAndWithoutWideMatching) {
  struct Case {
    Texts keywords;
    bool wide_match;
    std::set<std::string> names;
  };
  // With wide matching "cache" becomes a search for the text anywhere in a name, which adds
  // cache_get and lru_cache_map. For "50%" the keyword's own sign is stripped first, leaving "50"
  // to be wrapped, so limit50value is found; unwrapped, "50%" asks for names that begin with 50.
  const std::vector<Case> cases{
      {{"cache"}, false, {"cache"}},
      {{"cache"}, true, {"cache", "cache_get", "lru_cache_map"}},
      {{"50%"}, true, {"limit50value"}},  // its own "%" removed, then wrapped
      {{"50%"}, false, {}},               // a prefix pattern: no name starts with 50
      {{"ab"}, true, {"ab"}},             // two characters are not wrapped
      {{"ab"}, false, {"ab"}},
      // The whole-name pattern ignores ASCII case and takes "_" as any one character.
      {{"user_id"}, false, {"user_id", "userXid", "USER_ID"}},
  };
  for (const Case& c : cases) {
    Texts found = names(c.keywords, c.wide_match);
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), c.names)
        << c.keywords[0] << (c.wide_match ? " wide" : " exact");
    // The set comparison above hides repeats, so the sizes are compared as well; a symbol returned
    // by two patterns would pass the first check and fail this one.
    EXPECT_EQ(found.size(), c.names.size());
  }
}

TEST_F(CandidateTest, AKeywordOfOnlyPercentSignsMatchesEveryName) {
  EXPECT_EQ(names({"%%%"}, true).size(), 10u);  // every symbol of the component
  // Not wrapped without wide matching, but still a pattern of its own.
  EXPECT_EQ(names({"%%%"}, false).size(), 10u);
}

TEST_F(CandidateTest, OnlyTheFirstTenKeywordsAreSearched) {
  // "cache" is the eleventh keyword and "abc" the twelfth. Both name existing functions, so an
  // empty result can only mean they were not searched.
  Texts keywords{"k01", "k02", "k03", "k04", "k05", "k06", "k07", "k08", "k09", "k10", "cache", "abc"};
  EXPECT_EQ(names(keywords), Texts{});
  // Index 9 is the tenth and last keyword that is still searched. "cache" is now found there,
  // while "abc" stays beyond the limit.
  keywords[9] = "cache";
  EXPECT_EQ(names(keywords), Texts{"cache"});
}

TEST_F(CandidateTest, ASymbolFoundTwiceStaysAtItsFirstPosition) {
  // The second search ranks cache above cache_get; cache_get keeps the place the first search gave it.
  EXPECT_EQ(names({"cache_get", "cache%"}), (Texts{"cache_get", "cache"}));
}

TEST_F(CandidateTest, TheComponentFilterNarrowsTheHitsOfTheWholeIndex) {
  // Without a filter the fallback may add exported symbols too, so the unfiltered list is checked
  // for the two cache functions and not for its exact content.
  std::vector<Symbol> unfiltered = packwright._get_candidate_symbols({"cache"}, std::nullopt);
  EXPECT_TRUE(contains(fqns_of(unfiltered), "lib.outside.cache"));
  EXPECT_TRUE(contains(fqns_of(unfiltered), "services.cache.cache"));
  EXPECT_EQ(fqns_of(packwright._get_candidate_symbols({"cache"}, "services")), Texts{"services.cache.cache"});
  // An empty filter is no filter.
  EXPECT_EQ(fqns_of(packwright._get_candidate_symbols({"cache"}, "")), fqns_of(unfiltered));
}

TEST_F(CandidateTest, WithAComponentFilterTheFallbackNeverRuns) {
  // The component holds ten functions, so a fallback that ignored or honoured the filter would
  // return something in either case. An empty list shows that it did not run.
  EXPECT_EQ(names({}), Texts{});
  EXPECT_EQ(names({"nothing_matches_this"}), Texts{});
}

TEST_F(CandidateTest, AnUnknownComponentIsAnErrorAndTheNameMustMatchExactly) {
  // "Services" differs from the real component by its capital letter alone. It is refused like an
  // unknown name, not treated as a filter with no hits, so a caller can tell a typing mistake from
  // an empty result.
  for (const std::string filter : {"billing", "Services"}) {
    EXPECT_EQ(message_of<utils::ValueError>([&] { packwright._get_candidate_symbols({"cache"}, filter); }),
              "Unknown component: " + filter);
  }
}

// An index with `alphas` functions matching "alpha%" and one more exported function, zeta.
class FallbackTest : public ::testing::TestWithParam<int> {};

// The two parameters sit on either side of the threshold. With 19 matches the fallback runs and
// adds zeta for 20 symbols in all; with 20 it does not run and the count stays 20, so the size
// alone would not tell the cases apart and zeta is looked for by name.
TEST_P(FallbackTest, ExportedSymbolsTopUpFewerThanTwentyCandidates) {
  IndexedRepo r;
  std::string alphas;
  for (int i = 0; i < GetParam(); ++i) alphas += fmt::format("def alpha_{:02}():\n    pass\n\n\n", i);
  r.write("alpha.py", alphas)
      .write("zeta.py", "def zeta():\n    pass\n\n\ndef _hidden():\n    pass\n")
      .index();
  Packwright packwright(r.repo());

  std::vector<Symbol> candidates = packwright._get_candidate_symbols({"alpha%"}, std::nullopt);
  Texts fqns = fqns_of(candidates);
  const bool fell_back = GetParam() < 20;
  // The alpha functions are exported too, so the fallback meets them again. The expected 19 + 1
  // holds only if those repeats are not added a second time.
  EXPECT_EQ(fqns.size(), static_cast<std::size_t>(GetParam()) + (fell_back ? 1 : 0));
  EXPECT_EQ(contains(fqns, "zeta.zeta"), fell_back);
  if (fell_back) {
    // Fallback symbols go behind the keyword hits, so the stronger evidence keeps the earlier
    // candidate positions, which later break ties in the ranking.
    EXPECT_EQ(fqns.back(), "zeta.zeta");
  }
  EXPECT_FALSE(contains(fqns, "zeta._hidden"));  // the fallback takes exported symbols only
}

INSTANTIATE_TEST_SUITE_P(NineteenAndTwenty, FallbackTest, ::testing::Values(19, 20));

TEST_F(LibraryTest, WithoutKeywordsTheCandidatesAreTheExportedSourceSymbolsByName) {
  std::vector<Symbol> candidates = packwright._get_candidate_symbols({}, std::nullopt);
  Texts names;
  for (const Symbol& symbol : candidates) names.push_back(symbol.name());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The fallback is held to the repository's own exported list, in the same order, with a limit of
  // 50 that this library does not reach.
  EXPECT_EQ(fqns_of(candidates), fqns_of(repo().get_exported_symbols({}, 50).items));
  EXPECT_FALSE(contains(fqns_of(candidates), "README.Parser"));
  // The 18 are four symbols of parser.py including the method make, one of aaa_import.py, two of
  // user.py, seven steps, two test functions and two billing functions. Test code is still present
  // at this stage; the ranking removes it later.
  EXPECT_EQ(candidates.size(), 18u);
}

TEST_F(LibraryTest, AKeywordHitKeepsItsPlaceWhenTheFallbackFindsItAgain) {
  // "load" without wide matching hits one function, far below twenty, so the fallback runs and
  // finds load again among the exported symbols. It must stay in front and appear once.
  Texts fqns = fqns_of(packwright._get_candidate_symbols({"load"}, std::nullopt));
  EXPECT_EQ(fqns.front(), "app.parser.load");
  EXPECT_EQ(std::count(fqns.begin(), fqns.end(), "app.parser.load"), 1);
  EXPECT_TRUE(contains(fqns, "app.user.User"));  // the fallback ran
}

TEST_F(LibraryTest, WithoutSourceOnlyKeywordHitsMayBeDocumentationButTheFallbackIsNot) {
  // The last argument switches off the restriction to source code. The keyword then reaches the
  // heading README.Parser, while README.Setup, which matches no keyword and could come only from
  // the fallback, stays out.
  Texts with_docs = fqns_of(packwright._get_candidate_symbols({"parser"}, std::nullopt, false));
  EXPECT_EQ(with_docs.front(), "README.Parser");
  EXPECT_FALSE(contains(with_docs, "README.Setup"));
  EXPECT_FALSE(
      contains(fqns_of(packwright._get_candidate_symbols({"parser"}, std::nullopt, true)), "README.Parser"));
}

TEST_F(LibraryTest, AComponentWithNoneOfTheHitsLeavesNoCandidates) {
  // load exists in the index but not in this component. The filter is applied to the hits, and the
  // empty outcome is not topped up with other symbols of the component.
  EXPECT_EQ(fqns_of(packwright._get_candidate_symbols({"load"}, "services")), Texts{});
  EXPECT_EQ(fqns_of(packwright._get_candidate_symbols({"load", "test_load"}, "tests")),
            Texts{"tests.test_parser.test_load"});
}

// --- relevance ranking -----------------------------------------------------------------------------

TEST_F(LibraryTest, RelevanceScoresWeighTheSumByKind) {
  struct Case {
    Made symbol;
    Texts keywords;
    Texts prefer_kinds;
    double score;
  };
  // The sum is half the name match, 0.3 for an export and 0.2 times the centrality, which is 0
  // here as the records have no id. The kind weight multiplies it, and a preferred kind adds a
  // factor of 1.5. An exact name on a preferred function gives 0.5 * 1.8 * 1.5 = 1.35. Kinds
  // without a weight of their own count as 1.
  const std::vector<Case> cases{
      {{.kind = "function", .is_export = true}, {"other"}, {}, 0.3 * 1.8},
      {{.kind = "property", .is_export = true}, {"other"}, {}, 0.3 * 0.4},
      {{.kind = "import", .is_export = true}, {"other"}, {}, 0.3},
      {{.kind = "class", .fqn = "app.parser.load"}, {"parser"}, {}, 0.2 * 2.5},
      {{.kind = "import", .fqn = "app.parser.load"}, {"parser"}, {}, 0.2},
      {{.kind = "module", .fqn = "app.parser.load"}, {"parser"}, {}, 0.2 * 1.5},
      {{.kind = "function", .name = "thing"}, {"thing"}, {"function"}, 0.5 * (1.8 * 1.5)},
      {{.kind = "function", .name = "thing"}, {"thing"}, {"class"}, 0.5 * 1.8},
      {{.kind = "Function", .name = "thing"}, {"thing"}, {}, 0.5},  // kinds are exact text
      {{.kind = "variable", .is_export = true}, {}, {}, 0.3 * 0.3},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(packwright._calculate_relevance_score(made(c.symbol), c.keywords, c.prefer_kinds),
                     c.score)
        << c.symbol.kind << " " << c.symbol.fqn;
  }
  // Ties the expected scores to the cut-off: a module known only through its qualified name
  // reaches about 0.3 and has to survive the ranking. Raising the threshold past that would drop
  // such modules.
  EXPECT_GT(0.2 * 1.5, Packwright::MIN_RELEVANCE_SCORE);  // the module above stays, just
}

TEST(NameMatch, TheBestRuleOverAllKeywords) {
  struct Case {
    std::string name;
    std::string fqn;
    Texts keywords;
    double score;
  };
  // The steps are 1.0 for the whole name, 0.8 for its start, 0.6 for a place inside it and 0.4 for
  // the qualified name alone. The best keyword counts, so {"parser", "load"} gives load 1.0 and
  // not 0.4. The keyword must lie inside the name and not the reverse, which is why "unpack"
  // scores nothing against pack.
  const std::vector<Case> cases{
      {"parser", "app.parser", {"Parser"}, 1.0},
      {"parser_factory", "app.parser_factory", {"parser"}, 0.8},
      {"json_parser", "app.json_parser", {"parser"}, 0.6},
      {"load", "app.parser.load", {"parser"}, 0.4},
      {"load", "app.parser.load", {"parser", "load"}, 1.0},
      {"pack", "app.pack", {"unpack"}, 0.0},
      {"unpacker", "app.unpacker", {"pack"}, 0.6},
      {"load", "app.load", {}, 0.0},
      {"Größe", "app.Größe", {"GRÖSSE"}, 0.0},   // lower-casing, not case folding
      {"ÄrgerParser", "app.x", {"ärger"}, 0.8},  // Unicode lower-casing of the name
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(Packwright::_calculate_name_match(made({.name = c.name, .fqn = c.fqn}), c.keywords),
                     c.score)
        << c.name;
  }
}

TEST(IsTestFile, TheBuildersOwnPathMarkers) {
  // A path counts by a directory such as tests, test, __tests__ or spec, or by a file name marker
  // such as "_test.", ".test." or ".spec.", in any letter case. A bare test.py or test_utils.py
  // outside such a directory does not count, nor do words that merely contain "test", such as
  // latest and testing.
  const std::vector<std::pair<std::string, bool>> cases{
      {"src/tests/test_api.py", true},
      {"tests/unit/x.py", true},
      {"test/x.py", true},
      {"src/__tests__/a.js", true},
      {"web/Parser.test.ts", true},
      {"pkg/server_test.go", true},
      {"spec/models/user_spec.rb", true},
      {"SRC\\Tests\\X.cs", true},
      {"contests\\a.py", true},
      {"src/Spec/x.rb", true},
      {"lib/a.spec.js", true},
      {"contests/a.py", false},
      {"src/latest/x.py", false},
      {"src/testing/x.py", false},
      {"app/test.py", false},
      {"tests.py", false},
      {"test_utils.py", false},
      {"", false},
  };
  for (const auto& [path, is_test] : cases) EXPECT_EQ(Packwright::_is_test_file(path), is_test) << path;
}

TEST_F(LibraryTest, RankingOrdersByRoundedScoreThenKindPriorityThenCandidateOrder) {
  // Worked order for the keyword "alpha": x.Color scores 0.3 * 2.0 and x.alphabet 0.8 * 0.5 * 1.5,
  // equal except for a floating point remainder. Rounding makes them a tie, and the enum's
  // priority 85 beats 70. Without rounding the remainder would put x.alphabet first. alpha.mod and
  // x.imp tie at 0.3 in the same way.
  const std::vector<Symbol> candidates{
      made({.kind = "property", .name = "prop", .fqn = "x.prop", .is_export = true}),  // 0.12: dropped
      made({.kind = "import", .name = "imp", .fqn = "x.imp", .is_export = true}),      // 0.3, priority 0
      made({.kind = "module", .name = "mod", .fqn = "alpha.mod"}),           // 0.30000000000000004, 70
      made({.kind = "namespace", .name = "alphabet", .fqn = "x.alphabet"}),  // 0.6000000000000001, 70
      made({.kind = "enum", .name = "Color", .fqn = "x.Color", .is_export = true}),     // 0.6, 85
      made({.kind = "method", .name = "m1", .fqn = "x.m1", .is_export = true}),         // 0.54
      made({.kind = "method", .name = "m2", .fqn = "x.m2", .is_export = true}),         // 0.54
      made({.kind = "class", .name = "Widget", .fqn = "x.Widget", .is_export = true}),  // 0.75, 100
      made({.kind = "function", .name = "alpha", .fqn = "x.alpha"}),                    // 0.9, 80
  };
  // m1 and m2 agree in score and kind, so their order shows that the sort keeps candidate order
  // for full ties.
  std::vector<RankedSymbol> ranked = packwright._rank_symbols(candidates, {"alpha"});
  EXPECT_EQ(fqns_of(ranked),
            (Texts{"x.alpha", "x.Widget", "x.Color", "x.alphabet", "x.m1", "x.m2", "alpha.mod", "x.imp"}));
  for (const RankedSymbol& item : ranked) {
    EXPECT_DOUBLE_EQ(item.score, packwright._calculate_relevance_score(item.symbol, {"alpha"}));
    EXPECT_EQ(item.file_path, std::nullopt);
  }
}

TEST_F(LibraryTest, SeedsLeadInSeedOrderAndAreNeverDroppedAsWeak) {
  // Ids no stored symbol has: no path, no edges.
  const Symbol weak_seed = made({.kind = "variable", .name = "v", .fqn = "x.v", .id = 900001});
  // These ids must stay outside the range the fixture's index assigns. An id that hit a real row
  // would bring in a path and edges and change the scores below.
  const Symbol second_seed = made({.kind = "function", .name = "f", .fqn = "x.f", .id = 900002});
  const Symbol third_seed = made({.kind = "import", .name = "i", .fqn = "x.i", .id = 900003});
  const Symbol keyword_hit =
      made({.kind = "class", .name = "alpha", .fqn = "x.alpha", .is_export = true, .id = 900004});
  // The candidates are passed in another order than the seeds, so the result can only come from
  // the map of id to seed position. weak_seed is an unexported variable that matches no keyword,
  // scores 0 on its own and would be dropped without the map.
  std::vector<RankedSymbol> ranked =
      packwright._rank_symbols({third_seed, keyword_hit, weak_seed, second_seed}, {"alpha"}, false, {},
                               {{900001, 0}, {900002, 1}, {900003, 2}});
  EXPECT_EQ(fqns_of(ranked), (Texts{"x.v", "x.f", "x.i", "x.alpha"}));
  // Seeds score 10 minus 0.001 for each position, which replaces the computed relevance. The best
  // ordinary candidate here reaches (0.5 + 0.3) * 2.5 = 2.0, so the seeds stay ahead while the
  // small step keeps them in order.
  EXPECT_DOUBLE_EQ(ranked[0].score, 10.0);
  EXPECT_DOUBLE_EQ(ranked[1].score, 10.0 - 0.001);
  EXPECT_DOUBLE_EQ(ranked[2].score, 10.0 - 2 * 0.001);
  EXPECT_DOUBLE_EQ(ranked[3].score, (0.5 + 0.3) * 2.5);
}

TEST_F(LibraryTest, TestFileSymbolsAreDroppedWithoutTestIntentSeedsIncluded) {
  const Symbol test_load = symbol("tests.test_parser.test_load");
  const Symbol load = symbol("app.parser.load");
  const Symbol unknown_path = made({.kind = "function", .name = "loader", .fqn = "x.loader", .id = 900005});
  const std::vector<Symbol> candidates{test_load, load, unknown_path};

  std::vector<RankedSymbol> without = packwright._rank_symbols(candidates, {"load"});
  EXPECT_EQ(fqns_of(without), (Texts{"app.parser.load", "x.loader"}));
  EXPECT_EQ(without[0].file_path, "app/parser.py");
  EXPECT_EQ(without[1].file_path, std::nullopt);  // no path known: never taken for a test
  EXPECT_TRUE(
      contains(fqns_of(packwright._rank_symbols(candidates, {"load"}, true)), "tests.test_parser.test_load"));
  // test_load is a seed here and is still left out: the test-file filter comes before the
  // privilege of seeds. A caller that wants a test symbol as a seed has to ask with test intent.
  EXPECT_EQ(fqns_of(packwright._rank_symbols(candidates, {"load"}, false, {}, {{*test_load.id(), 0}})),
            (Texts{"app.parser.load", "x.loader"}));
}

TEST_F(LibraryTest, AnEmptyCandidateListAsksTheIndexNothing) {
  // The counter is placed before the call and must read zero, so an empty list has to return
  // before the path and edge lookups are issued.
  StatementCounter counter(testing_database(repo()));
  EXPECT_TRUE(packwright._rank_symbols({}, {"load"}).empty());
  EXPECT_EQ(counter.count(), 0);
}

// Functions with 0, 5, 20 and 45 callers.
class CentralityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    index_ = new IndexedRepo();
    std::string source =
        "def t0():\n    pass\n\n\ndef t5():\n    pass\n\n\ndef t20():\n    pass\n\n\n"
        "def t45():\n    pass\n\n\n";
    // Each caller adds one incoming edge to the targets it calls: all 45 call t45, those below 20
    // also t20, those below 5 also t5. With the four targets this makes 49 functions, a number the
    // ranking test below relies on.
    for (int i = 0; i < 45; ++i) {
      source += fmt::format("def caller_{:02}():\n    t45()\n", i);
      if (i < 20) source += "    t20()\n";
      if (i < 5) source += "    t5()\n";
      source += "\n\n";
    }
    index_->write("hub.py", source).index();
  }
  static void TearDownTestSuite() {
    delete index_;
    index_ = nullptr;
  }

  static IndexedRepo* index_;
  Packwright packwright{index_->repo()};
};

IndexedRepo* CentralityTest::index_ = nullptr;

TEST_F(CentralityTest, IncomingEdgesOverTwentyAtMostOne) {
  // Centrality is the edge count divided by 20 and capped at 1: 5 edges give 0.25, 20 give exactly
  // 1, and 45 would give 2.25 but stay at 1. The cap keeps one heavily used helper from
  // outweighing a name match.
  const std::vector<std::tuple<std::string, std::int64_t, double>> cases{
      {"hub.t0", 0, 0.0}, {"hub.t5", 5, 0.25}, {"hub.t20", 20, 1.0}, {"hub.t45", 45, 1.0}};
  for (const auto& [fqn, edges, centrality] : cases) {
    const Symbol symbol = indexed(index_->repo(), fqn);
    // The edge count is asserted first, so a change in how the indexer records calls fails here
    // and is not mistaken for a fault in the formula.
    ASSERT_EQ(index_->repo().get_incoming_edge_count(*symbol.id()), edges) << fqn;
    EXPECT_DOUBLE_EQ(packwright._calculate_centrality(symbol), centrality) << fqn;
  }
  StatementCounter counter(testing_database(index_->repo()));
  EXPECT_DOUBLE_EQ(packwright._calculate_centrality(made({})), 0.0);
  EXPECT_EQ(counter.count(), 0);
}

TEST_F(CentralityTest, RankingScoresAsThePerSymbolFormWithTwoStatementsWhateverTheCount) {
  // The limit of 100 lies above the 49 functions, so nothing is cut off before the ranking sees
  // it.
  std::vector<Symbol> all = index_->repo().search_symbols("%", {}, 100).items;
  ASSERT_EQ(all.size(), 49u);
  const std::vector<Symbol> few(all.begin(), all.begin() + 5);
  const Texts keywords{"t45", "caller"};

  int statements_for_few = 0;
  {
    // The inner scope ends this counter before the next one starts, so the statements of the
    // second ranking are not mixed into the first figure.
    StatementCounter counter(testing_database(index_->repo()));
    packwright._rank_symbols(few, keywords);
    statements_for_few = counter.count();
  }
  StatementCounter counter(testing_database(index_->repo()));
  std::vector<RankedSymbol> ranked = packwright._rank_symbols(all, keywords);
  EXPECT_EQ(counter.count(), statements_for_few);
  // Paths and edge counts are each fetched in one statement for the whole list. A lookup per
  // symbol would give the same scores but make the count grow from 5 candidates to 49.
  EXPECT_EQ(counter.count(), 2);  // the file paths and the edge counts

  ASSERT_EQ(ranked.size(), 49u);
  // hub.t45 collects the full sum: an exact name 0.5, the export 0.3 and the capped centrality
  // 0.2, times 1.8. The callers match by prefix and have no incoming edges, so they reach (0.4 +
  // 0.3) * 1.8 = 1.26.
  EXPECT_EQ(ranked.front().symbol.fqn(), "hub.t45");
  for (const RankedSymbol& item : ranked)
    EXPECT_DOUBLE_EQ(item.score, packwright._calculate_relevance_score(item.symbol, keywords))
        << item.symbol.fqn();
}

TEST_F(CentralityTest, TheWorkedExample) {
  // A function named with the keyword at its start, exported, 5 callers, functions preferred.
  const Symbol t5 = indexed(index_->repo(), "hub.t5");
  // The keyword "t" starts the name t5, which gives 0.8, and 5 of 20 callers give 0.25. The sum is
  // 0.4 + 0.3 + 0.05 = 0.75, and times 1.8 * 1.5 the score is 2.025.
  EXPECT_DOUBLE_EQ(packwright._calculate_relevance_score(t5, {"t"}, {"function"}),
                   (0.8 * 0.5 + 1.0 * 0.3 + 0.25 * 0.2) * (1.8 * 1.5));
}

// --- assembly and snippets ---------------------------------------------------------------------------

// Assembly over an index with nothing in it, with files for snippets in its working tree.
class AssemblyTest : public ::testing::Test {
 protected:
  // The score is the same for each item because assembly walks the list in the order it is given;
  // these tests set the order by the position in the vector.
  RankedSymbol item(const Made& m, std::optional<std::string> file_path = std::nullopt) {
    return RankedSymbol{made(m), 1.0, std::move(file_path)};
  }
  // The number of snippet lines the pack shows.
  static std::int64_t snippet_lines(const ContextPack& pack) {
    // A snippet carries no newline after its last line, so the number of newlines is one less than
    // the number of lines. Entries without a snippet add nothing.
    std::int64_t lines = 0;
    for (const Json& entry : pack.symbols) {
      if (!entry.contains("snippet")) continue;
      const std::string snippet = entry["snippet"];
      lines += std::count(snippet.begin(), snippet.end(), '\n') + 1;
    }
    return lines;
  }
  // `count` lines of one character each.
  void write_lines(const std::string& relative, int count) { r.write(relative, repeated("x\n", count)); }

  // r must be declared before packwright: members are initialised in this order, and the builder
  // needs the repository while it is constructed. Destruction runs in reverse, so the repository
  // also outlives the builder.
  IndexedRepo r;
  Packwright packwright{r.repo()};
};

TEST_F(AssemblyTest, ASymbolCostsItsOwnEstimatePlusItsDocstringAndSnippet) {
  r.write("cache.py", std::string(40, 'c') + "\n");
  const Made cache{.kind = "class", .name = "Cache", .fqn = "app.Cache"};
  Made documented = cache;
  documented.docstring = "Twelve chars";
  struct Case {
    RankedSymbol ranked;
    bool include_snippets;
    std::int64_t tokens;
  };
  // Each part is estimated on its own and then added: 15 characters give 3, the docstring's 12
  // give 3 and the snippet's 40 give 10, together 16. Estimating the joined text could round
  // differently.
  const std::vector<Case> cases{
      {item(cache), false, 3},                   // "app.Cache class": 15 characters
      {item(documented), false, 6},              // + 12 characters
      {item(documented, "cache.py"), true, 16},  // + a 40-character snippet
      {item(documented, "cache.py"), false, 6},
  };
  for (const Case& c : cases) {
    ContextPack pack = packwright._build_pack({c.ranked}, 1000, c.include_snippets, r.root());
    EXPECT_EQ(pack.tokens_used, c.tokens);
    EXPECT_EQ(pack.symbols.at(0).contains("snippet"), c.include_snippets);
  }
}

TEST_F(AssemblyTest, AtMostTwentyFiveSymbolsInRankedOrder) {
  std::vector<RankedSymbol> ranked;
  Texts expected;
  for (int i = 0; i < 30; ++i) {
    // The names count down from s29, so ranked order is the opposite of alphabetical order and a
    // pack that sorted its symbols would fail. The budget is far above the cost, which leaves the
    // symbol cap as the single limit; s04 to s00 fall away.
    std::string fqn = fmt::format("m.s{:02}", 29 - i);
    ranked.push_back(item({.name = fqn.substr(2), .fqn = fqn}));
    if (i < 25) expected.push_back(fqn);
  }
  EXPECT_EQ(fqns_of(packwright._build_pack(ranked, 100000).symbols), expected);
}

TEST_F(AssemblyTest, ASymbolThatDoesNotFitIsSkippedAndTheWalkGoesOn) {
  // 3600 and 120 characters of "fqn kind signature": 900 and 30 tokens.
  const Made expensive{.name = "big", .fqn = "a.big", .signature = std::string(3600 - 15, 's')};
  const Made cheap{.name = "small", .fqn = "a.small", .signature = std::string(120 - 17, 's')};
  ASSERT_EQ(made(expensive).token_count(), 900);
  ASSERT_EQ(made(cheap).token_count(), 30);
  // 900 tokens exceed 840, so the first symbol is passed over, yet it must not end the walk: the
  // 30-token symbol behind it still fits and is the only one charged.
  ContextPack pack = packwright._build_pack({item(expensive), item(cheap)}, 840);
  EXPECT_EQ(fqns_of(pack.symbols), Texts{"a.small"});
  EXPECT_EQ(pack.tokens_used, 30);
}

TEST_F(AssemblyTest, ASumEqualToTheBudgetFits) {
  const Made cheap{.name = "small", .fqn = "a.small", .signature = std::string(120 - 17, 's')};
  // The symbol costs 30 tokens. A budget of 30 accepts it, so the comparison admits equality, and
  // 29 refuses it and leaves the total at 0.
  for (const auto& [budget, fits] :
       std::vector<std::pair<std::int64_t, bool>>{{31, true}, {30, true}, {29, false}}) {
    ContextPack pack = packwright._build_pack({item(cheap)}, budget);
    EXPECT_EQ(pack.symbols.size(), fits ? 1u : 0u) << budget;
    EXPECT_EQ(pack.tokens_used, fits ? 30 : 0) << budget;
  }
}

TEST_F(AssemblyTest, TheEightFixedKeysAndTheFilesInOrderOfFirstUse) {
  // The first and third items share b.py, so the list must name it once and at its first use,
  // ahead of a.py. A closing "..." in a docstring is read as the sign that it was cut, while the
  // single full stop of "Whole." is not.
  ContextPack pack = packwright._build_pack(
      {item({.name = "a", .fqn = "m.a", .signature = "def a():", .start_line = 3, .end_line = 4}, "b.py"),
       item({.name = "b", .fqn = "m.b", .docstring = "Cut short..."}, "a.py"),
       item({.name = "c", .fqn = "m.c", .docstring = "Whole."}, "b.py"), item({.name = "d", .fqn = "m.d"})},
      1000, true, r.root());
  EXPECT_EQ(pack.files, (Texts{"b.py", "a.py"}));
  ASSERT_EQ(pack.symbols.size(), 4u);
  EXPECT_EQ(pack.symbols[0].dump(),
            R"({"fqn":"m.a","name":"a","kind":"function","file":"b.py","line":3,"signature":"def a():",)"
            R"("docstring":null,"docstring_truncated":false})");
  EXPECT_EQ(pack.symbols[1]["docstring_truncated"], true);
  EXPECT_EQ(pack.symbols[2]["docstring_truncated"], false);
  EXPECT_EQ(pack.symbols[3]["file"], "");  // no path: an empty file, nothing listed, no snippet
  // Optional entries are left out when they have no value and are not written as null, so a symbol
  // without an id and path shows just the fixed keys.
  EXPECT_EQ(keys_of(pack.symbols[3]).size(), 8u);
}

TEST_F(AssemblyTest, ThePacksSnippetAllowanceGrowsWithTheBudget) {
  write_lines("lines.txt", 6000);
  struct Case {
    std::int64_t max_tokens;
    bool deep;
    std::int64_t lines;
  };
  // 25 symbols of 200 lines each; ordinary ones show 50, deep ones 200.
  const std::vector<Case> cases{{840, false, 500},    {2504, false, 500},  {4200, false, 840},
                                {21000, false, 1250}, {21000, true, 2000}, {100000, true, 2000}};
  for (const Case& c : cases) {
    std::vector<RankedSymbol> ranked;
    std::set<std::string> deep;
    for (int i = 0; i < 25; ++i) {
      std::string fqn = fmt::format("m.s{:02}", i);
      ranked.push_back(
          item({.name = fqn.substr(2), .fqn = fqn, .start_line = 1, .end_line = 200}, "lines.txt"));
      if (c.deep) deep.insert(fqn);
    }
    ContextPack pack = packwright._build_pack(ranked, c.max_tokens, true, r.root(), deep);
    // All 25 symbols must be in the pack, or the line count would measure the token budget and not
    // the allowance. The one-character lines keep the snippets cheap enough for that, even at 840
    // tokens.
    ASSERT_EQ(pack.symbols.size(), 25u) << c.max_tokens;
    EXPECT_EQ(snippet_lines(pack), c.lines) << c.max_tokens << (c.deep ? " deep" : "");
  }
}

TEST_F(AssemblyTest, PerSymbolLineCaps) {
  write_lines("long.txt", 400);
  struct Case {
    std::int64_t span;
    bool deep;
    std::int64_t lines;
  };
  // The cap is 50 lines for an ordinary symbol and 200 for a deep one, and a shorter symbol shows
  // just its own span: 30 lines stay 30. The large budget keeps the pack's allowance out of the
  // result.
  const std::vector<Case> cases{{120, false, 50}, {120, true, 120}, {300, true, 200}, {30, false, 30}};
  for (const Case& c : cases) {
    const Made symbol{.name = "f", .fqn = "m.f", .start_line = 1, .end_line = c.span};
    std::set<std::string> deep;
    // Deep symbols are named by fqn, so the text here must equal the fqn of the record exactly.
    if (c.deep) deep.insert("m.f");
    ContextPack pack = packwright._build_pack({item(symbol, "long.txt")}, 100000, true, r.root(), deep);
    EXPECT_EQ(snippet_lines(pack), c.lines) << c.span << (c.deep ? " deep" : "");
  }
}

TEST_F(AssemblyTest, NoSnippetsWithoutRootOrWithoutTheSwitch) {
  write_lines("f.txt", 10);
  const Made symbol{.name = "f", .fqn = "m.f", .start_line = 1, .end_line = 5};
  // Both conditions are needed: the switch and a root to read beneath. Leaving out either gives an
  // entry without the key, and the last check shows that the same symbol does get a snippet when
  // both are present.
  EXPECT_FALSE(packwright._build_pack({item(symbol, "f.txt")}, 1000, true, std::nullopt)
                   .symbols[0]
                   .contains("snippet"));
  EXPECT_FALSE(
      packwright._build_pack({item(symbol, "f.txt")}, 1000, false, r.root()).symbols[0].contains("snippet"));
  EXPECT_TRUE(
      packwright._build_pack({item(symbol, "f.txt")}, 1000, true, r.root()).symbols[0].contains("snippet"));
}

TEST_F(AssemblyTest, ABlankSnippetIsNeitherShownCountedNorPriced) {
  r.write("blank.txt", repeated("   \n", 50));
  write_lines("lines.txt", 50);
  std::vector<RankedSymbol> ranked{
      item({.name = "b", .fqn = "m.b", .start_line = 1, .end_line = 50}, "blank.txt")};
  // Ten symbols of 50 lines use up the 500 lines allowed at this budget exactly, so even one
  // counted blank line would shorten the last snippet.
  for (int i = 0; i < 10; ++i) {
    std::string fqn = fmt::format("m.s{}", i);
    ranked.push_back(item({.name = fqn.substr(2), .fqn = fqn, .start_line = 1, .end_line = 50}, "lines.txt"));
  }
  ContextPack pack = packwright._build_pack(ranked, 840, true, r.root());
  EXPECT_FALSE(pack.symbols[0].contains("snippet"));
  // Had the blank lines counted, the allowance of 500 would have run out one symbol early.
  EXPECT_EQ(snippet_lines(pack), 500);
  EXPECT_TRUE(pack.symbols[10].contains("snippet"));
  // The blank symbol pays only its own 3 tokens. The other ten pay 3 each plus 24 for a snippet of
  // 99 characters, for 3 + 10 * 27 = 273. The name is not part of the price, so leaving it at its
  // default in the made record does no harm.
  EXPECT_EQ(pack.tokens_used,
            made({.name = "b", .fqn = "m.b"}).token_count() +
                10 * (made({.fqn = "m.s0"}).token_count() + estimate_tokens(repeated("x\n", 49) + "x")));
}

TEST_F(AssemblyTest, ExtractSnippetClipsToTheFileTheCapAndWhatIsLeft) {
  // The three kinds of line ending in one file must each count as one break, which makes five
  // lines: three of code and two empty. A reader that split at "\n" alone would place the later
  // lines wrongly.
  r.write("five.py", "    def f():\r\n        a = 1\r        b = 2   \n\n\n");
  struct Case {
    std::int64_t start, end, so_far, max_lines, cap;
    std::optional<std::string> snippet;
    std::int64_t lines;
  };
  // The line count can exceed what the text shows: for 1..10 the range is clipped to five lines
  // and all five are charged, though trailing blank space is removed from the text. With 480 lines
  // used of 482 two remain. A start of 0 is read as the first line, and a range past the end gives
  // nothing.
  const std::vector<Case> cases{
      {1, 3, 0, 50, 500, "    def f():\n        a = 1\n        b = 2", 3},  // indentation kept, ends unified
      {2, 2, 0, 50, 500, "        a = 1", 1},
      {1, 10, 0, 50, 500, "    def f():\n        a = 1\n        b = 2",
       5},  // cut at the end; blank lines counted
      {1, 5, 0, 2, 500, "    def f():\n        a = 1", 2},
      {1, 5, 480, 50, 482, "    def f():\n        a = 1", 2},
      {1, 5, 500, 50, 500, std::nullopt, 0},
      {7, 9, 0, 50, 500, std::nullopt, 0},  // the file shrank since indexing
      {0, 1, 0, 50, 500, "    def f():", 1},
  };
  for (const Case& c : cases) {
    auto [snippet, lines] =
        Packwright::_extract_snippet(r.root(), "five.py", c.start, c.end, c.so_far, c.max_lines, c.cap);
    EXPECT_EQ(snippet, c.snippet) << c.start << ".." << c.end;
    EXPECT_EQ(lines, c.lines) << c.start << ".." << c.end;
  }
}

TEST_F(AssemblyTest, ASnippetOfFiftyLinesGetsWhatIsLeftOfTheAllowance) {
  write_lines("fifty.txt", 50);
  // 480 of 500 lines are spent, so 20 remain. The snippet is shortened to that and not left out,
  // even though the symbol's own cap of 50 would allow the whole file.
  auto [snippet, lines] = Packwright::_extract_snippet(r.root(), "fifty.txt", 1, 50, 480, 50, 500);
  EXPECT_EQ(lines, 20);
  EXPECT_EQ(snippet, repeated("x\n", 19) + "x");
}

TEST_F(AssemblyTest, UndecodableBytesBecomeReplacementCharacters) {
  // 0xFF can never occur in UTF-8, and 0xC3 opens a pair that "z" does not complete, so each
  // becomes one replacement character and the "z" survives. The result has to be valid UTF-8
  // because the JSON library refuses by default to dump text that is not.
  r.write("bytes.py", "a\xFF\xC3z\n");
  auto [snippet, lines] = Packwright::_extract_snippet(r.root(), "bytes.py", 1, 1, 0);
  ASSERT_TRUE(snippet);
  EXPECT_EQ(*snippet, "a\uFFFD\uFFFDz");
  EXPECT_TRUE(utils::text::is_valid_utf8(*snippet));
}

// The confined reader: nothing outside the tree, no link, no FIFO, no huge file is ever read.
TEST_F(AssemblyTest, SnippetsAreReadOnlyFromRegularFilesBeneathTheRoot) {
  test_support::TempDir outside;
  test_support::write_file(outside / "secret.txt", "TOKEN=hunter2\n");
  r.write("inside.py", "visible\n");
  fs::create_symlink(outside / "secret.txt", r.root() / "link.py");
  fs::create_symlink(outside.path(), r.root() / "linked_dir");
  // This link points to a readable file inside the same tree and is refused all the same: being a
  // link is the reason, not where it leads.
  fs::create_symlink(r.root() / "inside.py", r.root() / "inner_link.py");
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did not
  // check the file type would hang the test here and not just fail it.
  ASSERT_EQ(::mkfifo((r.root() / "pipe.py").c_str(), 0600), 0);
  fs::create_directories(r.root() / "folder");
  { std::ofstream huge(r.root() / "huge.py"); }
  // Resizing sets the length without writing the content, which keeps a file one byte over the
  // limit cheap to make.
  fs::resize_file(r.root() / "huge.py", kMaxSnippetFileBytes + 1);
  { std::ofstream limit(r.root() / "limit.py"); }
  // A file of exactly the maximum size is the accepted side of the boundary. It holds no newline,
  // so it counts as a single line.
  fs::resize_file(r.root() / "limit.py", kMaxSnippetFileBytes);

  const std::vector<std::string> refused{"link.py",
                                         "linked_dir/secret.txt",
                                         "inner_link.py",
                                         "pipe.py",
                                         "folder",
                                         "huge.py",
                                         "../../" + outside.path().filename().string() + "/secret.txt",
                                         (outside / "secret.txt").string(),
                                         "missing.py"};
  for (const std::string& path : refused) {
    // A refusal gives the same pair as a range past the end of a file: no text and zero lines. The
    // caller therefore needs one check, and a refused file uses none of the pack's line allowance.
    EXPECT_EQ(Packwright::_extract_snippet(r.root(), path, 1, 1, 0),
              (std::pair<std::optional<std::string>, std::int64_t>{std::nullopt, 0}))
        << path;
  }
  EXPECT_EQ(Packwright::_extract_snippet(r.root(), "inside.py", 1, 1, 0).first, "visible");
  EXPECT_EQ(Packwright::_extract_snippet(r.root(), "limit.py", 1, 1, 0).second,
            1);  // the cap itself is allowed
}

TEST_F(AssemblyTest, ARefusedSnippetLeavesTheSymbolPricedWithoutIt) {
  test_support::TempDir outside;
  test_support::write_file(outside / "secret.txt", std::string(400, 's') + "\n");
  fs::create_symlink(outside / "secret.txt", r.root() / "link.py");
  const Made symbol{.name = "f", .fqn = "m.f", .start_line = 1, .end_line = 1};
  ContextPack pack = packwright._build_pack({item(symbol, "link.py")}, 1000, true, r.root());
  ASSERT_EQ(pack.symbols.size(), 1u);
  EXPECT_FALSE(pack.symbols[0].contains("snippet"));
  // The linked text has 400 characters and would have added 100 tokens. The price is that of the
  // bare symbol, so the refusal is settled before the cost is charged. The path is still listed
  // among the files, because the symbol itself was accepted.
  EXPECT_EQ(pack.tokens_used, made(symbol).token_count());
  EXPECT_EQ(pack.files, Texts{"link.py"});
}

// --- enrichment ------------------------------------------------------------------------------------

TEST(ExtractParameters, GoogleSphinxAndJsdocStyles) {
  struct Case {
    std::optional<std::string> docstring;
    std::optional<std::string> parameters;  // the JSON text of the list
  };
  // Styles are merged by parameter name and the first mention wins, so the Sphinx entry for path
  // is dropped after the Google one. "Args:" has to stand alone on its line, which is why "Args:
  // path: x" yields nothing. An indented "Default: fast" has the shape of a parameter and is
  // listed as one. The type key appears only when a type is given.
  const std::vector<Case> cases{
      {"Summary.\n\nArgs:\n    path (str): File path.\n    limit: Max items.\n\nReturns:\n    Thing.",
       R"([{"name":"path","description":"File path.","type":"str"},{"name":"limit","description":"Max items."}])"},
      {"Args:\n    mode: Mode to use.\n        Default: fast\n",
       R"([{"name":"mode","description":"Mode to use."},{"name":"Default","description":"fast"}])"},
      {"args:\n    path: x\n", R"([{"name":"path","description":"x"}])"},
      {"Args: path: x", std::nullopt},
      {":param path: The file path.\n:type path: str\n:param mode: Open mode\n:returns: handle",
       R"([{"name":"path","description":"The file path.","type":"str"},{"name":"mode","description":"Open mode"}])"},
      {"@param {string} url The address.\n@param retries How often.",
       R"([{"name":"url","description":"The address.","type":"string"},{"name":"retries","description":"How often."}])"},
      {"Args:\n    path: Google path.\n\n:param path: Sphinx path.\n",
       R"([{"name":"path","description":"Google path."}])"},
      {":param other: Other.\n@param {number} other JS other.\n@param extra Extra one.",
       R"([{"name":"other","description":"Other.\n@param {number} other JS other.\n@param extra Extra one."},)"
       R"({"name":"extra","description":"Extra one."}])"},
      {"Args:\n    név (szöveg): Érték ünnep.\n",
       R"([{"name":"név","description":"Érték ünnep.","type":"szöveg"}])"},
      {"Just prose, no parameters.", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto parameters = Packwright::_extract_parameters(c.docstring);
    std::optional<std::string> text;
    // No parameters is an empty optional and not an empty list, so the two are kept apart here:
    // "[]" would not equal std::nullopt.
    if (parameters) text = Json(*parameters).dump();
    EXPECT_EQ(text, c.parameters) << c.docstring.value_or("<none>");
  }
}

TEST(ExtractParameters, NoTextMakesItFail) {
  // Long runs of colons, hundreds of repeated markers, an unclosed brace and bytes that are not
  // UTF-8. The results are ignored; what matters is that a strange docstring in the indexed code
  // cannot end a pack build with an exception.
  const std::vector<std::string> docstrings{"Args:\n" + repeated(" a:" + std::string(200, ':') + "\n", 40),
                                            repeated(":param x: ", 300) + "\xFF\xFE",
                                            repeated("@param {", 500)};
  for (const std::string& docstring : docstrings) EXPECT_NO_THROW(Packwright::_extract_parameters(docstring));
}

TEST_F(LibraryTest, RelatedSymbolsAreOtherCallablesOfTheSameFile) {
  const Symbol step_a = symbol("app.steps.step_a");
  // The default limit is three, taken in file order and without the symbol itself, so step_a gets
  // step_b to step_d.
  auto related = packwright._get_related_symbols(step_a, "app/steps.py");
  ASSERT_TRUE(related);
  EXPECT_EQ(Json(*related).dump(), R"([{"fqn":"app.steps.step_b","kind":"function"},)"
                                   R"({"fqn":"app.steps.step_c","kind":"function"},)"
                                   R"({"fqn":"app.steps.step_d","kind":"function"}])");
  EXPECT_EQ(packwright._get_related_symbols(step_a, "app/steps.py", 10)->size(), 6u);
  // A negative limit counts from the end: of the six other steps the last four are dropped and two
  // remain. A limit of 0 leaves nothing and gives an empty optional, not an empty list.
  EXPECT_EQ(packwright._get_related_symbols(step_a, "app/steps.py", -4)->size(),
            2u);  // all but the last four
  EXPECT_EQ(packwright._get_related_symbols(step_a, "app/steps.py", 0), std::nullopt);

  // The file holds no other symbol: nothing related.
  EXPECT_EQ(packwright._get_related_symbols(symbol("app.aaa_import.unrelated"), "app/aaa_import.py"),
            std::nullopt);
  // The counter starts after the lookups above, so it covers only the calls that lack a path or a
  // file. Those must return before reaching the database.
  StatementCounter counter(testing_database(repo()));
  EXPECT_EQ(packwright._get_related_symbols(step_a, std::nullopt), std::nullopt);
  EXPECT_EQ(packwright._get_related_symbols(step_a, ""), std::nullopt);
  EXPECT_EQ(packwright._get_related_symbols(made({}), "app/steps.py"), std::nullopt);  // no file id
  EXPECT_EQ(counter.count(), 0);
}

TEST(RelatedSymbols, FieldsAndVariablesAreNotRelated) {
  IndexedRepo r;
  r.write(
       "shapes.go",
       "package shapes\n\nfunc Area() int { return 0 }\n\ntype Box struct {\n\tWidth int\n\tHeight int\n}\n")
      .index();
  Packwright packwright(r.repo());
  const Symbol area = indexed(r.repo(), "shapes.Area");
  // Makes sure the struct's fields are in the index at all. Without this the expectation below
  // would also hold if the indexer had skipped them.
  ASSERT_GE(r.repo().get_symbols_by_file(area.file_id()).size(), 3u);  // the fields are indexed, as variables
  // The struct is a class and so related; its fields are not.
  const auto related = packwright._get_related_symbols(area, "shapes.go");
  ASSERT_TRUE(related);
  EXPECT_EQ(Json(*related).dump(), R"([{"fqn":"shapes.Box","kind":"class"}])");
}

TEST_F(LibraryTest, UsageExamples) {
  // The first reference of load is an import; the first call is preferred.
  auto references = repo().get_references("app.parser.load").first;
  // The fixture must keep an import as the first reference. If a call came first, the next check
  // would pass without showing that calls are preferred.
  ASSERT_EQ(references.at(0).usage_type, "import");
  EXPECT_EQ(packwright._get_usage_example(symbol("app.parser.load")), "Used in: def make(self, kind):");
  // Only imports: the first of them.
  for (const auto& reference : repo().get_references("app.parser.ParserFactory").first)
    ASSERT_NE(reference.usage_type, "call");
  EXPECT_EQ(packwright._get_usage_example(symbol("app.parser.ParserFactory")),
            "Used in: def get_user(user_id):");
  EXPECT_EQ(packwright._get_usage_example(symbol("app.parser.parse_json")), std::nullopt);   // no references
  // The fqn is a real one with references, so the empty answer comes from the missing id alone.
  EXPECT_EQ(packwright._get_usage_example(made({.fqn = "app.parser.load"})), std::nullopt);  // no id
}

TEST(UsageExample, ACallerWithoutSignatureIsNamedByKindAndName) {
  IndexedRepo r;
  r.write(
       "web/store.ts",
       "export function audit(): void {}\n\nexport class Store {\n  save(): void {\n    audit();\n  }\n}\n")
      .index();
  Packwright packwright(r.repo());
  const Symbol audit = indexed(r.repo(), "web.store.audit");
  // The signature recorded for a TypeScript method is the text of its declaration, brace included,
  // and the example quotes it unchanged.
  EXPECT_EQ(packwright._get_usage_example(audit), "Used in: save(): void {");
  // The indexer records a signature for every method; only a hand-made row lacks one.
  testing_database(r.repo()).execute(
      "UPDATE symbols SET signature = NULL WHERE fqn = 'web.store.Store.save'");
  EXPECT_EQ(packwright._get_usage_example(audit), "Called by method `save`");
}

TEST_F(LibraryTest, TestPresenceOfASourceFile) {
  EXPECT_TRUE(packwright._has_tests("app/parser.py"));
  // test_steps.py calls only step_a but imports from app.steps. The next two files are imported by
  // no test and unknown to the index; both answer false without an error.
  EXPECT_TRUE(packwright._has_tests("app/steps.py"));
  EXPECT_FALSE(packwright._has_tests("app/user.py"));
  EXPECT_FALSE(packwright._has_tests("nowhere/unknown.py"));
  StatementCounter counter(testing_database(repo()));
  // The path itself marks a test file, so the answer is false without asking the index, just as
  // for a missing or empty path.
  EXPECT_FALSE(packwright._has_tests("tests/test_parser.py"));
  EXPECT_FALSE(packwright._has_tests(std::nullopt));
  EXPECT_FALSE(packwright._has_tests(""));
  EXPECT_EQ(counter.count(), 0);
}

TEST(TestPresence, AFailingLookupAnswersFalseWithADebugRecord) {
  // Uses an index of its own because the edges table is renamed below, which would break the other
  // tests of a shared library.
  IndexedRepo r;
  write_library(r);
  r.index();
  Packwright packwright(r.repo());
  // A broken index: the lookup's query cannot run.
  testing_database(r.repo()).execute("ALTER TABLE edges RENAME TO edges_gone");
  test_support::LogCapture log("halvet_mordane.workers.packwright");
  EXPECT_FALSE(packwright._has_tests("app/parser.py"));
  EXPECT_EQ(log.lines(), Texts{"DEBUG - Failed to check tests for app/parser.py"});
  // The swallowed error leaves its trace in the log record. That is the one place where a broken
  // index can be told from a file that has no tests, as both answer false.
  EXPECT_NE(log.traces().at(0), "");
}

TEST(Recommendations, FromTheTaskAndTheKindsOfThePack) {
  auto entries = [](const Texts& kinds) {
    std::vector<Json> symbols;
    for (const std::string& kind : kinds) symbols.push_back(Json{{"kind", kind}});
    return symbols;
  };
  const std::string none = "No matching symbols found. Try broader search terms.";
  const std::string few = "Few symbols matched. Consider exploring related components.";
  const std::string tests = "Found functions - consider their test requirements.";
  const std::string api = "Check for related API handlers and middleware.";
  struct Case {
    std::string task;
    std::vector<Json> symbols;
    Texts recommendations;
  };
  // Words are found inside other words: "latest" holds "test" and "rapid" holds "api". Five
  // symbols are no longer few, while four are. Ten methods bring no test advice even for a task
  // about tests, as functions are what it looks for. An entry without a kind is passed over.
  const std::vector<Case> cases{
      {"fix login", {}, {none}},
      {"Add tests for the API endpoint", entries({"function", "class", "method"}), {few, tests, api}},
      {"write unit tests", entries(Texts(10, "method")), {}},
      {"the latest rapid importer", entries(Texts(5, "function")), {tests, api}},
      {"test the endpoint", {}, {none, api}},
      {"check", entries(Texts(4, "class")), {few}},
      {"TEST it", {Json::object(), Json{{"kind", "function"}}}, {few, tests}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Packwright::_generate_recommendations(c.task, c.symbols), c.recommendations) << c.task;
}

TEST_F(LibraryTest, OnlyTheFirstAcceptedSymbolsCarryTheCostlyEnrichments) {
  // Ahead of them a symbol too expensive for the budget: it takes no enrichment slot.
  const Symbol expensive = made({.name = "big", .fqn = "a.big", .signature = std::string(4000, 's')});
  // The leading item costs over 1000 tokens against a budget of 840 and is skipped. Were the slots
  // counted by position in the ranked list, step_c would lose its usage example.
  std::vector<RankedSymbol> ranked{{expensive, 9.0, "app/parser.py"}};
  for (char letter = 'a'; letter <= 'g'; ++letter)
    ranked.push_back({symbol(std::string("app.steps.step_") + letter), 1.0, "app/steps.py"});

  ContextPack pack = packwright._build_pack(ranked, 840);
  ASSERT_EQ(pack.symbols.size(), 7u);
  const Texts fixed{"fqn", "name", "kind", "file", "line", "signature", "docstring", "docstring_truncated"};
  Texts with_usage = fixed;
  with_usage.insert(with_usage.end(), {"related", "usage_example", "has_tests"});
  Texts without_usage = fixed;
  without_usage.insert(without_usage.end(), {"related", "has_tests"});
  for (std::size_t i = 0; i < pack.symbols.size(); ++i) {
    // The first three accepted symbols carry a usage example, and the first five carry the related
    // list and the test flag. The later ones keep the fixed keys only, which bounds the lookups a
    // pack makes whatever its size.
    const Texts& expected = i < 3 ? with_usage : i < 5 ? without_usage : fixed;
    EXPECT_EQ(keys_of(pack.symbols[i]), expected) << i;
  }
  EXPECT_EQ(pack.symbols[0]["fqn"], "app.steps.step_a");
  EXPECT_EQ(pack.symbols[0]["usage_example"], "Used in: def step_g():");
  // app/parser.py belongs to the skipped symbol and must be missing: files are recorded when a
  // symbol is accepted, not when it is considered.
  EXPECT_EQ(pack.files, Texts{"app/steps.py"});
}

// --- the build entry -------------------------------------------------------------------------------

TEST_F(LibraryTest, TestIntentLetsTestCodeIn) {
  // Intent is recognised by "test" or "spec" anywhere in the task, in any case, so ordinary words
  // switch it on as well. The last task holds neither and must keep test_load out.
  const std::vector<std::pair<std::string, bool>> cases{
      {"add the latest pricing rule for load", true},  // "latest" holds "test"
      {"inspect the load", true},                      // "inspect" holds "spec"
      {"TESTING load", true},
      {"fix a load crash", false},
  };
  for (const auto& [task, tests_in] : cases) {
    Texts fqns = fqns_of(packwright.build_context_pack(task).symbols);
    EXPECT_TRUE(contains(fqns, "app.parser.load")) << task;
    EXPECT_EQ(contains(fqns, "tests.test_parser.test_load"), tests_in) << task;
  }
}

TEST_F(LibraryTest, SeedsComeFirstEachOnceAndOnlyWithAnId) {
  const Symbol a = symbol("app.parser.parse_json");
  const Symbol c = symbol("app.user.User");
  const Symbol no_id = made({.name = "ghost", .fqn = "ghost.B"});
  // Of the four seeds, the one without an id is dropped and the second a is ignored, which leaves
  // parse_json and User. User also matches the keyword "user" and must not return as an ordinary
  // candidate.
  ContextPack pack = packwright.build_context_pack("load the user", {.seed_symbols = {a, no_id, a, c}});
  Texts fqns = fqns_of(pack.symbols);
  ASSERT_GE(fqns.size(), 3u);
  EXPECT_EQ(Texts(fqns.begin(), fqns.begin() + 2), (Texts{"app.parser.parse_json", "app.user.User"}));
  EXPECT_EQ(std::count(fqns.begin(), fqns.end(), "app.parser.parse_json"), 1);
  EXPECT_EQ(std::count(fqns.begin(), fqns.end(), "app.user.User"), 1);
  EXPECT_FALSE(contains(fqns, "ghost.B"));
  // load is the strongest match that is not a seed, so it takes the first place behind them.
  EXPECT_EQ(fqns[2], "app.parser.load");

  // An empty seed list has to behave exactly like none at all, checked over the whole mapping and
  // not just the symbols.
  EXPECT_EQ(packwright.build_context_pack("load the user", {.seed_symbols = {}}).to_dict(),
            packwright.build_context_pack("load the user").to_dict());
}

TEST_F(LibraryTest, AWholePackWithSnippetsAndAdvice) {
  ContextPack pack = packwright.build_context_pack(
      "Refactor ParserFactory tests",
      {.include_snippets = true, .repo_root = root(), .prefer_kinds = {"class"}});
  ASSERT_FALSE(pack.symbols.empty());
  EXPECT_EQ(pack.symbols[0]["fqn"], "app.parser.ParserFactory");
  EXPECT_EQ(pack.symbols[0]["snippet"].get<std::string>().substr(0, 20), "class ParserFactory:");
  EXPECT_EQ(pack.symbols[0]["parameters"].dump(),
            R"([{"name":"path","description":"File path.","type":"str"}])");
  EXPECT_EQ(pack.symbols[0]["has_tests"], true);
  EXPECT_EQ(pack.recommendations, Texts{"Found functions - consider their test requirements."});
  EXPECT_EQ(pack.files.front(), "app/parser.py");
  std::int64_t tokens = 0;
  for (const Json& entry : pack.symbols) {
    // The total is rebuilt from the index: the symbol, its docstring and its snippet. Related
    // symbols, usage examples and parameters appear in the entries but are not charged, so the
    // real pack is somewhat larger than tokens_used says.
    const Symbol s = symbol(entry["fqn"].get<std::string>());
    tokens += s.token_count() + estimate_tokens(s.docstring().value_or("")) +
              estimate_tokens(entry.value("snippet", std::string()));
  }
  EXPECT_EQ(pack.tokens_used, tokens);
  // 840 is the default budget of 800 widened by five percent, the bound the assembly works with.
  EXPECT_LE(pack.tokens_used, 840);
}

TEST_F(LibraryTest, ATaskOfStopWordsStillRunsEveryStage) {
  // Confirms that the task leaves no keyword, so the symbols that follow can have come only from
  // the exported fallback.
  ASSERT_TRUE(Packwright::_extract_keywords("fix it so we do it").empty());
  ContextPack pack = packwright.build_context_pack("fix it so we do it");
  EXPECT_FALSE(pack.symbols.empty());  // exported symbols of the index, ranked
  for (const Json& entry : pack.symbols)
    EXPECT_FALSE(Packwright::_is_test_file(entry["file"].get<std::string>()));
}

TEST_F(LibraryTest, AnUnknownComponentEndsTheBuild) {
  EXPECT_EQ(message_of<utils::ValueError>(
                [&] { packwright.build_context_pack("load", {.component_filter = "billing"}); }),
            "Unknown component: billing");
  // One symbol and not two: the filter keeps the fallback from running, so refund_card of the same
  // component is not added to fill the pack.
  EXPECT_EQ(fqns_of(packwright.build_context_pack("charge_card", {.component_filter = "services"}).symbols),
            Texts{"services.billing.charge_card"});
}

TEST_F(LibraryTest, TheIndexingStatusOfTheBuilderAtBuildTime) {
  EXPECT_EQ(packwright.build_context_pack("load").indexing_in_progress, false);
  EXPECT_EQ(packwright.build_context_pack("load").progress, 100);
  // The progress is passed on as given: 140 and -3 are neither clamped nor refused. A caller that
  // shows it as a percentage must limit it itself.
  const std::vector<std::tuple<bool, std::int64_t, bool, std::int64_t>> cases{
      {true, 40, true, 40}, {false, 100, false, 100}, {true, 140, true, 140}, {true, -3, true, -3}};
  for (const auto& [in_progress, progress, shown_flag, shown_progress] : cases) {
    packwright.set_indexing_status(in_progress, progress);
    ContextPack pack = packwright.build_context_pack("load");
    EXPECT_EQ(pack.indexing_in_progress, shown_flag);
    EXPECT_EQ(pack.progress, shown_progress);
  }
  packwright.set_indexing_status(true, 40);
  ContextPack earlier = packwright.build_context_pack("load");
  // Without a second argument the progress goes back to 100, so ending the indexing does not leave
  // the former 40 in later packs.
  packwright.set_indexing_status(false);
  EXPECT_EQ(packwright.build_context_pack("load").progress, 100);
  EXPECT_EQ(earlier.progress, 40);  // a pack keeps what it was built with
}

TEST(BuildEntry, NothingMatchesInAnEmptyIndex) {
  IndexedRepo r;
  // Indexes a tree without files, so the tables exist but are empty. Keyword search and fallback
  // both find nothing, and the build still returns a complete pack with advice instead of failing.
  r.index();
  Packwright packwright(r.repo());
  EXPECT_EQ(
      packwright.build_context_pack("fix login").to_dict().dump(),
      R"({"symbols":[],"files":[],"recommendations":["No matching symbols found. Try broader search terms."],)"
      R"("tokens_used":0,"indexing_in_progress":false,"progress":100})");
}

TEST(BuildEntry, TheBudgetIsWidenedByFivePercent) {
  // One function of exactly 820 tokens, over the default budget of 800 and within its widened 840:
  // "app.wide.<name> function <signature>" with the signature cut to 200 characters by the indexer.
  IndexedRepo r;
  // "app.wide. function " takes 19 characters and the signature 200, so the name gets 3280 - 19 -
  // 200 = 3061 letters, and 3280 / 4 is 820. The name is longer than 200 letters, so the signature
  // is sure to reach its cut.
  const std::string name(3280 - std::string("app.wide. function ").size() - 200, 'w');
  r.write("app/wide.py", "def " + name + "(first, second):\n    return 1\n").index();
  Packwright packwright(r.repo());
  ASSERT_EQ(indexed(r.repo(), "app.wide." + name).token_count(), 820);

  // The smallest accepting budget is 781: times 1.05 it gives 820.05, which covers 820, while 780
  // gives 819 and falls one short.
  const std::vector<std::pair<std::int64_t, bool>> cases{{800, true}, {781, true}, {780, false}, {820, true}};
  for (const auto& [budget, accepted] : cases) {
    ContextPack pack = packwright.build_context_pack(name, {.token_budget = budget});
    EXPECT_EQ(pack.symbols.size(), accepted ? 1u : 0u) << budget;
  }
}

// The statements of a pack do not grow with the number of candidates.
TEST(BuildEntry, AsManyStatementsForTwentyFourCandidatesAsForFifty) {
  auto statements_for = [](int functions) {
    IndexedRepo r;
    std::string source;
    for (int i = 0; i < functions; ++i) source += fmt::format("def widget_{:02}():\n    pass\n\n\n", i);
    r.write("widgets.py", source).index();
    Packwright packwright(r.repo());
    // Created after the indexing, so only the statements of the build itself are counted.
    StatementCounter counter(testing_database(r.repo()));
    ContextPack pack = packwright.build_context_pack("widget", {.wide_match = true});
    // 24 functions all fit under the cap of 25 symbols, and 55 are cut to it. This shows that both
    // runs did real work before their statement counts are compared.
    EXPECT_EQ(pack.symbols.size(), std::min<std::size_t>(functions, Packwright::MAX_SYMBOLS));
    return counter.count();
  };
  // 24 candidates are enough to keep the fallback from running, as are 55. A number below twenty
  // would add the fallback's query to one side and spoil the comparison.
  const int few = statements_for(24);
  EXPECT_EQ(statements_for(55), few);
  // Equal counts alone could still both be large, so this also sets an upper bound, below one
  // statement for each of fifty candidates.
  EXPECT_LT(few, 50);
}

}  // namespace
}  // namespace halvet_mordane::workers
