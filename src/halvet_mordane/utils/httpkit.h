#pragma once

// The one outbound HTTP exchange of the model clients (embedding services, the decision endpoint):
// a JSON POST over libcurl on a fresh connection, with the protections every client needs. An API
// key never travels in clear text and never appears in an error text, redirects are not followed
// (they could carry the key elsewhere), every wait is bounded, and the response is size-capped.
// Retrying is the caller's policy; the back-off arithmetic and the injectable pause live here.

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvet_mordane::utils::httpkit {

// A time-out below this is raised to it: libcurl reads 0 as "no time-out at all".
inline constexpr double kMinTimeoutS = 0.1;
// A time-out above this is lowered to it; it keeps the millisecond arithmetic far from overflow.
inline constexpr double kMaxTimeoutS = 86400.0;
// The longest single back-off pause between two attempts.
inline constexpr double kMaxBackoffS = 60.0;
// Response size cap of a request that names none.
inline constexpr std::size_t kDefaultMaxResponseBytes = std::size_t{64} << 20;

// Receives the body of a successful (2xx) response piece by piece as it arrives, for streamed
// replies; throwing from it ends the exchange, and the exception reaches the caller of post_json.
using ChunkSink = std::function<void(std::string_view chunk)>;

// Sleeps the calling thread for the given seconds; tests pass one that records instead.
using RetrySleep = std::function<void(double seconds)>;

// `text` with every occurrence of `secret` replaced by "***" (unchanged for an empty secret), so
// that a key a server echoes back never reaches a log line or an error text. A reply body is JSON
// more often than not, so the spellings a JSON string may give the key (its "\\" and "\"" escaped,
// and "/" written as "\/") are replaced too.
std::string scrub_secret(std::string text, std::string_view secret);

// Every text in `value`, member names included, scrubbed as scrub_secret does, in place. A client
// scrubs a decoded reply before it reads anything out of it, so that no excerpt it cuts from the
// reply can keep a piece of the key and no value it hands on can carry the key whole.
void scrub_secret_json(nlohmann::ordered_json& value, std::string_view secret);

// The URL as log lines show it: user information (a password, a token) is replaced by "***".
std::string display_url(std::string_view url);

// Refuses (utils::ValueError) a key that holds control characters, which would break out of its
// header line, and a key that would travel in clear text: over plain http:// to a host that is not
// loopback. The key itself never appears in the message. No key, or an empty one, passes.
void check_api_key_transport(std::string_view url, const std::optional<std::string>& api_key);

// `timeout_s` bounded to kMinTimeoutS .. kMaxTimeoutS; a non-finite value counts as the minimum.
double bounded_timeout(double timeout_s);

// base × 2^attempt seconds (attempt counted from 0), at most kMaxBackoffS; never negative.
double backoff_delay(double base, int attempt);

// Pauses through `sleep`, or sleeps the calling thread when it is empty.
void pause(const RetrySleep& sleep, double seconds);

// Why an exchange ended without a complete response.
enum class TransferFailure {
  timeout,     // connecting, or a wait for data, took longer than the time-out
  connection,  // the connection could not be opened or the request not sent (name, refusal, TLS)
  too_large,   // the response body exceeded the size cap
  other,       // anything else: the peer hung up without an answer, spoke no HTTP, broke off a body
};

// An exchange that failed before a complete response arrived. Its text never holds the API key.
class TransferError : public std::runtime_error {
 public:
  TransferError(TransferFailure failure, const std::string& message)
      : std::runtime_error(message), failure_(failure) {}
  TransferFailure failure() const noexcept { return failure_; }

 private:
  TransferFailure failure_;
};

struct PostRequest {
  std::string url = {};
  std::string body = {};                    // the JSON text sent as it is
  std::optional<std::string> api_key = {};  // sent as "Authorization: Bearer <key>" when not empty
  // Bounds connecting and every stall while waiting for data, each on its own (bounded_timeout).
  double timeout_s = 30.0;
  std::size_t max_response_bytes = kDefaultMaxResponseBytes;
  // Bounds the whole exchange, first byte to last (bounded_timeout): a stream that trickles forever
  // ends too. None leaves only the per-stall bound above.
  std::optional<double> deadline_s = {};
  // When set, a 2xx body goes here instead of into the response; the size cap still applies.
  ChunkSink on_chunk = {};
};

struct PostResponse {
  long status = 0;
  std::string reason;  // the reason phrase of the status line, printable ASCII only
  std::string body;    // the raw bytes, at most max_response_bytes
  // The headers of the final response, names in lower case, values trimmed, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header `name` (given in lower case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// One POST with "Content-Type: application/json". Any status is returned; a failed transfer is a
// TransferError, and a key the transport check refuses is a utils::ValueError (nothing is sent).
PostResponse post_json(const PostRequest& request);

}  // namespace halvet_mordane::utils::httpkit
