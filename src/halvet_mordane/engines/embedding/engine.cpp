// The engine's choice of backend: handed in, forced by the configuration map, or found by detection,
// on the first use or ahead of time on one background thread.

#include <pthread.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/embedding/internal.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/timing.h"

namespace halvet_mordane::engines {

using json = nlohmann::ordered_json;
using embedding_internal::logger;

// State that detection needs, held by `shared_ptr` so that the engine and its warm-up thread own
// it together. The thread captures this object and never the engine itself, so destroying the
// engine, or giving up on a slow detection, leaves it with valid memory. `config` and `options`
// are filled in by the constructor before any thread starts and are only read afterwards, which is
// why they need no lock.
struct EmbeddingEngine::Shared {
  json config;
  EmbeddingEngineOptions options;
  // Written by detection on whichever thread runs it and read without a lock: each write replaces
  // the whole text at once.
  std::atomic<std::shared_ptr<const std::string>> fallback_reason;

  void set_reason(std::string reason) {
    fallback_reason.store(std::make_shared<const std::string>(std::move(reason)));
  }
};

namespace {

constexpr std::string_view kDefaultLocalModel = "all-MiniLM-L6-v2";
constexpr std::string_view kDefaultOpenAIModel = "text-embedding-3-small";
// Width of the last-resort backend in `fallback_backend`, used when the configured width cannot be
// read or is refused.
constexpr int kDefaultTFIDFDimension = 256;

using Shared = EmbeddingEngine::Shared;

// Returns a reference, so the empty map is a static that outlives the call. The type check sits
// here and not in the constructor: a configuration that is no mapping is reported when detection
// first runs.
const json& config_map(const json& config) {
  static const json kEmpty = json::object();
  if (config.is_null()) return kEmpty;
  if (!config.is_object()) {
    throw utils::TypeError("the embedding configuration must be a mapping, got: " +
                           utils::pyjson::repr(config));
  }
  return config;
}

// Treats null like a missing key, so callers test for one case only. The pointer leads into `map`
// and is valid only as long as that map lives unchanged.
const json* member(const json& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() || it->is_null() ? nullptr : &*it;
}

// A text value; a missing key, null and "" are all empty.
std::string text_value(const json& map, std::string_view key) {
  const json* value = member(map, key);
  if (value == nullptr) return {};
  if (!value->is_string()) {
    throw utils::TypeError("embedding setting '" + std::string(key) +
                           "' must be text, got: " + utils::pyjson::repr(*value));
  }
  return value->get<std::string>();
}

// A text value that is used as it is, even when empty; `fallback` only when it is missing or null.
std::string text_or(const json& map, std::string_view key, std::string_view fallback) {
  return member(map, key) == nullptr ? std::string(fallback) : text_value(map, key);
}

// An empty key becomes `nullopt`, so the HTTP backends see "no key" instead of a key without
// characters.
std::optional<std::string> api_key_of(const json& map) {
  std::string key = text_value(map, "api_key");
  if (key.empty()) return std::nullopt;
  return key;
}

// The configured vector width; missing, null and 0 count as not given.
std::optional<int> dimension_of(const json& map) {
  const json* value = member(map, "dimension");
  if (value == nullptr) return std::nullopt;
  if (!value->is_number_integer()) {
    throw utils::TypeError("embedding setting 'dimension' must be an integer, got: " +
                           utils::pyjson::repr(*value));
  }
  const auto width = value->get<std::int64_t>();
  if (width == 0) return std::nullopt;
  // The range is checked before narrowing: 3000000000 is refused here instead of wrapping to
  // another number. A negative width such as -4 fits an `int` and is passed on; the dense TF-IDF
  // backend then rejects it.
  if (width < std::numeric_limits<int>::min() || width > std::numeric_limits<int>::max()) {
    throw utils::ValueError("embedding setting 'dimension' is out of range: " + std::to_string(width));
  }
  return static_cast<int>(width);
}

// Whether the local runtime is installed. A runtime that is installed but fails to load is an error.
bool model_runtime_installed(const Shared& shared) {
  try {
    // The loader is really called, so this can be as slow as loading the runtime. An empty loader
    // or a null result counts as not installed. Other exceptions leave detection: on a direct
    // first use they reach the caller of `backend()`, during a warm-up they end in the TF-IDF
    // fallback.
    return shared.options.model_runtime && shared.options.model_runtime() != nullptr;
  } catch (const ModelRuntimeNotInstalled&) {
    return false;
  }
}

// The built-in backend: the sparse one, unless a width is configured, which asks for the dense
// hashed vectors of that width (so that vectors stored that way stay searchable).
std::shared_ptr<EmbeddingBackend> builtin_backend(std::optional<int> dimension) {
  // The two classes carry different names, "tfidf" and "tfidf:sparse". Adding or removing
  // "dimension" in the configuration therefore makes `check_backend_migration` report a change for
  // vectors already stored.
  if (dimension) return std::make_shared<TFIDFEmbeddingBackend>(*dimension);
  return std::make_shared<SparseTfidfBackend>();
}

// Tries the forced names first, then the local runtime, then "api_url", then TF-IDF. It takes no
// engine lock, because it runs both under `_lock` in `backend()` and without it on the warm-up
// thread. It returns a backend or throws, but never returns null.
std::shared_ptr<EmbeddingBackend> detect_backend(Shared& shared) {
  const json& config = config_map(shared.config);
  const json* forced_value = member(config, "backend");
  // A value that is not text, or a name none of the branches below knows, forces nothing and leads
  // to ordinary detection.
  const std::string forced =
      forced_value != nullptr && forced_value->is_string() ? forced_value->get<std::string>() : "";
  // Read before any choice is made, so a malformed width throws whichever backend would have been
  // picked.
  const std::optional<int> dimension = dimension_of(config);
  auto tfidf = [&] { return builtin_backend(dimension); };
  // These lambdas put off both construction and reading of settings: "api_key", for example, is
  // looked at only when an HTTP backend is really built.
  auto api = [&](const std::string& url) {
    return std::make_shared<APIEmbeddingBackend>(url, api_key_of(config), "api", dimension.value_or(384),
                                                 DEFAULT_EMBED_TIMEOUT, DEFAULT_EMBED_MAX_ATTEMPTS,
                                                 shared.options.retry_sleep);
  };
  auto local = [&] {
    return std::make_shared<LocalEmbeddingBackend>(text_or(config, "model_name", kDefaultLocalModel),
                                                   dimension, shared.options.model_runtime);
  };

  if (forced == "tfidf") return tfidf();
  if (forced == "api") {
    const std::string url = text_value(config, "api_url");
    if (url.empty()) {
      shared.set_reason("API backend requested but no api_url configured");
      // The pointer returned by `load()` lives until the end of this statement, which keeps the
      // text alive while it is logged.
      logger().warning("%s, falling back to TF-IDF", *shared.fallback_reason.load());
      return tfidf();
    }
    return api(url);
  }
  if (forced == "openai") {
    std::string url = text_value(config, "base_url");
    // "base_url" wins when both are set; "api_url" alone is enough to reach the service.
    if (url.empty()) url = text_value(config, "api_url");
    if (url.empty()) {
      shared.set_reason("OpenAI backend requested but no base_url configured");
      logger().warning("%s, falling back to TF-IDF", *shared.fallback_reason.load());
      return tfidf();
    }
    return std::make_shared<OpenAIEmbeddingBackend>(
        url, api_key_of(config), text_or(config, "model_name", kDefaultOpenAIModel), dimension.value_or(1536),
        DEFAULT_EMBED_TIMEOUT, DEFAULT_EMBED_MAX_ATTEMPTS, shared.options.retry_sleep);
  }
  if (forced == "local") {
    if (!model_runtime_installed(shared)) {
      logger().warning(
          "Local embedding backend requested but the model runtime is not installed; using TF-IDF");
      return tfidf();
    }
    return local();
  }

  if (model_runtime_installed(shared)) {
    // Covers construction only. The model itself is loaded by the first `embed`, so a failure
    // there does not lead to the fallbacks below.
    try {
      auto backend = local();
      logger().info("Using local embedding backend: %s", text_or(config, "model_name", kDefaultLocalModel));
      return backend;
    } catch (const std::exception& error) {
      shared.set_reason(std::string("Local backend failed: ") + error.what());
      logger().warning("Failed to create local backend: %s", error.what());
    }
  } else {
    logger().debug("Local embedding model runtime not available");
  }
  const std::string url = text_value(config, "api_url");
  if (!url.empty()) {
    logger().info("Using API embedding backend");
    return api(url);
  }
  logger().info("Using TF-IDF embedding backend (stdlib-only fallback)");
  return tfidf();
}

// The built-in backend that replaces a failed or late warm-up.
std::shared_ptr<EmbeddingBackend> fallback_backend(const Shared& shared) {
  try {
    return builtin_backend(dimension_of(config_map(shared.config)));
  } catch (const std::exception&) {
    return std::make_shared<TFIDFEmbeddingBackend>(kDefaultTFIDFDimension);
  }
}

}  // namespace

EmbeddingEngine::EmbeddingEngine() : EmbeddingEngine(json::object()) {}

EmbeddingEngine::EmbeddingEngine(std::shared_ptr<EmbeddingBackend> backend)
    : EmbeddingEngine(json::object(), std::move(backend)) {}

EmbeddingEngine::EmbeddingEngine(const json& config, std::shared_ptr<EmbeddingBackend> backend,
                                 EmbeddingEngineOptions options)
    : shared_(std::make_shared<Shared>()), _backend(std::move(backend)) {
  // Null is replaced here, but nothing else is checked. With a backend handed in, `backend()`
  // returns it without consulting the configuration.
  shared_->config = config.is_null() ? json::object() : config;
  shared_->options = std::move(options);
}

EmbeddingEngine::~EmbeddingEngine() {
  // A detection still running holds its own share of the state and ends on its own.
  if (_executor.joinable()) _executor.detach();
}

std::shared_ptr<EmbeddingBackend> EmbeddingEngine::_detect_backend() {
  return detect_backend(*shared_);
}

// Once `_backend` is set it is never replaced, so the returned reference stays valid for the
// engine's lifetime.
EmbeddingBackend& EmbeddingEngine::backend() {
  std::shared_future<std::shared_ptr<EmbeddingBackend>> pending;
  {
    std::lock_guard lock(_lock);
    if (_backend) return *_backend;
    if (!_loading_future) {
      // Runs with the lock held, so concurrent first callers wait and share one result. If it
      // throws, `_backend` stays empty and the next call detects again.
      _backend = _detect_backend();
      return *_backend;
    }
    // Each waiter takes its own copy of the future and releases the lock before waiting. The copy
    // stays usable after `_cleanup_executor` resets the member.
    pending = *_loading_future;
  }

  std::shared_ptr<EmbeddingBackend> loaded;
  std::string failure;
  bool failed = false;
  if (pending.wait_for(utils::to_duration(shared_->options.loading_timeout)) == std::future_status::ready) {
    try {
      // `get()` rethrows whatever exception the warm-up thread stored in the promise.
      loaded = pending.get();
    } catch (const std::exception& error) {
      failed = true;
      failure = error.what();
    }
  } else {
    failed = true;  // a time-out carries no text
  }
  if (failed) {
    shared_->set_reason("Backend loading failed: " + failure);
    logger().warning("Backend loading failed, falling back to TF-IDF: %s", failure);
  }

  std::lock_guard lock(_lock);
  // Several callers may have waited together. The first to get the lock installs its backend; the
  // others must adopt it, since references to it may already be in use.
  if (_backend) return *_backend;
  _backend = loaded ? std::move(loaded) : fallback_backend(*shared_);
  _cleanup_executor();
  return *_backend;
}

int EmbeddingEngine::dimension() {
  return backend().dimension();
}

const std::string& EmbeddingEngine::backend_name() {
  return backend().name();
}

std::optional<std::string> EmbeddingEngine::fallback_reason() const {
  // The loaded pointer keeps this text alive while it is copied, even if another thread stores a
  // new reason meanwhile.
  const auto reason = shared_->fallback_reason.load();
  if (!reason) return std::nullopt;
  return *reason;
}

void EmbeddingEngine::warm_up_async() {
  std::lock_guard lock(_lock);
  // After a finished or abandoned warm-up `_backend` is set, so a later call starts no second
  // thread.
  if (_backend || _loading_future) return;
  std::promise<std::shared_ptr<EmbeddingBackend>> promise;
  auto future = promise.get_future().share();
  // `mutable` is needed because setting the promise changes the captured object.
  _executor = std::thread([shared = shared_, promise = std::move(promise)]() mutable {
    pthread_setname_np(pthread_self(), "embedding-load");
    try {
      promise.set_value(detect_backend(*shared));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  // Stored only once the thread exists: if starting it throws, no future is left behind and the
  // first use detects by itself.
  _loading_future = std::move(future);
}

// The caller must hold `_lock`, as both members changed here are guarded by it.
void EmbeddingEngine::_cleanup_executor() {
  // Never waits: a detection that outlived the time-out runs to its end and its result is dropped.
  if (_executor.joinable()) _executor.detach();
  _loading_future.reset();
}

std::vector<Embedding> EmbeddingEngine::embed(const std::vector<std::string>& texts) {
  // An empty request returns before `backend()`, so it never triggers detection or a wait.
  if (texts.empty()) return {};
  return backend().embed(texts);
}

Embedding EmbeddingEngine::embed_single(const std::string& text) {
  std::vector<Embedding> vectors = embed({text});
  // Calling `front()` on an empty vector is undefined behaviour, so a backend that breaks its
  // one-vector-per-text rule is reported here.
  if (vectors.empty()) throw EmbeddingError("the embedding backend returned no vector for one text");
  return std::move(vectors.front());
}

bool EmbeddingEngine::embeds_locally_fast() {
  // Tests the class, not the name; the dense TF-IDF backend gives false. Like `backend()`, this
  // may resolve the backend first.
  return dynamic_cast<SparseTfidfBackend*>(&backend()) != nullptr;
}

bool EmbeddingEngine::check_backend_migration(storage::Repository& repository) {
  const std::optional<storage::Value> row = repository.any_embedding_model();
  // With nothing stored there is nothing to migrate, and returning here avoids resolving the
  // backend.
  if (!row) return false;
  const storage::Value& stored_value = *row;
  const std::string current = backend_name();
  const auto* stored = std::get_if<std::string>(&stored_value);
  // A stored value that is not text counts as a change. For example, vectors stored as "tfidf"
  // with "tfidf:sparse" now active give true.
  if (stored != nullptr && *stored == current) return false;
  logger().info("Embedding backend changed from '%s' to '%s' — re-embedding needed",
                stored != nullptr ? *stored : std::string("None"), current);
  return true;
}

}  // namespace halvet_mordane::engines
