/*
 * Adapts a LoopbackServer so that the test's function sees decoded JSON instead of raw requests.
 * The server keeps the raw bodies, and requests() decodes them afresh on each call.
 */
#include "support/decision_server.h"

#include <utility>

namespace halvet_mordane::test_support {

using json = nlohmann::ordered_json;

DecisionServer::DecisionServer(DecisionAnswerer answer)
    : server_([answer = std::move(answer)](const ReceivedRequest& request) {
        // The last argument turns parse exceptions off, so a malformed body reaches the function
        // as a discarded JSON value.
        return answer(json::parse(request.body, nullptr, false));
      }) {}

std::string DecisionServer::url() const {
  return server_.url("/v1/decide");
}

std::vector<json> DecisionServer::requests() const {
  std::vector<json> bodies;
  for (const ReceivedRequest& request : server_.requests())
    bodies.push_back(json::parse(request.body, nullptr, false));
  return bodies;
}

// Only the answers and the input tokens vary; the output count is always 5.
Reply decision_reply(const json& answers, std::int64_t input_tokens) {
  const json body = {{"answers", answers},
                     {"model", "scripted-decider"},
                     {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 5}}}};
  return {200, body.dump()};
}

}  // namespace halvet_mordane::test_support
