#pragma once

// Reading the text arguments of a tool call, shared by the server's dispatch and its own tools.

#include <optional>
#include <string>
#include <string_view>

#include "halvet_mordane/agentport.h"

namespace halvet_mordane::agentport {

// The `action` argument; `fallback` when the key is missing. utils::ValueError "Parameter 'action'
// must be a string, got <kind>" for any other value than a text, null included.
std::string action_of(const Json& arguments, std::string_view fallback);

// The argument `name` as text; nullopt when it is missing or null. utils::ValueError "Parameter
// '<name>' must be a string, got <kind>" for any other value.
std::optional<std::string> optional_text_of(const Json& arguments, std::string_view name);

}  // namespace halvet_mordane::agentport
