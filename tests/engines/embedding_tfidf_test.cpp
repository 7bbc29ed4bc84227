/*
 * Pins the exact output of the hashed TF-IDF backend, from stemming and tokenizing up to finished
 * vectors. Text is split into lowercased, stemmed terms; each term lands in a signed bucket,
 * weighted by its frequency in the text and its rarity among the texts of the same embed call, and
 * the result is scaled to unit length. Because the expected buckets, signs and weights are literal
 * numbers, a change to any of these steps shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/utils/errors.h"

namespace {

using halvet_mordane::engines::Embedding;
using halvet_mordane::engines::TFIDFEmbeddingBackend;
using Terms = std::vector<std::string>;

TEST(TfidfBackendTest, NameAndDimension) {
  EXPECT_EQ(TFIDFEmbeddingBackend().name(), "tfidf");
  EXPECT_EQ(TFIDFEmbeddingBackend().dimension(), 256);
  EXPECT_EQ(TFIDFEmbeddingBackend(64).dimension(), 64);
  EXPECT_THROW(TFIDFEmbeddingBackend(0), halvet_mordane::utils::ValueError);
  EXPECT_THROW(TFIDFEmbeddingBackend(-5), halvet_mordane::utils::ValueError);
}

TEST(TfidfBackendTest, Stem) {
  // At most one ending is removed: "classes" stops at "class", although "class" on its own becomes
  // "clas". Doubled consonants are not repaired, so "running" gives "runn".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"uses", "uses"},     {"users", "user"}, {"setting", "set"},  {"string", "str"},   {"nation", "nat"},
      {"classes", "class"}, {"class", "clas"}, {"queries", "quer"}, {"running", "runn"}, {"movement", "move"},
      {"quickly", "quick"}, {"ab", "ab"},      {"ëëëëing", "ëëëë"},  // lengths count code points, not bytes
  };
  for (const auto& [word, stem] : cases) EXPECT_EQ(TFIDFEmbeddingBackend::_stem(word), stem) << word;
}

TEST(TfidfBackendTest, Tokenize) {
  const TFIDFEmbeddingBackend backend;
  // Terms of one character are dropped, so "a.b" gives nothing. A double colon separates but a
  // single one does not: "x:::y" splits after two colons, "x" is dropped and ":y" stays. Camel
  // case is not split, and repeated words are kept because term frequency needs them. Lowercasing
  // follows full Unicode rules: a closing capital sigma becomes the final form, and U+0130 becomes
  // two code points.
  const std::vector<std::pair<std::string, Terms>> cases = {
      {"getUserName", {"getusername"}},
      {"parse_config_files", {"parse", "config", "fil"}},
      {"Running tests, settings and queries", {"runn", "test", "setting", "and", "quer"}},
      {"self::method()", {"self", "method"}},
      {"a.b", {}},
      {"a:b", {"a:b"}},
      {"x:::y", {":y"}},
      {"path/to\\file-name[0]{k};v", {"path", "to", "file", "name"}},
      {"tab\there\nnew\u00a0line\u3000wide\u0085next", {"tab", "here", "new", "line", "wide", "next"}},
      {"x\U0001D400y", {"\U0001D400y"}},
      {"\u039F\u0394\u039F\u03A3", {"\u03BF\u03B4\u03BF\u03C2"}},
      {"\u0130stanbul", {"i\u0307stanbul"}},
      {"hello hello", {"hello", "hello"}},
      {"", {}},
  };
  for (const auto& [text, terms] : cases) EXPECT_EQ(backend._tokenize(text), terms) << text;
}

void expect_sparse(const Embedding& vector, std::size_t width,
                   const std::vector<std::pair<std::size_t, double>>& nonzero) {
  // The width must match before the vector is compared in full, so that unlisted buckets are also
  // required to be zero.
  ASSERT_EQ(vector.size(), width);
  Embedding expected(width, 0.0);
  for (const auto& [index, value] : nonzero) expected[index] = value;
  EXPECT_EQ(vector, expected);
}

TEST(TfidfBackendTest, SingleTextsAreWeightedByTermFrequencyAlone) {
  TFIDFEmbeddingBackend wide(256);
  expect_sparse(wide.embed({"hello world"})[0], 256, {{93, -0.7071067811865475}, {125, 0.7071067811865475}});
  // A term seen twice weighs 1 + ln 2 = 1.6931 against 1 for a term seen once; dividing both by
  // the length 1.9664 gives 0.8610 and 0.5085.
  expect_sparse(wide.embed({"hello hello world"})[0], 256,
                {{93, -0.8610369959439764}, {125, 0.5085423203783267}});
  TFIDFEmbeddingBackend narrow(100);
  // The width moves the buckets, "hello" from 93 to 57 and "world" from 125 to 17, while each term
  // keeps its sign.
  expect_sparse(narrow.embed({"hello world"})[0], 100, {{17, 0.7071067811865475}, {57, -0.7071067811865475}});
}

TEST(TfidfBackendTest, DocumentFrequencyComesFromTheSameCall) {
  TFIDFEmbeddingBackend backend;
  const std::vector<Embedding> vectors = backend.embed({"hello world", "hello there"});
  ASSERT_EQ(vectors.size(), 2u);
  // "hello" is in both texts and weighs 1; "world" is in one and weighs 1 + ln(3/2) = 1.4055.
  // Divided by the length 1.7249 they give 0.5797 and 0.8148.
  expect_sparse(vectors[0], 256, {{93, -0.5797386715376657}, {125, 0.8148024746671689}});
  expect_sparse(vectors[1], 256, {{93, -0.5797386715376657}, {216, -0.8148024746671689}});
}

TEST(TfidfBackendTest, TextsWithoutTermsGiveZeroVectors) {
  TFIDFEmbeddingBackend backend(32);
  EXPECT_TRUE(backend.embed({}).empty());
  const std::vector<Embedding> vectors = backend.embed({"", "a b c", "real words here"});
  ASSERT_EQ(vectors.size(), 3u);
  EXPECT_EQ(vectors[0], Embedding(32, 0.0));
  // The three single letters yield no terms, so there is no length to divide by and the vector
  // stays zero.
  EXPECT_EQ(vectors[1], Embedding(32, 0.0));
  EXPECT_NE(vectors[2], Embedding(32, 0.0));
}

TEST(TfidfBackendTest, VectorsHaveUnitLengthAndAreReproducible) {
  TFIDFEmbeddingBackend backend(16);  // narrow, so that terms share buckets and signs cancel
  const std::vector<std::string> texts = {
      "def parse_config(path): return yaml.safe_load(open(path))",
      "class UserRepository extends BaseRepository implements Cache",
      "Ünïcödé ΣΟΦΙΑ naïve café résumé",
      "fn main() { println!(\"hello\"); }",
  };
  const std::vector<Embedding> first = backend.embed(texts);
  // The whole list is passed again because document frequencies depend on the texts of the call.
  EXPECT_EQ(backend.embed(texts), first);
  for (const Embedding& vector : first) {
    double squares = 0.0;
    for (double v : vector) squares += v * v;
    EXPECT_NEAR(std::sqrt(squares), 1.0, 1e-12);
  }
}

}  // namespace
