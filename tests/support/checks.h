#pragma once

// Checks that many tests share: the message of an expected exception, and equality and hashing
// that take every field of a record into account.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace halvet_mordane::test_support {

// The message of the `Error` that `action` throws; a placeholder when it throws none, so that the
// comparison with the expected message fails and shows it. Another exception goes through.
template <typename Error>
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  return "<no error of that type>";
}

// `same`, built from the same fields as `base`, equals it and hashes alike; each variant, `base`
// with one field changed, differs from `base` and from every other variant.
template <typename Record>
void expect_equality_and_hash_cover_every_field(const Record& base, const Record& same,
                                                const std::vector<Record>& variants) {
  EXPECT_EQ(base, same);
  EXPECT_EQ(std::hash<Record>{}(base), std::hash<Record>{}(same));
  std::unordered_set<Record> set{base, same};
  for (std::size_t i = 0; i < variants.size(); ++i) {
    EXPECT_NE(variants[i], base) << "variant " << i;
    set.insert(variants[i]);
  }
  EXPECT_EQ(set.size(), variants.size() + 1);
}

}  // namespace halvet_mordane::test_support
