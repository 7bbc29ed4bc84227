#include "halvet_mordane/utils/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>

#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"

extern char** environ;

namespace halvet_mordane::utils::process {

namespace {

constexpr const char* kConsoleScriptName = "halvet-mordane";

const OptionSet kSubprocessHiddenKwargs{};
const OptionSet kUnixDaemonKwargs{true};

OSError os_error(int error_number, std::optional<std::string> path) {
  return OSError(error_number, std::generic_category().message(error_number), std::move(path));
}

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Every descriptor we make is close-on-exec, so that a child started by another thread at the same
// moment never inherits our pipe ends (which would keep our reads from ever seeing their end). The
// ends meant for a child are also kept above the standard streams: duplicating them onto 0, 1 and 2
// in turn must not overwrite one with another.
Fd above_stdio(Fd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) throw OSError::from_errno("fcntl");
  return Fd(moved);
}

Fd open_fd(const std::string& path, int flags, mode_t mode = 0) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throw OSError::from_errno("open", path);
  return above_stdio(Fd(fd));
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OSError::from_errno("pipe2");
  return Pipe{above_stdio(Fd(fds[0])), above_stdio(Fd(fds[1]))};
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A missing or unusable working directory names the directory, not the program.
void check_working_directory(const std::optional<std::string>& cwd) {
  if (!cwd) return;
  struct stat st;
  if (::stat(cwd->c_str(), &st) != 0) throw os_error(errno, *cwd);
  if (!S_ISDIR(st.st_mode)) throw os_error(ENOTDIR, *cwd);
}

std::vector<std::string> child_environment(const EnvOverrides& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const auto& [name, value] : overrides) {
    const std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) entries.push_back(prefix + *value);
  }
  return entries;
}

std::string search_path_for(const EnvOverrides& overrides) {
  for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
    if (it->first != "PATH") continue;
    return it->second.value_or("");
  }
  return default_search_path();
}

// The file to execute: a name with "/" as given (the child resolves it after changing directory),
// a bare name from the search path, made absolute so that the child's change of directory does not
// move it.
std::string resolve_program(const std::string& program, const std::optional<std::string>& cwd,
                            const EnvOverrides& overrides) {
  if (program.find('/') != std::string::npos) return program;
  const auto found =
      program.empty() ? std::nullopt : find_executable(program, search_path_for(overrides), cwd);
  if (!found) throw os_error(ENOENT, program);
  return std::filesystem::absolute(*found).string();
}

// NULL-terminated views of strings for the exec family; the strings must outlive it.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A program checked and resolved before anything is started, with the argument and environment
// vectors the exec family takes. `caller` names the function in the error for an empty argv.
struct Launch {
  Launch(const std::string& caller, const std::vector<std::string>& argv,
         const std::optional<std::string>& cwd, const EnvOverrides& overrides) {
    if (argv.empty()) throw ValueError(caller + " needs a program to run");
    check_working_directory(cwd);
    program = resolve_program(argv.front(), cwd, overrides);
    args = argv;
    env = child_environment(overrides);
    arg_pointers = c_strings(args);
    env_pointers = c_strings(env);
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> arg_pointers;  // into args
  std::vector<char*> env_pointers;  // into env
};

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

pid_t wait_for(pid_t pid, int* status, int flags) {
  pid_t rc;
  do {
    rc = ::waitpid(pid, status, flags);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// The started child until it has been reaped. Leaving scope without `reap` (an exception while its
// output was read) kills its process group and reaps it, so no path leaves a zombie behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    kill_group();
    int status;
    wait_for(pid_, &status, 0);
  }

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  int status() const { return status_; }

  // The child heads its own process group; until it is reaped its id cannot be reused, and while
  // members of the group live the group id cannot be reused either.
  void kill_group() const {
    ::kill(-pid_, SIGKILL);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  bool try_reap() {
    if (reaped_) return true;
    const pid_t rc = wait_for(pid_, &status_, WNOHANG);
    if (rc < 0) throw OSError::from_errno("waitpid");
    reaped_ = rc == pid_;
    return reaped_;
  }

  void reap() {
    if (reaped_) return;
    if (wait_for(pid_, &status_, 0) < 0) throw OSError::from_errno("waitpid");
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

// Writing to a child that has closed its standard input raises SIGPIPE in the writing thread. It is
// blocked on this thread while input is written, and a SIGPIPE that the writes caused is taken off
// the thread's pending set before the old mask returns.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (!was_pending_) {
      const timespec no_wait{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &no_wait) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool new_session) {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    flags |= new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attr_, flags);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setpgroup(&attr_, 0);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }

  void dup2(int fd, int target) { check(posix_spawn_file_actions_adddup2(&actions_, fd, target)); }
  void chdir(const std::string& dir) { check(posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str())); }
  void close_from(int lowest) { check(posix_spawn_file_actions_addclosefrom_np(&actions_, lowest)); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  static void check(int rc) {
    if (rc != 0) throw os_error(rc, std::nullopt);
  }
  posix_spawn_file_actions_t actions_;
};

// Reads what is there; false at the end of the stream.
bool drain_into(int fd, std::string& out) {
  std::array<char, 65536> buffer;
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n > 0) {
    out.append(buffer.data(), static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n < 0) throw OSError::from_errno("read");
  return false;
}

using Clock = std::chrono::steady_clock;

// Milliseconds for poll(): -1 without a deadline, never more than `cap` when one is given.
int poll_wait(const std::optional<Clock::time_point>& deadline, std::optional<int> cap) {
  int wait = -1;
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    wait = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  }
  if (cap && (wait < 0 || wait > *cap)) wait = *cap;
  return wait;
}

// Feeds the input, collects both output streams to their end, and reaps the child, until the
// deadline. Returns false when the deadline passed first.
bool communicate(Child& child, Fd& out, Fd& err, Fd& in, std::string_view input,
                 const std::optional<Clock::time_point>& deadline, RunResult& result) {
  // Without a process descriptor (an old kernel) the child's exit is polled for instead.
  Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  std::size_t written = 0;
  if (in && input.empty()) in.reset();

  while (out || err || !child.reaped()) {
    if (deadline && Clock::now() >= *deadline) return false;
    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    const auto watch = [&](const Fd& fd, short events) {
      if (!fd) return -1;
      fds[count] = {fd.get(), events, 0};
      return static_cast<int>(count++);
    };
    const int out_slot = watch(out, POLLIN);
    const int err_slot = watch(err, POLLIN);
    const int in_slot = watch(in, POLLOUT);
    const int exit_slot = child.reaped() ? -1 : watch(exit_fd, POLLIN);
    const bool exit_unwatched = !child.reaped() && !exit_fd;
    const int rc =
        ::poll(fds.data(), count, poll_wait(deadline, exit_unwatched ? std::optional(10) : std::nullopt));
    if (rc < 0 && errno != EINTR) throw OSError::from_errno("poll");
    if (rc < 0) continue;

    const auto ready = [&](int slot) { return slot >= 0 && fds[slot].revents != 0; };
    if (ready(out_slot) && !drain_into(out.get(), result.out)) out.reset();
    if (ready(err_slot) && !drain_into(err.get(), result.err)) err.reset();
    if (ready(in_slot)) {
      const ssize_t n = ::write(in.get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      const bool failed = n < 0 && errno != EINTR && errno != EAGAIN;
      if (failed || written == input.size()) in.reset();
    }
    if (exit_unwatched || ready(exit_slot)) child.try_reap();
  }
  return true;
}

}  // namespace

const OptionSet& get_subprocess_hidden_kwargs() noexcept {
  return kSubprocessHiddenKwargs;
}

const OptionSet& get_daemon_spawn_kwargs() noexcept {
  return kUnixDaemonKwargs;
}

std::string default_search_path() {
  if (const char* path = std::getenv("PATH")) return path;
  const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "/bin:/usr/bin";
  std::string path(size, '\0');
  ::confstr(_CS_PATH, path.data(), size);
  path.resize(size - 1);
  return path;
}

std::optional<std::string> find_executable(const std::string& name, const std::string& search_path,
                                           const std::optional<std::string>& base_dir) {
  if (search_path.empty()) return std::nullopt;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    const std::string dir = search_path.substr(start, end - start);
    const std::string candidate = dir.empty() ? name : dir + (dir.ends_with('/') ? "" : "/") + name;
    const bool relative = candidate.front() != '/';
    const std::string probe = relative && base_dir ? *base_dir + "/" + candidate : candidate;
    if (is_executable_file(probe)) return probe;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> get_console_script_path() {
  const char* path = std::getenv("PATH");
  return find_executable(kConsoleScriptName, path ? std::string(path) : default_search_path());
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  const Launch launch("run()", argv, options.cwd, options.env);

  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Pipe in;
  if (options.input) {
    in = make_pipe();
    if (::fcntl(in.write.get(), F_SETFL, O_NONBLOCK) != 0) throw OSError::from_errno("fcntl");
  } else {
    in.read = open_fd("/dev/null", O_RDONLY);
  }

  FileActions actions;
  actions.dup2(in.read.get(), STDIN_FILENO);
  actions.dup2(out.write.get(), STDOUT_FILENO);
  actions.dup2(err.write.get(), STDERR_FILENO);
  if (options.cwd) actions.chdir(*options.cwd);
  actions.close_from(STDERR_FILENO + 1);
  const SpawnAttributes attributes(options.start_options.new_session().value_or(false));

  std::optional<SigpipeBlock> sigpipe_block;
  if (options.input) sigpipe_block.emplace();
  pid_t pid = -1;
  const auto started = Clock::now();
  const int rc = ::posix_spawn(&pid, launch.program.c_str(), actions.get(), attributes.get(),
                               launch.arg_pointers.data(), launch.env_pointers.data());
  if (rc != 0) throw os_error(rc, argv.front());
  Child child(pid);
  in.read.reset();
  out.write.reset();
  err.write.reset();

  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = started + *options.timeout;
  RunResult result;
  if (!communicate(child, out.read, err.read, in.write, options.input.value_or(""), deadline, result)) {
    child.kill_group();
    result.timed_out = true;
  }
  child.reap();
  result.exit_code = exit_code_of(child.status());
  return result;
}

namespace {

// What the helper processes of spawn_detached report through their pipe.
struct Report {
  enum Kind : int { started, fork_failed, chdir_failed, exec_failed } kind;
  int value;  // the process id, or an errno
};

void send_report(int fd, Report::Kind kind, int value) {
  const Report report{kind, value};
  // One write below PIPE_BUF is atomic; there is nobody to tell if it fails.
  [[maybe_unused]] const ssize_t n = ::write(fd, &report, sizeof report);
}

// Runs in the freshly forked daemon: async-signal-safe calls only.
[[noreturn]] void become_daemon(const char* program, char* const* argv, char* const* envp, int null_fd,
                                int output_fd, const char* cwd, int report_fd) {
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(output_fd, STDOUT_FILENO);
  ::dup2(output_fd, STDERR_FILENO);
  if (cwd != nullptr && ::chdir(cwd) != 0) {
    send_report(report_fd, Report::chdir_failed, errno);
    ::_exit(127);
  }
  ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(program, argv, envp);
  send_report(report_fd, Report::exec_failed, errno);
  ::_exit(127);
}

}  // namespace

pid_t spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options) {
  const Launch launch("spawn_detached()", argv, options.cwd, options.env);
  const Fd null_fd = open_fd("/dev/null", O_RDWR);
  const Fd log_fd =
      options.log_file ? above_stdio(Fd(safe_open::open_private_append(*options.log_file).release())) : Fd();
  const int output_fd = log_fd ? log_fd.get() : null_fd.get();
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
  Pipe report = make_pipe();

  // A short-lived middle process forks the daemon and exits at once; we reap it here, and the
  // daemon, orphaned, is adopted by init (or the nearest subreaper) and is never our zombie.
  const pid_t middle = ::_Fork();
  if (middle < 0) throw OSError::from_errno("fork");
  if (middle == 0) {
    const pid_t daemon = ::_Fork();
    if (daemon == 0) {
      become_daemon(launch.program.c_str(), launch.arg_pointers.data(), launch.env_pointers.data(),
                    null_fd.get(), output_fd, cwd, report.write.get());
    }
    send_report(report.write.get(), daemon < 0 ? Report::fork_failed : Report::started,
                daemon < 0 ? errno : daemon);
    ::_exit(0);
  }
  report.write.reset();
  int status;
  wait_for(middle, &status, 0);

  // The pipe ends once the daemon has executed its program (close-on-exec) or given up.
  std::optional<pid_t> daemon;
  std::optional<Report> failure;
  Report incoming;
  ssize_t n;
  while ((n = ::read(report.read.get(), &incoming, sizeof incoming)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof incoming)) break;
    if (incoming.kind == Report::started) {
      daemon = incoming.value;
    } else {
      failure = incoming;
    }
  }
  if (failure && failure->kind == Report::chdir_failed) throw os_error(failure->value, options.cwd);
  if (failure) throw os_error(failure->value, argv.front());
  if (!daemon) throw os_error(ECHILD, argv.front());
  return *daemon;
}

}  // namespace halvet_mordane::utils::process
