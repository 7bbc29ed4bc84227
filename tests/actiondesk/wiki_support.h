#pragma once

// Shared by the tests of the page set's ask path: page chunks stored in a real index the way the page
// builder stores them (vectors from a real TF-IDF engine under its backend name), a decision client
// with the ask gate switched on, an embedding backend that can be made to fail, and readers of what
// the scripted chat endpoint received.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/utils/aio.h"
#include "support/chat_server.h"
#include "support/decision_server.h"

namespace halvet_mordane::test_support {

using WikiJson = nlohmann::ordered_json;

inline WikiJson cite(const std::string& path, std::int64_t start, std::int64_t end) {
  return WikiJson{{"path", path}, {"line_start", start}, {"line_end", end}};
}

// A `wiki` section with the given keys changed from their defaults.
inline config::WikiConfig wiki_section(const WikiJson& values = WikiJson::object()) {
  config::WikiConfig section;
  for (const auto& [key, value] : values.items()) section.set(key, value);
  return section;
}

// A configured decision client of `url` with the ask gate on; a failed call is not retried.
inline engines::DecisionConfig gate_config(const std::string& url, bool ask_filter = true) {
  return {.enabled = true,
          .base_url = url,
          .model = "gate-test",
          .api_key = "k-test",
          .max_retries = 0,
          .ask_filter = ask_filter};
}

// {"<question>": {"noul": p}} for each entry.
inline WikiJson noul_answers(const std::map<std::string, double>& probabilities) {
  WikiJson answers = WikiJson::object();
  for (const auto& [question, probability] : probabilities) answers[question] = {{"noul", probability}};
  return answers;
}

struct ChunkSpec {
  std::string heading;
  std::string content;
  WikiJson citations = WikiJson::array();
};

// Stores a page of `branch` with its chunks, each embedded by `engine`, and marks the branch's page set
// as built.
inline void store_page(storage::Repository& repository, engines::EmbeddingEngine& engine,
                       const std::string& branch, const std::string& page_id, const std::string& title,
                       const std::vector<ChunkSpec>& chunks) {
  const std::int64_t row_id =
      repository.upsert_wiki_page(branch, page_id, title, {.rel_path = "pages/" + page_id + ".md"});
  std::vector<WikiJson> stored;
  for (const ChunkSpec& chunk : chunks) {
    stored.push_back(WikiJson{{"content", chunk.content},
                              {"embedding", engine.embed_single(chunk.heading + " " + chunk.content)},
                              {"heading", chunk.heading},
                              {"citations", chunk.citations}});
  }
  repository.replace_wiki_chunks(row_id, branch, stored, engine.backend_name());
  repository.upsert_wiki_state(branch);
}

// A page of `branch` whose one chunk carries a vector of `width` entries, as an older backend left it.
inline void store_page_of_width(storage::Repository& repository, const std::string& branch,
                                std::size_t width) {
  const std::int64_t row_id = repository.upsert_wiki_page(branch, "old-" + std::to_string(width), "Old",
                                                          {.rel_path = "pages/old.md"});
  const WikiJson chunk = {{"content", "stored by an earlier backend"},
                          {"embedding", std::vector<double>(width, 0.25)}};
  repository.replace_wiki_chunks(row_id, branch, {chunk}, "earlier-backend");
  repository.upsert_wiki_state(branch);
}

// The real TF-IDF backend, failing every call from the `fail_from`-th on (counted from 1 over the
// backend's life; 0: never), with a plain error or, with `cancel`, as a cancelled caller.
class FailingTfidf : public engines::EmbeddingBackend {
 public:
  const std::string& name() const override { return inner_.name(); }
  int dimension() const override { return inner_.dimension(); }
  std::vector<engines::Embedding> embed(const std::vector<std::string>& texts) override {
    ++calls;
    if (fail_from > 0 && calls >= fail_from) {
      if (cancel) throw utils::aio::CancelledError();
      throw std::runtime_error("embedding service unreachable");
    }
    return inner_.embed(texts);
  }
  // Every call from the next one on fails.
  void fail_from_now(bool as_cancellation = false) {
    fail_from = calls + 1;
    cancel = as_cancellation;
  }
  int calls = 0;
  int fail_from = 0;
  bool cancel = false;

 private:
  engines::TFIDFEmbeddingBackend inner_{};
};

// The user message of each chat request the server received, in arrival order.
inline std::vector<std::string> user_prompts(const ChatServer& server) {
  std::vector<std::string> prompts;
  for (const ReceivedRequest& request : server.requests()) {
    const WikiJson body = WikiJson::parse(request.body);
    prompts.push_back(body.at("messages").at(1).at("content").get<std::string>());
  }
  return prompts;
}

// The system message of each chat request, in arrival order.
inline std::vector<std::string> system_prompts(const ChatServer& server) {
  std::vector<std::string> prompts;
  for (const ReceivedRequest& request : server.requests()) {
    const WikiJson body = WikiJson::parse(request.body);
    prompts.push_back(body.at("messages").at(0).at("content").get<std::string>());
  }
  return prompts;
}

// The error text a chat call answered with `reply` fails with, as a client sees it.
inline std::string chat_error_of(const ChatReply& reply) {
  ChatServer server({reply});
  const engines::LLMClient client(chat_settings(server.base_url()));
  try {
    client.chat({{"user", "probe"}});
  } catch (const engines::LLMError& error) {
    return error.what();
  }
  throw std::logic_error("the scripted reply did not fail");
}

}  // namespace halvet_mordane::test_support
