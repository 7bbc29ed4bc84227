// Outbound JSON requests of the HTTP embedding backends: one POST per attempt over libcurl, a fresh
// connection each time, and bounded retries with exponential back-off for failures worth repeating.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/embedding/internal.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::engines {

namespace embedding_internal {

std::string scrub_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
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
  return std::make_pair(utils::text::lower(scheme.text), utils::text::lower(host.text));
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
    throw utils::ValueError("api_key must not contain control characters");
  }
  const auto parts = scheme_and_host(url);
  if (parts && parts->first == "http" && !is_loopback_host(parts->second)) {
    throw utils::ValueError(
        "refusing to send an API key over plain http:// to a host that is not loopback; use https://, got: " +
        utils::text::repr(display_url(url)));
  }
}

}  // namespace embedding_internal

namespace {

using embedding_internal::logger;
using embedding_internal::scrub_secret;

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

struct Exchange {
  std::string body;
  std::string reason;  // reason phrase of the last status line
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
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
    static_cast<Exchange*>(user)->reason = utils::text::strip(reason);
  }
  return size * count;
}

[[noreturn]] void throw_transfer_error(CURLcode code, const char* error_buffer, std::string_view key) {
  std::string message = scrub_secret(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code), key);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      throw RequestTimeoutError(message);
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
      throw RequestTransportError(message);
    default:
      throw EmbeddingRequestError(message);
  }
}

}  // namespace

nlohmann::ordered_json _post_json(std::string_view url, const nlohmann::ordered_json& payload,
                                  const std::optional<std::string>& api_key, double timeout) {
  embedding_internal::check_api_key_transport(url, api_key);
  const std::string key = api_key.value_or("");
  const std::string request_body = utils::pyjson::dumps(payload);
  const std::string target(url);

  init_curl_once();
  std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  if (!handle) throw EmbeddingRequestError("could not create an HTTP request handle");
  CURL* curl = handle.get();

  curl_slist* raw_headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::unique_ptr<curl_slist, HeaderListFree> headers(raw_headers);
  // libcurl would otherwise add "Expect: 100-continue" to large bodies and wait for the server.
  if (raw_headers != nullptr) raw_headers = curl_slist_append(raw_headers, "Expect:");
  if (raw_headers != nullptr && !key.empty()) {
    raw_headers = curl_slist_append(raw_headers, ("Authorization: Bearer " + key).c_str());
  }
  if (raw_headers == nullptr) throw std::bad_alloc();

  // The time-out bounds connecting and every stall of the exchange separately, not the whole
  // exchange: a stall is measured in whole seconds, libcurl's granularity for it.
  const auto connect_ms = std::max<long>(1, std::lround(timeout * 1000.0));
  const auto stall_s = std::max<long>(1, static_cast<long>(std::ceil(timeout)));

  Exchange exchange;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request_body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  // A redirect is answered as the status it is: following it could carry the key to another place.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_s);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) throw_transfer_error(code, error_buffer, key);

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  handle.reset();
  if (status < 200 || status > 299) {
    std::string message = "HTTP Error " + std::to_string(status);
    if (!exchange.reason.empty()) message += ": " + exchange.reason;
    throw HTTPStatusError(static_cast<int>(status), scrub_secret(std::move(message), key));
  }
  if (!utils::text::is_valid_utf8(exchange.body)) {
    throw utils::ValueError("the embedding service's response is not valid UTF-8");
  }
  try {
    return utils::pyjson::loads(exchange.body);
  } catch (const utils::ValueError& error) {
    throw utils::ValueError(scrub_secret(error.what(), key));
  }
}

bool _is_transient_error(const std::exception& exc) {
  if (const auto* status_error = dynamic_cast<const HTTPStatusError*>(&exc)) {
    const int status = status_error->status();
    return status == 429 || (status >= 500 && status < 600);
  }
  return dynamic_cast<const RequestTimeoutError*>(&exc) != nullptr ||
         dynamic_cast<const RequestTransportError*>(&exc) != nullptr;
}

nlohmann::ordered_json _post_json_with_retry(std::string_view url, const nlohmann::ordered_json& payload,
                                             const std::optional<std::string>& api_key, double timeout,
                                             int max_attempts, double backoff, const RetrySleep& sleep) {
  const int attempts = std::max(1, max_attempts);
  for (int attempt = 0;; ++attempt) {
    double delay = 0.0;
    try {
      return _post_json(url, payload, api_key, timeout);
    } catch (const std::exception& error) {
      if (attempt == attempts - 1 || !_is_transient_error(error)) throw;
      delay = backoff * std::pow(2.0, attempt);
      logger().warning("Transient embedding HTTP error (url=%s, attempt=%d/%d), retrying in %.2fs: %s",
                       embedding_internal::display_url(url), attempt + 1, attempts, delay, error.what());
    }
    if (sleep) {
      sleep(delay);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    }
  }
}

}  // namespace halvet_mordane::engines
