#pragma once

// Typed reads of stored JSON records (business-context.json, digests.json, page rows). These files are
// committed with the repository and the business context comes from a model reply, so any member may
// hold any JSON value: every read says what it accepts, and nothing else, never throws
// (pagesmith/jsonread.cpp).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace halvet_mordane::workers::pagesmith_detail {

using Json = nlohmann::ordered_json;

// The member, or null when `record` is no object or lacks it.
const Json& member(const Json& record, std::string_view key);
// A value as text: a string unchanged, null as "", anything else in its quoted form (5, True, [1]).
std::string text_of(const Json& value);
// The member as text when it is set (not null, false, zero or empty), else "".
std::string set_text(const Json& record, std::string_view key);
// The member when it is a list, else an empty list.
const Json& list_member(const Json& record, std::string_view key);
// The member when it is a string, else "": for paths, where a number or a list names no file.
std::string string_member(const Json& record, std::string_view key);
// A line number: a non-negative whole number (integral floats too), else 0.
std::int64_t line_member(const Json& record, std::string_view key);
// Page-set JSON files: two-space indentation, characters outside ASCII as themselves, no final newline.
std::string page_set_json(const Json& value);

}  // namespace halvet_mordane::workers::pagesmith_detail
