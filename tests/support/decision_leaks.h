#pragma once

// The decision-model side of support/secret_leaks.h: the decision server records each body decoded,
// and the decoding undoes any escape that could hide a planted value from a search of the raw text.

#include <gtest/gtest.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/planted_secrets.h"
#include "support/secret_leaks.h"

namespace halvet_mordane::test_support {

// Every decoded body is free of planted values, and there is at least one: a caller that never asked
// must not pass for one that asked nothing secret.
inline void expect_no_planted_secret_sent(const std::vector<nlohmann::ordered_json>& requests) {
  ASSERT_FALSE(requests.empty()) << "the decision model was never asked, so nothing was checked";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string body = requests[i].dump();
    EXPECT_EQ(leaked_secrets(body), "") << "request " << i << "\n"
                                        << leaks_in_context(body) << requests[i].dump(2);
  }
}

}  // namespace halvet_mordane::test_support
