// The twenty HALVET_ environment overrides.

#include <gtest/gtest.h>

#include "config_test_support.h"

namespace halvet_mordane::config::testing {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using Overrides = ConfigTest;

// Checks how text in HALVET_ variables ends up in a loaded configuration. The table tests set one
// variable at a time, load, and compare the value, its JSON kind and the captured warnings;
// refused text leaves the value of the file or the defaults in force. Variables belong to the
// whole process, so those loops unset each one before the next case, and the fixture restores them
// at the end.
struct Applied {
  const char* variable;
  std::string text;
  const char* section;
  const char* key;
  json expected;
};

TEST_F(Overrides, EveryVariableReachesItsKey) {
  // Numbers may have spaces around them, a sign and single underscores between digits, so "1_000"
  // gives 1000. Log levels are stored in upper case and backends in lower case, while model names,
  // providers and addresses are kept as written, even three spaces.
  const Applied cases[] = {
      {"HALVET_LOG_LEVEL", "debug", "service", "log_level", "DEBUG"},
      {"HALVET_LOG_LEVEL", "Warning", "service", "log_level", "WARNING"},
      {"HALVET_MAX_FILE_SIZE_MB", " 20 ", "index", "max_file_size_mb", 20},
      {"HALVET_MAX_FILE_SIZE_MB", "-5", "index", "max_file_size_mb", -5},
      {"HALVET_MAX_FILE_SIZE_MB", "1_000", "index", "max_file_size_mb", 1000},
      {"HALVET_DEBOUNCE_MS", "0", "index", "debounce_ms", 0},
      {"HALVET_SYNTAX_RETRY_DELAY_S", "2", "index", "syntax_retry_delay_s", 2.0},
      {"HALVET_SYNTAX_RETRY_DELAY_S", "1e1", "index", "syntax_retry_delay_s", 10.0},
      {"HALVET_DELTA_CHECK_INTERVAL_S", " -1.5 ", "index", "delta_check_interval_s", -1.5},
      {"HALVET_DEFAULT_TOKEN_BUDGET", "+1200", "context", "default_token_budget", 1200},
      {"HALVET_EMBEDDING_BACKEND", "TFIDF", "daemon", "embedding_backend", "tfidf"},
      {"HALVET_EMBEDDING_BACKEND", "OpenAI", "daemon", "embedding_backend", "openai"},
      {"HALVET_LLM_BASE_URL", "http://localhost:1/v1", "generation", "base_url", "http://localhost:1/v1"},
      {"HALVET_LLM_MODEL", "   ", "generation", "model", "   "},
      {"HALVET_LLM_PROVIDER", "nobody-knows", "generation", "provider", "nobody-knows"},
      {"HALVET_LLM_EMBEDDING_MODEL", "emb", "generation", "embedding_model", "emb"},
      {"HALVET_WIKI_ENABLED", " On ", "wiki", "enabled", true},
      {"HALVET_WIKI_ENABLED", "yes", "wiki", "enabled", true},
      {"HALVET_WIKI_FILE_CHANGE_THRESHOLD", "3", "wiki", "file_change_threshold", 3},
      {"HALVET_WIKI_STEERING", "no", "wiki", "steering", false},
      {"HALVET_PAGECHECK_LLM", "1", "wiki", "lint_llm", true},
      {"HALVET_WIKI_MAX_FILES_PER_PAGE", "12", "wiki", "max_files_per_page", 12},
      {"HALVET_DECISION_ENABLED", "TRUE", "decision", "enabled", true},
      {"HALVET_DECISION_BASE_URL", "https://d.example/x", "decision", "base_url", "https://d.example/x"},
      {"HALVET_DECISION_MODEL", "jev-latest", "decision", "model", "jev-latest"},
      {"HALVET_DECISION_SEND_SOURCE", "on", "decision", "send_source", true},
  };
  for (const Applied& c : cases) {
    env_.set(c.variable, c.text);
    CaptureStderr();
    const Config loaded = load_config();
    EXPECT_EQ(GetCapturedStderr(), "") << c.variable;
    const json& got = loaded.section(c.section).get(c.key);
    EXPECT_EQ(got, c.expected) << c.variable << "=" << c.text;
    // JSON numbers compare equal across kinds, so 2 would pass for 2.0. The type check makes sure
    // that a floating key receives a floating value even from the text "2".
    EXPECT_EQ(got.type(), c.expected.type()) << c.variable << "=" << c.text;
    env_.unset(c.variable);
  }
}

TEST_F(Overrides, SwitchesTurnOffForAnyOtherText) {
  // A switch accepts any text without a warning, and whatever is not a word for on means off. The
  // empty text counts too, unlike for other variables.
  for (const char* text : {"", "no", "enable", "2", "false", "off"}) {
    env_.set("HALVET_WIKI_STEERING", text);
    EXPECT_EQ(load_config().wiki.get("steering"), false) << "'" << text << "'";
  }
}

TEST_F(Overrides, EmptyVariablesAreIgnoredExceptSwitches) {
  for (const char* name : OVERRIDE_VARIABLES) env_.set(name, "");
  const Config loaded = load_config();
  Config expected;
  // These five switches are the exception: a blank variable turns them off, while the other
  // fifteen keep their defaults.
  for (const char* key : {"enabled", "steering", "lint_llm"}) expected.wiki.set(key, false);
  for (const char* key : {"enabled", "send_source"}) expected.decision.set(key, false);
  EXPECT_EQ(loaded, expected);
  EXPECT_EQ(loaded.wiki.get("steering"), false);
}

// One case for text that is refused.
struct Refused {
  const char* variable;
  std::string text;
  std::string shown;  // the value kept, as the warning shows it
};

TEST_F(Overrides, InvalidValuesWarnAndKeepTheValue) {
  // Near misses of accepted forms: " debug" fails because log levels are not trimmed, "1e3"
  // because an integer key takes no exponent, and "1__0" because of the doubled underscore. "inf"
  // and "nan" are refused although they parse as floating numbers in many languages.
  const Refused cases[] = {
      {"HALVET_LOG_LEVEL", "WARN", "INFO"},
      {"HALVET_LOG_LEVEL", " debug", "INFO"},
      {"HALVET_MAX_FILE_SIZE_MB", "2.5", "10"},
      {"HALVET_DEBOUNCE_MS", "1e3", "5000"},
      {"HALVET_SYNTAX_RETRY_DELAY_S", "soon", "5.0"},
      {"HALVET_SYNTAX_RETRY_DELAY_S", "inf", "5.0"},
      {"HALVET_DELTA_CHECK_INTERVAL_S", "nan", "300.0"},
      {"HALVET_DEFAULT_TOKEN_BUDGET", "1__0", "800"},
      {"HALVET_EMBEDDING_BACKEND", "tfidf ", "auto"},
      {"HALVET_WIKI_FILE_CHANGE_THRESHOLD", "many", "25"},
      {"HALVET_WIKI_MAX_FILES_PER_PAGE", "it's", "40"},
  };
  for (const Refused& c : cases) {
    env_.set(c.variable, c.text);
    CaptureStderr();
    const Config loaded = load_config();
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(loaded, Config()) << c.variable;
    // Text that contains a single quote is shown in double quotes, and other text in single ones.
    const std::string quoted = c.text == "it's" ? "\"it's\"" : "'" + c.text + "'";
    // The expected text starts at the separator, so what the logger puts in front of it on the
    // line is left unchecked.
    const std::string line = " - halvet_mordane.config - WARNING - Ignoring invalid " +
                             std::string(c.variable) + "=" + quoted + "; keeping default " + c.shown + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // One line break in the whole log means one warning per refused value.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    env_.unset(c.variable);
  }
}

TEST_F(Overrides, WarningShowsTheFileValueAndLaterVariablesStillApply) {
  // The values differ from the defaults 10 and 5.0, which shows that a refused override falls back
  // to the file.
  write_file(repo_path(), "index:\n  max_file_size_mb: 33\n  syntax_retry_delay_s: 2\n");
  env_.set("HALVET_MAX_FILE_SIZE_MB", "big");
  env_.set("HALVET_SYNTAX_RETRY_DELAY_S", "later");
  env_.set("HALVET_DECISION_MODEL", "after");
  CaptureStderr();
  const Config loaded = load_config(repo_path());
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("Ignoring invalid HALVET_MAX_FILE_SIZE_MB='big'; keeping default 33\n"),
            std::string::npos);
  // The warning prints the number in the kind the file gave it: 2 and not 2.0.
  EXPECT_NE(log.find("Ignoring invalid HALVET_SYNTAX_RETRY_DELAY_S='later'; keeping default 2\n"),
            std::string::npos);
  // Warnings come in a fixed order, with the size limit before the retry delay.
  EXPECT_LT(log.find("HALVET_MAX_FILE_SIZE_MB"), log.find("HALVET_SYNTAX_RETRY_DELAY_S"));
  EXPECT_EQ(loaded.index.get("max_file_size_mb"), 33);
  EXPECT_EQ(loaded.decision.model(), "after");
}

TEST_F(Overrides, ApplyTwiceIsTheSame) {
  env_.set("HALVET_WIKI_ENABLED", "yes");
  env_.set("HALVET_DEFAULT_TOKEN_BUDGET", "999");
  Config config = load_config();
  const Config once = config;
  // load_config has already applied both variables, so this is the second pass over the same
  // configuration.
  apply_config_overrides(config);
  EXPECT_EQ(config, once);
  EXPECT_TRUE(config.wiki.enabled());
}

TEST_F(Overrides, ApplyToEitherFile) {
  // Seven differs from the 1 and the 2 stored in the files, so it can come from the variable
  // alone.
  env_.set("HALVET_DEBOUNCE_MS", "7");
  write_file(global_path(), "index:\n  debounce_ms: 1\n");
  write_file(repo_path(), "index:\n  debounce_ms: 2\n");
  EXPECT_EQ(load_global_config().index.debounce_ms(), 7);
  EXPECT_EQ(load_effective_config(repo_).index.debounce_ms(), 7);
}

}  // namespace
}  // namespace halvet_mordane::config::testing
