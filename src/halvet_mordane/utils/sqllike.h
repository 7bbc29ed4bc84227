#pragma once

// SQL's LIKE operator as the embedded database decides it, for code that filters rows it has read
// into memory by the rules its queries use.

#include <cstddef>
#include <string_view>

namespace halvet_mordane::utils {

// Whether `text` matches the SQL LIKE `pattern` exactly as the database's built-in operator decides it
// (no escape character; "%" any run, "_" one character, ASCII letters without regard to case; a NUL
// ends either text).
bool sql_like(std::string_view pattern, std::string_view text);

// The fewest bytes a text matching `pattern` has: every character of it but "%" takes at least one.
std::size_t sql_like_min_length(std::string_view pattern);

}  // namespace halvet_mordane::utils
