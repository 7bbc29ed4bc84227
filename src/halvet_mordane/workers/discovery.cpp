#include "halvet_mordane/workers/discovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/languages.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::workers {

namespace {

namespace fs = std::filesystem;

// Discovery is a step of the indexer and reports under its name.
journalkit::Logger& indexer_log() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.workers.indexer");
  return log;
}

// The non-empty entries of NUL-separated output.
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

struct GitRun {
  utils::process::RunResult result;
  bool usable = false;  // started, ended in time and printed UTF-8
};

GitRun run_git(const fs::path& repo_root, std::vector<std::string> args, std::chrono::milliseconds timeout,
               const utils::process::OptionSet& hidden, std::optional<std::string> input = std::nullopt) {
  args.insert(args.begin(), "git");
  utils::process::RunOptions options;
  options.cwd = repo_root.string();
  options.timeout = timeout;
  options.start_options = hidden;
  options.input = std::move(input);
  GitRun run;
  try {
    run.result = utils::process::run(args, options);
  } catch (const std::system_error&) {
    return run;  // no git, no such working directory, or any other failure to start it
  }
  run.usable = !run.result.timed_out && utils::text::is_valid_utf8(run.result.out);
  return run;
}

std::chrono::milliseconds git_timeout(const config::Config* config) {
  const double seconds = config != nullptr ? config->index.git_timeout_s() : kDefaultGitTimeoutSeconds;
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  const double millis = std::min(seconds * 1000.0, 1e12);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(millis)));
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

std::string read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw utils::OSError::from_errno("open", path.string());
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw utils::OSError(error, std::generic_category().message(error), path.string());
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// One directory level of the walk. `relative` is the directory's path below the root in "/" form,
// empty for the root itself.
void walk(const fs::path& directory, const std::string& relative, const RootIgnore& ignore,
          const NameSet& extensions, const NameSet& config_names, std::vector<fs::path>& found) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) return;
  std::vector<std::pair<fs::path, std::string>> subdirectories;
  const std::string parent = directory.string();
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    const std::string child = relative.empty() ? name : relative + "/" + name;
    std::error_code status_error;
    const fs::file_status status = it->symlink_status(status_error);
    if (status_error) continue;            // gone since the listing
    if (fs::is_symlink(status)) continue;  // links are neither entered nor listed
    if (fs::is_directory(status)) {
      if (utils::should_skip_directory(name, parent)) continue;
      if (ignore.matcher && !ignore.has_negation && ignore.matcher->match_file(child + "/")) continue;
      subdirectories.emplace_back(path, child);
      continue;
    }
    if (!fs::is_regular_file(status)) continue;  // a pipe or device would block whoever reads it
    if (!_is_indexable_file(name, extensions, config_names)) continue;
    if (ignore.matcher && ignore.matcher->match_file(child)) continue;
    found.push_back(path);
  }
  for (const auto& [path, child] : subdirectories) walk(path, child, ignore, extensions, config_names, found);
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

std::optional<std::vector<std::string>> _get_git_tracked_files(const fs::path& repo_root,
                                                               const config::Config* config) {
  const auto timeout = git_timeout(config);
  const auto& hidden = utils::process::get_subprocess_hidden_kwargs();

  const GitRun tracked_run = run_git(repo_root, {"ls-files", "-z", "--recurse-submodules"}, timeout, hidden);
  if (!tracked_run.usable || tracked_run.result.exit_code != 0) return std::nullopt;
  const GitRun untracked_run =
      run_git(repo_root, {"ls-files", "-z", "--others", "--exclude-standard"}, timeout, hidden);
  if (!untracked_run.usable) return std::nullopt;

  const std::vector<std::string> tracked = split_nul(tracked_run.result.out);
  std::unordered_set<std::string> result;
  if (untracked_run.result.exit_code == 0) {
    for (auto& path : split_nul(untracked_run.result.out)) result.insert(std::move(path));
  }

  std::unordered_set<std::string> ignored;
  if (!tracked.empty()) {
    // One check for all tracked paths; "--no-index" applies the ignore rules to tracked files too.
    std::string input;
    for (const auto& path : tracked) {
      input += path;
      input += '\0';
    }
    const GitRun check_run = run_git(repo_root, {"check-ignore", "-z", "--no-index", "--stdin"}, timeout,
                                     hidden, std::move(input));
    if (!check_run.usable) return std::nullopt;
    if (check_run.result.exit_code == 0) {
      for (auto& path : split_nul(check_run.result.out)) ignored.insert(std::move(path));
    }
  }
  for (const auto& path : tracked) {
    if (!ignored.contains(path)) result.insert(path);
  }

  std::vector<std::string> sorted(result.begin(), result.end());
  std::sort(sorted.begin(), sorted.end());  // bytes of UTF-8 sort in code-point order
  return sorted;
}

bool _is_indexable_file(std::string_view filename, const NameSet& extensions, const NameSet& config_names) {
  if (config_names.contains(std::string(filename))) return true;
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](const std::string& extension) { return filename.ends_with(extension); });
}

RootIgnore _load_gitignore(const fs::path& repo_root) {
  const fs::path path = repo_root / ".gitignore";
  std::error_code error;
  if (!fs::exists(path, error)) return {};
  std::string content;
  try {
    content = read_whole_file(path);
  } catch (const utils::OSError& e) {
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
                                               const NameSet& config_names) {
  const RootIgnore ignore = _load_gitignore(repo_root);
  std::vector<fs::path> found;
  walk(repo_root, "", ignore, extensions, config_names, found);
  std::sort(found.begin(), found.end());  // path order compares component by component
  return found;
}

std::vector<fs::path> discover_files(const fs::path& repo_root, const config::Config* config) {
  const NameSet extensions = all_extensions();
  const NameSet config_names = config_filenames();
  const auto listing = _get_git_tracked_files(repo_root, config);
  if (!listing) return _discover_files_fallback(repo_root, extensions, config_names);

  std::vector<fs::path> files;
  for (const auto& relative : *listing) {
    const std::size_t slash = relative.rfind('/');
    if (slash != std::string::npos && utils::should_skip_path(std::string_view(relative).substr(0, slash)))
      continue;
    fs::path joined = repo_root / relative;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(joined, error);
    if (error || !fs::is_regular_file(status)) continue;  // deleted from the tree, a link, or not a file
    const std::string_view name = slash == std::string::npos ? std::string_view(relative)
                                                             : std::string_view(relative).substr(slash + 1);
    if (_is_indexable_file(name, extensions, config_names)) files.push_back(std::move(joined));
  }
  return files;
}

}  // namespace halvet_mordane::workers
