#pragma once

// For tests that drive a feature over a repository with planted secrets and read what a loopback chat
// server was sent: a planted value by its form, the planted files as a page would quote them, which
// prompt each request carried (the opening of its system message), and the check that no recorded
// body holds a planted value.

#include <gtest/gtest.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.h"
#include "support/planted_secrets.h"

namespace halvet_mordane::test_support {

// The planted value of `form`; a form the fixture does not plant is a mistake of the test.
inline std::string planted(std::string_view form) {
  for (const PlantedSecret& secret : planted_secrets()) {
    if (secret.form == form) return secret.value;
  }
  throw std::logic_error("no planted secret of the form " + std::string(form));
}

// Every planted file, path first, as a page or a summary that pasted the repository would hold it.
inline std::string quoted_planted_files() {
  std::string text;
  for (const auto& [path, content] : planted_secret_files()) text += path + ":\n" + content + "\n";
  return text;
}

// The content of message `index` of a chat request body; "" when the body has no such message.
inline std::string message_of(const ReceivedRequest& request, std::size_t index) {
  const nlohmann::ordered_json body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.contains("messages") || body["messages"].size() <= index) return {};
  return body["messages"][index].value("content", std::string());
}

// The requests whose system message opens with `opening`, in arrival order.
inline std::vector<ReceivedRequest> requests_opening(const std::vector<ReceivedRequest>& requests,
                                                     std::string_view opening) {
  std::vector<ReceivedRequest> found;
  for (const ReceivedRequest& request : requests) {
    if (message_of(request, 0).starts_with(opening)) found.push_back(request);
  }
  return found;
}

// Each planted value `body` holds, with the text before it, so that a failure shows which block of
// which prompt carried it.
inline std::string leaks_in_context(const std::string& body) {
  constexpr std::size_t kBefore = 80;
  std::string shown;
  for (const PlantedSecret& secret : planted_secrets()) {
    const std::size_t at = body.find(secret.value);
    if (at == std::string::npos) continue;
    const std::size_t from = at > kBefore ? at - kBefore : 0;
    shown += secret.form + " after \"" + body.substr(from, at - from) + "\"\n";
  }
  return shown;
}

// Every recorded body is free of planted values, and there is at least one: a feature that sent
// nothing must not pass for one that sent nothing secret.
inline void expect_no_planted_secret_sent(const std::vector<ReceivedRequest>& requests) {
  ASSERT_FALSE(requests.empty()) << "the model was never called, so nothing was checked";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string system = message_of(requests[i], 0);
    EXPECT_EQ(leaked_secrets(requests[i].body), "")
        << "request " << i << " (" << system.substr(0, system.find('\n')) << ")\n"
        << leaks_in_context(requests[i].body);
  }
}

}  // namespace halvet_mordane::test_support
