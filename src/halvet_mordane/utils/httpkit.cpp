// One JSON POST per call over libcurl on a fresh connection, guarded the way every model client needs.

#include "halvet_mordane/utils/httpkit.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timing.h"

namespace halvet_mordane::utils::httpkit {

std::optional<std::string> PostResponse::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (field == name) return value;
  }
  return std::nullopt;
}

namespace {

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The secret with "/" escaped too, as a JSON string escapes it, and as it is: each spelling once,
// the longer first, so that a shorter one never breaks a longer one apart before it is found.
std::vector<std::string> secret_spellings(std::string_view secret) {
  const std::string escaped = replace_all(replace_all(std::string(secret), "\\", "\\\\"), "\"", "\\\"");
  std::vector<std::string> spellings = {replace_all(escaped, "/", "\\/"), escaped, std::string(secret)};
  spellings.erase(std::unique(spellings.begin(), spellings.end()), spellings.end());
  return spellings;
}

bool holds_any(std::string_view text, const std::vector<std::string>& spellings) {
  return std::any_of(spellings.begin(), spellings.end(), [text](const std::string& spelling) {
    return text.find(spelling) != std::string_view::npos;
  });
}

std::string scrubbed(std::string text, const std::vector<std::string>& spellings) {
  for (const std::string& spelling : spellings) text = replace_all(std::move(text), spelling, "***");
  return text;
}

void scrub_tree(nlohmann::ordered_json& value, const std::vector<std::string>& spellings) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    text = scrubbed(std::move(text), spellings);
  } else if (value.is_array()) {
    for (nlohmann::ordered_json& element : value) scrub_tree(element, spellings);
  } else if (value.is_object()) {
    bool renamed = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      scrub_tree(it.value(), spellings);
      renamed = renamed || holds_any(it.key(), spellings);
    }
    if (!renamed) return;
    // A member name cannot change in place: the mapping is rebuilt in its own order.
    nlohmann::ordered_json members = nlohmann::ordered_json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      members[scrubbed(it.key(), spellings)] = std::move(it.value());
    value = std::move(members);
  }
}

}  // namespace

std::string scrub_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  return scrubbed(std::move(text), secret_spellings(secret));
}

void scrub_secret_json(nlohmann::ordered_json& value, std::string_view secret) {
  if (!secret.empty()) scrub_tree(value, secret_spellings(secret));
}

std::string display_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + "***" + std::string(url.substr(at));
}

namespace {

struct UrlHandleFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// Scheme and host as libcurl reads the URL (numeric IPv4 forms normalised), or nothing when it
// cannot read it; such a URL never reaches a server.
std::optional<std::pair<std::string, std::string>> scheme_and_host(std::string_view url) {
  std::unique_ptr<CURLU, UrlHandleFree> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlText scheme;
  CurlText host;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
      curl_url_get(handle.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return std::make_pair(text::lower(scheme.text), text::lower(host.text));
}

bool is_loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

}  // namespace

void check_api_key_transport(std::string_view url, const std::optional<std::string>& api_key) {
  if (!api_key || api_key->empty()) return;
  if (std::any_of(api_key->begin(), api_key->end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    throw ValueError("api_key must not contain control characters");
  }
  const auto parts = scheme_and_host(url);
  if (parts && parts->first == "http" && !is_loopback_host(parts->second)) {
    throw ValueError(
        "refusing to send an API key over plain http:// to a host that is not loopback; use https://, got: " +
        text::repr(display_url(url)));
  }
}

double bounded_timeout(double timeout_s) {
  if (!(timeout_s >= kMinTimeoutS)) return kMinTimeoutS;  // also NaN
  return std::min(timeout_s, kMaxTimeoutS);
}

double backoff_delay(double base, int attempt) {
  if (!(base > 0.0)) return 0.0;
  // Past 2^64 the product is over the cap for any positive base anyway.
  const double delay = base * std::exp2(std::clamp(attempt, 0, 64));
  return std::min(delay, kMaxBackoffS);
}

void pause(const RetrySleep& sleep, double seconds) {
  if (sleep) {
    sleep(seconds);
  } else {
    std::this_thread::sleep_for(to_duration(seconds));
  }
}

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using Clock = std::chrono::steady_clock;

struct Exchange {
  CURL* curl = nullptr;
  std::size_t max_body = 0;
  bool body_too_large = false;
  PostResponse response;
  const ChunkSink* sink = nullptr;
  std::size_t streamed_bytes = 0;
  // An exception of the sink, held while libcurl unwinds (it must not cross libcurl's C frames).
  std::exception_ptr sink_error;
  // The stall watch: when bytes last moved in either direction, and how long a pause may last.
  Clock::duration stall_limit{};
  Clock::time_point last_progress = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool stalled = false;
};

bool is_success(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status < 300;
}

std::size_t stream_body(Exchange& exchange, const char* data, std::size_t bytes) {
  if (bytes > exchange.max_body - exchange.streamed_bytes) {
    exchange.body_too_large = true;
    return 0;
  }
  exchange.streamed_bytes += bytes;
  try {
    (*exchange.sink)(std::string_view(data, bytes));
  } catch (...) {
    exchange.sink_error = std::current_exception();
    return 0;
  }
  return bytes;
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  if (exchange->sink != nullptr && is_success(exchange->curl)) return stream_body(*exchange, data, bytes);
  if (bytes > exchange->max_body - exchange->response.body.size()) {
    exchange->body_too_large = true;
    return 0;  // anything short of `bytes` makes libcurl abort the transfer
  }
  exchange->response.body.append(data, bytes);
  return bytes;
}

void keep_header_field(std::string_view line, PostResponse& response) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  response.headers.emplace_back(text::lower(line.substr(0, colon)), text::strip(line.substr(colon + 1)));
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string_view line(data, size * count);
  if (!line.starts_with("HTTP/")) {
    keep_header_field(line, static_cast<Exchange*>(user)->response);
  } else {
    // An interim response (100 Continue) came first: only the final one's fields count.
    static_cast<Exchange*>(user)->response.headers.clear();
    // "HTTP/1.1 404 Not Found": keep the words after the code, printable ASCII only.
    std::string reason;
    const std::size_t code = line.find(' ');
    const std::size_t words =
        code == std::string_view::npos ? std::string_view::npos : line.find(' ', code + 1);
    if (words != std::string_view::npos) {
      for (char c : line.substr(words + 1)) {
        if (c >= 0x20 && c < 0x7F && reason.size() < 100) reason += c;
      }
    }
    static_cast<Exchange*>(user)->response.reason = text::strip(reason);
  }
  return size * count;
}

// libcurl's own low-speed check averages over several seconds, so a request body sent at the start
// would hide a silent server for five seconds beyond the time-out; this watch measures each pause
// itself. libcurl calls it at least about once a second while nothing moves.
int watch_stall(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* exchange = static_cast<Exchange*>(user);
  const Clock::time_point now = Clock::now();
  if (down != exchange->last_down || up != exchange->last_up) {
    exchange->last_down = down;
    exchange->last_up = up;
    exchange->last_progress = now;
    return 0;
  }
  if (now - exchange->last_progress <= exchange->stall_limit) return 0;
  exchange->stalled = true;
  return 1;  // aborts the transfer
}

TransferFailure classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransferFailure::timeout;
    case CURLE_FILESIZE_EXCEEDED:
      return TransferFailure::too_large;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
      return TransferFailure::connection;
    default:
      return TransferFailure::other;
  }
}

[[noreturn]] void throw_transfer_error(CURLcode code, const char* error_buffer, const Exchange& exchange,
                                       std::string_view key) {
  if (exchange.sink_error) std::rethrow_exception(exchange.sink_error);
  if (exchange.stalled) {
    throw TransferError(TransferFailure::timeout,
                        fmt::format("timed out: no data for {:g} s",
                                    std::chrono::duration<double>(exchange.stall_limit).count()));
  }
  if (exchange.body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
    throw TransferError(TransferFailure::too_large,
                        "the response is larger than " + std::to_string(exchange.max_body) + " bytes");
  }
  std::string message = scrub_secret(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code), key);
  throw TransferError(classify(code), message);
}

// Content-Type, no "Expect: 100-continue" (libcurl would add it to large bodies and wait for the
// server), and the bearer key when there is one.
std::unique_ptr<curl_slist, HeaderListFree> request_headers(const std::string& key) {
  std::vector<std::string> lines = {"Content-Type: application/json", "Expect:"};
  if (!key.empty()) lines.push_back("Authorization: Bearer " + key);
  std::unique_ptr<curl_slist, HeaderListFree> headers;
  for (const std::string& line : lines) {
    // On failure the list handed in stays whole and still owned.
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head == nullptr) throw std::bad_alloc();
    if (!headers) headers.reset(head);
  }
  return headers;
}

}  // namespace

PostResponse post_json(const PostRequest& request) {
  check_api_key_transport(request.url, request.api_key);
  const std::string key = request.api_key.value_or("");

  init_curl_once();
  std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  if (!handle) throw TransferError(TransferFailure::other, "could not create an HTTP request handle");
  CURL* curl = handle.get();
  const auto headers = request_headers(key);

  // The time-out bounds connecting and every stall of the exchange separately, not the whole exchange.
  const double timeout = bounded_timeout(request.timeout_s);
  const long timeout_ms = std::lround(timeout * 1000.0);

  Exchange exchange;
  exchange.curl = curl;
  exchange.sink = request.on_chunk ? &request.on_chunk : nullptr;
  exchange.max_body = request.max_response_bytes;
  exchange.stall_limit = std::chrono::milliseconds(timeout_ms);
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  // A redirect is answered as the status it is: following it could carry the key to another place.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  if (request.deadline_s) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::lround(bounded_timeout(*request.deadline_s) * 1000.0));
  }
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_stall);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
  // A declared length over the cap is refused before any of the body is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) throw_transfer_error(code, error_buffer, exchange, key);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.response.status);
  exchange.response.reason = scrub_secret(std::move(exchange.response.reason), key);
  return std::move(exchange.response);
}

}  // namespace halvet_mordane::utils::httpkit
