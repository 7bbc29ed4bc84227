// Which tests to run for a change: the change set from the caller, the working tree or a branch diff,
// and the test files the index links to it, directly, through other files, or by calls into its
// symbols.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/vcskit.h"

namespace halvet_mordane::actiondesk {

namespace {

namespace text = utils::text;
namespace fs = std::filesystem;

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.actiondesk");
  return log;
}

constexpr std::array<std::string_view, 5> kTestDirectories = {"/tests/", "/test/", "/__tests__/", "/spec/",
                                                              "/specs/"};
constexpr std::string_view kTestPrefix = "test_";
constexpr std::array<std::string_view, 4> kTestSuffixes = {"_test", ".test", "_spec", ".spec"};

constexpr std::chrono::seconds kGitTimeout{30};
// Calls into changed symbols are looked for in this many changed files, symbols per file and callers per
// symbol, however large the change set.
constexpr std::size_t kCallerFiles = 20;
constexpr std::size_t kCallerSymbols = 10;
constexpr std::int64_t kCallersPerSymbol = 20;

constexpr std::string_view kNoChangeSet = "No changed files detected. Provide changed_files or base_branch.";

// One of the working-tree listings. -z keeps every name as stored (git quotes and escapes names outside
// ASCII otherwise, and such a name would match no indexed path); --no-renames lists a renamed file under
// its old path too, whose tests break as surely as the new one's.
struct Listing {
  std::vector<std::string> args;
  std::string shown;
  bool warn;
};

const Listing kUntracked{{"ls-files", "--others", "--exclude-standard", "-z"}, "git ls-files --others", true};

const std::vector<Listing>& working_tree_listings() {
  static const std::vector<Listing> kTable = {
      Listing{{"diff", "--name-only", "--no-renames", "-z", "HEAD"}, "git diff --name-only HEAD", false},
      Listing{
          {"diff", "--name-only", "--no-renames", "-z", "--cached"}, "git diff --name-only --cached", false},
      kUntracked,
  };
  return kTable;
}

// A diff of the work tree against a commit holds what was committed since it as well as what is staged
// or only edited; untracked files are in no diff.
std::vector<Listing> since_commit_listings(const std::string& commit) {
  return {Listing{{"diff", "--name-only", "--no-renames", "-z", commit, "--"},
                  "git diff --name-only " + commit,
                  false},
          kUntracked};
}

Json failure(std::string message) {
  Json result = Json::object();
  result["error"] = std::move(message);
  result["tests"] = Json::array();
  return result;
}

struct ChangeSet {
  std::vector<std::string> paths{};
  bool truncated = false;
  // Set when the change set could not be found: the answer to give instead.
  std::optional<Json> failed{};
};

std::vector<std::string> nul_separated(std::string_view bytes) {
  std::vector<std::string> names;
  for (std::string& name : text::split(text::decode_utf8_replace(bytes), std::string_view("\0", 1))) {
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// The files the listings name within the index's scope, sorted and without repeats. A git that fails
// says nothing about the change set, so its failure is the answer, not an empty list.
ChangeSet listed_changes(const fs::path& repo_root, const std::vector<Listing>& listings) {
  std::vector<std::string> paths;
  for (const Listing& listing : listings) {
    utils::process::RunResult ran;
    try {
      ran = utils::run_git_process(repo_root, listing.args, kGitTimeout);
    } catch (const std::system_error& e) {
      logger().warning("Git command failed in get_recommended_tests: %s", e.what());
      return {.failed = failure("Git command failed: " + listing.shown + ": " + e.what())};
    }
    if (ran.timed_out) return {.failed = failure("Git command timed out")};
    if (ran.exit_code != 0) {
      const std::string err = text::strip(text::decode_utf8_replace(ran.err));
      // git's reason is its first line; a usage text may follow it.
      const std::string reason = text::strip(err.substr(0, err.find('\n')));
      if (listing.warn) {
        logger().warning("%s returned %d: %s", listing.shown, ran.exit_code, err);
      } else {
        logger().debug("%s returned %d: %s", listing.shown, ran.exit_code, err);
      }
      return {.failed = failure("Git command failed: " + listing.shown + " returned " +
                                std::to_string(ran.exit_code) + ": " + reason)};
    }
    // What lies where discovery never looks (the tool's own memory/, dependencies, virtual
    // environments) is no change to the indexed code, and an untracked index or page set would
    // otherwise count as a change on every call.
    for (std::string& path : nul_separated(ran.out)) {
      if (!utils::should_skip_path(path)) paths.push_back(std::move(path));
    }
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return {.paths = std::move(paths)};
}

ChangeSet branch_changes(storage::Repository& repository, const fs::path& repo_root,
                         const std::string& base_branch) {
  ChangedFiles changed = _collect_changed_files(repository, repo_root, base_branch, std::nullopt,
                                                {.include_symbols = false, .enforce_cap = true});
  if (changed.error) return {.failed = failure(*changed.error)};
  ChangeSet set{.truncated = changed.truncated};
  for (const Json& record : changed.files) {
    const auto path = record.find("path");
    if (path != record.end() && path->is_string() && !path->get_ref<const std::string&>().empty())
      set.paths.push_back(path->get<std::string>());
  }
  return set;
}

ChangeSet find_change_set(storage::Repository& repository, const fs::path& repo_root,
                          const OptionalTexts& changed_files, const OptionalText& base_branch) {
  ChangeSet set;
  // A branch's change is everything since it left the base, committed or not: the uncommitted files
  // alone would hide the branch's commits, and the branch diff alone the edits not yet committed.
  const std::optional<std::string> fork =
      !changed_files && base_branch && !base_branch->empty() && !base_branch->starts_with("-")
          ? utils::get_fork_point(repo_root, *base_branch, "HEAD")
          : std::nullopt;
  if (changed_files) {
    set.paths = *changed_files;
  } else if (fork) {
    set = listed_changes(repo_root, since_commit_listings(*fork));
    if (set.failed) return set;
  } else {
    set = listed_changes(repo_root, working_tree_listings());
    if (set.failed) return set;
    if (set.paths.empty() && base_branch && !base_branch->empty())
      set = branch_changes(repository, repo_root, *base_branch);
  }
  if (set.paths.size() > kMaxChangedFiles) {
    set.paths.resize(kMaxChangedFiles);
    set.truncated = true;
  }
  return set;
}

// Test path -> recommendation, in the order the tests were first found; entries change in place.
class Recommendations {
 public:
  Json& entry(const std::string& path, std::string_view priority) {
    if (const auto found = index_.find(path); found != index_.end()) return entries_[found->second];
    Json added = Json::object();
    added["path"] = path;
    added["priority"] = priority;
    added["reasons"] = Json::array();
    added["covers"] = Json::array();
    index_.emplace(path, entries_.size());
    entries_.push_back(std::move(added));
    return entries_.back();
  }

  bool contains(const std::string& path) const { return index_.contains(path); }

  bool covers(const std::string& path, const std::string& changed) const {
    const auto found = index_.find(path);
    return found != index_.end() && contains_text(entries_[found->second]["covers"], changed);
  }

  // Highest priority first, then the tests that cover most changed files; found order otherwise.
  std::vector<Json> ranked(std::int64_t limit) && {
    std::stable_sort(entries_.begin(), entries_.end(), [](const Json& a, const Json& b) {
      const auto key = [](const Json& e) {
        return std::make_pair(e["priority"] == "high" ? 0 : 1,
                              -static_cast<std::int64_t>(e["covers"].size()));
      };
      return key(a) < key(b);
    });
    const auto kept = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, std::ssize(entries_)));
    entries_.resize(kept);
    return std::move(entries_);
  }

  static bool contains_text(const Json& list, const std::string& value) {
    return std::find(list.begin(), list.end(), Json(value)) != list.end();
  }

 private:
  std::vector<Json> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

void add_reason(Json& entry, const std::string& reason, const std::string* covered) {
  if (Recommendations::contains_text(entry["reasons"], reason)) return;
  entry["reasons"].push_back(reason);
  if (covered) entry["covers"].push_back(*covered);
}

std::string path_of(const Json& element, std::string_view key) {
  const auto found = element.find(key);
  return found != element.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::vector<Json> tests_listed(const Json& answer) {
  const auto found = answer.find("tests");
  return found != answer.end() && found->is_array() ? found->get<std::vector<Json>>() : std::vector<Json>{};
}

void add_linked_tests(storage::Repository& repository, const std::string& changed, bool include_transitive,
                      Recommendations& table) {
  const std::string direct_reason = "directly tests " + changed;
  for (const Json& test : tests_listed(repository.get_tests_for(changed, false))) {
    const std::string path = path_of(test, "path");
    if (path.empty()) continue;
    Json& entry = table.entry(path, "high");
    entry["priority"] = "high";
    add_reason(entry, direct_reason, &changed);
  }
  if (!include_transitive) return;
  const std::string indirect_reason = "indirectly covers " + changed;
  for (const Json& test : tests_listed(repository.get_tests_for(changed, true))) {
    const std::string path = path_of(test, "path");
    if (path.empty() || table.covers(path, changed)) continue;
    add_reason(table.entry(path, "medium"), indirect_reason, &changed);
  }
}

void add_calling_tests(storage::Repository& repository, const std::vector<std::string>& changed_files,
                       Recommendations& table) {
  const std::size_t files = std::min(changed_files.size(), kCallerFiles);
  for (std::size_t i = 0; i < files; ++i) {
    const std::string& changed = changed_files[i];
    const std::optional<models::File> file = repository.get_file_by_path(changed);
    if (!file || !file->id()) continue;
    std::vector<models::Symbol> symbols = repository.get_symbols_by_file(*file->id());
    if (symbols.size() > kCallerSymbols) symbols.erase(symbols.begin() + kCallerSymbols, symbols.end());
    for (const models::Symbol& symbol : symbols) {
      if (!symbol.id()) continue;
      const std::string reason = "calls " + symbol.name() + " from " + changed;
      for (const Json& caller : repository.get_callers(*symbol.id(), 1, kCallersPerSymbol).items) {
        const std::string path = path_of(caller, "file");
        if (path.empty() || !_is_test_file(path)) continue;
        add_reason(table.entry(path, "medium"), reason, nullptr);
      }
    }
  }
}

}  // namespace

bool _is_test_file(std::string_view path) {
  const std::string normalised = text::lower(text::replace(path, "\\", "/"));
  const std::string anchored = "/" + normalised;
  for (std::string_view directory : kTestDirectories) {
    if (anchored.find(directory) != std::string::npos) return true;
  }
  const std::size_t slash = normalised.find_last_of('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(normalised)
                                                           : std::string_view(normalised).substr(slash + 1);
  if (name.starts_with(kTestPrefix)) return true;
  const std::string_view stem = name.substr(0, std::min(name.find_last_of('.'), name.size()));
  return std::any_of(kTestSuffixes.begin(), kTestSuffixes.end(),
                     [&](std::string_view suffix) { return stem.ends_with(suffix); });
}

Json handle_get_recommended_tests(storage::Repository& repository, const fs::path& repo_root,
                                  const OptionalTexts& changed_files, OptionalText base_branch,
                                  bool include_transitive, std::int64_t limit) {
  ChangeSet change_set = find_change_set(repository, repo_root, changed_files, base_branch);
  if (change_set.failed) return std::move(*change_set.failed);
  if (change_set.paths.empty()) {
    Json result = Json::object();
    result["tests"] = Json::array();
    result["total_count"] = 0;
    result["message"] = kNoChangeSet;
    return result;
  }

  Recommendations table;
  for (const std::string& changed : change_set.paths) {
    if (_is_test_file(changed)) {
      if (!table.contains(changed))
        add_reason(table.entry(changed, "high"), "Test file was modified", nullptr);
      continue;
    }
    add_linked_tests(repository, changed, include_transitive, table);
  }
  if (include_transitive) add_calling_tests(repository, change_set.paths, table);

  const std::vector<Json> tests = std::move(table).ranked(limit);
  Json result = Json::object();
  result["tests"] = tests;
  result["total_count"] = static_cast<std::int64_t>(tests.size());
  result["changed_files_analyzed"] = static_cast<std::int64_t>(change_set.paths.size());
  if (change_set.truncated) result["changed_files_truncated"] = true;
  return result;
}

}  // namespace halvet_mordane::actiondesk
