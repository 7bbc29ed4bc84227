// The decision client: configuration test, cache replay, budget accounting and the retried POST.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/engines/decision/internal.h"
#include "halvet_mordane/security/outbound.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::engines {

using json = nlohmann::ordered_json;

namespace {

namespace httpkit = utils::httpkit;
using decision_internal::first_chars;
using decision_internal::logger;
using decision_internal::member;
using decision_internal::text_form;
using utils::pyjson::truthy;

constexpr std::string_view kNotConfigured =
    "decision model is not configured (need decision.enabled, decision.base_url, decision.model and the "
    "HALVET_DECISION_API_KEY environment variable)";

// The truth of each settings field, by name, for `feature_enabled`.
struct FieldTruth {
  std::string_view name;
  std::function<bool(const DecisionConfig&)> truth;
};

const std::vector<FieldTruth>& field_truths() {
  static const std::vector<FieldTruth> kTable = {
      {"enabled", [](const DecisionConfig& c) { return c.enabled; }},
      {"base_url", [](const DecisionConfig& c) { return !c.base_url.empty(); }},
      {"model", [](const DecisionConfig& c) { return !c.model.empty(); }},
      {"api_key", [](const DecisionConfig& c) { return c.api_key && !c.api_key->empty(); }},
      {"timeout_s", [](const DecisionConfig& c) { return c.timeout_s != 0.0; }},
      {"max_retries", [](const DecisionConfig& c) { return c.max_retries != 0; }},
      {"max_concurrency", [](const DecisionConfig& c) { return c.max_concurrency != 0; }},
      {"max_calls_per_run", [](const DecisionConfig& c) { return c.max_calls_per_run != 0; }},
      {"max_tokens_per_run", [](const DecisionConfig& c) { return c.max_tokens_per_run != 0; }},
      {"send_source", [](const DecisionConfig& c) { return c.send_source; }},
      {"ask_filter", [](const DecisionConfig& c) { return c.ask_filter; }},
      {"resolve_edges", [](const DecisionConfig& c) { return c.resolve_edges; }},
      {"lint_pairs", [](const DecisionConfig& c) { return c.lint_pairs; }},
      {"search_rerank", [](const DecisionConfig& c) { return c.search_rerank; }},
  };
  return kTable;
}

bool is_retryable_status(long status) {
  return std::find(_RETRYABLE_STATUS.begin(), _RETRYABLE_STATUS.end(), status) != _RETRYABLE_STATUS.end();
}

std::string request_body(std::string_view model, const json& state, const json& questions) {
  json body = json::object();
  body["model"] = std::string(model);
  body["state"] = state;
  body["questions"] = questions;
  utils::pyjson::DumpOptions options;
  options.ensure_ascii = false;
  return utils::pyjson::dumps(body, options);
}

DecisionResult replayed(const json& entry, const std::string& configured_model) {
  const json& answers = member(entry, "answers");
  const json& model = member(entry, "model");
  return DecisionResult(truthy(answers) ? answers : json::object(),
                        truthy(model) ? text_form(model) : configured_model,
                        _as_int(member(entry, "input_tokens")), _as_int(member(entry, "output_tokens")),
                        _as_float(member(entry, "cost"), 0.0), true);
}

// The decoded JSON of a successful response; DecisionError when it is not UTF-8 or not JSON.
json decoded_body(const std::string& body, std::string_view key) {
  if (!utils::text::is_valid_utf8(body)) throw DecisionError("decision response is not valid UTF-8");
  try {
    return utils::pyjson::loads(body);
  } catch (const std::invalid_argument& error) {
    throw DecisionError("decision response is not valid JSON: " + httpkit::scrub_secret(error.what(), key));
  }
}

// The body of a request that may be sent; DecisionError when the key would travel in clear text. That
// is a setting to fix, not a moment to wait out, and it is refused before the call takes a budget slot.
std::string sendable_body(const DecisionConfig& config, const json& state, const json& questions) {
  try {
    httpkit::check_api_key_transport(config.base_url, config.api_key);
    return request_body(config.model, state, questions);
  } catch (const utils::ValueError& error) {
    throw DecisionError(std::string("decision request refused: ") + error.what());
  }
}

[[noreturn]] void throw_transfer_failure(const httpkit::TransferError& error) {
  switch (error.failure()) {
    case httpkit::TransferFailure::timeout:
    case httpkit::TransferFailure::connection:
      throw _RetryableError(std::string("network error: ") + error.what());
    case httpkit::TransferFailure::too_large:
      throw DecisionError("decision response is larger than " +
                          std::to_string(kDecisionMaxResponseBytes >> 20) + " MiB");
    case httpkit::TransferFailure::other:
      break;
  }
  throw DecisionError(std::string("decision response could not be read: ") + error.what());
}

}  // namespace

DecisionClient::DecisionClient(DecisionConfig config, std::shared_ptr<DecisionCache> cache,
                               httpkit::RetrySleep sleep)
    : _config(std::move(config)), _cache(std::move(cache)), sleep_(std::move(sleep)) {
  const std::string& url = _config.base_url;
  if (!url.empty() && !url.starts_with("http://") && !url.starts_with("https://")) {
    throw utils::ValueError("decision.base_url must start with http:// or https://");
  }
}

bool DecisionClient::is_configured() const {
  return _config.enabled && !_config.base_url.empty() && !_config.model.empty() && _config.api_key &&
         !_config.api_key->empty();
}

bool DecisionClient::feature_enabled(std::string_view name) const {
  if (!is_configured()) return false;
  for (const FieldTruth& field : field_truths()) {
    if (field.name == name) return field.truth(_config);
  }
  return false;
}

RunBudget DecisionClient::new_budget() const {
  return RunBudget(_config.max_calls_per_run, _config.max_tokens_per_run);
}

DecisionResult DecisionClient::decide(const json& state, const json& questions,
                                      const DecideOptions& options) const {
  if (!is_configured()) throw DecisionError(std::string(kNotConfigured));
  if (!truthy(questions)) throw utils::ValueError("decide() needs at least one question");
  if (!questions.is_object())
    throw utils::TypeError("decide() questions must map question names to questions");

  const std::string key = cache_key(_config.model, state, questions, options.question_version);
  if (const std::optional<json> entry = _cached_entry(key)) {
    DecisionResult result = replayed(*entry, _config.model);
    if (options.budget != nullptr) options.budget->charge(result);
    return result;
  }

  // The cache key stays over the texts as given; only what is sent is redacted, and before a budget
  // slot is taken, since a text that cannot be redacted is never sent.
  json sent_state = state;
  json sent_questions = questions;
  try {
    security::redact_payload(sent_state);
    security::redact_payload(sent_questions);
  } catch (const security::RedactionError& error) {
    throw DecisionError(error.what());
  }

  const std::string body = sendable_body(_config, sent_state, sent_questions);

  if (options.budget != nullptr) options.budget->reserve();
  std::optional<DecisionResult> fetched;
  try {
    fetched.emplace(_post_with_retry(body));
  } catch (...) {
    // The request went out and spent its slot; giving the slot back would let a failing endpoint be
    // asked without end.
    if (options.budget != nullptr) options.budget->charge_failure();
    throw;
  }
  // Charged before the cache write, so a failed write never undoes the accounting of a completed call.
  if (options.budget != nullptr) options.budget->charge(*fetched);
  _store(key, *fetched);
  return std::move(*fetched);
}

// A cache that cannot be read (a damaged or locked index) must not fail the feature: the answer is
// fetched as if nothing were stored.
std::optional<json> DecisionClient::_cached_entry(const std::string& key) const {
  if (!_cache) return std::nullopt;
  try {
    return _cache->get_decision(key);
  } catch (const std::exception& error) {
    logger().warning("decision cache read failed: %s", error.what());
    return std::nullopt;
  }
}

void DecisionClient::_store(const std::string& key, const DecisionResult& result) const {
  if (!_cache) return;
  try {
    _cache->put_decision(key, result.model(), result.answers(), result.input_tokens(), result.output_tokens(),
                         result.cost());
  } catch (const std::exception& error) {
    logger().warning("decision cache write failed: %s", error.what());
  }
}

// The one way out of an exchange: whatever the endpoint sent, wherever a message or a log line
// quotes it, it leaves without the key.
DecisionResult DecisionClient::_post_with_retry(const std::string& body) const {
  const std::string key = _config.api_key.value_or("");
  const auto retries =
      static_cast<int>(std::clamp<std::int64_t>(_config.max_retries, 0, kDecisionMaxRetries));
  const int attempts = retries + 1;
  std::string last_error;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    try {
      return _post(body);
    } catch (const _RetryableError& error) {
      last_error = httpkit::scrub_secret(error.what(), key);
      if (attempt == retries) break;
      const double backoff = httpkit::backoff_delay(1.0, attempt);
      logger().warning("decision call failed (attempt %d/%d): %s; retrying in %.1fs", attempt + 1, attempts,
                       last_error, backoff);
      httpkit::pause(sleep_, backoff);
    } catch (const DecisionError& error) {
      throw DecisionError(httpkit::scrub_secret(error.what(), key));
    }
  }
  throw DecisionError("decision call failed after " + std::to_string(attempts) + " attempts: " + last_error);
}

DecisionResult DecisionClient::_post(const std::string& body) const {
  const std::string key = _config.api_key.value_or("");
  httpkit::PostResponse response;
  try {
    response = httpkit::post_json({.url = _config.base_url,
                                   .body = body,
                                   .api_key = _config.api_key,
                                   .timeout_s = _config.timeout_s,
                                   .max_response_bytes = kDecisionMaxResponseBytes});
  } catch (const httpkit::TransferError& error) {
    throw_transfer_failure(error);
  }

  if (response.status >= 200 && response.status <= 299) {
    // Scrubbed before it is read: the error text quoted from it is cut, and a cut through the key
    // would leave its start unrecognisable; the model name and answers go on into results.
    json payload = decoded_body(response.body, key);
    httpkit::scrub_secret_json(payload, key);
    return parse_decision_response(payload, _config.model);
  }
  if (is_retryable_status(response.status)) throw _RetryableError("HTTP " + std::to_string(response.status));
  const std::string detail = first_chars(
      httpkit::scrub_secret(utils::text::decode_utf8_replace(response.body), key), kDecisionErrorDetailChars);
  throw DecisionError("decision HTTP " + std::to_string(response.status) + ": " + detail);
}

DecisionClient build_decision_client_from_config(const config::Config& config,
                                                 std::shared_ptr<DecisionCache> cache) {
  const config::DecisionConfig& section = config.decision;
  std::optional<std::string> api_key;
  if (const char* value = std::getenv(std::string(kDecisionApiKeyEnv).c_str());
      value != nullptr && *value != '\0') {
    api_key = value;
  }
  return DecisionClient(DecisionConfig{.enabled = section.enabled(),
                                       .base_url = section.base_url(),
                                       .model = section.model(),
                                       .api_key = std::move(api_key),
                                       .timeout_s = section.timeout_s(),
                                       .max_retries = section.max_retries(),
                                       .max_concurrency = section.max_concurrency(),
                                       .max_calls_per_run = section.max_calls_per_run(),
                                       .max_tokens_per_run = section.max_tokens_per_run(),
                                       .send_source = section.send_source(),
                                       .ask_filter = section.ask_filter(),
                                       .resolve_edges = section.resolve_edges(),
                                       .lint_pairs = section.lint_pairs(),
                                       .search_rerank = section.search_rerank()},
                        std::move(cache));
}

}  // namespace halvet_mordane::engines
