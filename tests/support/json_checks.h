#pragma once

// Short views of JSON results for assertions: the keys of an object in their order, and one text
// member of each entry of a list.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace halvet_mordane::test_support {

inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

inline std::vector<std::string> texts_of(const nlohmann::ordered_json& entries, const std::string& key) {
  std::vector<std::string> texts;
  for (const nlohmann::ordered_json& entry : entries) texts.push_back(entry.at(key).get<std::string>());
  return texts;
}

}  // namespace halvet_mordane::test_support
