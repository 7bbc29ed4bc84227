#pragma once

// Embedding engine: turns short texts (symbol descriptions, documentation chunks, search queries)
// into vectors through the best available backend (a local sentence-embedding model, a generic HTTP
// embedding endpoint, an OpenAI-compatible service, or the built-in TF-IDF backend that needs
// nothing), stores vectors in one fixed byte layout and searches them by cosine similarity in memory.
//
// Other modules use `EmbeddingEngine`, `EmbeddingIndex` and the two codec functions; the backends
// and the request functions are public so that they can be built and tested on their own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/storage/vector_index.h"
#include "halvet_mordane/utils/httpkit.h"

namespace halvet_mordane::storage {
class Repository;
}
namespace halvet_mordane::models {
class Symbol;
}

namespace halvet_mordane::engines {

// Time-out of one attempt of an HTTP embedding request, in seconds.
inline constexpr double DEFAULT_EMBED_TIMEOUT = 30.0;
// Attempts of one HTTP embedding call, the first included.
inline constexpr int DEFAULT_EMBED_MAX_ATTEMPTS = 3;
// Base delay of the exponential back-off between attempts, in seconds.
inline constexpr double DEFAULT_EMBED_BACKOFF = 0.5;

// One vector in memory: double precision, normally `dimension` long.
using storage::Embedding;

// What every backend offers. `embed` may be called on one backend from several threads at once;
// `name` and `dimension` may be read from any thread at any time.
class EmbeddingBackend {
 public:
  virtual ~EmbeddingBackend() = default;
  // The backend together with its model; stored beside every vector the backend made.
  virtual const std::string& name() const = 0;
  // The declared vector width.
  virtual int dimension() const = 0;
  // Exactly one vector per text, in the order of `texts`; failures are thrown.
  virtual std::vector<Embedding> embed(const std::vector<std::string>& texts) = 0;
};

// --- vector codec and in-memory similarity index ---------------------------------------------------------

// Both live with the stores that keep vectors; the engine's callers name them here as well.
using storage::_deserialize_embedding;
using storage::_serialize_embedding;
using storage::EmbeddingIndex;
using storage::ScoredIds;
using storage::VectorMath;

// --- TF-IDF backend ------------------------------------------------------------------------------------

// Needs nothing: code-aware terms, hashed into `dimension` signed buckets, weighted by term frequency
// and by an inverse document frequency over the texts of the same call, scaled to unit length.
class TFIDFEmbeddingBackend : public EmbeddingBackend {
 public:
  // A dimension below 1 is a utils::ValueError.
  explicit TFIDFEmbeddingBackend(int dimension = 256);

  const std::string& name() const override { return _name; }
  int dimension() const override { return _dimension; }
  std::vector<Embedding> embed(const std::vector<std::string>& texts) override;

  // The terms of `text` in text order, duplicates kept.
  std::vector<std::string> _tokenize(std::string_view text) const;
  static std::string _stem(std::string_view word);

 private:
  int _dimension;
  std::string _name = "tfidf";
};

// The default built-in backend ("tfidf:sparse"): code-aware terms as sparse vectors
// (storage::make_sparse_embedding) over a 24-bit hashed term space. Identifiers are split into their
// words (camelCase, snake_case, letters and digits) and kept whole as well; a symbol's name counts
// above its signature, and both above its qualifier and docstring. Vectors hold term frequencies
// only: the search applies one inverse document frequency over every stored vector, so a vector does
// not depend on the other texts of its call. A text of one line is a question, weighted evenly; a
// text of several lines is a symbol as symbol_embedding_text writes it. No state; any thread.
class SparseTfidfBackend : public EmbeddingBackend {
 public:
  using TermWeights = std::unordered_map<std::string, double>;

  const std::string& name() const override { return _name; }
  // The size of the hashed term space, which no stored vector spells out.
  int dimension() const override { return static_cast<int>(storage::kSparseTermSpace); }
  std::vector<Embedding> embed(const std::vector<std::string>& texts) override;

  // The words of one identifier, lower-cased, in order: "getHTTPResponse2" gives get, http, response, 2.
  static std::vector<std::string> _identifier_words(std::string_view identifier);
  // A light English stemmer for words of code and of prose alike: "cookies" and "cookie",
  // "signing" and "signed", "serializer" and "serialize" end up the same.
  static std::string _stem(std::string word);
  // The weighted terms of one text, before hashing; a whole identifier's term starts with "=".
  storage::SparseTerms _terms(std::string_view text) const;
  void _add_terms(std::string_view field, double weight, TermWeights& weights) const;

 private:
  static storage::SparseTerms _hashed(const TermWeights& weights);
  std::string _name = "tfidf:sparse";
};

// What a symbol's vector is made from: "kind fqn", then the signature, then the docstring, one per
// line (the sparse backend weighs them by their line; a model reads them as plain text).
std::string symbol_embedding_text(const models::Symbol& symbol);

// --- local model backend ---------------------------------------------------------------------------

// A model loaded by the local sentence-embedding runtime.
class SentenceModel {
 public:
  virtual ~SentenceModel() = default;
  // One vector per text, in order; each divided by its Euclidean norm when `normalize` is true.
  virtual std::vector<std::vector<float>> encode(const std::vector<std::string>& texts, bool normalize) = 0;
};

// The local sentence-embedding model runtime.
class SentenceModelRuntime {
 public:
  virtual ~SentenceModelRuntime() = default;
  // Constructs the model of an identifier; failures (unknown model, unreadable files) are thrown.
  virtual std::shared_ptr<SentenceModel> load_model(const std::string& model_name) = 0;
};

// The runtime is not installed: its absence, not a fault.
class ModelRuntimeNotInstalled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes the runtime available: returns it, throws ModelRuntimeNotInstalled when it is not installed
// and any other error when it is installed but fails to load.
using ModelRuntimeLoader = std::function<std::shared_ptr<SentenceModelRuntime>()>;

// The runtime of this build. No sentence-embedding runtime is built in, so it always reports
// "not installed" and the engine falls back to another backend.
std::shared_ptr<SentenceModelRuntime> load_model_runtime();

class LocalEmbeddingBackend : public EmbeddingBackend {
 public:
  // Cheap: the runtime is not touched until the first `embed`. A dimension of 0 counts as not given.
  explicit LocalEmbeddingBackend(std::string model_name = "all-MiniLM-L6-v2",
                                 std::optional<int> dimension = std::nullopt,
                                 ModelRuntimeLoader runtime = load_model_runtime);

  const std::string& name() const override { return _name; }
  int dimension() const override { return _dimension; }
  // Loads the model on first use (once per backend), then encodes all texts in one call.
  std::vector<Embedding> embed(const std::vector<std::string>& texts) override;

  static int _default_dimension(std::string_view model_name);
  std::shared_ptr<SentenceModel> _load_model();

 private:
  std::string _model_name;
  std::shared_ptr<SentenceModel> _model;
  std::mutex _model_lock;  // guards the check-and-load of _model
  std::string _name;
  int _dimension;
  ModelRuntimeLoader runtime_;
};

// --- JSON POST with retry ------------------------------------------------------------------------

// A failed HTTP request. Its text never holds the API key. Failures other than those below (a
// connection lost while the response was being read, a malformed URL) are of this type itself.
class EmbeddingRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The server answered with a status outside 200 to 299.
class HTTPStatusError : public EmbeddingRequestError {
 public:
  HTTPStatusError(int status, const std::string& message) : EmbeddingRequestError(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};
// Connecting, or a blocking read, did not complete within the time-out.
class RequestTimeoutError : public EmbeddingRequestError {
 public:
  using EmbeddingRequestError::EmbeddingRequestError;
};
// The connection could not be opened or the request not sent.
class RequestTransportError : public EmbeddingRequestError {
 public:
  using EmbeddingRequestError::EmbeddingRequestError;
};

// Sleeps the calling thread; tests pass their own.
using RetrySleep = utils::httpkit::RetrySleep;

// One POST of `payload` as JSON; returns the decoded response body, every text in it (member names
// too) scrubbed of the key, as every error text is. Throws the errors above, or
// utils::ValueError for a body that is not UTF-8 or not JSON, and for a key that would travel in
// clear text (plain http:// to a host that is not loopback) or that holds control characters.
// The time-out is bounded as utils::httpkit::bounded_timeout says; a body over
// utils::httpkit::kDefaultMaxResponseBytes is an EmbeddingRequestError.
nlohmann::ordered_json _post_json(std::string_view url, const nlohmann::ordered_json& payload,
                                  const std::optional<std::string>& api_key, double timeout);
// True for 429 and 5xx statuses, time-outs and transport failures.
bool _is_transient_error(const std::exception& exc);
// Up to max(1, max_attempts) calls of `_post_json`, sleeping backoff × 2^attempt between them (at
// most utils::httpkit::kMaxBackoffS each); the error that ends the loop is rethrown unchanged.
nlohmann::ordered_json _post_json_with_retry(std::string_view url, const nlohmann::ordered_json& payload,
                                             const std::optional<std::string>& api_key, double timeout,
                                             int max_attempts, double backoff = DEFAULT_EMBED_BACKOFF,
                                             const RetrySleep& sleep = {});

// --- HTTP embedding backends -----------------------------------------------------------------------

// A backend's own failure: a request that failed for good, or a result of the wrong shape.
class EmbeddingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A generic endpoint: POST {"texts": [...]}, answer {"embeddings": [[...], ...]}.
class APIEmbeddingBackend : public EmbeddingBackend {
 public:
  // A URL that does not start with "http://" or "https://", and a key with a plain http:// URL to a
  // host that is not loopback, are utils::ValueError.
  explicit APIEmbeddingBackend(std::string api_url, std::optional<std::string> api_key = std::nullopt,
                               const std::string& model_name = "api", int dimension = 384,
                               double timeout = DEFAULT_EMBED_TIMEOUT,
                               int max_attempts = DEFAULT_EMBED_MAX_ATTEMPTS, RetrySleep sleep = {});

  const std::string& name() const override { return _name; }
  int dimension() const override { return _dimension; }
  std::vector<Embedding> embed(const std::vector<std::string>& texts) override;

 private:
  std::string _api_url;
  std::optional<std::string> _api_key;
  std::string _name;
  int _dimension;
  double _timeout;
  int _max_attempts;
  RetrySleep sleep_;
};

// An OpenAI-compatible service: POST {"input": [...], "model": m} to base_url + "/embeddings".
class OpenAIEmbeddingBackend : public EmbeddingBackend {
 public:
  explicit OpenAIEmbeddingBackend(std::string base_url, std::optional<std::string> api_key = std::nullopt,
                                  std::string model_name = "text-embedding-3-small", int dimension = 1536,
                                  double timeout = DEFAULT_EMBED_TIMEOUT,
                                  int max_attempts = DEFAULT_EMBED_MAX_ATTEMPTS, RetrySleep sleep = {});

  const std::string& name() const override { return _name; }
  // Revised to the width of the vectors the service returns.
  int dimension() const override { return _dimension.load(); }
  std::vector<Embedding> embed(const std::vector<std::string>& texts) override;

 private:
  std::string _base_url;
  std::optional<std::string> _api_key;
  std::string _model_name;
  std::string _name;
  std::atomic<int> _dimension;
  double _timeout;
  int _max_attempts;
  RetrySleep sleep_;
};

// --- the engine --------------------------------------------------------------------------------------

// How long a caller waits for a pending warm-up before it settles on TF-IDF, in seconds.
inline constexpr double kBackendLoadingTimeout = 30.0;

// What the engine uses of its surroundings; tests replace them.
struct EmbeddingEngineOptions {
  ModelRuntimeLoader model_runtime = load_model_runtime;
  double loading_timeout = kBackendLoadingTimeout;
  RetrySleep retry_sleep = {};  // the HTTP backends' back-off; empty: the calling thread sleeps
};

// The single object through which the system embeds text. It chooses its backend once: the one handed
// in, the one the configuration map forces ("backend": "tfidf", "api", "openai" or "local"), or the
// best one found by detection (local model, else "api_url", else TF-IDF). Detection runs on the first
// use, or ahead of time on one background thread started by `warm_up_async`.
class EmbeddingEngine {
 public:
  EmbeddingEngine();
  // `config`: a map with the optional keys "backend", "dimension", "model_name", "api_url",
  // "base_url" and "api_key" (null counts as an empty map). A `backend` becomes the active backend at
  // once. Construction detects nothing and starts no thread.
  explicit EmbeddingEngine(const nlohmann::ordered_json& config,
                           std::shared_ptr<EmbeddingBackend> backend = nullptr,
                           EmbeddingEngineOptions options = {});
  explicit EmbeddingEngine(std::shared_ptr<EmbeddingBackend> backend);
  ~EmbeddingEngine();
  EmbeddingEngine(const EmbeddingEngine&) = delete;
  EmbeddingEngine& operator=(const EmbeddingEngine&) = delete;

  // The active backend, resolved on first use; may block for the whole detection, or up to the
  // loading time-out while a warm-up is pending.
  EmbeddingBackend& backend();
  int dimension();
  const std::string& backend_name();
  // Why detection or loading ended on another backend than the configured or preferred one. Never
  // resolves the backend.
  std::optional<std::string> fallback_reason() const;

  // Starts the background detection, at most once; returns at once.
  void warm_up_async();

  std::vector<Embedding> embed(const std::vector<std::string>& texts);
  Embedding embed_single(const std::string& text);

  // True when the stored symbol embeddings were made under another backend name than the active one.
  bool check_backend_migration(storage::Repository& repository);
  // Whether the active backend is the built-in sparse one, cheap enough to embed a whole index
  // within a tool call.
  bool embeds_locally_fast();

  std::shared_ptr<EmbeddingBackend> _detect_backend();

  // Detection's inputs and the fallback reason: shared with the warm-up thread, which may outlive
  // the engine after a time-out.
  struct Shared;

 private:
  void _cleanup_executor();

  std::shared_ptr<Shared> shared_;
  std::mutex _lock;  // guards _backend, _loading_future and _executor; never taken twice by one thread
  std::optional<std::shared_future<std::shared_ptr<EmbeddingBackend>>> _loading_future;
  std::thread _executor;
  std::shared_ptr<EmbeddingBackend> _backend;
};

// Embeds every callable or type symbol that has no vector of the engine's backend, `batch` at a
// time, and stores the vectors; returns how many were stored. Errors of the backend or the store
// propagate; what was stored before one stays.
std::int64_t embed_missing_symbols(EmbeddingEngine& engine, storage::Repository& repository,
                                   std::int64_t batch = 512);

}  // namespace halvet_mordane::engines
