/*
 * Plays an embedding service and a chat service on one loopback server, told apart by the path of
 * each request. Embedding requests get vectors computed from the words of their texts, so equal
 * texts always get equal vectors and texts that share words come out similar. Any other POST gets
 * the one fixed chat content. The request views at the end filter the server's own record by the
 * same path test.
 */
#include "support/model_server.h"

#include <cctype>
#include <cstdint>
#include <utility>

#include "support/chat_server.h"
#include "support/decision_server.h"

namespace halvet_mordane::test_support {

using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kApiPath = "/embed";
constexpr std::string_view kEmbeddingsSuffix = "/embeddings";
constexpr std::size_t kDimension = 16;

bool is_embedding_path(const std::string& path) {
  return path == kApiPath || path.ends_with(kEmbeddingsSuffix);
}

// FNV-1a: stable across runs and platforms, unlike std::hash.
std::uint64_t word_hash(std::string_view word) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (const char c : word) {
    // Through unsigned char, a byte above 127 gives the same value whether or not plain char is
    // signed.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Counts words into buckets, without regard to their order or letter case: "Red red" puts 2.0 into
// a single bucket.
std::vector<double> vector_of(const std::string& text) {
  std::vector<double> vector(kDimension, 0.0);
  // The first component is set for every text, so even a text without words has a vector of length
  // 1 rather than 0, and a cosine similarity stays defined.
  vector[0] = 1.0;
  std::string word;
  auto add = [&] {
    if (word.empty()) return;
    // Words share the places 1 to 15, leaving place 0 alone: a hash of 31 gives 1 + 31 % 15 = 2.
    // Different words may fall into the same place and then add up.
    vector[1 + word_hash(word) % (kDimension - 1)] += 1.0;
    word.clear();
  };
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0) {
      word += static_cast<char>(std::tolower(byte));
    } else {
      add();
    }
  }
  // A word that runs to the end of the text has no separator after it to trigger this.
  add();
  return vector;
}

// The path decides the shape: a bare list of vectors for the one path, and for the other entries
// that each carry the index of their text. Both keep the order of the texts.
json embedding_answer(const std::string& path, const std::vector<std::string>& texts) {
  if (path == kApiPath) {
    json vectors = json::array();
    for (const std::string& text : texts) vectors.push_back(vector_of(text));
    return {{"embeddings", std::move(vectors)}};
  }
  json data = json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vector_of(texts[i])}});
  }
  return {{"object", "list"}, {"data", std::move(data)}, {"model", "test-embedding"}};
}

}  // namespace

std::vector<std::string> texts_of_embedding_request(const std::string& body) {
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so yields no texts.
  const json parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object()) return {};
  for (const char* key : {"texts", "input"}) {
    const auto found = parsed.find(key);
    if (found == parsed.end() || !found->is_array()) continue;
    std::vector<std::string> texts;
    // An entry that is not a string is kept as its JSON text, so the number and order of the
    // vectors still match the request.
    for (const json& text : *found) texts.push_back(text.is_string() ? text.get<std::string>() : text.dump());
    return texts;
  }
  return {};
}

Reply no_opinion(const json&) {
  return decision_reply(json::object());
}

ModelServer::ModelServer(std::string chat_content)
    : server_([chat_content = std::move(chat_content)](const ReceivedRequest& request) {
        if (is_embedding_path(request.path))
          return Reply{200, embedding_answer(request.path, texts_of_embedding_request(request.body)).dump()};
        return Reply{200, completion_body(chat_content, "test-model", 11, 7)};
      }) {}

std::string ModelServer::base_url() const {
  return server_.url("/v1");
}

std::string ModelServer::api_url() const {
  return server_.url(std::string(kApiPath));
}

std::vector<ReceivedRequest> ModelServer::requests() const {
  return server_.requests();
}

std::vector<ReceivedRequest> ModelServer::embedding_requests() const {
  std::vector<ReceivedRequest> found;
  // requests() returns a copy, so moving entries out of it leaves the server's record whole.
  for (ReceivedRequest& request : requests()) {
    if (is_embedding_path(request.path)) found.push_back(std::move(request));
  }
  return found;
}

std::vector<std::string> ModelServer::embedded_texts() const {
  std::vector<std::string> texts;
  for (const ReceivedRequest& request : embedding_requests()) {
    for (std::string& text : texts_of_embedding_request(request.body)) texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace halvet_mordane::test_support
