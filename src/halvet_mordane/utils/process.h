#pragma once

// Starting child processes: the platform start options that every child start merges in, the lookup
// of the system's own command, a blocking run with captured output and a time-out, and the detached
// start of a background process.
//
// Children are always started from an argument vector (never through a shell), with standard input
// from /dev/null unless the caller hands bytes in, and with no descriptor of ours but the three
// standard streams. Every function here may be called from several threads at once.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvet_mordane::utils::process {

// A read-only set of process-start options that a caller merges into its own start request. The
// shared sets below are made once and handed out by reference; nothing can change them.
class OptionSet {
 public:
  constexpr OptionSet() = default;
  constexpr explicit OptionSet(bool new_session) : new_session_(new_session) {}

  // Start the child as the leader of a new session, away from our terminal and process group.
  constexpr std::optional<bool> new_session() const { return new_session_; }
  constexpr std::size_t size() const { return new_session_ ? 1 : 0; }
  constexpr bool empty() const { return size() == 0; }

 private:
  std::optional<bool> new_session_;
};

// Options for a short-lived child with captured output. Empty on this platform (elsewhere they keep
// a console window from popping up); always the same object, so it is free to call on every start.
const OptionSet& get_subprocess_hidden_kwargs() noexcept;

// Options for a fully detached background child that outlives its parent: a new session.
const OptionSet& get_daemon_spawn_kwargs() noexcept;

// The first executable named "halvet-mordane" along PATH (the platform's default search path when
// PATH is unset; nothing when it is set but empty), as formed from the PATH entry.
std::optional<std::string> get_console_script_path();

// The first regular, executable file named `name` in the directories of `search_path` (a
// PATH-style list). Relative entries are taken relative to `base_dir` when one is given. A name
// that holds "/" is not searched: it is returned when it names an executable file.
std::optional<std::string> find_executable(const std::string& name, const std::string& search_path,
                                           const std::optional<std::string>& base_dir = std::nullopt);

// The PATH of this process, or the platform's default search path when PATH is unset.
std::string default_search_path();

// Changes to the inherited environment: a value sets the variable, nullopt removes it.
using EnvOverrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct RunOptions {
  std::optional<std::string> cwd;
  EnvOverrides env;
  // Bytes written to the child's standard input; without them the child reads /dev/null.
  std::optional<std::string> input;
  // Wall-clock limit from the start of the child; when it passes, the child's process group is
  // killed and reaped.
  std::optional<std::chrono::milliseconds> timeout;
  // Merged platform options (see get_subprocess_hidden_kwargs). Without a new session the child
  // still heads a process group of its own, so that a time-out takes its helpers down with it.
  OptionSet start_options;
};

struct RunResult {
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
  // The exit status, or the number of the signal that ended the child, negated. -9 after a time-out.
  int exit_code = 0;
  bool timed_out = false;  // the output then holds what came before the kill
};

// Runs `argv` to its end and returns its output and status. The program is looked up along PATH
// (the overridden one when `env` sets PATH) unless it holds "/".
// Throws ValueError for an empty `argv`, and OSError for a child that cannot be started: ENOENT
// naming the program when it does not exist, ENOENT or ENOTDIR naming the directory when `cwd` is
// missing or not a directory, EACCES when the program may not be run.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

struct DetachedOptions {
  std::optional<std::string> cwd;
  EnvOverrides env;
  // Standard output and error are appended to this file (created owner-only when missing, made
  // owner-only when it is this user's, never opened through a link: OSError ELOOP); without it they go
  // to /dev/null. Standard input is always /dev/null.
  std::optional<std::string> log_file;
};

// Starts `argv` as the leader of a new session (get_daemon_spawn_kwargs) that is not our child, so
// that it never becomes a zombie of ours and outlives us; returns its process id once it has been
// executed. Failures are thrown as for run(), before anything keeps running.
pid_t spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options = {});

}  // namespace halvet_mordane::utils::process
