#pragma once

// Decision-model client: asks typed questions ("choice", "score", "noul") about a state of an
// optional outside decision endpoint and reads back calibrated answers, never generated text.
// Answers are cached in the index database under a content hash, failing exchanges are retried with
// bounded back-off, and a `RunBudget` caps the calls and tokens of one batch pass.
//
// Every feature built on it asks `feature_enabled` with its own switch name first and falls back to
// its model-free behaviour when that is false or when `decide` throws a DecisionError.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/utils/httpkit.h"

namespace halvet_mordane::storage {
class Repository;
}

namespace halvet_mordane::engines {

// --- questions, answers and the cache key -----------------------------------------------------------

// US dollars per million input tokens; prices a response that reports no cost.
inline constexpr double PRICE_PER_MTOK_INPUT = 0.042;
// The "v" member of every cache key; bumping it orphans every cached answer.
inline constexpr std::string_view _CACHE_SCHEMA_VERSION = "1";

// A decision call failed: an unusable response, an endpoint error, an unconfigured client or a call
// that failed after its retries.
class DecisionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Another call would exceed a RunBudget.
class DecisionBudgetExceeded : public DecisionError {
 public:
  using DecisionError::DecisionError;
};

// A transient failure worth another attempt. Raised and caught inside the client only; it is
// deliberately not a DecisionError, so that it can never be mistaken for a final answer.
class _RetryableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Question builders. Each returns a question mapping {"type", "instructions"[, "criteria"]}; the
// criteria are copied, so later changes of the caller's data do not change a built question.

// Pick one option: `criteria` maps option id to description (none is sent as null), in the given
// order. utils::ValueError "choice() needs at least one option" when empty.
nlohmann::ordered_json choice(
    std::string_view instructions,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& criteria);
// An ordered rubric, level 0 first, sent as "criteria". utils::ValueError
// "score() needs at least two levels" for fewer than two.
nlohmann::ordered_json score(std::string_view instructions, const std::vector<std::string>& levels);
// A statement that is true or false; "criteria" (name → description) only when not empty.
nlohmann::ordered_json noul(std::string_view instructions,
                            const std::vector<std::pair<std::string, std::string>>& criteria = {});

// The answer to a "choice" question.
struct ChoiceAnswer {
  std::optional<std::string> choice;  // the option the endpoint chose, as it reported it
  double confidence = 0.0;
  std::vector<std::pair<std::string, double>> probabilities;  // option id → probability, answer order

  // The probability of `option`; 0.0 when the answer holds none for it.
  double probability(std::string_view option) const;
};

// The answer to a "score" question.
struct ScoreAnswer {
  double score = 0.0;
  double confidence = 0.0;
};

// One answered request. Immutable once built; the accessors never fail and read a missing or
// malformed answer as neutral (no choice with confidence 0.0, score 0.0, noul 0.5).
class DecisionResult {
 public:
  DecisionResult(nlohmann::ordered_json answers, std::string model, std::int64_t input_tokens = 0,
                 std::int64_t output_tokens = 0, double cost = 0.0, bool cached = false);

  // The response's "answers" exactly as received: question name → answer.
  const nlohmann::ordered_json& answers() const;
  const std::string& model() const { return model_; }
  std::int64_t input_tokens() const { return input_tokens_; }
  std::int64_t output_tokens() const { return output_tokens_; }
  double cost() const { return cost_; }  // US dollars
  // True when the result was replayed from the cache instead of fetched.
  bool cached() const { return cached_; }

  ChoiceAnswer choice(std::string_view name) const;
  ScoreAnswer score(std::string_view name) const;
  // The probability that the statement is true; 0.5 when unanswered.
  double noul(std::string_view name) const;

 private:
  // The answer under `name` when it is a non-empty mapping; an empty mapping otherwise.
  const nlohmann::ordered_json& answer(std::string_view name) const;

  // Shared by copies: a result never changes once built.
  std::shared_ptr<const nlohmann::ordered_json> answers_;
  std::string model_;
  std::int64_t input_tokens_;
  std::int64_t output_tokens_;
  double cost_;
  bool cached_;
};

// A decoded response body as a DecisionResult (cached false). DecisionError "decision response is
// not a JSON object", "decision API error: " + at most 500 characters of the endpoint's message, or
// "decision response has no answers". `fallback_model` stands in for a missing "model".
DecisionResult parse_decision_response(const nlohmann::ordered_json& payload,
                                       std::string_view fallback_model);

// Lenient number readings that never fail. A number (true/false as 1/0) or a text holding a
// decimal number converts; anything else, and a value that is not finite, gives `default_value`.
double _as_float(const nlohmann::ordered_json& value, double default_value);
// An integer stays, a real is cut toward zero, a text converts when it holds a whole decimal
// number; anything else (a fraction in a text, a non-finite real, none) gives `default_value`.
std::int64_t _as_int(const nlohmann::ordered_json& value, std::int64_t default_value = 0);

// SHA-256 (64 lowercase hex digits) of the canonical JSON of {"v", "qv", "model", "state",
// "questions"}: members sorted by key at every depth, no white space, non-ASCII as itself.
std::string cache_key(std::string_view model, const nlohmann::ordered_json& state,
                      const nlohmann::ordered_json& questions, std::string_view question_version);

// A content-hash cache of decisions.
class DecisionCache {
 public:
  virtual ~DecisionCache() = default;
  // {"model", "answers", "input_tokens", "output_tokens", "cost"} stored under `key`, or nothing.
  virtual std::optional<nlohmann::ordered_json> get_decision(std::string_view key) = 0;
  // Stores an entry, replacing one stored under the same key.
  virtual void put_decision(std::string_view key, std::string_view model,
                            const nlohmann::ordered_json& answers, std::int64_t input_tokens,
                            std::int64_t output_tokens, double cost) = 0;
};

// The index database's decision_cache table as a DecisionCache. The repository must outlive it.
class RepositoryDecisionCache : public DecisionCache {
 public:
  explicit RepositoryDecisionCache(storage::Repository& repository) : repository_(repository) {}
  std::optional<nlohmann::ordered_json> get_decision(std::string_view key) override;
  void put_decision(std::string_view key, std::string_view model, const nlohmann::ordered_json& answers,
                    std::int64_t input_tokens, std::int64_t output_tokens, double cost) override;

 private:
  storage::Repository& repository_;
};

// --- run budget -----------------------------------------------------------------------------------

// Failed calls in a row after which a budget refuses every further call of its run: an endpoint that
// fails this often is down or refuses the pass, and asking on would only add load and log lines.
inline constexpr std::int64_t kDecisionMaxFailuresInARow = 3;

// Bounds one batch pass of decision calls: calls under way, completed and failed together against
// `max_calls`, input tokens of completed calls against `max_tokens`, and a run of failed calls
// against kDecisionMaxFailuresInARow. Replayed answers are counted but free. Shared by the
// threads of its pass; every operation holds the budget's lock throughout. Calls under way when a
// limit is reached may finish; once spent or stopped, a budget stays so.
class RunBudget {
 public:
  RunBudget(std::int64_t max_calls, std::int64_t max_tokens, std::int64_t calls = 0,
            std::int64_t input_tokens = 0, double cost = 0.0, std::int64_t cache_hits = 0,
            std::int64_t in_flight = 0);
  RunBudget(const RunBudget&) = delete;
  RunBudget& operator=(const RunBudget&) = delete;

  // True when `reserve` would refuse: the budget is spent or the run stopped after failures.
  bool exhausted() const;
  // Takes a slot for a call about to be sent. DecisionBudgetExceeded "decision budget exhausted: "
  // + the summary's text form when the budget is spent, or "decision endpoint failed N times in a
  // row, no more calls this run: " + the summary's text form once N calls in a row have failed
  // (nothing is taken then).
  void reserve();
  // Gives a reserved slot back for a call that was not sent after all; never below zero.
  void release();
  // Settles the slot of a call that was sent and failed after its retries: it spent a request, so it
  // counts against `max_calls` as a completed one does, and it lengthens the run of failures.
  void charge_failure();
  // A replayed result counts one cache hit and nothing else; a fetched one settles its slot, counts
  // the call, its input tokens and its cost, in full even past `max_tokens`, and ends a run of
  // failures that has not yet stopped the budget.
  void charge(const DecisionResult& result);
  // {"calls", "cache_hits", "input_tokens", "cost_usd" (six decimals), "max_calls", "max_tokens",
  // "failed_calls"}.
  nlohmann::ordered_json summary() const;

  // All counters, read in one hold of the lock.
  struct Counters {
    std::int64_t max_calls;
    std::int64_t max_tokens;
    std::int64_t calls;         // completed network calls
    std::int64_t input_tokens;  // reported by the completed calls
    double cost;                // US dollars, reported by the completed calls
    std::int64_t cache_hits;
    std::int64_t in_flight;        // reserved slots not yet settled
    std::int64_t failed_calls;     // calls that failed after their retries
    std::int64_t failures_in_row;  // failed calls since the last completed one
  };
  Counters counters() const;

 private:
  bool _exhausted_locked() const;
  bool _stopped_locked() const;
  nlohmann::ordered_json _summary_locked() const;

  mutable std::mutex _lock;  // guards every field below; not re-entrant
  std::int64_t max_calls_;
  std::int64_t max_tokens_;
  std::int64_t calls_;
  std::int64_t input_tokens_;
  double cost_;
  std::int64_t cache_hits_;
  std::int64_t in_flight_;
  std::int64_t failed_calls_ = 0;
  std::int64_t failures_in_row_ = 0;
};

// --- the client -----------------------------------------------------------------------------------

// Statuses after which an attempt is repeated (501 is not among them).
inline constexpr std::array<int, 8> _RETRYABLE_STATUS = {408, 409, 429, 500, 502, 503, 504, 529};
// Retries beyond the first attempt are clamped to 0 .. this.
inline constexpr std::int64_t kDecisionMaxRetries = 10;
// A response body larger than this is a DecisionError, not retried.
inline constexpr std::size_t kDecisionMaxResponseBytes = std::size_t{16} << 20;
// Characters of an endpoint's error text that enter an error message.
inline constexpr std::size_t kDecisionErrorDetailChars = 500;
// The only source of the API key: it is never part of a configuration file.
inline constexpr std::string_view kDecisionApiKeyEnv = "HALVET_DECISION_API_KEY";

// The client's settings: the `decision` configuration section's fields and defaults plus the key.
struct DecisionConfig {
  bool enabled = false;
  std::string base_url = std::string(config::kDefaultDecisionBaseUrl);  // posted to as it is
  std::string model = std::string(config::kDefaultDecisionModel);
  std::optional<std::string> api_key = {};
  double timeout_s = 30.0;       // connecting and each wait for data; raised to utils::httpkit::kMinTimeoutS
  std::int64_t max_retries = 2;  // clamped to 0 .. kDecisionMaxRetries
  std::int64_t max_concurrency = 8;  // for batch callers; the client does not enforce it
  std::int64_t max_calls_per_run = 500;
  std::int64_t max_tokens_per_run = 2000000;
  bool send_source = false;  // consent to send source-code bodies; read by the features
  bool ask_filter = false;
  bool resolve_edges = false;
  bool lint_pairs = false;
  bool search_rerank = false;

  bool operator==(const DecisionConfig&) const = default;
};

// How one `decide` call is asked.
struct DecideOptions {
  std::string question_version = "1";  // each feature's own; part of the cache key
  RunBudget* budget = nullptr;         // none: the call is not accounted
};

// The one way to the decision endpoint. Blocking; holds no state besides its settings, so one client
// may serve many threads at once.
class DecisionClient {
 public:
  // utils::ValueError "decision.base_url must start with http:// or https://" for a non-empty
  // base_url of another scheme. `sleep` takes the back-off pauses (tests pass one that records).
  explicit DecisionClient(DecisionConfig config, std::shared_ptr<DecisionCache> cache = nullptr,
                          utils::httpkit::RetrySleep sleep = {});

  const DecisionConfig& config() const { return _config; }
  const std::string& model() const { return _config.model; }

  // enabled, base_url, model and a non-empty api_key.
  bool is_configured() const;
  // Configured and the settings field `name` true ("search_rerank", "ask_filter", "lint_pairs",
  // "resolve_edges"; a name of no field is false).
  bool feature_enabled(std::string_view name) const;
  // A fresh budget of max_calls_per_run calls and max_tokens_per_run tokens.
  RunBudget new_budget() const;

  // The answers to `questions` (question name → question) about `state`: replayed from the cache
  // when stored, else fetched with retries and stored. Throws DecisionError (an unconfigured client,
  // a refused request, a failed exchange, DecisionBudgetExceeded) or utils::ValueError/TypeError for
  // no questions. A cache that cannot be read or written only costs a warning. With a budget, a
  // request refused before it is sent takes no slot, and a fetch that fails after its retries is
  // charged as a failure. No result, message or log line holds the API key, whatever the endpoint
  // sent back.
  DecisionResult decide(const nlohmann::ordered_json& state, const nlohmann::ordered_json& questions,
                        const DecideOptions& options = {}) const;

 private:
  std::optional<nlohmann::ordered_json> _cached_entry(const std::string& key) const;
  void _store(const std::string& key, const DecisionResult& result) const;
  DecisionResult _post_with_retry(const std::string& body) const;
  DecisionResult _post(const std::string& body) const;

  DecisionConfig _config;
  std::shared_ptr<DecisionCache> _cache;
  utils::httpkit::RetrySleep sleep_;
};

// A client of the configuration's `decision` section, its key from HALVET_DECISION_API_KEY (unset
// or empty: none). Touches no network.
DecisionClient build_decision_client_from_config(const config::Config& config,
                                                 std::shared_ptr<DecisionCache> cache = nullptr);

}  // namespace halvet_mordane::engines
