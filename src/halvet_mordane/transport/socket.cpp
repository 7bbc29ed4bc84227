#include "halvet_mordane/transport/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/atomic_file.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timing.h"
#include "halvet_mordane/utils/userhome.h"

namespace halvet_mordane::transport {

namespace aio = utils::aio;
namespace fs = std::filesystem;
using Protocol = asio::generic::stream_protocol;
using Socket = Protocol::socket;
using Endpoint = Protocol::endpoint;
using utils::OSError;

namespace {

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.transport.socket");
  return log;
}

constexpr std::string_view kEndpointPrefix = "/tmp/halvet-mordane-";
constexpr std::size_t kHashLength = 16;
constexpr int kFirstDerivedPort = 30000;
constexpr int kDerivedPortCount = 7000;
constexpr char kLoopbackAddress[] = "127.0.0.1";
constexpr int kListenBacklog = 128;
// A starter waiting for another starter of the same endpoint polls its lock at this pace; the
// holder only probes, cleans up and binds.
constexpr auto kLockPollInterval = std::chrono::milliseconds(10);
// After a failed accept for lack of descriptors or memory, the listener pauses before retrying.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

aio::Clock::duration seconds(double value) {
  return utils::to_duration<aio::Clock::duration>(value);
}

// Whether `code` is an errno value (Asio reports them in a category of its own).
bool is_errno_code(const std::error_code& code) {
  const auto& category = code.category();
  return category == std::system_category() || category == std::generic_category() ||
         category == asio::error::get_system_category();
}

// An operating-system error as "[Errno N] " and the system's text: "[Errno 2] No such file or
// directory".
std::string os_error_text(const std::system_error& error) {
  if (dynamic_cast<const OSError*>(&error) != nullptr) return error.what();
  if (is_errno_code(error.code())) {
    return fmt::format("[Errno {}] {}", error.code().value(), error.code().message());
  }
  return error.what();
}

// The text of the exception being handled, for messages that collect several failures.
std::string current_error_text() {
  try {
    throw;
  } catch (const aio::TimeoutError&) {
    return "timed out";
  } catch (const std::system_error& error) {
    return os_error_text(error);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

bool is_connection_kind(const std::error_code& code) {
  if (!is_errno_code(code)) return false;
  const int value = code.value();
  return value == ECONNREFUSED || value == ECONNRESET || value == ECONNABORTED || value == EPIPE;
}

// Turns the failure being handled while opening `socket_path` into what `connect` raises.
[[noreturn]] void raise_connect_error(const std::string& socket_path) {
  try {
    throw;
  } catch (const aio::TimeoutError&) {
    std::throw_with_nested(
        ConnectionError::with_text(ETIMEDOUT, "Connection to " + socket_path + " timed out"));
  } catch (const ConnectionError&) {
    throw;
  } catch (const std::system_error& error) {
    if (aio::is_cancellation(error)) throw;
    if (is_connection_kind(error.code())) throw ConnectionError(error.code().value(), error.code().message());
    std::throw_with_nested(ConnectionError::with_text(
        error.code().value(), "Failed to connect to " + socket_path + ": " + os_error_text(error)));
  }
}

[[noreturn]] void raise_already_serving(const std::string& socket_path,
                                        const std::exception_ptr& bind_error) {
  try {
    std::rethrow_exception(bind_error);
  } catch (...) {
    std::throw_with_nested(AlreadyServingError(socket_path));
  }
}

// ---------------------------------------------------------------------------------------------
// File-system facts

// Which file an entry is. A freed inode number is soon given to the next new file, so the change
// time (set by the chmod after bind) tells a newer socket at the same inode apart.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  std::int64_t changed_s;
  std::int64_t changed_ns;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& status) {
  return FileIdentity{status.st_dev, status.st_ino, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

// The status of the entry at `path` itself (a link is not followed), or none when there is none.
std::optional<struct stat> entry_status(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

std::optional<uid_t> owner_of(const std::string& path) {
  const auto status = entry_status(path);
  if (!status) return std::nullopt;
  return status->st_uid;
}

// The user running the other end of a Unix-domain connection.
std::optional<uid_t> peer_uid(int descriptor) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

std::string uid_text(const std::optional<uid_t>& uid) {
  return uid ? std::to_string(*uid) : std::string("unknown");
}

// The port file is replaced whole, so that a reader never sees a half-written number.
void write_atomically(const fs::path& path, const std::string& text) {
  utils::AtomicWriteOptions options;
  options.mode = 0600;
  utils::write_file_atomically(path, text, options);
}

// An exclusive flock on a file beside the endpoint, held while a starter probes, removes a stale
// socket and binds, and while a stopping server removes its socket: without it a second starter
// could remove the first one's fresh socket, or a stopping server a newcomer's.
class EndpointLock {
 public:
  explicit EndpointLock(int descriptor) noexcept : descriptor_(descriptor) {}
  EndpointLock(EndpointLock&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  EndpointLock& operator=(EndpointLock&&) = delete;
  ~EndpointLock() {
    if (descriptor_ >= 0) ::close(descriptor_);  // closing the descriptor releases the lock
  }
  int descriptor() const noexcept { return descriptor_; }

 private:
  int descriptor_;
};

// The lock file sits where other users can create files too (/tmp): a link or another user's file
// there is refused rather than followed or shared.
EndpointLock open_lock_file(const std::string& lock_path) {
  const int descriptor =
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (descriptor < 0) throw OSError::from_errno("open", lock_path);
  EndpointLock lock(descriptor);
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) throw OSError::from_errno("fstat", lock_path);
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
    throw OSError::with_text(EPERM,
                             fmt::format("Refusing lock file {}: not a regular file of this user (uid {})",
                                         lock_path, status.st_uid),
                             lock_path);
  }
  // Made by an older release, it may be readable by anyone.
  utils::safe_open::make_owner_only(descriptor, lock_path);
  return lock;
}

asio::awaitable<EndpointLock> lock_endpoint(std::string lock_path) {
  EndpointLock lock = open_lock_file(lock_path);
  while (::flock(lock.descriptor(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) throw OSError::from_errno("flock", lock_path);
    co_await aio::sleep(kLockPollInterval);
  }
  co_return lock;
}

std::string lock_path_of(const std::string& socket_path, SocketMode mode) {
  if (mode == SocketMode::loopback_tcp) return _get_port_file_path(socket_path).string() + ".lock";
  return socket_path + ".lock";
}

// ---------------------------------------------------------------------------------------------
// Connections

Endpoint unix_endpoint(const std::string& path) {
  return Endpoint(asio::local::stream_protocol::endpoint(path));
}

Endpoint loopback_endpoint(int port) {
  return Endpoint(asio::ip::tcp::endpoint(asio::ip::make_address_v4(kLoopbackAddress),
                                          static_cast<asio::ip::port_type>(port)));
}

asio::awaitable<Socket> open_connection(Endpoint endpoint) {
  auto executor = co_await asio::this_coro::executor;
  Socket socket(executor);
  co_await socket.async_connect(endpoint, asio::use_awaitable);
  co_return socket;
}

// Whether nothing listens on the socket file at `path`. Only a refused connection proves it: one that
// is accepted, or times out, or finds a busy listener's backlog full, may be a live server's, and a
// live server's socket must never be removed.
asio::awaitable<bool> nothing_listens(std::string path, double timeout) {
  std::exception_ptr failure;
  try {
    Socket socket = co_await aio::with_timeout(open_connection(unix_endpoint(path)), seconds(timeout));
    std::error_code ignored;
    socket.close(ignored);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return false;
  if (aio::is_cancellation(failure)) std::rethrow_exception(failure);
  bool refused = false;
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    refused = is_errno_code(error.code()) && error.code().value() == ECONNREFUSED;
  } catch (...) {
  }
  co_return refused;
}

asio::awaitable<void> close_quietly(std::shared_ptr<aio::StreamWriter> writer) {
  writer->close();
  try {
    co_await writer->wait_closed();
  } catch (...) {
  }
}

// The path as this system names it: absolute, links resolved as far as the path exists, "." and
// ".." gone, no trailing separator. What does not exist (or loops) is kept as written.
fs::path canonical_path(const fs::path& input) {
  const fs::path absolute = input.is_absolute() ? input : fs::current_path() / input;
  const std::vector<fs::path> parts(absolute.begin(), absolute.end());
  for (std::size_t keep = parts.size(); keep > 0; --keep) {
    fs::path head;
    for (std::size_t i = 0; i < keep; ++i) head /= parts[i];
    std::error_code error;
    const fs::path resolved = fs::canonical(head, error);
    if (error) continue;
    fs::path joined = resolved;
    for (std::size_t i = keep; i < parts.size(); ++i) {
      if (!parts[i].empty()) joined /= parts[i];
    }
    std::string text = joined.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  }
  return absolute.lexically_normal();
}

// Whose endpoints these are: the real uid, which no environment variable changes (USER differs
// between a login shell, `sudo -E` and a service while the account stays), then the daemon's state
// directory, so that the daemon's lock, its control socket and its workers' sockets belong to the
// one set of state they serve. Two users never meet, one user's processes always find the one
// daemon of a configuration home, and a second home (each test has its own) gets a daemon of its own.
std::string endpoint_identity() {
  const fs::path state = canonical_path(utils::daemon_state_directory());
  return std::to_string(::getuid()) + "-" + utils::digest::sha256_hex(state.string()).substr(0, kHashLength);
}

std::optional<int> parse_port_text(const std::string& raw) {
  std::string text = utils::text::strip(raw);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int value = 0;
  const char* end = digits.data() + digits.size();
  auto [stop, error] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------------------------
// Serving

bool is_fatal_accept_error(const std::error_code& error) {
  return error == asio::error::bad_descriptor || error == asio::error::not_socket ||
         error == asio::error::invalid_argument;
}

bool is_resource_shortage(const std::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_memory ||
         error == asio::error::no_buffer_space || error.value() == ENFILE;
}

asio::awaitable<void> serve_connection(Socket socket, ClientHandler handler, std::string socket_path,
                                       SocketMode mode) {
  if (mode == SocketMode::unix_socket) {
    // The socket file is owner-only, but a connection may come through a descriptor passed on, or
    // the mode may have been changed: serve this user only.
    const auto uid = peer_uid(socket.native_handle());
    if (uid != ::geteuid()) {
      logger().warning("Refused connection from uid %s on socket: %s", uid_text(uid), socket_path);
      co_return;
    }
  }
  const aio::StreamPair streams = aio::open_streams(aio::make_channel(std::move(socket)));
  const std::shared_ptr<aio::StreamReader> reader = streams.first;
  const std::shared_ptr<aio::StreamWriter> writer = streams.second;
  try {
    if (mode == SocketMode::loopback_tcp) {
      writer->write(_identity_line(socket_path));
      co_await writer->drain();
    }
    co_await handler(reader, writer);
  } catch (...) {
    if (!aio::is_cancellation(std::current_exception())) {
      logger().exception("Connection handler failed on socket: %s", socket_path);
    }
  }
}

}  // namespace

struct SocketTransport::Listener {
  explicit Listener(const aio::Executor& executor) : acceptor(executor) {}

  asio::basic_socket_acceptor<Protocol> acceptor;
  aio::AnyTask accept_task;
  int port = 0;                             // loopback TCP: the port bound
  std::optional<FileIdentity> socket_file;  // Unix: the socket file this listener made
  std::optional<int> recorded_port;         // loopback TCP: the port this listener wrote to the port file
};

namespace {

using Listener = SocketTransport::Listener;

asio::awaitable<void> accept_connections(std::shared_ptr<Listener> listener, ClientHandler handler,
                                         std::string socket_path, SocketMode mode) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [error, socket] =
        co_await listener->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (!listener->acceptor.is_open() || error == asio::error::operation_aborted) co_return;
    if (error) {
      if (is_fatal_accept_error(error)) {
        logger().warning("Listener on socket %s stopped accepting: %s", socket_path, error.message());
        co_return;
      }
      logger().debug("Accept failed on socket %s: %s", socket_path, error.message());
      if (is_resource_shortage(error)) co_await aio::sleep(kAcceptBackoff);
      continue;
    }
    aio::spawn(executor, serve_connection(std::move(socket), handler, socket_path, mode));
  }
}

void discard_listener(Listener& listener, const std::string& socket_path) {
  std::error_code ignored;
  listener.acceptor.close(ignored);
  if (!listener.socket_file) return;
  const auto status = entry_status(socket_path);
  if (status && identity_of(*status) == *listener.socket_file) {
    ::unlink(socket_path.c_str());
  }
}

// Binds, restricts the socket file to its owner, and only then listens: no moment exists at which
// another user could connect, and the process's file-creation mask is left alone.
void bind_unix_listener(Listener& listener, const std::string& socket_path) {
  const Endpoint endpoint = unix_endpoint(socket_path);
  listener.acceptor.open(endpoint.protocol());
  std::error_code error;
  listener.acceptor.bind(endpoint, error);
  if (error) {
    std::error_code ignored;
    listener.acceptor.close(ignored);
    throw OSError(error.value(), error.message());
  }
  // Until recorded, a failure may only close the listener: the file is not known to be ours.
  if (::chmod(socket_path.c_str(), 0600) != 0) {
    const OSError failure = OSError::from_errno("chmod", socket_path);
    discard_listener(listener, socket_path);
    throw failure;
  }
  const auto status = entry_status(socket_path);
  if (!status) {
    const OSError failure = OSError::from_errno("lstat", socket_path);
    discard_listener(listener, socket_path);
    throw failure;
  }
  listener.socket_file = identity_of(*status);
  listener.acceptor.listen(kListenBacklog, error);
  if (error) {
    discard_listener(listener, socket_path);
    throw OSError(error.value(), error.message());
  }
}

void bind_loopback_listener(Listener& listener, int port) {
  const Endpoint endpoint = loopback_endpoint(port);
  listener.acceptor.open(endpoint.protocol());
  // A restarted server takes its derived port back although connections of its predecessor still
  // linger; a port that another socket listens on stays refused.
  listener.acceptor.set_option(asio::socket_base::reuse_address(true));
  std::error_code error;
  listener.acceptor.bind(endpoint, error);
  if (!error) listener.acceptor.listen(kListenBacklog, error);
  if (error) {
    std::error_code ignored;
    listener.acceptor.close(ignored);
    throw OSError(error.value(), error.message());
  }
  const Endpoint bound = listener.acceptor.local_endpoint();
  listener.port = ntohs(reinterpret_cast<const sockaddr_in*>(bound.data())->sin_port);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

ConnectionError ConnectionError::with_text(int error_number, std::string text) {
  return ConnectionError(OSError::with_text(error_number, std::move(text)));
}

AlreadyServingError::AlreadyServingError(const std::string& socket_path)
    : ConnectionError(ConnectionError::with_text(EADDRINUSE, socket_path + " already served")) {}

// ---------------------------------------------------------------------------------------------
// Endpoint identifiers

std::string get_repo_hash(const fs::path& repo_root) {
  return utils::digest::sha256_hex(canonical_path(repo_root).string()).substr(0, kHashLength);
}

std::string get_socket_path(const fs::path& repo_root) {
  const std::string repo_hash = get_repo_hash(repo_root);
  return std::string(kEndpointPrefix) + endpoint_identity() + "-" + repo_hash + ".sock";
}

std::string get_daemon_socket_path() {
  return std::string(kEndpointPrefix) + endpoint_identity() + "-daemon.sock";
}

std::string get_daemon_lock_path() {
  return std::string(kEndpointPrefix) + endpoint_identity() + "-daemon.lock";
}

int _hash_to_port(std::string_view path) {
  const std::string digest = utils::digest::sha256_hex(path);
  const int leading = std::stoi(digest.substr(0, 4), nullptr, 16);
  return kFirstDerivedPort + leading % kDerivedPortCount;
}

// ---------------------------------------------------------------------------------------------
// Port files

fs::path _get_port_file_path(std::string_view socket_path) {
  const char* local = std::getenv("LOCALAPPDATA");
  const fs::path base = local != nullptr ? fs::path(local) : utils::home_directory();
  const fs::path directory = base / "halvet-mordane" / "ports";
  fs::create_directories(directory);
  return directory / (utils::digest::sha256_hex(socket_path).substr(0, kHashLength) + ".port");
}

void _write_port_file(std::string_view socket_path, int port) {
  try {
    write_atomically(_get_port_file_path(socket_path), std::to_string(port));
  } catch (const std::system_error& error) {
    logger().warning("Could not write port file: %s", os_error_text(error));
  }
}

std::optional<int> _read_port_file(std::string_view socket_path) {
  try {
    std::ifstream file(_get_port_file_path(socket_path), std::ios::binary);
    if (!file) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return parse_port_text(text);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void _delete_port_file(std::string_view socket_path) {
  try {
    fs::remove(_get_port_file_path(socket_path));
  } catch (const std::system_error& error) {
    logger().warning("Could not delete port file: %s", os_error_text(error));
  }
}

std::vector<int> _windows_ports_to_try(std::string_view socket_path) {
  std::vector<int> ports{_hash_to_port(socket_path)};
  const auto recorded = _read_port_file(socket_path);
  if (recorded && *recorded != ports.front()) ports.push_back(*recorded);
  return ports;
}

// ---------------------------------------------------------------------------------------------
// Identity greeting and probes

std::string _identity_line(std::string_view socket_path) {
  return fmt::format("{} {}\n", _HANDSHAKE_MAGIC, socket_path);
}

asio::awaitable<bool> _verify_identity(std::shared_ptr<aio::StreamReader> reader, std::string socket_path,
                                       double timeout) {
  std::optional<std::string> line;
  try {
    line = co_await aio::with_timeout(reader->readline(), seconds(timeout));
  } catch (...) {
    if (aio::is_cancellation(std::current_exception())) throw;
  }
  if (!line) co_return false;
  std::string expected = _identity_line(socket_path);
  while (!line->empty() && line->back() == '\n') line->pop_back();
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  co_return *line == expected;
}

asio::awaitable<bool> _port_serves_identity(int port, std::string socket_path, double timeout) {
  std::optional<Socket> socket;
  try {
    const Endpoint endpoint = loopback_endpoint(port);
    socket.emplace(co_await aio::with_timeout(open_connection(endpoint), seconds(timeout)));
  } catch (...) {
    if (aio::is_cancellation(std::current_exception())) throw;
  }
  if (!socket) co_return false;
  const aio::StreamPair streams = aio::open_streams(aio::make_channel(std::move(*socket)));
  bool verified = false;
  std::exception_ptr cancellation;
  try {
    verified = co_await _verify_identity(streams.first, socket_path, timeout);
  } catch (...) {
    cancellation = std::current_exception();
  }
  co_await close_quietly(streams.second);
  if (cancellation) std::rethrow_exception(cancellation);
  co_return verified;
}

asio::awaitable<bool> is_socket_available(std::string socket_path, double timeout, SocketMode mode) {
  if (mode == SocketMode::loopback_tcp) {
    for (int port : _windows_ports_to_try(socket_path)) {
      const bool serves = co_await _port_serves_identity(port, socket_path, timeout);
      if (serves) co_return true;
    }
    co_return false;
  }
  // An endpoint that `connect` would refuse (another user's file or listener) is not available.
  bool trusted = false;
  try {
    if (owner_of(socket_path) == ::geteuid()) {
      const Endpoint endpoint = unix_endpoint(socket_path);
      Socket socket = co_await aio::with_timeout(open_connection(endpoint), seconds(timeout));
      trusted = peer_uid(socket.native_handle()) == ::geteuid();
      std::error_code ignored;
      socket.close(ignored);
    }
  } catch (...) {
    if (aio::is_cancellation(std::current_exception())) throw;
    trusted = false;
  }
  co_return trusted;
}

bool cleanup_stale_socket(const std::string& socket_path) {
  struct stat status {};
  if (::lstat(socket_path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    logger().warning("Failed to remove stale socket %s: %s", socket_path,
                     OSError::from_errno("lstat", socket_path).what());
    return false;
  }
  if (!S_ISSOCK(status.st_mode)) {
    logger().warning("Refusing to remove non-socket file: %s (mode=%o)", socket_path, status.st_mode);
    return false;
  }
  if (status.st_uid != ::geteuid()) {
    logger().warning("Refusing to remove socket of uid %s: %s", uid_text(status.st_uid), socket_path);
    return false;
  }
  if (::unlink(socket_path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    logger().warning("Failed to remove stale socket %s: %s", socket_path,
                     OSError::from_errno("unlink", socket_path).what());
    return false;
  }
  logger().info("Removed stale socket: %s", socket_path);
  return true;
}

asio::awaitable<bool> remove_stale_socket(std::string socket_path) {
  std::optional<EndpointLock> lock;
  try {
    lock.emplace(co_await lock_endpoint(lock_path_of(socket_path, SocketMode::unix_socket)));
  } catch (const std::system_error& error) {
    if (aio::is_cancellation(error)) throw;
    logger().warning("Left socket %s in place: %s", socket_path, os_error_text(error));
  }
  if (!lock || !entry_status(socket_path)) co_return false;
  const bool stale = co_await nothing_listens(socket_path, kDefaultProbeTimeout);
  if (!stale) {
    logger().info("Left socket %s in place: a server may still answer there", socket_path);
    co_return false;
  }
  co_return cleanup_stale_socket(socket_path);
}

namespace {

// Why the entry at `path` keeps this user from serving there: another user's entry, or one of this
// user's of another type than `wanted` (S_IFSOCK, S_IFREG).
std::optional<std::string> entry_obstacle(const std::string& path, mode_t wanted) {
  const auto status = entry_status(path);
  if (!status) return std::nullopt;
  if (status->st_uid != ::geteuid()) {
    return fmt::format("the path {} is owned by uid {}, not by this user (uid {})", path, status->st_uid,
                       ::geteuid());
  }
  const mode_t type = status->st_mode & S_IFMT;
  if (type == wanted) return std::nullopt;
  const auto kind = [](mode_t of) -> std::string_view {
    switch (of) {
      case S_IFSOCK:
        return "a socket";
      case S_IFREG:
        return "a regular file";
      case S_IFDIR:
        return "a directory";
      case S_IFLNK:
        return "a symbolic link";
      default:
        return "a special file";
    }
  };
  return fmt::format("the path {} is {}, not {}", path, kind(type), kind(wanted));
}

}  // namespace

std::optional<std::string> endpoint_obstacle(const std::string& socket_path) {
  if (auto socket = entry_obstacle(socket_path, S_IFSOCK)) return socket;
  // Every start of the endpoint takes the lock beside it first.
  return entry_obstacle(lock_path_of(socket_path, SocketMode::unix_socket), S_IFREG);
}

std::optional<std::string> lock_obstacle(const std::string& lock_path) {
  return entry_obstacle(lock_path, S_IFREG);
}

std::optional<long> flock_holder(const std::string& lock_path) {
  const auto status = entry_status(lock_path);
  if (!status) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 4711 08:01:393224 0 EOF"; waiters ("1: -> FLOCK ...") hold nothing.
  const std::string file_id =
      fmt::format("{:02x}:{:02x}:{}", major(status->st_dev), minor(status->st_dev), status->st_ino);
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string ordinal, kind, mode, access, pid, id;
    if (!(fields >> ordinal >> kind >> mode >> access >> pid >> id) || kind != "FLOCK") continue;
    if (id != file_id) continue;
    long holder = 0;
    const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), holder);
    if (error == std::errc() && end == pid.data() + pid.size() && holder > 0) return holder;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// SocketTransport

SocketTransport::SocketTransport(std::string socket_path, SocketMode mode)
    : socket_path_(std::move(socket_path)), mode_(mode) {}

SocketTransport::~SocketTransport() {
  if (server_) {
    std::error_code ignored;
    server_->acceptor.close(ignored);
  }
}

asio::awaitable<aio::StreamPair> SocketTransport::connect(double timeout) {
  co_await close();
  if (mode_ == SocketMode::loopback_tcp) co_return co_await connect_tcp(timeout);
  co_return co_await connect_unix(timeout);
}

asio::awaitable<aio::StreamPair> SocketTransport::connect_unix(double timeout) {
  // In a directory every user can write to, the path alone proves nothing: the file and the
  // process behind it must both be this user's.
  const auto owner = owner_of(socket_path_);
  if (owner && *owner != ::geteuid()) {
    throw ConnectionError::with_text(
        EACCES,
        fmt::format("Refusing to connect to {}: the socket is owned by uid {}", socket_path_, *owner));
  }
  std::optional<Socket> socket;
  try {
    const Endpoint endpoint = unix_endpoint(socket_path_);
    socket.emplace(co_await aio::with_timeout(open_connection(endpoint), seconds(timeout)));
  } catch (...) {
    raise_connect_error(socket_path_);
  }
  const auto server_uid = peer_uid(socket->native_handle());
  if (server_uid != ::geteuid()) {
    std::error_code ignored;
    socket->close(ignored);
    throw ConnectionError::with_text(EACCES, fmt::format("Refusing to connect to {}: it is served by uid {}",
                                                         socket_path_, uid_text(server_uid)));
  }
  auto streams = aio::open_streams(aio::make_channel(std::move(*socket)));
  reader_ = streams.first;
  writer_ = streams.second;
  logger().debug("Connected to socket: %s", socket_path_);
  co_return streams;
}

asio::awaitable<aio::StreamPair> SocketTransport::connect_tcp(double timeout) {
  std::vector<std::string> failures;
  for (int port : _windows_ports_to_try(socket_path_)) {
    std::optional<Socket> socket;
    try {
      const Endpoint endpoint = loopback_endpoint(port);
      socket.emplace(co_await aio::with_timeout(open_connection(endpoint), seconds(timeout)));
    } catch (...) {
      if (aio::is_cancellation(std::current_exception())) throw;
      failures.push_back(fmt::format("port {}: {}", port, current_error_text()));
    }
    if (!socket) continue;
    auto streams = aio::open_streams(aio::make_channel(std::move(*socket)));
    const bool verified = co_await _verify_identity(streams.first, socket_path_, timeout);
    if (verified) {
      reader_ = streams.first;
      writer_ = streams.second;
      logger().debug("Connected to socket: %s", socket_path_);
      co_return streams;
    }
    co_await close_quietly(streams.second);
    failures.push_back(fmt::format("port {}: no identity greeting of this endpoint", port));
  }
  throw ConnectionError::with_text(ECONNREFUSED, fmt::format("Failed to connect to {}: {}", socket_path_,
                                                             utils::text::join(failures, "; ")));
}

asio::awaitable<void> SocketTransport::close() {
  if (!writer_) co_return;
  auto writer = writer_;
  writer->close();
  co_await writer->wait_closed();
  writer_.reset();
  reader_.reset();
}

bool SocketTransport::is_connected() const {
  return writer_ != nullptr && !writer_->is_closing();
}

asio::awaitable<void> SocketTransport::start_server(ClientHandler client_handler, bool exclusive) {
  if (mode_ == SocketMode::loopback_tcp) {
    co_await start_tcp_server(std::move(client_handler), exclusive);
  } else {
    co_await start_unix_server(std::move(client_handler), exclusive);
  }
}

asio::awaitable<void> SocketTransport::start_unix_server(ClientHandler client_handler, bool exclusive) {
  const fs::path path(socket_path_);
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  auto executor = co_await asio::this_coro::executor;
  auto listener = std::make_shared<Listener>(executor);
  std::exception_ptr bind_error;
  {
    const EndpointLock lock = co_await lock_endpoint(lock_path_of(socket_path_, mode_));
    const auto owner = owner_of(socket_path_);
    if (owner && *owner != ::geteuid()) {
      throw OSError::with_text(
          EPERM, fmt::format("Refusing to serve {}: the path is owned by uid {}", socket_path_, *owner),
          socket_path_);
    }
    if (owner) {
      const bool stale = co_await nothing_listens(socket_path_, kDefaultProbeTimeout);
      if (stale) cleanup_stale_socket(socket_path_);
    }
    try {
      bind_unix_listener(*listener, socket_path_);
    } catch (const std::system_error&) {
      bind_error = std::current_exception();
    }
  }
  if (bind_error) {
    if (exclusive) {
      const bool served = co_await is_socket_available(socket_path_, _EXCLUSIVE_PROBE_TIMEOUT);
      if (served) raise_already_serving(socket_path_, bind_error);
    }
    std::rethrow_exception(bind_error);
  }
  listener->accept_task =
      aio::spawn(executor, accept_connections(listener, std::move(client_handler), socket_path_, mode_));
  server_ = listener;
  logger().info("Server listening on socket: %s", socket_path_);
}

asio::awaitable<void> SocketTransport::start_tcp_server(ClientHandler client_handler, bool exclusive) {
  auto executor = co_await asio::this_coro::executor;
  auto listener = std::make_shared<Listener>(executor);
  const int derived = _hash_to_port(socket_path_);
  // Held until the port file is written, so that a second starter finds the first one's port.
  const EndpointLock lock = co_await lock_endpoint(lock_path_of(socket_path_, mode_));
  std::exception_ptr bind_error;
  try {
    bind_loopback_listener(*listener, derived);
  } catch (const std::system_error&) {
    bind_error = std::current_exception();
  }
  if (bind_error) {
    if (exclusive) {
      for (int port : _windows_ports_to_try(socket_path_)) {
        const bool served = co_await _port_serves_identity(port, socket_path_, _EXCLUSIVE_PROBE_TIMEOUT);
        if (served) raise_already_serving(socket_path_, bind_error);
      }
    }
    bind_loopback_listener(*listener, 0);
    _write_port_file(socket_path_, listener->port);
    listener->recorded_port = listener->port;
  } else if (exclusive) {
    // A server of this endpoint may run on a fallback port, taken while the derived one was busy.
    const auto recorded = _read_port_file(socket_path_);
    bool served = false;
    if (recorded && *recorded != derived) {
      served = co_await _port_serves_identity(*recorded, socket_path_, _EXCLUSIVE_PROBE_TIMEOUT);
    }
    if (served) {
      std::error_code ignored;
      listener->acceptor.close(ignored);
      throw AlreadyServingError(socket_path_);
    }
  }
  listener->accept_task =
      aio::spawn(executor, accept_connections(listener, std::move(client_handler), socket_path_, mode_));
  server_ = listener;
  logger().info("Server listening on socket: %s (%s:%d)", socket_path_, kLoopbackAddress, listener->port);
}

asio::awaitable<void> SocketTransport::stop_server() {
  if (!server_) co_return;
  auto listener = server_;
  listener->acceptor.close();
  co_await listener->accept_task.wait_done();
  server_.reset();
  if (mode_ == SocketMode::loopback_tcp) {
    if (listener->recorded_port && _read_port_file(socket_path_) == listener->recorded_port) {
      _delete_port_file(socket_path_);
    }
    co_return;
  }
  if (!listener->socket_file) co_return;
  std::optional<EndpointLock> lock;
  try {
    lock.emplace(co_await lock_endpoint(lock_path_of(socket_path_, mode_)));
  } catch (const std::system_error& error) {
    logger().warning("Left socket %s in place: %s", socket_path_, os_error_text(error));
  }
  if (!lock) co_return;
  const auto status = entry_status(socket_path_);
  if (!status) co_return;
  if (identity_of(*status) != *listener->socket_file) {
    logger().info("Left socket %s in place: another server made it", socket_path_);
    co_return;
  }
  if (::unlink(socket_path_.c_str()) != 0 && errno != ENOENT) {
    logger().warning("Failed to remove socket %s: %s", socket_path_,
                     OSError::from_errno("unlink", socket_path_).what());
  }
}

bool SocketTransport::is_serving() const {
  if (!server_ || !server_->acceptor.is_open() || server_->accept_task.done()) return false;
  // A listening socket closed or replaced underneath the acceptor no longer accepts, although the
  // acceptor still holds its descriptor number.
  int listening = 0;
  socklen_t length = sizeof listening;
  if (::getsockopt(server_->acceptor.native_handle(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0) {
    return false;
  }
  return listening != 0;
}

}  // namespace halvet_mordane::transport
