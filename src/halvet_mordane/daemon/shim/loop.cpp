// The connection loop: bootstrap, connect, run the tasks of one link, decide between ending and
// reconnecting, and answer what a dropped link leaves unanswered.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "fmt/format.h"
#include "halvet_mordane/daemon/shim.h"
#include "halvet_mordane/daemon/shim/internal.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/monitors/hostguard.h"
#include "halvet_mordane/transport/socket.h"
#include "halvet_mordane/utils/aiostream.h"
#include "halvet_mordane/utils/pyjson.h"

namespace halvet_mordane::daemon {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace aio = utils::aio;

namespace {

using shim_internal::logger;
using shim_internal::seconds;

// After the end of standard input: waits until every forwarded request is answered, the worker
// ends the link, or the drain time runs out.
asio::awaitable<void> drain_answers(std::vector<aio::Task<void>> link_tasks, ShimContext* ctx) {
  if (ctx->pending_requests.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto answered = aio::spawn(executor, ctx->all_answered.wait());
  std::vector<aio::AnyTask> watched{link_tasks[1], link_tasks[2], answered};
  auto waiting = aio::wait_for_first(std::move(watched), aio::Pending::leave);
  try {
    co_await aio::with_timeout(std::move(waiting), seconds(ctx->settings.drain_timeout));
  } catch (const aio::TimeoutError&) {
    logger().warning("No answer to %s request(s) within %.1fs after end of input",
                     ctx->pending_requests.size(), ctx->settings.drain_timeout);
  }
  answered.cancel();
}

// How the finished tasks ended: whether one reported a lost link, and the exit code.
std::pair<bool, int> judge_tasks(const std::vector<aio::Task<void>>& link_tasks) {
  bool lost = false;
  int code = 0;
  for (const auto& task : link_tasks) {
    if (!task.done() || task.cancelled()) continue;
    try {
      task.result();
    } catch (const transport::ConnectionLostError& error) {
      logger().warning("Connection lost: %s", error.what());
      lost = true;
    } catch (const std::system_error& error) {
      if (aio::is_cancellation(error)) continue;
      logger().error("Task failed: %s", error.what());
      code = 1;
    } catch (const std::exception& error) {
      logger().error("Task failed: %s", error.what());
      code = 1;
    }
  }
  return {lost, code};
}

asio::awaitable<int> serve_link(aio::StreamPair streams, std::string endpoint,
                                std::shared_ptr<aio::StreamReader> input, ShimContext* ctx) {
  auto reader = streams.first;
  auto writer = streams.second;
  logger().info("Connected to worker at %s", endpoint);
  ctx->reset_for_connection();
  auto executor = co_await asio::this_coro::executor;
  std::vector<aio::Task<void>> link_tasks;
  link_tasks.push_back(aio::spawn(executor, _forward_stdin_to_socket(input, writer, ctx)));
  link_tasks.push_back(aio::spawn(executor, _forward_socket_to_stdout(reader, writer, ctx)));
  link_tasks.push_back(aio::spawn(executor, _keepalive_sender(writer, ctx)));
  link_tasks.push_back(aio::spawn(executor, _metrics_logger(ctx)));
  ctx->tasks.assign(link_tasks.begin(), link_tasks.end());
  std::vector<aio::AnyTask> all(link_tasks.begin(), link_tasks.end());
  co_await aio::wait_for_first(std::move(all), aio::Pending::leave);
  if (ctx->stdin_closed && !ctx->stdout_closed) co_await drain_answers(link_tasks, ctx);
  const bool link_ended = link_tasks[1].done() || link_tasks[2].done();
  co_await ctx->cancel_all_tasks();
  // Whatever reported it, a lost link is judged by the context's flags below.
  int code = judge_tasks(link_tasks).second;
  if (ctx->stdout_closed) {
    ctx->request_shutdown("standard output closed");
    code = 1;
  } else if (ctx->stdin_closed) {
    ctx->fail_pending_requests(link_ended ? kRetryMessage
                                          : "no answer from the worker before the shim ended");
    ctx->request_shutdown("stdin closed");
  } else if (!ctx->should_reconnect) {
    ctx->fail_pending_requests("worker shut down");
    ctx->request_shutdown("worker shut down");
  } else {
    // The worker went away while the agent still talks: answer what it owed, then reconnect.
    ctx->fail_pending_requests(kRetryMessage);
    code = 1;
  }
  if (!ctx->should_reconnect) co_await _send_goodbye(writer, ctx, "shutdown");
  ctx->log_metrics(true);
  co_return code;
}

// The ids of the requests in one agent message (one, or each of a batch).
std::vector<Json> request_ids(const Json& message) {
  std::vector<Json> ids;
  const auto add = [&ids](const Json& item) {
    if (item.is_object() && item.contains("method") && item.contains("id") && !item["id"].is_null()) {
      ids.push_back(item["id"]);
    }
  };
  if (message.is_array()) {
    for (const auto& item : message) add(item);
  } else {
    add(message);
  }
  return ids;
}

// A shim that can never reach a worker answers every request, initialize first, with the reason: an
// agent shows a server's error answer to its user, where a server that just exits reads as a
// connection failure without cause. Notifications get nothing; the shim ends with its input.
asio::awaitable<int> refuse_requests(std::shared_ptr<aio::StreamReader> input, std::string reason) {
  logger().info("Answering every request with: %s", reason);
  try {
    for (;;) {
      std::string line;
      try {
        line = co_await input->readline();
      } catch (const aio::LimitOverrunError&) {
        write_stdout_line(transport::create_error_response(nullptr, transport::INTERNAL_ERROR, reason));
        continue;
      }
      if (line.empty()) break;
      std::vector<Json> ids;
      try {
        ids = request_ids(utils::pyjson::loads(line));
      } catch (const std::exception&) {
        ids.push_back(nullptr);  // a line that is no JSON may still have been meant as a request
      }
      for (const Json& id : ids) {
        write_stdout_line(transport::create_error_response(id, transport::INTERNAL_ERROR, reason));
      }
    }
  } catch (const std::system_error& error) {
    if (aio::is_cancellation(error)) throw;
    logger().info("Agent gone: %s", error.what());
  }
  co_return 1;
}

}  // namespace

asio::awaitable<void> _send_goodbye(std::shared_ptr<aio::StreamWriter> writer, ShimContext* ctx,
                                    std::string reason) {
  try {
    if (writer->is_closing()) co_return;
    Json goodbye = transport::create_goodbye_message(reason);
    co_await transport::write_message(writer, std::move(goodbye));
    ctx->metrics->record_goodbye_sent();
    logger().debug("Sent goodbye: %s", reason);
  } catch (const std::system_error& error) {
    if (aio::is_cancellation(error)) throw;
    logger().debug("Failed to send goodbye (expected during shutdown): %s", error.what());
  } catch (const std::exception& error) {
    logger().debug("Failed to send goodbye (expected during shutdown): %s", error.what());
  }
}

asio::awaitable<int> _run_shim_connection(fs::path repo_root, std::shared_ptr<aio::StreamReader> input,
                                          ShimContext* ctx) {
  const WorkerBootstrap bootstrap = co_await bootstrap_worker(repo_root, ctx->settings);
  if (!bootstrap.endpoint) {
    write_stderr_error(bootstrap.failure);
    // A lock holder that was silent at the last try too is no daemon still starting up.
    const bool still_silent = bootstrap.lock_holder && bootstrap.lock_holder == ctx->silent_lock_holder;
    ctx->silent_lock_holder = bootstrap.lock_holder;
    if (bootstrap.final || still_silent) {
      // Retrying could only delay the reason until the agent gives up waiting.
      ctx->refusal = bootstrap.failure;
      ctx->should_reconnect = false;
    }
    co_return 1;
  }
  const std::optional<std::string>& endpoint = bootstrap.endpoint;
  auto worker = std::make_shared<transport::SocketTransport>(*endpoint);
  int code = 1;
  std::exception_ptr cancellation;
  try {
    std::optional<aio::StreamPair> streams;
    try {
      streams = co_await worker->connect(5.0);
    } catch (const transport::ConnectionError& error) {
      write_stderr_error(std::string("Failed to connect to worker: ") + error.what());
    }
    if (streams) code = co_await serve_link(*streams, *endpoint, input, ctx);
  } catch (const std::system_error& error) {
    if (aio::is_cancellation(error)) {
      cancellation = std::current_exception();
    } else {
      logger().error("Shim error: %s", error.what());
    }
  } catch (const std::exception& error) {
    logger().error("Shim error: %s", error.what());
  }
  if (cancellation) co_await aio::clear_cancellation();
  co_await ctx->cancel_all_tasks();
  co_await _safe_close_transport(worker);
  if (cancellation) std::rethrow_exception(cancellation);
  co_return code;
}

namespace {

asio::awaitable<int> serve_links(const fs::path& repo_root, ShimContext& ctx) {
  auto executor = co_await asio::this_coro::executor;
  // One reader for the shim's whole life: a line half received when a link drops belongs to the next.
  std::shared_ptr<aio::StreamReader> input = open_stdin_reader(executor);
  while (ctx.should_reconnect) {
    const int code = co_await _run_shim_connection(repo_root, input, &ctx);
    if (!ctx.refusal.empty()) co_return co_await refuse_requests(input, ctx.refusal);
    if (!ctx.should_reconnect) co_return code;
    if (ctx.reconnect_attempts >= ctx.settings.max_reconnect_attempts) {
      logger().error("Max reconnection attempts (%d) reached, giving up",
                     ctx.settings.max_reconnect_attempts);
      write_stderr_error(
          fmt::format("Giving up after {} reconnection attempts", ctx.settings.max_reconnect_attempts));
      co_return 1;
    }
    const double delay = ctx.get_reconnect_delay();
    logger().info("Reconnecting in %.1fs (attempt %d/%d)", delay, ctx.reconnect_attempts + 1,
                  ctx.settings.max_reconnect_attempts);
    co_await aio::sleep(seconds(delay));
    ++ctx.reconnect_attempts;
    ctx.shutdown_requested = false;
  }
  co_return 0;
}

}  // namespace

asio::awaitable<int> run_shim(fs::path repo_root, ShimSettings settings) {
  logger().info("Starting shim for %s", repo_root.string());
  ShimContext ctx(std::move(settings));
  // An agent that died without closing the shim's input (another process still holds it) must not
  // leave the shim running for ever. The shim holds nothing that needs saving: it ends at once.
  std::unique_ptr<monitors::ParentProcessWatcher> watcher;
  const int parent = static_cast<int>(::getppid());
  if (parent > 1 && ctx.settings.parent_check_interval > 0) {
    watcher = co_await monitors::watch_parent_process(
        parent,
        [] {
          logger().info("The agent that started the shim is gone; stopping");
          journalkit::shutdown_logging();
          std::_Exit(0);
        },
        ctx.settings.parent_check_interval);
  }
  std::exception_ptr failure;
  int code = 1;
  try {
    code = co_await serve_links(repo_root, ctx);
  } catch (...) {
    failure = std::current_exception();
  }
  if (watcher) co_await watcher->stop();
  if (failure) std::rethrow_exception(failure);
  co_return code;
}

}  // namespace halvet_mordane::daemon
