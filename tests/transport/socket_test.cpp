/*
 * Exercises the socket transport from endpoint names and port files up to whole client and server
 * exchanges, over Unix sockets and over loopback TCP. Fixtures prepare a temporary directory and
 * environment, and asynchronous cases are coroutines that `run` drives to the end on a loop of
 * their own. Client and server inside such a coroutine usually share one thread, so a test that
 * waits for the other side must yield to the loop, which `eventually` does. Echo handlers record
 * what they saw in a shared `Served`, which the test reads afterwards. Cases that need another
 * process or another uid fork, and the child reports back through a pipe or its exit status.
 */
#include "halvet_mordane/transport/socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/digest.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/scoped_umask.h"
#include "support/temp_repo.h"

namespace halvet_mordane::transport {
namespace {

namespace aio = utils::aio;
namespace fs = std::filesystem;
using asio::awaitable;
using test_support::LogCapture;
using test_support::ScopedEnv;
using test_support::TempDir;
using namespace std::chrono_literals;

constexpr std::string_view kLogger = "halvet_mordane.transport.socket";
// Stands for the group id too where `become_other_user` and most ownership changes need one.
constexpr uid_t kOtherUid = 65534;  // nobody

// Builds a new loop for each call, so nothing tied to a loop may be carried from one `run` to the
// next. The coroutine's result is returned and its exception leaves through here, which is what
// lets tests wrap `run` in EXPECT_THROW or a try block.
template <typename T>
T run(awaitable<T> main) {
  aio::Loop loop;
  return loop.run_until_complete(std::move(main));
}

// ---------------------------------------------------------------------------------------------
// Helpers

// Sets the working directory for the life of the object.
class ScopedCwd {
 public:
  // The old directory is saved in the initialiser, before the body changes it. Declare the object
  // after the TempDir it enters: destruction runs in reverse, so the process has left the
  // directory by the time it is removed.
  explicit ScopedCwd(const fs::path& directory) : old_(fs::current_path()) { fs::current_path(directory); }
  ~ScopedCwd() { fs::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

// A socket file whose server has gone: bound, then closed without removing the file.
void make_stale_socket(const std::string& path) {
  // The socket is bound but never put into the listening state, and closing a Unix socket does not
  // unlink its file. What remains is a real socket inode on which a connect fails with
  // ECONNREFUSED.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure was zeroed, so copying at most one byte less than the array leaves the
  // terminating zero in place. On Linux that allows paths of up to 107 bytes.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // The bind creates the file, so the path must be free: an entry of any kind there makes it fail
  // with EADDRINUSE.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::system_error(errno, std::generic_category(), "bind " + path);
  }
  ::close(fd);
}

// Uses lstat, so a link is reported as itself and not as its target. Two missing files compare
// equal as nullopt, so a test that compares inodes must know that the file was there the first
// time.
std::optional<ino_t> inode_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status.st_ino;
}

uid_t owner_uid(const std::string& path) {
  // Zeroed so that a failed lstat reads as uid 0. The one caller compares with `kOtherUid`, so a
  // missing file fails that comparison.
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_uid;
}

// What a server saw: connections handed to its handler and the lines they sent.
struct Served {
  // Counts calls of the handler, not accepted connections: a peer that the transport turns away
  // before the handler leaves it unchanged, and tests rely on that to prove a refusal.
  int connections = 0;
  std::vector<std::string> lines;
  // Set when any connection ends and never cleared. With two connections open it says that at
  // least one has ended, not which.
  bool saw_end = false;
};

// The shared pointers are taken by value, so the coroutine frame keeps the record and both stream
// halves alive for as long as the connection lasts.
awaitable<void> echo_lines(std::shared_ptr<Served> served, std::shared_ptr<aio::StreamReader> reader,
                           std::shared_ptr<aio::StreamWriter> writer) {
  ++served->connections;
  for (;;) {
    std::string line = co_await reader->readline();
    // An empty result means the end of the stream. A blank line sent by a peer still carries its
    // newline and so does not end the loop.
    if (line.empty()) break;
    // Recorded before the echo is written. A client that has read its answer can therefore rely on
    // the line being in `lines`, and tests check it without waiting.
    served->lines.push_back(line);
    writer->write(line);
    co_await writer->drain();
  }
  served->saw_end = true;
  writer->close();
}

ClientHandler echo_handler(std::shared_ptr<Served> served) {
  // The lambda is an ordinary function that passes `served` on as an argument. The coroutine then
  // owns its own copy and does not depend on the lambda's captures staying alive.
  return [served](std::shared_ptr<aio::StreamReader> reader, std::shared_ptr<aio::StreamWriter> writer) {
    return echo_lines(served, std::move(reader), std::move(writer));
  };
}

// `line` must end in a newline. Without one the server's `readline` would go on waiting for the
// rest, and so would the one here. The pair holds the reader first and the writer second.
awaitable<std::string> round_trip(aio::StreamPair streams, std::string line) {
  streams.second->write(line);
  co_await streams.second->drain();
  co_return co_await streams.first->readline();
}

// Waits, without a fixed delay, until `done` holds; the cap only bounds a hang.
template <typename Predicate>
awaitable<bool> eventually(Predicate done) {
  // 3000 rounds of 10 ms give a cap of about 30 seconds. The condition is tested before the first
  // sleep, so one that already holds costs no delay.
  for (int i = 0; i < 3000; ++i) {
    if (done()) co_return true;
    // The sleep suspends this coroutine and lets the server's handlers run on the same loop. A
    // blocking wait here would keep the awaited condition from ever coming true.
    co_await aio::sleep(10ms);
  }
  co_return false;
}

// The nested cause of an exception, if it carries one.
std::exception_ptr cause_of(const std::exception& error) {
  // std::throw_with_nested and similar means add std::nested_exception as a second base, which
  // only a dynamic cast can find from the std::exception side. A null result covers both no such
  // base and a base that holds nothing.
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) return nested->nested_ptr();
  return nullptr;
}

// An exception_ptr can be inspected only by throwing it again. Null and exceptions other than
// std::system_error both give nullopt, so callers compare with `value_or` of an empty code.
std::optional<std::error_code> code_of(const std::exception_ptr& error) {
  try {
    // The check is needed because rethrowing a null exception_ptr is undefined.
    if (error) std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code();
  } catch (...) {
  }
  return std::nullopt;
}

bool is_root() {
  return ::geteuid() == 0;
}

// Becomes the unprivileged user in a forked child; false when that is refused.
bool become_other_user() {
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  // Called by root, setuid replaces the real, effective and saved ids together, so there is no way
  // back and this belongs in a child that will exit.
  return ::setgroups(0, nullptr) == 0 && ::setgid(kOtherUid) == 0 && ::setuid(kOtherUid) == 0;
}

awaitable<void> serve_until_killed(std::string socket_path, SocketMode mode, int ready_fd) {
  SocketTransport transport(socket_path, mode);
  co_await transport.start_server(echo_handler(std::make_shared<Served>()));
  // Written after `start_server` has returned, so the byte tells the parent that the endpoint is
  // already listening. If the start throws, no byte is sent and the pipe simply ends.
  const char ready = 'R';
  (void)::write(ready_fd, &ready, 1);
  ::close(ready_fd);
  // Keeps the coroutine, and with it the transport, alive for good. The process ends by SIGKILL,
  // so no destructor runs and nothing in the child tidies up the endpoint.
  for (;;) co_await aio::sleep(std::chrono::hours(1));
}

// A server of one endpoint run by a child process, optionally as another user, until the object
// goes. Make it before any loop of the test runs.
class ChildServer {
 public:
  explicit ChildServer(std::string socket_path, SocketMode mode = SocketMode::unix_socket,
                       bool as_other_user = false) {
    int fds[2];
    // The pipe has to exist before the fork so that both processes hold its ends. The child keeps
    // the writing end and the parent the reading end.
    if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // A child that cannot change its user leaves before serving. Serving as root instead would
      // let the tests about foreign servers run against the wrong uid.
      if (as_other_user && !become_other_user()) ::_exit(3);
      // Every path of the child ends in `_exit`. An exception must not unwind into the copied
      // test, and a normal exit would run the parent's exit handlers and flush its buffered output
      // a second time.
      try {
        aio::Loop loop;
        loop.run_until_complete(serve_until_killed(socket_path, mode, fds[1]));
      } catch (...) {
      }
      ::_exit(2);
    }
    ::close(fds[1]);
    char byte = 0;
    // Blocks until the byte arrives or the last writing end is closed. The parent has closed its
    // own copy just above, so a child that dies early makes the read return 0 and `ready_` stays
    // false instead of the test hanging.
    ready_ = ::read(fds[0], &byte, 1) == 1 && byte == 'R';
    ::close(fds[0]);
  }
  ~ChildServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // One object answers for one child. A copy would signal and reap the same process id a second
  // time.
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  // Tests assert this before they use the endpoint; a false value means that the child never began
  // to serve.
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Runs `body` in a forked child as the unprivileged user and returns its exit status (0: passed).
template <typename Body>
int run_as_other_user(Body body) {
  // Test assertions that fail in the child are not seen by the parent's test framework. That is
  // why `body` returns a verdict, which travels back as the exit status.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Status 3 keeps a failed change of user apart from status 1, a body that returned false.
    if (!become_other_user()) ::_exit(3);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and is reported as -1, so a crash is never taken
  // for a pass.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---------------------------------------------------------------------------------------------
// Endpoint identifiers

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The layout offers several ways to reach one directory: `repo` with a subdirectory to climb
    // out of, `x` as a sibling to start from, and `link` pointing at `repo`.
    fs::create_directories(dir.path() / "repo" / "src");
    fs::create_directories(dir.path() / "x");
    fs::create_directory_symlink(dir.path() / "repo", dir.path() / "link");
    // Resolved in full, because the temporary directory may itself be reached through a link. A
    // hash of the unresolved path would then differ from the expected one.
    canonical_repo = fs::canonical(dir.path() / "repo").string();
  }
  static std::string hash_of_text(const std::string& text) {
    // 16 of the 64 hexadecimal digits are kept, which is 64 bits of the digest.
    return utils::digest::sha256_hex(text).substr(0, 16);
  }

  TempDir dir;
  std::string canonical_repo;
};

TEST_F(EndpointTest, EverySpellingOfOneRepositoryGivesOneHash) {
  const std::string expected = hash_of_text(canonical_repo);
  ASSERT_EQ(expected.size(), 16u);
  ASSERT_EQ(expected.find_first_not_of("0123456789abcdef"), std::string::npos);
  const fs::path base = dir.path();
  // Covers a trailing slash, a climb through a sibling, a symbolic link, and a dot with a climb
  // out of a subdirectory. Each must come down to `canonical_repo` before it is hashed.
  for (const fs::path& spelling :
       {base / "repo", fs::path(base.string() + "/repo/"), base / "x" / ".." / "repo", base / "link",
        base / "." / "repo" / "src" / ".."}) {
    EXPECT_EQ(get_repo_hash(spelling), expected) << spelling;
  }
  // Relative paths are taken from the working directory: from `x`, "../repo" is the same directory
  // as `base / "repo"`.
  ScopedCwd cwd(base / "x");
  EXPECT_EQ(get_repo_hash("../repo"), expected);
  EXPECT_EQ(get_repo_hash("../link/"), expected);
}

TEST_F(EndpointTest, AMissingTailIsKeptAsWrittenAfterTheResolvedHead) {
  const std::string expected = hash_of_text(canonical_repo + "/missing/deeper");
  EXPECT_EQ(get_repo_hash(dir.path() / "repo" / "missing" / "deeper"), expected);
  // The link is resolved, and the part that does not exist is shortened by its text alone:
  // "missing/gone/../deeper" becomes "missing/deeper". The next case adds an empty last component,
  // which is a trailing slash, and it must not reach the hash.
  EXPECT_EQ(get_repo_hash(dir.path() / "link" / "missing" / "gone" / ".." / "deeper"), expected);
  EXPECT_EQ(get_repo_hash(dir.path() / "link" / "missing" / "deeper" / ""), expected);
}

TEST_F(EndpointTest, ALoopOfLinksStopsTheResolutionWithoutAnError) {
  // The two links point at each other, so following either never ends. The directory above them
  // can still be resolved, which is why the expected text joins `resolved_dir` with the rest
  // unchanged.
  fs::create_symlink(dir.path() / "loop-b", dir.path() / "loop-a");
  fs::create_symlink(dir.path() / "loop-a", dir.path() / "loop-b");
  const std::string resolved_dir = fs::canonical(dir.path()).string();
  EXPECT_EQ(get_repo_hash(dir.path() / "loop-a" / "repo"), hash_of_text(resolved_dir + "/loop-a/repo"));
  // A dangling link is kept as written too.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_EQ(get_repo_hash(dir.path() / "dangling"), hash_of_text(resolved_dir + "/dangling"));
}

// The first 16 hexadecimal digits of the SHA-256 of a text, as endpoint names carry them.
std::string short_hash(const std::string& text) {
  return utils::digest::sha256_hex(text).substr(0, 16);
}

// What every endpoint of a user with the configuration home `config_home` starts with.
std::string endpoint_prefix(uid_t uid, const fs::path& config_home) {
  // Only the configuration home is made canonical, and the last name is appended afterwards, so
  // the state directory itself need not exist. fs::canonical throws for a missing path, so each
  // test creates the home before it calls this.
  const std::string state = (fs::canonical(config_home) / "halvet-mordane").string();
  // For uid 1000 this gives "/tmp/halvet-mordane-1000-", then 16 digits for the state directory
  // and a dash. Callers add "daemon.sock", "daemon.lock" or a repository hash with ".sock".
  return "/tmp/halvet-mordane-" + std::to_string(uid) + "-" + short_hash(state) + "-";
}

// USER and USERNAME differ between a login shell, `sudo -E` and a service while the account stays:
// they never change whose endpoints these are, so one account always finds its one daemon.
TEST_F(EndpointTest, EndpointsFollowTheRealUidAndTheStateDirectoryNotTheUserName) {
  fs::create_directories(dir.path() / "config");
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  const std::string prefix = endpoint_prefix(::getuid(), dir.path() / "config");
  const std::string repo_hash = get_repo_hash(dir.path() / "repo");
  // An empty name and an unset variable are separate cases, since code that fell back from one to
  // another would treat them differently.
  const std::vector<std::optional<std::string>> users = {"devuser", "someone-else", "", std::nullopt};
  for (const auto& user : users) {
    SCOPED_TRACE(user.value_or("(unset)"));
    ScopedEnv user_variable("USER", user);
    // The backslash and the space would be plain to see in the path if the name were ever used in
    // it.
    ScopedEnv username("USERNAME", std::optional<std::string>("CORP\\build agent"));
    EXPECT_EQ(get_daemon_socket_path(), prefix + "daemon.sock");
    EXPECT_EQ(get_daemon_lock_path(), prefix + "daemon.lock");
    EXPECT_EQ(get_socket_path(dir.path() / "repo"), prefix + repo_hash + ".sock");
  }
}

// The state directory is named as the daemon finds it: through a link it is the same one, and a home
// given as empty or left unset is found where the daemon would keep its state.
TEST_F(EndpointTest, TheStateDirectoryIsTheOneTheDaemonUses) {
  fs::create_directories(dir.path() / "config");
  fs::create_directory_symlink(dir.path() / "config", dir.path() / "config-link");
  fs::create_directories(dir.path() / "home" / ".config");
  const std::string direct = endpoint_prefix(::getuid(), dir.path() / "config");
  {
    // Each block ends its variables before the next one begins, so the cases do not mix. Here the
    // home is given through a link and must lead to the same hash as `direct`.
    ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config-link").string());
    EXPECT_EQ(get_daemon_socket_path(), direct + "daemon.sock");
  }
  {
    // With the variable unset, the state directory lies in `.config` under HOME.
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", (dir.path() / "home").string());
    EXPECT_EQ(get_daemon_socket_path(),
              endpoint_prefix(::getuid(), dir.path() / "home" / ".config") + "daemon.sock");
  }
  {
    // An empty value is not treated like an unset one: the state directory becomes relative and
    // lands in the working directory, so the expected prefix is built from `x`.
    ScopedEnv config("XDG_CONFIG_HOME", std::optional<std::string>(""));
    ScopedCwd cwd(dir.path() / "x");
    EXPECT_EQ(get_daemon_socket_path(), endpoint_prefix(::getuid(), dir.path() / "x") + "daemon.sock");
  }
  // The counterpart to the cases above: a home that really is another directory must give another
  // endpoint.
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "home").string());
  EXPECT_NE(get_daemon_socket_path(), direct + "daemon.sock");
}

// The daemon endpoint that a child process running as `uid`, with this process's environment, derives.
std::string daemon_endpoint_as(uid_t uid) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // Uses the uid that the caller passed, for the group as well, and drops the groups first while
    // the process still may. Status 2 means that the identity could not be taken on, status 3 that
    // the path was not written whole.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const std::string path = get_daemon_socket_path();
    const bool written = ::write(out[1], path.data(), path.size()) == static_cast<ssize_t>(path.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(out[1]);
  std::string path;
  char buffer[256];
  // Reads until the child's exit closes the last writing end; the parent closed its own above, or
  // this would never finish. Reading comes before waitpid, so the child cannot be stuck on a full
  // pipe while the parent waits for it.
  for (ssize_t count; (count = ::read(out[0], buffer, sizeof buffer)) > 0;) path.append(buffer, count);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function has
  // to return one.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return path;
}

// Two accounts that share one configuration home and one USER (as `sudo -E` leaves them) still get
// endpoints of their own, each named after its uid.
TEST_F(EndpointTest, TwoAccountsSharingOneHomeAndOneUserNameNeverMeet) {
  // Changing to another uid is root's privilege. It also fixes the second expectation below, which
  // names uid 0.
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  // Resolving the configuration home needs search permission on each directory above it, so the
  // temporary directory is opened to other users before the child looks.
  fs::create_directories(dir.path() / "config");
  ::chmod(dir.path().c_str(), 0755);
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  ScopedEnv user("USER", std::optional<std::string>("shared"));
  EXPECT_EQ(daemon_endpoint_as(kOtherUid), endpoint_prefix(kOtherUid, dir.path() / "config") + "daemon.sock");
  EXPECT_EQ(get_daemon_socket_path(), endpoint_prefix(0, dir.path() / "config") + "daemon.sock");
}

TEST_F(EndpointTest, RepositoriesAndConfigurationHomesGetEndpointsOfTheirOwn) {
  fs::create_directories(dir.path() / "alice");
  fs::create_directories(dir.path() / "bob");
  ScopedEnv alice("XDG_CONFIG_HOME", (dir.path() / "alice").string());
  const std::string alice_repo = get_socket_path(dir.path() / "repo");
  const std::string alice_other = get_socket_path(dir.path() / "x");
  // Two repositories under one home differ in the repository part of the name, and both differ
  // from the daemon's, which has "daemon" in that place.
  EXPECT_NE(alice_repo, alice_other);
  EXPECT_NE(alice_repo, get_daemon_socket_path());
  ScopedEnv bob("XDG_CONFIG_HOME", (dir.path() / "bob").string());
  // The repository is the same as for `alice_repo`, so the difference can come only from the state
  // directory's part of the name.
  EXPECT_NE(get_socket_path(dir.path() / "repo"), alice_repo);
}

TEST(DerivedPortTest, PortsLieInTheirRangeAndFollowTheDigest) {
  // A literal value, so any change in how the port is derived shows up. Client and server each
  // work the port out for themselves and meet only if both get the same number.
  EXPECT_EQ(_hash_to_port("abc"), 35736);
  EXPECT_EQ(_hash_to_port("abc"), _hash_to_port(std::string("abc")));
  // Both bounds are inclusive, which leaves 7000 ports. Different identifiers can thus share one,
  // and the identity greeting exists to tell their servers apart.
  for (int i = 0; i < 2000; ++i) {
    const int port = _hash_to_port("/tmp/halvet-mordane-u-" + std::to_string(i) + ".sock");
    ASSERT_GE(port, 30000);
    ASSERT_LE(port, 36999);
  }
}

// ---------------------------------------------------------------------------------------------
// Port files

class PortFileTest : public ::testing::Test {
 protected:
  // Declared before `local`, whose initialiser reads it: members are built in the order of their
  // declaration.
  TempDir dir;
  ScopedEnv local{"LOCALAPPDATA", dir.path().string()};
  const std::string id = "/tmp/halvet-mordane-u-0123456789abcdef.sock";
  fs::path ports_dir() const { return dir.path() / "halvet-mordane" / "ports"; }
};

TEST_F(PortFileTest, ThePathLiesUnderLocalAppDataAndIsNamedAfterTheIdentifier) {
  // Asserted before the call, so that the directory found afterwards is proved to have been made
  // by `_get_port_file_path` itself.
  ASSERT_FALSE(fs::exists(ports_dir()));
  const fs::path path = _get_port_file_path(id);
  EXPECT_TRUE(fs::is_directory(ports_dir()));
  // The identifier contains slashes, so the file takes its name from the first 16 digits of the
  // hash instead.
  EXPECT_EQ(path, ports_dir() / (utils::digest::sha256_hex(id).substr(0, 16) + ".port"));
  EXPECT_EQ(_get_port_file_path(id), path);
  EXPECT_NE(_get_port_file_path(id + "x"), path);
}

TEST_F(PortFileTest, WithoutLocalAppDataThePathLiesUnderTheHomeDirectory) {
  TempDir home;
  // Replaces the value that the fixture set. The fallback is HOME itself, with no further
  // directory before "halvet-mordane".
  ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
  ScopedEnv home_env("HOME", home.path().string());
  EXPECT_EQ(_get_port_file_path(id).parent_path(), home.path() / "halvet-mordane" / "ports");
}

TEST_F(PortFileTest, AnEmptyLocalAppDataNamesTheWorkingDirectory) {
  TempDir work;
  ScopedEnv empty("LOCALAPPDATA", std::string());
  ScopedCwd cwd(work.path());
  // The path comes back relative, so it means this directory only while the working directory
  // stays the same. The next check shows that the directory was created there.
  EXPECT_EQ(_get_port_file_path(id).parent_path(), fs::path("halvet-mordane") / "ports");
  EXPECT_TRUE(fs::is_directory(work.path() / "halvet-mordane" / "ports"));
}

TEST_F(PortFileTest, WrittenPortsReadBackAndOddContentReadsAsNone) {
  LogCapture log(kLogger);
  _write_port_file(id, 31234);
  std::ifstream file(_get_port_file_path(id), std::ios::binary);
  // The file holds the digits alone, without a newline, while the cases below show that
  // surrounding white space is accepted on reading.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "31234");
  EXPECT_EQ(_read_port_file(id), 31234);

  struct Case {
    std::string content;
    std::optional<int> port;
  };
  // The number must fill the content apart from white space: "312x" is none and not 312.
  // "99999999999" does not fit a 32-bit int and must read as none rather than wrap or throw.
  const std::vector<Case> cases = {
      {"31234\n", 31234},
      {"  31234 \t", 31234},
      {"", std::nullopt},
      {"port", std::nullopt},
      {"312x", std::nullopt},
      {"\xff\xfe", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    // The stream is a temporary that is destroyed at the end of the statement, so the content is
    // flushed and the file closed before the next line reads it.
    std::ofstream(_get_port_file_path(id), std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(_read_port_file(id), c.port) << c.content;
  }
  _delete_port_file(id);
  EXPECT_FALSE(fs::exists(_get_port_file_path(id)));
  EXPECT_EQ(_read_port_file(id), std::nullopt);
  // Deleting a file that is already gone is not an error. The log check that follows shows that
  // neither this nor any of the odd contents causes a warning.
  _delete_port_file(id);
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(PortFileTest, AWriteThatCannotBeMadeLogsAndReturns) {
  const fs::path blocker = dir.path() / "blocker";
  // A regular file stands where the directories would have to be created, so every attempt to make
  // the port directory fails, even for root.
  test_support::write_file(blocker, "a file where a directory must go");
  ScopedEnv local_file("LOCALAPPDATA", blocker.string());
  LogCapture log(kLogger);
  EXPECT_NO_THROW(_write_port_file(id, 31234));
  EXPECT_NO_THROW(_delete_port_file(id));
  EXPECT_EQ(_read_port_file(id), std::nullopt);
  const auto lines = log.lines();
  // The write and the delete each warn once, and the read gives no port without a word. The
  // capture begins before the first call, so the order of the lines is the order of the calls.
  ASSERT_EQ(lines.size(), 2u);
  // `rfind` with position 0 can match only at the start, so comparing the result with 0 tests for
  // a prefix. The remainder is the system's error text and is not compared.
  EXPECT_EQ(lines[0].rfind("WARNING - Could not write port file: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("WARNING - Could not delete port file: ", 0), 0u) << lines[1];
}

TEST_F(PortFileTest, PortOrderIsTheDerivedPortThenAnotherRecordedOne) {
  const int derived = _hash_to_port(id);
  EXPECT_EQ(_windows_ports_to_try(id), std::vector<int>{derived});
  // Picks a port that surely differs from the derived one: 30000, or 30001 when 30000 is the
  // derived port itself.
  const int other = derived == 30000 ? 30001 : 30000;
  _write_port_file(id, other);
  EXPECT_EQ(_windows_ports_to_try(id), (std::vector<int>{derived, other}));
  _write_port_file(id, derived);
  // A recorded port equal to the derived one is listed once, so a client does not try the same
  // port twice.
  EXPECT_EQ(_windows_ports_to_try(id), std::vector<int>{derived});
}

// ---------------------------------------------------------------------------------------------
// Identity greeting

TEST(IdentityTest, TheGreetingIsTheMagicTheIdentifierAndANewline) {
  EXPECT_EQ(_identity_line("/tmp/halvet-mordane-u-daemon.sock"),
            "HALVM1 /tmp/halvet-mordane-u-daemon.sock\n");
  // Characters outside ASCII go out as UTF-8: U+00E9 becomes the two bytes C3 A9. Both ends must
  // agree on this, since the greeting is compared byte by byte.
  EXPECT_EQ(_identity_line("/tmp/h\u00e9.sock"), "HALVM1 /tmp/h\xc3\xa9.sock\n");
}

// A loopback server on a thread of its own that greets one connection with fixed bytes, then
// closes it or waits for the client to close its side.
class GreetingServer {
 public:
  GreetingServer(std::string greeting, bool close_after) {
    // The constructor returns with the socket already listening, so a client may connect at once,
    // even before the thread reaches its accept.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, which makes the system choose a free one. `getsockname` then
    // overwrites the address with the real port, and reads this length as the size of the buffer
    // it may fill.
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::system_error(errno, std::generic_category(), "loopback listener");
    }
    port = ntohs(address.sin_port);
    // A thread is needed because accept and read block, while the probe under test runs on the
    // caller's loop. The greeting is moved into the lambda, so it outlives the constructor's
    // argument.
    thread_ = std::thread([this, greeting = std::move(greeting), close_after] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      if (!greeting.empty()) (void)::write(fd, greeting.data(), greeting.size());
      if (!close_after) {
        char byte = 0;
        // A read of 0 bytes means that the peer closed without sending anything. A probe that sent
        // a byte would leave this false.
        client_closed = ::read(fd, &byte, 1) == 0;
      }
      ::close(fd);
    });
  }
  ~GreetingServer() {
    // Joined before the listener is closed, since the thread still uses that descriptor. The
    // thread waits for one connection, so whoever makes a server must connect to it or the join
    // does not return.
    join();
    ::close(listener_);
  }
  // The thread holds `this`, so the object must not be duplicated.
  GreetingServer(const GreetingServer&) = delete;
  GreetingServer& operator=(const GreetingServer&) = delete;

  // Read once the server thread has finished (after the destructor's join, or `join`).
  void join() {
    // The test joins explicitly and the destructor joins again; `joinable` turns the second call
    // into a no-op. The join also makes the thread's write to `client_closed` visible to the
    // caller.
    if (thread_.joinable()) thread_.join();
  }
  int port = 0;
  bool client_closed = false;

 private:
  int listener_ = -1;
  std::thread thread_;
};

struct GreetingCase {
  std::string greeting;
  // When false the server holds the connection open after greeting, so the probe has to decide
  // from the line alone, or from its time limit if nothing came.
  bool close_after;
  bool accepted;
};

// Built outside the coroutine: g++ 12 destroys braced temporaries in a coroutine twice.
std::vector<GreetingCase> greeting_cases(const std::string& id) {
  // The refused lines differ from the right one by very little: a carriage return, a trailing
  // space, another version digit, another letter case, another identifier. None may be trimmed or
  // folded into a match.
  return {
      {"HALVM1 " + id + "\n", false, true},
      {"HALVM1 " + id, true, true},  // cut off by the close: the partial line still matches
      {"HALVM1 " + id + "\r\n", false, false},
      {"HALVM1 " + id + " \n", false, false},
      {"HALVM2 " + id + "\n", false, false},
      {"halvm1 " + id + "\n", false, false},
      {"HALVM1 /tmp/halvet-mordane-u-fedcba9876543210.sock\n", false, false},
      {"", true, false},
      {"", false, false},  // silence: refused when the time runs out
  };
}

awaitable<void> greetings_are_checked_byte_for_byte() {
  const std::string id = "/tmp/halvet-mordane-u-0123456789abcdef.sock";
  const std::vector<GreetingCase> cases = greeting_cases(id);
  for (const GreetingCase& c : cases) {
    GreetingServer server(c.greeting, c.close_after);
    // 0.3 is the time limit, and the silent case has to sit through it. The other cases are
    // decided as soon as a line or the end of the stream arrives.
    const bool accepted = co_await _port_serves_identity(server.port, id, 0.3);
    EXPECT_EQ(accepted, c.accepted) << c.greeting;
    // Waits until the server has seen the probe's close, and must come before `client_closed` is
    // read. When the server closed by itself, that field is never set, hence the condition below.
    server.join();
    if (!c.close_after) {
      EXPECT_TRUE(server.client_closed) << "the probe closes its connection: " << c.greeting;
    }
  }
}

TEST(IdentityTest, GreetingsAreCheckedByteForByte) {
  run(greetings_are_checked_byte_for_byte());
}

awaitable<void> a_port_without_a_listener_serves_nothing() {
  auto executor = co_await asio::this_coro::executor;
  // Binding to port 0 yields a number that is free at this moment. Closing the acceptor leaves the
  // number known with nobody listening on it.
  asio::ip::tcp::acceptor probe(executor, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const int port = probe.local_endpoint().port();
  probe.close();
  EXPECT_FALSE(co_await _port_serves_identity(port, "/tmp/x.sock", 1.0));
}

TEST(IdentityTest, APortWithoutAListenerServesNothing) {
  run(a_port_without_a_listener_serves_nothing());
}

// ---------------------------------------------------------------------------------------------
// Liveness probe and stale-socket clean-up

class UnixSocketTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = (dir.path() / "s.sock").string();
};

awaitable<void> probes_answer_only_for_a_live_server(std::string dir_path, std::string path) {
  // Three paths without a server behind them: no entry, a regular file, and a socket that nothing
  // listens on. Each must answer false and not throw.
  EXPECT_FALSE(co_await is_socket_available(dir_path + "/missing.sock"));
  test_support::write_file(dir_path + "/plain", "x");
  EXPECT_FALSE(co_await is_socket_available(dir_path + "/plain"));
  make_stale_socket(dir_path + "/stale.sock");
  EXPECT_FALSE(co_await is_socket_available(dir_path + "/stale.sock"));

  auto served = std::make_shared<Served>();
  SocketTransport server(path);
  co_await server.start_server(echo_handler(served));
  // The probe makes a real connection, so the server's handler runs for it. The checks below pin
  // that cost: one connection, no line, and a prompt end.
  EXPECT_TRUE(co_await is_socket_available(path));
  // The server saw a connection that ended without a byte.
  auto ended = [&] { return served->saw_end; };
  EXPECT_TRUE(co_await eventually(ended));
  EXPECT_EQ(served->connections, 1);
  EXPECT_TRUE(served->lines.empty());
  co_await server.stop_server();
}

TEST_F(UnixSocketTest, ProbesAnswerOnlyForALiveServer) {
  run(probes_answer_only_for_a_live_server(dir.path().string(), path));
}

TEST_F(UnixSocketTest, CleanupRemovesOnlyASocketFile) {
  LogCapture log(kLogger);
  // Nothing at the path is the ordinary case before a first start: the result is false and nothing
  // is logged.
  EXPECT_FALSE(cleanup_stale_socket(path));
  EXPECT_TRUE(log.entries().empty());

  make_stale_socket(path);
  EXPECT_TRUE(cleanup_stale_socket(path));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO - Removed stale socket: " + path});

  const std::string file = (dir.path() / "file").string();
  const std::string directory = (dir.path() / "directory").string();
  const std::string link = (dir.path() / "link").string();
  test_support::write_file(file, "keep me");
  fs::create_directory(directory);
  make_stale_socket(path);
  // The link points at a stale socket that could itself be removed. It must be judged as a link,
  // so that neither it nor its target goes; the last line of the test checks the target.
  fs::create_symlink(path, link);
  for (const std::string& entry : {file, directory, link}) {
    log.clear();
    struct stat status {};
    ::lstat(entry.c_str(), &status);
    EXPECT_FALSE(cleanup_stale_socket(entry));
    EXPECT_TRUE(fs::exists(fs::symlink_status(entry))) << entry;
    char mode[32];
    // The message shows the whole mode in octal, with the file type: a regular file with rights
    // 0644 prints as 100644.
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(status.st_mode));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING - Refusing to remove non-socket file: " + entry +
                                                    " (mode=" + mode + ")"});
  }
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
}

TEST_F(UnixSocketTest, CleanupInADirectoryThatMayNotBeWrittenLogsAndKeepsTheSocket) {
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  const std::string socket_path = (locked / "s.sock").string();
  // Created while the directory is still writable. Removing a name needs write permission on the
  // directory that holds it, not on the file, and that is the right taken away below.
  make_stale_socket(socket_path);
  if (is_root()) {
    // Root may write anywhere: the socket's own user, without rights on the directory, tries.
    ASSERT_EQ(::chown(socket_path.c_str(), kOtherUid, kOtherUid), 0);
    // The child has to pass through the temporary directory to reach the socket. Without search
    // permission it would fail earlier, and not at the removal.
    fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
    // The log is captured inside the child, as its messages never reach the parent's memory. Errno
    // 13 is EACCES, the refusal to write to the directory.
    const int status = run_as_other_user([&] {
      LogCapture log(kLogger);
      const bool removed = cleanup_stale_socket(socket_path);
      const auto lines = log.lines();
      return !removed && lines.size() == 1 &&
             lines[0].rfind("WARNING - Failed to remove stale socket " + socket_path + ": [Errno 13]", 0) ==
                 0;
    });
    EXPECT_EQ(status, 0);
  } else {
    // Reading and searching stay allowed, so the socket can still be examined and found stale;
    // only the unlink is refused.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    LogCapture log(kLogger);
    EXPECT_FALSE(cleanup_stale_socket(socket_path));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("WARNING - Failed to remove stale socket " + socket_path + ": ", 0), 0u);
    // Full rights are given back so that the temporary directory can be emptied when the fixture
    // ends.
    fs::permissions(locked, fs::perms::owner_all);
  }
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket_path)));
}

// ---------------------------------------------------------------------------------------------
// Client

awaitable<void> connecting_and_closing(std::string path) {
  auto served = std::make_shared<Served>();
  SocketTransport server(path);
  co_await server.start_server(echo_handler(served));

  SocketTransport client(path);
  EXPECT_FALSE(client.is_connected());
  co_await client.close();  // never connected: nothing to do
  // Started after the server is up, so the exact list below holds the client's line and not the
  // server's.
  LogCapture log(kLogger);
  auto streams = co_await client.connect();
  EXPECT_TRUE(client.is_connected());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG - Connected to socket: " + path});
  EXPECT_EQ(co_await round_trip(streams, "hello\n"), "hello\n");
  co_await client.close();
  EXPECT_FALSE(client.is_connected());
  // `streams` is the test's own handle on the connection, and it shows that the client closed the
  // stream underneath and did not merely forget it.
  EXPECT_TRUE(streams.second->is_closing());
  auto ended = [&] { return served->saw_end; };
  EXPECT_TRUE(co_await eventually(ended));
  // A second close finds nothing open and must do no harm.
  co_await client.close();
  co_await server.stop_server();
}

TEST_F(UnixSocketTest, ConnectingAndClosing) {
  run(connecting_and_closing(path));
}

awaitable<void> a_second_connect_closes_the_first(std::string path) {
  auto served = std::make_shared<Served>();
  SocketTransport server(path);
  co_await server.start_server(echo_handler(served));
  SocketTransport client(path);
  auto first = co_await client.connect();
  auto second = co_await client.connect();
  // Connecting again does not leak the earlier connection: its writer is closed although the test
  // still holds it.
  EXPECT_TRUE(first.second->is_closing());
  EXPECT_TRUE(client.is_connected());
  // The first connection ended at the server; the second one works.
  auto ended = [&] { return served->saw_end; };
  EXPECT_TRUE(co_await eventually(ended));
  EXPECT_EQ(co_await round_trip(second, "again\n"), "again\n");
  // Two handler calls, one for each connect. The wait above can only have seen the first
  // connection end, since the second is still open and has just been answered.
  EXPECT_EQ(served->connections, 2);
  co_await client.close();
  co_await server.stop_server();
}

TEST_F(UnixSocketTest, ASecondConnectClosesTheFirstConnection) {
  run(a_second_connect_closes_the_first(path));
}

awaitable<void> connect_failures(std::string dir_path) {
  const std::string missing = dir_path + "/missing.sock";
  SocketTransport to_missing(missing);
  // Without this flag a connect that succeeded by mistake would skip the catch block, and its
  // checks with it, and the test would pass.
  bool raised = false;
  try {
    co_await to_missing.connect();
  } catch (const ConnectionError& error) {
    raised = true;
    EXPECT_EQ(std::string(error.what()),
              "Failed to connect to " + missing + ": [Errno 2] No such file or directory");
    EXPECT_EQ(error.code().value(), ENOENT);
    // The system's error is kept as the nested cause, and its code is also given directly, so a
    // caller can tell a missing server without parsing the text.
    EXPECT_EQ(code_of(cause_of(error)).value_or(std::error_code()).value(), ENOENT);
  }
  EXPECT_TRUE(raised);
  EXPECT_FALSE(to_missing.is_connected());

  const std::string stale = dir_path + "/stale.sock";
  make_stale_socket(stale);
  SocketTransport to_stale(stale);
  raised = false;
  try {
    co_await to_stale.connect();
  } catch (const ConnectionError& error) {
    raised = true;
    // The operating system's own refusal, not a converted one.
    EXPECT_EQ(std::string(error.what()), "[Errno 111] Connection refused");
    EXPECT_EQ(error.code().value(), ECONNREFUSED);
    EXPECT_EQ(cause_of(error), nullptr);
  }
  EXPECT_TRUE(raised);
}

TEST_F(UnixSocketTest, ConnectFailuresAreConnectionErrors) {
  run(connect_failures(dir.path().string()));
}

// ---------------------------------------------------------------------------------------------
// Server

awaitable<void> start_and_stop(std::string path) {
  SocketTransport server(path);
  EXPECT_FALSE(server.is_serving());
  // Only messages from info upwards are compared, so debug output does not disturb the exact list.
  LogCapture log(kLogger, journalkit::Level::info);
  co_await server.start_server(echo_handler(std::make_shared<Served>()));
  EXPECT_TRUE(server.is_serving());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO - Server listening on socket: " + path});
  EXPECT_EQ(test_support::mode_of(path.c_str()), 0600);
  co_await server.stop_server();
  EXPECT_FALSE(server.is_serving());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  // Stopping a server that is already stopped does nothing, which lets callers stop without first
  // asking for its state.
  co_await server.stop_server();
  // The same object serves again.
  co_await server.start_server(echo_handler(std::make_shared<Served>()));
  EXPECT_TRUE(server.is_serving());
  EXPECT_TRUE(co_await is_socket_available(path));
  co_await server.stop_server();
}

TEST_F(UnixSocketTest, StartAndStop) {
  run(start_and_stop(path));
}

TEST_F(UnixSocketTest, TheSocketIsOwnerOnlyWhateverTheMaskAndTheMaskIsLeftAlone) {
  // On Linux a bound socket file gets 0777 less the mask: 0755, 0777 and 0700 for these three.
  // None is 0600, so the server has to arrange the mode itself.
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    test_support::ScopedUmask umask(mask);
    // The mask is printed in decimal, so 022 gives "m18.sock" and 077 gives "m63.sock". Each round
    // has an endpoint of its own, and so a new lock file.
    const std::string socket_path = (dir.path() / ("m" + std::to_string(mask) + ".sock")).string();
    // The path goes in as a parameter rather than a capture, so the coroutine frame holds its own
    // copy.
    run([](std::string p) -> awaitable<void> {
      SocketTransport server(p);
      co_await server.start_server(echo_handler(std::make_shared<Served>()));
      EXPECT_EQ(test_support::mode_of(p.c_str()), 0600);
      co_await server.stop_server();
    }(socket_path));
    // The mask can be read only by setting it. Setting the same value again returns the current
    // one and changes nothing if the server left it alone.
    const mode_t now = ::umask(mask);
    EXPECT_EQ(now, mask);
    // The lock file is still there after the stop, and like the socket it is 0600 under every
    // mask.
    EXPECT_EQ(test_support::mode_of((socket_path + ".lock").c_str()), 0600);
  }
}

// The endpoint's lock file, left readable by others by an older release, is the owner's alone once
// a server has taken it.
TEST_F(UnixSocketTest, AnOlderLockFileIsMadeOwnerOnly) {
  // With no mask bits set, a strict mode on the lock file can come only from the server.
  test_support::ScopedUmask umask(0);
  test_support::write_file(path + ".lock", "");
  fs::permissions(path + ".lock", fs::perms(0644));
  run([](std::string p) -> awaitable<void> {
    SocketTransport server(p);
    co_await server.start_server(echo_handler(std::make_shared<Served>()));
    co_await server.stop_server();
  }(path));
  EXPECT_EQ(test_support::mode_of((path + ".lock").c_str()), 0600);
}

TEST_F(UnixSocketTest, AFailedStartLeavesTheMaskAlone) {
  test_support::ScopedUmask umask(022);
  // A regular file makes the start fail partway, and the mask must be as before on that path as
  // well.
  test_support::write_file(path, "not a socket");
  EXPECT_THROW(run([](std::string p) -> awaitable<void> {
                 SocketTransport server(p);
                 co_await server.start_server(echo_handler(std::make_shared<Served>()));
               }(path)),
               std::system_error);
  EXPECT_EQ(::umask(022), mode_t{022});
}

awaitable<void> a_stale_socket_is_replaced(std::string path) {
  make_stale_socket(path);
  LogCapture log(kLogger, journalkit::Level::info);
  SocketTransport server(path);
  co_await server.start_server(echo_handler(std::make_shared<Served>()));
  EXPECT_TRUE(server.is_serving());
  EXPECT_TRUE(co_await is_socket_available(path));
  // The order is part of the check: the old file is removed before the server announces that it
  // listens.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO - Removed stale socket: " + path,
                                                   "INFO - Server listening on socket: " + path}));
  co_await server.stop_server();
}

TEST_F(UnixSocketTest, AStaleSocketIsRemovedBeforeServing) {
  run(a_stale_socket_is_replaced(path));
}

TEST_F(UnixSocketTest, ARegularFileAtThePathStaysAndTheStartFails) {
  test_support::write_file(path, "keep me");
  struct stat status {};
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  char mode[32];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(status.st_mode));
  // Exclusive or not, the outcome is the same: the bind error EADDRINUSE, one refusal in the log,
  // and the file's content untouched.
  for (bool exclusive : {false, true}) {
    LogCapture log(kLogger);
    bool raised = false;
    try {
      run([](std::string p, bool x) -> awaitable<void> {
        SocketTransport server(p);
        co_await server.start_server(echo_handler(std::make_shared<Served>()), x);
      }(path, exclusive));
    } catch (const AlreadyServingError&) {
      ADD_FAILURE() << "a file is not a server";
    } catch (const std::system_error& error) {
      raised = true;
      EXPECT_EQ(error.code().value(), EADDRINUSE);
    }
    EXPECT_TRUE(raised);
    EXPECT_EQ(test_support::read_file(path), "keep me");
    EXPECT_EQ(log.count("Refusing to remove non-socket file: " + path + " (mode=" + mode + ")"), 1);
  }
}

awaitable<std::exception_ptr> start_and_capture(std::string path, bool exclusive,
                                                SocketMode mode = SocketMode::unix_socket) {
  SocketTransport server(path, mode);
  std::exception_ptr failure;
  try {
    co_await server.start_server(echo_handler(std::make_shared<Served>()), exclusive);
  } catch (...) {
    // Kept for later because a coroutine may not await inside a catch block, and the stop below
    // has to be awaited. The pointer keeps the exception alive beyond the handler, and null means
    // that the start succeeded.
    failure = std::current_exception();
  }
  // A starter that was refused must not take the running server's endpoint with it.
  co_await server.stop_server();
  co_return failure;
}

// A listener that takes no connection: its backlog of one is filled by a client that is never
// accepted, as a daemon too busy to accept would leave it. Closed when the object goes.
class FullListener {
 public:
  explicit FullListener(const std::string& path) {
    listener_ = bound_socket(path);
    // On Linux a backlog of 0 still lets one connection wait. The first client below fills that
    // place and the second one finds the queue full.
    if (::listen(listener_, 0) != 0) throw std::system_error(errno, std::generic_category(), "listen");
    for (int i = 0; i < 8; ++i) {
      // Non-blocking, so that a connect to a full queue returns EAGAIN at once. A blocking one
      // would wait for an accept that never comes.
      const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      const sockaddr_un address = address_of(path);
      const int connected = ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      // Saved before `push_back`, which may allocate and change errno. The client that failed is
      // stored as well, so the destructor closes it with the others.
      const int error = errno;
      clients_.push_back(client);
      if (connected != 0 && error == EAGAIN) return;
    }
    throw std::runtime_error("the backlog never filled");
  }
  ~FullListener() {
    for (int client : clients_) ::close(client);
    ::close(listener_);
  }

 private:
  static sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
  }
  static int bound_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = address_of(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      throw std::system_error(errno, std::generic_category(), "bind " + path);
    }
    return fd;
  }

  int listener_ = -1;
  std::vector<int> clients_;
};

// Only a refused connection proves a socket stale. A live listener that cannot take a connection now
// stays, whether a server starts over it or the clean-up after a dead daemon's record runs; a socket
// nothing listens on goes, and what is no socket stays.
TEST_F(UnixSocketTest, OnlyASocketThatRefusesConnectionsIsRemovedAsStale) {
  {
    FullListener busy(path);
    const auto served = inode_of(path);
    LogCapture log(kLogger, journalkit::Level::info);
    // A connect that would have to wait is no refusal, so the socket counts as possibly live and
    // is left in place.
    EXPECT_FALSE(run(remove_stale_socket(path)));
    EXPECT_EQ(log.count("Left socket " + path + " in place: a server may still answer there"), 1);
    const std::exception_ptr failure = run(start_and_capture(path, false));
    EXPECT_NE(failure, nullptr);
    // The inode is unchanged, so the failed start did not put a new socket file at the path.
    EXPECT_EQ(inode_of(path), served);
    EXPECT_EQ(log.count("Removed stale socket: " + path), 0);
  }
  // The listener is gone now: what it leaves is stale.
  EXPECT_TRUE(run(remove_stale_socket(path)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  // With the path now empty the result is false: true is kept for a socket that was really
  // removed.
  EXPECT_FALSE(run(remove_stale_socket(path)));
  test_support::write_file(path, "keep me");
  EXPECT_FALSE(run(remove_stale_socket(path)));
  EXPECT_EQ(test_support::read_file(path), "keep me");
}

// What stands at an endpoint path for good is named with the path; a socket of this user's, live or
// stale, and a free path are no obstacle.
TEST_F(UnixSocketTest, AnObstacleAtAnEndpointIsNamedWithItsPath) {
  EXPECT_EQ(endpoint_obstacle(path), std::nullopt);
  make_stale_socket(path);
  EXPECT_EQ(endpoint_obstacle(path), std::nullopt);
  fs::remove(path);
  test_support::write_file(path, "x");
  EXPECT_EQ(endpoint_obstacle(path), "the path " + path + " is a regular file, not a socket");
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(endpoint_obstacle(path), "the path " + path + " is a directory, not a socket");
  fs::remove(path);
  fs::create_symlink(dir.path() / "elsewhere", path);
  EXPECT_EQ(endpoint_obstacle(path), "the path " + path + " is a symbolic link, not a socket");
  fs::remove(path);
  // The lock file beside the socket: one that a start made is none; another kind of entry is.
  const std::string lock = path + ".lock";
  // Run for its side effect: the start creates the lock file and the stop removes the socket, so
  // only the lock is left to examine.
  run(start_and_capture(path, false));
  ASSERT_TRUE(fs::is_regular_file(lock));
  EXPECT_EQ(endpoint_obstacle(path), std::nullopt);
  fs::remove(lock);
  fs::create_directory(lock);
  EXPECT_EQ(endpoint_obstacle(path), "the path " + lock + " is a directory, not a regular file");
  fs::remove(lock);
  if (is_root()) {
    // One entry at a time: the socket file is made, given away, checked and removed before the
    // lock file has its turn. The message must name whichever of the two is foreign.
    for (const std::string& entry : {path, lock}) {
      if (entry == path) {
        make_stale_socket(path);
      } else {
        test_support::write_file(lock, "");
      }
      ASSERT_EQ(::lchown(entry.c_str(), kOtherUid, kOtherUid), 0);
      EXPECT_EQ(endpoint_obstacle(path), "the path " + entry + " is owned by uid " +
                                             std::to_string(kOtherUid) + ", not by this user (uid 0)");
      fs::remove(entry);
    }
  }
}

TEST_F(UnixSocketTest, AServerInAnotherProcessIsNeverReplaced) {
  // Forked before the first `run` of the test, so the child starts without a copy of a loop.
  ChildServer other(path);
  ASSERT_TRUE(other.ready());
  const auto served_inode = inode_of(path);

  // Without the exclusive flag the caller gets the bind error as it is; with the flag, below, the
  // same error arrives wrapped in AlreadyServingError as its cause.
  const std::exception_ptr plain = run(start_and_capture(path, false));
  ASSERT_NE(plain, nullptr);
  try {
    std::rethrow_exception(plain);
  } catch (const AlreadyServingError&) {
    ADD_FAILURE() << "a non-exclusive start raises the bind error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EADDRINUSE);
  }

  const std::exception_ptr exclusive = run(start_and_capture(path, true));
  ASSERT_NE(exclusive, nullptr);
  try {
    std::rethrow_exception(exclusive);
  } catch (const AlreadyServingError& error) {
    EXPECT_EQ(std::string(error.what()), path + " already served");
    EXPECT_EQ(code_of(cause_of(error)).value_or(std::error_code()).value(), EADDRINUSE);
  } catch (...) {
    ADD_FAILURE() << "an exclusive start raises AlreadyServingError";
  }

  // The inode shows that the file was not replaced, and the round trip shows that the server
  // behind it still answers. Either check alone could miss a break in the other.
  EXPECT_EQ(inode_of(path), served_inode);
  const std::string reply = run([](std::string p) -> awaitable<std::string> {
    SocketTransport client(p);
    auto streams = co_await client.connect();
    auto line = co_await round_trip(streams, "still there\n");
    co_await client.close();
    co_return line;
  }(path));
  EXPECT_EQ(reply, "still there\n");
}

awaitable<void> two_starters_race(std::string path) {
  make_stale_socket(path);
  auto executor = co_await asio::this_coro::executor;
  auto first_served = std::make_shared<Served>();
  auto second_served = std::make_shared<Served>();
  SocketTransport first(path);
  SocketTransport second(path);
  // Both starts run as tasks on one loop and take turns wherever they suspend. The stale file
  // gives both a reason to clean up, so a late clean-up could remove the socket that the other has
  // just bound.
  auto a = aio::spawn(executor, first.start_server(echo_handler(first_served), true));
  auto b = aio::spawn(executor, second.start_server(echo_handler(second_served), true));
  // Both must be finished before `result` is read, which then returns or throws what the start
  // threw.
  co_await a.wait_done();
  co_await b.wait_done();
  int serving = 0;
  int refused = 0;
  for (auto* task : {&a, &b}) {
    try {
      task->result();
      ++serving;
    } catch (const AlreadyServingError&) {
      ++refused;
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
  EXPECT_EQ(serving, 1);
  EXPECT_EQ(refused, 1);
  // For two booleans, unequal means that exactly one is true, in agreement with the counts above.
  EXPECT_NE(first.is_serving(), second.is_serving());
  // The socket at the path belongs to the one that serves.
  SocketTransport client(path);
  auto streams = co_await client.connect();
  EXPECT_EQ(co_await round_trip(streams, "who\n"), "who\n");
  co_await client.close();
  auto& winner = first.is_serving() ? first_served : second_served;
  EXPECT_EQ(winner->lines, std::vector<std::string>{"who\n"});
  co_await first.stop_server();
  co_await second.stop_server();
}

TEST_F(UnixSocketTest, OfTwoConcurrentExclusiveStartersExactlyOneServes) {
  run(two_starters_race(path));
}

awaitable<void> stop_leaves_a_socket_it_did_not_make(std::string path) {
  SocketTransport server(path);
  co_await server.start_server(echo_handler(std::make_shared<Served>()));
  // Another server's socket took the path meanwhile.
  fs::remove(path);
  // A file now stands at the path that this server did not bind. The stop has to leave it alone,
  // which the inode comparison confirms.
  make_stale_socket(path);
  const auto other = inode_of(path);
  co_await server.stop_server();
  EXPECT_FALSE(server.is_serving());
  EXPECT_EQ(inode_of(path), other);
}

TEST_F(UnixSocketTest, StopLeavesASocketItDidNotMake) {
  run(stop_leaves_a_socket_it_did_not_make(path));
}

// The descriptor of the socket listening on `path` in this process, or -1.
int listening_descriptor(const std::string& path) {
  DIR* fds = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_un address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t size = sizeof listening;
    // An accepted connection carries the same local address as its listener, so the path alone is
    // not enough. SO_ACCEPTCONN is nonzero only for a listening socket. Descriptors that are not
    // sockets fail at `getsockname`.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sun_family == AF_UNIX && path == address.sun_path &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0) {
      found = fd;
    }
  }
  ::closedir(fds);
  return found;
}

awaitable<void> a_listener_closed_underneath_is_not_serving(std::string path) {
  SocketTransport server(path);
  co_await server.start_server(echo_handler(std::make_shared<Served>()));
  EXPECT_TRUE(server.is_serving());
  const int fd = listening_descriptor(path);
  EXPECT_GE(fd, 0);
  // Fatal assertions contain a plain `return`, which a coroutine may not use, so the test checks
  // with EXPECT and leaves by hand. Going on with -1 would make the replacement below meaningless.
  if (fd < 0) co_return;
  // The listening socket goes away while the descriptor number stays taken.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::dup2(null, fd);
  ::close(null);
  // The descriptor number is still open, but it now refers to /dev/null. The answer must therefore
  // come from the state of the socket and not from a remembered flag.
  EXPECT_FALSE(server.is_serving());
  co_await server.stop_server();
  EXPECT_FALSE(server.is_serving());
}

TEST_F(UnixSocketTest, AListenerClosedUnderneathIsNotServing) {
  run(a_listener_closed_underneath_is_not_serving(path));
}

awaitable<void> connections_are_served_side_by_side(std::string path) {
  auto served = std::make_shared<Served>();
  SocketTransport server(path);
  co_await server.start_server(echo_handler(served));
  SocketTransport one(path);
  SocketTransport two(path);
  auto a = co_await one.connect();
  auto b = co_await two.connect();
  // The second connection is answered while the first one stays open.
  EXPECT_EQ(co_await round_trip(b, "b\n"), "b\n");
  EXPECT_EQ(co_await round_trip(a, "a\n"), "a\n");
  // Both connections reached the handler and neither had to end before the other was served.
  EXPECT_EQ(served->connections, 2);
  co_await one.close();
  co_await two.close();
  co_await server.stop_server();
}

TEST_F(UnixSocketTest, ConnectionsAreServedSideBySide) {
  run(connections_are_served_side_by_side(path));
}

// ---------------------------------------------------------------------------------------------
// Sockets of other users

awaitable<std::string> connect_error_text(std::string path) {
  SocketTransport client(path);
  std::string text;
  try {
    co_await client.connect();
    // Success also returns a text, so a connection that should have been refused shows up in the
    // caller's comparison.
    text = "connected";
  } catch (const ConnectionError& error) {
    text = error.what();
  }
  co_return text;
}

awaitable<void> another_users_socket_file_is_refused(std::string path) {
  auto served = std::make_shared<Served>();
  SocketTransport server(path);
  co_await server.start_server(echo_handler(served));
  // Only the owner of the file changes; the server is still this process. The client must refuse
  // because of the file's owner alone, before the handler ever sees a connection.
  EXPECT_EQ(::chown(path.c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_EQ(co_await connect_error_text(path),
            "Refusing to connect to " + path + ": the socket is owned by uid " + std::to_string(kOtherUid));
  EXPECT_FALSE(co_await is_socket_available(path));
  EXPECT_EQ(served->connections, 0);
  EXPECT_FALSE(cleanup_stale_socket(path));
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  // Nor is it served over, nor taken away by the stop of the server that made it.
  SocketTransport squatter(path);
  bool refused = false;
  try {
    co_await squatter.start_server(echo_handler(served));
  } catch (const std::system_error& error) {
    // The code is EPERM and not EADDRINUSE: a foreign owner is told apart from a path that is
    // merely in use.
    refused = error.code().value() == EPERM;
  }
  EXPECT_TRUE(refused);
  co_await server.stop_server();
}

TEST_F(UnixSocketTest, ASocketFileOwnedByAnotherUserIsRefused) {
  if (!is_root()) GTEST_SKIP() << "making a file owned by another user needs root";
  run(another_users_socket_file_is_refused(path));
}

TEST_F(UnixSocketTest, AServerRunByAnotherUserIsRefused) {
  if (!is_root()) GTEST_SKIP() << "serving as another user needs root";
  // The other user must be able to create the socket file in this directory.
  fs::permissions(dir.path(), fs::perms::all);
  ChildServer other(path, SocketMode::unix_socket, true);
  ASSERT_TRUE(other.ready());
  ASSERT_EQ(owner_uid(path), kOtherUid);
  // The file is made to look like this user's: the listener's credentials still give it away.
  ASSERT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0);
  // The message says "served by" where the file check says "owned by", which proves that the
  // file's owner passed and the listener's uid was what refused.
  EXPECT_EQ(run(connect_error_text(path)),
            "Refusing to connect to " + path + ": it is served by uid " + std::to_string(kOtherUid));
  EXPECT_FALSE(run(is_socket_available(path)));
}

awaitable<void> wait_for_child(pid_t pid, int* status) {
  // WNOHANG keeps the wait from blocking. The server that has to refuse the child runs on this
  // same loop, so a blocking waitpid would leave both waiting for each other. Once the child is
  // reaped the polling stops, so it is not waited for twice.
  auto exited = [&] { return ::waitpid(pid, status, WNOHANG) == pid; };
  EXPECT_TRUE(co_await eventually(exited));
}

awaitable<void> connections_of_another_user_are_refused(std::string path) {
  auto served = std::make_shared<Served>();
  SocketTransport server(path);
  co_await server.start_server(echo_handler(served));
  // Connecting needs write permission on the socket file. Opening it to everyone lets the child
  // get as far as the server's own check of the peer's uid.
  EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
  LogCapture log(kLogger);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!become_other_user()) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The statuses tell the failures apart: 3 for the change of user, 4 for the connect, and 1 if
    // anything but a clean end of stream was read.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    char byte = 0;
    // The server closes without a byte.
    ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 1);
  }
  int status = -1;
  co_await wait_for_child(pid, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(served->connections, 0);
  EXPECT_EQ(log.count("Refused connection from uid " + std::to_string(kOtherUid) + " on socket: " + path), 1);
  co_await server.stop_server();
}

TEST_F(UnixSocketTest, ConnectionsFromAnotherUserAreRefused) {
  if (!is_root()) GTEST_SKIP() << "connecting as another user needs root";
  fs::permissions(dir.path(), fs::perms::all);
  run(connections_of_another_user_are_refused(path));
}

// ---------------------------------------------------------------------------------------------
// Loopback TCP

class LoopbackTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Port files go to the temporary directory, and a forked child inherits the setting, so parent
  // and child find the same records.
  ScopedEnv local{"LOCALAPPDATA", dir.path().string()};
  // In loopback mode this text is the identifier from which the port and the name of the port file
  // are derived.
  std::string id = (dir.path() / "worker.sock").string();
};

awaitable<void> loopback_round_trip(std::string id) {
  auto served = std::make_shared<Served>();
  SocketTransport server(id, SocketMode::loopback_tcp);
  EXPECT_FALSE(co_await is_socket_available(id, 1.0, SocketMode::loopback_tcp));
  co_await server.start_server(echo_handler(served));
  EXPECT_TRUE(server.is_serving());
  EXPECT_TRUE(co_await is_socket_available(id, 1.0, SocketMode::loopback_tcp));

  SocketTransport client(id, SocketMode::loopback_tcp);
  auto streams = co_await client.connect();
  EXPECT_TRUE(client.is_connected());
  // The greeting was consumed by the client: the first line read is the server's answer.
  EXPECT_EQ(co_await round_trip(streams, "ping\n"), "ping\n");
  co_await client.close();
  EXPECT_FALSE(client.is_connected());

  co_await server.stop_server();
  EXPECT_FALSE(server.is_serving());
  // After the stop the port no longer answers, and no port file is left to send a later client to
  // it.
  EXPECT_FALSE(co_await is_socket_available(id, 1.0, SocketMode::loopback_tcp));
  EXPECT_FALSE(fs::exists(_get_port_file_path(id)));
}

TEST_F(LoopbackTest, ConnectServeAndStop) {
  run(loopback_round_trip(id));
}

awaitable<void> loopback_connect_without_server(std::string id) {
  SocketTransport client(id, SocketMode::loopback_tcp);
  std::string text;
  try {
    co_await client.connect(1.0);
  } catch (const ConnectionError& error) {
    text = error.what();
  }
  // Only the beginning is compared, up to the derived port, which with no port file is the one
  // port to try.
  EXPECT_EQ(text.rfind("Failed to connect to " + id + ": port " + std::to_string(_hash_to_port(id)), 0), 0u)
      << text;
}

TEST_F(LoopbackTest, ConnectWithoutAServerIsAConnectionError) {
  run(loopback_connect_without_server(id));
}

// An identifier whose derived port equals that of `id`.
std::string identifier_on_the_same_port(const std::string& id) {
  // With 7000 possible ports, a match takes about 7000 candidates on average. The loop has no
  // other end, so it relies on the derived ports being spread over the range.
  for (int i = 0;; ++i) {
    std::string candidate = id + ".other-" + std::to_string(i);
    if (_hash_to_port(candidate) == _hash_to_port(id)) return candidate;
  }
}

// Whether the case could be set up: the other identifier's server must hold the derived port,
// which a program outside the test may have taken.
awaitable<bool> a_port_held_by_another_identifier_is_skipped(std::string id) {
  const std::string other_id = identifier_on_the_same_port(id);
  auto other_served = std::make_shared<Served>();
  auto served = std::make_shared<Served>();
  SocketTransport other(other_id, SocketMode::loopback_tcp);
  co_await other.start_server(echo_handler(other_served));
  // A port file appears when a server had to take a port other than its derived one. One here
  // means that the other server did not get the shared port, so the collision was not set up and
  // the caller should try again.
  if (_read_port_file(other_id).has_value()) {
    co_await other.stop_server();
    co_return false;
  }
  SocketTransport server(id, SocketMode::loopback_tcp);
  co_await server.start_server(echo_handler(served));
  // The derived port is taken, so this server must listen elsewhere and record where. That makes
  // two ports to try, the derived one first.
  const auto recorded = _read_port_file(id);
  EXPECT_TRUE(recorded.has_value());
  EXPECT_EQ(_windows_ports_to_try(id).size(), 2u);

  SocketTransport client(id, SocketMode::loopback_tcp);
  // The client meets the other server's greeting on the derived port, finds the wrong identifier
  // and goes on to the recorded port.
  auto streams = co_await client.connect();
  EXPECT_EQ(co_await round_trip(streams, "mine\n"), "mine\n");
  co_await client.close();
  EXPECT_EQ(served->lines, std::vector<std::string>{"mine\n"});
  // Checks the lines and not the connections, because probing the shared port may well connect to
  // the other server. No request may reach it, though.
  EXPECT_TRUE(other_served->lines.empty());
  EXPECT_TRUE(co_await is_socket_available(id, 1.0, SocketMode::loopback_tcp));

  // An exclusive second server finds the first one on its recorded port.
  SocketTransport duplicate(id, SocketMode::loopback_tcp);
  bool already = false;
  try {
    co_await duplicate.start_server(echo_handler(served), true);
  } catch (const AlreadyServingError& error) {
    already = std::string(error.what()) == id + " already served";
  }
  EXPECT_TRUE(already);
  // The refused duplicate must not overwrite the record of the running server, or later clients
  // would lose their way to it.
  EXPECT_EQ(_read_port_file(id), recorded);

  co_await server.stop_server();
  EXPECT_EQ(_read_port_file(id), std::nullopt);
  EXPECT_FALSE(co_await is_socket_available(id, 1.0, SocketMode::loopback_tcp));
  co_await other.stop_server();
  co_return true;
}

TEST_F(LoopbackTest, APortHeldByAnotherIdentifiersServerIsSkipped) {
  bool set_up = false;
  // Each attempt uses a new identifier, and so most likely another derived port, in case a program
  // outside the test holds the first one.
  for (int attempt = 0; attempt < 5 && !set_up; ++attempt) {
    set_up = run(a_port_held_by_another_identifier_is_skipped(id + "-" + std::to_string(attempt)));
  }
  EXPECT_TRUE(set_up) << "no free derived port for the other identifier's server";
}

awaitable<void> loopback_exclusive_start_against_live_server(std::string id) {
  SocketTransport server(id, SocketMode::loopback_tcp);
  co_await server.start_server(echo_handler(std::make_shared<Served>()));
  SocketTransport duplicate(id, SocketMode::loopback_tcp);
  bool already = false;
  try {
    co_await duplicate.start_server(echo_handler(std::make_shared<Served>()), true);
  } catch (const AlreadyServingError& error) {
    already = std::string(error.what()) == id + " already served";
  }
  EXPECT_TRUE(already);
  // The refusal leaves no half-started state in the duplicate, and the first server keeps running.
  EXPECT_FALSE(duplicate.is_serving());
  EXPECT_TRUE(server.is_serving());
  co_await server.stop_server();
}

TEST_F(LoopbackTest, AnExclusiveStartAgainstALiveServerIsRefused) {
  run(loopback_exclusive_start_against_live_server(id));
}

TEST_F(LoopbackTest, AnExclusiveStartAgainstAServerInAnotherProcessIsRefused) {
  ChildServer other(id, SocketMode::loopback_tcp);
  ASSERT_TRUE(other.ready());
  // The port file, if there is one, and the derived port are all that this process has to find the
  // child's server by; no memory is shared between them.
  const auto failure = run(start_and_capture(id, true, SocketMode::loopback_tcp));
  EXPECT_TRUE(failure != nullptr);
  bool already = false;
  try {
    // The expectation above does not end the test, so null is still possible here and must not be
    // rethrown.
    if (failure) std::rethrow_exception(failure);
  } catch (const AlreadyServingError&) {
    already = true;
  } catch (...) {
  }
  EXPECT_TRUE(already);
}

}  // namespace
}  // namespace halvet_mordane::transport
