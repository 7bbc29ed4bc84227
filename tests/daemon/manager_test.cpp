// The daemon manager over real Unix sockets, with fake repository workers that bind a real socket
// (or none), so that nothing here depends on the real worker.

#include "halvet_mordane/daemon/manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/repoworker/repo_worker.h"
#include "halvet_mordane/transport/protocol.h"
#include "halvet_mordane/transport/socket.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/aiostream.h"
#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/timefmt.h"
#include "support/log_capture.h"
#include "support/own_user.h"
#include "support/scoped_env.h"
#include "support/scoped_umask.h"
#include "support/temp_repo.h"

namespace halvet_mordane::daemon {
namespace {

namespace aio = utils::aio;
namespace fs = std::filesystem;
namespace timefmt = utils::timefmt;
using asio::awaitable;
using Json = nlohmann::ordered_json;
using test_support::LogCapture;
using namespace std::chrono_literals;

// The log assertions count messages captured under this logger name, so it must match the name the
// manager logs with.
constexpr std::string_view kLogger = "halvet_mordane.daemon.manager";

// The loop lives for this one call, so nothing bound to it may be used afterwards. It suits probes
// that need no running manager.
template <typename T>
T run(awaitable<T> main) {
  aio::Loop loop;
  return loop.run_until_complete(std::move(main));
}

// Takes the caller's loop, so that the awaited probe can reach servers started by earlier runs on
// that loop. With a loop of its own, nobody would be serving them.
template <typename T>
T run_on(aio::Loop& loop, awaitable<T> main) {
  return loop.run_until_complete(std::move(main));
}

// What a fake worker does, shared with the test that made it.
struct Behaviour {
  // When false, start() succeeds without binding a socket, which to a health check looks like a
  // worker that is up but does not answer.
  bool serve = true;
  bool fail_start = false;
  bool hang_start = false;
  bool hang_stop = false;
  std::optional<std::string> activity;
  // Counted on entry, so a start that then fails or hangs is included.
  int starts = 0;
  int stops = 0;
};

// The flags are read from the shared Behaviour at each call, so a test can change how a worker
// acts after the manager has created it.
class FakeWorker : public repoworker::RepoWorker {
 public:
  FakeWorker(fs::path repo, std::shared_ptr<Behaviour> behaviour)
      : RepoWorker(std::move(repo)), behaviour_(std::move(behaviour)) {}

  awaitable<void> start() override {
    ++behaviour_->starts;
    // The text comes back in the manager's log; the health check test expects it after "Failed to
    // restart worker".
    if (behaviour_->fail_start) throw std::runtime_error("start refused");
    // Nothing sets this event, so the wait ends when the caller's time limit cancels it.
    if (behaviour_->hang_start) co_await never_.wait();
    if (behaviour_->serve) {
      // The path is derived from the repository in the same way as in the tests, so a probe of
      // get_socket_path(repo) finds this server.
      transport_ = std::make_unique<transport::SocketTransport>(transport::get_socket_path(repo_path()));
      transport::ClientHandler handler = [](std::shared_ptr<aio::StreamReader>,
                                            std::shared_ptr<aio::StreamWriter>) -> awaitable<void> {
        co_return;
      };
      co_await transport_->start_server(std::move(handler));
    }
  }
  awaitable<void> stop(bool) override {
    // Counted before a possible hang. A hung stop does not get as far as dropping the socket.
    ++behaviour_->stops;
    if (behaviour_->hang_stop) co_await never_.wait();
    co_await drop_socket();
  }
  std::optional<std::string> last_activity() const override { return behaviour_->activity; }

  // The socket dies without the daemon being told.
  awaitable<void> drop_socket() {
    // Makes a second call harmless: after a test has dropped the socket itself, the manager's
    // stop() arrives here again and finds no transport.
    if (!transport_) co_return;
    co_await transport_->stop_server();
    transport_.reset();
  }

 private:
  std::shared_ptr<Behaviour> behaviour_;
  aio::Event never_;
  std::unique_ptr<transport::SocketTransport> transport_;
};

class DaemonManagerTest : public ::testing::Test {
 protected:
  // A directory with a ".git" entry.
  fs::path make_repo(const std::string& name) {
    // An empty `.git` directory is enough to pass as a repository. The path is made canonical
    // because tests compare it as text with the manager's table keys, and because the manager
    // refuses a path that contains a symbolic link. Calling this again with the same name gives
    // the same path.
    const fs::path repo = user_ / name;
    fs::create_directories(repo / ".git");
    return fs::canonical(repo);
  }

  // A manager on the loop that is running; its workers are fakes sharing `behaviour`.
  std::unique_ptr<DaemonManager> make_manager(std::optional<config::DaemonConfig> config = std::nullopt) {
    auto manager = std::make_unique<DaemonManager>(std::move(config));
    // The tests of file logging call _setup_file_logging() themselves and restore the root logger
    // afterwards.
    manager->configure_logging = false;
    // Lets the supervisor test go through its restarts without waiting between them.
    manager->loop_restart_delay_s = 0.0;
    // Bounds a start or stop that hangs; the test of hung workers lowers both limits further.
    manager->worker_start_timeout = 2s;
    manager->worker_stop_timeout = 2s;
    // Copies of the shared pointers are captured instead of `this`, so the factory does not depend
    // on the fixture's members staying in place.
    auto behaviour = behaviour_;
    auto made = made_;
    manager->worker_factory = [behaviour, made](const fs::path& repo) {
      // Counts workers created, whether or not they start. A restart that builds a new worker
      // raises it too.
      ++*made;
      return std::make_unique<FakeWorker>(repo, behaviour);
    };
    return manager;
  }

  // The manager's state directory and the repositories both lie under this directory, so tests do
  // not see each other's records.
  test_support::OwnUser user_{"hmdt"};
  std::shared_ptr<Behaviour> behaviour_ = std::make_shared<Behaviour>();
  std::shared_ptr<int> made_ = std::make_shared<int>(0);
};

// One request on a fresh connection; the whole reply.
awaitable<Json> call(std::string method, Json params) {
  // The arguments come in by value and are moved on: a coroutine can still be running when the
  // caller's temporaries are gone, and a reference to one would then dangle.
  co_return co_await send_control_request(std::move(method), std::move(params), 10.0);
}

Json repo_params(const fs::path& repo) {
  return Json{{"repo_path", repo.string()}};
}

// ---------------------------------------------------------------------------------------------
// Records and the state file

TEST(DaemonStateTest, DefaultRecordIsWrittenInTheFileFormat) {
  // The exact text pins the order of the keys, the nulls for unset fields and the indent of two.
  utils::pyjson::DumpOptions options;
  options.indent = 2;
  EXPECT_EQ(
      utils::pyjson::dumps(DaemonState{}.to_dict(), options),
      "{\n  \"status\": \"stopped\",\n  \"pid\": null,\n  \"identity\": null,\n  \"started_at\": null,\n"
      "  \"workers\": {}\n}");
  // A record without any known key yields the defaults, and an unknown key is dropped instead of
  // being carried along or refused.
  const DaemonState parsed = DaemonState::from_dict(Json{{"other", 1}});
  EXPECT_EQ(parsed.to_dict(), DaemonState{}.to_dict());
}

// The count goes on rising after the limit is reached: five calls give three times true, then
// false twice, and a count of 5. Only a reset makes the next call answer true.
TEST(WorkerHandleTest, RecordRestartAllowsThreeInARow) {
  WorkerHandle handle;
  std::vector<bool> answers;
  for (int i = 0; i < 5; ++i) answers.push_back(handle.record_restart());
  EXPECT_EQ(answers, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(handle.restart_count, 5);
  handle.reset_restart_count();
  EXPECT_TRUE(handle.record_restart());
}

TEST_F(DaemonManagerTest, StateFileRoundTripsWithPrivateModeAndAsciiText) {
  // Declared before the manager, so that it is destroyed after it; the other tests keep the same
  // order.
  aio::Loop loop;
  DaemonManager manager;
  EXPECT_TRUE(fs::is_directory(user_ / "config" / "halvet-mordane"));
  DaemonState state;
  state.status = "running";
  state.pid = 42;
  state.identity = "id";
  state.started_at = "2026-01-02T03:04:05";
  state.workers()["/r/d\u00e9p\u00f4t"] = Json{{"socket_path", "/tmp/s.sock"}, {"started_at", "t"}};
  fs::remove_all(manager.state_dir);  // saving creates a missing directory
  manager.save_state(state);
  std::ifstream in(manager.state_file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\\u00e9p\\u00f4t"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(manager.load_state().to_dict(), state.to_dict());
  // Masking with perms::all leaves out nothing but the file type information, so this compares the
  // full mode with 0600.
  EXPECT_EQ(fs::status(manager.state_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DaemonManagerTest, UnreadableStateFilesLoadAsTheDefaultRecord) {
  aio::Loop loop;
  DaemonManager manager;
  struct Case {
    std::string content;
    int warnings;
  };
  // A blank file counts as no record and is passed over in silence; a record cut off in the middle
  // is reported once. Both load as the default.
  for (const Case& c : {Case{" \n\t ", 0}, Case{"{\"status\": \"runn", 1}}) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // load_state() reads the file.
    std::ofstream(manager.state_file) << c.content;
    // A new capture for each case keeps the warnings of one from being counted for the next.
    LogCapture log(kLogger);
    EXPECT_EQ(manager.load_state().to_dict(), DaemonState{}.to_dict()) << c.content;
    int warnings = 0;
    for (const auto& entry : log.entries())
      warnings += entry.message.starts_with("Failed to load daemon state: ") ? 1 : 0;
    EXPECT_EQ(warnings, c.warnings) << c.content;
  }
}

TEST_F(DaemonManagerTest, FailedSaveKeepsThePreviousFileAndNoTemporary) {
  aio::Loop loop;
  DaemonManager manager;
  // A non-empty directory where the file goes makes the rename fail.
  fs::create_directories(manager.state_file / "x");
  LogCapture log(kLogger);
  // The failure is reported through the log and not thrown, so the test goes on to look at what
  // was left on disk.
  manager.save_state(DaemonState{});
  EXPECT_TRUE(fs::is_directory(manager.state_file / "x"));
  for (const auto& entry : fs::directory_iterator(manager.state_dir))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  // back() on an empty list is undefined, so the test has to stop here if nothing was logged.
  ASSERT_FALSE(log.entries().empty());
  EXPECT_TRUE(log.entries().back().message.starts_with("Failed to save daemon state: "));
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

awaitable<void> start_status_stop(DaemonManager* manager) {
  // Awaited results are stored first and checked on the next line, a pattern the coroutines below
  // follow as well. They use EXPECT and not ASSERT, because ASSERT expands to a plain `return`,
  // which a coroutine may not contain.
  const bool started = co_await manager->start();
  EXPECT_TRUE(started);
  const bool running = co_await is_daemon_running(2.0);
  EXPECT_TRUE(running);
  const DaemonState state = manager->load_state();
  EXPECT_EQ(state.status, "running");
  // The manager runs inside the test process, so the recorded pid is the test's own.
  EXPECT_EQ(state.pid, ::getpid());
  EXPECT_EQ(state.identity, manager->_identity);
  const Json ping = co_await call("ping", nullptr);
  EXPECT_EQ(ping, (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json{{"pong", true}}}}));
  const Json status = co_await call("daemon.status", nullptr);
  EXPECT_EQ(status["result"], (Json{{"status", "running"},
                                    {"pid", ::getpid()},
                                    {"started_at", *state.started_at},
                                    {"worker_count", 0},
                                    {"max_workers", 10}}));
  // The request only asks for the shutdown. The reply says "stopping", and the teardown is done by
  // the stop() call that follows the wait.
  const Json stop = co_await call("daemon.stop", nullptr);
  EXPECT_EQ(stop["result"], (Json{{"status", "stopping"}}));
  co_await manager->wait_for_shutdown();  // returns: the request set the event
  const bool stopped = co_await manager->stop();
  EXPECT_TRUE(stopped);
  const bool still = co_await is_daemon_running(1.0);
  EXPECT_FALSE(still);
  EXPECT_FALSE(fs::exists(manager->socket_path));
  const DaemonState after = manager->load_state();
  EXPECT_EQ(after.status, "stopped");
  EXPECT_FALSE(after.pid);
  // Stopping clears the pid but keeps the time of the last start in the record.
  EXPECT_EQ(after.started_at, state.started_at);
  // Captured from here on, so the message counted below belongs to the second stop, which has
  // nothing left to do and still answers true.
  LogCapture log(kLogger);
  const bool stopped_again = co_await manager->stop();
  EXPECT_TRUE(stopped_again);
  EXPECT_EQ(log.count("Daemon already stopped"), 1);
}

TEST_F(DaemonManagerTest, StartServesAndStopTearsDown) {
  aio::Loop loop;
  auto manager = make_manager();
  loop.run_until_complete(start_status_stop(manager.get()));
  // The lock file outlives the stop; what is given up is the lock on it.
  EXPECT_TRUE(fs::exists(fs::path(manager->lock_path)));
}

// The lock, the state and the logs are the user's alone whatever the umask, even one that lets anyone
// read and write: the directories made for them 0700, the files 0600, a lock file an older release left
// readable by others included.
TEST_F(DaemonManagerTest, LockStateAndLogsAreTheUsersAloneWhateverTheUmask) {
  // Has to be in force before the manager is made, since its constructor already creates the state
  // directory.
  const test_support::ScopedUmask umask(0);
  aio::Loop loop;
  auto manager = make_manager();
  const fs::path lock = fs::path(manager->lock_path);
  std::ofstream(lock) << "";
  // Set explicitly, because with a umask of 0 the file was just created as 0666.
  fs::permissions(lock, fs::perms(0644));
  loop.run_until_complete(start_status_stop(manager.get()));

  journalkit::Logger& root = journalkit::root_logger();
  // _setup_file_logging() changes the root logger of the whole process. Its handlers and level are
  // saved here and put back below, so that later tests do not log into this test's directory.
  const auto saved_handlers = root.handlers();
  const journalkit::Level saved_level = root.level();
  manager->_setup_file_logging();
  root.clear_handlers();
  if (saved_handlers)
    for (const auto& handler : *saved_handlers) root.add_handler(handler);
  root.set_level(saved_level);

  const fs::path log_dir = journalkit::get_log_dir();
  // The list climbs from the log directory through two parents, so a directory created along the
  // way with a wider mode is noticed as well.
  for (const fs::path& directory : {manager->state_dir, manager->state_dir.parent_path(), log_dir,
                                    log_dir.parent_path(), log_dir.parent_path().parent_path()}) {
    EXPECT_EQ(test_support::mode_of(directory.c_str()), 0700) << directory;
  }
  for (const fs::path& file :
       {lock, manager->state_dir / "daemon.json", log_dir / "daemon.log", log_dir / "daemon-fault.log"}) {
    EXPECT_EQ(test_support::mode_of(file.c_str()), 0600) << file;
  }
}

awaitable<void> wait_without_start(DaemonManager* manager) {
  // If this waited, run_until_complete() would not return: a regression shows as a hanging test
  // and not as a failed check.
  co_await manager->wait_for_shutdown();
}

TEST_F(DaemonManagerTest, WaitForShutdownReturnsAtOnceBeforeStart) {
  aio::Loop loop;
  auto manager = make_manager();
  loop.run_until_complete(wait_without_start(manager.get()));
  SUCCEED();
}

awaitable<void> second_process_is_refused(DaemonManager* manager, fs::path home) {
  co_await manager->start();
  // A real second daemon process over the same state directory.
  utils::process::RunOptions options;
  options.timeout = 60s;
  // run() is not awaited, so this loop serves nothing while the child runs. The refusal therefore
  // has to come from the lock and cannot depend on an answer over the control socket.
  const auto result = utils::process::run({HM_BINARY_PATH, "daemon", "start", "--foreground"}, options);
  // A refused start still exits with 0; the reason is on standard error.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.err.find("Daemon singleton lock is held by a running daemon"), std::string::npos)
      << result.err;
  // The refused process must leave the record alone, so the pid is still that of the first daemon.
  const DaemonState state = manager->load_state();
  EXPECT_EQ(state.pid, ::getpid());
  const bool running = co_await is_daemon_running(2.0);
  EXPECT_TRUE(running);
  co_await manager->stop();
  (void)home;
}

TEST_F(DaemonManagerTest, SecondDaemonProcessIsRefusedBySingletonLock) {
  aio::Loop loop;
  auto manager = make_manager();
  loop.run_until_complete(second_process_is_refused(manager.get(), user_.dir()));
}

// The lock and the control socket are named after the same identity, the uid and the state
// directory: a manager made under another USER name of the same account agrees on both, and its start
// is refused by the lock while the first one runs.
awaitable<void> another_user_name_is_refused(DaemonManager* first, DaemonManager* second) {
  co_await first->start();
  // Carried out of the handler in a variable, since co_await is not allowed inside a catch block
  // and the checks below need it.
  bool refused = false;
  try {
    co_await second->start();
  } catch (const DaemonAlreadyRunningError& error) {
    refused = std::string(error.what()) == "Daemon singleton lock is held by a running daemon";
  }
  EXPECT_TRUE(refused);
  // The losing manager shares the state file with the first, and must not have written its own
  // record or disturbed the socket.
  EXPECT_EQ(first->load_state().pid, ::getpid());
  const bool running = co_await is_daemon_running(2.0);
  EXPECT_TRUE(running);
  co_await first->stop();
}

TEST_F(DaemonManagerTest, AnotherUserNameOfTheSameAccountMeetsTheSameLockAndSocket) {
  aio::Loop loop;
  auto first = make_manager();
  std::unique_ptr<DaemonManager> second;
  {
    // The other name is in force only while the second manager is made. The starts further down
    // run under the original name, so any difference between the two would have to come from
    // construction.
    const test_support::ScopedEnv user("USER", std::optional<std::string>(user_.name() + "-other"));
    second = make_manager();
  }
  EXPECT_EQ(second->lock_path, first->lock_path);
  EXPECT_EQ(second->socket_path, first->socket_path);
  // Both files share a directory, so whoever finds one at the expected place finds the other.
  EXPECT_EQ(fs::path(first->lock_path).parent_path(), fs::path(first->socket_path).parent_path());
  loop.run_until_complete(another_user_name_is_refused(first.get(), second.get()));
}

// A socket file whose server has gone: bound, then closed without removing the file.
void make_stale_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the address was zeroed, so the path stays
  // terminated. A longer path would be cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(fd);
  // Checked after the descriptor is closed, so a failure does not leak it. ASSERT leaves just this
  // helper, and the calling coroutine carries on.
  ASSERT_EQ(bound, 0) << path;
}

// The inode tells an untouched socket file from one that was removed and bound again under the
// same name. lstat() looks at the entry itself instead of following a link, and a missing file
// gives no value.
std::optional<ino_t> inode_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status.st_ino;
}

// Runs one start over a control socket that already exists. With `live` a server answers on it and
// the start must be refused; otherwise the file is a leftover and the start must replace it.
awaitable<void> stale_record_over(DaemonManager* manager, bool live) {
  std::optional<transport::SocketTransport> other;
  if (live) {
    // A daemon of another configuration home, serving the same control socket.
    other.emplace(manager->socket_path);
    transport::ClientHandler quiet = [](std::shared_ptr<aio::StreamReader>,
                                        std::shared_ptr<aio::StreamWriter>) -> awaitable<void> { co_return; };
    co_await other->start_server(std::move(quiet), true);
  } else {
    make_stale_socket(manager->socket_path);
  }
  // Taken before the start, for the comparison in the live case.
  const std::optional<ino_t> before = inode_of(manager->socket_path);
  // The removal is logged by the transport and not by the manager, hence another logger name than
  // kLogger, and the info level.
  LogCapture log("halvet_mordane.transport.socket", journalkit::Level::info);
  // Stays empty when the start succeeds, so the same variable serves both outcomes.
  std::optional<std::string> refusal;
  try {
    co_await manager->start();
  } catch (const DaemonAlreadyRunningError& error) {
    refusal = error.what();
  }
  if (live) {
    EXPECT_EQ(refusal, manager->socket_path + " already served");
    EXPECT_EQ(inode_of(manager->socket_path), before);
    EXPECT_EQ(log.count("Removed stale socket: " + manager->socket_path), 0);
    // The refused start must not have harmed the other server: it is still serving, and a new
    // connection to its path works.
    EXPECT_TRUE(other->is_serving());
    const bool answers = co_await transport::is_socket_available(manager->socket_path);
    EXPECT_TRUE(answers);
    co_await other->stop_server();
  } else {
    EXPECT_EQ(refusal, std::nullopt);
    EXPECT_EQ(log.count("Removed stale socket: " + manager->socket_path), 1);
    const bool running = co_await is_daemon_running(2.0);
    EXPECT_TRUE(running);
    co_await manager->stop();
  }
}

// A record that says "running" speaks for its own configuration home only: the control socket is
// removed when nothing listens on it (its daemon died), and kept, with the start refused, when a
// daemon of another configuration home serves it.
TEST_F(DaemonManagerTest, AStaleRecordRemovesOnlyAControlSocketThatNothingServes) {
  // Each case gets its own loop and manager, and the record is saved before the start, so the
  // manager finds it as a previous daemon would have left it.
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "a live socket" : "a dead daemon's socket");
    aio::Loop loop;
    auto manager = make_manager();
    DaemonState record;
    record.status = "running";
    // Far above 4194304, the highest pid limit on Linux, so no live process can match the record.
    record.pid = 999'999'999;
    manager->save_state(record);
    loop.run_until_complete(stale_record_over(manager.get(), live));
  }
}

awaitable<void> stop_after_failed_save(DaemonManager* manager, DaemonManager* next) {
  co_await manager->start();
  // The unreadable record loads as the default, whose status is "stopped". A stop() that trusted
  // the file would take the daemon for stopped already and leave the socket and the lock behind.
  EXPECT_EQ(manager->load_state().status, "stopped");  // the file could not be written
  const bool stopped = co_await manager->stop();
  EXPECT_TRUE(stopped);
  const bool running = co_await is_daemon_running(1.0);
  EXPECT_FALSE(running);
  // The lock is free again: a new daemon starts.
  const bool restarted = co_await next->start();
  EXPECT_TRUE(restarted);
  co_await next->stop();
}

TEST_F(DaemonManagerTest, StopTearsDownEvenWhenStartCouldNotSaveTheState) {
  aio::Loop loop;
  auto manager = make_manager();
  // A non-empty directory at the file's path makes the save fail. It blocks the second manager in
  // the same way, as both use one state directory.
  fs::create_directories(manager->state_file / "blocked");
  auto next = make_manager();
  loop.run_until_complete(stop_after_failed_save(manager.get(), next.get()));
}

awaitable<void> failing_operation(int* runs) {
  ++*runs;
  throw std::runtime_error("boom");
  // Not reached, but it makes this function a coroutine. Without it the exception would leave the
  // call itself instead of the await.
  co_return;
}

awaitable<void> supervise(DaemonManager* manager, int* runs) {
  // A factory and not an awaitable, because an awaitable can be awaited once and each restart
  // needs a new one.
  std::function<awaitable<void>()> factory = [runs] { return failing_operation(runs); };
  // Returns normally when it gives up; an exception escaping here would surface from
  // run_until_complete() and fail the test.
  co_await manager->_run_with_restart(std::move(factory), "probe");
}

TEST_F(DaemonManagerTest, SupervisorGivesUpAfterThreeRestarts) {
  aio::Loop loop;
  auto manager = make_manager();
  LogCapture log(kLogger);
  int runs = 0;
  loop.run_until_complete(supervise(manager.get(), &runs));
  // The first run plus three restarts.
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(log.count("Task probe failed, restarting (attempt 3/3)"), 1);
  EXPECT_EQ(log.count("Task probe failed after 3 restarts, giving up"), 1);
}

// ---------------------------------------------------------------------------------------------
// Dispatch

awaitable<void> dispatch_errors(DaemonManager* manager) {
  co_await manager->start();
  // One connection carries the notification and all the requests, so the replies arrive in the
  // order of the requests.
  transport::SocketTransport client(manager->socket_path);
  const aio::StreamPair streams = co_await client.connect(5.0);
  const auto& [reader, writer] = streams;
  // A notification gets no reply; the next request is answered with its own id.
  const Json notification = {{"jsonrpc", "2.0"}, {"method", "nope"}};
  co_await transport::write_message(writer, notification);
  // Matched by index with `expected` below. The id 0 has to come back as 0 and not be taken for a
  // missing one, and `Ping` shows that method names are case-sensitive.
  const Json cases = Json::array({
      Json{{"jsonrpc", "2.0"}, {"id", "a"}, {"method", "nope"}},
      Json{{"jsonrpc", "2.0"}, {"id", 0}},
      Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "Ping"}},
      Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "worker.start"}},
      Json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", "worker.start"}, {"params", Json{{"repo_path", 5}}}},
      Json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "worker.status"}, {"params", Json{{"repo_path", ""}}}},
  });
  // The codes are those of JSON-RPC: -32601 unknown method, -32602 invalid parameters, -32603
  // internal error. A missing method is reported under the name `None`. An empty repo_path counts
  // as missing, whereas a number in its place ends as an internal error.
  const Json expected = Json::array({
      Json{{"id", "a"}, {"code", -32601}, {"message", "Method not found: nope"}},
      Json{{"id", 0}, {"code", -32601}, {"message", "Method not found: None"}},
      Json{{"id", 2}, {"code", -32601}, {"message", "Method not found: Ping"}},
      Json{{"id", 3}, {"code", -32602}, {"message", "repo_path is required"}},
      Json{{"id", 4}, {"code", -32603}, {"message", "Internal server error"}},
      Json{{"id", 5}, {"code", -32602}, {"message", "repo_path is required"}},
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    co_await transport::write_message(writer, cases[i]);
    const std::optional<Json> reply = co_await transport::read_message(reader, 10.0);
    EXPECT_TRUE(reply.has_value());
    // Ends the loop instead of dereferencing an empty optional; the failed check above has already
    // been recorded.
    if (!reply) break;
    // Had the notification been answered, that reply would be read first and the ids would no
    // longer match from the first case on.
    EXPECT_EQ((*reply)["id"], expected[i]["id"]);
    EXPECT_EQ((*reply)["error"], (Json{{"code", expected[i]["code"]}, {"message", expected[i]["message"]}}))
        << cases[i];
  }
  co_await client.close();
  co_await manager->stop();
}

TEST_F(DaemonManagerTest, DispatchAnswersErrorsWithTheirCodes) {
  aio::Loop loop;
  auto manager = make_manager();
  loop.run_until_complete(dispatch_errors(manager.get()));
}

// ---------------------------------------------------------------------------------------------
// Worker requests

awaitable<Json> error_of(std::string method, Json params) {
  const Json reply = co_await call(std::move(method), std::move(params));
  // Yields null when the reply carries no error, so an unexpected success shows up as a failed
  // comparison and not as an exception.
  co_return reply.value("error", Json(nullptr));
}

awaitable<void> worker_requests(DaemonManager* manager, fs::path repo, fs::path other) {
  co_await manager->start();
  const Json start_params = repo_params(repo);
  const Json started = co_await call("worker.start", start_params);
  // Computed from the repository alone, so the path in the reply is checked against an independent
  // value.
  const std::string socket = transport::get_socket_path(repo);
  EXPECT_EQ(started["result"], (Json{{"status", "started"}, {"socket_path", socket}}));
  const bool serving = co_await transport::is_socket_available(socket, 2.0);
  EXPECT_TRUE(serving);
  // Reads the file again, which shows that the worker was recorded on disk and not just in the
  // manager's table.
  EXPECT_EQ(manager->load_state().workers()[repo.string()]["socket_path"], socket);

  // The same directory by another spelling is the same worker.
  const Json dotted = Json{{"repo_path", (repo / ".." / repo.filename()).string()}};
  const Json again = co_await call("worker.start", dotted);
  EXPECT_EQ(again["result"], (Json{{"status", "already_running"}, {"socket_path", socket}}));

  const Json status = co_await call("worker.status", start_params);
  EXPECT_EQ(status["result"]["status"], "running");
  EXPECT_EQ(status["result"]["socket_path"], socket);
  const Json list = co_await call("worker.list", nullptr);
  EXPECT_EQ(list["result"]["workers"].size(), 1u);
  EXPECT_EQ(list["result"]["workers"][0]["repo_path"], repo.string());

  const Json other_params = repo_params(other);
  const Json absent = co_await call("worker.status", other_params);
  EXPECT_EQ(absent["result"], (Json{{"status", "not_running"}}));
  // The delay is malformed on purpose. For a repository without a worker the answer is
  // "not_running", so the table is looked up before the delay is parsed.
  const Json absent_restart_params = {{"repo_path", other.string()}, {"delay_s", "not a number"}};
  const Json absent_restart = co_await call("worker.restart", absent_restart_params);
  EXPECT_EQ(absent_restart["result"], (Json{{"status", "not_running"}}));

  const Json stopped = co_await call("worker.stop", start_params);
  EXPECT_EQ(stopped["result"], (Json{{"status", "stopped"}}));
  const bool gone = co_await transport::is_socket_available(socket, 1.0);
  EXPECT_FALSE(gone);
  EXPECT_FALSE(manager->load_state().workers().contains(repo.string()));
  // Stopping a worker that is not there is an ordinary answer with its own status, not an error.
  const Json stopped_again = co_await call("worker.stop", start_params);
  EXPECT_EQ(stopped_again["result"], (Json{{"status", "not_running"}}));
  co_await manager->stop();
}

TEST_F(DaemonManagerTest, WorkerStartStatusListStop) {
  aio::Loop loop;
  auto manager = make_manager();
  loop.run_until_complete(worker_requests(manager.get(), make_repo("repo"), make_repo("other")));
}

awaitable<void> path_refusals(DaemonManager* manager, fs::path base) {
  co_await manager->start();
  struct Case {
    std::string method;
    std::string path;
    std::string message;
  };
  // worker.start names the precise reason, while status, stop and restart answer with one general
  // message. `~` is not expanded, so `~/repo` does not exist. In `link/sub` the link is a middle
  // component, and the path is refused all the same.
  const std::vector<Case> cases = {
      {"worker.start", (base / "plain").string(),
       "Path is not a git repository: " + (base / "plain").string()},
      {"worker.start", (base / "missing").string(), "Path does not exist or is not accessible"},
      {"worker.start", "~/repo", "Path does not exist or is not accessible"},
      {"worker.start", (base / "file").string(), "Path is not a directory: " + (base / "file").string()},
      {"worker.start", (base / "link").string(),
       "Path contains a symbolic link: " + (base / "link").string()},
      {"worker.status", (base / "link").string(), "Invalid repository path"},
      {"worker.stop", (base / "link" / "sub").string(), "Invalid repository path"},
      {"worker.restart", (base / "link").string(), "Invalid repository path"},
  };
  for (const Case& c : cases) {
    const Json params = {{"repo_path", c.path}};
    const Json error = co_await error_of(c.method, params);
    EXPECT_EQ(error, (Json{{"code", -32602}, {"message", c.message}})) << c.method << " " << c.path;
  }
  EXPECT_TRUE(manager->_workers.empty());
  co_await manager->stop();
}

TEST_F(DaemonManagerTest, RepositoryPathsAreCheckedBeforeAnyWorkerStarts) {
  aio::Loop loop;
  // Made canonical so that the link planted below is the one symbolic link in any of the paths;
  // another one further up would change the expected messages.
  const fs::path base = fs::canonical(user_.dir());
  fs::create_directories(base / "plain");
  std::ofstream(base / "file") << "x";
  const fs::path repo = make_repo("real");
  // Points to a real repository, so the refusal is due to the link and not to what lies behind it.
  fs::create_directory_symlink(repo, base / "link");
  auto manager = make_manager();
  loop.run_until_complete(path_refusals(manager.get(), base));
  // The factory was not called, so no worker was even constructed for a refused path.
  EXPECT_EQ(*made_, 0);
}

TEST(RestartDelayTest, DelaysAreParsedBoundedAndRefusedWhenNotFinite) {
  struct Case {
    Json params;
    double expected;
  };
  // A missing delay means 0.5 seconds. Numbers given as text are accepted, with spaces around them
  // too, and the result is held between 0 and 60: -3 becomes 0 and 1e9 becomes 60.
  for (const Case& c :
       {Case{Json::object(), 0.5}, Case{Json{{"delay_s", "2"}}, 2.0}, Case{Json{{"delay_s", -3}}, 0.0},
        Case{Json{{"delay_s", 1e9}}, 60.0}, Case{Json{{"delay_s", " 1.5 "}}, 1.5}}) {
    EXPECT_EQ(parse_restart_delay(c.params), c.expected) << c.params;
  }
  // `1e999` overflows a double. It is refused along with infinity, not cut down to 60 as a large
  // finite value is.
  for (const Json& bad : {Json{{"delay_s", "inf"}}, Json{{"delay_s", "nan"}}, Json{{"delay_s", "abc"}},
                          Json{{"delay_s", "1e999"}}}) {
    EXPECT_THROW(parse_restart_delay(bad), std::invalid_argument) << bad;
  }
  // An explicit null differs from a missing key: it does not fall back to the default, and it
  // fails with a type error and not as a bad value.
  EXPECT_THROW(parse_restart_delay(Json{{"delay_s", nullptr}}), utils::TypeError);
}

awaitable<void> non_finite_delay_is_refused(DaemonManager* manager, fs::path repo) {
  co_await manager->start();
  const Json start_params = repo_params(repo);
  // The worker has to be running, since without one the restart would answer "not_running" before
  // looking at the delay.
  co_await call("worker.start", start_params);
  const Json params = {{"repo_path", repo.string()}, {"delay_s", "Infinity"}};
  const Json error = co_await error_of("worker.restart", params);
  EXPECT_EQ(error["code"], -32602);
  // The refusal comes before anything is scheduled, so the running worker is left as it is.
  EXPECT_TRUE(manager->_restart_tasks.empty());
  co_await manager->stop();
}

TEST_F(DaemonManagerTest, NonFiniteRestartDelayIsRefused) {
  aio::Loop loop;
  auto manager = make_manager();
  loop.run_until_complete(non_finite_delay_is_refused(manager.get(), make_repo("repo")));
}

awaitable<void> wait_for_restarts(DaemonManager* manager) {
  // The sleep hands control to the loop, on which the deferred restart runs. The bound is 100000
  // rounds of at least 1 ms, about 100 seconds; on reaching it the function returns quietly, and
  // the checks after the call have to notice.
  for (int i = 0; i < 100000 && !manager->_restart_tasks.empty(); ++i) co_await aio::sleep(1ms);
}

awaitable<void> deferred_restarts(DaemonManager* manager, fs::path repo, Behaviour* behaviour) {
  co_await manager->start();
  const Json start_params = repo_params(repo);
  co_await call("worker.start", start_params);
  const Json restart_params = {{"repo_path", repo.string()}, {"delay_s", 0}};
  const Json scheduled = co_await call("worker.restart", restart_params);
  // The reply is sent when the restart is scheduled, not when it is done, so the counters may be
  // read only after the wait.
  EXPECT_EQ(scheduled["result"], (Json{{"status", "restart_scheduled"}, {"repo_path", repo.string()}}));
  co_await wait_for_restarts(manager);
  // One start from the request and one from the restart, with a single stop between them.
  EXPECT_EQ(behaviour->starts, 2);
  EXPECT_EQ(behaviour->stops, 1);
  const bool serving = co_await transport::is_socket_available(transport::get_socket_path(repo), 2.0);
  EXPECT_TRUE(serving);

  // A restart whose new start fails leaves no entry behind that would claim a dead socket.
  behaviour->fail_start = true;
  co_await call("worker.restart", restart_params);
  co_await wait_for_restarts(manager);
  const Json status = co_await call("worker.status", start_params);
  EXPECT_EQ(status["result"], (Json{{"status", "not_running"}}));
  behaviour->fail_start = false;
  // The failed restart must not block the repository: a new request starts a worker as if there
  // had been none.
  const Json again = co_await call("worker.start", start_params);
  EXPECT_EQ(again["result"]["status"], "started");
  co_await manager->stop();
}

TEST_F(DaemonManagerTest, DeferredRestartReplacesTheWorkerOrForgetsItWhenItCannotStart) {
  aio::Loop loop;
  auto manager = make_manager();
  LogCapture log(kLogger);
  loop.run_until_complete(deferred_restarts(manager.get(), make_repo("repo"), behaviour_.get()));
  // Of the two restarts only the second fails. Calling make_repo() again finds the existing
  // directory and returns the same path.
  EXPECT_EQ(log.count("Deferred worker restart failed for " + make_repo("repo").string()), 1);
}

awaitable<void> hung_workers(DaemonManager* manager, fs::path repo, Behaviour* behaviour) {
  co_await manager->start();
  const Json params = repo_params(repo);
  behaviour->hang_start = true;
  const Json error = co_await error_of("worker.start", params);
  // The time limit on a hung start reaches the client as a plain internal error, and no table
  // entry is left for the worker.
  EXPECT_EQ(error, (Json{{"code", -32603}, {"message", "Internal server error"}}));
  EXPECT_TRUE(manager->_workers.empty());
  const Json list = co_await call("worker.list", nullptr);  // the table lock is free again
  EXPECT_EQ(list["result"]["workers"], Json::array());

  behaviour->hang_start = false;
  co_await call("worker.start", params);
  // Set after the worker has started; it takes effect because the worker shares this Behaviour.
  behaviour->hang_stop = true;
  const Json stopped = co_await call("worker.stop", params);
  // The client is told "stopped" although the worker's stop ran into its time limit. The entry is
  // dropped either way, and the log is where the timeout shows.
  EXPECT_EQ(stopped["result"], (Json{{"status", "stopped"}}));
  EXPECT_TRUE(manager->_workers.empty());
  behaviour->hang_stop = false;
  co_await manager->stop();
}

TEST_F(DaemonManagerTest, HungWorkerStartAndStopAreBounded) {
  aio::Loop loop;
  auto manager = make_manager();
  // Replaces the two seconds from make_manager(). The stop limit also appears in the expected
  // message, where 100 ms reads as 0.1s.
  manager->worker_start_timeout = 100ms;
  manager->worker_stop_timeout = 100ms;
  LogCapture log(kLogger);
  const fs::path repo = make_repo("repo");
  loop.run_until_complete(hung_workers(manager.get(), repo, behaviour_.get()));
  EXPECT_EQ(log.count("Error stopping worker " + repo.string() + ": stop timed out after 0.1s"), 1);
}

// ---------------------------------------------------------------------------------------------
// Upkeep

struct FakeClock {
  // Time moves only through advance(), so idle times come out exact to the second and the tests
  // need no real waiting.
  timefmt::DateTime now = timefmt::fromisoformat("2026-03-01T10:00:00");
  void advance(int seconds) {
    now = timefmt::from_micros(timefmt::to_micros(now) + std::chrono::seconds(seconds));
  }
};

awaitable<void> start_repos(DaemonManager* manager, std::vector<fs::path> repos) {
  // The workers are started one after the other in the order of the list, without moving a fake
  // clock between them.
  co_await manager->start();
  for (const fs::path& repo : repos) {
    const Json params = repo_params(repo);
    co_await call("worker.start", params);
  }
}

awaitable<void> start_one(fs::path repo) {
  const Json params = repo_params(repo);
  const Json reply = co_await call("worker.start", params);
  EXPECT_EQ(reply["result"]["status"], "started") << reply;
}

awaitable<void> idle_pass(DaemonManager* manager) {
  co_await manager->_cleanup_idle_workers();
}

awaitable<void> stop_manager(DaemonManager* manager) {
  co_await manager->stop();
}

// Returns the keys in the table's own order, and the comparisons depend on that order as well as
// on the content.
std::vector<std::string> table_keys(const DaemonManager& manager) {
  std::vector<std::string> keys;
  for (const auto& [key, handle] : manager._workers) keys.push_back(key);
  return keys;
}

TEST_F(DaemonManagerTest, IdleCleanupUsesTheWorkersOwnActivity) {
  aio::Loop loop;
  auto manager = make_manager();
  auto clock = std::make_shared<FakeClock>();
  // The manager reads the time through a shared pointer, so each later advance() is seen by it at
  // once.
  manager->clock = [clock] { return clock->now; };
  const fs::path busy = make_repo("busy");
  const fs::path quiet = make_repo("quiet");
  loop.run_until_complete(start_repos(manager.get(), {busy, quiet}));
  auto busy_behaviour = std::make_shared<Behaviour>();
  // The busy worker reports a recent frame; the quiet one reports nothing.
  for (auto& [key, handle] : manager->_workers) {
    // The factory's fakes share one Behaviour, so activity set there would count for both workers.
    // This one gets its own. It has not been started, and so its stop finds no transport to close.
    if (key == busy.string()) handle->worker = std::make_shared<FakeWorker>(busy, busy_behaviour);
  }
  // Exactly one hour idle, which is still allowed: a worker has to be over the limit to be
  // stopped.
  clock->advance(3600);
  loop.run_until_complete(idle_pass(manager.get()));
  EXPECT_EQ(table_keys(*manager),
            (std::vector<std::string>{busy.string(), quiet.string()}));  // exactly the limit
  clock->advance(1);
  // The busy worker was started 3601 seconds ago as well. Its own report is what saves it in the
  // pass below.
  busy_behaviour->activity = timefmt::isoformat(clock->now);
  LogCapture log(kLogger);
  loop.run_until_complete(idle_pass(manager.get()));
  EXPECT_EQ(table_keys(*manager), (std::vector<std::string>{busy.string()}));
  // 3600 + 1 seconds, counted from the start, as the quiet worker reported no activity.
  EXPECT_EQ(log.count("Stopping idle worker: " + quiet.string() + " (idle 3601s)"), 1);
  EXPECT_FALSE(manager->load_state().workers().contains(quiet.string()));
  loop.run_until_complete(stop_manager(manager.get()));
}

// `config set daemon.idle_worker_timeout_s` saves the key in the repository's file, so the daemon
// reads it there, at each clean-up: a change counts from the next one on, without a restart.
TEST_F(DaemonManagerTest, ARepositorysOwnIdleTimeoutCountsFromTheNextCleanUp) {
  aio::Loop loop;
  auto manager = make_manager();
  auto clock = std::make_shared<FakeClock>();
  manager->clock = [clock] { return clock->now; };
  const fs::path brief = make_repo("brief");
  const fs::path plain = make_repo("plain");
  loop.run_until_complete(start_repos(manager.get(), {brief, plain}));
  // Two minutes is over the 60 seconds saved further down but far below the default hour, so this
  // first pass stops neither worker.
  clock->advance(120);
  loop.run_until_complete(idle_pass(manager.get()));
  EXPECT_EQ(table_keys(*manager), (std::vector<std::string>{brief.string(), plain.string()}));

  // A value of the wrong kind leaves the daemon's hour in force, and the clean-up goes on.
  test_support::write_file(config::get_default_config_path(brief),
                           "daemon:\n  idle_worker_timeout_s: [60]\n");
  loop.run_until_complete(idle_pass(manager.get()));
  EXPECT_EQ(table_keys(*manager), (std::vector<std::string>{brief.string(), plain.string()}));

  // Saved while both workers run; the other repository keeps the daemon's hour.
  test_support::write_file(config::get_default_config_path(brief), "daemon:\n  idle_worker_timeout_s: 60\n");
  // The clock has not moved since the previous pass. The new limit alone makes the difference: 120
  // seconds is over 60 for one repository and under 3600 for the other.
  loop.run_until_complete(idle_pass(manager.get()));
  EXPECT_EQ(table_keys(*manager), (std::vector<std::string>{plain.string()}));
  loop.run_until_complete(stop_manager(manager.get()));
}

TEST_F(DaemonManagerTest, FullTableEvictsTheLeastRecentlyActiveWorker) {
  config::DaemonConfig config;
  // Two places, so the workers for `a` and `b` fill the table and each further start needs one of
  // them freed.
  config.set("max_workers", 2);
  aio::Loop loop;
  auto manager = make_manager(config);
  auto clock = std::make_shared<FakeClock>();
  manager->clock = [clock] { return clock->now; };
  const fs::path a = make_repo("a"), b = make_repo("b"), c = make_repo("c"), d = make_repo("d");
  loop.run_until_complete(start_repos(manager.get(), {a, b}));
  clock->advance(10);
  // Neither is idle: the earlier one goes.
  auto third = [&](const fs::path& repo) { loop.run_until_complete(start_one(repo)); };
  // The clock stood still between the starts of `a` and `b`, so their start times do not tell them
  // apart; `a`, which was started first, is the one expected to go.
  third(c);
  EXPECT_EQ(table_keys(*manager), (std::vector<std::string>{b.string(), c.string()}));
  // One idle worker: the idle pass frees the place and nothing is evicted.
  clock->advance(4000);
  // `b` is marked active through its handle, since the fakes report no activity here. That leaves
  // `c` idle for 4000 seconds, over the hour, so `c` is the one to go although `b` has been in the
  // table longer.
  for (auto& [key, handle] : manager->_workers)
    if (key == b.string()) handle->last_activity = timefmt::isoformat(clock->now);
  third(d);
  EXPECT_EQ(table_keys(*manager), (std::vector<std::string>{b.string(), d.string()}));
  loop.run_until_complete(stop_manager(manager.get()));
}

awaitable<void> kill_socket(DaemonManager* manager, std::string key) {
  // The cast holds because the fixture's factory makes nothing but FakeWorkers. The key must be in
  // the table, as _find_worker() returns null otherwise. The local pointer keeps the worker alive
  // across the await.
  auto fake = std::static_pointer_cast<FakeWorker>(manager->_find_worker(key)->worker);
  co_await fake->drop_socket();
}

awaitable<void> health_cycle(DaemonManager* manager) {
  co_await manager->_health_check_cycle();
}

TEST_F(DaemonManagerTest, HealthCheckRestartsAWorkerWhoseSocketDied) {
  aio::Loop loop;
  auto manager = make_manager();
  const fs::path repo = make_repo("repo");
  const std::string key = repo.string();
  loop.run_until_complete(start_repos(manager.get(), {repo}));
  // A pass over a healthy worker must not count as a restart.
  loop.run_until_complete(health_cycle(manager.get()));
  EXPECT_EQ(manager->_find_worker(key)->restart_count, 0);
  loop.run_until_complete(kill_socket(manager.get(), key));
  LogCapture log(kLogger);
  loop.run_until_complete(health_cycle(manager.get()));
  EXPECT_EQ(log.count("Restarting worker " + key + " (attempt 1/3)"), 1);
  // The restart builds a new worker through the factory and does not start the old one again.
  EXPECT_EQ(*made_, 2);
  EXPECT_EQ(manager->_find_worker(key)->restart_count, 1);
  const bool serving = run_on(loop, transport::is_socket_available(transport::get_socket_path(repo), 2.0));
  EXPECT_TRUE(serving);
  // A pass that finds the socket answering sets the count back to 0, so the limit applies to
  // restarts in a row and not to the worker's whole life.
  loop.run_until_complete(health_cycle(manager.get()));
  EXPECT_EQ(manager->_find_worker(key)->restart_count, 0);

  // A restart that cannot start forgets the worker at once.
  loop.run_until_complete(kill_socket(manager.get(), key));
  behaviour_->fail_start = true;
  // One failed start is enough: the worker is removed at once, without using up the remaining
  // attempts.
  loop.run_until_complete(health_cycle(manager.get()));
  EXPECT_EQ(log.count("Failed to restart worker " + key + ": start refused"), 1);
  EXPECT_EQ(manager->_find_worker(key), nullptr);
  EXPECT_FALSE(manager->load_state().workers().contains(key));
  loop.run_until_complete(stop_manager(manager.get()));
}

TEST_F(DaemonManagerTest, HealthCheckRemovesAWorkerAfterThreeRestarts) {
  aio::Loop loop;
  auto manager = make_manager();
  const fs::path repo = make_repo("repo");
  const std::string key = repo.string();
  behaviour_->serve = false;  // starts, but never answers
  loop.run_until_complete(start_repos(manager.get(), {repo}));
  LogCapture log(kLogger);
  // No pass finds a socket that answers, so the count is not reset. The first three passes restart
  // the worker, and the fourth exceeds the limit and removes it.
  for (int i = 0; i < 4; ++i) loop.run_until_complete(health_cycle(manager.get()));
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_EQ(log.count("Restarting worker " + key + " (attempt " + std::to_string(attempt) + "/3)"), 1);
  EXPECT_EQ(log.count("Worker " + key + " exceeded restart limit (3), removing"), 1);
  EXPECT_TRUE(manager->_workers.empty());
  EXPECT_FALSE(manager->load_state().workers().contains(key));
  loop.run_until_complete(stop_manager(manager.get()));
}

// ---------------------------------------------------------------------------------------------
// Probes

// --- the control socket's own upkeep and the daemon's log files

awaitable<void> drop_control_listener(DaemonManager* manager) {
  // Closes the listener behind the manager's back, so that the next health cycle has to discover
  // it.
  co_await manager->_transport->stop_server();
}

awaitable<void> control_rebind(DaemonManager* manager, int* runs_until_shutdown) {
  co_await manager->start();
  co_await drop_control_listener(manager);
  const bool gone = co_await is_daemon_running(1.0);
  EXPECT_FALSE(gone);
  // One cycle has to both notice the dead listener and bind it again, since the request on the
  // next line goes to the control socket.
  co_await manager->_health_check_cycle();
  const Json ping = co_await call("ping", nullptr);
  EXPECT_EQ(ping["result"], (Json{{"pong", true}}));

  // The path is taken by something that is not a socket, which is never removed: after three
  // failed rebinds in a row the daemon stops, so that a fresh one can take over.
  co_await drop_control_listener(manager);
  std::ofstream(manager->socket_path) << "not a socket";
  // The break skips the increment, so the counter holds the number of cycles before the one that
  // asked for the shutdown. Five is the upper bound in case that does not happen.
  for (*runs_until_shutdown = 0; *runs_until_shutdown < 5; ++*runs_until_shutdown) {
    co_await manager->_health_check_cycle();
    if (manager->_shutdown_event->is_set()) break;
  }
  // Since the daemon does not remove a file that is not a socket, the test clears its own away.
  fs::remove(manager->socket_path);
  co_await manager->stop();
}

TEST_F(DaemonManagerTest, DeadControlListenerIsReboundOrTheDaemonStepsDown) {
  aio::Loop loop;
  auto manager = make_manager();
  LogCapture log(kLogger);
  int runs = 0;
  loop.run_until_complete(control_rebind(manager.get(), &runs));
  EXPECT_EQ(log.count("Control socket rebound successfully"), 1);
  // One attempt that succeeds and three that fail. The failures are numbered up to 3/3, so the
  // successful rebind does not count toward the limit.
  EXPECT_EQ(log.count("Control socket listener died; attempting rebind"), 4);
  EXPECT_EQ(log.count("Control socket rebind failed (3/3)"), 1);
  EXPECT_EQ(runs, 2);  // the third failed cycle asked for the shutdown
}

TEST_F(DaemonManagerTest, FileLoggingFollowsTheUsersServiceSettings) {
  // Written before the logging is set up, which is when the level and the retention are read.
  test_support::write_file(config::get_global_config_path(),
                           "service:\n  log_level: debug\n  log_retention_days: 3\n");
  const fs::path log_dir = journalkit::get_log_dir();
  fs::create_directories(log_dir);
  std::ofstream(log_dir / "old.log") << "old\n";
  std::ofstream(log_dir / "recent.log") << "recent\n";
  // Ten days old against a retention of three; `recent.log` keeps its fresh time and has to
  // survive.
  fs::last_write_time(log_dir / "old.log", fs::file_time_type::clock::now() - std::chrono::hours(24 * 10));

  journalkit::Logger& root = journalkit::root_logger();
  // Saved and restored around the setup, as the root logger belongs to the whole process.
  const auto saved_handlers = root.handlers();
  const journalkit::Level saved_level = root.level();
  auto manager = make_manager();
  manager->_setup_file_logging();
  // Reaches the file only if the `debug` level from the settings was applied.
  journalkit::get_logger(kLogger).debug("a record below the default level");
  root.clear_handlers();
  if (saved_handlers)
    for (const auto& handler : *saved_handlers) root.add_handler(handler);
  root.set_level(saved_level);

  const fs::path log_file = log_dir / "daemon.log";
  std::ifstream in(log_file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The setup logs its own summary into the file it has just opened. The count of 1 stands for
  // `old.log` alone.
  EXPECT_NE(text.find("Daemon logging initialized to " + log_file.string() +
                      " (level=debug, retention=3 days, cleaned up 1 old files)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("a record below the default level"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(log_dir / "old.log"));
  EXPECT_TRUE(fs::exists(log_dir / "recent.log"));
}

awaitable<void> probes_without_daemon() {
  const bool running = co_await is_daemon_running(1.0);
  EXPECT_FALSE(running);
  // With no daemon there it answers false and logs the command for starting one; the test expects
  // no daemon to come up.
  const bool started = co_await start_daemon_if_needed();
  EXPECT_FALSE(started);
}

TEST_F(DaemonManagerTest, ProbesAnswerFalseWithoutDaemon) {
  LogCapture log(kLogger);
  // No manager is made in this test, so the loop can be a throwaway one.
  run(probes_without_daemon());
  EXPECT_EQ(log.count("Daemon not running, please start with: halvet-mordane daemon start"), 1);
}

}  // namespace
}  // namespace halvet_mordane::daemon
