/*
 * Checks how an embedding engine picks a backend from its JSON settings, when that choice is made,
 * and what callers see when it fails. Most tests pass the engine a probe callback from
 * RuntimeControl, which decides whether a model runtime appears to exist and counts the probes,
 * then read the result through backend_name(), dimension(), fallback_reason() and captured log
 * lines. Order matters throughout: the choice is lazy, so a test must set the runtime state, and
 * any hold, before the first call that needs a backend. Warm-up moves the same choice to another
 * thread and turns its errors into a TF-IDF fallback. The last tests use a loopback HTTP server
 * and a temporary repository with stored embedding rows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "embedding_test_support.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "support/loopback_server.h"
#include "support/temp_repo.h"

namespace {

using halvet_mordane::embedding_test::FakeRuntime;
using halvet_mordane::embedding_test::LogCapture;
using halvet_mordane::test_support::LoopbackServer;
using halvet_mordane::test_support::Reply;
using halvet_mordane::test_support::SleepLog;
using namespace halvet_mordane::engines;
using json = nlohmann::ordered_json;
using testing::HasSubstr;
namespace jk = halvet_mordane::journalkit;

// A model runtime a test can make absent, broken or slow, and whose probes it counts.
struct RuntimeControl {
  enum class State { installed, absent, broken };
  struct Inner {
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::installed;
    bool held = false;  // probes wait while true
    int probes = 0;
    std::vector<std::string> thread_names;
  };
  // Held by shared pointer because the callback made in options() copies it. A detection still
  // running on another thread can then use the mutex and condition after the RuntimeControl is
  // gone, and later calls to set() still reach engines that were built earlier.
  std::shared_ptr<Inner> inner = std::make_shared<Inner>();
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();

  explicit RuntimeControl(State state = State::installed) { inner->state = state; }

  // Each returned callback shares this object's state, so engines built from several calls would
  // add to the same probe count.
  EmbeddingEngineOptions options(double loading_timeout = kBackendLoadingTimeout) const {
    EmbeddingEngineOptions options;
    options.loading_timeout = loading_timeout;
    options.model_runtime = [inner = inner, runtime = runtime]() -> std::shared_ptr<SentenceModelRuntime> {
      std::unique_lock lock(inner->mutex);
      // Counted before the wait, so a probe that is being held already shows up in probes().
      ++inner->probes;
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      inner->thread_names.push_back(name);
      // Waiting gives up the mutex, so release(), set() and probes() can run while a probe is
      // blocked. The state is read after the wake-up, which means a change made during the hold
      // decides the outcome.
      inner->changed.wait(lock, [&] { return !inner->held; });
      // The two failures differ by type. Absence is an expected answer that sends detection on to
      // another backend, while a broken runtime raises a plain runtime_error that a direct caller
      // of the engine gets to see.
      if (inner->state == State::absent) throw ModelRuntimeNotInstalled("not here");
      if (inner->state == State::broken) throw std::runtime_error("runtime library is damaged");
      return runtime;
    };
    return options;
  }
  int probes() const {
    std::lock_guard lock(inner->mutex);
    return inner->probes;
  }
  void hold() {
    std::lock_guard lock(inner->mutex);
    inner->held = true;
  }
  void release() {
    {
      std::lock_guard lock(inner->mutex);
      inner->held = false;
    }
    // Notifying after the lock is dropped lets a woken probe take the mutex without first blocking
    // on this thread.
    inner->changed.notify_all();
  }
  void set(State state) {
    std::lock_guard lock(inner->mutex);
    inner->state = state;
  }
};

// A backend handed to the engine by its creator; records what it is asked.
class RecordingBackend : public EmbeddingBackend {
 public:
  const std::string& name() const override { return name_; }
  int dimension() const override { return 3; }
  std::vector<Embedding> embed(const std::vector<std::string>& texts) override {
    calls.push_back(texts);
    std::vector<Embedding> out;
    for (const std::string& text : texts) out.push_back({static_cast<double>(text.size()), 1.0, 2.0});
    return out;
  }
  std::vector<std::vector<std::string>> calls;

 private:
  std::string name_ = "custom:recorder";
};

TEST(EmbeddingEngineTest, AnEmptyListNeedsNoBackend) {
  RuntimeControl control;
  EmbeddingEngine engine(json::object(), nullptr, control.options());
  EXPECT_TRUE(engine.embed({}).empty());
  EXPECT_EQ(control.probes(), 0);
  EXPECT_FALSE(engine.fallback_reason());
}

TEST(EmbeddingEngineTest, EmbedSingleIsTheFirstVectorOfAOneTextCall) {
  auto backend = std::make_shared<RecordingBackend>();
  EmbeddingEngine engine(backend);
  EXPECT_EQ(engine.embed_single("four"), (Embedding{4, 1, 2}));
  EXPECT_EQ(engine.embed_single(""), (Embedding{0, 1, 2}));
  EXPECT_EQ(engine.embed({"a", "bb"}), (std::vector<Embedding>{{1, 1, 2}, {2, 1, 2}}));
  // Each single call arrives as a list of one, the empty string is passed on rather than skipped,
  // and the two-text call stays one batch.
  EXPECT_EQ(backend->calls, (std::vector<std::vector<std::string>>{{"four"}, {""}, {"a", "bb"}}));
}

TEST(EmbeddingEngineTest, AGivenBackendIsUsedAndNothingIsDetected) {
  RuntimeControl control;
  auto backend = std::make_shared<RecordingBackend>();
  // These settings ask for the API without a URL, which would leave a fallback reason if they were
  // followed. The given backend wins, so none appears and the warm-up probes nothing.
  EmbeddingEngine engine(json{{"backend", "api"}}, backend, control.options());
  engine.warm_up_async();
  EXPECT_EQ(&engine.backend(), backend.get());
  EXPECT_EQ(engine.backend_name(), "custom:recorder");
  EXPECT_EQ(engine.dimension(), 3);
  EXPECT_EQ(control.probes(), 0);
  EXPECT_FALSE(engine.fallback_reason());
}

// The built-in backend without a configured width: sparse vectors over the hashed term space.
const std::string kSparseName = "tfidf:sparse";
// 16,777,216 positions.
constexpr int kSparseWidth = 1 << 24;

// One row of the table: settings and runtime state in, then the expected name, width and fallback
// reason. A reason of nullopt is checked too: it means the choice must not be reported as a
// fallback.
struct ConfigCase {
  json config;
  RuntimeControl::State runtime;
  std::string name;
  int dimension;
  std::optional<std::string> reason;
};

TEST(EmbeddingEngineTest, BackendFollowsTheConfiguration) {
  using State = RuntimeControl::State;
  const std::string url = "https://embed.example/v1";
  // Rows worth knowing: a dimension of 0 or null counts as unset and gives the sparse form, while
  // 64 gives plain "tfidf". A backend value that is not text, such as 7, still lets the API be
  // chosen from its URL. A base_url with no backend named does not select an HTTP backend. A
  // forced local backend without a runtime ends on TF-IDF with no reason recorded.
  const std::vector<ConfigCase> cases = {
      {{{"backend", "tfidf"}}, State::installed, kSparseName, kSparseWidth, std::nullopt},
      {{{"backend", "tfidf"}, {"dimension", 64}}, State::installed, "tfidf", 64, std::nullopt},
      {{{"backend", "tfidf"}, {"dimension", 0}}, State::installed, kSparseName, kSparseWidth, std::nullopt},
      {{{"backend", "tfidf"}, {"dimension", nullptr}},
       State::installed,
       kSparseName,
       kSparseWidth,
       std::nullopt},
      {{{"backend", "api"}},
       State::installed,
       kSparseName,
       kSparseWidth,
       "API backend requested but no api_url configured"},
      {{{"backend", "api"}, {"api_url", ""}, {"dimension", 32}},
       State::installed,
       "tfidf",
       32,
       "API backend requested but no api_url configured"},
      {{{"backend", "api"}, {"api_url", url}}, State::installed, "api:api", 384, std::nullopt},
      {{{"backend", "api"}, {"api_url", url}, {"model_name", "m"}, {"dimension", 12}},
       State::installed,
       "api:api",
       12,
       std::nullopt},
      {{{"backend", "openai"}, {"api_url", url}},
       State::installed,
       "openai:text-embedding-3-small",
       1536,
       std::nullopt},
      {{{"backend", "openai"},
        {"base_url", url},
        {"model_name", "text-embedding-3-large"},
        {"dimension", 3072}},
       State::installed,
       "openai:text-embedding-3-large",
       3072,
       std::nullopt},
      {{{"backend", "openai"}},
       State::installed,
       kSparseName,
       kSparseWidth,
       "OpenAI backend requested but no base_url configured"},
      {{{"backend", "local"}}, State::absent, kSparseName, kSparseWidth, std::nullopt},
      {{{"backend", "local"}}, State::installed, "local:all-MiniLM-L6-v2", 384, std::nullopt},
      {{{"backend", "local"}, {"model_name", "all-mpnet-base-v2"}},
       State::installed,
       "local:all-mpnet-base-v2",
       768,
       std::nullopt},
      {{{"backend", "Local"}}, State::absent, kSparseName, kSparseWidth, std::nullopt},
      {{{"backend", "auto"}}, State::installed, "local:all-MiniLM-L6-v2", 384, std::nullopt},
      {{{"backend", 7}, {"api_url", url}}, State::absent, "api:api", 384, std::nullopt},
      {{{"base_url", url}}, State::absent, kSparseName, kSparseWidth, std::nullopt},
      {{{"api_url", url}}, State::installed, "local:all-MiniLM-L6-v2", 384, std::nullopt},
      {{{"api_url", url}, {"api_key", "k"}}, State::absent, "api:api", 384, std::nullopt},
      {json::object(), State::absent, kSparseName, kSparseWidth, std::nullopt},
      {nullptr, State::absent, kSparseName, kSparseWidth, std::nullopt},
      {{{"model_name", 5}},
       State::installed,
       kSparseName,
       kSparseWidth,
       "Local backend failed: embedding setting 'model_name' must be text, got: 5"},
  };
  for (const ConfigCase& c : cases) {
    RuntimeControl control(c.runtime);
    LogCapture logs;
    EmbeddingEngine engine(c.config, nullptr, control.options());
    // Has to come before backend_name(), which makes the choice. Reading the reason must not
    // trigger detection by itself.
    EXPECT_FALSE(engine.fallback_reason()) << "read before resolving: " << c.config.dump();
    EXPECT_EQ(engine.backend_name(), c.name) << c.config.dump();
    EXPECT_EQ(engine.dimension(), c.dimension) << c.config.dump();
    EXPECT_EQ(engine.fallback_reason(), c.reason) << c.config.dump();
    // The "Local backend failed" reason is left out because its warning is worded differently from
    // the reason; DetectionLogsItsChoice checks that text.
    const bool missing_url = c.reason && (c.reason->starts_with("API") || c.reason->starts_with("OpenAI"));
    if (missing_url) {
      const auto warnings = logs.at(jk::Level::warning);
      // Fatal on purpose, since the next line indexes the first warning.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message, *c.reason + ", falling back to TF-IDF");
    }
  }
}

TEST(EmbeddingEngineTest, DetectionLogsItsChoice) {
  using State = RuntimeControl::State;
  struct Case {
    json config;
    State runtime;
    jk::Level level;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"api_url", "https://e.example"}},
       State::installed,
       jk::Level::info,
       "Using local embedding backend: all-MiniLM-L6-v2"},
      {{{"api_url", "https://e.example"}}, State::absent, jk::Level::info, "Using API embedding backend"},
      {json::object(), State::absent, jk::Level::info,
       "Using TF-IDF embedding backend (stdlib-only fallback)"},
      {{{"backend", "local"}},
       State::absent,
       jk::Level::warning,
       "Local embedding backend requested but the model runtime is not installed; using TF-IDF"},
      {{{"model_name", 5}},
       State::installed,
       jk::Level::warning,
       "Failed to create local backend: embedding setting 'model_name' must be text, got: 5"},
  };
  for (const Case& c : cases) {
    RuntimeControl control(c.runtime);
    LogCapture logs;
    EmbeddingEngine engine(c.config, nullptr, control.options());
    // Called for its side effect: the log lines are written when the backend is resolved, not when
    // the engine is built.
    engine.backend();
    const auto lines = logs.at(c.level);
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_EQ(lines[0].message, c.message);
  }
  // With empty settings and no runtime, detection also leaves one debug line beside the info line
  // checked in the table.
  RuntimeControl absent(State::absent);
  LogCapture logs;
  EmbeddingEngine engine(json::object(), nullptr, absent.options());
  engine.backend();
  EXPECT_EQ(logs.at(jk::Level::debug).size(), 1u);
}

TEST(EmbeddingEngineTest, DetectionErrorsReachTheCallerAndDetectionRunsAgain) {
  RuntimeControl control(RuntimeControl::State::broken);
  EmbeddingEngine engine(json::object(), nullptr, control.options());
  EXPECT_THROW(engine.embed({"x"}), std::runtime_error);
  EXPECT_THROW(engine.backend_name(), std::runtime_error);
  // Two failing calls make two probes, so a failed detection is not remembered. That is what lets
  // the same engine succeed once the runtime state is changed below.
  EXPECT_EQ(control.probes(), 2);
  control.set(RuntimeControl::State::installed);
  EXPECT_EQ(engine.backend_name(), "local:all-MiniLM-L6-v2");

  EmbeddingEngine bad_url(json{{"backend", "api"}, {"api_url", "ftp://files.example/e"}});
  // The second pass shows that the error is raised again rather than replaced by a quiet fallback.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(bad_url.embed_single("x"), halvet_mordane::utils::ValueError);
  }
  EXPECT_FALSE(bad_url.fallback_reason());

  // Construction accepts an array; the type error appears when the backend is first needed.
  EmbeddingEngine not_a_map(json::array({1, 2}));
  EXPECT_THROW(not_a_map.backend(), halvet_mordane::utils::TypeError);
}

TEST(EmbeddingEngineTest, AKeyIsNotConfiguredForPlainHttpBeyondLoopback) {
  EmbeddingEngine engine(
      json{{"backend", "api"}, {"api_url", "http://embed.example/e"}, {"api_key", "s3cr3t"}});
  try {
    engine.backend();
    FAIL() << "a key for plain http was accepted";
  } catch (const halvet_mordane::utils::ValueError& error) {
    EXPECT_THAT(error.what(), HasSubstr("plain http://"));
    // The message must explain the refusal without repeating the key, as error texts tend to end
    // up in logs.
    EXPECT_THAT(error.what(), testing::Not(HasSubstr("s3cr3t")));
  }
}

TEST(EmbeddingEngineTest, WarmUpDetectsOnItsOwnThreadOnce) {
  RuntimeControl control;
  EmbeddingEngine engine(json::object(), nullptr, control.options());
  engine.warm_up_async();
  // Three warm-ups are made: two back to back and one after the backend is known. Together they
  // may cause a single detection.
  engine.warm_up_async();
  EXPECT_EQ(engine.backend_name(), "local:all-MiniLM-L6-v2");
  engine.warm_up_async();
  EXPECT_EQ(engine.backend_name(), "local:all-MiniLM-L6-v2");
  // One probe is enough here because nothing is embedded. Loading the model would add a second, as
  // ConcurrentFirstUsersShareOneBackend shows.
  EXPECT_EQ(control.probes(), 1);
  EXPECT_THAT(control.inner->thread_names[0], testing::StartsWith("embedding"));
  EXPECT_FALSE(engine.fallback_reason());
}

TEST(EmbeddingEngineTest, ALateWarmUpLeavesTheEngineOnTfidfForGood) {
  RuntimeControl control;
  // Must precede the warm-up, or the probe could finish before the short timeout and the local
  // backend would be chosen.
  control.hold();
  LogCapture logs;
  {
    EmbeddingEngine engine(json{{"dimension", 48}}, nullptr, control.options(0.01));
    engine.warm_up_async();
    // This first use waits for the held detection, gives up at the timeout and settles on TF-IDF.
    // The configured width of 48 still applies, hence the plain name.
    EXPECT_EQ(engine.backend_name(), "tfidf");
    EXPECT_EQ(engine.dimension(), 48);
    // Nothing follows the colon because a timeout brings no error text of its own.
    EXPECT_EQ(engine.fallback_reason(), "Backend loading failed: ");
    const auto warnings = logs.at(jk::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "Backend loading failed, falling back to TF-IDF: ");

    // Without this the loop below would spin forever, since the detection logs its choice only
    // after the probe returns.
    control.release();
    while (logs.at(jk::Level::info).empty()) std::this_thread::yield();  // the detection finished
    // The detection has now succeeded, yet its late result is dropped: vectors from two backends
    // must not mix within one engine's life.
    EXPECT_EQ(engine.backend_name(), "tfidf");
    engine.warm_up_async();
    EXPECT_EQ(control.probes(), 1);
  }
}

TEST(EmbeddingEngineTest, AFailedWarmUpFallsBackWithItsReason) {
  LogCapture logs;
  EmbeddingEngine engine(json{{"backend", "api"}, {"api_url", "ftp://files.example/e"}});
  // The same settings without a warm-up throw ValueError to the caller, as tested above. After a
  // warm-up the error becomes the fallback reason instead.
  engine.warm_up_async();
  EXPECT_EQ(engine.backend_name(), kSparseName);
  EXPECT_EQ(engine.dimension(), kSparseWidth);
  const std::string error = "api_url must start with http:// or https://, got: 'ftp://files.example/e'";
  EXPECT_EQ(engine.fallback_reason(), "Backend loading failed: " + error);
  const auto warnings = logs.at(jk::Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "Backend loading failed, falling back to TF-IDF: " + error);
}

TEST(EmbeddingEngineTest, ConcurrentFirstUsersShareOneBackend) {
  RuntimeControl control;
  EmbeddingEngine engine(json::object(), nullptr, control.options());
  engine.warm_up_async();
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes its own element and the vector never reallocates
  // under them.
  std::vector<EmbeddingBackend*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      engine.embed({"text"});
      seen[i] = &engine.backend();
    });
  }
  for (auto& thread : threads) thread.join();
  for (EmbeddingBackend* backend : seen) EXPECT_EQ(backend, seen[0]);
  EXPECT_EQ(control.probes(), 2);  // one by the detection, one by the model's load
  // Eight threads embed at once, but the model is loaded a single time.
  EXPECT_EQ(control.runtime->loaded_names.size(), 1u);
}

TEST(EmbeddingEngineTest, EngineHttpBackendsMakeAtMostThreeAttempts) {
  LoopbackServer server({Reply{503, "{}"}});
  LogCapture logs;
  SleepLog sleeps;
  RuntimeControl control(RuntimeControl::State::absent);
  EmbeddingEngineOptions options = control.options();
  options.retry_sleep = sleeps.sleeper();
  // With the runtime absent, the URL alone is enough for detection to choose the API backend.
  EmbeddingEngine engine(json{{"api_url", server.url()}}, nullptr, options);
  EXPECT_EQ(engine.backend_name(), "api:api");
  EXPECT_THROW(engine.embed({"a", "b"}), EmbeddingError);
  EXPECT_EQ(server.requests().size(), 3u);
  // Three attempts leave two gaps, and the second delay is double the first. No delay follows the
  // last attempt.
  EXPECT_EQ(*sleeps.delays, (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(engine.backend_name(), "api:api");  // no fallback once resolved
}

TEST(EmbeddingEngineTest, ForcedOpenAIUsesTheApiUrlAsBaseUrl) {
  LoopbackServer server({Reply{200, R"({"data": [{"index": 0, "embedding": [0.5, 0.5]}]})"}});
  EmbeddingEngine engine(json{{"backend", "openai"}, {"api_url", server.url("/v1/")}});
  EXPECT_EQ(engine.embed_single("q"), (Embedding{0.5, 0.5}));
  // The width follows the vector that came back, two numbers, and not the 1536 reported for this
  // backend before any reply.
  EXPECT_EQ(engine.dimension(), 2);
  ASSERT_EQ(server.requests().size(), 1u);
  // The base URL ends in a slash, and the joined path must still hold just one before
  // "embeddings".
  EXPECT_EQ(server.requests()[0].path, "/v1/embeddings");
}

class MigrationTest : public testing::Test {
 protected:
  // Turns off SQLite's foreign key checks so that store() can insert embeddings for made-up symbol
  // ids.
  void SetUp() override { testing_database(repo_).execute("PRAGMA foreign_keys = OFF"); }
  // Adds one row with a one-number vector. The model name is what the migration check compares, so
  // the vector's content does not matter here.
  void store(const std::string& model_name) {
    testing_database(repo_).execute(
        "INSERT INTO symbol_embeddings (symbol_id, embedding, model_name) VALUES (?, ?, ?)",
        {next_id_++, halvet_mordane::storage::Blob{_serialize_embedding(Embedding{1.0})}, model_name});
  }

  // Declared before the repository, whose initializer uses it. Members are destroyed in reverse
  // order, so the repository goes before its directory does.
  halvet_mordane::test_support::TempDir dir_;
  halvet_mordane::storage::Repository repo_ =
      halvet_mordane::storage::create_repository(dir_ / "index.db", dir_.path());
  std::int64_t next_id_ = 1;
};

TEST_F(MigrationTest, AnEmptyTableNeedsNoMigrationAndResolvesNothing) {
  RuntimeControl control;
  EmbeddingEngine engine(json::object(), nullptr, control.options());
  EXPECT_FALSE(engine.check_backend_migration(repo_));
  // No probe means the stored rows are looked at before a backend is resolved, so an empty index
  // costs no detection.
  EXPECT_EQ(control.probes(), 0);
}

TEST_F(MigrationTest, AnotherStoredBackendNameMeansReEmbedding) {
  store("tfidf");
  RuntimeControl control;
  LogCapture logs;
  EmbeddingEngine engine(json::object(), nullptr, control.options());
  EXPECT_TRUE(engine.check_backend_migration(repo_));
  const auto info = logs.at(jk::Level::info);
  // The choice is logged first because the check needs the current backend's name to compare with
  // the stored one.
  ASSERT_EQ(info.size(), 2u);  // the detection's choice, then the change
  EXPECT_EQ(info[1].message,
            "Embedding backend changed from 'tfidf' to 'local:all-MiniLM-L6-v2' \u2014 re-embedding needed");

  // A dimension is set so that the name is "tfidf", equal to the stored one. Without it the name
  // would be "tfidf:sparse" and would not match.
  EmbeddingEngine same(json{{"backend", "tfidf"}, {"dimension", 256}});
  EXPECT_FALSE(same.check_backend_migration(repo_));
}

}  // namespace
