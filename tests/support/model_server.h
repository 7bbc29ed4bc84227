#pragma once

// A stand-in for the HTTP model services of a configured installation, on one loopback port: the
// embedding endpoints of both protocols the embedding engine speaks and the chat completions, the way
// one OpenAI-compatible service serves embeddings and chat below one base URL (the configuration gives
// both clients the same `generation.base_url`). Every embedding answer holds one vector per text it
// was sent, whatever the batch, so that the real callers may embed as much as they like; a script of
// replies could not know their batch sizes. Vectors are word hashes with a constant first element:
// never all zero, and texts that share words come out near each other.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace halvet_mordane::test_support {

class ModelServer {
 public:
  // Chat completions answer `chat_content` (model "test-model").
  explicit ModelServer(std::string chat_content = "An answer.");
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  // "http://127.0.0.1:<port>/v1": POST <base>/embeddings ({"input", "model"} in, {"data"} out) and
  // <base>/chat/completions.
  std::string base_url() const;
  // The generic endpoint: POST {"texts"} in, {"embeddings"} out.
  std::string api_url() const;

  // Every request received so far, in arrival order.
  std::vector<ReceivedRequest> requests() const;
  // Only the embedding requests, of either protocol.
  std::vector<ReceivedRequest> embedding_requests() const;
  // The texts of every embedding request, in arrival order.
  std::vector<std::string> embedded_texts() const;

 private:
  LoopbackServer server_;
};

// The `texts` (generic) or `input` (OpenAI) of an embedding request body; empty for any other body.
std::vector<std::string> texts_of_embedding_request(const std::string& body);

// A decision reply with no answers: every question reads its lenient default, so that the caller goes
// on as if the model had no opinion. For callers whose decisions the test does not look at.
Reply no_opinion(const nlohmann::ordered_json& request);

}  // namespace halvet_mordane::test_support
