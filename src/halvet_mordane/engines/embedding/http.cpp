// Outbound JSON requests of the HTTP embedding backends: one POST per attempt through the shared
// HTTP exchange, and bounded retries with exponential back-off for failures worth repeating.

#include <cmath>
#include <nlohmann/json.hpp>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/embedding/internal.h"
#include "halvet_mordane/security/outbound.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/httpkit.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::engines {

namespace {

namespace httpkit = utils::httpkit;
using embedding_internal::logger;

[[noreturn]] void throw_request_error(const httpkit::TransferError& error) {
  switch (error.failure()) {
    case httpkit::TransferFailure::timeout:
      throw RequestTimeoutError(error.what());
    case httpkit::TransferFailure::connection:
      throw RequestTransportError(error.what());
    case httpkit::TransferFailure::too_large:
    case httpkit::TransferFailure::other:
      break;
  }
  throw EmbeddingRequestError(error.what());
}

}  // namespace

nlohmann::ordered_json _post_json(std::string_view url, const nlohmann::ordered_json& payload,
                                  const std::optional<std::string>& api_key, double timeout) {
  const std::string key = api_key.value_or("");
  // Every text bound for the service is redacted here, whichever backend or caller built the payload;
  // one that cannot be redacted stops the call before anything is sent.
  nlohmann::ordered_json sent = payload;
  try {
    security::redact_payload(sent);
  } catch (const security::RedactionError& error) {
    throw EmbeddingError(error.what());
  }
  httpkit::PostResponse response;
  try {
    response = httpkit::post_json({std::string(url), utils::pyjson::dumps(sent), api_key, timeout});
  } catch (const httpkit::TransferError& error) {
    throw_request_error(error);
  }
  if (response.status < 200 || response.status > 299) {
    std::string message = "HTTP Error " + std::to_string(response.status);
    if (!response.reason.empty()) message += ": " + response.reason;
    throw HTTPStatusError(static_cast<int>(response.status), httpkit::scrub_secret(std::move(message), key));
  }
  if (!utils::text::is_valid_utf8(response.body)) {
    throw utils::ValueError("the embedding service's response is not valid UTF-8");
  }
  nlohmann::ordered_json decoded;
  try {
    decoded = utils::pyjson::loads(response.body);
  } catch (const utils::ValueError& error) {
    throw utils::ValueError(httpkit::scrub_secret(error.what(), key));
  }
  // The backends quote what they find in a reply of the wrong shape (its member names, an error text)
  // and hand its values on; none of that may carry the key.
  httpkit::scrub_secret_json(decoded, key);
  return decoded;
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
      delay = httpkit::backoff_delay(backoff, attempt);
      logger().warning("Transient embedding HTTP error (url=%s, attempt=%d/%d), retrying in %.2fs: %s",
                       httpkit::display_url(url), attempt + 1, attempts, delay,
                       httpkit::scrub_secret(error.what(), api_key.value_or("")));
    }
    httpkit::pause(sleep, delay);
  }
}

}  // namespace halvet_mordane::engines
