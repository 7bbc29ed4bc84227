#pragma once

// Shared by the files of workers/pagesmith/ only.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/endpoints.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/workers/pagesmith/records.h"

namespace halvet_mordane::workers::pagesmith_detail {

// The module's one logger.
journalkit::Logger& logger();

// The bytes of the regular file at `path`, which must lie beneath `root` once every link is resolved:
// a committed link to another file of the repository is read, one to a user's file outside it is
// refused with utils::ValueError. Reads at most `max_bytes`: with `cut` the first `max_bytes` bytes of
// a larger file, without it utils::ValueError "File too large". Other failures are utils::OSError or
// std::filesystem::filesystem_error.
std::string read_confined(const std::filesystem::path& root, const std::filesystem::path& path,
                          std::uint64_t max_bytes, bool cut = false);

// The base names of the first `count` paths, joined by blanks: the file hints of a page topic.
std::string topic_samples(const std::vector<std::string>& paths, std::size_t count);

// The catch-all module page of the files no other module page took, its id made unique in `used`.
// Directory planning and the reconciliation of a model's plan both end with it.
PagePlan catch_all_page(const std::vector<std::string>& files, std::set<std::string>& used);

// The columns of a page row that come from its plan (description, importance, level, parent
// section), with the page file's path; the caller adds what it wrote.
storage::WikiPageFields plan_row_fields(const PagePlan& plan, std::string rel_path);

}  // namespace halvet_mordane::workers::pagesmith_detail
