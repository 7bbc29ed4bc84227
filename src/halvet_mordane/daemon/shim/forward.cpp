// The tasks of one link: agent lines to worker frames, worker frames to agent lines, keepalive
// pings, and the periodic metrics line.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "fmt/format.h"
#include "halvet_mordane/daemon/shim.h"
#include "halvet_mordane/daemon/shim/internal.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/transport/agentrpc.h"
#include "halvet_mordane/utils/aiostream.h"
#include "halvet_mordane/utils/pyjson.h"

namespace halvet_mordane::daemon {

using Json = nlohmann::ordered_json;

namespace {

using shim_internal::logger;
using shim_internal::seconds;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The agent gets an answer for a line the worker never saw, so that it does not wait for one.
void reply_error(const Json& id, int code, const std::string& message) {
  write_stdout_line(transport::create_error_response(id, code, message));
}

// The line without its "\n" and a "\r" before it, as the standalone server reads it.
std::string_view without_terminator(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The message to forward, or nothing when the line is blank or answered here. The shim reads a line
// exactly as the standalone server does, and answers what that server would refuse before running a
// method with the same error: the same line gets the same answer from both front ends, and only
// requests whose id can be echoed are forwarded and owed an answer.
std::optional<Json> forwardable(std::string_view line) {
  // The reader's limit leaves room for the terminator; the line itself is held to the server's.
  const std::string_view text = without_terminator(line);
  if (text.size() > kMaxLineBytes) {
    logger().warning("Skipping input line longer than %s bytes", kMaxLineBytes);
    write_stdout_line(transport::refuse_long_line(kMaxLineBytes));
    return std::nullopt;
  }
  transport::AgentLine decoded = transport::decode_agent_line(text);
  if (decoded.kind == transport::AgentLine::Kind::blank) {
    logger().warning("Skipping invalid JSON from stdin: %s", "blank line");
    return std::nullopt;
  }
  if (decoded.kind == transport::AgentLine::Kind::refused) {
    logger().warning("Skipping invalid JSON from stdin: %s",
                     (*decoded.value)["error"]["message"].get<std::string>());
    write_stdout_line(*decoded.value);
    return std::nullopt;
  }
  if (std::optional<Json> refusal = transport::refuse_malformed(*decoded.value)) {
    logger().warning("Refusing a malformed request from stdin: %s",
                     (*refusal)["error"]["message"].get<std::string>());
    write_stdout_line(*refusal);
    return std::nullopt;
  }
  return std::move(*decoded.value);
}

// A tool call's answer past the client's budget is cut to it, as the server cuts its own; whether
// anything changed.
bool fit_tool_answer(Json& message, std::size_t budget) {
  const auto result = message.find("result");
  if (result == message.end() || !result->is_object()) return false;
  const auto content = result->find("content");
  if (content == result->end() || !content->is_array() || content->size() != 1) return false;
  Json& item = (*content)[0];
  if (!item.is_object() || !item.contains("text") || !item["text"].is_string()) return false;
  std::string& text = item["text"].get_ref<std::string&>();
  return replyforms::fit_answer_text(text, budget);
}

}  // namespace

asio::awaitable<void> _forward_stdin_to_socket(std::shared_ptr<utils::aio::StreamReader> input,
                                               std::shared_ptr<utils::aio::StreamWriter> writer,
                                               ShimContext* ctx) {
  try {
    while (!ctx->is_shutting_down()) {
      std::string line;
      try {
        line = co_await input->readline();
      } catch (const utils::aio::LimitOverrunError&) {
        logger().warning("Skipping input line longer than %s bytes", kMaxLineBytes);
        write_stdout_line(transport::refuse_long_line(kMaxLineBytes));
        continue;
      }
      if (line.empty()) {
        logger().info("stdin closed (EOF)");
        ctx->stdin_closed = true;
        co_return;
      }
      std::optional<Json> forwarded = forwardable(line);
      if (!forwarded) continue;
      const Json& message = *forwarded;
      ctx->note_forwarded(message);
      try {
        co_await transport::write_message(writer, message);
      } catch (const transport::ProtocolError& error) {
        // The frame was refused before a byte went out: the link is intact, the request is not.
        logger().warning("stdin forward error: %s", error.what());
        const bool request = message.contains("id") && message.contains("method");
        const Json id = request ? message["id"] : Json();
        reply_error(id, transport::INVALID_REQUEST, std::string("Invalid Request: ") + error.what());
        if (request) ctx->pending_requests.erase(utils::pyjson::dumps(id));
        if (ctx->pending_requests.empty()) ctx->all_answered.set();
      }
    }
  } catch (const std::system_error& error) {
    if (utils::aio::is_cancellation(error)) {
      logger().debug("stdin forward cancelled");
    } else {
      logger().error("stdin forward error (connection): %s", error.what());
    }
  } catch (const std::exception& error) {
    if (!ctx->is_shutting_down()) logger().error("stdin forward error: %s", error.what());
  }
}

asio::awaitable<void> _forward_socket_to_stdout(std::shared_ptr<utils::aio::StreamReader> reader,
                                                std::shared_ptr<utils::aio::StreamWriter> writer,
                                                ShimContext* ctx) {
  try {
    while (!ctx->is_shutting_down()) {
      std::optional<Json> received;
      try {
        received = co_await transport::read_message(reader, ctx->settings.read_timeout);
      } catch (const transport::ProtocolError& error) {
        const std::string text = lower(error.what());
        // Only a wait for the next header leaves the stream in step; a body cut off by the
        // time-out has lost the frame boundaries, and the link with them.
        if (text.find("timeout") != std::string::npos && text.find("header") != std::string::npos) {
          logger().warning("Read timeout, connection may be lost");
          continue;
        }
        if (!ctx->is_shutting_down()) logger().error("socket forward error: %s", error.what());
        co_return;
      }
      if (!received) {
        logger().info("Socket closed by peer");
        co_return;
      }
      const Json& message = *received;
      if (transport::is_internal_message(message)) {
        if (transport::is_ping_message(message)) {
          const std::optional<Json> id = transport::get_ping_id(message);
          const Json ping_id =
              id && !(id->is_string() && id->get<std::string>().empty()) ? *id : Json("unknown");
          const std::optional<Json> ping_ts = transport::get_ping_timestamp(message);
          ctx->metrics->record_ping_received();
          if (ctx->metrics->can_send_pong()) {
            try {
              Json pong = transport::create_pong_message(ping_id, ping_ts ? *ping_ts : Json());
              co_await transport::write_message(writer, std::move(pong));
              ctx->metrics->record_pong_sent();
            } catch (const std::system_error& error) {
              if (utils::aio::is_cancellation(error)) throw;
              logger().warning("Failed to send pong: %s", error.what());
            } catch (const std::exception& error) {
              logger().warning("Failed to send pong: %s", error.what());
            }
          } else {
            logger().debug("Rate limiting pong response");
          }
        } else if (transport::is_pong_message(message)) {
          const std::optional<Json> id = transport::get_ping_id(message);
          if (id && id->is_string() && !id->get<std::string>().empty()) {
            ctx->record_pong_received(id->get<std::string>());
            logger().debug("Received pong (id=%s, latency=%.1fms)", id->get<std::string>(),
                           ctx->metrics->avg_latency_ms);
          }
        } else if (transport::is_goodbye_message(message)) {
          const std::string reason = transport::get_goodbye_reason(message);
          ctx->metrics->record_goodbye_received();
          logger().info("Received goodbye from peer: %s", reason);
          ctx->goodbye_reason = reason;
          // A worker restarting is reconnected to, and so is one whose daemon was stopped (a logout,
          // an upgrade): the agent keeps its tool server for the rest of its session, and the next
          // connection starts the daemon again, as after a crash.
          if (reason == "shutdown")
            logger().info("The worker shut down with its daemon; starting them again");
          co_return;
        }
        continue;
      }
      try {
        if (ctx->settings.answer_budget > 0) {
          Json fitted = message;
          if (fit_tool_answer(fitted, ctx->settings.answer_budget)) {
            write_stdout_line(fitted);
          } else {
            write_stdout_line(message);
          }
        } else {
          write_stdout_line(message);
        }
      } catch (const std::system_error& error) {
        logger().error("socket forward error (connection): %s", error.what());
        ctx->stdout_closed = true;
        co_return;
      }
      ctx->note_answered(message);
    }
  } catch (const std::system_error& error) {
    if (utils::aio::is_cancellation(error)) {
      logger().debug("socket forward cancelled");
    } else {
      logger().error("socket forward error (connection): %s", error.what());
    }
  } catch (const std::exception& error) {
    if (!ctx->is_shutting_down()) logger().error("socket forward error: %s", error.what());
  }
}

asio::awaitable<void> _keepalive_sender(std::shared_ptr<utils::aio::StreamWriter> writer, ShimContext* ctx) {
  try {
    while (!ctx->is_shutting_down()) {
      co_await utils::aio::sleep(seconds(ctx->settings.keepalive_interval));
      if (ctx->is_shutting_down()) co_return;
      const double now = utils::monotonic_seconds();
      double last_pong = ctx->get_last_pong_time();
      if (last_pong == 0.0) last_pong = ctx->metrics->connection_start_time;
      const double elapsed = now - last_pong;
      if (elapsed > ctx->settings.keepalive_timeout) {
        logger().error("Connection lost: no pong received for %.1fs (timeout: %.1fs)", elapsed,
                       ctx->settings.keepalive_timeout);
        throw transport::ConnectionLostError(fmt::format("No pong received for {:.1f}s", elapsed));
      }
      Json ping = transport::create_ping_message();
      const std::optional<Json> id = transport::get_ping_id(ping);
      try {
        co_await transport::write_message(writer, std::move(ping));
      } catch (const std::system_error& error) {
        if (utils::aio::is_cancellation(error)) throw;
        logger().error("Failed to send ping: %s", error.what());
        throw transport::ConnectionLostError(std::string("Failed to send ping: ") + error.what());
      }
      if (id && id->is_string() && !id->get<std::string>().empty()) {
        ctx->record_ping_sent(id->get<std::string>());
        logger().debug("Sent ping (id=%s)", id->get<std::string>());
      }
    }
  } catch (const transport::ConnectionLostError&) {
    throw;
  } catch (const std::system_error& error) {
    if (!utils::aio::is_cancellation(error)) throw;
    logger().debug("keepalive sender cancelled");
  } catch (const std::exception& error) {
    if (!ctx->is_shutting_down()) logger().error("keepalive error: %s", error.what());
  }
}

asio::awaitable<void> _metrics_logger(ShimContext* ctx) {
  while (!ctx->is_shutting_down()) {
    try {
      co_await utils::aio::sleep(seconds(ctx->settings.metrics_log_interval));
    } catch (const std::system_error& error) {
      if (utils::aio::is_cancellation(error)) co_return;
      throw;
    }
    if (ctx->is_shutting_down()) co_return;
    try {
      ctx->log_metrics();
    } catch (const std::exception& error) {
      logger().debug("metrics logger error: %s", error.what());
    }
  }
}

}  // namespace halvet_mordane::daemon
