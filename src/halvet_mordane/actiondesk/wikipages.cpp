// The page-set services of the `wiki` tool that keep no state: which pages are stale, the answer of a
// manual build on a branch that is not the default one, and the export of a whole page set as one
// Markdown bundle. The page-set files they read come from a committed directory and are read only
// through the confined reader.

#include "halvet_mordane/actiondesk/wikipages.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/config/config.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/models/exceptions.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/replyforms/members.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagecheck.h"
#include "halvet_mordane/workers/pagesmith/records.h"
#include "halvet_mordane/workers/pagesmith/steering.h"

namespace halvet_mordane::actiondesk {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBundleSeparator = "\n\n---\n\n";

journalkit::Logger& logger() {
  return journalkit::get_logger("halvet_mordane.actiondesk");
}

// An absolute rel_path, which a path join would let replace the page-set directory, or one that
// climbs out of it, names no page of this set. `rel_path` is not empty.
bool leaves_page_set(std::string_view rel_path) {
  if (rel_path.front() == '/') return true;
  for (const fs::path& part : fs::path(rel_path)) {
    if (part == "..") return true;
  }
  return false;
}

std::optional<utils::safe_open::ConfinedRoot> open_root(const fs::path& repo_root) {
  try {
    return std::optional<utils::safe_open::ConfinedRoot>(std::in_place, repo_root);
  } catch (const utils::OSError& error) {
    logger().debug("page set: cannot open the repository root %s: %s", repo_root.string(), error.what());
    return std::nullopt;
  }
}

}  // namespace

// --- page-set files -------------------------------------------------------------------------------------

std::string row_text(const Json& row, std::string_view key) {
  const auto found = row.find(key);
  return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

PageSetFiles::PageSetFiles(const fs::path& repo_root, const fs::path& wiki_dir)
    : root_(open_root(repo_root)) {
  if (!root_) return;
  std::optional<std::string> relative = root_->relative_of(wiki_dir);
  if (!relative) {
    logger().warning("page set %s does not lie beneath the repository root %s; its files are not read",
                     wiki_dir.string(), repo_root.string());
    root_.reset();
    return;
  }
  wiki_relative_ = std::move(*relative);
}

std::optional<std::string> PageSetFiles::read(std::string_view rel_path) const {
  if (!root_ || rel_path.empty()) return std::nullopt;
  if (leaves_page_set(rel_path)) {
    logger().warning("page set: not reading %s: the path leaves the page set", std::string(rel_path));
    return std::nullopt;
  }
  const std::string relative = wiki_relative_ + "/" + std::string(rel_path);
  std::string bytes;
  try {
    bytes = root_->read(relative, kWikiPageFileCap);
  } catch (const models::SymlinkError& error) {
    logger().warning("page set: not following a link: %s", error.what());
    return std::nullopt;
  } catch (const utils::OSError& error) {
    logger().debug("page set: cannot read %s: %s", relative, error.what());
    return std::nullopt;
  } catch (const utils::ValueError& error) {
    // A directory, FIFO or device, a file over the cap, or a path the reader refuses.
    logger().warning("page set: not reading %s: %s", relative, error.what());
    return std::nullopt;
  }
  return utils::text::universal_newlines(utils::text::decode_utf8_replace(bytes));
}

// --- stale pages ----------------------------------------------------------------------------------------

std::vector<std::string> _wiki_stale_pages(storage::Repository& repository, const std::vector<Json>& pages,
                                           const fs::path& repo_root, const config::WikiConfig* wiki_config) {
  std::string expected_steering_hash;
  if (wiki_config == nullptr || wiki_config->steering()) {
    expected_steering_hash = workers::parse_steering(repo_root).second;
  }
  std::unordered_map<std::string, std::string> hashes;
  for (auto& [path, hash] : repository.get_file_content_hashes()) {
    hashes.insert_or_assign(utils::text::replace(path, "\\", "/"), std::move(hash));
  }
  return workers::stale_page_ids(hashes, pages, expected_steering_hash);
}

// --- the answer of a finished build ---------------------------------------------------------------------

void add_config_shadow(Json& result, const std::filesystem::path& repo_root) {
  if (const std::optional<config::ConfigShadow> shadow = config::config_shadow(repo_root))
    result["config_in_force"] = config::config_shadow_json(*shadow);
}

Json wiki_build_answer(const workers::WikiBuildResult& built, const std::filesystem::path& repo_root) {
  Json fields = built.to_dict();
  const bool failed = workers::every_page_failed(built);
  replyforms::Members answer(fields.size() + 3);
  answer.add("status", failed ? "failed" : "completed");
  // Every page failing is how a provider outage or a broken model setting looks from here: the build
  // wrote nothing, and saying "completed" would hide it.
  if (failed)
    answer.add("error", "every page of the build failed (" + std::to_string(built.pages_failed) + ")" +
                            (built.errors.empty() ? std::string() : "; the first: " + built.errors.front()));
  for (auto& [key, value] : fields.items()) answer.add(key, std::move(value));
  Json out = answer.take();
  if (!built.used_llm) add_config_shadow(out, repo_root);
  return out;
}

// --- the answer of a build off the default branch -------------------------------------------------------

Json wiki_default_branch_skip(std::string_view branch, std::string_view default_branch) {
  std::string message =
      "wiki.default_branch_only is enabled — lorebook only generates on the default branch '";
  message.append(default_branch)
      .append("'. Branch '")
      .append(branch)
      .append("' was ignored. Switch to '")
      .append(default_branch)
      .append("' or set wiki.default_branch_only=false.");
  replyforms::Members skip(4);
  skip.add("status", "skipped");
  skip.add("branch", branch);
  skip.add("default_branch", default_branch);
  skip.add("message", std::move(message));
  return skip.take();
}

// --- export ---------------------------------------------------------------------------------------------

Json _wiki_export(storage::Repository& repository, const fs::path& wiki_dir, std::string_view branch,
                  const fs::path& repo_root) {
  const std::vector<Json> pages = repository.get_wiki_pages(branch);
  const PageSetFiles files(repo_root, wiki_dir);

  std::string bundle;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const Json& page = pages[i];
    if (i > 0) bundle.append(kBundleSeparator);
    if (std::optional<std::string> text = files.read(row_text(page, "rel_path"))) {
      bundle.append(*text);
    } else {
      bundle.append("# ").append(row_text(page, "title")).append("\n\n");
      bundle.append(row_text(page, "summary")).append("\n");
    }
  }

  Json manifest = Json::object();
  if (const std::optional<std::string> text = files.read("manifest.json")) {
    try {
      Json parsed = utils::pyjson::loads(*text);
      if (parsed.is_object()) manifest = std::move(parsed);
    } catch (const utils::ValueError& error) {
      logger().debug("page set %s: manifest.json does not parse: %s", wiki_dir.string(), error.what());
    }
  }

  replyforms::Members result(5);
  result.add("status", "ok");
  result.add("branch", branch);
  result.add("pages", static_cast<std::int64_t>(pages.size()));
  result.add("markdown_bundle", std::move(bundle));
  result.add("manifest", std::move(manifest));
  return result.take();
}

}  // namespace halvet_mordane::actiondesk
