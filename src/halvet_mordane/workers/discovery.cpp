#include "halvet_mordane/workers/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <iterator>
#include <system_error>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/languages.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/background.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/vcskit.h"

namespace halvet_mordane::workers {

namespace {

namespace fs = std::filesystem;

// Discovery is a step of the indexer and reports under its name.
journalkit::Logger& indexer_log() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.workers.indexer");
  return log;
}

using Clock = std::chrono::steady_clock;

// The non-empty entries of NUL-separated output, as git wrote them.
std::vector<std::string> split_nul(std::string_view output) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    if (end > start) entries.emplace_back(output.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

void note_name_not_utf8(std::string_view name) {
  indexer_log().debug("Skipping a file name that is not UTF-8: %s", utils::text::repr(name));
}

// Takes the names that are not UTF-8 out of `entries`, keeping the order of both. One such name (an
// old Latin-1 file) is left out rather than costing the whole listing: without it the walk would
// stand in, and the walk knows only the root ignore file.
std::vector<std::string> take_names_not_utf8(std::vector<std::string>& entries) {
  std::vector<std::string> taken;
  const auto valid_end = std::stable_partition(entries.begin(), entries.end(), [](const std::string& entry) {
    return utils::text::is_valid_utf8(entry);
  });
  for (auto it = valid_end; it != entries.end(); ++it) {
    note_name_not_utf8(*it);
    taken.push_back(std::move(*it));
  }
  entries.erase(valid_end, entries.end());
  return taken;
}

struct GitRun {
  utils::process::RunResult result;
  bool usable = false;  // started and ended in time
};

GitRun run_git(const fs::path& repo_root, const std::vector<std::string>& args,
               std::chrono::milliseconds timeout, const DiscoveryLimits& limits,
               std::optional<std::string> input = std::nullopt) {
  GitRun run;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(limits.deadline - Clock::now());
  if (left <= std::chrono::milliseconds::zero()) return run;
  try {
    run.result = utils::run_git_process(repo_root, args, std::min(timeout, left), std::move(input));
  } catch (const std::system_error&) {
    return run;  // no git, no such working directory, or any other failure to start it
  }
  run.usable = !run.result.timed_out;
  return run;
}

// Why discovery must stop now, or nothing while it may go on.
std::optional<std::string> stop_reason(std::size_t visited, const DiscoveryLimits& limits) {
  if (visited >= limits.max_entries) return "after visiting " + std::to_string(visited) + " entries";
  if (Clock::now() >= limits.deadline) return "at its deadline";
  return std::nullopt;
}

// Seconds since the epoch as the indexer stores and compares them.
double mtime_of(const struct stat& status) {
  return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

void warn_stopped(const std::string& reason, std::size_t found, bool* stopped_early) {
  indexer_log().warning("File discovery stopped %s; indexing the %d files found so far", reason, found);
  if (stopped_early != nullptr) *stopped_early = true;
}

// Lines of the ignore file: "\n", "\r\n" and a lone "\r" all end a line.
std::vector<std::string> ignore_lines(std::string_view content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(content.substr(start));
      break;
    }
    lines.emplace_back(content.substr(start, end - start));
    start = end + (content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

struct PendingDirectory {
  fs::path path;
  std::string relative;  // below the root in "/" form, empty for the root itself
};

// The walk, one directory at a time from a stack (a deep tree costs no call depth), until the tree
// or the limits run out; the warning says which.
void walk(const fs::path& root, const RootIgnore& ignore, const NameSet& extensions,
          const NameSet& config_names, const DiscoveryLimits& limits, std::vector<fs::path>& found,
          bool* stopped_early, std::vector<std::string>* names_not_utf8) {
  std::vector<PendingDirectory> pending{{root, ""}};
  std::size_t visited = 0;
  while (!pending.empty()) {
    const PendingDirectory directory = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    fs::directory_iterator entries(directory.path, error);
    if (error) continue;
    const std::string parent = directory.path.string();
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      if (const auto reason = stop_reason(visited, limits)) {
        warn_stopped(*reason, found.size(), stopped_early);
        return;
      }
      ++visited;
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      const std::string child = directory.relative.empty() ? name : directory.relative + "/" + name;
      std::error_code status_error;
      const fs::file_status status = it->symlink_status(status_error);
      if (status_error) continue;            // gone since the listing
      if (fs::is_symlink(status)) continue;  // links are neither entered nor listed
      if (fs::is_directory(status)) {
        if (utils::should_skip_directory(name, parent)) continue;
        if (ignore.matcher && !ignore.has_negation && ignore.matcher->match_file(child + "/")) continue;
        pending.push_back({path, child});
        continue;
      }
      if (!fs::is_regular_file(status)) continue;  // a pipe or device would block whoever reads it
      if (!_is_indexable_file(name, extensions, config_names)) continue;
      if (ignore.matcher && ignore.matcher->match_file(child)) continue;
      if (!utils::text::is_valid_utf8(child)) {
        note_name_not_utf8(child);
        if (names_not_utf8 != nullptr) names_not_utf8->push_back(child);
        continue;
      }
      found.push_back(path);
    }
  }
}

// _is_indexable_file for many names against one pair of sets: an extension that starts with "." is
// looked up by each suffix of the name that starts at a dot, which finds exactly the extensions a
// plain suffix test finds; any other extension is tested one by one.
class IndexableNames {
 public:
  IndexableNames(const NameSet& extensions, const NameSet& config_names) : config_names_(config_names) {
    for (const std::string& extension : extensions) {
      if (extension.starts_with('.')) {
        dotted_.insert(extension);
      } else {
        others_.push_back(extension);
      }
    }
  }

  bool contains(std::string_view filename) const {
    if (config_names_.contains(std::string(filename))) return true;
    for (std::size_t dot = filename.find('.'); dot != std::string_view::npos;
         dot = filename.find('.', dot + 1)) {
      if (dotted_.contains(std::string(filename.substr(dot)))) return true;
    }
    return std::any_of(others_.begin(), others_.end(),
                       [&](const std::string& extension) { return filename.ends_with(extension); });
  }

 private:
  const NameSet& config_names_;
  NameSet dotted_;
  std::vector<std::string> others_;
};

// The status of listed files without following a final link, each asked of an open descriptor of its
// directory: the kernel then looks up one name instead of every directory from the root. The listing
// is sorted, so the files of one directory mostly come in a row and share the descriptor. A directory
// that cannot be opened fails every file in it, as lstat of the whole path would.
class DirectoryStatus {
 public:
  explicit DirectoryStatus(const fs::path& root) : root_(root) {}

  bool lstat(std::string_view directory, std::string_view name, struct stat& status) {
    if (!opened_ || directory != directory_) open(directory);
    if (!fd_) return false;
    return ::fstatat(fd_.get(), std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  }

 private:
  void open(std::string_view directory) {
    directory_.assign(directory);
    opened_ = true;
    const fs::path path = directory.empty() ? root_ : root_ / directory_;
    int fd;
    do {
      fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    fd_ = utils::safe_open::FileDescriptor(fd);
  }

  const fs::path& root_;
  bool opened_ = false;
  std::string directory_;
  utils::safe_open::FileDescriptor fd_;
};

// The scope verdict of the directory last asked about: the files of one directory come in a row.
class ScopeOfDirectory {
 public:
  bool skipped(std::string_view directory) {
    if (!asked_ || directory != directory_) {
      asked_ = true;
      directory_.assign(directory);
      skipped_ = !directory.empty() && utils::should_skip_path(directory);
    }
    return skipped_;
  }

 private:
  bool asked_ = false;
  std::string directory_;
  bool skipped_ = false;
};

// A path git listed, with its status once asked: the status of tracked files is asked while git checks
// them against the ignore rules, and each file is asked once.
struct ListedPath {
  std::string relative;
  bool asked = false;
  std::optional<double> mtime;  // of a regular file, once asked
};

std::vector<ListedPath> listed_paths(std::vector<std::string> relatives) {
  std::vector<ListedPath> paths;
  paths.reserve(relatives.size());
  for (std::string& relative : relatives) paths.push_back({std::move(relative), false, std::nullopt});
  return paths;
}

bool path_before(const ListedPath& a, const ListedPath& b) {
  return a.relative < b.relative;
}
bool same_path(const ListedPath& a, const ListedPath& b) {
  return a.relative == b.relative;
}

// The sorted union of two lists, each path once.
std::vector<ListedPath> sorted_union(std::vector<ListedPath> first, std::vector<ListedPath> second) {
  if (!std::is_sorted(first.begin(), first.end(), path_before))
    std::sort(first.begin(), first.end(), path_before);
  if (!std::is_sorted(second.begin(), second.end(), path_before))
    std::sort(second.begin(), second.end(), path_before);
  std::vector<ListedPath> merged;
  merged.reserve(first.size() + second.size());
  std::merge(std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()),
             std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()),
             std::back_inserter(merged), path_before);
  merged.erase(std::unique(merged.begin(), merged.end(), same_path), merged.end());
  return merged;
}

// The text of `root / relative` for a relative path: a separator goes between them unless the root is
// empty or already ends in one.
std::string joined(const fs::path& root, std::string_view relative) {
  std::string path;
  path.reserve(root.native().size() + 1 + relative.size());
  path = root.native();
  if (root.has_filename()) path += '/';
  path += relative;
  return path;
}

// A listed file that scope and name keep.
struct ListedName {
  ListedPath* listed;
  std::string_view directory;
  std::string_view name;
};

// The listed files that scope and name keep, in order.
class NameFilter {
 public:
  NameFilter(const NameSet& extensions, const NameSet& config_names) : indexable_(extensions, config_names) {}

  std::optional<ListedName> kept(ListedPath& listed) {
    const std::string& relative = listed.relative;
    const std::size_t slash = relative.rfind('/');
    const std::string_view directory =
        slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash);
    if (scope_.skipped(directory)) return std::nullopt;
    const std::string_view name = slash == std::string::npos ? std::string_view(relative)
                                                             : std::string_view(relative).substr(slash + 1);
    if (!indexable_.contains(name)) return std::nullopt;
    return ListedName{&listed, directory, name};
  }

 private:
  IndexableNames indexable_;
  ScopeOfDirectory scope_;
};

// The status of `named[begin, end)` in order, each file asked once; past the deadline of `limits`
// (when given) the first entry not taken is set in `stopped_at`.
void ask_status(const fs::path& root, const std::vector<ListedName>& named, std::size_t begin,
                std::size_t end, const DiscoveryLimits* limits, std::optional<std::size_t>& stopped_at) {
  DirectoryStatus directories(root);
  for (std::size_t i = begin; i < end; ++i) {
    if (limits != nullptr && Clock::now() >= limits->deadline) {
      stopped_at = i;
      return;
    }
    ListedPath& listed = *named[i].listed;
    if (listed.asked) continue;
    // The one status call per file: it tells a regular file from a link or a deleted one, and its time
    // is what a delta pass compares with the stored one.
    struct stat status {};
    if (directories.lstat(named[i].directory, named[i].name, status) && S_ISREG(status.st_mode))
      listed.mtime = mtime_of(status);
    listed.asked = true;
  }
}

// Listings this long have their status asked on a few threads at once: one status call costs a few
// microseconds, and a large repository lists tens of thousands of files.
constexpr std::size_t kNamesPerStatusThread = 2048;
constexpr std::size_t kMaxStatusThreads = 4;

// The status of every entry of `named` not asked yet. Past the deadline of `limits` the first entry
// not taken is returned.
std::optional<std::size_t> ask_all_status(const fs::path& root, const std::vector<ListedName>& named,
                                          const DiscoveryLimits* limits) {
  const std::size_t threads =
      std::clamp<std::size_t>(named.size() / kNamesPerStatusThread, 1, kMaxStatusThreads);
  const std::size_t share = (named.size() + threads - 1) / threads;
  const std::vector<std::optional<std::size_t>> stops =
      utils::parallel_map(threads, threads, [&](std::size_t t) {
        const std::size_t begin = std::min(named.size(), t * share);
        const std::size_t end = std::min(named.size(), begin + share);
        std::optional<std::size_t> stop;
        ask_status(root, named, begin, end, limits, stop);
        return stop;
      });
  std::optional<std::size_t> stopped_at;
  for (const std::optional<std::size_t>& stop : stops) {
    if (stop) stopped_at = std::min(stopped_at.value_or(named.size()), *stop);
  }
  return stopped_at;
}

// The regular files of `named` in the listing's order. Past the deadline of `limits` only those of
// the entries before the first one not taken are kept, and `stopped_at` says so.
std::vector<DiscoveredFile> regular_files(const fs::path& root, const std::vector<ListedName>& named,
                                          const DiscoveryLimits* limits,
                                          std::optional<std::size_t>* stopped_at = nullptr) {
  const std::optional<std::size_t> stop = ask_all_status(root, named, limits);
  const std::size_t end = stop.value_or(named.size());
  if (stopped_at != nullptr && stop) *stopped_at = end;
  std::vector<DiscoveredFile> files;
  files.reserve(end);
  for (std::size_t i = 0; i < end; ++i) {
    if (named[i].listed->mtime)
      files.push_back({joined(root, named[i].listed->relative), named[i].listed->mtime});
  }
  return files;
}

// Runs on the tracked listing while git checks it against the ignore rules.
using WhileChecking = std::function<void(std::vector<ListedPath>&)>;

// What git lists: the paths of _get_git_tracked_files with what `while_checking` left on them, and
// apart from them, in the same order and under the same ignore rules, the names that are not UTF-8.
struct GitListing {
  std::vector<ListedPath> paths;
  std::vector<ListedPath> not_utf8;
};

// The entries of `paths` that `ignored` does not hold.
std::vector<ListedPath> not_ignored(std::vector<ListedPath> paths,
                                    const std::unordered_set<std::string>& ignored) {
  std::vector<ListedPath> kept;
  kept.reserve(paths.size());
  for (ListedPath& path : paths) {
    if (!ignored.contains(path.relative)) kept.push_back(std::move(path));
  }
  return kept;
}

std::optional<GitListing> git_listing(const fs::path& repo_root, const config::Config* config,
                                      const DiscoveryLimits& limits, const WhileChecking& while_checking) {
  const auto timeout = git_timeout(config);

  // The untracked listing walks the whole working tree, the longest of the three runs; it needs
  // nothing of the other two, so it runs beside them. Leaving by any way waits for it.
  std::future<GitRun> untracked_future = utils::in_background([repo_root, timeout, limits] {
    return run_git(repo_root, {"ls-files", "-z", "--others", "--exclude-standard"}, timeout, limits);
  });

  const GitRun tracked_run = run_git(repo_root, {"ls-files", "-z", "--recurse-submodules"}, timeout, limits);
  if (!tracked_run.usable || tracked_run.result.exit_code != 0) return std::nullopt;
  std::vector<std::string> tracked_names = split_nul(tracked_run.result.out);
  std::vector<ListedPath> tracked_not_utf8 = listed_paths(take_names_not_utf8(tracked_names));
  std::vector<ListedPath> tracked = listed_paths(std::move(tracked_names));

  std::unordered_set<std::string> ignored;
  bool checked = true;
  if (!tracked.empty() || !tracked_not_utf8.empty()) {
    // One check for all tracked paths; "--no-index" applies the ignore rules to tracked files too.
    std::string input;
    for (const std::vector<ListedPath>* list : {&tracked, &tracked_not_utf8}) {
      for (const auto& path : *list) {
        input += path.relative;
        input += '\0';
      }
    }
    std::future<GitRun> check_future =
        utils::in_background([&repo_root, timeout, &limits, input = std::move(input)] {
          return run_git(repo_root, {"check-ignore", "-z", "--no-index", "--stdin"}, timeout, limits, input);
        });
    if (while_checking) while_checking(tracked);
    const GitRun check_run = check_future.get();
    checked = check_run.usable;
    if (check_run.usable && check_run.result.exit_code == 0) {
      for (auto& path : split_nul(check_run.result.out)) ignored.insert(std::move(path));
    }
  }

  const GitRun untracked_run = untracked_future.get();
  if (!untracked_run.usable || !checked) return std::nullopt;
  std::vector<std::string> untracked_names;
  if (untracked_run.result.exit_code == 0) untracked_names = split_nul(untracked_run.result.out);
  std::vector<ListedPath> untracked_not_utf8 = listed_paths(take_names_not_utf8(untracked_names));
  // Bytes of UTF-8 sort in code-point order.
  return GitListing{
      sorted_union(listed_paths(std::move(untracked_names)), not_ignored(std::move(tracked), ignored)),
      sorted_union(std::move(untracked_not_utf8), not_ignored(std::move(tracked_not_utf8), ignored))};
}

// The names of `not_utf8` that discovery would list if they were UTF-8: in scope, indexable by name
// and regular files, as repository-relative paths in their order.
std::vector<std::string> names_that_would_be_listed(const fs::path& repo_root,
                                                    std::vector<ListedPath>& not_utf8,
                                                    const NameSet& extensions, const NameSet& config_names) {
  NameFilter filter(extensions, config_names);
  std::vector<ListedName> named;
  for (ListedPath& listed : not_utf8) {
    if (std::optional<ListedName> kept = filter.kept(listed)) named.push_back(*kept);
  }
  ask_all_status(repo_root, named, nullptr);
  std::vector<std::string> names;
  for (const ListedName& entry : named) {
    if (entry.listed->mtime) names.push_back(entry.listed->relative);
  }
  return names;
}

}  // namespace

NameSet all_extensions() {
  NameSet out;
  for (const auto& language : engines::LANGUAGE_EXTENSIONS) {
    for (const auto& extension : language.extensions) out.emplace(extension);
  }
  return out;
}

NameSet config_filenames() {
  NameSet out;
  for (const auto& [name, language] : engines::CONFIG_FILENAMES) out.emplace(name);
  return out;
}

std::chrono::milliseconds git_timeout(const config::Config* config) {
  double seconds = config != nullptr ? config->index.git_timeout_s() : kDefaultGitTimeoutSeconds;
  // A zero, negative or not-a-number time-out would throw git's whole listing away at once and leave
  // the repository to the walk; the configuration refuses such values, and a value set in the
  // running process is caught here.
  if (!std::isfinite(seconds) || seconds <= 0) seconds = kDefaultGitTimeoutSeconds;
  const double millis = std::min(seconds, kMaxGitTimeoutSeconds) * 1000.0;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(millis)));
}

DiscoveryLimits discovery_limits(const config::Config* config) {
  return {Clock::now() + kDiscoveryTimeoutFactor * git_timeout(config), kMaxWalkEntries};
}

std::optional<std::vector<std::string>> _get_git_tracked_files(const fs::path& repo_root,
                                                               const config::Config* config,
                                                               const DiscoveryLimits& limits) {
  std::optional<GitListing> listing = git_listing(repo_root, config, limits, nullptr);
  if (!listing) return std::nullopt;
  std::vector<std::string> paths;
  paths.reserve(listing->paths.size());
  for (ListedPath& path : listing->paths) paths.push_back(std::move(path.relative));
  return paths;
}

bool _is_indexable_file(std::string_view filename, const NameSet& extensions, const NameSet& config_names) {
  if (config_names.contains(std::string(filename))) return true;
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](const std::string& extension) { return filename.ends_with(extension); });
}

RootIgnore _load_gitignore(const fs::path& repo_root) {
  std::string content;
  try {
    content =
        utils::safe_open::ConfinedRoot(repo_root).read(".gitignore", utils::safe_open::kSmallTextFileCap);
  } catch (const utils::OSError& e) {
    if (e.error_number() != ENOENT) indexer_log().warning("Failed to read .gitignore: %s", e.what());
    return {};
  } catch (const utils::ValueError& e) {
    indexer_log().warning("Failed to read .gitignore: %s", e.what());
    return {};
  }
  const std::vector<std::string> lines = ignore_lines(content);
  RootIgnore ignore;
  for (const auto& line : lines) {
    const std::string stripped = utils::text::lstrip(line);
    if (stripped.empty() || stripped.front() == '#') continue;
    if (stripped.front() == '!') {
      ignore.has_negation = true;
      break;
    }
  }
  ignore.matcher.emplace(lines);
  return ignore;
}

std::vector<fs::path> _discover_files_fallback(const fs::path& repo_root, const NameSet& extensions,
                                               const NameSet& config_names, const DiscoveryLimits& limits,
                                               bool* stopped_early,
                                               std::vector<std::string>* names_not_utf8) {
  const RootIgnore ignore = _load_gitignore(repo_root);
  std::vector<fs::path> found;
  walk(repo_root, ignore, extensions, config_names, limits, found, stopped_early, names_not_utf8);
  std::sort(found.begin(), found.end());  // path order compares component by component
  if (names_not_utf8 != nullptr) std::sort(names_not_utf8->begin(), names_not_utf8->end());
  return found;
}

std::vector<fs::path> discover_files(const fs::path& repo_root, const config::Config* config) {
  return discover_files(repo_root, config, discovery_limits(config));
}

std::vector<fs::path> discover_files(const fs::path& repo_root, const config::Config* config,
                                     const DiscoveryLimits& limits, bool* stopped_early,
                                     std::vector<std::string>* names_not_utf8) {
  std::vector<DiscoveredFile> listed =
      discover_files_with_mtimes(repo_root, config, limits, stopped_early, names_not_utf8);
  std::vector<fs::path> files;
  files.reserve(listed.size());
  for (const DiscoveredFile& file : listed) files.emplace_back(file.path);
  return files;
}

std::vector<DiscoveredFile> discover_files_with_mtimes(const fs::path& repo_root,
                                                       const config::Config* config,
                                                       const DiscoveryLimits& limits, bool* stopped_early,
                                                       std::vector<std::string>* names_not_utf8) {
  const NameSet extensions = all_extensions();
  const NameSet config_names = config_filenames();
  // The tracked files' status is asked while git checks them against the ignore rules; the untracked
  // ones and any the deadline left are asked once the listing is complete.
  auto ask_ahead = [&](std::vector<ListedPath>& tracked) {
    NameFilter filter(extensions, config_names);
    std::vector<ListedName> named;
    named.reserve(tracked.size());
    for (ListedPath& listed : tracked) {
      if (std::optional<ListedName> kept = filter.kept(listed)) named.push_back(*kept);
    }
    ask_all_status(repo_root, named, &limits);
  };
  std::optional<GitListing> listing = git_listing(repo_root, config, limits, ask_ahead);
  std::vector<DiscoveredFile> files;
  if (!listing) {
    for (fs::path& path :
         _discover_files_fallback(repo_root, extensions, config_names, limits, stopped_early, names_not_utf8))
      files.push_back({path.native(), std::nullopt});
    return files;
  }
  if (names_not_utf8 != nullptr) {
    *names_not_utf8 = names_that_would_be_listed(repo_root, listing->not_utf8, extensions, config_names);
  }

  NameFilter filter(extensions, config_names);
  std::vector<ListedName> named;
  named.reserve(listing->paths.size());
  for (ListedPath& listed : listing->paths) {
    if (Clock::now() >= limits.deadline) {
      std::vector<DiscoveredFile> found = regular_files(repo_root, named, nullptr);
      warn_stopped("at its deadline", found.size(), stopped_early);
      return found;
    }
    if (std::optional<ListedName> kept = filter.kept(listed)) named.push_back(*kept);
  }
  std::optional<std::size_t> stopped_at;
  files = regular_files(repo_root, named, &limits, &stopped_at);
  if (stopped_at) warn_stopped("at its deadline", files.size(), stopped_early);
  return files;
}

}  // namespace halvet_mordane::workers
