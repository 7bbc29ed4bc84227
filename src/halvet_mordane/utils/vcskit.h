#pragma once

// Version-control facts read from the git command-line tool: the runner with its time-out and
// failure triples, the repository root and HEAD commit, branch names, history windows, the default
// branch and the diff between two branches.
//
// Every git of the system is started by run_git_process: an absolute git found along PATH (never one
// committed in the repository), with options that keep the repository's own configuration and
// attributes from starting programs (fsmonitor, hooks, signature checks, diff drivers, fetches).
//
// Every query starts one fresh git process per git command and blocks the calling thread until it
// ends (30 s at most by default); callers on an event loop run them off the loop. Nothing is kept
// between calls but where git was found, under a lock, so every function may be called from several
// threads at once. A git failure never raises: the queries answer with an empty result, a fallback
// or an `error` text, and write a debug record on the logger "halvet_mordane.utils.vcskit". A window
// the churn count cannot read is the caller's mistake, and raises.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/utils/timefmt.h"

namespace halvet_mordane::utils {

// --- git runner and repository root ------------------------------------------------------------

// One git run: standard output and standard error decoded as UTF-8 (a byte that is not gives
// U+FFFD) with line ends normalised to "\n", not trimmed; and the exit status, or the negated
// signal number. A git that ran out of time gives ("", "Command timed out", 1), a git that could not
// be started (not on PATH, or no such working directory) ("", "git not found", 1).
struct GitResult {
  std::string out;
  std::string err;
  int code = 0;

  bool operator==(const GitResult&) const = default;
};

inline constexpr int kGitTimeoutSeconds = 30;

// The first executable "git" in the absolute directories of `search_path` (a PATH-style list).
// Empty and relative entries are skipped: git runs in a repository, where they would name a "git"
// committed by whoever wrote the repository.
std::optional<std::string> find_git_executable(std::string_view search_path);

// The argument vector of one git run of `args` with the executable `git`: the guards that keep a
// repository's configuration from starting programs come before the subcommand (args[0]), and the
// subcommand's own guards (no diff drivers, no signature checks) right after it.
std::vector<std::string> git_command_line(const std::string& git, const std::vector<std::string>& args);

// Starts git with `args` (through git_command_line) in `repo_root`, with standard input from `input`
// or /dev/null and `extra_env` set or unset beside the usual environment, and waits for it as
// process::run does; git's output comes back as raw bytes. The
// git is find_git_executable over PATH, looked up once for each PATH text the process has. Throws
// OSError ENOENT naming "git" when there is none, and process::run's errors.
process::RunResult run_git_process(const std::filesystem::path& repo_root,
                                   const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                                   std::optional<std::string> input = std::nullopt,
                                   const process::EnvOverrides& extra_env = {});

// Runs git with `args` in `repo_root` through run_git_process. Other failures to start git
// (permission denied, a working directory that is a file) are thrown as OSError.
GitResult run_git_command(const std::filesystem::path& repo_root, const std::vector<std::string>& args,
                          int timeout = kGitTimeoutSeconds);

// The nearest directory from the current working directory upwards (the file-system root excluded)
// that holds an entry ".git" of any kind, else the current working directory. Runs no git.
std::filesystem::path find_repo_root();

// The hash that HEAD names, abbreviated by git when `short_form`; nullopt when git cannot tell.
std::optional<std::string> get_head_commit(const std::filesystem::path& repo_root, bool short_form = true);

// --- branch names ---------------------------------------------------------------------------------

// The checked-out branch ("branch --show-current"), or nullopt (detached HEAD, no repository, git
// failure).
std::optional<std::string> resolve_display_branch(const std::filesystem::path& repo_root);

// "main", "origin/main", "refs/heads/main", "refs/remotes/origin/main" and "remotes/origin/main"
// all give "main"; nullopt for nullopt or a name that is empty once the prefixes are gone.
std::optional<std::string> normalize_branch_name(const std::optional<std::string>& name);

// A branch name as one directory name: "/" and "\" become "__", every character but letters and
// numbers of any script, "-", "_" and "." becomes "_", cut to 100 code points. Never empty, never
// "." or "..", never holds a path separator: such names give "default". The branch poller names its
// per-branch directories by this same function.
std::string sanitize_branch_name(std::string_view branch);

// --- history -----------------------------------------------------------------------------------------

struct FileChange {
  std::string path;         // as git prints it; a rename or copy is listed under its new path
  std::string change_type;  // git's status letter, with a similarity score for renames and copies

  bool operator==(const FileChange&) const = default;
};

struct CommitRecord {
  std::string hash;
  std::string author;
  std::string email;
  std::int64_t timestamp = 0;  // author date, seconds since the epoch
  std::string message;         // the subject line
  std::vector<FileChange> files;

  bool operator==(const CommitRecord&) const = default;
};

// Change totals of one path over a window. The totals of a window come as a list in the order in
// which git first names each path (newest commit first); a path occurs once.
struct FileChangeCount {
  std::string path;
  std::int64_t commits = 0;
  std::int64_t additions = 0;
  std::int64_t deletions = 0;

  bool operator==(const FileChangeCount&) const = default;
};

struct AuthorRecord {
  std::string name;
  std::string email;
  std::int64_t commits = 0;

  bool operator==(const AuthorRecord&) const = default;
};

// The start of a window, naive local time: "<n>d", "<n>h", "<n>m" (minutes), "<n>w" back from now,
// or an ISO 8601 date or date-time. Anything else, and a start outside the years 1 to 9999, is
// 7 days back.
timefmt::DateTime parse_time_spec(std::string_view since);

// The forms the text of a window may take, in the words the refusal of any other gives.
inline constexpr std::string_view kTimeWindowForms =
    "use a whole number followed by d (days), h (hours), m (minutes) or w (weeks), such as 7d, 24h, "
    "30m or 2w, or an ISO 8601 date or date-time, such as 2024-01-31 or 2024-01-31T12:00:00";

// parse_time_spec without the fallback: anything else throws ValueError "Unknown time window " +
// repr(since) + ": " + kTimeWindowForms, and a start outside the years 1 to 9999 ValueError "Time
// window " + repr(since) + " reaches outside the years 1 to 9999".
timefmt::DateTime parse_time_window(std::string_view since);

// One line of "--numstat" output: (additions, deletions, path), "-" counting as 0; nullopt for
// fewer than three tab-separated fields. A count that is neither "-" nor an integer throws
// ValueError.
std::optional<std::tuple<std::int64_t, std::int64_t, std::string>> _parse_numstat_line(std::string_view line);

// The newest `limit` commits of the window with the paths each changed, newest first; the history
// of `branch`, or of HEAD when it is absent or empty. Empty when git fails or `branch` begins with
// "-".
std::vector<CommitRecord> get_recent_commits(const std::filesystem::path& repo_root,
                                             std::string_view since = "7d",
                                             const std::optional<std::string>& branch = std::nullopt,
                                             int limit = 100);

// Per-path commit counts and line totals of the window; binary files have no entry. The window is
// read by parse_time_window, whose ValueError is thrown before git runs.
std::vector<FileChangeCount> get_file_change_counts(const std::filesystem::path& repo_root,
                                                    std::string_view since = "30d",
                                                    const std::optional<std::string>& branch = std::nullopt);

// The files each commit of a window changed, as `git log --raw` names them: it compares trees,
// reading files only to pair those renamed with changes, where the line counts of
// get_file_change_counts read every blob the window changed (all of a young repository's). Renamed
// and copied files are left out: the counts name them "old => new", which is no file's path. Paths
// are git's bytes, unquoted.
struct WindowChanges {
  struct Commit {
    std::string hash;
    std::vector<std::string> paths;  // in git's order, each as often as git names it
  };
  std::vector<Commit> commits;  // newest first, as git log walks them
};

// The window's changes of `branch`, or of HEAD. The window is read by parse_time_window, whose
// ValueError is thrown before git runs; no commits when git fails or `branch` begins with "-".
WindowChanges get_window_changes(const std::filesystem::path& repo_root, std::string_view since = "30d",
                                 const std::optional<std::string>& branch = std::nullopt);

// Of the paths of `changes` that `kept` holds, the `limit` with the most commits as
// get_file_change_counts counts them (a change git calls binary counts for nothing, a file with no
// other change has no entry), in its order: most commits first, a tie in the order of the first
// counted change. Git counts the lines of only the files that can rank, those whose changes, all
// counted, would rank them; it counts them with its own diff algorithm whatever diff.algorithm
// says, so the line totals may differ from get_file_change_counts's where that is set. Empty when
// git fails or its runs together take longer than one git query may.
std::vector<FileChangeCount> top_file_change_counts(const std::filesystem::path& repo_root,
                                                    const WindowChanges& changes,
                                                    const std::unordered_set<std::string>& kept,
                                                    std::size_t limit);

// The authors of HEAD's history in the window, most commits first.
std::vector<AuthorRecord> get_authors_for_period(const std::filesystem::path& repo_root,
                                                 std::string_view since = "30d");

// --- default branch and branch diff ----------------------------------------------------------------

// The branch origin's HEAD names, else "main" or "master" when that exists, else "main".
std::string get_default_branch(const std::filesystem::path& repo_root);

// Whether git resolves `branch`, or "origin/" + `branch`, to an object. False for a name that
// begins with "-", without running git.
bool branch_exists(const std::filesystem::path& repo_root, const std::string& branch);

// How `head_branch` (absent or empty: the current branch) differs from `base_branch` (absent or empty:
// the default branch) since they parted: {"base_branch", "head_branch", "files_changed",
// "commit_count", "files": [{"path", "additions", "deletions"}], and "note" when both are the same
// name}, or {"error": text}; a detached HEAD has no current branch to stand in for the head.
// `head_argument` is the name under which the caller took the head from its own caller, so the
// error for an unknown head tells an agent which of its arguments to leave empty.
nlohmann::ordered_json get_branch_diff(const std::filesystem::path& repo_root,
                                       const std::optional<std::string>& base_branch = std::nullopt,
                                       const std::optional<std::string>& head_branch = std::nullopt,
                                       std::string_view head_argument = "target_branch");

// Lines of a file a diff touches: `first` to `last` of the newer side, changed or added; lines only
// removed are the empty range between the two lines they lay between (`first` = `last` + 1).
struct TouchedLines {
  std::int64_t first = 0;
  std::int64_t last = 0;

  bool operator==(const TouchedLines&) const = default;
};

// The commit where `head` parted from `base` (or from "origin/" + `base` where `base` is no local
// name), or nothing when git finds none.
std::optional<std::string> get_fork_point(const std::filesystem::path& repo_root, const std::string& base,
                                          const std::string& head);

// The lines of the working tree's `path` that differ from `commit`, hunk by hunk in their order, or
// nothing when git fails. A file the commit lacks is touched whole, a file the tree lacks not at all.
std::optional<std::vector<TouchedLines>> get_touched_lines(const std::filesystem::path& repo_root,
                                                           const std::string& commit,
                                                           const std::string& path);

}  // namespace halvet_mordane::utils
