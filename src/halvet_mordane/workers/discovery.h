#pragma once

// File discovery: the list of files that a full or delta index pass covers, which is the
// definition of what the index holds. In a git repository git lists them, so that every ignore
// rule git reads applies and new files count before they are committed; without git, a walk of the
// tree under the root ".gitignore" stands in. Either way a file counts when its name ends with an
// extension the language registry knows or is one of its configuration file names.
//
// The indexer calls these as its discovery step, as one blocking job off the event loop. Nothing
// is kept between calls: two passes may discover at the same time. Symbolic links are never
// followed or listed, and only regular files are listed.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "halvet_mordane/utils/gitignore.h"

namespace halvet_mordane::config {
struct Config;
}

namespace halvet_mordane::workers {

using NameSet = std::unordered_set<std::string>;

inline constexpr double kDefaultGitTimeoutSeconds = 30.0;
// A larger configured time-out is cut to this: no listing of a repository needs an hour.
inline constexpr double kMaxGitTimeoutSeconds = 3600.0;
// A whole discovery may take this many git time-outs: up to three git runs, then the walk.
inline constexpr int kDiscoveryTimeoutFactor = 4;
// Directory entries the walk may visit; a tree beyond this is pathological, not a project.
inline constexpr std::size_t kMaxWalkEntries = 5'000'000;

// How far one discovery may go. Git runs end at the deadline (each within its own time-out too);
// the walk and the check of git's listing stop there, or once the walk has visited `max_entries`
// directory entries, log a warning and give what they found so far.
struct DiscoveryLimits {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::size_t max_entries = kMaxWalkEntries;
};

// The git time-out of `config` (30 s without one): a value that is not a finite number above zero
// gives the default, a larger one than kMaxGitTimeoutSeconds is cut to it. A configuration value
// that is not a number is thrown as utils::TypeError.
std::chrono::milliseconds git_timeout(const config::Config* config);

// The limits of a discovery that starts now under `config`: a deadline kDiscoveryTimeoutFactor git
// time-outs away, and kMaxWalkEntries.
DiscoveryLimits discovery_limits(const config::Config* config);

// The union of every extension list of the language registry (each with its leading ".").
NameSet all_extensions();
// The exact file names of the registry's configuration files ("Dockerfile", "package.json", ...).
NameSet config_filenames();

// The discovery step of a pass: the git listing, kept where no directory on the way is out of
// scope, a regular file (not a link) exists at the joined path and the name is indexable, in the
// listing's order; or, when git gives no listing, the walk. Paths are `repo_root` joined with the
// relative path. `config` is the indexer's configuration, if it has one (its git time-out), and the
// limits are discovery_limits(config) unless given. `stopped_early`, when given, is set once the
// limits cut the listing short: the files found are then not all the repository holds.
// `names_not_utf8`, when given, receives the files left out because their repository-relative path
// is not UTF-8 (no path of the index can hold it) but which would be listed otherwise, in the order
// of the listing: git's ignore rules, the scope rules and the indexable-file test apply to them as
// to every file, and they exist as regular files.
std::vector<std::filesystem::path> discover_files(const std::filesystem::path& repo_root,
                                                  const config::Config* config = nullptr);
std::vector<std::filesystem::path> discover_files(const std::filesystem::path& repo_root,
                                                  const config::Config* config, const DiscoveryLimits& limits,
                                                  bool* stopped_early = nullptr,
                                                  std::vector<std::string>* names_not_utf8 = nullptr);

// Tracked files less those git's ignore rules match, plus untracked files that no rule ignores:
// repository-relative "/"-separated paths as git prints them, without duplicates, sorted by code
// point. A name that is not UTF-8 is left out (with a debug record) and the rest kept. nullopt when
// git cannot give a listing: not installed, not a repository, or a run that times out (each of the
// up to three runs gets git_timeout(config), and none runs past the deadline of `limits`). Never
// throws for a git problem; a configuration value that is not a number is thrown as utils::TypeError.
std::optional<std::vector<std::string>> _get_git_tracked_files(const std::filesystem::path& repo_root,
                                                               const config::Config* config = nullptr,
                                                               const DiscoveryLimits& limits = {});

// Files below `repo_root`, walking without entering out-of-scope directories or links: regular
// files with an indexable name that the root ".gitignore" does not ignore. Directories the ignore
// file matches are not entered unless it holds a negation line. Unlistable directories are skipped.
// Sorted component by component, each compared by code point. Past the limits, what was found so
// far, with `stopped_early` set when given. A file that would be listed but whose relative path is not
// UTF-8 is left out (with a debug record), and added to `names_not_utf8` when given, sorted.
std::vector<std::filesystem::path> _discover_files_fallback(
    const std::filesystem::path& repo_root, const NameSet& all_extensions, const NameSet& config_filenames,
    const DiscoveryLimits& limits = {}, bool* stopped_early = nullptr,
    std::vector<std::string>* names_not_utf8 = nullptr);

// A file discovery lists, with the modification time its status gave when git's listing was checked;
// none when the walk found it (the walk reads directory entries, not each file's status). The path is
// the text of the one discover_files gives: a delta pass looks most of them up by their text alone,
// and a path object would cost each of thousands of files the split into its components.
struct DiscoveredFile {
  std::string path;
  std::optional<double> mtime;
};

// discover_files with each file's modification time: a delta pass compares these with the stored
// ones instead of asking the file system a second time.
std::vector<DiscoveredFile> discover_files_with_mtimes(const std::filesystem::path& repo_root,
                                                       const config::Config* config,
                                                       const DiscoveryLimits& limits,
                                                       bool* stopped_early = nullptr,
                                                       std::vector<std::string>* names_not_utf8 = nullptr);

// True when `filename` (no directory part) is one of `config_filenames`, or ends with one of
// `extensions`; case-sensitive, a plain suffix test (x.d.ts passes with ".ts", ".env" with ".env").
bool _is_indexable_file(std::string_view filename, const NameSet& extensions,
                        const NameSet& config_filenames);

// The root ".gitignore" as a matcher and whether it holds a negation ("!") line. No file: no
// matcher. It is read through the confined reader: a link (anywhere on the way), a FIFO, a device,
// a file over 1 MiB or one that cannot be read logs the warning "Failed to read .gitignore: %s" on
// the indexer's logger and gives no matcher either.
struct RootIgnore {
  std::optional<utils::GitIgnore> matcher;
  bool has_negation = false;
};
RootIgnore _load_gitignore(const std::filesystem::path& repo_root);

}  // namespace halvet_mordane::workers
