// The semantic symbol search over real indexes whose symbol vectors come from the built-in TF-IDF backend,
// with the decision-model rerank answered by a loopback HTTP server and cached in the index database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/text.h"
#include "support/indexed_repo.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace halvet_mordane::actiondesk {
namespace {

namespace text = utils::text;
using test_support::IndexedRepo;
using test_support::LogCapture;
using test_support::LoopbackServer;
using test_support::Reply;
using testing::StartsWith;
using Texts = std::vector<std::string>;

// Shares "parse", "configuration" and "file" with the docstring of parse_config, which is
// therefore expected at the top of the similarity order.
constexpr const char* kQuery = "parse the configuration file";
// Expected whenever the query vector or the engine is missing, whichever of the two it is.
const std::string kNeedsEngine =
    "semantic search needs an embedding engine; none is available here; these are the keyword symbol "
    "search's "
    "answers.";
// The start of the logged warning. The test of failed calls strips it to get at the full error
// message behind it.
const std::string kRerankWarning = "semantic search: rerank unavailable, keeping cosine order: ";

std::string repeat(std::string_view piece, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += piece;
  return result;
}

// Follows the object's own order, so comparing the result pins the order of the fields and not
// just their presence.
Texts keys_of(const Json& object) {
  Texts keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Keeps the ranking. at() throws when an entry has no "fqn", so a malformed entry fails the test
// instead of being skipped.
Texts fqns_of(const Json& entries) {
  Texts fqns;
  for (const Json& entry : entries) fqns.push_back(entry.at("fqn").get<std::string>());
  return fqns;
}

// The same list for symbols straight from the store, so that a search answer and the expected
// shortlist can be compared directly.
Texts fqns_of(const std::vector<models::Symbol>& symbols) {
  Texts fqns;
  for (const models::Symbol& symbol : symbols) fqns.push_back(symbol.fqn());
  return fqns;
}

// The note for a search that has both vector and engine but finds no vector stored under that
// engine's backend name.
std::string no_embeddings_note(const std::string& backend) {
  return "no symbol embeddings for backend '" + backend + "'; these are the keyword symbol search's answers.";
}

// The complete answer to a blank query: no note and no backend, and the query is repeated as it
// was given, blanks included.
Json empty_result(const std::string& query) {
  return {{"action", "semantic"}, {"query", query}, {"results", Json::array()}, {"total", 0}};
}

// A decision endpoint's answer: "best" with the given probabilities (none: no "best" answer), "exists"
// when given.
Reply answer(const std::optional<Json>& probabilities, std::optional<double> exists = 0.8) {
  // Starts as an object, so leaving out both answers still sends {} and not null.
  Json answers = Json::object();
  if (probabilities)
    answers["best"] = {{"choice", "C00"}, {"confidence", 0.5}, {"probabilities", *probabilities}};
  // Left out entirely when not given, which differs from sending 0.0: the search reports a missing
  // answer as 0.5.
  if (exists) answers["exists"] = {{"noul", *exists}};
  // The cost has more digits than the search reports, so the rounding shows: 0.0012345678 becomes
  // 0.001235. The served model's name differs from the configured one.
  const Json body = {{"answers", answers},
                     {"model", "jev-served"},
                     {"usage", {{"input_tokens", 1234}, {"output_tokens", 7}, {"cost", 0.0012345678}}}};
  return {200, body.dump()};
}

// Pads to at least two digits and never cuts: 0 gives C00, 9 gives C09, 10 gives C10 and 100 gives
// C100.
std::string label(std::size_t position) {
  std::string digits = std::to_string(position);
  return "C" + (digits.size() < 2 ? "0" + digits : digits);
}

// Label → probability rising with the position, so that the rerank reverses the cosine order.
Json rising(std::size_t candidates) {
  Json probabilities = Json::object();
  // Position 0 gets 0.01, position 1 gets 0.02 and position 29 gets 0.30. No two are equal, so the
  // reversed order is the only right one.
  for (std::size_t i = 0; i < candidates; ++i) probabilities[label(i)] = 0.01 * static_cast<double>(i + 1);
  return probabilities;
}

// at() throws when the server received fewer requests, so a search that never asked the model
// fails here and is not read as an empty body.
Json request_body(const LoopbackServer& server, std::size_t index = 0) {
  return Json::parse(server.requests().at(index).body);
}

// A configured client with the rerank switched on; a failed call is not retried.
engines::DecisionConfig rerank_config(const std::string& url) {
  // With no retries one queued reply is enough for a failing call, and its message says "after 1
  // attempts". The key has to be set: without one the rerank is skipped.
  return {.enabled = true,
          .base_url = url,
          .model = "jev-test",
          .api_key = "k-test",
          .max_retries = 0,
          .search_rerank = true};
}

// Configuration and networking functions with docstrings, a docstring longer than the rerank listing keeps
// (non-ASCII, so that a byte cut would split a character), a function with a signature only and a class,
// and optionally a module of `generated` small handlers.
class SemanticRepo {
 public:
  // All files are written before the single indexing run at the end, so the symbols exist once the
  // object is built. Vectors do not: a test that needs them calls embed_symbols, and the tests of
  // the keyword fallback rely on their absence.
  explicit SemanticRepo(int generated = 0) {
    indexed.write("src/config/loader.py",
                  "def parse_config(path):\n"
                  "    \"\"\"Parse the configuration file at path into a settings mapping.\"\"\"\n"
                  "    return {}\n"
                  "\n"
                  "\n"
                  "def write_config(path, settings):\n"
                  "    \"\"\"Write the settings mapping back to the configuration file.\"\"\"\n"
                  "    return None\n");
    indexed.write("src/net/client.py",
                  "def send_request(url, body):\n"
                  "    \"\"\"Send an HTTP request to the url and return the response body.\"\"\"\n"
                  "    return body\n"
                  "\n"
                  "\n"
                  "def open_socket(host, port):\n"
                  "    \"\"\"Open a TCP socket connection to the host and port.\"\"\"\n"
                  "    return None\n");
    // The docstring has 209 characters, 9 of "Accents: " and 200 accented ones. The listing keeps
    // 150, which leaves 141 of the accented ones.
    indexed.write("src/text/accents.py",
                  "def describe_accents(value):\n"
                  "    \"\"\"Accents: " +
                      repeat("\u00e9", 200) +
                      "\"\"\"\n"
                      "    return value\n"
                      "\n"
                      "\n"
                      "def bare_helper(a, b):\n"
                      "    return a + b\n"
                      "\n"
                      "\n"
                      "class Plain:\n"
                      "    pass\n");
    std::string handlers;
    // The handlers differ only in their number. They are there to make the index larger than the
    // shortlist, not to be found by a query.
    for (int i = 0; i < generated; ++i) {
      const std::string n = std::to_string(i);
      handlers += "def handle_case_" + n + "(x):\n    \"\"\"Handle dispatch case " + n +
                  ".\"\"\"\n    return x\n\n\n";
    }
    // With nothing generated no file is written at all, so the small repository has no empty
    // module in its index.
    if (generated > 0) indexed.write("src/gen/handlers.py", handlers);
    indexed.index();
  }

  storage::Repository& repo() { return indexed.repo(); }

  // What the daemon's worker does after indexing: one vector per function and class, under the backend's
  // name. Returns how many were stored.
  std::size_t embed_symbols() {
    const std::vector<models::Symbol> symbols =
        repo().get_symbols_without_embedding(engine.backend_name(), 10000);
    std::vector<std::string> texts;
    for (const models::Symbol& symbol : symbols) {
      // An absent docstring falls back to the signature, and an absent signature to nothing, so
      // each symbol has at least its qualified name to embed.
      texts.push_back(symbol.fqn() + " " + symbol.docstring().value_or(symbol.signature().value_or("")));
    }
    const std::vector<engines::Embedding> vectors = engine.embed(texts);
    // Vectors and symbols are paired by position, so the texts must be built in the order of the
    // symbols and the engine must return one vector per text. The symbols come from the database
    // and so have an id.
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      repo().store_symbol_embedding(*symbols[i].id(), vectors[i], engine.backend_name());
    }
    return symbols.size();
  }

  // Must come from the same engine as the stored vectors: the cosine of vectors made in different
  // ways says nothing about likeness.
  std::vector<double> vector_of(const std::string& query) { return engine.embed_single(query); }

  // The similarity order the search starts from, as the store gives it.
  std::vector<models::Symbol> shortlist(const std::string& query, std::int64_t top_k) {
    // The name is written out and has to be the one embed_symbols stores under. Going to the store
    // directly gives the tests an expected order that does not pass through the search they check.
    return repo().search_symbols_by_embedding(vector_of(query), "tfidf", top_k);
  }

  // Always passes a vector and an engine, so tests of a missing one call the handler themselves.
  // Without a client no rerank takes place.
  Json search(const std::string& query, std::int64_t limit = 20,
              const engines::DecisionClient* client = nullptr) {
    return handle_search_semantic(repo(), query, vector_of(query), &engine, limit, client);
  }

  // A client whose cache is this index's database, as the standalone server builds it.
  std::unique_ptr<engines::DecisionClient> client(const engines::DecisionConfig& config) {
    // Cached answers live in the fixture's database: two clients of one fixture share them, and a
    // new fixture starts without any.
    return std::make_unique<engines::DecisionClient>(
        config, std::make_shared<engines::RepositoryDecisionCache>(repo()));
  }
  std::unique_ptr<engines::DecisionClient> client(const std::string& url) {
    return client(rerank_config(url));
  }

  IndexedRepo indexed;
  // The dense hashed vectors of a configured width, named "tfidf": the form vectors stored before the
  // sparse backend had, which must stay searchable.
  engines::EmbeddingEngine engine{Json{{"backend", "tfidf"}, {"dimension", 256}}};
};

// --- early answers -------------------------------------------------------------------------------------

TEST(SemanticSearch, ABlankQueryGivesAnEmptyResultWithoutANote) {
  SemanticRepo fixture;
  const std::vector<double> vector = fixture.vector_of(kQuery);
  for (const std::string query : {" \t\n ", "   "}) {
    // With neither vector nor engine a normal query would get a note. The plain empty result shows
    // that the blank check comes before that fallback, and the second call shows that having both
    // changes nothing.
    EXPECT_EQ(handle_search_semantic(fixture.repo(), query, std::nullopt, nullptr, 20, nullptr),
              empty_result(query));
    EXPECT_EQ(handle_search_semantic(fixture.repo(), query, vector, &fixture.engine, 20, nullptr),
              empty_result(query));
  }
}

TEST(SemanticSearch, MissingPiecesFallBackToTheKeywordSearchWithTheirNote) {
  SemanticRepo fixture;
  const std::vector<double> vector = fixture.vector_of(kQuery);
  struct Case {
    std::string name;
    std::string query;
    bool vector;
    bool engine;
    std::string note;
  };
  // Nothing is embedded in this fixture, so the last case, which has both vector and engine, gets
  // past the first check and stops at the lack of stored vectors.
  const std::vector<Case> cases = {
      {"no vector", kQuery, false, true, kNeedsEngine},
      {"no engine", kQuery, true, false, kNeedsEngine},
      {"neither", " padded query ", false, false, kNeedsEngine},
      {"nothing stored", kQuery, true, true, no_embeddings_note("tfidf")},
  };
  for (const Case& c : cases) {
    const Json result =
        handle_search_semantic(fixture.repo(), c.query, c.vector ? std::optional(vector) : std::nullopt,
                               c.engine ? &fixture.engine : nullptr, 20, nullptr);
    EXPECT_EQ(result.at("note"), c.note) << c.name;
    // A "backend" field would claim that vectors gave the ranking; the keyword answers must not
    // carry one.
    EXPECT_FALSE(result.contains("backend")) << c.name;
    EXPECT_EQ(result.at("total"), result.at("results").size()) << c.name;
    // "parse" and "configuration" are words of the question; "padded" and "query" name nothing.
    const Texts fqns = fqns_of(result.at("results"));
    // The padded query names no symbol, so its fallback has an empty list but still its note. This
    // compares the characters, since one side is a std::string.
    if (c.query == kQuery) {
      EXPECT_THAT(fqns, testing::Contains("src.config.loader.parse_config")) << c.name;
    } else {
      EXPECT_THAT(fqns, testing::IsEmpty()) << c.name;
    }
  }
}

TEST(SemanticSearch, VectorsOfAnotherBackendDoNotTakePart) {
  SemanticRepo fixture;
  const std::vector<double> vector = fixture.vector_of(kQuery);
  for (const models::Symbol& symbol : fixture.repo().get_symbols_without_embedding("local:other-model")) {
    // Each symbol gets the query's own vector, the best match possible. If vectors of another
    // backend were compared at all, these would surely be found; only the name keeps them out.
    fixture.repo().store_symbol_embedding(*symbol.id(), vector, "local:other-model");
  }
  const Json result = fixture.search(kQuery);
  EXPECT_EQ(result.at("note"), no_embeddings_note("tfidf"));
  EXPECT_FALSE(result.contains("backend"));
}

TEST(SemanticSearch, ResultsFollowTheSimilarityOrderWithTheirPaths) {
  SemanticRepo fixture;
  const std::size_t stored = fixture.embed_symbols();
  const Json result = fixture.search(kQuery, 3);

  const std::vector<models::Symbol> shortlist = fixture.shortlist(kQuery, 30);
  // The shortlist of 30 has room for all symbols, so every stored vector takes part and the total
  // below can be compared with the stored count.
  ASSERT_EQ(shortlist.size(), stored);
  Json entries = Json::array();
  for (std::size_t i = 0; i < 3; ++i) {
    entries.push_back(replyforms::build_symbol_search_result(
        shortlist[i], fixture.repo().get_file_path_for_symbol(shortlist[i])));
  }
  // The total is the size of the shortlist and not the number of entries returned: three results
  // come back, while "total" counts all the symbols.
  const Json expected = {{"action", "semantic"},
                         {"query", kQuery},
                         {"results", entries},
                         {"total", stored},
                         {"backend", "tfidf"}};
  EXPECT_EQ(result, expected);
  EXPECT_EQ(result.at("results").at(0).at("fqn"), "src.config.loader.parse_config");
  EXPECT_EQ(result.at("results").at(0).at("file"), "src/config/loader.py");
}

TEST(SemanticSearch, TheShortlistHoldsThirtyOrTheLimitWhicheverIsLarger) {
  SemanticRepo fixture(60);
  const std::size_t stored = fixture.embed_symbols();
  // More than 60 symbols make sure that the rows for 5, 20 and 50 are cut by the limit or the
  // shortlist and not by a lack of symbols.
  ASSERT_GT(stored, 60u);
  struct Case {
    std::int64_t limit;
    std::size_t results;
    std::size_t total;
  };
  // A limit of 5 still ranks max(5, 30) = 30 candidates and returns 5 of them. A limit of 50
  // widens the shortlist to 50. At 100 the symbols run out first, so both numbers are the stored
  // count.
  for (const Case& c : std::vector<Case>{{5, 5, 30}, {20, 20, 30}, {50, 50, 50}, {100, stored, stored}}) {
    const Json result = fixture.search(kQuery, c.limit);
    EXPECT_EQ(result.at("results").size(), c.results) << c.limit;
    EXPECT_EQ(result.at("total"), c.total) << c.limit;
    const Texts similar = fqns_of(fixture.shortlist(kQuery, std::max<std::int64_t>(c.limit, 30)));
    EXPECT_EQ(fqns_of(result.at("results")), Texts(similar.begin(), similar.begin() + c.results)) << c.limit;
  }
}

TEST(SemanticSearch, ASymbolWhoseFileRowIsGoneHasNoPath) {
  SemanticRepo fixture;
  fixture.embed_symbols();
  // The indexer removes a file's symbols with it; a row left behind is what a concurrent removal between the
  // similarity search and the path lookup looks like.
  storage::Repository& repo = fixture.repo();
  // Enforcement is off just for the delete, so that the symbol rows stay behind without their
  // file, and is on again before the search runs.
  testing_database(repo).execute("PRAGMA foreign_keys=OFF");
  testing_database(repo).execute("DELETE FROM files WHERE path = 'src/net/client.py'");
  testing_database(repo).execute("PRAGMA foreign_keys=ON");

  const Json result = fixture.search(kQuery);
  std::size_t pathless = 0;
  for (const Json& entry : result.at("results")) {
    const bool from_gone_file = entry.at("fqn").get<std::string>().starts_with("src.net.client.");
    // Checks both directions: entries of the deleted file have a null path, and all others still
    // have one.
    EXPECT_EQ(entry.at("file").is_null(), from_gone_file) << entry.at("fqn");
    pathless += from_gone_file ? 1 : 0;
  }
  // The file held send_request and open_socket. Without this count the loop would also pass if
  // neither had been returned.
  EXPECT_EQ(pathless, 2u);
}

// --- rerank switched off -------------------------------------------------------------------------------

TEST(SemanticSearch, WithoutTheRerankSwitchNoModelIsAsked) {
  SemanticRepo fixture;
  fixture.embed_symbols();
  // The waiting answer would reverse the order and, with 0.1 for "exists", add a note. A rerank
  // that ran by mistake would show in the result as well as in the request list.
  LoopbackServer server({answer(rising(30), 0.1)});
  const Json plain = fixture.search(kQuery, 5);
  ASSERT_EQ(keys_of(plain), (Texts{"action", "query", "results", "total", "backend"}));

  const engines::DecisionConfig on = rerank_config(server.url("/decide"));
  struct Case {
    std::string name;
    engines::DecisionConfig config;
  };
  engines::DecisionConfig switch_off = on;
  switch_off.search_rerank = false;
  engines::DecisionConfig disabled = on;
  disabled.enabled = false;
  engines::DecisionConfig keyless = on;
  keyless.api_key = std::nullopt;
  // Starts from the configuration with the rerank off and turns on a different feature, so an
  // enabled client with a key is still not enough to ask the model.
  engines::DecisionConfig other_feature = switch_off;
  other_feature.ask_filter = true;
  for (const Case& c : std::vector<Case>{{"switch off", switch_off},
                                         {"client disabled", disabled},
                                         {"no key", keyless},
                                         {"another feature on", other_feature}}) {
    const auto client = fixture.client(c.config);
    EXPECT_EQ(fixture.search(kQuery, 5, client.get()), plain) << c.name;
  }
  // Checked after all four clients, as any one of them could have sent the request.
  EXPECT_TRUE(server.requests().empty());
}

// --- rerank --------------------------------------------------------------------------------------------

TEST(SemanticSearch, TheRerankAsksAboutEveryCandidateAndReordersByProbability) {
  SemanticRepo fixture;
  // The indexer gives every Python definition a signature; a symbol with neither text is made by hand.
  testing_database(fixture.repo())
      .execute("UPDATE symbols SET signature = NULL, docstring = '' WHERE name = 'Plain'");
  // Has to follow the update above, since the texts to embed are read from the symbol rows.
  const std::size_t stored = fixture.embed_symbols();
  const std::vector<models::Symbol> shortlist = fixture.shortlist(kQuery, 30);
  LoopbackServer server({answer(rising(stored))});
  const auto client = fixture.client(server.url("/decide"));

  const Json result = fixture.search(kQuery, 3, client.get());

  // The last candidate has the highest probability, so the expected ranking is the shortlist
  // backwards. The limit of 3 applies after the reordering, otherwise only the first three would
  // change places.
  Texts reversed = fqns_of(shortlist);
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(fqns_of(result.at("results")), Texts(reversed.begin(), reversed.begin() + 3));
  EXPECT_EQ(keys_of(result), (Texts{"action", "query", "results", "total", "backend", "decisions"}));
  EXPECT_EQ(result.at("total"), stored);
  // The reply's output tokens and model name are not passed on, and the cost is rounded to six
  // decimals.
  EXPECT_EQ(result.at("decisions"),
            (Json{{"calls", 1}, {"input_tokens", 1234}, {"cost_usd", 0.001235}, {"exists", 0.8}}));

  ASSERT_EQ(server.requests().size(), 1u);
  const Json body = request_body(server);
  // The request names the configured model, not the "jev-served" of the reply.
  EXPECT_EQ(body.at("model"), "jev-test");
  Json listing = Json::object();
  std::vector<std::pair<std::string, std::optional<std::string>>> options;
  for (std::size_t i = 0; i < shortlist.size(); ++i) {
    const models::Symbol& symbol = shortlist[i];
    // Stays empty for symbols not named below. That is right for Plain, whose line ends after the
    // dash; for the other unnamed ones only the label is compared later.
    std::string description;
    if (symbol.name() == "parse_config")
      description = "Parse the configuration file at path into a settings mapping.";
    if (symbol.name() == "bare_helper") description = "def bare_helper(a, b):";
    if (symbol.name() == "describe_accents") description = "Accents: " + repeat("\u00e9", 141);
    listing[label(i)] = symbol.fqn() + " (" + symbol.kind() + ") \u2014 " + description;
    options.emplace_back(label(i), std::nullopt);
  }
  const Json& candidates = body.at("state").at("candidates");
  // One symbol for each source of a description: a docstring, a signature in place of a missing
  // docstring, a docstring that is cut, and neither text.
  for (const std::string name : {"parse_config", "bare_helper", "describe_accents", "Plain"}) {
    const auto at = std::find_if(shortlist.begin(), shortlist.end(),
                                 [&](const models::Symbol& symbol) { return symbol.name() == name; });
    // The distance from the start is the position in the similarity order, and the label is made
    // from that position.
    const std::string line = candidates.at(label(at - shortlist.begin()));
    EXPECT_EQ(line, listing.at(label(at - shortlist.begin()))) << name;
  }
  const Json questions = {
      {"best",
       engines::choice("Which candidate most directly implements what the query asks about?", options)},
      {"exists", engines::noul("At least one candidate directly implements what the query asks about.")}};
  // Compares the questions whole, so the wording, the order of the options and their lack of
  // descriptions are all fixed. They also go into the cache key checked below.
  EXPECT_EQ(body.at("questions"), questions);
  EXPECT_EQ(keys_of(body.at("state")), (Texts{"query", "candidates"}));
  EXPECT_EQ(body.at("state").at("query"), kQuery);
  // Every candidate is listed, in shortlist order, and not just the three that the limit lets
  // through.
  EXPECT_EQ(keys_of(candidates), keys_of(listing));
  // The answer is cached under the search's own question version.
  EXPECT_TRUE(
      fixture.repo()
          .get_decision(engines::cache_key("jev-test", body.at("state"), questions, "search-rerank-1"))
          .has_value());
}

TEST(SemanticSearch, TheListingCutsDescriptionsToWholeCharacters) {
  SemanticRepo fixture;
  fixture.embed_symbols();
  // Only the request matters here, so the reply gives no probabilities.
  LoopbackServer server({answer(std::nullopt)});
  const auto client = fixture.client(server.url("/decide"));
  fixture.search(kQuery, 20, client.get());
  const Json candidates = request_body(server).at("state").at("candidates");
  bool seen = false;
  for (const auto& [label, line] : candidates.items()) {
    const std::string text = line.get<std::string>();
    EXPECT_TRUE(text::is_valid_utf8(text)) << label;
    // The blank after the name ends it, so a longer name with the same start would not match.
    if (text.starts_with("src.text.accents.describe_accents ")) {
      seen = true;
      // find and size both count bytes. The dash takes three bytes, so a fixed offset of two would
      // start inside it.
      const std::string description = text.substr(text.find("\u2014 ") + std::string("\u2014 ").size());
      EXPECT_EQ(text::cp_len(description), 150u);
      EXPECT_EQ(description, "Accents: " + repeat("\u00e9", 141));
    }
  }
  // Without this the test would pass even if the long docstring had never been listed.
  EXPECT_TRUE(seen);
}

TEST(SemanticSearch, ARepeatedSearchReplaysTheCachedAnswer) {
  SemanticRepo fixture;
  const std::size_t stored = fixture.embed_symbols();
  // The value 0.2 is low enough for a note, so the test also shows that a replayed answer brings
  // the note back.
  LoopbackServer server({answer(rising(stored), 0.2)});
  const auto client = fixture.client(server.url("/decide"));

  const Json first = fixture.search(kQuery, 5, client.get());
  const Json second = fixture.search(kQuery, 5, client.get());

  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(first.at("decisions").at("calls"), 1);
  EXPECT_EQ(second.at("decisions").at("calls"), 0);
  Json replayed = second;
  // The call count is the only difference: tokens, cost, order and note are the same as the first
  // time. Setting it to 1 lets the rest be compared at once.
  replayed["decisions"]["calls"] = 1;
  EXPECT_EQ(replayed, first);
  EXPECT_TRUE(second.contains("note"));
}

TEST(SemanticSearch, TheExistsAnswerDecidesTheNote) {
  struct Case {
    std::optional<double> exists;
    double reported;
    std::optional<std::string> shown;  // none: no note
  };
  // The note appears below 0.3: 0.29 has one, 0.3 has none. A missing answer is reported as 0.5
  // and so gets no note. Two decimals are shown, so 0.126 becomes 0.13 and zero is written "0.00".
  const std::vector<Case> cases = {
      {0.3, 0.3, std::nullopt}, {0.29, 0.29, "0.29"}, {std::nullopt, 0.5, std::nullopt},
      {0.126, 0.13, "0.13"},    {0.0, 0.0, "0.00"},   {0.95, 0.95, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    // A new index for each case, because the question is the same and a shared cache would replay
    // the first answer.
    SemanticRepo fixture;
    const std::size_t stored = fixture.embed_symbols();
    LoopbackServer server({answer(rising(stored), c.exists)});
    const auto client = fixture.client(server.url("/decide"));
    const Json result = fixture.search(kQuery, 5, client.get());
    EXPECT_EQ(result.at("decisions").at("exists"), c.reported);
    if (c.shown) {
      // The note stands before "decisions", and no other field is added or moved.
      EXPECT_EQ(keys_of(result),
                (Texts{"action", "query", "results", "total", "backend", "note", "decisions"}));
      EXPECT_EQ(result.at("note"),
                "no confident match: the decision model puts the chance that any of these implements the "
                "query at " +
                    *c.shown + "; treat the ranking as weak.");
    } else {
      EXPECT_FALSE(result.contains("note"));
    }
    // The note flags the whole result; no candidate is dropped.
    EXPECT_EQ(result.at("results").size(), 5u);
    EXPECT_EQ(result.at("total"), stored);
  }
}

TEST(SemanticSearch, ProbabilitiesReorderStablyAndMissingOnesCountAsZero) {
  // Each case runs on an index of its own: one index would replay the first answer from its cache.
  SemanticRepo fixture;
  const std::size_t stored = fixture.embed_symbols();
  const Texts cosine = fqns_of(fixture.shortlist(kQuery, 30));
  // The expected order below names positions 0 to 3 and then copies from position 4 on, so fewer
  // than five symbols would leave it without a tail.
  ASSERT_GE(stored, 5u);
  Json all_equal = Json::object();
  for (std::size_t i = 0; i < stored; ++i) all_equal[label(i)] = 0.25;
  struct Case {
    std::string name;
    std::optional<Json> probabilities;
    Texts expected;
  };
  // A text or a null in place of a number counts as zero, which leaves all candidates equal and
  // the cosine order unchanged. C99 names no candidate here and is ignored despite its high value.
  const std::vector<Case> cases = {
      {"no best answer", std::nullopt, cosine},
      {"all equal", all_equal, cosine},
      {"unreadable probabilities", Json{{"C00", "high"}, {"C01", nullptr}}, cosine},
      // C03 and C01 rise; the others have no probability and keep their cosine order behind them.
      {"two named", Json{{"C03", 0.7}, {"C01", 0.2}, {"C99", 0.9}},
       [&] {
         // By probability C03 (0.7) comes before C01 (0.2). C00 and C02 tie at zero and follow in
         // their old order, then the rest.
         Texts order = {cosine[3], cosine[1], cosine[0], cosine[2]};
         order.insert(order.end(), cosine.begin() + 4, cosine.end());
         return order;
       }()},
  };
  for (const Case& c : cases) {
    SemanticRepo run;
    run.embed_symbols();
    // The expected orders were built from another index, so they hold only if this one ranks its
    // symbols the same way.
    ASSERT_EQ(fqns_of(run.shortlist(kQuery, 30)), cosine);
    LoopbackServer server({answer(c.probabilities)});
    const auto client = run.client(server.url("/decide"));
    const Json result = run.search(kQuery, 30, client.get());
    EXPECT_EQ(fqns_of(result.at("results")), c.expected) << c.name;
    EXPECT_EQ(result.at("decisions").at("calls"), 1) << c.name;
  }
}

TEST(SemanticSearch, ALimitAboveThirtySendsAndLabelsEveryCandidate) {
  SemanticRepo fixture(120);
  const std::size_t stored = fixture.embed_symbols();
  // More symbols than the limit, so the shortlist is filled to exactly 120.
  ASSERT_GT(stored, 120u);
  // Only the 101st candidate, labelled C100, gets a probability: it comes first.
  LoopbackServer server({answer(Json{{"C100", 0.6}})});
  const auto client = fixture.client(server.url("/decide"));

  const Json result = fixture.search(kQuery, 120, client.get());

  const std::vector<models::Symbol> shortlist = fixture.shortlist(kQuery, 120);
  const Json candidates = request_body(server).at("state").at("candidates");
  // The labels follow the ranking: C100 comes after C99. Sorted as text it would stand between C10
  // and C11, and position and label would no longer agree.
  const Texts labels = keys_of(candidates);
  ASSERT_EQ(labels.size(), 120u);
  EXPECT_EQ(labels[0], "C00");
  EXPECT_EQ(labels[9], "C09");
  EXPECT_EQ(labels[99], "C99");
  EXPECT_EQ(labels[100], "C100");
  EXPECT_EQ(labels[119], "C119");
  EXPECT_THAT(candidates.at("C100").get<std::string>(), StartsWith(shortlist[100].fqn() + " ("));
  EXPECT_EQ(result.at("results").size(), 120u);
  EXPECT_EQ(result.at("results").at(0).at("fqn"), shortlist[100].fqn());
  // All the others count as zero and keep their order, so the old first place is now second.
  EXPECT_EQ(result.at("results").at(1).at("fqn"), shortlist[0].fqn());
}

TEST(SemanticSearch, AFailedRerankKeepsTheCosineOrderAndReportsTheCutError) {
  struct Case {
    std::string name;
    Reply reply;
    std::string error_start;
    std::optional<std::string> error;  // the whole reported error, where the test knows it
  };
  const std::vector<Case> cases = {
      {"server error",
       {500, "{\"error\": \"down\"}"},
       "decision call failed after 1 attempts: ",
       std::nullopt},
      {"not JSON", {200, "answers: none"}, "decision response is not valid JSON", std::nullopt},
      {"no answers", {200, "{}"}, "decision response has no answers", "decision response has no answers"},
      // 320 characters: cut to 200 whole characters, never inside one.
      {"long non-ASCII message",
       {200, Json{{"error", {{"message", repeat("\u00fc", 300)}}}}.dump()},
       "decision API error: \u00fc\u00fc",
       "decision API error: " + repeat("\u00fc", 180)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SemanticRepo fixture;
    fixture.embed_symbols();
    // Searched without a client first, to have the result that a failed rerank must leave
    // unchanged.
    const Json plain = fixture.search(kQuery, 5);
    LoopbackServer server({c.reply});
    const auto client = fixture.client(server.url("/decide"));
    // Has to exist before the search, as the warning is logged during it.
    LogCapture log("halvet_mordane.actiondesk");

    const Json result = fixture.search(kQuery, 5, client.get());

    const std::vector<LogCapture::Entry> entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, journalkit::Level::warning);
    const std::string& logged = entries[0].message;
    ASSERT_THAT(logged, StartsWith(kRerankWarning));
    // The log holds the whole message and the result a shortened one, so the expected error is cut
    // from the logged text.
    const std::string message = logged.substr(kRerankWarning.size());
    EXPECT_THAT(message, StartsWith(c.error_start));

    Json expected = plain;
    // A failed call counts as zero calls and brings no tokens, cost or "exists" value. The error
    // is the only addition to the plain result.
    expected["decisions"] = {{"calls", 0}, {"error", text::cp_cut(message, 200)}};
    EXPECT_EQ(result, expected);
    const std::string error = result.at("decisions").at("error");
    EXPECT_TRUE(text::is_valid_utf8(error));
    EXPECT_LE(text::cp_len(error), 200u);
    if (c.error) {
      // "decision API error: " has 20 characters, so the limit of 200 leaves room for 180 of the
      // 300 in the message.
      EXPECT_EQ(error, *c.error);
    }
  }
}

// --- labels --------------------------------------------------------------------------------------------

// --- the built-in sparse backend, names first, tests left out, pages --------------------------------------

// A session class, the functions around it, and a test module whose functions repeat its words.
class SessionRepo {
 public:
  // Indexes first and embeds afterwards, since only indexed symbols can be given vectors. Unlike
  // SemanticRepo, this fixture is ready for a semantic search as soon as it is built.
  SessionRepo() {
    indexed.write("src/web/sessions.py",
                  "class SecureCookieSessionInterface:\n"
                  "    \"\"\"Stores the session in a signed cookie.\"\"\"\n"
                  "\n"
                  "    def get_signing_serializer(self, app):\n"
                  "        \"\"\"The serializer that signs session cookies.\"\"\"\n"
                  "        return None\n"
                  "\n"
                  "\n"
                  "class SecureCookieSession(dict):\n"
                  "    \"\"\"The session object.\"\"\"\n");
    std::string tests;
    // Eight tests are more than the limit of 5 used below, so they could fill a page alone if
    // similarity were all that counted.
    for (int i = 0; i < 8; ++i) {
      tests += "def test_secure_cookie_session_interface_" + std::to_string(i) +
               "():\n    \"\"\"SecureCookieSessionInterface signs the session cookie.\"\"\"\n    return "
               "None\n\n\n";
    }
    indexed.write("tests/test_sessions.py", tests);
    indexed.index();
    engines::embed_missing_symbols(engine, indexed.repo());
  }

  // No client is passed, so the order tested here comes from names and vectors and never from a
  // rerank.
  Json search(const std::string& query, std::int64_t limit, SemanticOptions options = {}) {
    return handle_search_semantic(indexed.repo(), query, engine.embed_single(query), &engine, limit, nullptr,
                                  options);
  }

  IndexedRepo indexed;
  engines::EmbeddingEngine engine;  // the default: the built-in sparse backend
};

// Reading a null path as a string throws, so an entry without a file fails the test.
Texts files_of(const Json& entries) {
  Texts files;
  for (const Json& entry : entries) files.push_back(entry.at("file").get<std::string>());
  return files;
}

TEST(SemanticSearch, AnExactOrPrefixNameComesFirst) {
  SessionRepo fixture;
  // Eight tests hold the class's whole name in their own names and docstrings.
  const Json exact = fixture.search("SecureCookieSessionInterface", 5);
  EXPECT_EQ(exact.at("backend"), "tfidf:sparse");
  ASSERT_FALSE(exact.at("results").empty());
  // The class comes before the tests that repeat its name, because an exact name outranks any
  // similarity.
  EXPECT_EQ(exact.at("results").at(0).at("fqn"), "src.web.sessions.SecureCookieSessionInterface");
  // A prefix: both classes whose names start with it come before anything else, the shorter
  // (exact-er) first as the keyword search ranks them.
  const Texts prefix = fqns_of(fixture.search("SecureCookieSess", 5).at("results"));
  ASSERT_GE(prefix.size(), 2u);
  EXPECT_THAT(Texts(prefix.begin(), prefix.begin() + 2),
              testing::UnorderedElementsAre("src.web.sessions.SecureCookieSession",
                                            "src.web.sessions.SecureCookieSessionInterface"));
}

TEST(SemanticSearch, SourceOnlyLeavesTestCodeOut) {
  SessionRepo fixture;
  const std::string question = "the secure cookie session interface signs the cookie";
  // Shows that the tests do rank for this question, so their absence below is the work of the
  // filter.
  const Texts everywhere = files_of(fixture.search(question, 5, {.source_only = false}).at("results"));
  EXPECT_THAT(everywhere, testing::Contains("tests/test_sessions.py"));
  // Asked for, and by default for a question that does not speak of tests.
  for (const std::optional<bool> source_only : {std::optional<bool>(true), std::optional<bool>()}) {
    const Json sources = fixture.search(question, 5, {.source_only = source_only});
    const Texts files = files_of(sources.at("results"));
    EXPECT_THAT(files, testing::Not(testing::IsEmpty()));
    EXPECT_THAT(files, testing::Each(testing::StartsWith("src/")));
    // Test code is taken out before counting, so the total does not include what was left out.
    EXPECT_EQ(sources.at("total"), files.size());
  }
  // A question about tests keeps them by default.
  EXPECT_THAT(files_of(fixture.search("tests of the secure cookie session interface", 5).at("results")),
              testing::Contains("tests/test_sessions.py"));
}

TEST(SemanticSearch, AnOffsetPagesThroughTheRanking) {
  SessionRepo fixture;
  // Tests included, so that the ranking is long enough for two pages.
  const std::string question = "signed session cookie";
  // One longer page serves as the reference: entries 3 to 5 must be the page with offset 3 and
  // limit 3.
  const Texts first_six = fqns_of(fixture.search(question, 6, {.source_only = false}).at("results"));
  ASSERT_EQ(first_six.size(), 6u);
  const Json second_page = fixture.search(question, 3, {.source_only = false, .offset = 3});
  EXPECT_EQ(fqns_of(second_page.at("results")), Texts(first_six.begin() + 3, first_six.end()));
  EXPECT_EQ(second_page.at("offset"), 3);
  // The total belongs to the ranking and not to the page, so moving the offset leaves it
  // unchanged.
  EXPECT_EQ(second_page.at("total"), fixture.search(question, 6, {.source_only = false}).at("total"));
}

TEST(SemanticLabels, NameTheVeryRecordNotAnEqualCopy) {
  const models::Symbol first(1, 1, "a", "function", "m.a", 1, 2);
  const models::Symbol second(2, 1, "b", "function", "m.b", 3, 4);
  const models::Symbol copy_of_second = second;
  // Holds addresses, not copies, so the symbols must stay in place for as long as the labels are
  // used.
  const CandidateIds ids = {{"C00", &first}, {"C01", &second}};
  EXPECT_EQ(_id_of(ids, first), "C00");
  EXPECT_EQ(_id_of(ids, second), "C01");
  // The copy has the same id and fields as the second record but another address. It gets an empty
  // label, as does any symbol when the list is empty.
  EXPECT_EQ(_id_of(ids, copy_of_second), "");
  EXPECT_EQ(_id_of({}, first), "");
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
