// The control socket: one receive loop per connection, JSON-RPC dispatch, the daemon's own methods,
// the rebind of a dead listener, and the probes that clients use.

#include <map>
#include <nlohmann/json.hpp>

#include "halvet_mordane/daemon/manager.h"
#include "halvet_mordane/daemon/manager/internal.h"
#include "halvet_mordane/transport/protocol.h"
#include "halvet_mordane/transport/socket.h"
#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::daemon {

namespace aio = utils::aio;
using Json = nlohmann::ordered_json;
using detail::logger;

asio::awaitable<void> DaemonManager::_handle_client(std::shared_ptr<aio::StreamReader> reader,
                                                    std::shared_ptr<aio::StreamWriter> writer) {
  transport::FramedProtocol protocol(std::move(reader), std::move(writer));
  const std::string peer = "unknown";
  logger().debug("Client connected: %s", peer);
  std::exception_ptr cancelled;
  try {
    while (true) {
      std::optional<Json> message = co_await protocol.receive();
      if (!message || message->is_null()) break;
      co_await _handle_message(protocol, std::move(*message));
    }
  } catch (const std::exception& e) {
    if (aio::is_cancellation(std::current_exception())) {
      cancelled = std::current_exception();
    } else {
      logger().error("Client error: %s", e.what());
    }
  }
  if (cancelled) co_await aio::clear_cancellation();
  co_await protocol.close();
  logger().debug("Client disconnected: %s", peer);
  if (cancelled) std::rethrow_exception(cancelled);
}

DaemonManager::Handler DaemonManager::_get_handler(const Json& method) const {
  static const std::map<std::string, Handler, std::less<>> kTable = {
      {"daemon.status", &DaemonManager::_handle_status},
      {"daemon.stop", &DaemonManager::_handle_stop},
      {"worker.start", &DaemonManager::_handle_worker_start},
      {"worker.stop", &DaemonManager::_handle_worker_stop},
      {"worker.restart", &DaemonManager::_handle_worker_restart},
      {"worker.status", &DaemonManager::_handle_worker_status},
      {"worker.list", &DaemonManager::_handle_worker_list},
      {"ping", &DaemonManager::_handle_ping},
  };
  if (!method.is_string()) return nullptr;
  const auto it = kTable.find(method.get<std::string>());
  return it == kTable.end() ? nullptr : it->second;
}

namespace {

std::string method_text(const Json& method) {
  if (method.is_null()) return "None";
  if (method.is_string()) return method.get<std::string>();
  return method.dump();
}

bool has_id(const Json& message) {
  const auto it = message.find("id");
  return it != message.end() && !it->is_null();
}

}  // namespace

asio::awaitable<void> DaemonManager::_handle_message(transport::FramedProtocol& protocol, Json message) {
  if (protocol.handle_response(message)) co_return;
  if (!message.is_object()) throw utils::TypeError("control message is not a JSON object");
  const Json method = message.value("method", Json(nullptr));
  Json params = message.contains("params") ? message["params"] : Json::object();
  const Json id = message.value("id", Json(nullptr));
  const bool reply = has_id(message);

  const Handler handler = _get_handler(method);
  if (handler == nullptr) {
    if (reply) {
      const Json response = transport::create_error_response(id, transport::METHOD_NOT_FOUND,
                                                             "Method not found: " + method_text(method));
      co_await protocol.send_response(id, nullptr, response["error"]);
    }
    co_return;
  }

  std::optional<Json> error;
  try {
    Json result = co_await (this->*handler)(std::move(params));
    if (reply) co_await protocol.send_response(id, std::move(result));
  } catch (const utils::TypeError&) {
    logger().exception("Handler error for %s", method_text(method));
    error = Json{{"code", transport::INTERNAL_ERROR}, {"message", "Internal server error"}};
  } catch (const std::invalid_argument& e) {
    error = Json{{"code", transport::INVALID_PARAMS}, {"message", e.what()}};
  } catch (const std::exception&) {
    if (aio::is_cancellation(std::current_exception())) throw;
    logger().exception("Handler error for %s", method_text(method));
    error = Json{{"code", transport::INTERNAL_ERROR}, {"message", "Internal server error"}};
  }
  if (error && reply) co_await protocol.send_response(id, nullptr, std::move(*error));
}

asio::awaitable<Json> DaemonManager::_handle_ping(Json) {
  co_return Json{{"pong", true}};
}

asio::awaitable<Json> DaemonManager::_handle_status(Json) {
  const DaemonState state = load_state();
  co_return Json{{"status", state.status},
                 {"pid", state.pid ? Json(*state.pid) : Json(nullptr)},
                 {"started_at", state.started_at ? Json(*state.started_at) : Json(nullptr)},
                 {"worker_count", _workers.size()},
                 {"max_workers", config.max_workers()}};
}

asio::awaitable<Json> DaemonManager::_handle_stop(Json) {
  if (_shutdown_event) _shutdown_event->set();
  co_return Json{{"status", "stopping"}};
}

asio::awaitable<void> DaemonManager::_ensure_control_server() {
  if (!_transport || _transport->is_serving()) {
    _control_rebind_failures = 0;
    co_return;
  }
  logger().error("Control socket listener died; attempting rebind");
  bool failed = false;
  try {
    co_await _transport->stop_server();
    transport::ClientHandler handler = [this](std::shared_ptr<aio::StreamReader> reader,
                                              std::shared_ptr<aio::StreamWriter> writer) {
      return _handle_client(std::move(reader), std::move(writer));
    };
    co_await _transport->start_server(std::move(handler), true);
  } catch (const std::exception&) {
    if (aio::is_cancellation(std::current_exception())) throw;
    failed = true;
    ++_control_rebind_failures;
    logger().exception("Control socket rebind failed (%d/%d)", _control_rebind_failures,
                       MAX_CONTROL_REBIND_FAILURES);
  }
  if (!failed) {
    _control_rebind_failures = 0;
    logger().info("Control socket rebound successfully");
  } else if (_control_rebind_failures >= MAX_CONTROL_REBIND_FAILURES && _shutdown_event) {
    logger().error("Control socket cannot be rebound; shutting down so a fresh daemon can take over");
    _shutdown_event->set();
  }
}

// --- probes for clients ----------------------------------------------------------------------------

asio::awaitable<bool> is_daemon_running(double timeout) {
  co_return co_await transport::is_socket_available(transport::get_daemon_socket_path(), timeout);
}

asio::awaitable<bool> start_daemon_if_needed() {
  const bool running = co_await is_daemon_running();
  if (running) co_return true;
  logger().info("Daemon not running, please start with: halvet-mordane daemon start");
  co_return false;
}

asio::awaitable<Json> send_control_request(std::string method) {
  return send_control_request(std::move(method), nullptr);
}

asio::awaitable<Json> send_control_request(std::string method, Json params, double timeout) {
  transport::SocketTransport client(transport::get_daemon_socket_path());
  const aio::StreamPair streams = co_await client.connect(timeout);
  const auto& [reader, writer] = streams;
  Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
  if (!params.is_null()) request["params"] = std::move(params);
  std::exception_ptr failure;
  std::optional<Json> reply;
  try {
    co_await transport::write_message(writer, std::move(request));
    reply = co_await transport::read_message(reader, timeout);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await client.close();
  if (failure) std::rethrow_exception(failure);
  if (!reply) throw transport::ProtocolError("Daemon closed the connection without a reply to " + method);
  co_return std::move(*reply);
}

}  // namespace halvet_mordane::daemon
