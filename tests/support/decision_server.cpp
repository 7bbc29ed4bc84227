#include "support/decision_server.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/http_serving.h"

namespace halvet_mordane::test_support {

using json = nlohmann::ordered_json;

struct DecisionServer::State {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable released;
  bool closing = false;
  DecisionAnswerer answerer;
  std::vector<json> requests;

  void answer(const httplib::Request& request, httplib::Response& response) {
    json body = json::parse(request.body, nullptr, false);
    {
      std::lock_guard lock(mutex);
      requests.push_back(body);
    }
    const Reply reply = answerer(body);
    response.status = reply.status;
    response.set_content(reply.body, reply.content_type);
  }
};

DecisionServer::DecisionServer(DecisionAnswerer answer) : state_(std::make_unique<State>()) {
  state_->answerer = std::move(answer);
  start_serving(*state_);
}

DecisionServer::~DecisionServer() {
  stop_serving(*state_);
}

std::string DecisionServer::url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/v1/decide";
}

std::vector<json> DecisionServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

Reply decision_reply(const json& answers, std::int64_t input_tokens) {
  const json body = {{"answers", answers},
                     {"model", "scripted-decider"},
                     {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 5}}}};
  return {200, body.dump()};
}

}  // namespace halvet_mordane::test_support
