// Vectors computed in-process by a local sentence-embedding model. The model is loaded by the first
// `embed`, once per backend; building the backend touches nothing.

#include <array>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/embedding/internal.h"

namespace halvet_mordane::engines {

namespace {

struct KnownModel {
  std::string_view name;
  int dimension;
};

constexpr std::array<KnownModel, 4> kKnownModels = {{
    {"all-MiniLM-L6-v2", 384},
    {"all-MiniLM-L12-v2", 384},
    {"all-mpnet-base-v2", 768},
    {"paraphrase-MiniLM-L6-v2", 384},
}};

constexpr int kUnknownModelDimension = 384;

}  // namespace

// Has no runtime to hand out: every call throws. A backend given this as its loader still
// constructs, and fails at its first `embed`.
std::shared_ptr<SentenceModelRuntime> load_model_runtime() {
  throw ModelRuntimeNotInstalled("the local sentence-embedding model runtime is not installed");
}

// A dimension of zero counts as not given, and the default is then looked up by model name. That
// lookup and _name read the _model_name member, since the parameter is already moved from, so
// _model_name must be declared before both.
LocalEmbeddingBackend::LocalEmbeddingBackend(std::string model_name, std::optional<int> dimension,
                                             ModelRuntimeLoader runtime)
    : _model_name(std::move(model_name)),
      _name("local:" + _model_name),
      _dimension(dimension.value_or(0) != 0 ? *dimension : _default_dimension(_model_name)),
      runtime_(std::move(runtime)) {}

// Matches the full name exactly: "all-mpnet-base-v2" gives 768, a name outside the table gives
// 384.
int LocalEmbeddingBackend::_default_dimension(std::string_view model_name) {
  for (const KnownModel& model : kKnownModels) {
    if (model.name == model_name) return model.dimension;
  }
  return kUnknownModelDimension;
}

std::shared_ptr<SentenceModel> LocalEmbeddingBackend::_load_model() {
  // Held through the whole load, so concurrent first calls wait here and then share one model.
  std::lock_guard lock(_model_lock);
  if (!_model) {
    std::shared_ptr<SentenceModelRuntime> runtime = runtime_();
    if (!runtime)
      throw ModelRuntimeNotInstalled("the local sentence-embedding model runtime is not installed");
    std::shared_ptr<SentenceModel> model = runtime->load_model(_model_name);
    if (!model) throw std::runtime_error("the local model runtime returned no model for " + _model_name);
    // Assigned only after both null checks, so a failed load leaves _model empty and the next
    // `embed` tries again.
    _model = std::move(model);
    embedding_internal::logger().info("Loaded local embedding model %s", _model_name);
  }
  return _model;
}

std::vector<Embedding> LocalEmbeddingBackend::embed(const std::vector<std::string>& texts) {
  // This shared_ptr copy keeps the model alive during encode, which runs after _model_lock is
  // released, so calls from several threads can overlap there.
  const std::shared_ptr<SentenceModel> model = _load_model();
  const std::vector<std::vector<float>> rows = model->encode(texts, /*normalize=*/true);
  // Every caller pairs vectors with its texts by position.
  if (rows.size() != texts.size()) {
    throw EmbeddingError("Local model returned " + std::to_string(rows.size()) + " embeddings for " +
                         std::to_string(texts.size()) + " texts");
  }
  std::vector<Embedding> vectors;
  vectors.reserve(rows.size());
  for (const auto& row : rows) vectors.emplace_back(row.begin(), row.end());
  return vectors;
}

}  // namespace halvet_mordane::engines
