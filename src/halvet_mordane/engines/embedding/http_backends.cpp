// Backends that fetch vectors from a remote service: a generic endpoint ({"texts"} in,
// {"embeddings"} out) and an OpenAI-compatible service (POST to "/embeddings" below a base URL).

#include <fmt/printf.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/embedding/internal.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/httpkit.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::engines {

namespace {

using embedding_internal::logger;
using utils::httpkit::display_url;
using json = nlohmann::ordered_json;

void check_url_scheme(const std::string& url, std::string_view argument) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    throw utils::ValueError(std::string(argument) + " must start with http:// or https://, got: " +
                            utils::text::repr(display_url(url)));
  }
}

// How a result without the expected member is shown: an object by its member names, anything else
// by the name of its type.
std::string describe_result(const json& result) {
  if (result.is_object()) {
    std::string keys = "[";
    for (auto it = result.begin(); it != result.end(); ++it) {
      if (keys.size() > 1) keys += ", ";
      keys += utils::text::repr(it.key());
    }
    return keys + "]";
  }
  if (result.is_array()) return "array";
  if (result.is_string()) return "string";
  if (result.is_number()) return "number";
  if (result.is_boolean()) return "boolean";
  return "null";
}

Embedding to_embedding(const json& value) {
  if (!value.is_array()) throw utils::TypeError("an embedding in the response is not an array");
  Embedding vector;
  vector.reserve(value.size());
  for (const json& element : value) {
    if (!element.is_number())
      throw utils::TypeError("an embedding in the response holds a value that is not a number");
    vector.push_back(element.get<double>());
  }
  return vector;
}

std::string count_message(std::size_t returned, std::size_t texts) {
  return "API returned " + std::to_string(returned) + " embeddings for " + std::to_string(texts) + " texts";
}

// Logs the failed call with the error attached and throws `prefix` + its text, the error nested.
[[noreturn]] void fail_call(std::string_view format, std::string_view prefix, const std::string& url,
                            std::size_t texts, const std::exception& error) {
  // Both the log entry and the nested throw pick up the exception being handled, so this may only
  // be called from inside a catch block. `format` needs its placeholders in the order URL, text
  // count, error text.
  logger().log_message(journalkit::Level::warning,
                       fmt::sprintf(std::string(format), display_url(url), texts, error.what()),
                       std::current_exception());
  std::throw_with_nested(EmbeddingError(std::string(prefix) + error.what()));
}

// Sort key of one reply item. A missing index counts as 0.0, so a reply without any index has
// equal keys throughout and keeps its own order in the stable sort. Throwing for non-objects here
// also lets `embed` call find on each item later.
double item_index(const json& item) {
  if (!item.is_object())
    throw utils::TypeError("an item of 'data' in the embedding response is not an object");
  const auto it = item.find("index");
  if (it == item.end()) return 0.0;
  if (!it->is_number()) throw utils::TypeError("an 'index' in the embedding response is not a number");
  return it->get<double>();
}

}  // namespace

APIEmbeddingBackend::APIEmbeddingBackend(std::string api_url, std::optional<std::string> api_key,
                                         const std::string& model_name, int dimension, double timeout,
                                         int max_attempts, RetrySleep sleep)
    : _api_url(std::move(api_url)),
      _api_key(std::move(api_key)),
      _name("api:" + model_name),
      _dimension(dimension),
      _timeout(timeout),
      _max_attempts(max_attempts),
      sleep_(std::move(sleep)) {
  check_url_scheme(_api_url, "api_url");
  utils::httpkit::check_api_key_transport(_api_url, _api_key);
}

std::vector<Embedding> APIEmbeddingBackend::embed(const std::vector<std::string>& texts) {
  try {
    // The nested braces make an object with the single member "texts". An empty batch is posted as
    // well and needs an empty "embeddings" array back.
    const json body = {{"texts", texts}};
    const json result = _post_json_with_retry(_api_url, body, _api_key, _timeout, _max_attempts,
                                              DEFAULT_EMBED_BACKOFF, sleep_);
    // `result` is const, and operator[] on a const object requires the key to exist, so this test
    // must stay ahead of the lookup below.
    if (!result.is_object() || !result.contains("embeddings")) {
      throw EmbeddingError("API response missing 'embeddings' key, got keys: " + describe_result(result));
    }
    const json& embeddings = result["embeddings"];
    if (!embeddings.is_array()) throw utils::TypeError("'embeddings' in the response is not an array");
    if (embeddings.size() != texts.size())
      throw EmbeddingError(count_message(embeddings.size(), texts.size()));
    std::vector<Embedding> vectors;
    vectors.reserve(embeddings.size());
    for (const json& vector : embeddings) vectors.push_back(to_embedding(vector));
    return vectors;
  } catch (const EmbeddingError&) {
    // Already carries its final message, such as the count mismatch, so it leaves without a log
    // entry or prefix. Other exceptions, a TypeError from to_embedding included, go through
    // fail_call and come out as EmbeddingError.
    throw;
  } catch (const std::exception& error) {
    fail_call("API embedding HTTP/transport call failed (url=%s, texts=%d): %s",
              "API embedding failed: ", _api_url, texts.size(), error);
  }
}

// _name is built from the member because the parameter is already moved from; members initialize
// in declaration order, so _model_name has to be declared before _name.
OpenAIEmbeddingBackend::OpenAIEmbeddingBackend(std::string base_url, std::optional<std::string> api_key,
                                               std::string model_name, int dimension, double timeout,
                                               int max_attempts, RetrySleep sleep)
    : _api_key(std::move(api_key)),
      _model_name(std::move(model_name)),
      _name("openai:" + _model_name),
      _dimension(dimension),
      _timeout(timeout),
      _max_attempts(max_attempts),
      sleep_(std::move(sleep)) {
  check_url_scheme(base_url, "base_url");
  utils::httpkit::check_api_key_transport(base_url, _api_key);
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // Trailing slashes are gone at this point, so `embed` can append its path with exactly one: a
  // base ending in "/v1//" is stored ending in "/v1" and posts to "/v1/embeddings".
  _base_url = std::move(base_url);
}

std::vector<Embedding> OpenAIEmbeddingBackend::embed(const std::vector<std::string>& texts) {
  // No request is made for an empty batch, and _dimension stays as it was.
  if (texts.empty()) return {};
  const std::string url = _base_url + "/embeddings";
  const json body = {{"input", texts}, {"model", _model_name}};
  json result;
  try {
    result =
        _post_json_with_retry(url, body, _api_key, _timeout, _max_attempts, DEFAULT_EMBED_BACKOFF, sleep_);
  } catch (const std::exception& error) {
    // Only the request is inside this try: its failures, an EmbeddingError included, are logged
    // and wrapped. The shape checks below throw directly, so a malformed reply can reach the
    // caller as TypeError or KeyError.
    fail_call("OpenAI embedding HTTP/transport call failed (url=%s, texts=%d): %s",
              "OpenAI embedding failed: ", url, texts.size(), error);
  }

  if (!result.is_object() || !result.contains("data")) {
    throw EmbeddingError("Embedding response missing 'data' key, got: " + describe_result(result));
  }
  const json& items = result["data"];
  if (!items.is_array()) throw utils::TypeError("'data' in the embedding response is not an array");
  if (items.size() != texts.size()) throw EmbeddingError(count_message(items.size(), texts.size()));

  // Holds pointers into `result`, which must stay alive and unchanged until the vectors are built;
  // sorting moves only these pairs, not the embedding arrays.
  std::vector<std::pair<double, const json*>> ordered;
  ordered.reserve(items.size());
  for (const json& item : items) ordered.emplace_back(item_index(item), &item);
  // Puts the items in the order of `texts`: indexes 2, 0, 1 come out as 0, 1, 2. Items with equal
  // indexes stay in reply order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<Embedding> vectors;
  vectors.reserve(ordered.size());
  for (const auto& [index, item] : ordered) {
    const auto it = item->find("embedding");
    if (it == item->end()) throw utils::KeyError("embedding");
    vectors.push_back(to_embedding(*it));
  }
  // The length of the first vector received replaces the configured one: with _dimension 1024 and
  // a first vector of 1536 numbers, it becomes 1536. This runs after every item was converted, so
  // a reply that throws leaves it alone.
  if (!vectors.empty() && static_cast<int>(vectors.front().size()) != _dimension.load()) {
    _dimension.store(static_cast<int>(vectors.front().size()));
  }
  return vectors;
}

}  // namespace halvet_mordane::engines
