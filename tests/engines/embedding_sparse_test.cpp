// The built-in sparse TF-IDF backend: code-aware terms, field weights, vectors that do not depend on
// the other texts of a call, and an inverse document frequency taken over the whole stored set by the
// search, checked over real indexes built by the indexer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/storage/repository.h"
#include "support/indexed_repo.h"

namespace halvet_mordane::engines {
namespace {

using test_support::IndexedRepo;
using Texts = std::vector<std::string>;

// The term weights of one text before hashing, as term → weight.
std::map<std::string, double> terms_of(std::string_view text) {
  SparseTfidfBackend backend;
  SparseTfidfBackend::TermWeights weights;
  // A one-line text is weighted evenly, as a question is.
  backend._add_terms(text, 1.0, weights);
  return {weights.begin(), weights.end()};
}

Texts names_of(const std::vector<models::Symbol>& symbols) {
  Texts names;
  for (const models::Symbol& symbol : symbols) names.push_back(symbol.name());
  return names;
}

TEST(SparseTfidfBackendTest, IdentifiersSplitIntoTheirWords) {
  const std::vector<std::pair<std::string, Texts>> cases = {
      {"SecureCookieSessionInterface", {"secure", "cookie", "session", "interface"}},
      {"get_signing_serializer", {"get", "signing", "serializer"}},
      {"getHTTPResponse2", {"get", "http", "response", "2"}},
      {"utf8Decode", {"utf", "8", "decode"}},
      {"__init__", {"init"}},
      {"plain", {"plain"}},
  };
  for (const auto& [identifier, words] : cases) {
    EXPECT_EQ(SparseTfidfBackend::_identifier_words(identifier), words) << identifier;
  }
}

TEST(SparseTfidfBackendTest, WordFormsMeetInOneStem) {
  const std::vector<Texts> groups = {{"cookie", "cookies"},
                                     {"sign", "signs", "signed", "signing", "signer"},
                                     {"serialize", "serializer", "serialization", "serializes"},
                                     {"engine", "engines"},
                                     {"connect", "connection", "connecting", "connected"}};
  for (const Texts& group : groups) {
    for (const std::string& word : group) {
      EXPECT_EQ(SparseTfidfBackend::_stem(word), SparseTfidfBackend::_stem(group.front())) << word;
    }
  }
  // Different words stay apart.
  EXPECT_NE(SparseTfidfBackend::_stem("session"), SparseTfidfBackend::_stem("sign"));
}

TEST(SparseTfidfBackendTest, AnIdentifierCountsByItsWordsAndWhole) {
  const auto terms = terms_of("SecureCookieSessionInterface");
  for (const std::string word : {"secure", "cookie", "session", "interface"}) {
    EXPECT_TRUE(terms.contains(SparseTfidfBackend::_stem(word))) << word;
  }
  // The whole identifier, in either spelling, is one more term, shared by camel and snake case.
  EXPECT_TRUE(terms.contains("=securecookiesessioninterface"));
  EXPECT_TRUE(terms_of("secure_cookie_session_interface").contains("=securecookiesessioninterface"));
  // Stop words say nothing; a single word adds no whole-identifier term.
  EXPECT_EQ(terms_of("where are the cookies"), (std::map<std::string, double>{{"cooki", 1.0}}));
}

TEST(SparseTfidfBackendTest, TheNameCountsAboveTheDocstring) {
  SparseTfidfBackend backend;
  // "cookie" once in the name of one symbol, once in the docstring of another.
  const auto named =
      backend._terms("function pkg.sessions.cookie_domain\ndef cookie_domain(app)\nThe domain.");
  const auto described =
      backend._terms("function pkg.sessions.domain_of\ndef domain_of(app)\nThe cookie domain.");
  // The term of a one-word question is the word's own term.
  const std::uint32_t cookie = backend._terms("cookie").front().first;
  const auto weight = [cookie](const storage::SparseTerms& terms) {
    const auto found =
        std::find_if(terms.begin(), terms.end(), [&](const auto& term) { return term.first == cookie; });
    return found == terms.end() ? 0.0 : found->second;
  };
  EXPECT_GT(weight(named), weight(described));
  EXPECT_GT(weight(described), 0.0);
}

TEST(SparseTfidfBackendTest, AVectorDoesNotDependOnTheOtherTextsOfItsCall) {
  SparseTfidfBackend backend;
  const Texts texts = {"function a.parse_config\ndef parse_config(path)\nRead the file.",
                       "function a.write_config\ndef write_config(path, data)", "open a socket"};
  const std::vector<Embedding> together = backend.embed(texts);
  ASSERT_EQ(together.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(backend.embed({texts[i]}).front(), together[i]) << texts[i];
    EXPECT_TRUE(storage::is_sparse_embedding(together[i]));
  }
  EXPECT_EQ(backend.embed({""}).front(), storage::make_sparse_embedding({}));
}

// Sessions and pools, with a test module whose functions use the same words.
void write_fixture(IndexedRepo& indexed) {
  indexed.write("src/web/sessions.py",
                "class SecureCookieSessionInterface:\n"
                "    \"\"\"Stores the session in a signed cookie.\"\"\"\n"
                "\n"
                "    def get_signing_serializer(self, app):\n"
                "        \"\"\"The serializer that signs session cookies.\"\"\"\n"
                "        return None\n"
                "\n"
                "    def open_session(self, app, request):\n"
                "        \"\"\"Load the session from the request cookie.\"\"\"\n"
                "        return None\n"
                "\n"
                "\n"
                "def get_cookie_domain(app):\n"
                "    \"\"\"The domain the session cookie is set for.\"\"\"\n"
                "    return None\n");
  indexed.write("src/db/pool.py",
                "class QueuePool:\n"
                "    \"\"\"A pool that keeps a queue of connections.\"\"\"\n"
                "\n"
                "    def checkout(self):\n"
                "        \"\"\"Check a connection out of the pool.\"\"\"\n"
                "        return None\n"
                "\n"
                "    def return_conn(self, conn):\n"
                "        \"\"\"Return a connection to the pool.\"\"\"\n"
                "        return None\n");
  indexed.write("tests/test_sessions.py",
                "def test_session_cookie_signed():\n"
                "    \"\"\"The session cookie is signed by SecureCookieSessionInterface.\"\"\"\n"
                "    return None\n"
                "\n"
                "\n"
                "def test_secure_cookie_session_interface_opens():\n"
                "    return None\n");
  indexed.index();
}

TEST(SparseTfidfSearchTest, WeightsDoNotChangeWithTheBatchesThatEmbeddedThem) {
  IndexedRepo one_batch;
  IndexedRepo small_batches;
  write_fixture(one_batch);
  write_fixture(small_batches);
  EmbeddingEngine engine;
  const std::int64_t stored = embed_missing_symbols(engine, one_batch.repo(), 1000);
  EXPECT_EQ(embed_missing_symbols(engine, small_batches.repo(), 2), stored);
  EXPECT_GE(stored, 8);
  EXPECT_TRUE(small_batches.repo().get_symbols_without_embedding(engine.backend_name(), 10).empty());

  for (const std::string question : {"where are session cookies signed", "return a connection to the pool",
                                     "which domain the cookie is set for"}) {
    const Embedding query = engine.embed_single(question);
    const Texts whole =
        names_of(one_batch.repo().search_symbols_by_embedding(query, engine.backend_name(), 10));
    EXPECT_EQ(names_of(small_batches.repo().search_symbols_by_embedding(query, engine.backend_name(), 10)),
              whole)
        << question;
    EXPECT_FALSE(whole.empty()) << question;
  }
}

TEST(SparseTfidfSearchTest, RareTermsOutweighCommonOnesOverTheWholeSet) {
  IndexedRepo indexed;
  write_fixture(indexed);
  EmbeddingEngine engine;
  embed_missing_symbols(engine, indexed.repo());
  // "session" is in most symbols of the sessions module, "domain" in one: the question that holds
  // both finds the one that holds the rare one first.
  const std::vector<models::Symbol> found = indexed.repo().search_symbols_by_embedding(
      engine.embed_single("session domain"), engine.backend_name(), 3);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().name(), "get_cookie_domain");
}

}  // namespace
}  // namespace halvet_mordane::engines
