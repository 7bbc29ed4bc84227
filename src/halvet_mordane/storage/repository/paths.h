#pragma once

// The path helpers of the index: the canonical form of a stored path, the LIKE patterns the file
// queries filter by, and the source-file filter of listings. Pure functions of their arguments
// (repository/repository.cpp); nothing touches the file system.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "halvet_mordane/models/file.h"

namespace halvet_mordane::storage {

// The canonical form of a repository-relative path: backslashes become "/", then the path is normalised
// lexically by the POSIX rules ("." and empty segments dropped, ".." folded where it can be, two
// leading slashes kept). An empty result is ".". Nothing touches the file system.
std::string _normalize_path(std::string_view path);
// A relative path that `_normalize_path` leaves as it is: no leading "/", no backslash and no empty,
// "." or ".." component, as every path git lists is.
bool is_plain_relative_path(std::string_view path);
// A broad SQL LIKE pattern for a shell-style glob, for pre-filtering: "**/*", "**/", "**" and "*" each
// become "%". Callers that need exact glob semantics filter the rows again.
std::string _glob_to_like(std::string_view pattern);
// A literal path made safe for "LIKE ? ESCAPE '\'".
std::string _escape_like_pattern(std::string_view path);
// The entries of `files` that are source files: an indexed file by its recorded language, any other
// path by its extension. Entries are kept unchanged, in order; one without a text path is dropped.
std::vector<nlohmann::ordered_json> filter_source_files(
    const std::vector<nlohmann::ordered_json>& files,
    const std::unordered_map<std::string, models::File>& file_lookup, std::string_view path_key = "path");

}  // namespace halvet_mordane::storage
