/*
 * Exercises the backend that embeds text with a locally loaded model, using a fake runtime in
 * place of a real one. ControlledLoader supplies the loader handed to LocalEmbeddingBackend: the
 * first embed calls it for a runtime, FakeRuntime builds a FakeModel, and the model's rows come
 * back as embeddings. The test and the loader share the switch, the counter and the runtime, so a
 * test can alter them after the backend exists and read afterwards what was loaded. The cases
 * cover declared dimensions, loading on demand, failed loads and concurrent first calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "embedding_test_support.h"
#include "halvet_mordane/engines/embedding.h"

namespace {

using halvet_mordane::embedding_test::FakeRuntime;
using halvet_mordane::embedding_test::LogCapture;
using halvet_mordane::engines::Embedding;
using halvet_mordane::engines::LocalEmbeddingBackend;
using halvet_mordane::engines::ModelRuntimeLoader;
using halvet_mordane::engines::ModelRuntimeNotInstalled;
using halvet_mordane::engines::SentenceModelRuntime;
namespace jk = halvet_mordane::journalkit;

// A loader that counts its calls and hands out `runtime` while `installed` is true.
struct ControlledLoader {
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::shared_ptr<std::atomic<bool>> installed = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  // The lambda copies the shared pointers, not this struct, so the loader stays usable after the
  // struct is gone. Flipping *installed reaches a loader already made, but assigning a new runtime
  // pointer does not, so do that before calling this.
  ModelRuntimeLoader loader() const {
    return
        [runtime = runtime, installed = installed, calls = calls]() -> std::shared_ptr<SentenceModelRuntime> {
          ++*calls;
          if (!*installed) throw ModelRuntimeNotInstalled("no runtime here");
          return runtime;
        };
  }
};

TEST(LocalBackendTest, TheBuiltInRuntimeIsNotInstalled) {
  EXPECT_THROW(halvet_mordane::engines::load_model_runtime(), ModelRuntimeNotInstalled);
  // Construction must succeed without a runtime; the error is due at embed.
  LocalEmbeddingBackend backend;
  EXPECT_THROW(backend.embed({"text"}), ModelRuntimeNotInstalled);
}

TEST(LocalBackendTest, NameAndDeclaredDimension) {
  const LocalEmbeddingBackend plain;
  EXPECT_EQ(plain.name(), "local:all-MiniLM-L6-v2");
  EXPECT_EQ(plain.dimension(), 384);

  struct Case {
    std::string model;
    std::optional<int> dimension;
    int expected;
  };
  // A given dimension wins over the model's default, as 1024 does over 768, but 0 counts as not
  // given and yields 768. An unlisted model name falls back to 384.
  const std::vector<Case> cases = {
      {"all-MiniLM-L12-v2", std::nullopt, 384},
      {"paraphrase-MiniLM-L6-v2", std::nullopt, 384},
      {"all-mpnet-base-v2", std::nullopt, 768},
      {"all-mpnet-base-v2", 1024, 1024},
      {"all-mpnet-base-v2", 0, 768},
      {"some/other-model", std::nullopt, 384},
  };
  for (const Case& c : cases) {
    const LocalEmbeddingBackend backend(c.model, c.dimension);
    EXPECT_EQ(backend.dimension(), c.expected) << c.model;
    EXPECT_EQ(backend.name(), "local:" + c.model);
  }
  EXPECT_EQ(LocalEmbeddingBackend::_default_dimension("all-mpnet-base-v2"), 768);
  EXPECT_EQ(LocalEmbeddingBackend::_default_dimension(""), 384);
}

TEST(LocalBackendTest, LoadsTheModelOnFirstEmbedAndKeepsIt) {
  ControlledLoader control;
  LogCapture logs;
  LocalEmbeddingBackend backend("all-MiniLM-L6-v2", std::nullopt, control.loader());
  EXPECT_EQ(*control.calls, 0);  // construction touches nothing

  const std::vector<Embedding> vectors = backend.embed({"one", "three"});
  ASSERT_EQ(vectors.size(), 2u);
  // FakeModel builds a row from the text's length: "one" gives 3 and 4, normalized to 0.6 and 0.8,
  // while "three" gives 3 and 6, about 0.447 and 0.894. Texts of equal length would get equal
  // vectors.
  EXPECT_NE(vectors[0], vectors[1]);
  for (const Embedding& vector : vectors) {
    ASSERT_EQ(vector.size(), 384u);
    double squares = 0.0;
    for (double v : vector) squares += v * v;
    // The model's rows are floats, so the tolerance leaves room for single-precision rounding.
    EXPECT_NEAR(std::sqrt(squares), 1.0, 1e-6);
  }
  EXPECT_TRUE(backend.embed({}).empty());
  EXPECT_EQ(control.runtime->loaded_names, (std::vector<std::string>{"all-MiniLM-L6-v2"}));
  // Two embed calls leave two requests, both asking the model itself to normalize.
  EXPECT_EQ(control.runtime->last_model->normalize_requests, (std::vector<bool>{true, true}));

  const auto info = logs.at(jk::Level::info);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].message.find("all-MiniLM-L6-v2"), std::string::npos);
}

TEST(LocalBackendTest, EmbedOfAnEmptyListStillLoadsTheModel) {
  ControlledLoader control;
  LocalEmbeddingBackend backend("m", std::nullopt, control.loader());
  EXPECT_TRUE(backend.embed({}).empty());
  EXPECT_EQ(control.runtime->loaded_names.size(), 1u);
}

TEST(LocalBackendTest, DeclaredDimensionStaysWhenTheModelProducesAnother) {
  ControlledLoader control;
  control.runtime = std::make_shared<FakeRuntime>(5);
  LocalEmbeddingBackend backend("all-mpnet-base-v2", std::nullopt, control.loader());
  // The 5 elements come from the model, while the 768 below comes from its name; embedding neither
  // checks nor updates the declared value.
  EXPECT_EQ(backend.embed({"x"})[0].size(), 5u);
  EXPECT_EQ(backend.dimension(), 768);
}

TEST(LocalBackendTest, FailedLoadsAreNotRemembered) {
  ControlledLoader control;
  *control.installed = false;
  LocalEmbeddingBackend backend("m", std::nullopt, control.loader());
  EXPECT_THROW(backend.embed({"a"}), ModelRuntimeNotInstalled);
  EXPECT_THROW(backend.embed({"a"}), ModelRuntimeNotInstalled);
  EXPECT_EQ(*control.calls, 2);

  *control.installed = true;
  // load_model records the name before it throws, so the failed attempt counts as well. The next
  // embed loads again, and the one after it reuses that model.
  control.runtime->fail_loads = 1;
  EXPECT_THROW(backend.embed({"a"}), std::runtime_error);
  EXPECT_EQ(backend.embed({"a"}).size(), 1u);
  EXPECT_EQ(backend.embed({"b"}).size(), 1u);
  EXPECT_EQ(control.runtime->loaded_names.size(), 2u);  // the failed load and the one that stayed
}

TEST(LocalBackendTest, ConcurrentFirstCallsLoadOneModel) {
  ControlledLoader control;
  LocalEmbeddingBackend backend("m", std::nullopt, control.loader());
  std::vector<std::thread> threads;
  std::atomic<int> vectors{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { vectors += static_cast<int>(backend.embed({"a", "b"}).size()); });
  }
  // Joining first also makes it valid to read loaded_names below without taking the runtime's
  // mutex.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(vectors, 16);
  EXPECT_EQ(control.runtime->loaded_names.size(), 1u);
}

}  // namespace
