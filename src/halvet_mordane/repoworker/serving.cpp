// Serving the repository socket: every frame is one JSON-RPC message for the agent-protocol core of
// the standalone server, answered as one frame. Keepalive pings are answered on the read loop
// itself, and every request runs as a task of its own, so that a long tool call never delays a pong
// and a shim never takes a busy worker for a dead one.

#include <chrono>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/repoworker/impl.h"
#include "halvet_mordane/transport/agentrpc.h"
#include "halvet_mordane/transport/protocol.h"
#include "halvet_mordane/utils/aiostream.h"

namespace halvet_mordane::repoworker {

namespace {

namespace aio = utils::aio;
using namespace std::chrono_literals;

constexpr auto kGoodbyeTimeout = 1s;

std::string method_of(const Json& message) {
  if (!message.is_object()) return {};
  const auto method = message.find("method");
  return method != message.end() && method->is_string() ? method->get<std::string>() : std::string();
}

// Ends one request's share of its connection, and of the worker's calls, however the request ends.
struct RequestDone {
  RepoWorker::Impl* impl;
  Connection* connection;
  ~RequestDone() {
    if (--connection->in_flight == 0) connection->idle.set();
    impl->last_call_ended = aio::Clock::now();
    // An automatic build that waits for an idle worker may start now.
    if (--impl->calls_in_flight == 0) impl->automatic_check.set();
  }
};

// Waits, for a bounded time, until opening the index has ended.
asio::awaitable<void> wait_for_index(RepoWorker::Impl* impl) {
  try {
    co_await aio::with_timeout(impl->index_opened.wait(), impl->options.index_wait);
  } catch (const aio::TimeoutError&) {
  }
}

asio::awaitable<std::optional<Json>> reply_to(RepoWorker::Impl* impl, Json message) {
  if (impl->options.before_request) {
    asio::awaitable<void> hook = impl->options.before_request(method_of(message));
    co_await std::move(hook);
  }
  if (!impl->tools) {
    if (method_of(message) != "tools/call")
      co_return co_await impl->protocol->handle_message(std::move(message));
    co_await wait_for_index(impl);
    if (!impl->tools) {
      co_return transport::create_error_response(message["id"], transport::INDEX_NOT_READY,
                                                 "Index not ready");
    }
  }
  if (impl->index_gone && method_of(message) == "tools/call") {
    co_return transport::create_error_response(
        message["id"], transport::INDEX_NOT_READY,
        "Index not ready: the index was removed while it was served and is being made afresh");
  }
  co_return co_await impl->tools->server.handle_message(std::move(message));
}

// Writes the reply; a reply that cannot be framed (too large, not serialisable) is replaced by an
// internal error, so that the client is never left waiting for an answer that will not come.
asio::awaitable<void> write_reply(std::shared_ptr<aio::StreamWriter> writer, Json reply) {
  const Json id = reply.is_object() && reply.contains("id") ? reply["id"] : Json(nullptr);
  bool framed = true;
  try {
    co_await transport::write_message(writer, std::move(reply));
  } catch (const transport::ProtocolError& error) {
    worker_log().warning("Reply to request %s could not be sent: %s", id.dump(), error.what());
    framed = false;
  }
  if (!framed) {
    Json fallback = transport::create_error_response(id, transport::INTERNAL_ERROR, "Internal error");
    co_await transport::write_message(writer, std::move(fallback));
  }
}

asio::awaitable<void> answer_request(RepoWorker::Impl* impl, std::shared_ptr<Connection> connection,
                                     Json message) {
  const RequestDone done{impl, connection.get()};
  bool restart = false;
  try {
    std::optional<Json> reply = co_await reply_to(impl, std::move(message));
    // A `config` call runs on the loop without a pause from the saved change to here, so a restart
    // wanted now is this request's own.
    restart = std::exchange(impl->restart_after_reply, false);
    if (reply) co_await write_reply(connection->writer, std::move(*reply));
  } catch (const std::exception& error) {
    if (aio::is_cancellation(std::current_exception())) throw;
    // The client went away before its answer: nothing left to tell it.
    worker_log().debug("Request not answered: %s", error.what());
  }
  // Only now: the restart ends this connection, and the agent must learn that its change was saved.
  if (restart) impl->request_restart();
}

asio::awaitable<void> answer_ping(RepoWorker::Impl* impl, std::shared_ptr<Connection> connection, Json ping) {
  (void)impl;
  const Json id = transport::get_ping_id(ping).value_or(Json(nullptr));
  Json pong = transport::create_pong_message(id, transport::get_ping_timestamp(ping));
  co_await transport::write_message(connection->writer, std::move(pong));
}

}  // namespace

asio::awaitable<void> read_connection(RepoWorker::Impl* impl, std::shared_ptr<Connection> connection) {
  const aio::Executor executor = co_await asio::this_coro::executor;
  try {
    for (;;) {
      // No limit on the silence between frames; a frame that stops arriving ends the connection, so
      // that a peer cannot hold one open by announcing a frame it never sends.
      std::optional<Json> message = co_await transport::read_message(connection->reader, std::nullopt,
                                                                     impl->options.frame_stall_timeout);
      if (!message) break;
      impl->touch();
      if (transport::is_ping_message(*message)) {
        co_await answer_ping(impl, connection, std::move(*message));
        continue;
      }
      // Pongs and goodbyes of the shim need no answer.
      if (transport::is_internal_message(*message)) continue;
      ++connection->in_flight;
      ++impl->calls_in_flight;
      connection->idle.clear();
      connection->requests.add(aio::spawn(executor, answer_request(impl, connection, std::move(*message))));
    }
  } catch (const std::exception& error) {
    if (aio::is_cancellation(std::current_exception())) throw;
    worker_log().warning("Connection ended: %s", error.what());
  }
  // The shim may close its sending side while answers are still due (a half-close): they are
  // finished and written before this side closes.
  if (connection->in_flight > 0) {
    worker_log().debug("Client closed its sending side with %d answers due", connection->in_flight);
    co_await connection->idle.wait();
  }
  connection->writer->close();
}

asio::awaitable<void> RepoWorker::Impl::serve_connection(std::shared_ptr<aio::StreamReader> reader,
                                                         std::shared_ptr<aio::StreamWriter> writer) {
  if (stopped) {
    writer->close();
    co_return;
  }
  // The worker's own executor, so that the requests of the connection log to the worker's log.
  const aio::Executor loop = executor ? *executor : aio::Executor(co_await asio::this_coro::executor);
  auto connection = std::make_shared<Connection>();
  connection->reader = std::move(reader);
  connection->writer = std::move(writer);
  connection->idle.set();
  connection->reading = aio::spawn(loop, read_connection(this, connection));
  connections.push_back(connection);
  worker_log().debug("Client connected to %s", socket_path);
  try {
    co_await connection->reading.wait_done();
  } catch (const std::exception&) {
    if (!aio::is_cancellation(std::current_exception())) throw;
  }
  connections.remove(connection);
  worker_log().debug("Client disconnected from %s", socket_path);
}

asio::awaitable<void> RepoWorker::Impl::say_goodbye() {
  const std::list<std::shared_ptr<Connection>> clients = connections;
  for (const std::shared_ptr<Connection>& connection : clients) {
    try {
      Json goodbye = transport::create_goodbye_message("shutdown");
      asio::awaitable<void> write = transport::write_message(connection->writer, std::move(goodbye));
      co_await aio::with_timeout(std::move(write), kGoodbyeTimeout);
    } catch (const std::exception& error) {
      if (aio::is_cancellation(std::current_exception())) throw;
      worker_log().debug("Goodbye not delivered: %s", error.what());
    }
  }
}

asio::awaitable<void> RepoWorker::Impl::end_connections() {
  std::vector<aio::AnyTask> tasks;
  for (const std::shared_ptr<Connection>& connection : connections) {
    for (const aio::AnyTask& request : connection->requests.tasks()) tasks.push_back(request);
    tasks.push_back(connection->reading);
    connection->writer->abort();
  }
  for (const aio::AnyTask& task : tasks) task.cancel();
  for (const aio::AnyTask& task : tasks) {
    try {
      co_await task.wait_done();
    } catch (const std::exception&) {
      if (!aio::is_cancellation(std::current_exception())) throw;
    }
  }
}

}  // namespace halvet_mordane::repoworker
