// The chat client: configuration, the request, and the retried exchange under one deadline.

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/engines/llm/internal.h"
#include "halvet_mordane/security/outbound.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timing.h"

namespace halvet_mordane::engines {

using json = nlohmann::ordered_json;

namespace {

namespace httpkit = utils::httpkit;
using llm_internal::logger;

constexpr std::string_view kNotConfigured =
    "chat model is not configured (need generation.base_url, generation.model and the HALVET_LLM_API_KEY "
    "environment variable)";
constexpr std::string_view kCopilotUnavailable =
    "chat model is not configured: generation.provider 'copilot' needs the Copilot adapter, which this build "
    "does not include; set generation.provider to an OpenAI-compatible provider (such as 'openai'), "
    "generation.base_url, generation.model and the HALVET_LLM_API_KEY environment variable";
// More attempts than this would only hold a page thread for nothing.
constexpr std::int64_t kMaxRetries = 20;
// Characters of an error reply quoted in a message.
constexpr std::size_t kExcerptChars = 300;

bool is_copilot(std::string_view provider) {
  return utils::text::lower(utils::text::strip(provider)) == kCopilotProvider;
}

// A transient failure worth another attempt; never leaves `chat`. Deliberately not an LLMError, so
// that it cannot be mistaken for a final one.
class RetryableFailure : public std::runtime_error {
 public:
  explicit RetryableFailure(const std::string& message, std::optional<double> retry_after = std::nullopt)
      : std::runtime_error(message), retry_after_(retry_after) {}
  std::optional<double> retry_after() const { return retry_after_; }

 private:
  std::optional<double> retry_after_;
};

class Deadline {
 public:
  explicit Deadline(double seconds)
      : end_(Clock::now() + utils::to_duration<Clock::duration>(httpkit::bounded_timeout(seconds))) {}
  double remaining() const {
    return std::max(0.0, std::chrono::duration<double>(end_ - Clock::now()).count());
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point end_;
};

std::string request_body(const LLMSettings& settings, const std::vector<ChatMessage>& messages,
                         double temperature, std::int64_t max_tokens, bool response_json) {
  json body = json::object();
  body["model"] = settings.model;
  json& listed = body["messages"] = json::array();
  // Whoever built the messages, no secret of theirs leaves: each text is redacted here, once, and a
  // text that cannot be redacted stops the call before anything is sent.
  try {
    for (const ChatMessage& message : messages)
      listed.push_back({{"role", message.role}, {"content", security::redact_outbound(message.content)}});
  } catch (const security::RedactionError& error) {
    throw LLMError(error.what());
  }
  body["temperature"] = temperature;
  body["max_tokens"] = max_tokens;
  if (response_json) body["response_format"] = {{"type", "json_object"}};
  if (settings.stream) {
    body["stream"] = true;
    // Without it a streamed reply carries no token counts.
    body["stream_options"] = {{"include_usage", true}};
  }
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Seconds from a Retry-After value: a number of seconds or an HTTP date; none when unreadable.
std::optional<double> retry_after_seconds(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(value->c_str(), &end);
  if (end != value->c_str() && *end == '\0') {
    if (!std::isfinite(seconds)) return std::nullopt;
    return std::max(seconds, 0.0);
  }
  const std::time_t when = curl_getdate(value->c_str(), nullptr);
  if (when < 0) return std::nullopt;
  return std::max(0.0, std::difftime(when, std::time(nullptr)));
}

bool is_retryable_status(long status) {
  return status == 408 || status == 429 || (status >= 500 && status < 600);
}

// Scrubbed before the excerpt is cut: a cut through the key would leave its start unrecognisable.
std::string status_text(const httpkit::PostResponse& response, std::string_view key) {
  std::string text = "HTTP " + std::to_string(response.status);
  if (!response.reason.empty()) text += " " + response.reason;
  const std::string body = httpkit::scrub_secret(utils::text::decode_utf8_replace(response.body), key);
  const std::string excerpt = utils::text::strip(utils::text::cp_cut(body, kExcerptChars));
  if (!excerpt.empty()) text += ": " + excerpt;
  return httpkit::scrub_secret(text, key);
}

// The completion in a 2xx response, from the stream reader or the whole body.
LLMResult completion_of(const httpkit::PostResponse& response, llm_internal::StreamReader* reader,
                        std::string_view key) {
  if (reader != nullptr) return reader->finish();
  return llm_internal::parse_completion(response.body, key);
}

// A completion can carry the key too: a model that repeats it, or a key split over two stream deltas
// that no single event showed whole.
LLMResult scrubbed(LLMResult result, std::string_view key) {
  result.content = httpkit::scrub_secret(std::move(result.content), key);
  if (result.model) result.model = httpkit::scrub_secret(std::move(*result.model), key);
  if (result.finish_reason)
    result.finish_reason = httpkit::scrub_secret(std::move(*result.finish_reason), key);
  return result;
}

}  // namespace

LLMClient::LLMClient(LLMSettings settings, httpkit::RetrySleep sleep)
    : settings_(std::move(settings)), sleep_(std::move(sleep)) {}

bool LLMClient::is_configured() const {
  return !is_copilot(settings_.provider) && !settings_.base_url.empty() && !settings_.model.empty() &&
         settings_.api_key && !settings_.api_key->empty();
}

namespace {

struct Attempt {
  const LLMSettings& settings;
  const std::string& url;
  const std::string& body;
  double time_left;

  LLMResult run() const {
    const std::string key = settings.api_key.value_or("");
    llm_internal::StreamReader reader(key);
    httpkit::PostRequest request{.url = url,
                                 .body = body,
                                 .api_key = settings.api_key,
                                 .timeout_s = time_left,
                                 .max_response_bytes = settings.max_response_bytes,
                                 .deadline_s = time_left};
    if (settings.stream) request.on_chunk = [&reader](std::string_view chunk) { reader.feed(chunk); };
    httpkit::PostResponse response;
    try {
      response = httpkit::post_json(request);
    } catch (const httpkit::TransferError& error) {
      if (error.failure() == httpkit::TransferFailure::too_large) {
        throw LLMError(fmt::format("the chat reply is larger than {} bytes", settings.max_response_bytes));
      }
      throw RetryableFailure(std::string("network error: ") + error.what());
    } catch (const utils::ValueError& error) {
      throw LLMError(std::string("chat request refused: ") + error.what());
    }
    if (response.status >= 200 && response.status < 300) {
      try {
        return completion_of(response, settings.stream ? &reader : nullptr, key);
      } catch (const llm_internal::TruncatedStream& cut) {
        throw RetryableFailure(cut.what());
      }
    }
    if (is_retryable_status(response.status)) {
      throw RetryableFailure(status_text(response, key), retry_after_seconds(response.header("retry-after")));
    }
    throw LLMError("chat completion refused: " + status_text(response, key));
  }
};

// The attempts of one call, with the back-off pauses between them, all under `deadline`.
LLMResult with_retries(const LLMSettings& settings, const httpkit::RetrySleep& sleep,
                       const Deadline& deadline, const std::string& url, const std::string& body) {
  const std::string key = settings.api_key.value_or("");
  const int attempts = static_cast<int>(std::clamp<std::int64_t>(settings.max_retries, 0, kMaxRetries)) + 1;
  for (int attempt = 0;; ++attempt) {
    try {
      return Attempt{settings, url, body, deadline.remaining()}.run();
    } catch (const RetryableFailure& failure) {
      const double time_left = deadline.remaining();
      if (time_left <= 0.0) {
        throw LLMError(
            fmt::format("chat completion timed out after {:g} s: {}", settings.timeout_s, failure.what()));
      }
      if (attempt + 1 >= attempts) {
        throw LLMError(fmt::format("chat completion failed after {} attempts: {}", attempts, failure.what()));
      }
      const std::optional<double> retry_after = failure.retry_after();
      const double pause =
          retry_after ? std::min(*retry_after, httpkit::kMaxBackoffS) : httpkit::backoff_delay(1.0, attempt);
      if (pause >= time_left) {
        throw LLMError(
            fmt::format("chat completion failed and no time is left for a retry: {}", failure.what()));
      }
      logger().warning("LLM call failed (attempt %d/%d): %s; retrying in %.1fs", attempt + 1, attempts,
                       httpkit::scrub_secret(failure.what(), key), pause);
      httpkit::pause(sleep, pause);
    }
  }
}

}  // namespace

LLMResult LLMClient::chat(const std::vector<ChatMessage>& messages, std::optional<double> temperature,
                          std::optional<std::int64_t> max_tokens, bool response_json) const {
  if (is_copilot(settings_.provider)) throw LLMError(std::string(kCopilotUnavailable));
  if (!is_configured()) throw LLMError(std::string(kNotConfigured));
  const Deadline deadline(settings_.timeout_s);
  const std::string key = settings_.api_key.value_or("");
  // The one way out of a call: whatever the provider sent, and wherever a message quotes it, it
  // leaves without the key, in a completion and in every failure alike.
  try {
    const std::string url = utils::text::rstrip(settings_.base_url, "/") + "/chat/completions";
    const std::string body = request_body(settings_, messages, temperature.value_or(settings_.temperature),
                                          max_tokens.value_or(settings_.max_tokens), response_json);
    return scrubbed(with_retries(settings_, sleep_, deadline, url, body), key);
  } catch (const LLMError& error) {
    throw LLMError(httpkit::scrub_secret(error.what(), key));
  }
}

LLMClient build_llm_client_from_config(const config::Config& config, httpkit::RetrySleep sleep) {
  const config::GenerationConfig& section = config.generation;
  LLMSettings settings;
  settings.provider = section.provider();
  if (is_copilot(settings.provider)) {
    settings.base_url = std::string(kCopilotBaseUrl);
    settings.model = section.model();
    if (settings.model.empty())
      settings.model = config::field_default("generation", "model").get<std::string>();
  } else {
    settings.base_url = section.base_url();
    settings.model = section.model();
    const char* key = std::getenv(std::string(kLlmApiKeyEnv).c_str());
    if (key != nullptr && *key != '\0') settings.api_key = key;
  }
  settings.timeout_s = section.timeout_s();
  settings.max_retries = section.max_retries();
  settings.temperature = section.temperature();
  settings.max_tokens = section.max_output_tokens();
  settings.stream = section.stream();
  return LLMClient(std::move(settings), std::move(sleep));
}

}  // namespace halvet_mordane::engines
