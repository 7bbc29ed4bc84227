#pragma once

// A decision endpoint on 127.0.0.1 that answers each request from what it asks: the test's function
// receives the decoded request body ({"model", "state", "questions"}) and returns the reply. Batch
// passes ask from several threads at once, so a script in arrival order could not say which request
// gets which answer.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace halvet_mordane::test_support {

using DecisionAnswerer = std::function<Reply(const nlohmann::ordered_json& request)>;

class DecisionServer {
 public:
  // `answer` runs on the server's threads, one call per request; it must be safe to call from several.
  explicit DecisionServer(DecisionAnswerer answer);
  DecisionServer(const DecisionServer&) = delete;
  DecisionServer& operator=(const DecisionServer&) = delete;

  std::string url() const;
  // Every request body received so far, decoded, in arrival order.
  std::vector<nlohmann::ordered_json> requests() const;

 private:
  LoopbackServer server_;
};

// A 200 reply whose body holds `answers` and a usage of `input_tokens`.
Reply decision_reply(const nlohmann::ordered_json& answers, std::int64_t input_tokens = 100);

}  // namespace halvet_mordane::test_support
