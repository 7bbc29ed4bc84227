#pragma once

// Helpers shared by the decision module's source files.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "halvet_mordane/journalkit/journalkit.h"

namespace halvet_mordane::engines::decision_internal {

inline journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.engines.decision");
  return log;
}

// The member `key` of `mapping`; null when it is absent or `mapping` is no mapping.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& mapping, std::string_view key);

// A value as text: a text as itself, anything else in its quoted form (None, True, 5, [1, 'a']).
std::string text_form(const nlohmann::ordered_json& value);

// The first `count` code points of `text`, valid UTF-8 (invalid bytes become U+FFFD first).
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace halvet_mordane::engines::decision_internal
