#pragma once

// Local endpoints of the daemon and of each repository worker: where they live, how a server
// serves one and a client opens it, and whether something live and trustworthy answers there.
//
// Every process of one user derives the same endpoint for the same repository on its own, without
// asking another process. An endpoint is served either as a Unix-domain socket file (owner-only,
// served and used only by the same user) or on the loopback TCP interface, at a port derived from
// the endpoint string or, when that port is taken, at a port recorded in a per-user port file;
// every TCP connection then opens with an identity greeting so that a client never talks to
// another endpoint's server or to an unrelated program holding the port.
//
// The transport moves no application data: `connect` returns the connection's streams, and a
// server hands each accepted connection's streams to its handler. All operations run on the
// caller's event loop.

#include <asio.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/utils/aiostream.h"
#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::transport {

// How an endpoint is served. Unix sockets wherever the platform has them; loopback TCP where it
// has not (and in tests of that path).
enum class SocketMode { unix_socket, loopback_tcp };
inline constexpr SocketMode kDefaultSocketMode = SocketMode::unix_socket;

// The tag that opens every identity greeting; a server whose tag differs in any byte is refused.
inline constexpr std::string_view _HANDSHAKE_MAGIC = "HALVM1";
// Seconds that an exclusive start waits for an answer from the server holding its endpoint.
inline constexpr double _EXCLUSIVE_PROBE_TIMEOUT = 5.0;
inline constexpr double kDefaultConnectTimeout = 5.0;
inline constexpr double kDefaultProbeTimeout = 1.0;

// A connection could not be made or was refused: the operating system's own refusal ("[Errno 111] Connection
// refused"), or a message of its own naming the endpoint, with the underlying error nested as its cause.
class ConnectionError : public utils::OSError {
 public:
  using utils::OSError::OSError;
  // An error whose `what()` is `text` alone.
  static ConnectionError with_text(int error_number, std::string text);

 protected:
  explicit ConnectionError(utils::OSError base) : utils::OSError(std::move(base)) {}
};

// An exclusive start found a live server of the same endpoint: the caller must not serve a
// duplicate. Message: the endpoint followed by " already served"; cause: the failed bind.
class AlreadyServingError : public ConnectionError {
 public:
  explicit AlreadyServingError(const std::string& socket_path);
};

// ---------------------------------------------------------------------------------------------
// Endpoint identifiers

// The first 16 lower-case hexadecimal digits of the SHA-256 of the canonical repository path
// (relative paths resolved against the working directory, links resolved as far as the path
// exists, "." and ".." removed, no trailing separator).
std::string get_repo_hash(const std::filesystem::path& repo_root);
// Endpoints are named after their owner's identity: the real uid (never USER, which one account may
// have several of) and the first 16 hexadecimal digits of the SHA-256 of the canonical daemon state
// directory (utils::daemon_state_directory). So one configuration home of one user has one daemon,
// and neither another user sharing that home (`sudo -E`) nor another home of the same user meets it.
// "/tmp/halvet-mordane-<uid>-<state hash>-<repository hash>.sock"; also the endpoint's identifier in
// loopback TCP mode.
std::string get_socket_path(const std::filesystem::path& repo_root);
// "/tmp/halvet-mordane-<uid>-<state hash>-daemon.sock".
std::string get_daemon_socket_path();
// "/tmp/halvet-mordane-<uid>-<state hash>-daemon.lock": the daemon's singleton lock, named after the
// same identity as its control socket so that the two always agree on who the daemon is.
std::string get_daemon_lock_path();

// The derived loopback port of an endpoint string, 30000 to 36999.
int _hash_to_port(std::string_view path);

// ---------------------------------------------------------------------------------------------
// Port files (loopback TCP mode): where a server that could not bind its derived port records the
// port it bound. The directory is `LOCALAPPDATA` when set, else the home directory, then
// "halvet-mordane/ports"; computing the path creates it. None of these lets a file-system failure
// escape except the path itself.

std::filesystem::path _get_port_file_path(std::string_view socket_path);
void _write_port_file(std::string_view socket_path, int port);
std::optional<int> _read_port_file(std::string_view socket_path);
void _delete_port_file(std::string_view socket_path);
// The derived port, then the recorded port when there is one and it differs.
std::vector<int> _windows_ports_to_try(std::string_view socket_path);

// ---------------------------------------------------------------------------------------------
// Identity greeting and liveness probes. The probes answer false for every connection, time-out
// and file-system failure; only a cancellation of the calling task passes through.

// The magic tag, a space, the identifier and a newline.
std::string _identity_line(std::string_view socket_path);
// Whether the first line read from `reader` within `timeout` seconds is this identifier's
// identity line (trailing newlines aside). The connection stays open.
asio::awaitable<bool> _verify_identity(std::shared_ptr<utils::aio::StreamReader> reader,
                                       std::string socket_path, double timeout);
// Whether a server on the loopback `port` greets with this identifier's identity line. The
// connection is closed on every way out.
asio::awaitable<bool> _port_serves_identity(int port, std::string socket_path, double timeout);
// Whether the endpoint accepts a connection from a server this user may trust: for a Unix socket,
// a file owned by this user whose listener runs as this user; for loopback TCP, a server that
// greets with the endpoint's identity on one of its ports.
asio::awaitable<bool> is_socket_available(std::string socket_path, double timeout = kDefaultProbeTimeout,
                                          SocketMode mode = kDefaultSocketMode);
// Removes the socket file at `socket_path` when it is a socket owned by this user; anything else
// (a regular file, a directory, a link, another user's socket) is left in place with a warning.
// True when a socket file was removed.
bool cleanup_stale_socket(const std::string& socket_path);
// Removes the socket file at `socket_path` only when nothing listens on it (a refused connection),
// deciding under the lock that starting servers of the endpoint take: neither a live server's socket
// nor one that a starter has just bound is removed. File-system failures are logged, not raised.
// True when a socket file was removed.
asio::awaitable<bool> remove_stale_socket(std::string socket_path);
// Why no server of this user can serve `socket_path` while the entry there, or at the lock file beside
// it, stays: another user owns it, or it is this user's but of the wrong kind (a start never removes
// it). Nullopt when both are free or hold what this user's servers put there (a socket, live or
// stale; a lock file), or cannot be examined.
std::optional<std::string> endpoint_obstacle(const std::string& socket_path);
// The same for a lock file of this user's at `lock_path` (a regular file).
std::optional<std::string> lock_obstacle(const std::string& lock_path);
// The process id of the holder of a `flock` lock on the file at `lock_path`, as the kernel lists it in
// /proc/locks; nullopt when nothing holds one, the file is missing, or the list cannot be read. A
// read-only look: it never takes the lock, so a daemon starting meanwhile is not disturbed.
std::optional<long> flock_holder(const std::string& lock_path);

// ---------------------------------------------------------------------------------------------
// The transport object

// Serves one accepted connection; it owns the two streams.
using ClientHandler = std::function<asio::awaitable<void>(std::shared_ptr<utils::aio::StreamReader>,
                                                          std::shared_ptr<utils::aio::StreamWriter>)>;

// One local endpoint, used as a client (`connect`, `close`), as a server (`start_server`,
// `stop_server`), or both. Use it from one event loop and destroy it before that loop.
class SocketTransport {
 public:
  explicit SocketTransport(std::string socket_path, SocketMode mode = kDefaultSocketMode);
  // Stops accepting (a listener left running could never be stopped); removes no file.
  ~SocketTransport();
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  const std::string& socket_path() const noexcept { return socket_path_; }
  SocketMode mode() const noexcept { return mode_; }

  // Opens a client connection and returns its streams, closing a connection held from an earlier
  // call first. Raises ConnectionError: the operating system's refusal or reset as it stands,
  // "Connection to <endpoint> timed out", "Failed to connect to <endpoint>: <error>", or a
  // refusal of an endpoint that another user owns or serves.
  asio::awaitable<utils::aio::StreamPair> connect(double timeout = kDefaultConnectTimeout);
  // Closes the client connection, if one is held, and waits for the close.
  asio::awaitable<void> close();
  bool is_connected() const;

  // Serves the endpoint: every accepted connection is handed to `client_handler` as a task of its
  // own. A live server already at the endpoint is never removed: the bind's operating-system error
  // is raised, or in exclusive mode AlreadyServingError.
  asio::awaitable<void> start_server(ClientHandler client_handler, bool exclusive = false);
  // Stops accepting (connections being served go on) and removes the socket file or port file
  // that this server made, and nothing that another server made since.
  asio::awaitable<void> stop_server();
  // A listener is held, it accepts, and its listening socket is still open and listening.
  bool is_serving() const;

  struct Listener;

 private:
  asio::awaitable<utils::aio::StreamPair> connect_unix(double timeout);
  asio::awaitable<utils::aio::StreamPair> connect_tcp(double timeout);
  asio::awaitable<void> start_unix_server(ClientHandler client_handler, bool exclusive);
  asio::awaitable<void> start_tcp_server(ClientHandler client_handler, bool exclusive);

  std::string socket_path_;
  SocketMode mode_;
  std::shared_ptr<Listener> server_;
  std::shared_ptr<utils::aio::StreamReader> reader_;
  std::shared_ptr<utils::aio::StreamWriter> writer_;
};

}  // namespace halvet_mordane::transport
