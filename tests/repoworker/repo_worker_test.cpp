/*
 * Runs a RepoWorker in process against a temporary git repository, speaks to it over its real
 * socket, and checks the replies, the log lines and the index database. In most tests a coroutine
 * starts the worker, opens a Client, exchanges frames, stops the worker and returns a plain
 * struct, which the test body checks after run_until_complete. Client and worker share one loop,
 * so a wait has to be a co_await, and the loop is declared before the worker so that it outlives
 * it. Waits poll a log line or a tool answer up to kHangBound and return quietly when it runs out;
 * the checks that follow then report what is missing.
 */
#include "halvet_mordane/repoworker/repo_worker.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/config/config.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/transport/protocol.h"
#include "halvet_mordane/transport/socket.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/aiostream.h"
#include "halvet_mordane/utils/timefmt.h"
#include "halvet_mordane/utils/timing.h"
#include "halvet_mordane/utils/vcskit.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/indexdir.h"
#include "halvet_mordane/workers/indexer.h"
#include "support/chat_server.h"
#include "support/decision_server.h"
#include "support/held_history.h"
#include "support/indexed_repo.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/own_user.h"
#include "support/scoped_env.h"
#include "support/temp_repo.h"

namespace halvet_mordane::repoworker {
namespace {

namespace aio = utils::aio;
namespace fs = std::filesystem;
using asio::awaitable;
using Json = nlohmann::ordered_json;
using test_support::IndexedRepo;
using test_support::LogCapture;
using test_support::ScopedEnv;
using namespace std::chrono_literals;

constexpr std::string_view kLogger = "halvet_mordane.daemon.worker";
// Bounds a wait for something that must happen; never reached when the code is right.
constexpr auto kHangBound = 30s;
// The worker's threads for tool calls: a test that must outnumber them asks more at once.
constexpr std::size_t kCallThreadsSeen = 8;

// The index at the path `rebuild` writes, fully indexed as it would be.
void index_served(const fs::path& root) {
  // The directory has to be ready before the database is created, because the database file lies
  // inside it.
  workers::prepare_index_directory(root);
  storage::Repository repository = storage::create_repository(workers::index_db_path(root), root);
  workers::Indexer indexer(repository, root, std::nullopt, std::nullopt, /*refresh_report=*/false);
  aio::Loop loop;
  // A private loop drives the pass to its end here, so the index is complete before the caller
  // constructs a worker. A worker with its catch-up pass switched off adds nothing to it later.
  loop.run_until_complete(indexer.full_index(std::nullopt, /*parallel=*/false));
  // Closed before returning, so that the worker under test opens the database without this
  // helper's connection beside it.
  repository.close();
}

// Only the tools: no watcher, no poller, no passes, so that nothing but the test changes the index.
RepoWorkerOptions tools_only() {
  // Switches are turned off one by one from the defaults. resolve_edges is left as it is:
  // AForcedReindexIsFollowedByTheRebinding uses exactly these options and still expects edges to
  // be rebound after a reindex.
  RepoWorkerOptions options;
  options.watch_files = false;
  options.poll_branches = false;
  options.catch_up_pass = false;
  options.embed_symbols = false;
  return options;
}

// Tools and the file watcher, with a short debounce and no periodic pass: what reaches the index
// comes through the watcher's events.
RepoWorkerOptions watching_events() {
  RepoWorkerOptions options = tools_only();
  options.watch_files = true;
  // Events are gathered for 50 ms, short enough to wait for. The periodic pass at 3600 s lies far
  // beyond kHangBound, so a "Delta pass" line in the log would show that a change came in by the
  // wrong route.
  options.debounce_ms = 50;
  options.delta_check_interval_s = 3600;
  return options;
}

// The method name is taken by value because the coroutine may stay suspended long after the hook
// that created it has returned; a reference would dangle. Once the test has set the gate, later
// tool calls pass too, which the polling after gate->set() in change_files_during_a_call depends
// on.
awaitable<void> wait_at_gate(aio::Event* gate, std::string method) {
  if (method == "tools/call") co_await gate->wait();
}

// Tool calls wait until the test opens `gate`; pings and everything else pass.
void gate_tool_calls(RepoWorkerOptions& options, aio::Event* gate) {
  // The lambda is no coroutine itself. It hands its captured pointer to wait_at_gate as a
  // parameter, so the pointer is kept in the coroutine's frame and does not depend on the lambda
  // staying alive while the call waits.
  options.before_request = [gate](std::string method) { return wait_at_gate(gate, std::move(method)); };
}

// Builds a JSON-RPC request with a caller-chosen id. Replies can arrive in another order than the
// requests, so tests with several requests in flight tell the answers apart by this number.
Json request(int id, std::string method, Json params = Json::object()) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = std::move(method);
  message["params"] = std::move(params);
  return message;
}

// Nests the tool's name and arguments in the params of a "tools/call" request. This method name is
// the one wait_at_gate holds back, so every request made here can be gated.
Json tool_call(int id, std::string name, Json arguments = Json::object()) {
  Json params = Json::object();
  params["name"] = std::move(name);
  params["arguments"] = std::move(arguments);
  return request(id, "tools/call", std::move(params));
}

// The JSON object that a tool call's one text item holds.
Json tool_result(const Json& reply) {
  // The text item is itself serialized JSON and is parsed a second time. Since at() throws on a
  // missing member, a protocol error reply, which carries "error" in place of "result", raises
  // here; tests that expect such an error look at the raw reply instead.
  return Json::parse(reply.at("result").at("content").at(0).at("text").get<std::string>());
}

// One client connection to the worker of the repository at `root`. The socket path is derived from
// the root, so it must be spelled as the worker spells it. Reader and writer are null until open()
// has succeeded.
struct Client {
  explicit Client(const fs::path& root) : transport(transport::get_socket_path(root)) {}
  transport::SocketTransport transport;
  std::shared_ptr<aio::StreamReader> reader;
  std::shared_ptr<aio::StreamWriter> writer;
};

// The streams are stored only after connect() has succeeded, so a failed attempt leaves the client
// as it was and open() can be called again on it, as requests_while_opening does until the socket
// is there.
awaitable<void> open(Client* client) {
  aio::StreamPair streams = co_await client->transport.connect();
  client->reader = streams.first;
  client->writer = streams.second;
}

// The message is taken by value and moved on, so a caller can pass a temporary without caring how
// long the write is suspended. Returning says the frame was written, not that it was answered.
awaitable<void> send(Client* client, Json message) {
  co_await transport::write_message(client->writer, std::move(message));
}

// The next frame, or nullopt when the worker closed the connection (cleanly or not).
awaitable<std::optional<Json>> receive(Client* client) {
  try {
    // The read is bounded at 20 seconds, less than kHangBound, so an answer that does not come
    // ends the test and does not hang it.
    std::optional<Json> message = co_await transport::read_message(client->reader, 20.0);
    co_return message;
  } catch (const transport::ProtocolError&) {
    co_return std::nullopt;
  } catch (const std::system_error& error) {
    // A cancelled wait also arrives as a system_error. It has to be passed on; swallowed, it would
    // look like a connection that the worker closed, and the cancelled coroutine would carry on.
    if (aio::is_cancellation(error)) throw;
    co_return std::nullopt;
  }
}

// For places where an answer must come: a closed connection becomes an exception that leaves
// run_until_complete and fails the test at once. Tests in which the closing itself is the expected
// result use receive().
awaitable<Json> next(Client* client) {
  std::optional<Json> message = co_await receive(client);
  if (!message) throw std::runtime_error("the worker closed the connection");
  co_return *message;
}

// Asks `tool` until `done` accepts its result, at most kHangBound.
template <typename Predicate>
awaitable<Json> poll_tool(Client* client, std::string tool, Json arguments, Predicate done) {
  const auto deadline = aio::Clock::now() + kHangBound;
  // Polls count their ids from 1000, apart from the small numbers that tests give their own
  // requests. Only one poll is in flight at a time, so the next frame is its answer provided the
  // caller has no other request outstanding on this client.
  int id = 1000;
  for (;;) {
    co_await send(client, tool_call(id, tool, arguments));
    Json reply = co_await next(client);
    ++id;
    Json result = tool_result(reply);
    // The deadline is looked at after an answer was read, so at least one result is returned. When
    // time runs out the last rejected result is handed back, and the caller's checks can print
    // what the tool really said.
    if (done(result) || aio::Clock::now() > deadline) co_return result;
    co_await aio::sleep(100ms);
  }
}

bool log_has(const LogCapture& log, std::string_view message) {
  return log.count(message) > 0;
}

// How many records hold `text` anywhere in their message.
int count_containing(const LogCapture& log, std::string_view text) {
  int count = 0;
  // Counts records, not occurrences: a message that holds the text twice adds one. Tests use this
  // with a path or a fixed phrase because the rest of the message varies, for example with the
  // number of files.
  for (const auto& entry : log.entries()) count += entry.message.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// Gives up quietly at the deadline. Callers that depend on the record check for it again
// afterwards or check what it announced.
awaitable<void> wait_for_log(const LogCapture* log, std::string message) {
  const auto deadline = aio::Clock::now() + kHangBound;
  while (!log_has(*log, message) && aio::Clock::now() < deadline) co_await aio::sleep(5ms);
}

// A committed git repository with one Python file, under a user environment of its own. Nothing is
// indexed here: a test either calls index_served or leaves that to the worker's catch-up pass.
class RepoWorkerTest : public ::testing::Test {
 protected:
  RepoWorkerTest() : repo_(/*git=*/true) {
    // Other tests count on this content. One file gives files_indexed 1, and its three symbols,
    // hello, Greeter and Greeter.greet, give the awaited log line "Embedded 3 symbols". A change
    // here has to be carried over to those numbers.
    repo_.write(
        "src/app.py",
        "def hello():\n    return 'hi'\n\n\nclass Greeter:\n    def greet(self):\n        return hello()\n");
    repo_.commit("initial");
    // Resolved after the directory exists, since canonical() throws for a missing path. Socket
    // paths, log messages and the restart request are compared with this spelling, so a symbolic
    // link in the temporary path must not remain in it.
    root_ = fs::canonical(repo_.root());
  }

  // Declared first, so the user's environment is in place before the repository is created and
  // goes only after the repository has gone.
  test_support::OwnUser user_{"hmrw"};
  IndexedRepo repo_;
  fs::path root_;
};

// --- serving ---------------------------------------------------------------------------------------

struct ServedReplies {
  Json list, search, initialize, after_initialize;
};

// Asks one thing at a time, each reply read before the next request is sent. The list and the
// search come before "initialize" on purpose: they show that the worker serves a client that never
// introduced itself, and the status afterwards shows that the handshake changes nothing for it.
awaitable<ServedReplies> list_search_initialize(RepoWorker* worker) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  ServedReplies replies;
  co_await send(&client, request(1, "tools/list"));
  replies.list = co_await next(&client);
  Json query = Json::object();
  query["query"] = "hello";
  co_await send(&client, tool_call(2, "search", query));
  replies.search = co_await next(&client);
  Json params = Json::object();
  params["protocolVersion"] = "2024-11-05";
  params["capabilities"] = Json::object();
  co_await send(&client, request(3, "initialize", params));
  replies.initialize = co_await next(&client);
  co_await send(&client, tool_call(4, "status"));
  replies.after_initialize = co_await next(&client);
  co_await worker->stop();
  co_return replies;
}

// The index is made beforehand and no pass runs, so "ready" and files_indexed 1 can only come from
// the index that index_served wrote.
TEST_F(RepoWorkerTest, ServesToolsWithoutInitializeAndAfterIt) {
  index_served(root_);
  aio::Loop loop;
  RepoWorker worker(root_, tools_only());
  const ServedReplies replies = loop.run_until_complete(list_search_initialize(&worker));

  EXPECT_EQ(replies.list["id"], 1);
  std::vector<std::string> names;
  for (const Json& tool : replies.list["result"]["tools"]) names.push_back(tool["name"].get<std::string>());
  EXPECT_NE(std::find(names.begin(), names.end(), "search"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "status"), names.end());

  EXPECT_EQ(replies.search["id"], 2);
  EXPECT_EQ(replies.search["result"]["isError"], false);
  EXPECT_NE(replies.search["result"]["content"][0]["text"].get<std::string>().find("hello"),
            std::string::npos);

  EXPECT_EQ(replies.initialize["id"], 3);
  EXPECT_EQ(replies.initialize["result"]["serverInfo"]["name"], "mordane");
  const Json status = tool_result(replies.after_initialize);
  EXPECT_EQ(status["status"], "ready");
  EXPECT_EQ(status["files_indexed"], 1);
}

// The replies in the order in which they are provoked: the caller's own mistake, the tool's
// failures up to the threshold, and the call after them that is turned away.
struct HealthReplies {
  Json bad_argument;
  std::vector<Json> failures;
  Json refused;
};

// A tool that fails on its own is refused once it failed often enough in a row; the agent's own
// mistakes never count against it.
awaitable<HealthReplies> calls_of_a_failing_tool(RepoWorker* worker, const fs::path& root) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  HealthReplies replies;
  // One success first, so that the health table has a tool with one call and no error to compare
  // the failing tool with.
  co_await send(&client, tool_call(1, "status"));
  co_await next(&client);
  Json bad = Json::object();
  // A number where the search tool takes a text. The reply is an error, but it is the caller's
  // fault, and the test later checks that "search" has no health record at all.
  bad["action"] = 5;
  co_await send(&client, tool_call(2, "search", bad));
  replies.bad_argument = co_await next(&client);
  {
    // The files' table gone under the worker: every listing fails inside the tool.
    storage::Repository other = storage::create_repository(workers::index_db_path(root), root);
    // With foreign keys enforced, SQLite deletes the rows of a table before dropping it, and rows
    // that refer to files could stop that or be deleted along with them. Switched off on this
    // connection, the table simply goes.
    testing_database(other).execute("PRAGMA foreign_keys = OFF");
    testing_database(other).execute("DROP TABLE files");
    other.close();
  }
  // Exactly as many failing calls as the threshold: with a threshold of T the ids run from 3 to T
  // + 2. The loop has to follow the constant, because one call fewer would leave the next one to
  // fail in the tool and not be refused.
  for (int id = 3; id < 3 + static_cast<int>(actiondesk::_ERROR_DISABLE_THRESHOLD); ++id) {
    co_await send(&client, tool_call(id, "files"));
    replies.failures.push_back(co_await next(&client));
  }
  co_await send(&client, tool_call(100, "files"));
  replies.refused = co_await next(&client);
  co_await worker->stop();
  co_return replies;
}

TEST_F(RepoWorkerTest, ToolOutcomesAreRecordedAndAToolFailingOnItsOwnIsRefused) {
  index_served(root_);
  aio::Loop loop;
  RepoWorker worker(root_, tools_only());
  const HealthReplies replies = loop.run_until_complete(calls_of_a_failing_tool(&worker, root_));

  EXPECT_EQ(replies.bad_argument["result"]["isError"], true);
  ASSERT_EQ(replies.failures.size(), static_cast<std::size_t>(actiondesk::_ERROR_DISABLE_THRESHOLD));
  for (const Json& failure : replies.failures) {
    EXPECT_EQ(failure["result"]["isError"], true);
    // The agent gets a fixed sentence, not the database's message. That the tool really ran and
    // failed is visible from the health record below.
    EXPECT_EQ(tool_result(failure)["error"], "An internal error occurred");
  }
  EXPECT_EQ(replies.refused["result"]["isError"], true);
  EXPECT_NE(tool_result(replies.refused)["error"].get<std::string>().find("disabled"), std::string::npos);

  storage::Repository repository = storage::create_repository(workers::index_db_path(root_), root_);
  // Read through a new connection once the worker has stopped, so the check covers what was
  // written to the database and not what the worker held in memory.
  actiondesk::ToolHealthTracker tracker(repository);
  std::map<std::string, Json> health;
  for (Json& record : tracker.get_health_summary()) health[record["tool_name"].get<std::string>()] = record;
  repository.close();
  EXPECT_EQ(health["status"]["call_count"], 1);
  EXPECT_EQ(health["status"]["error_count"], 0);
  // The bad argument was not counted; the refused call never ran.
  EXPECT_FALSE(health.contains("search"));
  // One more call than this was sent. The count equal to the threshold shows that the refused call
  // was neither run nor recorded.
  EXPECT_EQ(health["files"]["call_count"], actiondesk::_ERROR_DISABLE_THRESHOLD);
  EXPECT_EQ(health["files"]["disabled"], true);
}

struct OpeningReplies {
  Json initialize, tools, call, late;
  bool moved_aside = false;
};

awaitable<void> start_worker(RepoWorker* worker) {
  co_await worker->start();
}

// The index is damaged and its writers' lock held, so opening it waits. Meanwhile the protocol's
// own requests are answered at once, and a tool call waits: `lock_goes_first` releases the lock
// while it waits, otherwise the lock stays until the call's answer came. Then the fresh index that
// replaced the damaged file answers.
awaitable<OpeningReplies> requests_while_opening(RepoWorker* worker, std::optional<workers::IndexLock>* lock,
                                                 bool lock_goes_first) {
  const aio::Executor loop = co_await asio::this_coro::executor;
  // Started as a task of its own because start() cannot finish while the index lock is held, and
  // it is this coroutine that releases the lock. Awaiting start() directly would leave both
  // waiting for each other.
  aio::Task<void> starting = aio::spawn(loop, start_worker(worker));
  Client client(worker->repo_path());
  const auto deadline = aio::Clock::now() + kHangBound;
  // The socket appears at some moment after the task has begun, so connecting is repeated every 10
  // ms while it is refused. At the deadline the loop ends as well, and the first send on the
  // unopened client then fails the test.
  for (;;) {
    bool connected = true;
    try {
      co_await open(&client);
    } catch (const transport::ConnectionError&) {
      connected = false;
    }
    if (connected || aio::Clock::now() > deadline) break;
    co_await aio::sleep(10ms);
  }
  OpeningReplies replies;
  Json hello = Json::object();
  hello["protocolVersion"] = "2024-11-05";
  co_await send(&client, request(1, "initialize", std::move(hello)));
  replies.initialize = co_await next(&client);
  co_await send(&client, request(2, "tools/list"));
  replies.tools = co_await next(&client);
  co_await send(&client, tool_call(3, "status"));
  // The pause lets the status call arrive and begin to wait while the index is still closed. Then
  // the lock goes, and the same call is to be answered from the index that has just opened.
  if (lock_goes_first) {
    co_await aio::sleep(20ms);
    lock->reset();
  }
  replies.call = co_await next(&client);
  // In the second case the lock goes here, after the call was refused, so the refusal cannot have
  // come from an opened index. In the first case the optional is empty already and the reset does
  // nothing.
  lock->reset();
  // Waits until start() has returned, or rethrows what it threw. The status after it therefore
  // meets an open index in both cases.
  co_await starting.wait();
  co_await send(&client, tool_call(4, "status"));
  replies.late = co_await next(&client);
  // The damaged file is renamed, not deleted; its new name holds ".corrupt-". Looking for it shows
  // that the unreadable index was kept beside the fresh one.
  for (const fs::directory_entry& entry :
       fs::directory_iterator(workers::index_directory(worker->repo_path()))) {
    if (entry.path().filename().string().find(".corrupt-") != std::string::npos) replies.moved_aside = true;
  }
  co_await worker->stop();
  co_return replies;
}

TEST_F(RepoWorkerTest, WhileTheIndexOpensTheProtocolIsAnsweredAndToolCallsWaitABoundedTime) {
  // Two rounds over the same start. With a wait of 30 s the lock goes about 20 ms after the call
  // and the call is answered; with a wait of 50 ms the lock stays and the call gets the "not
  // ready" error.
  for (const bool lock_goes_first : {true, false}) {
    SCOPED_TRACE(lock_goes_first ? "the index opens while the call waits" : "the call outwaits its bound");
    // The first round leaves a sound index behind. It has to go, or the second round would have
    // nothing to repair and would not wait for the lock.
    fs::remove_all(workers::index_directory(root_));
    workers::prepare_index_directory(root_);
    // 4096 letters x do not begin with SQLite's file header, so the file exists but cannot be
    // opened as a database. The lock is taken in the next statement, before the worker is there to
    // take it.
    test_support::write_file(workers::index_db_path(root_), std::string(4096, 'x'));
    std::optional<workers::IndexLock> lock = workers::lock_index(root_);
    aio::Loop loop;
    RepoWorkerOptions options = tools_only();
    options.index_wait = lock_goes_first ? std::chrono::milliseconds(kHangBound) : 50ms;
    RepoWorker worker(root_, options);
    const OpeningReplies replies =
        loop.run_until_complete(requests_while_opening(&worker, &lock, lock_goes_first));

    EXPECT_EQ(replies.initialize["id"], 1);
    EXPECT_EQ(replies.initialize["result"]["serverInfo"]["name"], "mordane");
    EXPECT_EQ(replies.tools["id"], 2);
    EXPECT_EQ(replies.tools["result"]["tools"].size(), 14U);
    EXPECT_EQ(replies.call["id"], 3);
    // The fresh index holds nothing yet, and says so.
    if (lock_goes_first) {
      EXPECT_EQ(tool_result(replies.call)["status"], "not_initialized");
    } else {
      // The refusal is a protocol error and not a tool result, so the reply has no "result" and is
      // examined directly.
      EXPECT_EQ(replies.call["error"]["code"], transport::INDEX_NOT_READY);
    }
    EXPECT_EQ(replies.late["id"], 4);
    EXPECT_EQ(tool_result(replies.late)["status"], "not_initialized");
    EXPECT_TRUE(replies.moved_aside);
  }
}

// Both defaults are values the test rejects: an empty error means that start() succeeded, and
// socket_after is true until the file has been looked for.
struct StopWhileStarting {
  std::string error;
  bool socket_after = true;
};

// The order matters. The socket's file shows that start() is under way, stop() comes while the
// lock still keeps the index closed, and only then is the lock released. Released earlier, the
// start could finish before the stop and there would be nothing to interrupt.
awaitable<StopWhileStarting> stop_while_opening(RepoWorker* worker, std::optional<workers::IndexLock>* lock) {
  const aio::Executor loop = co_await asio::this_coro::executor;
  aio::Task<void> starting = aio::spawn(loop, start_worker(worker));
  const std::string socket_path = transport::get_socket_path(worker->repo_path());
  const auto deadline = aio::Clock::now() + kHangBound;
  while (!fs::exists(socket_path) && aio::Clock::now() < deadline) co_await aio::sleep(5ms);
  co_await worker->stop();
  lock->reset();
  StopWhileStarting out;
  try {
    // Waiting for the task rethrows the exception of start(), whose text is what the test
    // compares.
    co_await starting.wait();
  } catch (const std::runtime_error& error) {
    out.error = error.what();
  }
  out.socket_after = fs::exists(socket_path);
  co_return out;
}

TEST_F(RepoWorkerTest, AStopWhileTheIndexOpensMakesTheStartFail) {
  workers::prepare_index_directory(root_);
  std::optional<workers::IndexLock> lock = workers::lock_index(root_);
  test_support::write_file(workers::index_db_path(root_), std::string(4096, 'x'));
  aio::Loop loop;
  RepoWorker worker(root_, tools_only());
  const StopWhileStarting out = loop.run_until_complete(stop_while_opening(&worker, &lock));
  EXPECT_EQ(out.error, "the worker was stopped while it started");
  EXPECT_FALSE(out.socket_after);
}

// --- keepalive and concurrency ------------------------------------------------------------------

struct OrderedReplies {
  std::vector<Json> frames;
};

// The call goes out first and is held at the gate; the ping follows on the same connection. The
// gate is opened only after the pong was read, so a worker that handled one frame after the other
// would never send the first reply and the read would time out.
awaitable<OrderedReplies> ping_during_call(RepoWorker* worker, aio::Event* gate) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  OrderedReplies out;
  co_await send(&client, tool_call(1, "status"));
  co_await send(&client, transport::create_ping_message("p1"));
  out.frames.push_back(co_await next(&client));
  gate->set();
  out.frames.push_back(co_await next(&client));
  co_await worker->stop();
  co_return out;
}

TEST_F(RepoWorkerTest, PingIsAnsweredWhileAToolCallRuns) {
  index_served(root_);
  aio::Loop loop;
  // Declared before the worker, whose request hook keeps a pointer to it, so the worker is
  // destroyed first.
  aio::Event gate;
  RepoWorkerOptions options = tools_only();
  gate_tool_calls(options, &gate);
  RepoWorker worker(root_, options);
  const OrderedReplies out = loop.run_until_complete(ping_during_call(&worker, &gate));

  ASSERT_EQ(out.frames.size(), 2u);
  EXPECT_TRUE(transport::is_pong_message(out.frames[0]));
  EXPECT_EQ(transport::get_ping_id(out.frames[0]), Json("p1"));
  EXPECT_EQ(out.frames[1]["id"], 1);
  EXPECT_EQ(tool_result(out.frames[1])["status"], "ready");
}

// --- a slow call does not hold up the others ----------------------------------------------------------

struct CallsBesideASlowOne {
  Json same_repository;
  Json other_repository;
  bool held_meanwhile = false;
  Json slow;
};

// Polls until git's history is really being held. Without this wait the later requests might be
// answered before the slow call had reached git, and the test would show nothing.
awaitable<void> wait_until_held(const test_support::HeldHistory* history) {
  const auto deadline = aio::Clock::now() + kHangBound;
  while (!history->held() && aio::Clock::now() < deadline) co_await aio::sleep(5ms);
}

awaitable<CallsBesideASlowOne> calls_beside_held_history(RepoWorker* slow, RepoWorker* quick,
                                                         test_support::HeldHistory* history) {
  co_await slow->start();
  co_await quick->start();
  Client slow_client(slow->repo_path());
  Client quick_client(quick->repo_path());
  co_await open(&slow_client);
  co_await open(&quick_client);
  CallsBesideASlowOne out;
  Json hotspots = Json::object();
  hotspots["action"] = "hotspots";
  // The window of 5000 days is wide enough to take in the fixture's commit, so the released call
  // has src/app.py to rank.
  hotspots["since"] = "5000d";
  co_await send(&slow_client, tool_call(1, "git", hotspots));
  co_await wait_until_held(history);
  co_await send(&slow_client, tool_call(2, "status"));
  // The next frame on this connection has to be the answer to request 2, while request 1 is still
  // open. The test checks the id, so an answer in the order of sending would be noticed.
  out.same_repository = co_await next(&slow_client);
  Json query = Json::object();
  query["query"] = "farewell";
  co_await send(&quick_client, tool_call(3, "search", query));
  out.other_repository = co_await next(&quick_client);
  // Read before the release. If git had been let go by its time limit, the two answers above might
  // have come only because the slow call had ended, and this flag would be false.
  out.held_meanwhile = history->held();
  history->release();
  out.slow = co_await next(&slow_client);
  co_await quick->stop();
  co_await slow->stop();
  co_return out;
}

// A second repository beside the fixture's, both indexed, and then git's history held until the test
// lets it go: the set-up of the tests in which one repository's call waits while the other is served.
struct SecondRepoBesideHeldHistory {
  // The steps depend on their order. Both repositories are committed and indexed with the ordinary
  // git; the held one comes into PATH last, because otherwise the set-up itself could wait on it.
  explicit SecondRepoBesideHeldHistory(const fs::path& first_root) {
    other.write("lib/bye.py", "def farewell():\n    return 'bye'\n");
    other.commit("initial");
    other_root = fs::canonical(other.root());
    index_served(first_root);
    index_served(other_root);
    history.emplace(held_dir.path());
    // Bounds the hold: should a test end or fail before it calls release(), git still goes on
    // after 30 s.
    history->release_at_the_latest_after(kHangBound);
    path.emplace("PATH", history->path());
  }

  // Members go in reverse order: PATH is restored first, then the held history ends, and its
  // directory is removed after that, when nothing points to it any more.
  IndexedRepo other{/*git=*/true};
  fs::path other_root;
  test_support::TempDir held_dir;
  std::optional<test_support::HeldHistory> history;
  std::optional<ScopedEnv> path;
};

// Two repositories served by one process, as the daemon serves them: while one repository's call waits
// on git's history, a status of that repository and a search of the other are answered.
TEST_F(RepoWorkerTest, ACallWaitingOnGitHoldsUpNoOtherCall) {
  SecondRepoBesideHeldHistory beside(root_);
  const fs::path& other_root = beside.other_root;
  test_support::HeldHistory& history = *beside.history;
  aio::Loop loop;
  // Two workers on one loop, each with its own repository. A call that blocked the loop itself,
  // and not a thread of its own worker, would hold up the search in the other repository too.
  RepoWorker slow(root_, tools_only());
  RepoWorker quick(other_root, tools_only());
  const CallsBesideASlowOne out = loop.run_until_complete(calls_beside_held_history(&slow, &quick, &history));

  EXPECT_EQ(out.same_repository["id"], 2) << out.same_repository;
  EXPECT_EQ(out.other_repository["id"], 3) << out.other_repository;
  EXPECT_EQ(tool_result(out.other_repository)["symbols"][0]["fqn"], "lib.bye.farewell")
      << out.other_repository;
  EXPECT_TRUE(out.held_meanwhile);
  ASSERT_EQ(out.slow["id"], 1) << out.slow;
  const Json ranked = tool_result(out.slow);
  ASSERT_EQ(ranked["hotspots"].size(), 1u) << ranked;
  EXPECT_EQ(ranked["hotspots"][0]["name"], "src/app.py") << ranked;
}

struct StopBesideASlowCall {
  std::size_t set_aside_after_stop = 0;
  Json other_repository;
  bool held_meanwhile = false;
  bool gone_after_release = false;
  Json after_restart;
};

// Waits for the count of workers that were let go while a call of theirs still ran. It falls to
// zero only after the calls have ended, so it is useful only after the history was released.
awaitable<void> wait_until_none_set_aside() {
  const auto deadline = aio::Clock::now() + kHangBound;
  while (workers_set_aside() > 0 && aio::Clock::now() < deadline) co_await aio::sleep(5ms);
}

// Takes the worker by unique_ptr because it must be destroyed in the middle of the coroutine, on
// the running loop. Destroyed by the test body after the loop, it could not show whether other
// workers are held up by it.
awaitable<StopBesideASlowCall> stop_beside_held_history(std::unique_ptr<RepoWorker> slow, RepoWorker* quick,
                                                        test_support::HeldHistory* history) {
  // Copied, since the path is needed for the client and for the new worker after `slow` has gone.
  const fs::path slow_root = slow->repo_path();
  co_await slow->start();
  co_await quick->start();
  StopBesideASlowCall out;
  {
    Client slow_client(slow_root);
    co_await open(&slow_client);
    Json hotspots = Json::object();
    hotspots["action"] = "hotspots";
    hotspots["since"] = "5000d";
    co_await send(&slow_client, tool_call(1, "git", hotspots));
    co_await wait_until_held(history);
    // As the daemon's idle stop or restart does: stop the worker, then let it go, on the shared loop.
    co_await slow->stop();
    // The call on git is still running, so the destructor cannot simply end the worker. It is put
    // aside and counted by workers_set_aside() until the call returns, and the loop goes on at
    // once.
    slow.reset();
  }
  // Taken right after the worker was let go and before the history is released, so it has to be 1:
  // this one worker with its one open call.
  out.set_aside_after_stop = workers_set_aside();
  Client quick_client(quick->repo_path());
  co_await open(&quick_client);
  Json query = Json::object();
  query["query"] = "farewell";
  co_await send(&quick_client, tool_call(3, "search", query));
  out.other_repository = co_await next(&quick_client);
  out.held_meanwhile = history->held();
  history->release();
  co_await wait_until_none_set_aside();
  out.gone_after_release = workers_set_aside() == 0;
  // The repository's socket and log are free again: a new worker serves it.
  RepoWorker again(slow_root, tools_only());
  // Starting on the same path would fail with AlreadyServingError if the old worker still had the
  // socket.
  co_await again.start();
  Client again_client(slow_root);
  co_await open(&again_client);
  co_await send(&again_client, tool_call(4, "status"));
  out.after_restart = co_await next(&again_client);
  co_await again.stop();
  co_await quick->stop();
  co_return out;
}

// A worker stopped and let go while its call waits on git does not wait for it on the loop: another
// repository's call is answered while git is still held, and the stopped worker goes once its call ends.
TEST_F(RepoWorkerTest, StoppingAWorkerWithAHeldCallHoldsUpNoOtherWorker) {
  SecondRepoBesideHeldHistory beside(root_);
  const fs::path& other_root = beside.other_root;
  test_support::HeldHistory& history = *beside.history;
  aio::Loop loop;
  auto slow = std::make_unique<RepoWorker>(root_, tools_only());
  RepoWorker quick(other_root, tools_only());
  const StopBesideASlowCall out =
      loop.run_until_complete(stop_beside_held_history(std::move(slow), &quick, &history));

  EXPECT_EQ(out.set_aside_after_stop, 1u);
  EXPECT_EQ(out.other_repository["id"], 3) << out.other_repository;
  EXPECT_EQ(tool_result(out.other_repository)["symbols"][0]["fqn"], "lib.bye.farewell")
      << out.other_repository;
  EXPECT_TRUE(out.held_meanwhile) << "the other worker's call waited for the stopped worker's";
  EXPECT_TRUE(out.gone_after_release);
  ASSERT_EQ(out.after_restart["id"], 4) << out.after_restart;
  EXPECT_EQ(tool_result(out.after_restart)["status"], "ready") << out.after_restart;
}

// Two connections to one worker. The first holds a call at the gate for the whole time the second
// is served, so the expected order of frames is 7, p2, 1, although request 1 was sent first.
awaitable<OrderedReplies> two_clients(RepoWorker* worker, aio::Event* gate) {
  co_await worker->start();
  Client first(worker->repo_path());
  Client second(worker->repo_path());
  co_await open(&first);
  co_await open(&second);
  OrderedReplies out;
  // The first client's call waits at the gate; the second is served meanwhile on its own connection.
  co_await send(&first, tool_call(1, "status"));
  co_await send(&second, request(7, "tools/list"));
  out.frames.push_back(co_await next(&second));
  co_await send(&second, transport::create_ping_message("p2"));
  out.frames.push_back(co_await next(&second));
  gate->set();
  out.frames.push_back(co_await next(&first));
  co_await worker->stop();
  co_return out;
}

TEST_F(RepoWorkerTest, TwoClientsAreServedAtOnce) {
  index_served(root_);
  aio::Loop loop;
  aio::Event gate;
  RepoWorkerOptions options = tools_only();
  gate_tool_calls(options, &gate);
  RepoWorker worker(root_, options);
  const OrderedReplies out = loop.run_until_complete(two_clients(&worker, &gate));

  ASSERT_EQ(out.frames.size(), 3u);
  EXPECT_EQ(out.frames[0]["id"], 7);
  EXPECT_TRUE(out.frames[0]["result"]["tools"].is_array());
  EXPECT_EQ(transport::get_ping_id(out.frames[1]), Json("p2"));
  EXPECT_EQ(out.frames[2]["id"], 1);
}

struct HalfCloseOutcome {
  std::optional<Json> reply;
  bool closed_after = false;
};

// write_eof closes only the sending side; the client can still read. The gate opens only after the
// worker has logged that it saw the end with one answer due. Opened earlier, the reply could be
// written before the end was noticed, and the case would not be tested.
awaitable<HalfCloseOutcome> half_close(RepoWorker* worker, aio::Event* gate, const LogCapture* log) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  co_await send(&client, tool_call(1, "status"));
  client.writer->write_eof();
  co_await wait_for_log(log, "Client closed its sending side with 1 answers due");
  gate->set();
  HalfCloseOutcome out;
  out.reply = co_await receive(&client);
  // After the pending answer there has to be nothing more: a second receive without a frame is
  // taken as the closed connection.
  const std::optional<Json> after = co_await receive(&client);
  out.closed_after = !after.has_value();
  co_await worker->stop();
  co_return out;
}

TEST_F(RepoWorkerTest, HalfClosedConnectionGetsItsPendingReplyThenCloses) {
  index_served(root_);
  LogCapture log(kLogger);
  aio::Loop loop;
  aio::Event gate;
  RepoWorkerOptions options = tools_only();
  gate_tool_calls(options, &gate);
  RepoWorker worker(root_, options);
  const HalfCloseOutcome out = loop.run_until_complete(half_close(&worker, &gate, &log));

  EXPECT_TRUE(log_has(log, "Client closed its sending side with 1 answers due"));
  ASSERT_TRUE(out.reply.has_value());
  EXPECT_EQ((*out.reply)["id"], 1);
  EXPECT_TRUE(out.closed_after);
}

// --- frames that stall ---------------------------------------------------------------------------------

constexpr double kStallLimit = 0.5;

// The four bytes that announce a frame of `length` body bytes.
std::string frame_header(std::uint32_t length) {
  // The length goes out with its highest byte first. For 1 << 20, which is 0x00100000, the shifts
  // 24, 16, 8 and 0 give the bytes 00, 10, 00, 00.
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((length >> shift) & 0xFF);
  return bytes;
}

// Whether the worker ends the connection; false when it is still open after kHangBound.
awaitable<bool> ends_connection(Client* client) {
  try {
    // A read at the end of a stream gives an empty string. A byte that arrives instead means the
    // connection still lives, and the answer is false, as it is after the time limit.
    const std::string more = co_await aio::with_timeout(client->reader->read(1), kHangBound);
    co_return more.empty();
  } catch (const aio::TimeoutError&) {
    co_return false;
  }
}

// The frame a byte at a time, each pause far below the stall limit, the whole well above it; then
// the answer, or nothing when the worker ended the connection first.
awaitable<std::optional<Json>> ask_slowly(Client* client, Json message) {
  // The pause is 1.5 times the limit divided by the frame's length, so the whole frame takes about
  // 0.75 s against a limit of 0.5 s. A frame of 75 bytes would have a pause of 10 ms. This passes
  // only if the limit counts the silence between bytes and not the time for the whole frame.
  const std::string frame = transport::encode_frame(message);
  const auto pause = std::chrono::duration_cast<aio::Clock::duration>(
      std::chrono::duration<double>(1.5 * kStallLimit / static_cast<double>(frame.size())));
  try {
    for (const char byte : frame) {
      co_await aio::sleep(pause);
      client->writer->write(std::string(1, byte));
      // Each byte is drained before the next pause, so the bytes leave one by one and are not
      // gathered into a single write.
      co_await client->writer->drain();
    }
  } catch (const std::system_error& error) {
    if (aio::is_cancellation(error)) throw;
    co_return std::nullopt;
  }
  co_return co_await receive(client);
}

// The answer to `message`, or nothing when the worker ended the connection before it.
awaitable<std::optional<Json>> ask(Client* client, Json message) {
  // The worker may have closed the connection already, in which case the write fails and not the
  // read. Both come back as nothing, so the caller need not know where it was noticed.
  try {
    co_await send(client, std::move(message));
  } catch (const std::system_error& error) {
    if (aio::is_cancellation(error)) throw;
    co_return std::nullopt;
  }
  co_return co_await receive(client);
}

struct StallOutcome {
  bool stalled_closed = false;        // the client that announced a frame and went quiet
  std::optional<Json> after_silence;  // silent for longer than the limit, then a request
  std::optional<Json> slow;           // a request sent slowly but steadily
};

// Three connections are opened before anything is sent, so the silent one has been idle for at
// least as long as the stalled one needs to be closed. The slow frame is sent by a separate task
// during that same time.
awaitable<StallOutcome> stalled_silent_and_slow_clients(RepoWorker* worker) {
  co_await worker->start();
  const aio::Executor executor = co_await asio::this_coro::executor;
  Client stalled(worker->repo_path()), silent(worker->repo_path()), slow(worker->repo_path());
  co_await open(&stalled);
  co_await open(&silent);
  co_await open(&slow);
  StallOutcome out;
  // Announces a body of 1 MiB and sends a single byte of it. The header is complete, so the worker
  // is waiting for the body when the limit passes, which is what the expected log line names.
  stalled.writer->write(frame_header(1 << 20) + "{");
  co_await stalled.writer->drain();
  auto slow_call = aio::spawn(executor, ask_slowly(&slow, request(3, "tools/list")));
  out.stalled_closed = co_await ends_connection(&stalled);
  // Sent only after the stalled client was cut off, so more than the limit has passed without a
  // frame on this connection. Silence between frames must not count as a stall.
  out.after_silence = co_await ask(&silent, request(2, "tools/list"));
  out.slow = co_await slow_call.wait();
  co_await worker->stop();
  co_return out;
}

TEST_F(RepoWorkerTest, AStalledFrameEndsItsConnectionWhileSilentAndSlowClientsAreServed) {
  index_served(root_);
  LogCapture log(kLogger);
  aio::Loop loop;
  RepoWorkerOptions options = tools_only();
  options.frame_stall_timeout = kStallLimit;
  RepoWorker worker(root_, options);
  const StallOutcome out = loop.run_until_complete(stalled_silent_and_slow_clients(&worker));

  EXPECT_TRUE(out.stalled_closed);
  // Exactly one such record: the stalled connection. The silent and the slow client must not have
  // run into the limit.
  EXPECT_EQ(log.count("Connection ended: Read timeout after 0.5s waiting for message body"), 1);
  ASSERT_TRUE(out.after_silence.has_value());
  EXPECT_EQ((*out.after_silence)["id"], 2);
  EXPECT_TRUE((*out.after_silence)["result"]["tools"].is_array());
  ASSERT_TRUE(out.slow.has_value());
  EXPECT_EQ((*out.slow)["id"], 3);
  EXPECT_TRUE((*out.slow)["result"]["tools"].is_array());
}

// --- stop ----------------------------------------------------------------------------------------------

struct StopOutcome {
  std::vector<Json> frames;  // what the client read after the stop, until the connection ended
  bool socket_before = false;
  bool socket_after = false;
};

// Stops the worker twice with the same argument. The second call must neither fail nor send
// another farewell, which the test sees from the single frame it expects when the daemon stops.
awaitable<StopOutcome> stop_with_client(RepoWorker* worker, bool daemon_stopping) {
  co_await worker->start();
  StopOutcome out;
  out.socket_before = fs::exists(transport::get_socket_path(worker->repo_path()));
  Client client(worker->repo_path());
  co_await open(&client);
  // An answered request: the connection is registered with the worker.
  co_await send(&client, request(1, "tools/list"));
  co_await next(&client);
  co_await worker->stop(daemon_stopping);
  co_await worker->stop(daemon_stopping);
  // Reads what was still on its way until the connection ends. The loop ends because the stopped
  // worker has closed its side.
  for (;;) {
    std::optional<Json> frame = co_await receive(&client);
    if (!frame) break;
    out.frames.push_back(std::move(*frame));
  }
  out.socket_after = fs::exists(transport::get_socket_path(worker->repo_path()));
  co_return out;
}

TEST_F(RepoWorkerTest, StopSaysGoodbyeOnlyWhenTheDaemonStops) {
  index_served(root_);
  for (const bool daemon_stopping : {true, false}) {
    SCOPED_TRACE(daemon_stopping);
    // Each case gets its own loop and worker on the same index, so the second round also shows
    // that a stopped worker leaves the socket free.
    aio::Loop loop;
    RepoWorker worker(root_, tools_only());
    const StopOutcome out = loop.run_until_complete(stop_with_client(&worker, daemon_stopping));
    EXPECT_TRUE(out.socket_before);
    EXPECT_FALSE(out.socket_after);
    if (daemon_stopping) {
      ASSERT_EQ(out.frames.size(), 1u);
      EXPECT_TRUE(transport::is_goodbye_message(out.frames[0]));
      EXPECT_EQ(transport::get_goodbye_reason(out.frames[0]), "shutdown");
    } else {
      // Without the daemon's stop the connection just ends, with no message of farewell.
      EXPECT_TRUE(out.frames.empty());
    }
  }
}

TEST_F(RepoWorkerTest, StopBeforeStartAndAfterStopDoesNothing) {
  aio::Loop loop;
  RepoWorker worker(root_, tools_only());
  // There is nothing to close before a start, so the stop must return without an exception and
  // without leaving a socket file.
  EXPECT_NO_THROW(loop.run_until_complete(worker.stop(true)));
  EXPECT_FALSE(fs::exists(transport::get_socket_path(root_)));
}

// A server that closes each connection at once. It is enough to make the socket count as served.
awaitable<void> serve_nothing(std::shared_ptr<aio::StreamReader>, std::shared_ptr<aio::StreamWriter> writer) {
  writer->close();
  co_return;
}

struct OccupiedOutcome {
  std::string error;
  bool other_still_served = false;
};

// The other server takes the path first, so start() has to fail. stop() is called even so, because
// cleaning up after a failed start must not remove a socket file that belongs to somebody else;
// the check that follows connects to it again.
awaitable<OccupiedOutcome> start_on_occupied_socket(RepoWorker* worker) {
  transport::SocketTransport other(transport::get_socket_path(worker->repo_path()));
  transport::ClientHandler handler = [](std::shared_ptr<aio::StreamReader> reader,
                                        std::shared_ptr<aio::StreamWriter> writer) {
    return serve_nothing(std::move(reader), std::move(writer));
  };
  co_await other.start_server(std::move(handler));
  // An empty text after the attempt would mean that start() did not raise AlreadyServingError. Any
  // other exception leaves the coroutine and fails the test.
  OccupiedOutcome out;
  try {
    co_await worker->start();
  } catch (const transport::AlreadyServingError& error) {
    out.error = error.what();
  }
  co_await worker->stop();
  out.other_still_served = co_await transport::is_socket_available(other.socket_path());
  co_await other.stop_server();
  co_return out;
}

TEST_F(RepoWorkerTest, StartOnAServedSocketRaisesAndLeavesTheOtherServerAlone) {
  index_served(root_);
  aio::Loop loop;
  RepoWorker worker(root_, tools_only());
  const OccupiedOutcome out = loop.run_until_complete(start_on_occupied_socket(&worker));
  EXPECT_EQ(out.error, transport::get_socket_path(root_) + " already served");
  EXPECT_TRUE(out.other_still_served);
  EXPECT_FALSE(worker.last_activity().has_value());
}

// --- activity ------------------------------------------------------------------------------------------

struct ActivityOutcome {
  std::optional<std::string> after_start, after_ping, after_request;
};

// Takes the time at three points: after the start, when no frame has come; after a ping, which
// counts as activity too; and after a request.
awaitable<ActivityOutcome> activity(RepoWorker* worker) {
  co_await worker->start();
  ActivityOutcome out;
  out.after_start = worker->last_activity();
  Client client(worker->repo_path());
  co_await open(&client);
  co_await send(&client, transport::create_ping_message("a"));
  co_await next(&client);
  out.after_ping = worker->last_activity();
  // The test asks for a strictly later time, compared in microseconds. The pause keeps two quick
  // frames from getting the same one.
  co_await aio::sleep(2ms);
  co_await send(&client, request(2, "tools/list"));
  co_await next(&client);
  out.after_request = worker->last_activity();
  co_await worker->stop();
  co_return out;
}

TEST_F(RepoWorkerTest, LastActivityIsTheLocalTimeOfTheLatestFrame) {
  index_served(root_);
  aio::Loop loop;
  RepoWorker worker(root_, tools_only());
  const utils::timefmt::DateTime before = utils::timefmt::now_local();
  const ActivityOutcome out = loop.run_until_complete(activity(&worker));

  EXPECT_FALSE(out.after_start.has_value());
  ASSERT_TRUE(out.after_ping.has_value());
  ASSERT_TRUE(out.after_request.has_value());
  const utils::timefmt::DateTime ping_time = utils::timefmt::fromisoformat(*out.after_ping);
  const utils::timefmt::DateTime request_time = utils::timefmt::fromisoformat(*out.after_request);
  EXPECT_GE(utils::timefmt::to_micros(ping_time), utils::timefmt::to_micros(before));
  EXPECT_GT(utils::timefmt::to_micros(request_time), utils::timefmt::to_micros(ping_time));
  // The time is local and carries no offset, so a "+" must not occur in the text.
  EXPECT_EQ(out.after_ping->find('+'), std::string::npos);
}

// --- keeping the index current ------------------------------------------------------------------------

bool finds(const Json& result, const std::string& name) {
  // Searches the whole answer as serialized text, wherever the name stands in it. Quotes in the
  // dump are usable as well: a search for a name with its quotes finds that exact string and no
  // longer one that begins the same way.
  return result.dump().find(name) != std::string::npos;
}

struct WatchOutcome {
  Json before, after;
};

// The search before the write shows that the name is unknown, so a later hit can only come from
// the new file. After that the tool is polled, because the watcher needs its debounce time and a
// pass.
awaitable<WatchOutcome> write_while_watched(RepoWorker* worker, IndexedRepo* repo) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  WatchOutcome out;
  Json query = Json::object();
  query["query"] = "brand_new_function";
  co_await send(&client, tool_call(1, "search", query));
  out.before = tool_result(co_await next(&client));
  repo->write("src/extra.py", "def brand_new_function():\n    return 42\n");
  auto found = [](const Json& result) { return finds(result, "src/extra.py"); };
  out.after = co_await poll_tool(&client, "search", query, found);
  co_await worker->stop();
  co_return out;
}

// A saved file reaches the index through its own event, without a pass over the whole tree.
TEST_F(RepoWorkerTest, AFileWrittenInTheRepositoryReachesTheIndex) {
  index_served(root_);
  LogCapture log(kLogger);
  aio::Loop loop;
  RepoWorker worker(root_, watching_events());
  const WatchOutcome out = loop.run_until_complete(write_while_watched(&worker, &repo_));
  EXPECT_FALSE(finds(out.before, "src/extra.py"));
  EXPECT_TRUE(finds(out.after, "src/extra.py"));
  // The two counts show the route: the change came through file events, and no pass over the whole
  // tree brought it in.
  EXPECT_GE(count_containing(log, "file events to the index of " + root_.string()), 1);
  EXPECT_EQ(count_containing(log, "Delta pass of " + root_.string()), 0);
}

// The watcher with a quiet interval far longer than any test: a saved file reaches the index before
// that only because a call asked for it. Calls wait as long as a test may take for the saved files.
RepoWorkerOptions answers_after_saves() {
  RepoWorkerOptions options = watching_events();
  // One hour in milliseconds. An answer that shows a saved file within the 30 s a call may wait
  // therefore cannot have come from the debounce running out.
  options.debounce_ms = 3'600'000;
  options.saved_changes_wait = std::chrono::duration_cast<std::chrono::milliseconds>(kHangBound);
  return options;
}

Json search_for(const std::string& name) {
  Json query = Json::object();
  query["query"] = name;
  return query;
}

// The result of one call, its first answer: no polling.
awaitable<Json> call_once(Client* client, int id, std::string tool, Json arguments) {
  // The next frame is taken as this call's answer, so no other request may be open on the client.
  // With several in flight, send and next are used separately and the ids compared.
  co_await send(client, tool_call(id, std::move(tool), std::move(arguments)));
  co_return tool_result(co_await next(client));
}

// One row of the table below: a change to the tree and what the search right after it must and
// must not show. A null pointer leaves that half unchecked.
struct SaveStep {
  const char* what;
  std::function<void(IndexedRepo&, const fs::path&)> change;
  const char* name;   // searched for right after the change
  const char* found;  // the path its answer must hold, or nullptr
  const char* gone;   // a path its answer must not hold, or nullptr
};

awaitable<std::vector<Json>> save_then_ask(RepoWorker* worker, IndexedRepo* repo,
                                           const std::vector<SaveStep>* steps) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  std::vector<Json> answers;
  int id = 1;
  for (const SaveStep& step : *steps) {
    // There is no pause between the change and the question; that is the case under test. The
    // steps share one worker and one tree, so each starts from what the one before it left.
    step.change(*repo, repo->root());
    answers.push_back(co_await call_once(&client, id++, "search", search_for(step.name)));
  }
  co_await worker->stop();
  co_return answers;
}

// An agent that saves and then asks gets an answer that holds its save, whatever the save did, long
// before the watcher's quiet interval would have handed the change over; the files go through the
// watcher's events, not a pass over the whole tree.
TEST_F(RepoWorkerTest, ACallRightAfterASaveSeesTheSave) {
  index_served(root_);
  LogCapture log(kLogger);
  // The rows build on each other: src/extra.py is created, moved to src/moved.py and then removed,
  // while src/app.py is rewritten in between. They cannot be reordered or run alone. For the move,
  // the answer must hold the new path and no longer the old one.
  const std::vector<SaveStep> steps = {
      {"a new file",
       [](IndexedRepo& repo, const fs::path&) {
         repo.write("src/extra.py", "def brand_new_function():\n    return 42\n");
       },
       "brand_new_function", "src/extra.py", nullptr},
      {"an indexed file changed",
       [](IndexedRepo& repo, const fs::path&) {
         repo.write("src/app.py", "def hello():\n    return 'hi'\n\n\ndef second_name():\n    return 2\n");
       },
       "second_name", "src/app.py", nullptr},
      {"a file moved",
       [](IndexedRepo&, const fs::path& root) { fs::rename(root / "src/extra.py", root / "src/moved.py"); },
       "brand_new_function", "src/moved.py", "src/extra.py"},
      {"a file removed", [](IndexedRepo&, const fs::path& root) { fs::remove(root / "src/moved.py"); },
       "brand_new_function", nullptr, "src/moved.py"},
      {"a class removed from a file",
       [](IndexedRepo& repo, const fs::path&) {
         repo.write("src/app.py", "def second_name():\n    return 2\n");
       },
       "Greeter", nullptr, "src/app.py"},
  };
  aio::Loop loop;
  RepoWorker worker(root_, answers_after_saves());
  const std::vector<Json> answers = loop.run_until_complete(save_then_ask(&worker, &repo_, &steps));
  ASSERT_EQ(answers.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Json& answer = answers[i];
    if (steps[i].found != nullptr) {
      EXPECT_TRUE(finds(answer, steps[i].found)) << steps[i].what << ": " << answer;
    }
    if (steps[i].gone != nullptr) {
      EXPECT_FALSE(finds(answer, steps[i].gone)) << steps[i].what << ": " << answer;
    }
    // The note appears when a call gave up waiting for a saved file. Its absence shows that the
    // answer was complete and not merely lucky.
    EXPECT_FALSE(answer.contains("index_note")) << steps[i].what << ": " << answer;
  }
  EXPECT_GE(count_containing(log, "file events to the index of " + root_.string()), 1);
  EXPECT_EQ(count_containing(log, "Delta pass of " + root_.string()), 0);
}

struct HeldPassOutcome {
  Json status, config;
  std::vector<int> reply_order;
  Json search;
};

// Holds the index's writers' lock, as a forced reindex or `rebuild` in another process would, so that
// no pass can take the saved file until the test lets go.
awaitable<HeldPassOutcome> ask_while_the_pass_is_held(RepoWorker* worker, IndexedRepo* repo) {
  // Taken before the start, so the lock is there before any file is saved. The start itself
  // succeeds all the same, as the index is sound and needs no repair.
  std::optional<workers::IndexLock> held = workers::lock_index(worker->repo_path());
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  HeldPassOutcome out;
  repo->write("src/extra.py", "def brand_new_function():\n    return 42\n");
  // The search goes out first, and the two calls that need no index follow on the same connection.
  // If the search held up the others, the first read would run into its time limit.
  co_await send(&client, tool_call(1, "search", search_for("brand_new_function")));
  co_await send(&client, tool_call(2, "status"));
  Json config = Json::object();
  config["action"] = "list";
  co_await send(&client, tool_call(3, "config", config));
  // The replies are sorted by id because their order is the result of the test. status and config
  // may come in either order; only the search has a fixed place, the last.
  for (int replies = 0; replies < 3; ++replies) {
    Json reply = co_await next(&client);
    const int id = reply.at("id").get<int>();
    out.reply_order.push_back(id);
    if (id == 2) out.status = tool_result(reply);
    if (id == 3) out.config = tool_result(reply);
    if (id == 1) out.search = tool_result(reply);
    // The search waits for the pass, which waits for the lock: let go once the others are answered.
    if (out.reply_order.size() == 2) held.reset();
  }
  co_await worker->stop();
  co_return out;
}

// Calls that read nothing a pass writes are answered while a saved file waits for its pass; the call
// that reads the index gets its answer once the pass could run, with the file in it.
TEST_F(RepoWorkerTest, OnlyCallsThatReadTheIndexWaitForTheSavedFiles) {
  index_served(root_);
  aio::Loop loop;
  RepoWorker worker(root_, answers_after_saves());
  const HeldPassOutcome out = loop.run_until_complete(ask_while_the_pass_is_held(&worker, &repo_));
  ASSERT_EQ(out.reply_order.size(), 3u);
  EXPECT_EQ(out.reply_order.back(), 1) << "the search was answered before the pass could run";
  EXPECT_TRUE(out.status.contains("status")) << out.status;
  EXPECT_FALSE(out.config.contains("error")) << out.config;
  EXPECT_TRUE(finds(out.search, "src/extra.py")) << out.search;
  EXPECT_FALSE(out.search.contains("index_note")) << out.search;
}

struct BoundOutcome {
  Json cut_short, cut_short_pack, later_pack, later;
};

// The lock is kept during both calls, so no pass can run and each waits its full 300 ms. After the
// release the search is polled until the file is there, and only then is the same context task
// asked again.
awaitable<BoundOutcome> ask_past_the_bound(RepoWorker* worker, IndexedRepo* repo) {
  std::optional<workers::IndexLock> held = workers::lock_index(worker->repo_path());
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  BoundOutcome out;
  repo->write("src/extra.py", "def brand_new_function():\n    return 42\n");
  out.cut_short = co_await call_once(&client, 1, "search", search_for("brand_new_function"));
  Json task = Json::object();
  task["action"] = "task";
  task["task"] = "brand_new_function";
  out.cut_short_pack = co_await call_once(&client, 2, "context", task);
  held.reset();
  auto found = [](const Json& result) { return finds(result, "src/extra.py"); };
  out.later = co_await poll_tool(&client, "search", search_for("brand_new_function"), found);
  // The same task as before, word for word. If the pack that was made without the file had been
  // cached, it would come back here together with its note.
  out.later_pack = co_await call_once(&client, 3, "context", task);
  co_await worker->stop();
  co_return out;
}

// A call waits for the saved files no longer than its bound: then it answers from the index as it
// stands and says what it may miss. Such an answer is never kept for later calls.
TEST_F(RepoWorkerTest, ACallThatWaitedItsBoundSaysWhatItMayNotShow) {
  index_served(root_);
  aio::Loop loop;
  RepoWorkerOptions options = answers_after_saves();
  options.saved_changes_wait = 300ms;
  RepoWorker worker(root_, options);
  const BoundOutcome out = loop.run_until_complete(ask_past_the_bound(&worker, &repo_));
  EXPECT_FALSE(finds(out.cut_short, "src/extra.py")) << out.cut_short;
  ASSERT_TRUE(out.cut_short.contains("index_note")) << out.cut_short;
  const std::string note = out.cut_short["index_note"].get<std::string>();
  EXPECT_NE(note.find("1 file saved shortly before the call"), std::string::npos) << note;
  // The note gives the bound in seconds: 300 ms become 0.3 s. It also counts the files that were
  // waiting, one here.
  EXPECT_NE(note.find("0.3 s"), std::string::npos) << note;
  EXPECT_TRUE(out.cut_short_pack.contains("index_note")) << out.cut_short_pack;
  EXPECT_TRUE(finds(out.later, "src/extra.py")) << out.later;
  EXPECT_FALSE(out.later.contains("index_note")) << out.later;
  EXPECT_FALSE(out.later_pack.contains("index_note")) << out.later_pack;
}

struct CrowdOutcome {
  std::vector<Json> first, second;
};

// Sends the calls of both groups without reading any reply, so they are all open at once. Ids from
// 100 belong to the first save and ids from 200 to the second, which is how the replies are sorted
// below, whatever order they come in.
awaitable<CrowdOutcome> crowd_after_saves(RepoWorker* worker, IndexedRepo* repo, int per_save) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  CrowdOutcome out;
  repo->write("src/first.py", "def first_saved_name():\n    return 1\n");
  for (int i = 0; i < per_save; ++i)
    co_await send(&client, tool_call(100 + i, "search", search_for("first_saved_name")));
  // Saved while the calls above wait, and perhaps while their pass runs: the calls below must see it.
  repo->write("src/second.py", "def second_saved_name():\n    return 2\n");
  for (int i = 0; i < per_save; ++i)
    co_await send(&client, tool_call(200 + i, "search", search_for("second_saved_name")));
  for (int i = 0; i < 2 * per_save; ++i) {
    Json reply = co_await next(&client);
    (reply.at("id").get<int>() < 200 ? out.first : out.second).push_back(tool_result(reply));
  }
  co_await worker->stop();
  co_return out;
}

// More calls at once than the worker has threads for them, around two saves: every call sees the
// saves made before it, and the saves cost no more passes than there were saves.
TEST_F(RepoWorkerTest, ManyCallsAroundTwoSavesAllSeeWhatWasSavedBeforeThem) {
  index_served(root_);
  LogCapture log(kLogger);
  aio::Loop loop;
  RepoWorker worker(root_, answers_after_saves());
  // 8 threads and 4 more make 12 calls for each save, 24 in all. Calls that waited on a thread
  // would use up the threads before the pass they wait for was done.
  constexpr int kPerSave = static_cast<int>(kCallThreadsSeen) + 4;
  const CrowdOutcome out = loop.run_until_complete(crowd_after_saves(&worker, &repo_, kPerSave));
  ASSERT_EQ(out.first.size(), static_cast<std::size_t>(kPerSave));
  ASSERT_EQ(out.second.size(), static_cast<std::size_t>(kPerSave));
  for (const Json& answer : out.first) EXPECT_TRUE(finds(answer, "src/first.py")) << answer;
  for (const Json& answer : out.second) EXPECT_TRUE(finds(answer, "src/second.py")) << answer;
  const int passes = count_containing(log, "file events to the index of " + root_.string());
  EXPECT_GE(passes, 1);
  // 24 calls may cause two passes at most, because calls that wait for the same save share its
  // pass. One is enough when the second file was saved before the first pass had collected its
  // files.
  EXPECT_LE(passes, 2);
}

struct BehindEmbeddingsOutcome {
  Json first, second;
};

// The first answer shows that the pass has stored src/many.py, which is the moment its embeddings
// begin. The second file is saved then, so its pass has to get past an embedding run of some 4000
// symbols.
awaitable<BehindEmbeddingsOutcome> save_while_embedding(RepoWorker* worker, IndexedRepo* repo) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  BehindEmbeddingsOutcome out;
  // Thousands of symbols without a vector: the pass's embeddings take many batches.
  std::string many;
  for (int i = 0; i < 4000; ++i)
    many += "def generated_" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n\n";
  repo->write("src/many.py", many);
  out.first = co_await call_once(&client, 1, "search", search_for("generated_1"));
  // Saved while those embeddings run.
  repo->write("src/later.py", "def saved_while_embedding():\n    return 1\n");
  out.second = co_await call_once(&client, 2, "search", search_for("saved_while_embedding"));
  co_await worker->stop();
  co_return out;
}

// A call that waits for a pass does not wait behind the embeddings of the pass before: they stop for
// it, instead of stepping aside for calls in flight, itself included, batch after batch.
TEST_F(RepoWorkerTest, ACallWaitingForAPassDoesNotWaitBehindTheEmbeddingsOfTheLastOne) {
  index_served(root_);
  test_support::TempDir config_home;
  // Points the user configuration at an empty directory, so the settings of whoever runs the tests
  // cannot choose another backend or service.
  ScopedEnv xdg("XDG_CONFIG_HOME", config_home.path().string());
  ScopedEnv chosen("HALVET_EMBEDDING_BACKEND", "tfidf");
  aio::Loop loop;
  RepoWorkerOptions options = answers_after_saves();
  // answers_after_saves inherits the switched-off embeddings of tools_only. Without this line no
  // embedding would run and the second call would have nothing to wait behind.
  options.embed_symbols = true;
  RepoWorker worker(root_, options);
  const BehindEmbeddingsOutcome out = loop.run_until_complete(save_while_embedding(&worker, &repo_));
  EXPECT_TRUE(finds(out.first, "src/many.py")) << out.first;
  EXPECT_TRUE(finds(out.second, "src/later.py")) << out.second;
  // The call has to be served within its 30 s bound. Had it waited behind the embeddings for that
  // long, it would answer with a note.
  EXPECT_FALSE(out.second.contains("index_note")) << out.second;
}

struct NoParserOutcome {
  Json first, second;
};

// The first Dockerfile has to be in the index before the setting changes. That is why the listing
// is polled in between: saved together, both files could be taken by one pass under one setting.
awaitable<NoParserOutcome> save_under_changed_setting(RepoWorker* worker, IndexedRepo* repo, fs::path root) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  NoParserOutcome out;
  // A file listed is a file indexed (code search reads the tree and finds it before that).
  const auto first_found = [](const Json& result) { return finds(result, "\"Dockerfile\""); };
  const auto second_found = [](const Json& result) { return finds(result, "Dockerfile.dev"); };
  const Json listing = Json::object();
  repo->write("Dockerfile", "FROM debian # first_marker\n");
  out.first = co_await poll_tool(&client, "files", listing, first_found);
  // Saved while the worker runs: no language is taken as one without a parser any more.
  test_support::write_file(config::get_default_config_path(root), "index:\n  no_parser_languages: []\n");
  repo->write("Dockerfile.dev", "FROM debian # second_marker\n");
  out.second = co_await poll_tool(&client, "files", listing, second_found);
  co_await worker->stop();
  co_return out;
}

// A setting that counts from the next operation reaches a running worker: the Dockerfile saved after
// `index.no_parser_languages` was emptied has its missing parser logged, the one saved before not.
TEST_F(RepoWorkerTest, ASettingSavedWhileTheWorkerRunsCountsFromItsNextPass) {
  index_served(root_);
  aio::Loop loop;
  RepoWorker worker(root_, watching_events());
  const NoParserOutcome out = loop.run_until_complete(save_under_changed_setting(&worker, &repo_, root_));
  ASSERT_TRUE(finds(out.first, "\"Dockerfile\"")) << out.first.dump();
  ASSERT_TRUE(finds(out.second, "Dockerfile.dev")) << out.second.dump();
  std::vector<std::string> warned;
  // One JSON object on each line. Entries of other types are passed over, so only warnings about a
  // missing or failing parser are collected.
  std::ifstream log(root_ / "memory" / "codebase-index" / "errors.jsonl");
  for (std::string line; std::getline(log, line);) {
    const Json entry = Json::parse(line);
    if (entry.value("type", "") == "parse_warning") warned.push_back(entry.value("file", ""));
  }
  EXPECT_EQ(std::count_if(warned.begin(), warned.end(),
                          [](const std::string& path) { return path.ends_with("Dockerfile.dev"); }),
            1)
      << testing::PrintToString(warned);
  // "Dockerfile.dev" does not end with "Dockerfile", so this count concerns the first file alone,
  // which was indexed while its language still stood in the list.
  EXPECT_EQ(std::count_if(warned.begin(), warned.end(),
                          [](const std::string& path) { return path.ends_with("Dockerfile"); }),
            0)
      << testing::PrintToString(warned);
}

// Every write of this process at or past `bytes` into any file fails (EFBIG, as a full disk fails
// it), until the object goes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // A write past the limit raises SIGXFSZ, whose default action ends the process. Ignored, the
    // write returns with an error, which is what the worker has to deal with.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // may raise the soft one again in lift().
    rlimit tight = old_;
    tight.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &tight);
  }
  // Not copyable: a second object would restore the limit a second time, perhaps while the first
  // is still meant to hold.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() { lift(); }
  // Restores the limit before the signal's old handler, so there is no moment in which a write
  // could still exceed the limit and end the process. The flag makes a second call, such as the
  // destructor's after an early lift(), do nothing.
  void lift() {
    if (lifted_) return;
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool lifted_ = false;
};

struct FullDiskOutcome {
  Json while_full, found, after;
};

// The limit holds for the whole process, so it is kept only until the status reports the trouble
// and ends with its block. Nothing is saved after that: the search finds the file only if the
// worker tries again by itself.
awaitable<FullDiskOutcome> write_while_the_disk_is_full(RepoWorker* worker, IndexedRepo* repo) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  FullDiskOutcome out;
  {
    // The source file fits below the limit; the index's pages lie past it.
    FileSizeLimit full(2048);
    repo->write("src/extra.py", "def brand_new_function():\n    return 42\n");
    // value() with a default lets an answer without the field pass as "not yet", where at() would
    // throw.
    auto degraded = [](const Json& result) { return result.value("health", "") == "degraded"; };
    out.while_full = co_await poll_tool(&client, "status", Json::object(), degraded);
  }
  Json query = Json::object();
  query["query"] = "brand_new_function";
  auto found = [](const Json& result) { return finds(result, "src/extra.py"); };
  out.found = co_await poll_tool(&client, "search", query, found);
  auto healthy = [](const Json& result) { return result.value("health", "") == "healthy"; };
  out.after = co_await poll_tool(&client, "status", Json::object(), healthy);
  co_await worker->stop();
  co_return out;
}

// While the index cannot be written the status says so, and the file that failed to store is stored
// again by itself once writes succeed: no other save and no periodic pass is needed.
TEST_F(RepoWorkerTest, AFileThatFailedToWriteIsStoredOnceWritesSucceedAgain) {
  index_served(root_);
  LogCapture log(kLogger);
  aio::Loop loop;
  RepoWorker worker(root_, watching_events());
  const FullDiskOutcome out = loop.run_until_complete(write_while_the_disk_is_full(&worker, &repo_));
  EXPECT_EQ(out.while_full["health"], "degraded") << out.while_full;
  EXPECT_NE(out.while_full.value("message", "").find("Index writes have been failing"), std::string::npos)
      << out.while_full;
  EXPECT_TRUE(finds(out.found, "src/extra.py")) << out.found;
  EXPECT_EQ(out.after["health"], "healthy") << out.after;
  EXPECT_FALSE(out.after.contains("message") &&
               out.after["message"].get<std::string>().find("writes") != std::string::npos)
      << out.after;
  EXPECT_GE(count_containing(log, "again after failed writes"), 1);
  // Together with the count above, this shows that the file came in through the retry and not
  // through a pass over the tree.
  EXPECT_EQ(count_containing(log, "Delta pass of " + root_.string()), 0);
}

// For tests whose subject is a log line: runs the worker, without any client, until a record
// contains the text. It stops the worker after the time limit too, so the caller has to check the
// count.
awaitable<void> serve_until_logged(RepoWorker* worker, LogCapture* log, std::string awaited) {
  co_await worker->start();
  const auto deadline = aio::Clock::now() + kHangBound;
  while (count_containing(*log, awaited) == 0 && aio::Clock::now() < deadline) co_await aio::sleep(5ms);
  co_await worker->stop();
}

// The periodic delta pass runs with no event at all: what the watcher missed reaches the index.
TEST_F(RepoWorkerTest, AFallbackDeltaPassRunsEveryPeriod) {
  index_served(root_);
  LogCapture log(kLogger);
  aio::Loop loop;
  RepoWorkerOptions options = tools_only();
  // Periodic passes belong to the watcher, so it has to be on although no file changes. 0.05 s
  // makes the first one due almost at once.
  options.watch_files = true;
  options.delta_check_interval_s = 0.05;
  RepoWorker worker(root_, options);
  const std::string awaited = "Delta pass of " + root_.string();
  loop.run_until_complete(serve_until_logged(&worker, &log, awaited));
  EXPECT_GE(count_containing(log, awaited), 1);
}

awaitable<Json> status_after_catch_up(RepoWorker* worker) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  // Both conditions are needed. During the pass a file may be counted while the status is not yet
  // "ready", and a "ready" without files would not show that anything was indexed.
  auto indexed = [](const Json& result) {
    return result.value("files_indexed", 0) >= 1 && result.value("status", "") == "ready";
  };
  Json status = co_await poll_tool(&client, "status", Json::object(), indexed);
  co_await worker->stop();
  co_return status;
}

// index_served is not called here: the worker has to create the database and fill it by its
// catch-up pass.
TEST_F(RepoWorkerTest, AnUnindexedRepositoryIsIndexedAfterStart) {
  aio::Loop loop;
  RepoWorkerOptions options = tools_only();
  options.catch_up_pass = true;
  RepoWorker worker(root_, options);
  const Json status = loop.run_until_complete(status_after_catch_up(&worker));
  EXPECT_EQ(status["files_indexed"], 1);
  EXPECT_EQ(status["status"], "ready");
  EXPECT_EQ(status["progress"], 100);
  // The worker's own pass is reported as a forced reindex is.
  ASSERT_TRUE(status["last_index"].is_object()) << status.dump();
  // Even the first fill of an empty index runs as a delta pass: the one committed file is new
  // compared with nothing, so one file is processed.
  EXPECT_EQ(status["last_index"]["type"], "delta");
  EXPECT_EQ(status["last_index"]["files_processed"], 1);
  EXPECT_TRUE(fs::exists(workers::index_db_path(root_)));
}

// Polls for the status "error". If the pass wrongly ended in another state, the last answer is
// returned at the deadline and the test prints it.
awaitable<Json> status_once_failed(RepoWorker* worker) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  auto failed = [](const Json& result) { return result.value("status", "") == "error"; };
  Json status = co_await poll_tool(&client, "status", Json::object(), failed);
  co_await worker->stop();
  co_return status;
}

// A pass that fails part-way leaves the status at "error", never "ready".
TEST_F(RepoWorkerTest, APassThatFailsIsReportedAsAnError) {
  index_served(root_);
  {
    // The trigger is added after src/app.py was indexed, so the existing row stays and the failure
    // hits the insertion of the new file, in the middle of the pass.
    storage::Repository repository = storage::create_repository(workers::index_db_path(root_), root_);
    // Stands in for a disk that fills up while the pass stores the new file.
    testing_database(repository)
        .execute(
            "CREATE TRIGGER fill_the_disk BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'database or disk "
            "is "
            "full'); END");
    repository.close();
  }
  // Written before the worker starts, so the catch-up pass finds it without a watcher.
  repo_.write("src/extra.py", "def brand_new_function():\n    return missing_helper()\n");
  aio::Loop loop;
  RepoWorkerOptions options = tools_only();
  options.catch_up_pass = true;
  RepoWorker worker(root_, options);
  const Json status = loop.run_until_complete(status_once_failed(&worker));
  EXPECT_EQ(status["status"], "error") << status;
  EXPECT_NE(status["message"].get<std::string>().find("The last index pass failed"), std::string::npos);
}

// Embedding follows the pass, so files_indexed alone comes too early. The worker is stopped only
// after the awaited record; a stop before it would leave vectors missing from the count the test
// makes.
awaitable<Json> status_once_indexed(RepoWorker* worker, LogCapture* log, std::string awaited_log) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  auto indexed = [](const Json& result) { return result.value("files_indexed", 0) >= 1; };
  Json status = co_await poll_tool(&client, "status", Json::object(), indexed);
  co_await wait_for_log(log, awaited_log);
  co_await worker->stop();
  co_return status;
}

// Opens the index through its own connection after the worker has stopped and counts the rows, so
// the result is what was stored and not what the log claims.
std::int64_t stored_embeddings(const fs::path& root) {
  storage::Repository repository = storage::create_repository(workers::index_db_path(root), root);
  const std::int64_t count =
      storage::as_int((*testing_database(repository).fetchone("SELECT COUNT(*) FROM symbol_embeddings"))[0]);
  repository.close();
  return count;
}

// The model's name is bound as a parameter, not written into the statement. Counting by name shows
// which backend made the vectors, which the plain total cannot.
std::int64_t stored_embeddings_of(const fs::path& root, std::string_view model) {
  storage::Repository repository = storage::create_repository(workers::index_db_path(root), root);
  const std::int64_t count =
      storage::as_int((*testing_database(repository)
                            .fetchone("SELECT COUNT(*) FROM symbol_embeddings WHERE model_name = ?",
                                      {std::string(model)}))[0]);
  repository.close();
  return count;
}

// Under the automatic choice as under a named backend: semantic search has vectors to search.
TEST_F(RepoWorkerTest, SymbolsAreEmbeddedAfterAPassUnderEveryBackend) {
  test_support::TempDir config_home;
  ScopedEnv xdg("XDG_CONFIG_HOME", config_home.path().string());
  for (const std::string backend : {"tfidf", "auto"}) {
    SCOPED_TRACE(backend);
    ScopedEnv chosen("HALVET_EMBEDDING_BACKEND", backend);
    // Starts each backend from an empty index. With the first round's vectors still there, the
    // second might find nothing to embed and never log the awaited line.
    fs::remove_all(workers::index_directory(root_));
    LogCapture log(kLogger);
    aio::Loop loop;
    RepoWorkerOptions options = tools_only();
    options.catch_up_pass = true;
    options.embed_symbols = true;
    RepoWorker worker(root_, options);
    const std::string awaited = "Embedded 3 symbols of " + root_.string();
    const Json status = loop.run_until_complete(status_once_indexed(&worker, &log, awaited));
    EXPECT_TRUE(log_has(log, awaited));
    EXPECT_EQ(status["files_indexed"], 1);
    // hello, Greeter and Greeter.greet
    EXPECT_EQ(stored_embeddings(root_), 3);
  }
}

// Vectors another backend made are replaced by the active backend's.
TEST_F(RepoWorkerTest, VectorsOfAnotherBackendAreMadeAgain) {
  test_support::TempDir config_home;
  ScopedEnv xdg("XDG_CONFIG_HOME", config_home.path().string());
  ScopedEnv chosen("HALVET_EMBEDDING_BACKEND", "tfidf");
  index_served(root_);
  {
    storage::Repository repository = storage::create_repository(workers::index_db_path(root_), root_);
    const std::int64_t id =
        storage::as_int((*testing_database(repository).fetchone("SELECT MIN(id) FROM symbols"))[0]);
    // One of the three symbols gets a vector under another model's name; the other two have none.
    // The awaited "Embedded 3 symbols" therefore includes replacing this one.
    repository.store_symbol_embedding(id, std::vector<double>(8, 0.5), "old-model");
    repository.close();
  }
  LogCapture log(kLogger);
  aio::Loop loop;
  RepoWorkerOptions options = tools_only();
  options.catch_up_pass = true;
  options.embed_symbols = true;
  RepoWorker worker(root_, options);
  const std::string awaited = "Embedded 3 symbols of " + root_.string();
  loop.run_until_complete(status_once_indexed(&worker, &log, awaited));
  // The built-in backend's vectors are sparse and name their model so.
  EXPECT_TRUE(log_has(log, "Symbols of " + root_.string() + " are embedded again with tfidf:sparse"));
  // The stale vector must be gone and not merely joined by a new one. The two counts together give
  // 0 under the old name and 3 under the active one.
  EXPECT_EQ(stored_embeddings_of(root_, "old-model"), 0);
  EXPECT_EQ(stored_embeddings_of(root_, "tfidf:sparse"), 3);
}

// The status once `awaited_log` has been logged.
awaitable<Json> status_after_log(RepoWorker* worker, LogCapture* log, std::string awaited_log) {
  // The order of waiting matters: the status is asked only after the record, so it describes the
  // state after the last step of the pass, and one question is enough.
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  co_await wait_for_log(log, awaited_log);
  co_await send(&client, tool_call(1, "status"));
  Json status = tool_result(co_await next(&client));
  co_await worker->stop();
  co_return status;
}

// After its pass the worker rebinds the edges the indexer could only guess, when the user-wide
// configuration asks for it, and the status shows the pass's summary; without the switch nothing is
// asked and the status has no such entry. The embedding pass runs after the rebinding, so its log line
// says the rebinding has ended.
TEST_F(RepoWorkerTest, AmbiguousEdgesAreReboundAfterAPassOnlyWhenConfigured) {
  // Two files define the same two functions, so each of the two calls in web/main.py has two
  // possible targets. That gives the 2 groups expected below. The symbols add up to 3 in app.py, 2
  // in each tools.py and 1 in main.py, hence "Embedded 8 symbols".
  const std::string tools = "def common():\n    return 1\n\n\ndef fetch():\n    return 2\n";
  repo_.write("alpha/tools.py", tools);
  repo_.write("beta/tools.py", tools);
  repo_.write("web/main.py", "def run():\n    common()\n    return fetch()\n");
  repo_.commit("ambiguous");
  // Plays the decision service: it looks through the offered candidates for the one in
  // beta/tools.py and answers with its id. The id is read from the request because the test does
  // not know how candidates are numbered. With no such candidate the choice stays "none".
  test_support::DecisionServer server([](const Json& request) {
    std::string beta = "none";
    for (const auto& [id, text] : request["questions"]["target"]["criteria"].items()) {
      if (text.get<std::string>().find(" in beta/tools.py ") != std::string::npos) beta = id;
    }
    Json answers = Json::object();
    answers["target"] = {{"choice", beta}, {"confidence", 0.9}};
    answers["injection"] = {{"noul", 0.0}};
    return test_support::decision_reply(answers);
  });
  test_support::TempDir config_home;
  ScopedEnv xdg("XDG_CONFIG_HOME", config_home.path().string());
  ScopedEnv key("HALVET_DECISION_API_KEY", "sk-worker-test");
  ScopedEnv backend("HALVET_EMBEDDING_BACKEND", "tfidf");
  // Off comes first on purpose. The server keeps its requests over both rounds, so the check that
  // nothing was asked holds only before the round that asks.
  for (const bool switched_on : {false, true}) {
    SCOPED_TRACE(switched_on);
    test_support::write_file(
        config_home.path() / "halvet-mordane/config.yaml",
        "decision:\n  enabled: true\n  base_url: " + server.url() +
            "\n  send_source: true\n  resolve_edges: " + (switched_on ? "true" : "false") + "\n");
    fs::remove_all(workers::index_directory(root_));
    // The index is made anew so that its edges are the indexer's guesses again and the count of
    // model edges begins at zero.
    index_served(root_);
    LogCapture log(kLogger);
    aio::Loop loop;
    RepoWorkerOptions options = tools_only();
    options.catch_up_pass = true;
    options.embed_symbols = true;
    RepoWorker worker(root_, options);
    const Json status =
        loop.run_until_complete(status_after_log(&worker, &log, "Embedded 8 symbols of " + root_.string()));
    storage::Repository repository = storage::create_repository(workers::index_db_path(root_), root_);
    // Edges the service decided are marked with resolution 'model', so they can be counted apart
    // from those the indexer bound itself.
    const std::int64_t model_edges = storage::as_int(
        (*testing_database(repository).fetchone("SELECT COUNT(*) FROM edges WHERE resolution = 'model'"))[0]);
    repository.close();
    if (switched_on) {
      EXPECT_EQ(model_edges, 2);
      EXPECT_EQ(server.requests().size(), 2u);
      ASSERT_TRUE(status.contains("edge_resolution"));
      EXPECT_EQ(status["edge_resolution"]["groups"], 2);
      EXPECT_EQ(status["edge_resolution"]["rebound"], 2);
      EXPECT_EQ(status["edge_resolution"]["calls"], 2);
    } else {
      EXPECT_EQ(model_edges, 0);
      EXPECT_TRUE(server.requests().empty());
      EXPECT_FALSE(status.contains("edge_resolution"));
    }
  }
}

// A forced reindex through the status tool is a pass like the worker's own: the rebinding follows it.
awaitable<Json> status_after_forced_reindex(RepoWorker* worker) {
  // The reply to the reindex is read only to take it off the connection, since the rebinding may
  // end later. The status is then polled until it has the summary.
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  Json reindex = Json::object();
  reindex["action"] = "reindex";
  co_await send(&client, tool_call(1, "status", reindex));
  co_await next(&client);
  auto resolved = [](const Json& result) { return result.contains("edge_resolution"); };
  Json status = co_await poll_tool(&client, "status", Json::object(), resolved);
  co_await worker->stop();
  co_return status;
}

// One ambiguous call makes one group and one request. The service answers "external", so the
// summary counts one external edge and nothing is bound to either candidate. No catch-up pass is
// switched on, so the forced reindex is the only one that can lead to the rebinding.
TEST_F(RepoWorkerTest, AForcedReindexIsFollowedByTheRebinding) {
  const std::string tools = "def common():\n    return 1\n";
  repo_.write("alpha/tools.py", tools);
  repo_.write("beta/tools.py", tools);
  repo_.write("web/main.py", "def run():\n    return common()\n");
  repo_.commit("ambiguous");
  index_served(root_);
  test_support::DecisionServer server([](const Json&) {
    Json answers = Json::object();
    answers["target"] = {{"choice", "external"}, {"confidence", 0.9}};
    answers["injection"] = {{"noul", 0.0}};
    return test_support::decision_reply(answers);
  });
  test_support::TempDir config_home;
  ScopedEnv xdg("XDG_CONFIG_HOME", config_home.path().string());
  ScopedEnv key("HALVET_DECISION_API_KEY", "sk-worker-test");
  test_support::write_file(config_home.path() / "halvet-mordane/config.yaml",
                           "decision:\n  enabled: true\n  base_url: " + server.url() +
                               "\n  send_source: true\n  resolve_edges: true\n");
  aio::Loop loop;
  RepoWorker worker(root_, tools_only());
  const Json status = loop.run_until_complete(status_after_forced_reindex(&worker));
  ASSERT_TRUE(status.contains("edge_resolution")) << status;
  EXPECT_EQ(status["edge_resolution"]["groups"], 1);
  EXPECT_EQ(status["edge_resolution"]["external"], 1);
  EXPECT_EQ(server.requests().size(), 1u);
}

struct BranchOutcome {
  Json before, after;
};

// The status is read once before the switch to have a branch to compare with. The switch changes
// no file, so the new name can only come from polling the branch.
awaitable<BranchOutcome> switch_branch(RepoWorker* worker) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  BranchOutcome out;
  co_await send(&client, tool_call(1, "status"));
  out.before = tool_result(co_await next(&client));
  test_support::git(worker->repo_path(), {"checkout", "-q", "-b", "feature"});
  auto switched = [](const Json& result) { return result.value("branch", "") == "feature"; };
  out.after = co_await poll_tool(&client, "status", Json::object(), switched);
  co_await worker->stop();
  co_return out;
}

TEST_F(RepoWorkerTest, ABranchSwitchIsReportedByTheStatus) {
  index_served(root_);
  aio::Loop loop;
  RepoWorkerOptions options = tools_only();
  options.poll_branches = true;
  options.branch_check_interval = 0.05;
  RepoWorker worker(root_, options);
  const BranchOutcome out = loop.run_until_complete(switch_branch(&worker));
  EXPECT_EQ(out.before["branch"], "main");
  EXPECT_EQ(out.after["branch"], "feature");
}

// The collector is shared by the whole process and keeps counting over tests, so callers work with
// differences. A tool that was never timed has no entry and counts as zero.
std::int64_t context_builds() {
  for (const utils::ToolStatsSnapshot& stats : utils::get_timing_collector().get_all_stats()) {
    if (stats.name == "context") return stats.count;
  }
  return 0;
}

struct PackOutcome {
  std::int64_t builds_for_repeat = 0;   // packs built for one request asked twice
  std::int64_t builds_for_variant = 0;  // packs built for a request with another argument
  Json first, repeated, after_change;
};

// Counts builds by difference. Requests 1 and 2 are equal and add one build, the second answer
// coming from the cache. Requests 3 and 4 carry another argument and add two, since a pack with
// snippets is built again each time: 3 in all, minus the 1 already counted, leaves 2.
awaitable<PackOutcome> packs_across_a_change(RepoWorker* worker, IndexedRepo* repo) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  PackOutcome out;
  Json arguments = Json::object();
  arguments["task"] = "change hello and brand_new_function";
  const std::int64_t before = context_builds();
  co_await send(&client, tool_call(1, "context", arguments));
  out.first = tool_result(co_await next(&client));
  co_await send(&client, tool_call(2, "context", arguments));
  out.repeated = tool_result(co_await next(&client));
  out.builds_for_repeat = context_builds() - before;
  Json variant = arguments;
  variant["include_snippets"] = true;
  co_await send(&client, tool_call(3, "context", variant));
  co_await next(&client);
  co_await send(&client, tool_call(4, "context", variant));
  co_await next(&client);
  out.builds_for_variant = context_builds() - before - out.builds_for_repeat;
  // A cached pack that outlived the pass would never name the new function.
  repo->write("src/extra.py", "def brand_new_function():\n    return hello()\n");
  // The parentheses matter. The task text itself names brand_new_function without them, so only
  // the signature from the index can match.
  auto names_it = [](const Json& result) { return finds(result, "brand_new_function()"); };
  out.after_change = co_await poll_tool(&client, "context", arguments, names_it);
  co_await worker->stop();
  co_return out;
}

TEST_F(RepoWorkerTest, RepeatedContextPacksComeFromTheCacheUntilTheIndexChanges) {
  index_served(root_);
  aio::Loop loop;
  RepoWorkerOptions options = tools_only();
  options.watch_files = true;
  options.debounce_ms = 50;
  RepoWorker worker(root_, options);
  const PackOutcome out = loop.run_until_complete(packs_across_a_change(&worker, &repo_));
  EXPECT_EQ(out.builds_for_repeat, 1);
  EXPECT_EQ(out.repeated, out.first);
  EXPECT_EQ(out.builds_for_variant, 2);
  EXPECT_FALSE(finds(out.first, "brand_new_function()"));
  EXPECT_TRUE(finds(out.after_change, "brand_new_function()"));
}

// --- configuration changes --------------------------------------------------------------------------

TEST(NeedsWorkerRestart, OnlyKeysWhoseRestartClassIsWorker) {
  // A set of changed keys and whether it calls for a new worker.
  struct Case {
    std::vector<std::string> keys;
    bool restart;
  };
  // One key of the worker's class is enough: index.git_timeout_s alone restarts nothing, but
  // together with daemon.embedding_backend the answer is yes. Section names alone, incomplete
  // names and an empty list have to give no.
  const std::vector<Case> cases = {
      {{"wiki.max_pages"}, true},
      {{"generation.model"}, true},
      // What the worker reads when it starts for its automatic builds and its retries: a saved change
      // reaches it through a new worker.
      {{"wiki.enabled"}, true},
      {{"wiki.branches"}, true},
      {{"wiki.default_branch_only"}, true},
      {{"wiki.file_change_threshold"}, true},
      {{"wiki.min_interval_s"}, true},
      {{"wiki.schedule_interval_s"}, true},
      {{"wiki.idle_only"}, true},
      {{"index.syntax_retry_delay_s"}, true},
      {{"index.git_timeout_s", "daemon.embedding_backend"}, true},
      {{"index.languages"}, false},
      {{"daemon.max_workers", "service.log_level"}, false},
      // Names that are no configuration key.
      {{"worker.enable_watcher"}, false},
      {{"wiki.nope", "wiki", ".max_pages", "wiki."}, false},
      {{}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(needs_worker_restart(c.keys), c.restart) << ::testing::PrintToString(c.keys);
}

// The result lies in shared memory because the handler runs as a coroutine of the server and may
// end after the code that registered it. It reads one frame and closes.
awaitable<void> capture_one(std::shared_ptr<std::optional<Json>> out,
                            std::shared_ptr<aio::StreamReader> reader,
                            std::shared_ptr<aio::StreamWriter> writer) {
  *out = co_await transport::read_message(reader, 10.0);
  writer->close();
}

// Each flag starts with the value the test rejects, so a step that was left out cannot pass for a
// good result.
struct RestartOutcome {
  bool sent_for_worker_key = false;
  bool sent_for_other_key = true;
  std::optional<Json> received;
  bool sent_without_daemon = true;
};

// Goes through three situations in order: a worker key with no daemon listening, which cannot be
// sent; a key of another class with the daemon there, which must not be sent; and both together,
// which must. The worker itself is never started, as sending needs only its repository path.
awaitable<RestartOutcome> config_changes(RepoWorker* worker, std::string control_path) {
  RestartOutcome out;
  const std::vector<std::string> worker_key{"wiki.max_pages"};
  const std::vector<std::string> other_key{"index.git_timeout_s"};
  const std::vector<std::string> both_keys{"index.git_timeout_s", "wiki.max_pages"};
  out.sent_without_daemon = co_await worker->on_config_changed(worker_key);
  auto received = std::make_shared<std::optional<Json>>();
  transport::SocketTransport control(control_path);
  transport::ClientHandler handler = [received](std::shared_ptr<aio::StreamReader> reader,
                                                std::shared_ptr<aio::StreamWriter> writer) {
    return capture_one(received, std::move(reader), std::move(writer));
  };
  co_await control.start_server(std::move(handler));
  out.sent_for_other_key = co_await worker->on_config_changed(other_key);
  out.sent_for_worker_key = co_await worker->on_config_changed(both_keys);
  // A sent frame is not yet a received one: the handler still has to run on this same loop, so the
  // wait yields until it has stored the frame.
  const auto deadline = aio::Clock::now() + kHangBound;
  while (!received->has_value() && aio::Clock::now() < deadline) co_await aio::sleep(5ms);
  out.received = *received;
  co_await control.stop_server();
  co_return out;
}

TEST_F(RepoWorkerTest, AChangedWorkerKeyAsksTheDaemonForARestart) {
  const std::string control_path = transport::get_daemon_socket_path();
  aio::Loop loop;
  RepoWorker worker(root_, tools_only());
  const RestartOutcome out = loop.run_until_complete(config_changes(&worker, control_path));
  EXPECT_FALSE(out.sent_without_daemon);
  EXPECT_FALSE(out.sent_for_other_key);
  EXPECT_TRUE(out.sent_for_worker_key);
  ASSERT_TRUE(out.received.has_value());
  EXPECT_EQ((*out.received)["method"], "worker.restart");
  EXPECT_EQ((*out.received)["params"]["repo_path"], root_.string());
  // Without an id the message is a JSON-RPC notification, to which no answer is due.
  EXPECT_FALSE(out.received->contains("id"));
}

// Stands in for the daemon's control socket: keeps every frame and, on "worker.restart", stops the
// worker as the daemon does before it starts a new one.
struct FakeDaemon {
  RepoWorker* worker = nullptr;
  std::vector<Json> received;
  aio::Event restarted;
};

// Stops the worker from inside the control connection, as a real daemon would. The event is set
// only after stop() has returned, so whoever waits for it finds the worker already stopped. The
// loop ends when the worker's side of the connection closes.
awaitable<void> serve_control(FakeDaemon* daemon, std::shared_ptr<aio::StreamReader> reader,
                              std::shared_ptr<aio::StreamWriter> writer) {
  for (;;) {
    std::optional<Json> message = co_await transport::read_message(reader, 10.0);
    if (!message) break;
    daemon->received.push_back(*message);
    if ((*message)["method"] == "worker.restart") {
      co_await daemon->worker->stop();
      daemon->restarted.set();
    }
  }
  writer->close();
}

struct ConfigReplies {
  std::vector<Json> results;
  bool closed_after_restart = false;
};

// The control server has to listen before the worker starts. The three changes are sent one by
// one, each answer read first, and the one that needs a new worker comes last because the worker
// is gone after it.
awaitable<ConfigReplies> change_config_through_the_socket(FakeDaemon* daemon, std::string control_path) {
  transport::SocketTransport control(control_path);
  transport::ClientHandler handler = [daemon](std::shared_ptr<aio::StreamReader> reader,
                                              std::shared_ptr<aio::StreamWriter> writer) {
    return serve_control(daemon, std::move(reader), std::move(writer));
  };
  co_await control.start_server(std::move(handler));
  co_await daemon->worker->start();
  Client client(daemon->worker->repo_path());
  co_await open(&client);
  const std::vector<Json> changes = {
      Json{{"action", "set"}, {"section", "index"}, {"key", "git_timeout_s"}, {"value", "45"}},
      Json{{"action", "set"}, {"section", "daemon"}, {"key", "max_workers"}, {"value", "4"}},
      Json{{"action", "set"}, {"section", "wiki"}, {"key", "max_pages"}, {"value", "7"}},
  };
  ConfigReplies replies;
  int id = 1;
  for (const Json& change : changes) {
    co_await send(&client, tool_call(id++, "config", change));
    Json reply = co_await next(&client);
    replies.results.push_back(tool_result(reply));
  }
  asio::awaitable<void> restarted = daemon->restarted.wait();
  co_await aio::with_timeout(std::move(restarted), kHangBound);
  // The restart was carried out, so the client's connection must have ended with the old worker.
  replies.closed_after_restart = !(co_await receive(&client)).has_value();
  co_await control.stop_server();
  co_return replies;
}

TEST_F(RepoWorkerTest, AConfigChangeThatNeedsANewWorkerIsAnsweredThenRestartsIt) {
  test_support::TempDir config_home;
  // The user-wide configuration lies in a temporary directory, so the tool neither reads nor
  // changes the settings of whoever runs the tests.
  ScopedEnv xdg("XDG_CONFIG_HOME", config_home.path().string());
  index_served(root_);
  aio::Loop loop;
  RepoWorkerOptions options = tools_only();
  options.control_socket_path = transport::get_daemon_socket_path();
  RepoWorker worker(root_, options);
  FakeDaemon daemon;
  daemon.worker = &worker;
  const ConfigReplies replies =
      loop.run_until_complete(change_config_through_the_socket(&daemon, options.control_socket_path));

  ASSERT_EQ(replies.results.size(), 3u);
  const Json& none = replies.results[0];
  EXPECT_EQ(none["restart_target"], "none");
  EXPECT_EQ(none["restarted"], false);
  EXPECT_EQ(none["note"], "Saved; takes effect on the next operation.");
  const Json& daemon_key = replies.results[1];
  EXPECT_EQ(daemon_key["restart_target"], "daemon");
  EXPECT_EQ(daemon_key["restarted"], false);
  EXPECT_NE(daemon_key["note"].get<std::string>().find("`halvet-mordane daemon stop`"), std::string::npos)
      << daemon_key;
  const Json& worker_key = replies.results[2];
  EXPECT_EQ(worker_key["restart_target"], "worker");
  // The value was sent as the text "7" and comes back as a number: the tool converts it to the
  // key's type before it saves.
  EXPECT_EQ(worker_key["new"], 7);
  EXPECT_EQ(worker_key["restarted"], true);
  EXPECT_EQ(worker_key["note"], "Saved; this repository's worker restarts to apply this change.");

  // One request, for the worker key alone, and only after its reply had been written.
  ASSERT_EQ(daemon.received.size(), 1u);
  EXPECT_EQ(daemon.received[0]["method"], "worker.restart");
  EXPECT_EQ(daemon.received[0]["params"]["repo_path"], root_.string());
  EXPECT_TRUE(replies.closed_after_restart);
}

// Stands in for the daemon when the index goes: notes the restart request, and stops the worker only
// when the test says so, so that what the worker answers meanwhile can be seen.
struct HeldRestart {
  // The three events pass control back and forth: the handler sets `asked` when the request has
  // come, the test sets `proceed` when it has seen enough, and the handler sets `restarted` after
  // the worker was stopped.
  RepoWorker* worker = nullptr;
  aio::Event asked;
  aio::Event proceed;
  aio::Event restarted;
};

awaitable<void> hold_restart(HeldRestart* daemon, std::shared_ptr<aio::StreamReader> reader,
                             std::shared_ptr<aio::StreamWriter> writer) {
  for (;;) {
    std::optional<Json> message = co_await transport::read_message(reader, 10.0);
    if (!message) break;
    // Other messages on the control socket are passed over, so only a restart request can set the
    // events.
    if ((*message)["method"] != "worker.restart") continue;
    daemon->asked.set();
    co_await daemon->proceed.wait();
    co_await daemon->worker->stop();
    daemon->restarted.set();
  }
  writer->close();
}

struct RemovedIndex {
  Json before, meanwhile, after;
  bool ignore_file = false;
};

// Removes the directory under a running worker, waits for its restart request, and asks the old
// worker once more while the stop is held back. Only then may the stop proceed and the next worker
// start; both serve the same socket path, so the second cannot start before the first has stopped.
awaitable<RemovedIndex> remove_the_served_index(HeldRestart* daemon, RepoWorker* next_worker) {
  transport::SocketTransport control(transport::get_daemon_socket_path());
  transport::ClientHandler handler = [daemon](std::shared_ptr<aio::StreamReader> reader,
                                              std::shared_ptr<aio::StreamWriter> writer) {
    return hold_restart(daemon, std::move(reader), std::move(writer));
  };
  co_await control.start_server(std::move(handler));
  co_await daemon->worker->start();
  RemovedIndex out;
  {
    Client client(daemon->worker->repo_path());
    co_await open(&client);
    co_await send(&client, tool_call(1, "status"));
    out.before = tool_result(co_await next(&client));
    // The open database file can still be read after its name is gone, so tool calls alone would
    // not notice. The worker's regular check of the index has to.
    fs::remove_all(workers::index_directory(daemon->worker->repo_path()));
    co_await aio::with_timeout(daemon->asked.wait(), kHangBound);
    co_await send(&client, tool_call(2, "status"));
    // Kept as the whole reply, because it is a protocol error without a tool result.
    out.meanwhile = co_await next(&client);
  }
  daemon->proceed.set();
  co_await aio::with_timeout(daemon->restarted.wait(), kHangBound);
  // What the daemon does next: a new worker for the repository.
  co_await next_worker->start();
  Client client(next_worker->repo_path());
  co_await open(&client);
  auto indexed = [](const Json& result) {
    return result.value("files_indexed", 0) >= 1 && result.value("status", "") == "ready";
  };
  out.after = co_await poll_tool(&client, "status", Json::object(), indexed);
  out.ignore_file = fs::exists(workers::index_directory(next_worker->repo_path()) / ".gitignore");
  co_await next_worker->stop();
  co_await control.stop_server();
  co_return out;
}

TEST_F(RepoWorkerTest, AnIndexRemovedWhileServedIsReportedAndMadeAfreshByTheNextWorker) {
  index_served(root_);
  aio::Loop loop;
  RepoWorkerOptions options = tools_only();
  options.index_check_interval = 20ms;
  RepoWorker worker(root_, options);
  // Set after the first worker was constructed, for the second alone: it finds no index and has to
  // build one, while the first must not write a new one on its own.
  options.catch_up_pass = true;
  RepoWorker next_worker(root_, options);
  HeldRestart daemon;
  daemon.worker = &worker;
  const RemovedIndex out = loop.run_until_complete(remove_the_served_index(&daemon, &next_worker));

  EXPECT_EQ(out.before["files_indexed"], 1);
  EXPECT_EQ(out.meanwhile["error"]["code"], transport::INDEX_NOT_READY);
  EXPECT_NE(out.meanwhile["error"]["message"].get<std::string>().find("removed"), std::string::npos);
  EXPECT_EQ(out.after["files_indexed"], 1);
  EXPECT_TRUE(fs::exists(workers::index_db_path(root_)));
  EXPECT_TRUE(out.ignore_file);
}

// --- page-set builds --------------------------------------------------------------------------------

// A chat model that answers only once the test lets it: a build that asks it anything runs until then.
class HeldModel {
 public:
  // The handler blocks in the server until release() has been called, and the wait's predicate
  // keeps it there on a spurious wake-up. Once open, the gate stays open, so later requests of the
  // same build are answered at once.
  HeldModel()
      : server_([this](const test_support::ReceivedRequest&) {
          std::unique_lock guard(lock_);
          opened_.wait(guard, [this] { return open_; });
          return test_support::Reply{200, test_support::completion_body("An answer.", "test-model", 5, 3)};
        }) {}
  // Opens the gate before any member is destroyed. A handler still waiting on the condition could
  // otherwise not return while the server is being taken down.
  ~HeldModel() { release(); }
  void release() {
    {
      // The flag is changed under the mutex so that a handler between its test and its wait cannot
      // miss it. The notification follows after the lock was given back, so the woken handler can
      // take it at once.
      const std::lock_guard guard(lock_);
      open_ = true;
    }
    opened_.notify_all();
  }
  std::string base_url() const { return server_.url("/v1"); }
  // Requests are counted when they arrive, not when they are answered; the test relies on this to
  // see that a build has reached the model while it is held.
  std::size_t requests() const { return server_.requests().size(); }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
  test_support::LoopbackServer server_;  // last: it goes, and stops answering, before the gate does
};

// The configuration: local embeddings, the chat model at `base_url` (which only the user's own
// configuration may name), and `extra`, whole sections of the repository's in YAML.
void configure(const fs::path& root, const std::string& base_url, const std::string& extra = "") {
  // Needs XDG_CONFIG_HOME to be set, since a path cannot be made from a null pointer. The
  // fixture's own user environment or a ScopedEnv has to provide it.
  test_support::write_file(fs::path(std::getenv("XDG_CONFIG_HOME")) / "halvet-mordane/config.yaml",
                           "generation:\n  base_url: " + base_url + "\n");
  // Overwrites the repository's configuration as a whole. Without retries and streaming, one
  // failed model call counts at once and the answers are plain. `extra` is appended as it is, so
  // it must begin a new section and must not repeat daemon or generation.
  test_support::write_file(root / "memory/codebase-index/config.yaml",
                           "daemon:\n  embedding_backend: tfidf\ngeneration:\n  provider: openai\n"
                           "  model: test-model\n  stream: false\n  max_retries: 0\n  timeout_s: 30\n" +
                               extra);
}

Json wiki(std::string action) {
  return Json{{"action", std::move(action)}};
}

// False as long as the status has no build at all, so polling goes on until one is known.
// Completed and failed both count as ended; the caller checks which it was.
bool build_ended(const Json& status) {
  return status.contains("build") && status["build"].value("state", "") != "running";
}

struct BackgroundBuild {
  Json started, second, running, finished;
  std::size_t model_calls_while_held = 0;
};

// Both generate calls are sent before the model is released, so the first build is still running
// when the second asks. Had the call waited for its build, its reply would never come, since the
// release stands further down.
awaitable<BackgroundBuild> generate_while_the_model_waits(RepoWorker* worker, HeldModel* model) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  BackgroundBuild out;
  co_await send(&client, tool_call(1, "wiki", wiki("generate")));
  out.started = tool_result(co_await next(&client));
  co_await send(&client, tool_call(2, "wiki", wiki("generate")));
  out.second = tool_result(co_await next(&client));
  // The build is held at its first model call: the status sees it running.
  const auto deadline = aio::Clock::now() + kHangBound;
  while (model->requests() == 0 && aio::Clock::now() < deadline) co_await aio::sleep(5ms);
  // Noted before the release. At least one call must be waiting, which shows that the status below
  // was taken in the middle of a build.
  out.model_calls_while_held = model->requests();
  co_await send(&client, tool_call(3, "wiki", wiki("status")));
  out.running = tool_result(co_await next(&client));
  model->release();
  out.finished = co_await poll_tool(&client, "wiki", wiki("status"), build_ended);
  co_await worker->stop();
  co_return out;
}

// The call that asks for a build answers while the build waits on the model; a second one starts
// nothing; the status shows the build running, then its result.
TEST_F(RepoWorkerTest, AGenerateCallStartsTheBuildInTheBackgroundAndTheStatusFollowsIt) {
  index_served(root_);
  ScopedEnv key("HALVET_LLM_API_KEY", "sk-test");
  HeldModel model;
  configure(root_, model.base_url());
  aio::Loop loop;
  RepoWorker worker(root_, tools_only());
  const BackgroundBuild out = loop.run_until_complete(generate_while_the_model_waits(&worker, &model));

  EXPECT_EQ(out.started["status"], "started") << out.started;
  const std::string branch = out.started["branch"].get<std::string>();
  EXPECT_EQ(branch, utils::get_default_branch(root_));
  EXPECT_NE(out.started["message"].get<std::string>().find("action='status'"), std::string::npos);
  EXPECT_EQ(out.second["status"], "in_progress") << out.second;
  EXPECT_EQ(out.second["branch"], branch);
  EXPECT_GE(out.model_calls_while_held, 1u);

  ASSERT_TRUE(out.running.contains("build")) << out.running;
  // The status keeps its own fields first; what the worker knows of its build comes last.
  EXPECT_EQ(out.running.begin().key(), "built");
  // An ordered_json keeps the order of insertion, so the element before end() is the one that was
  // added last.
  EXPECT_EQ((--out.running.end()).key(), "build");
  const Json& running = out.running["build"];
  EXPECT_EQ(running["state"], "running") << running;
  EXPECT_EQ(running["trigger"], "agent");
  EXPECT_EQ(running["branch"], branch);
  EXPECT_FALSE(running.contains("result"));

  const Json& finished = out.finished["build"];
  ASSERT_EQ(finished["state"], "completed") << out.finished;
  EXPECT_TRUE(finished["finished_at"].is_string());
  const Json& result = finished["result"];
  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(result["used_llm"], true) << result;
  // Pages that failed are counted too: the model gives the same short sentence to every question,
  // and the test asks only that pages were worked on, not that each succeeded.
  EXPECT_GT(result["pages_built"].get<int>() + result["pages_failed"].get<int>(), 0) << result;
  EXPECT_TRUE(fs::exists(root_ / "memory/lorebook" / branch / "manifest.json"));
}

awaitable<Json> failed_build(RepoWorker* worker) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  co_await send(&client, tool_call(1, "wiki", wiki("generate")));
  const Json started = tool_result(co_await next(&client));
  // An EXPECT and not an ASSERT, because ASSERT leaves the function with a plain return, which a
  // coroutine does not allow.
  EXPECT_EQ(started["status"], "started") << started;
  Json status = co_await poll_tool(&client, "wiki", wiki("status"), build_ended);
  co_await worker->stop();
  co_return status;
}

// A build that fails is shown with its error.
TEST_F(RepoWorkerTest, ABuildThatFailsIsShownWithItsError) {
  index_served(root_);
  configure(root_, "http://127.0.0.1:9/v1");
  // The page sets' directory cannot be made: a file has its name.
  test_support::write_file(root_ / "memory/lorebook", "not a directory\n");
  aio::Loop loop;
  RepoWorker worker(root_, tools_only());
  const Json status = loop.run_until_complete(failed_build(&worker));
  const Json& build = status["build"];
  ASSERT_EQ(build["state"], "failed") << status;
  EXPECT_TRUE(build["error"].is_string());
  EXPECT_FALSE(build["error"].get<std::string>().empty());
  // A failed build has an error in place of a result; a reader can tell the two apart by which
  // member is there.
  EXPECT_FALSE(build.contains("result"));
}

struct AutomaticBuilds {
  int started_after_threshold = 0;
  Json first;
  int started_after_more_changes = 0;
  bool held_back = false;
};

// Waits until at least `count` records contain the text. Counting from the beginning of the
// capture lets a test wait for the second event of a kind by asking for 2.
awaitable<void> wait_for_count(const LogCapture* log, std::string text, int count) {
  const auto deadline = aio::Clock::now() + kHangBound;
  while (count_containing(*log, text) < count && aio::Clock::now() < deadline) co_await aio::sleep(5ms);
}

// The first file is counted as 1 of 2, and nothing may have started by then. The second reaches
// the threshold. The build is awaited to its end before two more files are written, so that they
// count toward a new build and are not met by a running one.
awaitable<AutomaticBuilds> change_files_until_built(RepoWorker* worker, IndexedRepo* repo, LogCapture* log,
                                                    bool expect_second) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  AutomaticBuilds out;
  const std::string root = worker->repo_path().string();
  const std::string started = "Automatic page-set build of " + root + " on branch";
  repo->write("src/one.py", "def one():\n    return 1\n");
  co_await wait_for_count(log, "1 of 2 changed files toward the next automatic page-set build of " + root, 1);
  EXPECT_EQ(count_containing(*log, started), 0);
  repo->write("src/two.py", "def two():\n    return 2\n");
  co_await wait_for_count(log, started, 1);
  out.first = co_await poll_tool(&client, "wiki", wiki("status"), build_ended);
  out.started_after_threshold = count_containing(*log, started);
  repo->write("src/three.py", "def three():\n    return 3\n");
  repo->write("src/four.py", "def four():\n    return 4\n");
  if (expect_second) {
    co_await wait_for_count(log, started, 2);
    co_await poll_tool(&client, "wiki", wiki("status"), build_ended);
  } else {
    // With the least interval of 3600 s the second build is due but may not start. The record that
    // it was held back gives a definite moment to check, where waiting for something that does not
    // happen would have none.
    co_await wait_for_count(log, "held back", 1);
  }
  out.started_after_more_changes = count_containing(*log, started);
  out.held_back = count_containing(*log, "held back") > 0;
  co_await worker->stop();
  co_return out;
}

// Two changed files reach the threshold: an automatic build follows, and another after two more only
// when the least interval since the last one has passed.
TEST_F(RepoWorkerTest, AnAutomaticBuildFollowsTheThresholdOfChangedFilesAndKeepsTheLeastInterval) {
  ScopedEnv key("HALVET_LLM_API_KEY", "sk-test");
  test_support::ChatServer chat({test_support::chat_reply("An answer.")});
  for (const double min_interval : {3600.0, 0.0}) {
    SCOPED_TRACE(min_interval);
    // Removes the index, the configuration and the page sets of the round before, and the loop
    // below removes the files it wrote. Left in place, those files would be indexed already and
    // rewriting them would not count as a change.
    fs::remove_all(root_ / "memory");
    for (const char* extra : {"src/one.py", "src/two.py", "src/three.py", "src/four.py"}) {
      fs::remove(root_ / extra);
    }
    index_served(root_);
    configure(root_, chat.base_url(),
              "wiki:\n  enabled: true\n  file_change_threshold: 2\n  idle_only: false\n  min_interval_s: " +
                  std::to_string(min_interval) + "\n");
    LogCapture log(kLogger);
    aio::Loop loop;
    RepoWorkerOptions options = tools_only();
    options.watch_files = true;
    options.debounce_ms = 50;
    options.delta_check_interval_s = 0;
    RepoWorker worker(root_, options);
    const bool again = min_interval == 0.0;
    const AutomaticBuilds out =
        loop.run_until_complete(change_files_until_built(&worker, &repo_, &log, again));

    EXPECT_EQ(out.started_after_threshold, 1);
    const Json& first = out.first["build"];
    EXPECT_EQ(first["state"], "completed") << out.first;
    EXPECT_EQ(first["trigger"], "file changes");
    EXPECT_EQ(first["result"]["used_llm"], true);
    // One build with the interval of 3600 s and two with 0. The count is cumulative, so it
    // includes the first build.
    EXPECT_EQ(out.started_after_more_changes, again ? 2 : 1);
    EXPECT_EQ(out.held_back, !again);
  }
}

struct IdleOutcome {
  bool waited_for_the_call = false;
  int started_while_the_call_ran = 0;
  int started_after_it = 0;
};

// The held status call makes the worker busy during the file change. The record that the build
// waits is the point at which the test counts the starts, still zero; then the gate opens, the
// call is answered and the build may begin.
awaitable<IdleOutcome> change_files_during_a_call(RepoWorker* worker, IndexedRepo* repo, LogCapture* log,
                                                  aio::Event* gate) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  const std::string root = worker->repo_path().string();
  const std::string started = "Automatic page-set build of " + root + " on branch";
  // A call that the gate holds: the worker is serving it while the files change.
  co_await send(&client, tool_call(1, "status"));
  repo->write("src/one.py", "def one():\n    return 1\n");
  IdleOutcome out;
  co_await wait_for_count(log, "waits until no call is being answered", 1);
  out.waited_for_the_call = count_containing(*log, "waits until no call is being answered") > 0;
  out.started_while_the_call_ran = count_containing(*log, started);
  gate->set();
  co_await next(&client);
  co_await wait_for_count(log, started, 1);
  out.started_after_it = count_containing(*log, started);
  // Lets the build finish before the worker is stopped. The gate is open by now, so these status
  // calls pass.
  co_await poll_tool(&client, "wiki", wiki("status"), build_ended);
  co_await worker->stop();
  co_return out;
}

TEST_F(RepoWorkerTest, WithIdleOnlyAnAutomaticBuildWaitsUntilNoCallIsServed) {
  ScopedEnv key("HALVET_LLM_API_KEY", "sk-test");
  test_support::ChatServer chat({test_support::chat_reply("An answer.")});
  index_served(root_);
  // One changed file is enough here, so the open call is the only thing that keeps the build from
  // starting.
  configure(root_, chat.base_url(),
            "wiki:\n  enabled: true\n  file_change_threshold: 1\n  idle_only: true\n");
  LogCapture log(kLogger);
  aio::Loop loop;
  aio::Event gate;
  RepoWorkerOptions options = tools_only();
  options.watch_files = true;
  options.debounce_ms = 50;
  options.delta_check_interval_s = 0;
  gate_tool_calls(options, &gate);
  RepoWorker worker(root_, options);
  const IdleOutcome out = loop.run_until_complete(change_files_during_a_call(&worker, &repo_, &log, &gate));
  EXPECT_TRUE(out.waited_for_the_call);
  EXPECT_EQ(out.started_while_the_call_ran, 0);
  EXPECT_EQ(out.started_after_it, 1);
}

// Automatic builds follow the settings that allow them: a schedule builds without any change, on the
// default branch, or on a branch that `branches` names once `default_branch_only` is off.
TEST_F(RepoWorkerTest, ScheduledBuildsRunOnlyOnTheBranchesTheSettingsAllow) {
  ScopedEnv key("HALVET_LLM_API_KEY", "sk-test");
  test_support::ChatServer chat({test_support::chat_reply("An answer.")});
  index_served(root_);
  const std::string branch = utils::get_default_branch(root_);
  const std::string schedule = "  enabled: true\n  schedule_interval_s: 0.05\n";
  struct Case {
    std::string wiki;
    bool builds;
  };
  // The settings work together: while default_branch_only is on, the list of branches has no
  // effect and the default branch is built. Once it is off, the list decides: [other] leaves the
  // current branch out, and with the branch's own name added it is built.
  const std::vector<Case> cases = {
      {schedule, true},
      {schedule + "  branches: [other]\n", true},  // ignored while default_branch_only is on
      {schedule + "  default_branch_only: false\n  branches: [other]\n", false},
      {schedule + "  default_branch_only: false\n  branches: [other, " + branch + "]\n", true},
  };
  const std::string started =
      "Automatic page-set build of " + root_.string() + " on branch " + branch + " started (schedule)";
  const std::string skipped = "Automatic page-set build of " + root_.string() + " skipped: branch " + branch +
                              " is not one the wiki settings build";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wiki);
    configure(root_, chat.base_url(), "wiki:\n  idle_only: false\n" + c.wiki);
    LogCapture log(kLogger);
    aio::Loop loop;
    RepoWorker worker(root_, tools_only());
    // Each case waits for the record it expects, started or skipped. The counts that follow then
    // check that the opposite one did not appear as well.
    loop.run_until_complete(serve_until_logged(&worker, &log, c.builds ? started : skipped));
    EXPECT_EQ(count_containing(log, started), c.builds ? 1 : 0);
    EXPECT_EQ(count_containing(log, skipped), c.builds ? 0 : 1);
  }
}

// Without a configured chat model nothing is built by itself, and the worker says so once.
TEST_F(RepoWorkerTest, NoAutomaticBuildWithoutAChatModel) {
  index_served(root_);
  test_support::ChatServer chat({test_support::chat_reply("An answer.")});
  // No key: the chat model is not configured.
  configure(root_, chat.base_url(),
            "wiki:\n  enabled: true\n  idle_only: false\n  schedule_interval_s: 0.05\n");
  LogCapture log(kLogger);
  aio::Loop loop;
  RepoWorker worker(root_, tools_only());
  // The schedule comes due every 0.05 s, yet the reason is to be logged a single time. That no
  // request reached the chat server confirms that no build was tried.
  loop.run_until_complete(serve_until_logged(&worker, &log, "no chat model is configured"));
  EXPECT_EQ(count_containing(log, "no chat model is configured"), 1);
  EXPECT_EQ(count_containing(log, "Automatic page-set build of " + root_.string() + " on branch"), 0);
  EXPECT_TRUE(chat.requests().empty());
}

// --- files with syntax errors ------------------------------------------------------------------------------

struct RetryOutcome {
  Json before_fix, after_retry;
};

// The first wait makes sure that the broken text was indexed and its retry scheduled. Search and
// correction then have to fit into the delay of 1.5 s. No watcher runs, so the corrected file can
// reach the index only through that retry.
awaitable<RetryOutcome> fix_after_the_pass(RepoWorker* worker, IndexedRepo* repo, LogCapture* log) {
  co_await worker->start();
  Client client(worker->repo_path());
  co_await open(&client);
  const std::string root = worker->repo_path().string();
  co_await wait_for_count(log, "Delta pass of " + root, 1);
  RetryOutcome out;
  Json query = Json::object();
  query["query"] = "finished_later";
  co_await send(&client, tool_call(1, "search", query));
  out.before_fix = tool_result(co_await next(&client));
  // The editor finishes the file; no watcher tells the worker.
  repo->write("src/draft.py", "def started():\n    return 1\n\n\ndef finished_later():\n    return 2\n");
  co_await wait_for_count(log, "again after syntax errors", 1);
  auto found = [](const Json& result) { return finds(result, "def finished_later()"); };
  out.after_retry = co_await poll_tool(&client, "search", query, found);
  co_await worker->stop();
  co_return out;
}

// A file saved half-written is indexed again after the delay and reaches the index as finished.
TEST_F(RepoWorkerTest, AFileWithASyntaxErrorIsIndexedAgainAfterTheDelay) {
  index_served(root_);
  test_support::write_file(root_ / "memory/codebase-index/config.yaml",
                           "index:\n  syntax_retry_delay_s: 1.5\n");
  // The second definition breaks off in the middle of its name and parameter list, so the file
  // cannot be parsed whole and finished_later occurs nowhere in it.
  repo_.write("src/draft.py", "def started():\n    return 1\n\n\ndef finished_lat(:\n");
  LogCapture log(kLogger);
  aio::Loop loop;
  RepoWorkerOptions options = tools_only();
  options.catch_up_pass = true;
  RepoWorker worker(root_, options);
  const RetryOutcome out = loop.run_until_complete(fix_after_the_pass(&worker, &repo_, &log));
  EXPECT_FALSE(finds(out.before_fix, "finished_later")) << out.before_fix;
  EXPECT_TRUE(finds(out.after_retry, "def finished_later()")) << out.after_retry;
  // One file, announced once: the corrected file parses, so no further retry follows.
  EXPECT_EQ(count_containing(log, "Indexing 1 files of " + root_.string() + " again after syntax errors"), 1);
}

// --- the worker's log --------------------------------------------------------------------------------------

std::string read_text(const fs::path& path) {
  // A file that does not exist yet gives an empty text and no error, which the polling in the test
  // below depends on. The stream buffer's iterators copy every character, white space included.
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(RepoWorkerTest, TheWorkersRecordsGoToItsOwnLog) {
  aio::Loop loop;
  RepoWorkerOptions options = tools_only();
  options.catch_up_pass = true;
  RepoWorker worker(root_, options);
  LogCapture log(kLogger);
  const std::string awaited = "Delta pass of " + root_.string();
  loop.run_until_complete(serve_until_logged(&worker, &log, awaited));
  // Written through the same logger but outside the worker's loop. It must stay out of the
  // worker's file, so the assignment follows who logs and not the logger's name.
  journalkit::get_logger(kLogger).warning("a record of nobody's worker");
  const fs::path worker_log =
      user_.dir() / "state/halvet-mordane/logs" / transport::get_repo_hash(root_) / "worker.log";
  // The file is written by the log's own thread.
  std::string text;
  // The loop has ended by now, so this wait uses the steady clock and sleeps the thread. It reads
  // the whole file again each time until the awaited record has been written.
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  while (text.find(awaited) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    text = read_text(worker_log);
  }
  EXPECT_NE(text.find("Logging initialized: " + worker_log.string()), std::string::npos) << text;
  // The expected text includes the separators, the logger's name and the level, so it checks the
  // format of a line as well as its message.
  EXPECT_NE(text.find(" - halvet_mordane.daemon.worker - INFO - " + awaited), std::string::npos) << text;
  EXPECT_EQ(text.find("a record of nobody's worker"), std::string::npos) << text;
}

}  // namespace
}  // namespace halvet_mordane::repoworker
