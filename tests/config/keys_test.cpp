// Key rules: secret names, restart classes, scopes, closed value sets and coercion.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

#include "halvet_mordane/config/internal.h"
#include "support/checks.h"

namespace halvet_mordane::config {
namespace {

using json = nlohmann::ordered_json;

// Checks the rules that hang on a section and key name alone, by calling the lookup and coercion
// functions directly, with no configuration file or record involved. Refusals are compared as
// text: refusal takes a callable and gives back a message for the ConfigKeyError that it throws.
// The early tests fix names, restart classes and scopes; the later ones pass values through
// coerce_value. The last tests reach the conversions in detail, whose plain ValueError becomes the
// nested cause of the ConfigKeyError that coerce_value throws.
constexpr auto* refusal = &test_support::message_of<ConfigKeyError>;

TEST(Keys, SecretNames) {
  // Letter case, the separator and the position in the name make no difference: "client-secret"
  // and "my_password_hint" both count.
  for (const char* name : {"API_KEY", "openai_api_key", "client-secret", "Bearer", "my_password_hint",
                           "apikey", "x_private_key", "Credentials", "auth_token", "passwd"}) {
    EXPECT_TRUE(is_secret_field(name)) << name;
  }
  // The word token alone does not make a name secret. "auth_token" above is refused, while
  // "answer_token_budget" stays an ordinary setting, so a plain search for "token" would break
  // this loop.
  for (const char* name : {"max_tokens_per_run", "token_budget", "model", "", "answer_token_budget"}) {
    EXPECT_FALSE(is_secret_field(name)) << name;
  }
}

TEST(Keys, RestartClasses) {
  // The class belongs to the key, not to its section: the daemon rows alone give "none", "daemon"
  // and "worker".
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"index", "languages", "none"},
      {"index", "max_file_size_mb", "worker"},
      {"service", "log_level", "daemon"},
      {"daemon", "startup_mode", "none"},
      {"daemon", "max_workers", "daemon"},
      {"branches", "max_count", "none"},
      {"wiki", "view", "worker"},
      {"daemon", "embedding_backend", "worker"},
      {"context", "chars_per_token", "none"},
      {"context", "answer_budget", "none"},
      {"decision", "send_source", "worker"},
  };
  for (const auto& [section, key, expected] : cases) {
    EXPECT_EQ(restart_target(section, key), expected) << section << "." << key;
  }
}

TEST(Keys, ScopesFollowRestartClassAndTheUserOnlyKeys) {
  // Being in the daemon section does not make a key global. This one is per-repo, while
  // cleanup_interval_s of the same section is global.
  EXPECT_EQ(config_scope("daemon", "idle_worker_timeout_s"), "per-repo");
  EXPECT_EQ(config_scope("daemon", "embedding_backend"), "per-repo");
  EXPECT_EQ(config_scope("daemon", "cleanup_interval_s"), "global");
  EXPECT_EQ(config_scope("service", "log_queue_size"), "global");
  EXPECT_EQ(config_scope("generation", "base_url"), "global");
  EXPECT_EQ(config_scope("generation", "model"), "per-repo");
  // send_source has the restart class "worker" in the table above, yet its scope is global, so the
  // restart class alone does not settle the scope.
  EXPECT_EQ(config_scope("decision", "send_source"), "global");

  std::size_t daemon_class = 0;
  std::size_t global = 0;
  for (std::string_view section : kSectionNames) {
    for (const FieldSpec& field : section_fields(section)) {
      // The two tallies are independent: a key of the daemon class that is also global raises
      // both.
      if (restart_target(section, field.name) == "daemon") ++daemon_class;
      if (config_scope(section, field.name) == "global") ++global;
    }
  }
  EXPECT_EQ(daemon_class, 10u);
  // The sum holds only while no user-only key has the daemon class. Such a key would be counted
  // once in the loop but twice in this sum. A new key of the daemon class changes the 10 here and
  // in the line above.
  EXPECT_EQ(global, 10u + kUserOnlyKeys.size());
}

TEST(Keys, BadSectionAndBadKey) {
  // Section names are case-sensitive, and the message lists the valid ones alphabetically, not in
  // the order of the dictionary form.
  EXPECT_EQ(
      refusal([] { restart_target("Wiki", "view"); }),
      "Unknown config section: 'Wiki'. Must be one of: branches, context, daemon, decision, generation, "
      "index, service, wiki");
  EXPECT_EQ(
      refusal([] { coerce_value("branches", "nope", 1); }),
      "Unknown config key: branches.nope. Valid keys for branches: disk_quota_gb, max_age_days, max_count");
  // The restart class does not apply the secret test; coercion does, before anything else.
  EXPECT_EQ(refusal([] {
              // rfind with position 0 can match only at the start, so a result of 0 means "begins
              // with". The list of valid keys that follows is left open.
              restart_target("generation", "api_key");
            }).rfind("Unknown config key: generation.api_key", 0),
            0u);
  const std::string secret =
      "Refusing to set secret field generation.api_key. API keys are environment-only (HALVET_LLM_API_KEY, "
      "HALVET_LLM_EMBEDDING_API_KEY) and are never written to config.";
  // The refusal names the key but does not repeat the value given, here "x".
  EXPECT_EQ(refusal([] { coerce_value("generation", "api_key", "x"); }), secret);
  // The section does not exist either, yet the secret refusal wins over the unknown section error.
  // That is what shows the secret test comes first.
  EXPECT_EQ(
      refusal([] { coerce_value("nowhere", "api_key", "x"); }),
      "Refusing to set secret field nowhere.api_key. API keys are environment-only (HALVET_LLM_API_KEY, "
      "HALVET_LLM_EMBEDDING_API_KEY) and are never written to config.");
  EXPECT_EQ(refusal([] { config_scope("nowhere", "x"); }).rfind("Unknown config section: 'nowhere'", 0), 0u);
}

// One conversion: the value handed in and the JSON value expected back, whose number kind counts
// too.
struct Coerced {
  const char* section;
  const char* key;
  json given;
  json expected;
};

TEST(Keys, CoercionConvertsToTheFieldKind) {
  // Strings are trimmed and list text is split at commas with empty parts dropped, so "go,
  // sql,,markdown " gives three entries. Entries of a real array become strings but keep their
  // spaces, as " a " shows. Fractions are cut toward zero: 12.9 gives 12 and -12.9 gives -12.
  const Coerced cases[] = {
      {"wiki", "enabled", "  YES ", true},
      {"wiki", "enabled", "On", true},
      {"wiki", "enabled", "0", false},
      {"wiki", "enabled", "off", false},
      {"wiki", "enabled", 2, true},
      {"wiki", "enabled", -0.5, true},
      {"wiki", "enabled", 0, false},
      {"wiki", "enabled", 0.0, false},
      {"index", "languages", "go, sql,,markdown ", {"go", "sql", "markdown"}},
      {"index", "languages", "", json::array()},
      {"index", "languages", "  ", json::array()},
      {"index", "languages", {"a", 1}, {"a", "1"}},
      {"index", "languages", {" a "}, {" a "}},
      {"wiki", "max_pages", "12", 12},
      {"wiki", "max_pages", " 12 ", 12},
      {"wiki", "max_pages", 12.9, 12},
      {"wiki", "max_pages", -12.9, -12},
      {"wiki", "enrich_threshold", "0.75", 0.75},
      {"wiki", "enrich_threshold", 1, 1.0},
      {"wiki", "enrich_threshold", true, 1.0},
      {"generation", "model", 5, "5"},
      {"generation", "model", 0.5, "0.5"},
      {"wiki", "view", "concise", "concise"},
      {"service", "log_level", "INFO", "INFO"},
  };
  for (const Coerced& c : cases) {
    const json got = coerce_value(c.section, c.key, c.given);
    EXPECT_EQ(got, c.expected) << c.section << "." << c.key << " given " << c.given.dump();
    // JSON equality treats 1 and 1.0 as equal, so only this check notices an enrich_threshold that
    // stayed an integer.
    EXPECT_EQ(got.type(), c.expected.type()) << c.section << "." << c.key << " given " << c.given.dump();
  }
}

TEST(Keys, CoercionRefusals) {
  // Text is judged more strictly than numbers: "2" is no boolean though the number 2 is true, and
  // "12.5" is no int though 12.9 is cut to 12. A boolean is refused for an int but accepted for a
  // float. Closed sets have their own wording and compare after conversion to text, so 3 is
  // reported as '3'.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { coerce_value("wiki", "enabled", "maybe"); },
       "Cannot set wiki.enabled='maybe': expected bool (cannot interpret 'maybe' as a boolean)"},
      {[] { coerce_value("wiki", "enabled", "2"); },
       "Cannot set wiki.enabled='2': expected bool (cannot interpret '2' as a boolean)"},
      {[] { coerce_value("wiki", "enabled", nullptr); },
       "Cannot set wiki.enabled=None: expected bool (cannot interpret None as a boolean)"},
      {[] { coerce_value("index", "languages", 5); },
       "Cannot set index.languages=5: expected list (cannot interpret 5 as a list)"},
      {[] { coerce_value("wiki", "max_pages", "12.5"); },
       "Cannot set wiki.max_pages='12.5': expected int (invalid literal for int() with base 10: '12.5')"},
      {[] { coerce_value("wiki", "max_pages", "twelve"); },
       "Cannot set wiki.max_pages='twelve': expected int (invalid literal for int() with base 10: 'twelve')"},
      {[] { coerce_value("wiki", "max_pages", true); },
       "Cannot set wiki.max_pages=True: expected int (expected an integer, got a boolean)"},
      {[] { coerce_value("wiki", "enrich_threshold", "inf"); },
       "Cannot set wiki.enrich_threshold='inf': expected float (expected a finite number, got 'inf')"},
      {[] { coerce_value("service", "log_level", "info"); },
       "Invalid value for service.log_level: 'info'. Must be one of: CRITICAL, DEBUG, ERROR, INFO, WARNING"},
      {[] { coerce_value("daemon", "startup_mode", "IDE"); },
       "Invalid value for daemon.startup_mode: 'IDE'. Must be one of: ide, manual, on-demand, system"},
      {[] { coerce_value("wiki", "view", 3); },
       "Invalid value for wiki.view: '3'. Must be one of: comprehensive, concise"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(refusal(call), message);
  // The wording for "abc" is left open; the check only rules out a result that begins with "<no".
  EXPECT_FALSE(refusal([] { coerce_value("wiki", "enrich_threshold", "abc"); }).starts_with("<no"));
}

TEST(Keys, CannotSetKeepsTheConversionFailureAsItsCause) {
  try {
    coerce_value("wiki", "max_pages", "twelve");
    FAIL() << "expected a refusal";
  } catch (const ConfigKeyError& error) {
    try {
      // Returns quietly when the error carries no nested exception, and the FAIL below then
      // reports the missing cause.
      std::rethrow_if_nested(error);
      FAIL() << "expected a nested cause";
    } catch (const utils::ValueError& cause) {
      // The cause holds the bare conversion text; the key and the "Cannot set" prefix belong to
      // the outer error.
      EXPECT_STREQ(cause.what(), "invalid literal for int() with base 10: 'twelve'");
    }
  }
}

TEST(Keys, OwnConversionsFailWithThePlainValueError) {
  EXPECT_EQ(detail::coerce_list("a,b"), json({"a", "b"}));
  EXPECT_TRUE(detail::coerce_bool(" TRUE"));
  try {
    detail::coerce_bool("maybe");
    FAIL();
  } catch (const ConfigKeyError&) {
    // Handlers are tried in order, so this one has to stand before the ValueError handler to catch
    // a ConfigKeyError even if that type derives from ValueError.
    FAIL() << "must not be a ConfigKeyError";
  } catch (const utils::ValueError& error) {
    EXPECT_STREQ(error.what(), "cannot interpret 'maybe' as a boolean");
  }
  EXPECT_THROW(detail::coerce_list(json::object()), utils::ValueError);
}

TEST(Keys, ClosedSets) {
  EXPECT_EQ(detail::enum_values("wiki", "planning"),
            (std::vector<std::string_view>{"auto", "llm", "structural"}));
  // An open field gives an empty optional, not an empty list. An unknown section does the same
  // here, where restart_target throws.
  EXPECT_FALSE(detail::enum_values("wiki", "max_pages").has_value());
  EXPECT_FALSE(detail::enum_values("nowhere", "x").has_value());
  // A new field with a closed set must raise this count.
  EXPECT_EQ(detail::enum_fields().size(), 5u);
}

}  // namespace
}  // namespace halvet_mordane::config
