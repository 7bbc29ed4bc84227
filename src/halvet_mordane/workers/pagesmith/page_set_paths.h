#pragma once

// Where one branch's page set lives beneath the repository (pagesmith/page_set_paths.cpp), the reader of
// the JSON files kept there, and the confined readers of the repository text the builder quotes.
//
// Threading: plain values and a reader that keeps no state; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/workers/pagesmith/records.h"

namespace halvet_mordane::workers {

struct PageSetPaths {
  std::filesystem::path repo_root;
  std::string branch;
  // The branch as a directory name (utils::sanitize_branch_name).
  std::string safe_branch;
  // memory/lorebook/<safe_branch>/, its pages/ and its manifest.json.
  std::filesystem::path wiki_dir;
  std::filesystem::path pages_dir;
  std::filesystem::path manifest_path;
  // The largest committed file of the page set read whole (index.max_file_size_mb).
  std::uint64_t max_file_bytes = 0;

  static PageSetPaths of(const std::filesystem::path& repo_root, const std::string& branch,
                         std::uint64_t max_file_bytes);
};

// Characters read beyond the cut of `read_redacted`, so that no secret is cut in two before redaction.
inline constexpr std::size_t kRedactionMargin = 4096;

// `text` with every secret replaced, for text bound for the chat model. Throws when redaction fails:
// unredacted text never goes out.
std::string redact_secrets(std::string_view text);
// At most `max_chars` code points of a file inside the repository (invalid UTF-8 replaced, line ends
// translated); "" when it cannot be read or lies outside the repository.
std::string read_text_prefix(const std::filesystem::path& repo_root, const std::filesystem::path& path,
                             std::size_t max_chars = 4000);
// `read_text_prefix` of a file bound for the chat model (the README, manifests): secrets redacted
// first. Throws when redaction fails, so unredacted text never goes out.
std::string read_redacted(const std::filesystem::path& repo_root, const std::filesystem::path& path,
                          std::size_t max_chars = 4000);

// The README at the repository root, when it is a regular file inside the repository.
std::optional<std::filesystem::path> find_readme(const std::filesystem::path& repo_root);

// The paths grouped by their directory ("." for none), directories in order of their first path.
std::vector<std::pair<std::string, std::vector<std::string>>> group_by_dir(
    const std::vector<std::string>& paths);

// The link from a page file (pages/ of the page set) to the repository file at `path`.
std::string repo_rel_link(std::string_view path);

// The JSON object stored at `path`, or nothing when it is missing, unreadable, larger than the page
// set's cap, reached through a link that leaves the repository, or not an object.
std::optional<PageJson> read_json_object(const PageSetPaths& paths, const std::filesystem::path& path);

}  // namespace halvet_mordane::workers
