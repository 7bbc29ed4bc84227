#include "halvet_mordane/utils/vcskit.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::utils {

namespace {

namespace fs = std::filesystem;

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.utils.vcskit");
  return log;
}

// A list of texts in its quoted form, ['git', 'log'], as argument lists appear in the records.
std::string list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::repr(items[i]);
  }
  return out + "]";
}

// git's output as text: bytes that are not UTF-8 (a Latin-1 subject, an old path) become U+FFFD
// instead of failing the whole query, and "\r\n" and a lone "\r" become "\n".
std::string decode_output(std::string_view bytes) {
  const std::string decoded = text::decode_utf8_replace(bytes);
  std::string out;
  out.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] != '\r') {
      out += decoded[i];
      continue;
    }
    out += '\n';
    if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
  }
  return out;
}

// Non-empty lines of the trimmed text.
std::vector<std::string> output_lines(std::string_view out) {
  std::vector<std::string> lines;
  for (auto& line : text::split(text::strip(out), "\n")) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

// Names from callers reach git only as revisions, never as options.
bool is_option_like(std::string_view name) {
  return name.starts_with("-");
}

bool has_branch(const std::optional<std::string>& branch) {
  return branch && !branch->empty();
}

// --- dates ---------------------------------------------------------------------------------------

using timefmt::from_micros;
using timefmt::Micros;
using timefmt::to_micros;

// A start that falls outside the years 1 to 9999 cannot be written as a date.
std::optional<timefmt::DateTime> shift_back(const timefmt::DateTime& now, std::int64_t count,
                                            std::int64_t unit_seconds) {
  constexpr std::int64_t kSpanSeconds = 10000LL * 366 * 86400;
  if (count > kSpanSeconds / unit_seconds || count < -kSpanSeconds / unit_seconds) return std::nullopt;
  const auto start = to_micros(now) - std::chrono::seconds{count * unit_seconds};
  const auto result = from_micros(start);
  if (result.year < 1 || result.year > 9999) return std::nullopt;
  return result;
}

std::string git_since_argument(const timefmt::DateTime& start) {
  return fmt::format("--since={:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", start.year, start.month, start.day,
                     start.hour, start.minute, start.second);
}

// --- branch diff helpers -------------------------------------------------------------------------------

nlohmann::ordered_json failure(std::string message) {
  nlohmann::ordered_json result;
  result["error"] = std::move(message);
  return result;
}

// Paths must come out exactly as stored, since callers look them up in the index: without -z git
// quotes and octal-escapes names outside ASCII, and without --no-renames it prints a rename as
// "old => new" (or "dir/{old => new}"), which names no file. A rename then counts as the removal of
// the old path and the addition of the new one.
std::vector<std::string> numstat_diff_args(const std::string& base, const std::string& head) {
  return {"diff", base + "..." + head, "--numstat", "--no-renames", "-z"};
}

// The records of "--numstat -z" output: "added<TAB>deleted<TAB>path", each ended by NUL. The path is
// taken whole, tabs and all; a record without two tabs is skipped.
std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> numstat_records(std::string_view out) {
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> records;
  for (const auto& record : text::split(out, std::string_view("\0", 1))) {
    const auto fields = text::split(record, "\t", 2);
    if (fields.size() < 3) continue;
    const auto count = [](const std::string& field) -> std::int64_t {
      return field == "-" ? 0 : text::parse_int(field);
    };
    records.emplace_back(count(fields[0]), count(fields[1]), fields[2]);
  }
  return records;
}

// --- how git is started ----------------------------------------------------------------------------------

// A repository's own configuration (.git/config and the files it includes) can name programs for
// git to start. Settings given on the command line outrank every file, and git hands them on to the
// git processes it starts itself (ls-files in each submodule, whose own configuration is as
// untrusted). What each guard keeps from running:
//  - core.fsmonitor: a hook that ls-files, and every command that checks the work tree, runs first;
//  - core.hooksPath: hooks such as post-index-change, run when an index is written;
//  - log.showSignature: gpg.program (or its ssh and x509 kin) for every signed commit shown;
//  - protocol.allow: in a partial clone a history query fetches missing objects from the promisor
//    remote, through remote.<name>.uploadpack, core.sshCommand or a credential helper. No query here
//    needs a remote, so no transport is allowed;
// and --no-pager keeps core.pager and pager.<command> unused, should our output ever be a terminal.
// Filters (filter.<driver>.clean, smudge and process, chosen by .gitattributes) run only when git
// hashes or writes work-tree content: status, diff against the work tree, add, checkout. ls-files and
// check-ignore read names, and log, shortlog, rev-list and the branch diff ("base...head") compare
// commits. The one exception is the test recommendation's "diff --name-only HEAD", which compares the
// work tree and so may run a clean filter that the repository's configuration names for a file whose
// stat data changed. Unknown driver names cannot be switched off by configuration, so add no others.
constexpr std::array<std::string_view, 4> kGuardSettings = {
    "core.fsmonitor=false", "core.hooksPath=/dev/null", "log.showSignature=false", "protocol.allow=never"};

// Guards that only the subcommand itself takes: no external diff or textconv program (diff.external,
// and the diff.<driver>.command and .textconv that .gitattributes names) for content diffs, and a
// second stop on signature checks beside log.showSignature.
struct SubcommandGuards {
  std::string_view subcommand;
  std::vector<std::string_view> options;
};

const std::vector<SubcommandGuards>& subcommand_guards() {
  static const std::vector<SubcommandGuards> kTable = {
      {"log", {"--no-show-signature", "--no-textconv", "--no-ext-diff"}},
      {"show", {"--no-show-signature", "--no-textconv", "--no-ext-diff"}},
      {"diff", {"--no-textconv", "--no-ext-diff"}},
      {"diff-tree", {"--no-textconv", "--no-ext-diff"}},
  };
  return kTable;
}

// GIT_OPTIONAL_LOCKS=0: a query never writes the index as a side effect (the refresh that status
// saves), so it neither runs the hooks of that write nor holds a lock a developer's git would trip
// on. GIT_NO_LAZY_FETCH=1: gits since the 2024 security releases never fetch missing objects at all;
// protocol.allow keeps older ones from it.
const process::EnvOverrides& git_environment() {
  static const process::EnvOverrides kEnv = {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_NO_LAZY_FETCH", "1"}};
  return kEnv;
}

// The git found for the PATH text it was looked up for. PATH does not change in a running service,
// so this is one look-up per process; a PATH that does change (a test's stand-in git) is looked up
// anew. A miss is not kept: git may be installed while the service runs.
struct GitExecutableCache {
  std::mutex mutex;
  std::string search_path;  // guarded by mutex
  std::string executable;   // guarded by mutex; empty until git was found
};

std::optional<std::string> git_executable() {
  static GitExecutableCache cache;
  const std::string search_path = process::default_search_path();
  const std::lock_guard lock(cache.mutex);
  if (!cache.executable.empty() && cache.search_path == search_path) return cache.executable;
  auto found = find_git_executable(search_path);
  if (found) {
    cache.search_path = search_path;
    cache.executable = *found;
  }
  return found;
}

}  // namespace

// --- git runner and repository root --------------------------------------------------------------------

std::optional<std::string> find_git_executable(std::string_view search_path) {
  std::string absolute_directories;
  for (const auto& directory : text::split(search_path, ":")) {
    if (!directory.starts_with('/')) continue;
    if (!absolute_directories.empty()) absolute_directories += ':';
    absolute_directories += directory;
  }
  return process::find_executable("git", absolute_directories);
}

std::vector<std::string> git_command_line(const std::string& git, const std::vector<std::string>& args) {
  std::vector<std::string> argv{git, "--no-pager"};
  for (const auto setting : kGuardSettings) {
    argv.emplace_back("-c");
    argv.emplace_back(setting);
  }
  if (args.empty()) return argv;
  argv.push_back(args.front());
  for (const auto& guards : subcommand_guards()) {
    if (guards.subcommand == args.front())
      argv.insert(argv.end(), guards.options.begin(), guards.options.end());
  }
  argv.insert(argv.end(), args.begin() + 1, args.end());
  return argv;
}

process::RunResult run_git_process(const fs::path& repo_root, const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout, std::optional<std::string> input,
                                   const process::EnvOverrides& extra_env) {
  const auto git = git_executable();
  if (!git) throw OSError(ENOENT, std::generic_category().message(ENOENT), "git");
  process::RunOptions options;
  options.cwd = repo_root.string();
  options.env = git_environment();
  options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
  options.input = std::move(input);
  options.timeout = timeout;
  options.start_options = process::get_subprocess_hidden_kwargs();
  return process::run(git_command_line(*git, args), options);
}

namespace {

// One git run through run_git_process, its two failures of git itself told apart and logged: no git to
// start, and a run that ran out of time. Other failures to start are thrown.
struct GuardedRun {
  enum class Outcome : std::uint8_t { ran, not_found, timed_out };
  Outcome outcome = Outcome::ran;
  process::RunResult ran;
};

GuardedRun run_git_guarded(const fs::path& repo_root, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout, std::optional<std::string> input = std::nullopt,
                           const process::EnvOverrides& extra_env = {}) {
  GuardedRun run;
  try {
    run.ran = run_git_process(repo_root, args, timeout, std::move(input), extra_env);
  } catch (const OSError& e) {
    if (e.error_number() != ENOENT) throw;
    logger().warning("git executable not found while running args=%s", list_repr(args));
    run.outcome = GuardedRun::Outcome::not_found;
    return run;
  }
  if (run.ran.timed_out) {
    logger().warning(
        "git command timed out after %llds: args=%s",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()),
        list_repr(args));
    run.outcome = GuardedRun::Outcome::timed_out;
  }
  return run;
}

}  // namespace

GitResult run_git_command(const fs::path& repo_root, const std::vector<std::string>& args, int timeout) {
  GuardedRun run = run_git_guarded(repo_root, args, std::chrono::seconds{timeout});
  if (run.outcome == GuardedRun::Outcome::not_found) return {"", "git not found", 1};
  if (run.outcome == GuardedRun::Outcome::timed_out) return {"", "Command timed out", 1};
  const process::RunResult& ran = run.ran;
  GitResult result{decode_output(ran.out), decode_output(ran.err), ran.exit_code};
  if (result.code != 0) {
    logger().debug("git command failed: args=%s rc=%d stderr=%s", list_repr(args), result.code,
                   text::strip(result.err));
  }
  return result;
}

fs::path find_repo_root() {
  const fs::path cwd = fs::current_path();
  for (fs::path candidate = cwd; candidate != candidate.parent_path(); candidate = candidate.parent_path()) {
    std::error_code ec;
    const auto marker = candidate / ".git";
    const auto status = fs::status(marker, ec);
    if (!ec && fs::exists(status)) return candidate;
    const bool absent = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
                        ec == std::errc::too_many_symbolic_link_levels;
    if (ec && !absent) throw OSError(ec.value(), ec.message(), marker.string());
  }
  return fs::current_path();
}

std::optional<std::string> get_head_commit(const fs::path& repo_root, bool short_form) {
  const auto result =
      run_git_command(repo_root, short_form ? std::vector<std::string>{"rev-parse", "--short", "HEAD"}
                                            : std::vector<std::string>{"rev-parse", "HEAD"});
  std::string hash = text::strip(result.out);
  if (result.code != 0 || hash.empty()) return std::nullopt;
  return hash;
}

// --- branch names ----------------------------------------------------------------------------------------

std::optional<std::string> resolve_display_branch(const fs::path& repo_root) {
  const auto result = run_git_command(repo_root, {"branch", "--show-current"});
  std::string branch = text::strip(result.out);
  if (result.code != 0 || branch.empty()) return std::nullopt;
  return branch;
}

std::optional<std::string> normalize_branch_name(const std::optional<std::string>& name) {
  if (!name || name->empty()) return std::nullopt;
  static constexpr std::string_view kPrefixes[] = {"refs/heads/", "refs/remotes/", "remotes/", "origin/"};
  std::string current = text::strip(*name);
  bool removed = true;
  while (removed) {
    removed = false;
    for (const auto prefix : kPrefixes) {
      if (!current.starts_with(prefix)) continue;
      current.erase(0, prefix.size());
      removed = true;
    }
  }
  if (current.empty()) return std::nullopt;
  return current;
}

std::string sanitize_branch_name(std::string_view branch) {
  const std::string flattened = text::replace(text::replace(branch, "/", "__"), "\\", "__");
  std::u32string sanitized;
  for (const char32_t c : text::to_u32(flattened)) {
    const bool keep = text::is_alnum_cp(c) || c == U'-' || c == U'_' || c == U'.';
    sanitized.push_back(keep ? c : U'_');
  }
  std::string result = text::cp_cut(text::from_u32(sanitized), 100);
  if (result.empty() || result == "." || result == "..") return "default";
  return result;
}

// --- history
// ------------------------------------------------------------------------------------------------

namespace {

// Why the text of a window names no start.
enum class UnreadableWindow { form, range };

struct WindowUnit {
  char letter;
  std::int64_t seconds;
};
constexpr WindowUnit kWindowUnits[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'w', 7 * 86400}};

std::variant<timefmt::DateTime, UnreadableWindow> read_window_start(std::string_view since,
                                                                    const timefmt::DateTime& now) {
  for (const auto& unit : kWindowUnits) {
    if (!since.ends_with(unit.letter)) continue;
    try {
      const auto start = shift_back(now, text::parse_int(since.substr(0, since.size() - 1)), unit.seconds);
      if (!start) return UnreadableWindow::range;
      return *start;
    } catch (const ValueError&) {
      return UnreadableWindow::form;
    }
  }
  try {
    return timefmt::fromisoformat(since);
  } catch (const ValueError&) {
    return UnreadableWindow::form;
  }
}

}  // namespace

timefmt::DateTime parse_time_spec(std::string_view since) {
  const timefmt::DateTime now = timefmt::now_local();
  const auto start = read_window_start(since, now);
  if (const auto* read = std::get_if<timefmt::DateTime>(&start)) return *read;
  return *shift_back(now, 7, 86400);
}

timefmt::DateTime parse_time_window(std::string_view since) {
  const auto start = read_window_start(since, timefmt::now_local());
  if (const auto* read = std::get_if<timefmt::DateTime>(&start)) return *read;
  if (std::get<UnreadableWindow>(start) == UnreadableWindow::range) {
    throw ValueError("Time window " + text::repr(since) + " reaches outside the years 1 to 9999");
  }
  throw ValueError("Unknown time window " + text::repr(since) + ": " + std::string(kTimeWindowForms));
}

std::optional<std::tuple<std::int64_t, std::int64_t, std::string>> _parse_numstat_line(
    std::string_view line) {
  const auto fields = text::split(line, "\t");
  if (fields.size() < 3) return std::nullopt;
  const auto count = [](const std::string& field) -> std::int64_t {
    return field == "-" ? 0 : text::parse_int(field);
  };
  return std::tuple{count(fields[0]), count(fields[1]), fields[2]};
}

namespace {

bool is_hex_hash(std::string_view field) {
  return (field.size() == 40 || field.size() == 64) &&
         field.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A header line of "--format=%H|%an|%ae|%at|%s". The hash must lead, so that a file line whose path
// holds "|" is not mistaken for one; a time field that is not a number (a "|" in the author's name
// or address moves the fields) gives the time 0 rather than ending the query.
std::optional<CommitRecord> parse_commit_header(const std::string& line) {
  const auto fields = text::split(line, "|", 4);
  if (fields.size() < 5 || !is_hex_hash(fields[0])) return std::nullopt;
  CommitRecord commit{fields[0], fields[1], fields[2], 0, fields[4], {}};
  try {
    commit.timestamp = text::parse_int(fields[3]);
  } catch (const ValueError&) {
    logger().debug("get_recent_commits: unreadable commit time in %s", text::repr(line));
  }
  return commit;
}

}  // namespace

std::vector<CommitRecord> get_recent_commits(const fs::path& repo_root, std::string_view since,
                                             const std::optional<std::string>& branch, int limit) {
  if (has_branch(branch) && is_option_like(*branch)) {
    logger().debug("get_recent_commits: refused branch %s", text::repr(*branch));
    return {};
  }
  std::vector<std::string> args{"log", git_since_argument(parse_time_spec(since)),
                                "-n" + std::to_string(limit), "--format=%H|%an|%ae|%at|%s", "--name-status"};
  if (has_branch(branch)) args.push_back(*branch);
  const auto result = run_git_command(repo_root, args);
  if (result.code != 0) {
    logger().debug("get_recent_commits: git log failed rc=%d stderr=%s", result.code,
                   text::strip(result.err));
    return {};
  }

  std::vector<CommitRecord> commits;
  std::optional<CommitRecord> current;
  for (const auto& line : output_lines(result.out)) {
    if (std::count(line.begin(), line.end(), '|') >= 4) {
      if (auto header = parse_commit_header(line)) {
        if (current) commits.push_back(std::move(*current));
        current = std::move(header);
        continue;
      }
    }
    if (!current || line.find('\t') == std::string::npos) continue;
    // A rename or copy line is "R100<TAB>old<TAB>new": the path an agent can open is the new one,
    // which is the last field of every status line.
    const auto fields = text::split(line, "\t");
    if (fields.size() >= 2) current->files.push_back({fields.back(), fields[0]});
  }
  if (current) commits.push_back(std::move(*current));
  return commits;
}

std::vector<FileChangeCount> get_file_change_counts(const fs::path& repo_root, std::string_view since,
                                                    const std::optional<std::string>& branch) {
  // A window that names no start is the caller's mistake: counting some other window instead would
  // answer a question nobody asked.
  const std::string since_argument = git_since_argument(parse_time_window(since));
  if (has_branch(branch) && is_option_like(*branch)) {
    logger().debug("get_file_change_counts: refused branch %s", text::repr(*branch));
    return {};
  }
  std::vector<std::string> args{"log", since_argument, "--format=", "--numstat"};
  if (has_branch(branch)) args.push_back(*branch);
  const auto result = run_git_command(repo_root, args);
  if (result.code != 0) {
    logger().debug("get_file_change_counts: git log failed rc=%d stderr=%s", result.code,
                   text::strip(result.err));
    return {};
  }

  std::vector<FileChangeCount> counts;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& line : output_lines(result.out)) {
    if (line.starts_with("-")) continue;
    const auto parsed = _parse_numstat_line(line);
    if (!parsed) continue;
    const auto& [additions, deletions, path] = *parsed;
    const auto [it, inserted] = index.try_emplace(path, counts.size());
    if (inserted) counts.push_back({path, 0, 0, 0});
    auto& entry = counts[it->second];
    entry.commits += 1;
    entry.additions += additions;
    entry.deletions += deletions;
  }
  return counts;
}

namespace {

// `out` cut at its NULs, each field as written (a path may begin with any byte but NUL), the empty
// one after the last NUL included.
std::vector<std::string> nul_fields(std::string_view out) {
  return text::split(out, std::string_view("\0", 1));
}

// Paths given to git as they are named: a pattern setting in the service's environment
// (GIT_GLOB_PATHSPECS, GIT_ICASE_PATHSPECS, ...) would make a file's name match others, or, beside
// GIT_LITERAL_PATHSPECS, none at all.
const process::EnvOverrides& literal_pathspecs() {
  static const process::EnvOverrides kEnv = {{"GIT_LITERAL_PATHSPECS", "1"},
                                             {"GIT_GLOB_PATHSPECS", std::nullopt},
                                             {"GIT_NOGLOB_PATHSPECS", std::nullopt},
                                             {"GIT_ICASE_PATHSPECS", std::nullopt}};
  return kEnv;
}

// One git run whose output is read as raw bytes, paths among them, within `timeout`: nothing when git
// could not start, ran out of time or failed.
std::optional<std::string> git_output_bytes(const fs::path& repo_root, const std::vector<std::string>& args,
                                            std::optional<std::string> input,
                                            std::chrono::milliseconds timeout, const char* query,
                                            const process::EnvOverrides& extra_env = {}) {
  GuardedRun run = run_git_guarded(repo_root, args, timeout, std::move(input), extra_env);
  if (run.outcome != GuardedRun::Outcome::ran) return std::nullopt;
  if (run.ran.exit_code != 0) {
    logger().debug("%s: git failed rc=%d stderr=%s", query, run.ran.exit_code,
                   text::strip(decode_output(run.ran.err)));
    return std::nullopt;
  }
  return std::move(run.ran.out);
}

// Where a change stands in the window: its commit (newest first) and its place in git's list of
// that commit's changes. A file's counted changes rank it by the first of them.
struct ChangePlace {
  std::size_t commit = 0;
  std::size_t record = 0;
  auto operator<=>(const ChangePlace&) const = default;
};

// A file's changes as they rank it: more commits first, then the earlier first change.
struct Rank {
  std::int64_t commits = 0;
  ChangePlace first;
  bool before(const Rank& other) const {
    return commits != other.commits ? commits > other.commits : first < other.first;
  }
};

// The counts get_file_change_counts gives `paths`, read from the line counts of the window's commits
// that changed them: the change of a path in a commit counts when git lists it there in `changes`
// (renames are not) and counts its lines (binary changes it does not). `ranks` gets each path's
// rank by its counted changes; a path with none gets no count.
std::optional<std::vector<FileChangeCount>> counted_changes(const fs::path& repo_root,
                                                            const WindowChanges& changes,
                                                            const std::vector<std::string>& paths,
                                                            std::chrono::steady_clock::time_point deadline,
                                                            std::unordered_map<std::string, Rank>& ranks) {
  const std::unordered_set<std::string> wanted(paths.begin(), paths.end());
  // For each commit that changed a wanted path, where in its list git named each of them.
  std::unordered_map<std::string_view, std::size_t> commit_of;
  std::vector<std::unordered_map<std::string_view, std::vector<std::size_t>>> places(changes.commits.size());
  std::string input;
  for (std::size_t c = 0; c < changes.commits.size(); ++c) {
    const WindowChanges::Commit& commit = changes.commits[c];
    for (std::size_t r = 0; r < commit.paths.size(); ++r) {
      if (wanted.contains(commit.paths[r])) places[c][commit.paths[r]].push_back(r);
    }
    if (places[c].empty()) continue;
    commit_of.emplace(commit.hash, c);
    input += commit.hash;
    input += '\n';
  }
  std::unordered_map<std::string, FileChangeCount> counts;
  if (input.empty()) return std::vector<FileChangeCount>{};
  // Each commit against its parent, as git log shows it; no renames, since a renamed file's change was
  // left out above, and a root commit against nothing.
  std::vector<std::string> args{"diff-tree", "--stdin", "-r",           "--numstat",
                                "-z",        "--root",  "--no-renames", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero()) {
    logger().warning("top_file_change_counts: git ran out of time");
    return std::nullopt;
  }
  const std::optional<std::string> out = git_output_bytes(repo_root, args, std::move(input), left,
                                                          "top_file_change_counts", literal_pathspecs());
  if (!out) return std::nullopt;

  std::optional<std::size_t> commit;
  // The changes of the current commit already counted, by path.
  std::unordered_map<std::string_view, std::size_t> seen;
  for (const std::string_view field : nul_fields(*out)) {
    // "<commit>", then that commit's records "<added>\t<deleted>\t<path>".
    const std::size_t tab = field.find('\t');
    if (tab == std::string_view::npos) {
      if (!is_hex_hash(field)) continue;
      const auto found = commit_of.find(field);
      commit = found == commit_of.end() ? std::nullopt : std::optional<std::size_t>(found->second);
      seen.clear();
      continue;
    }
    const std::size_t second = field.find('\t', tab + 1);
    if (!commit || second == std::string_view::npos) continue;
    const std::string_view path = field.substr(second + 1);
    const auto listed = places[*commit].find(path);
    if (listed == places[*commit].end()) continue;
    // The n-th record of a path in a commit is its n-th change there.
    const std::size_t nth = seen[listed->first]++;
    if (nth >= listed->second.size()) continue;
    const std::string_view added = field.substr(0, tab);
    if (added.starts_with('-')) continue;
    const std::string key(path);
    FileChangeCount& count = counts[key];
    count.path = key;
    count.commits += 1;
    count.additions += text::parse_int(std::string(added));
    count.deletions += text::parse_int(std::string(field.substr(tab + 1, second - tab - 1)));
    const ChangePlace place{*commit, listed->second[nth]};
    auto [rank, fresh] = ranks.try_emplace(key, Rank{0, place});
    rank->second.commits = count.commits;
    if (!fresh) rank->second.first = std::min(rank->second.first, place);
  }
  std::vector<FileChangeCount> found;
  found.reserve(counts.size());
  for (auto& [path, count] : counts) found.push_back(std::move(count));
  return found;
}

// Paths whose line counts one diff-tree run asks for: well within any system's limit on arguments.
constexpr std::size_t kPathsPerCount = 256;

}  // namespace

WindowChanges get_window_changes(const fs::path& repo_root, std::string_view since,
                                 const std::optional<std::string>& branch) {
  const std::string since_argument = git_since_argument(parse_time_window(since));
  if (has_branch(branch) && is_option_like(*branch)) {
    logger().debug("get_window_changes: refused branch %s", text::repr(*branch));
    return {};
  }
  std::vector<std::string> args{"log", since_argument, "--format=%x01%H", "--raw", "-z"};
  if (has_branch(branch)) args.push_back(*branch);
  const std::optional<std::string> out = git_output_bytes(
      repo_root, args, std::nullopt, std::chrono::seconds{kGitTimeoutSeconds}, "get_window_changes");
  if (!out) return {};

  WindowChanges changes;
  const std::vector<std::string> fields = nul_fields(*out);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A commit's header ends with a line end as well as a NUL: the field after it, a record's status
    // or the next header, begins with it. A path is taken as written.
    std::string_view field = fields[i];
    if (field.starts_with('\n')) field.remove_prefix(1);
    if (field.starts_with('\x01')) {
      changes.commits.push_back({std::string(field.substr(1)), {}});
      continue;
    }
    // ":<old mode> <new mode> <old blob> <new blob> <status>", then the path, or the source and the
    // destination of a rename or a copy (a status of R or C and a score).
    if (!field.starts_with(':') || changes.commits.empty()) continue;
    const std::size_t space = field.rfind(' ');
    const std::string_view status = space == std::string_view::npos ? field : field.substr(space + 1);
    const bool moved = status.starts_with('R') || status.starts_with('C');
    if (moved) {
      i += 2;
      continue;
    }
    if (i + 1 < fields.size()) changes.commits.back().paths.emplace_back(fields[++i]);
  }
  return changes;
}

std::vector<FileChangeCount> top_file_change_counts(const fs::path& repo_root, const WindowChanges& changes,
                                                    const std::unordered_set<std::string>& kept,
                                                    std::size_t limit) {
  if (limit == 0) return {};
  // Every kept path with its rank were all its changes counted, which no counting can better.
  std::unordered_map<std::string, Rank> bounds;
  for (std::size_t c = 0; c < changes.commits.size(); ++c) {
    const std::vector<std::string>& paths = changes.commits[c].paths;
    for (std::size_t r = 0; r < paths.size(); ++r) {
      if (!kept.contains(paths[r])) continue;
      auto [rank, fresh] = bounds.try_emplace(paths[r], Rank{0, ChangePlace{c, r}});
      rank->second.commits += 1;
    }
  }
  std::vector<std::pair<std::string, Rank>> candidates(bounds.begin(), bounds.end());
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.second.before(b.second); });

  std::vector<FileChangeCount> counted;
  std::unordered_map<std::string, Rank> ranks;
  // One git query's time for all the runs it takes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{kGitTimeoutSeconds};
  auto by_rank = [&ranks](const FileChangeCount& a, const FileChangeCount& b) {
    return ranks.at(a.path).before(ranks.at(b.path));
  };
  std::size_t asked = 0;
  while (asked < candidates.size()) {
    // Once `limit` paths are counted, only a path whose bound ranks before the last of them can take
    // its place; the candidates come in the order of their bounds.
    std::size_t end = asked;
    if (counted.size() >= limit) {
      const Rank& last = ranks.at(counted[limit - 1].path);
      while (end < candidates.size() && candidates[end].second.before(last)) ++end;
      if (end == asked) break;
    } else {
      // As many as are missing, or, once some were counted for less than their bound (binary
      // changes), as many again as were asked: a run of binary files is passed in a few runs of git.
      end = std::min(candidates.size(), asked + std::max(limit - counted.size(), asked));
    }
    for (std::size_t from = asked; from < end; from += kPathsPerCount) {
      std::vector<std::string> paths;
      for (std::size_t i = from; i < std::min(end, from + kPathsPerCount); ++i)
        paths.push_back(candidates[i].first);
      std::optional<std::vector<FileChangeCount>> more =
          counted_changes(repo_root, changes, paths, deadline, ranks);
      if (!more) return {};
      counted.insert(counted.end(), std::make_move_iterator(more->begin()),
                     std::make_move_iterator(more->end()));
    }
    asked = end;
    std::sort(counted.begin(), counted.end(), by_rank);
  }
  if (counted.size() > limit) counted.resize(limit);
  return counted;
}

std::vector<AuthorRecord> get_authors_for_period(const fs::path& repo_root, std::string_view since) {
  const auto result =
      run_git_command(repo_root, {"shortlog", git_since_argument(parse_time_spec(since)), "-sne", "HEAD"});
  if (result.code != 0) {
    logger().debug("get_authors_for_period: git shortlog failed rc=%d stderr=%s", result.code,
                   text::strip(result.err));
    return {};
  }
  std::vector<AuthorRecord> authors;
  for (const auto& raw : output_lines(result.out)) {
    const std::string line = text::strip(raw);
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    AuthorRecord author;
    author.commits = text::parse_int(text::strip(line.substr(0, tab)));
    const std::string rest = line.substr(tab + 1);
    const auto open = rest.find('<');
    if (open != std::string::npos && rest.find('>') != std::string::npos) {
      author.name = text::strip(rest.substr(0, open));
      const auto close = rest.find_first_of("<>", open + 1);
      author.email = rest.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    } else {
      author.name = rest;
    }
    authors.push_back(std::move(author));
  }
  return authors;
}

// --- default branch and branch diff
// --------------------------------------------------------------------------

std::string get_default_branch(const fs::path& repo_root) {
  const auto origin_head = run_git_command(repo_root, {"symbolic-ref", "refs/remotes/origin/HEAD"});
  const std::string ref = text::strip(origin_head.out);
  if (origin_head.code == 0 && !ref.empty()) {
    constexpr std::string_view kPrefix = "refs/remotes/origin/";
    return ref.starts_with(kPrefix) ? ref.substr(kPrefix.size()) : ref;
  }
  for (const char* candidate : {"main", "master"}) {
    if (run_git_command(repo_root, {"rev-parse", "--verify", candidate}).code == 0) return candidate;
  }
  return "main";
}

bool branch_exists(const fs::path& repo_root, const std::string& branch) {
  if (is_option_like(branch)) return false;
  if (run_git_command(repo_root, {"rev-parse", "--verify", branch}).code == 0) return true;
  if (branch.starts_with("origin/")) return false;
  return run_git_command(repo_root, {"rev-parse", "--verify", "origin/" + branch}).code == 0;
}

nlohmann::ordered_json get_branch_diff(const fs::path& repo_root,
                                       const std::optional<std::string>& base_branch,
                                       const std::optional<std::string>& head_branch,
                                       std::string_view head_argument) {
  // An empty name is what agents send for "not given"; as a branch name it could never resolve.
  const std::string base = has_branch(base_branch) ? *base_branch : get_default_branch(repo_root);
  std::string head;
  if (has_branch(head_branch)) {
    head = *head_branch;
  } else {
    const auto current = run_git_command(repo_root, {"branch", "--show-current"});
    if (current.code != 0) {
      logger().debug("get_branch_diff: could not resolve current branch rc=%d stderr=%s", current.code,
                     text::strip(current.err));
      return failure("Could not get current branch");
    }
    head = text::strip(current.out);
    if (head.empty()) {
      logger().debug("get_branch_diff: HEAD is detached, there is no current branch");
      return failure("Could not get current branch");
    }
  }

  nlohmann::ordered_json result;
  result["base_branch"] = base;
  result["head_branch"] = head;
  if (head == base) {
    result["files_changed"] = 0;
    result["commit_count"] = 0;
    result["files"] = nlohmann::ordered_json::array();
    result["note"] = "Already on base branch";
    return result;
  }
  if (!branch_exists(repo_root, base)) {
    // Advising to leave the name empty would send an agent that did just that round in a circle.
    if (!has_branch(base_branch)) {
      return failure(
          "Could not detect the default branch: this repository has no origin/HEAD, 'main' or "
          "'master'. Name base_branch, the branch to compare against.");
    }
    return failure("Base branch '" + base +
                   "' not found. Leave base_branch empty to auto-detect the default branch.");
  }
  if (!branch_exists(repo_root, head)) {
    return failure("Target branch '" + head + "' not found. Leave " + std::string(head_argument) +
                   " empty to use the current branch.");
  }

  std::string compared_base = base;
  auto diff = run_git_command(repo_root, numstat_diff_args(base, head));
  if (diff.code != 0) {
    logger().debug("get_branch_diff: diff %s...%s failed rc=%d stderr=%s; retrying origin/ prefix", base,
                   head, diff.code, text::strip(diff.err));
    compared_base = "origin/" + base;
    diff = run_git_command(repo_root, numstat_diff_args(compared_base, head));
    if (diff.code != 0) {
      logger().warning("get_branch_diff: diff failed for base=%s head=%s rc=%d stderr=%s", base, head,
                       diff.code, text::strip(diff.err));
      return failure(diff.err.empty() ? "Could not diff '" + base + "' and '" + head + "'" : diff.err);
    }
  }

  auto files = nlohmann::ordered_json::array();
  for (const auto& [additions, deletions, path] : numstat_records(diff.out)) {
    files.push_back({{"path", path}, {"additions", additions}, {"deletions", deletions}});
  }

  std::int64_t commit_count = 0;
  const auto count = run_git_command(repo_root, {"rev-list", "--count", compared_base + "..." + head});
  if (count.code == 0) {
    commit_count = text::parse_int(text::strip(count.out));
  } else {
    logger().debug("get_branch_diff: rev-list count failed rc=%d stderr=%s; defaulting to 0", count.code,
                   text::strip(count.err));
  }

  result["files_changed"] = files.size();
  result["commit_count"] = commit_count;
  result["files"] = std::move(files);
  return result;
}

std::optional<std::string> get_fork_point(const fs::path& repo_root, const std::string& base,
                                          const std::string& head) {
  for (const std::string& side : {base, "origin/" + base}) {
    const GitResult found = run_git_command(repo_root, {"merge-base", side, head});
    const std::string commit = text::strip(found.out);
    if (found.code == 0 && !commit.empty()) return commit.substr(0, commit.find('\n'));
  }
  return std::nullopt;
}

namespace {

// "12" or "12,3" of a hunk header: where a side starts and how many lines it has (one when unsaid).
std::pair<std::int64_t, std::int64_t> hunk_side(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return {text::parse_int(text), 1};
  return {text::parse_int(text.substr(0, comma)), text::parse_int(text.substr(comma + 1))};
}

}  // namespace

std::optional<std::vector<TouchedLines>> get_touched_lines(const fs::path& repo_root,
                                                           const std::string& commit,
                                                           const std::string& path) {
  // No context lines: each hunk is exactly what changed. The path follows "--", so no name of a
  // file is read as an option.
  const GitResult diff = run_git_command(
      repo_root, {"diff", "-U0", "--no-color", "--no-ext-diff", "--no-renames", commit, "--", path});
  if (diff.code != 0) return std::nullopt;
  std::vector<TouchedLines> touched;
  for (std::string_view line : text::split(diff.out, "\n")) {
    if (!line.starts_with("@@ ")) continue;
    const std::size_t plus = line.find(" +");
    if (plus == std::string_view::npos) continue;
    std::string_view rest = line.substr(plus + 2);
    rest = rest.substr(0, rest.find(' '));
    try {
      const auto [start, count] = hunk_side(rest);
      // A removal's header names the line before the gap: the gap lies between it and the next.
      touched.push_back(count == 0 ? TouchedLines{start + 1, start} : TouchedLines{start, start + count - 1});
    } catch (const std::exception&) {
      continue;
    }
  }
  return touched;
}

}  // namespace halvet_mordane::utils
