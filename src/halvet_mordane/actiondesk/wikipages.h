#pragma once

// Reading the files of a branch's page set for the `wiki` tool. The page set is committed with the
// repository, so a clone can ship a page file, a manifest or a whole directory as a link (to
// ~/.ssh/id_rsa, to /dev/zero) or as a FIFO: every read goes through the confined reader beneath the
// repository root, never follows a link on the way, opens only regular files and stops at a cap.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "halvet_mordane/utils/safe_open.h"

namespace halvet_mordane::actiondesk {

// The largest page file or manifest read: the cap the page-set builder and the lint read pages with,
// so that a page they accept is never replaced by its summary here.
inline constexpr std::uint64_t kWikiPageFileCap = std::uint64_t{16} << 20;

class PageSetFiles {
 public:
  // `wiki_dir` must lie beneath `repo_root`; when it does not, or the root cannot be opened, no file
  // of the page set can be read.
  PageSetFiles(const std::filesystem::path& repo_root, const std::filesystem::path& wiki_dir);

  // The text of the file at `rel_path` below the page-set directory, decoded as UTF-8 with U+FFFD for
  // every invalid sequence and with CR LF and lone CR as LF. Nothing when it is missing, unreadable,
  // not a regular file, larger than the cap, reached through a link, or named by an absolute path or
  // one that climbs out with "..".
  std::optional<std::string> read(std::string_view rel_path) const;

 private:
  std::optional<utils::safe_open::ConfinedRoot> root_;
  std::string wiki_relative_;  // the page-set directory below the root, "/"-separated
};

// The text member of a stored page row; "" when it is absent or not text.
std::string row_text(const nlohmann::ordered_json& row, std::string_view key);

}  // namespace halvet_mordane::actiondesk
