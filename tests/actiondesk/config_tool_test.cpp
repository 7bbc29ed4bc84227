// The configuration tool over real files: a temporary repository root and a temporary user
// configuration home, with no HALVET_ override in the environment.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config_test_support.h"
#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/config/config.h"

namespace halvet_mordane::actiondesk {
namespace {

namespace fs = std::filesystem;
using config::testing::read_file;
using config::testing::write_file;

// Returns the keys in the order the object yields them, so comparing with a vector checks order as
// well as membership. The expected lists in this suite are not alphabetical (value,
// restart_target, scope), so those checks hold only while Json keeps insertion order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Tests compare a whole answer with this object, which also proves that a refusal carries no key
// besides "error".
Json error(const std::string& text) {
  return Json{{"error", text}};
}

// A file's text, or a mark that it does not exist, so that "nothing was written" compares both.
std::string contents(const fs::path& path) {
  // The existence check has to come first, so that a missing file gives the mark instead of a
  // read. A file created empty gives "" and therefore still differs from a missing one.
  return fs::exists(path) ? read_file(path) : "<absent>";
}

// The base fixture supplies repo_, repo_path() and global_path(). A test prepares those two files,
// calls handle_config with arguments from args(), then checks the answer and what the files hold
// afterwards. Tests that need a call without a repository build ConfigToolArgs themselves, since
// args() fills in the root every time.
class ConfigTool : public config::testing::ConfigTest {
 protected:
  // An omitted section or key stays nullopt, which differs from an empty string. An omitted value
  // becomes JSON null held by a non-null pointer, so "no value" reaches the tool as a null Json.
  ConfigToolArgs args(OptionalText section = std::nullopt, OptionalText key = std::nullopt,
                      Json value = nullptr) const {
    ConfigToolArgs given;
    given.repo_root = repo_;
    given.section = std::move(section);
    given.key = std::move(key);
    given.value = std::make_shared<const Json>(std::move(value));
    return given;
  }

  // Both files as they are now.
  std::pair<std::string, std::string> files() const {
    // The pair serves as a snapshot: a test takes one before its calls and one after, and equality
    // covers changed text as well as a file that appeared or vanished.
    return {contents(global_path()), contents(repo_path())};
  }
};

// A list on a root without a configuration file writes the default text there as a side effect.
// The global file stays absent although several listed keys have global scope, so their values can
// be shown without it existing.
TEST_F(ConfigTool, ListSeedsTheRepositoryFileAndShowsWhereEachKeyLives) {
  const Json listing = handle_config("list", args());
  EXPECT_EQ(read_file(repo_path()), std::string(config::DEFAULT_CONFIG_YAML));
  EXPECT_FALSE(fs::exists(global_path()));
  ASSERT_EQ(keys_of(listing), std::vector<std::string>{"sections"});
  const Json& sections = listing["sections"];
  EXPECT_EQ(keys_of(sections),
            std::vector<std::string>(config::kSectionNames.begin(), config::kSectionNames.end()));
  // The loop goes over whatever sections and keys the tool returns, so a field added later is
  // covered without a change here. An entry with an extra key, or with its three keys in another
  // order, fails as well.
  for (const auto& [section, keys] : sections.items()) {
    for (const auto& [key, entry] : keys.items()) {
      EXPECT_FALSE(config::is_secret_field(key)) << section << "." << key;
      EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"value", "restart_target", "scope"}));
    }
  }
  struct Expected {
    std::string section, key, restart_target, scope;
  };
  // The daemon rows show that restart target and scope belong to the key and not to its section:
  // max_workers is daemon and global, embedding_backend is worker and per-repo, and startup_mode
  // needs no restart at all.
  const std::vector<Expected> expected = {
      {"service", "log_level", "daemon", "global"},
      {"daemon", "max_workers", "daemon", "global"},
      {"daemon", "cleanup_interval_s", "daemon", "global"},
      {"daemon", "embedding_backend", "worker", "per-repo"},
      {"daemon", "startup_mode", "none", "per-repo"},
      {"index", "git_timeout_s", "none", "per-repo"},
      {"wiki", "retrieval_top_k", "worker", "per-repo"},
      {"generation", "base_url", "worker", "global"},
      {"decision", "send_source", "worker", "global"},
  };
  for (const Expected& row : expected) {
    // The sections are const, and operator[] on a const Json requires the key to exist, so each
    // row has to name a real field.
    const Json& entry = sections[row.section][row.key];
    EXPECT_EQ(entry["restart_target"], row.restart_target) << row.section << "." << row.key;
    EXPECT_EQ(entry["scope"], row.scope) << row.section << "." << row.key;
  }
  EXPECT_EQ(sections["wiki"]["retrieval_top_k"]["value"], 30);
}

// Both files set the same three keys to different values, so each result tells which file it was
// read from. For max_workers the repository says 2 and the global file 3, and 3 must win; for
// max_pages they say 5 and 9, and the repository's 5 must win.
TEST_F(ConfigTool, ListTakesEachValueFromTheFileOfItsScope) {
  write_file(repo_path(), "service:\n  log_level: DEBUG\ndaemon:\n  max_workers: 2\nwiki:\n  max_pages: 5\n");
  write_file(global_path(),
             "service:\n  log_level: ERROR\ndaemon:\n  max_workers: 3\nwiki:\n  max_pages: 9\n");
  // The sections are copied out, because the answer is a temporary that ends with this statement
  // and a reference into it would dangle.
  const Json sections = handle_config("list", args())["sections"];
  EXPECT_EQ(sections["service"]["log_level"]["value"], "ERROR");
  EXPECT_EQ(sections["daemon"]["max_workers"]["value"], 3);
  EXPECT_EQ(sections["wiki"]["max_pages"]["value"], 5);
}

// A get seeds a missing repository file just as a list does, which the comparison with the default
// text checks. The whole answer is compared, so an additional or missing key fails too.
TEST_F(ConfigTool, GetAnswersValueRestartClassAndScope) {
  EXPECT_EQ(handle_config("get", args("wiki", "retrieval_top_k")), (Json{{"section", "wiki"},
                                                                         {"key", "retrieval_top_k"},
                                                                         {"value", 30},
                                                                         {"restart_target", "worker"},
                                                                         {"scope", "per-repo"}}));
  EXPECT_EQ(read_file(repo_path()), std::string(config::DEFAULT_CONFIG_YAML));

  // The global file appears between two calls, and the next get must already see it: max_workers
  // gives 3, while the seeded repository file holds another value for that key.
  write_file(global_path(), "daemon:\n  max_workers: 3\ndecision:\n  send_source: true\n");
  EXPECT_EQ(handle_config("get", args("daemon", "max_workers")), (Json{{"section", "daemon"},
                                                                       {"key", "max_workers"},
                                                                       {"value", 3},
                                                                       {"restart_target", "daemon"},
                                                                       {"scope", "global"}}));
  // The keys an agent may not change stay readable.
  EXPECT_EQ(handle_config("get", args("decision", "send_source"))["value"], true);
}

// A get that passed the argument checks would seed the repository file, so the two absence checks
// after the loop cover every case at once. They depend on no earlier call having created either
// file.
TEST_F(ConfigTool, ArgumentErrorsComeBeforeAnyFileIsTouched) {
  struct Case {
    std::string action;
    OptionalText section, key;
    Json value;
    std::string error;
  };
  const std::string no_key = "section and key are required for action=";
  // A missing and an empty section or key are refused alike. Action names are compared exactly, so
  // "LIST" is unknown, and an empty action leaves nothing between the colon and the full stop of
  // its message.
  const std::vector<Case> cases = {
      {"get", "wiki", std::nullopt, nullptr, no_key + "'get'"},
      {"get", "wiki", "", nullptr, no_key + "'get'"},
      {"get", std::nullopt, "max_pages", nullptr, no_key + "'get'"},
      {"set", "", "max_pages", 3, no_key + "'set'"},
      {"set", "wiki", std::nullopt, 3, no_key + "'set'"},
      {"reset", "wiki", "", nullptr, no_key + "'reset'"},
      {"reset", std::nullopt, std::nullopt, nullptr, no_key + "'reset'"},
      // The value is checked before the key is looked up.
      {"set", "nope", "max_pages", nullptr, "value is required for action='set'"},
      {"set", "wiki", "max_pages", nullptr, "value is required for action='set'"},
      {"LIST", std::nullopt, std::nullopt, nullptr,
       "Unknown action: LIST. Must be one of: list, get, set, reset"},
      {"", "wiki", "max_pages", 3, "Unknown action: . Must be one of: list, get, set, reset"},
      {"delete", "wiki", "max_pages", nullptr,
       "Unknown action: delete. Must be one of: list, get, set, reset"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handle_config(c.action, args(c.section, c.key, c.value)), error(c.error)) << c.action;
  }
  EXPECT_FALSE(fs::exists(repo_path()));
  EXPECT_FALSE(fs::exists(global_path()));
}

TEST_F(ConfigTool, RefusedKeysAndValuesAreErrorObjectsAndWriteNothing) {
  write_file(repo_path(), "wiki:\n  max_pages: 5\n");
  write_file(global_path(), "daemon:\n  max_workers: 3\n");
  // The snapshot is taken after both files are written and before the first call. One comparison
  // after all the cases then shows that none of them wrote anything.
  const auto before = files();
  struct Case {
    std::string action, section, key;
    Json value;
    std::string error;
  };
  // The rows fix the order of the checks for set: the secret name first, then the section and key,
  // then the type and the permitted choices. That is why nope.password is refused as a secret
  // although its section does not exist. A boolean is not taken as an integer: true for max_pages
  // gives the text "max_pages=True: expected int".
  const std::vector<Case> cases = {
      {"get", "nope", "x", nullptr,
       "Unknown config section: 'nope'. Must be one of: branches, context, daemon, decision, generation, "
       "index, service, wiki"},
      {"set", "context", "nope", 1,
       "Unknown config key: context.nope. Valid keys for context: answer_budget, chars_per_token, "
       "default_token_budget, max_token_budget"},
      {"reset", "context", "nope", nullptr,
       "Unknown config key: context.nope. Valid keys for context: answer_budget, chars_per_token, "
       "default_token_budget, max_token_budget"},
      // A secret-looking name is refused before it is looked up, even where no such field exists.
      {"set", "generation", "api_key", "sk-123",
       "Refusing to set secret field generation.api_key. API keys are environment-only (HALVET_LLM_API_KEY, "
       "HALVET_LLM_EMBEDDING_API_KEY) and are never written to config."},
      {"set", "nope", "password", "x",
       "Refusing to set secret field nope.password. API keys are environment-only (HALVET_LLM_API_KEY, "
       "HALVET_LLM_EMBEDDING_API_KEY) and are never written to config."},
      {"reset", "generation", "api_key", nullptr,
       "Refusing to reset secret field generation.api_key (env-only)."},
      // Reading looks the key up first.
      {"get", "context", "auth_token", nullptr,
       "Unknown config key: context.auth_token. Valid keys for context: answer_budget, chars_per_token, "
       "default_token_budget, max_token_budget"},
      {"set", "wiki", "max_pages", true,
       "Cannot set wiki.max_pages=True: expected int (expected an integer, got a boolean)"},
      {"set", "wiki", "view", "wide",
       "Invalid value for wiki.view: 'wide'. Must be one of: comprehensive, concise"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handle_config(c.action, args(c.section, c.key, c.value)), error(c.error))
        << c.action << " " << c.section << "." << c.key;
  }
  // This case stands outside the table because only the start of its message is fixed here.
  // Searching with rfind from position 0 can match at index 0 alone, so a result of 0 means the
  // text starts with the given prefix.
  const Json uncoercible = handle_config("set", args("wiki", "max_pages", "many"));
  EXPECT_EQ(
      uncoercible["error"].get<std::string>().rfind("Cannot set wiki.max_pages='many': expected int (", 0),
      0u)
      << uncoercible;
  EXPECT_EQ(files(), before);
}

TEST_F(ConfigTool, SetStoresTheCoercedValueInTheFileOfItsScope) {
  // The text "12" must come back as the number 12. The old value is 30 because no file exists yet
  // and the default applies. Loading the file afterwards shows that the number was really stored
  // and not just reported.
  const Json per_repo = handle_config("set", args("wiki", "max_pages", "12"));
  EXPECT_EQ(per_repo, (Json{{"section", "wiki"},
                            {"key", "max_pages"},
                            {"old", 30},
                            {"new", 12},
                            {"restart_target", "worker"},
                            {"scope", "per-repo"}}));
  EXPECT_EQ(config::load_config(repo_path()).wiki.max_pages(), 12);
  EXPECT_FALSE(fs::exists(global_path()));

  const Json global = handle_config("set", args("daemon", "max_workers", 4));
  EXPECT_EQ(global["new"], 4);
  EXPECT_EQ(global["scope"], "global");
  EXPECT_EQ(global["restart_target"], "daemon");
  EXPECT_EQ(config::load_config(global_path()).daemon.max_workers(), 4);
  // The repository file has a max_workers of its own, and it must keep its 10 after 4 went to the
  // global file. A set that wrote to both files would fail here.
  EXPECT_EQ(config::load_config(repo_path()).daemon.max_workers(), 10);

  // False and zero are values, not missing ones.
  EXPECT_EQ(handle_config("set", args("wiki", "enabled", false))["new"], false);
  EXPECT_EQ(handle_config("set", args("index", "debounce_ms", 0))["new"], 0);
  EXPECT_EQ(config::load_config(repo_path()).index.debounce_ms(), 0);
}

// Setting 5 first makes the old and new values of the first reset differ, 5 against 30. The second
// reset finds 30 already in place and answers with equal values instead of an error.
TEST_F(ConfigTool, ResetStoresTheDefaultAndASecondResetChangesNothing) {
  handle_config("set", args("wiki", "retrieval_top_k", 5));
  const Json first = handle_config("reset", args("wiki", "retrieval_top_k"));
  EXPECT_EQ(keys_of(first),
            (std::vector<std::string>{"section", "key", "old", "new", "restart_target", "scope"}));
  EXPECT_EQ(first["old"], 5);
  EXPECT_EQ(first["new"], 30);
  EXPECT_EQ(config::load_config(repo_path()).wiki.retrieval_top_k(), 30);
  const Json second = handle_config("reset", args("wiki", "retrieval_top_k"));
  EXPECT_EQ(second["old"], second["new"]);
}

// An agent, or text that reached its context, must not point the user's API keys or source code at
// another host, or raise what the user pays for decision calls.
TEST_F(ConfigTool, UserOnlyKeysCanBeReadButNeverChanged) {
  write_file(global_path(), "decision:\n  max_calls_per_run: 7\n");
  write_file(repo_path(), "wiki:\n  max_pages: 5\n");
  // Both files have to exist before this snapshot. A get can seed a missing repository file, and
  // the reads in the loop would then make the last comparison fail.
  const auto before = files();
  for (const auto& [section, key] : config::kUserOnlyKeys) {
    const std::string dotted = std::string(section) + "." + std::string(key);
    // The default's JSON type picks a value the key could accept, for example 1000000 for
    // decision.max_calls_per_run. A refusal then comes from the key itself and not from a value of
    // the wrong type.
    const Json type = config::field_default(section, key);
    const Json value = type.is_boolean()  ? Json(true)
                       : type.is_number() ? Json(1000000)
                                          : Json("https://elsewhere.example/v1");
    for (const std::string verb : {"set", "reset"}) {
      const Json refused = handle_config(verb, args(std::string(section), std::string(key), value));
      // The assertion stops the test before the lookup below, since "error" must exist in a const
      // Json before operator[] may be used on it.
      ASSERT_EQ(keys_of(refused), std::vector<std::string>{"error"}) << dotted << ": " << refused;
      const std::string text = refused["error"];
      // For set on decision.max_calls_per_run the text must start with "Refusing to set
      // decision.max_calls_per_run:". It must also contain the path of the global file, so the
      // reader learns where the key can be changed by hand.
      EXPECT_EQ(text.rfind("Refusing to " + verb + " " + dotted + ":", 0), 0u) << text;
      EXPECT_NE(text.find(global_path().string()), std::string::npos) << text;
    }
    const Json read = handle_config("get", args(std::string(section), std::string(key)));
    EXPECT_EQ(read["scope"], "global") << dotted;
    EXPECT_FALSE(read.contains("error")) << read;
  }
  EXPECT_EQ(handle_config("get", args("decision", "max_calls_per_run"))["value"], 7);
  EXPECT_EQ(files(), before);
}

TEST_F(ConfigTool, WithoutARepositoryOnlyTheUserWideFileIsReachable) {
  ConfigToolArgs no_root;
  // Tells an internal failure from an answer meant for the agent. std::invalid_argument derives
  // from std::logic_error and not from std::runtime_error, so the two handlers do not overlap. A
  // call that returns normally, even with an error object, counts as false.
  const auto raises_internal = [](const ConfigToolArgs& given, const std::string& action) {
    try {
      handle_config(action, given);
    } catch (const std::invalid_argument&) {
      return false;  // would be shown to the agent as its own mistake
    } catch (const std::runtime_error&) {
      return true;
    }
    return false;
  };
  EXPECT_TRUE(raises_internal(no_root, "list"));
  ConfigToolArgs per_repo = no_root;
  per_repo.section = "wiki";
  per_repo.key = "max_pages";
  // The value is there for the set call, which would otherwise stop at the check for a missing
  // value before it needs the repository.
  per_repo.value = std::make_shared<const Json>(3);
  for (const std::string action : {"get", "set", "reset"})
    EXPECT_TRUE(raises_internal(per_repo, action)) << action;

  ConfigToolArgs global = no_root;
  global.section = "daemon";
  global.key = "max_workers";
  global.value = std::make_shared<const Json>(6);
  EXPECT_EQ(handle_config("set", global)["new"], 6);
  EXPECT_EQ(handle_config("get", global)["value"], 6);
  EXPECT_EQ(config::load_config(global_path()).daemon.max_workers(), 6);

  // The refusals for a secret key and for an unknown section come back as ordinary error objects
  // even without a root. Both are therefore decided before the tool needs the repository, unlike
  // the valid per-repo key above, which raises.
  ConfigToolArgs secret = no_root;
  secret.section = "generation";
  secret.key = "api_key";
  EXPECT_EQ(handle_config("reset", secret),
            error("Refusing to reset secret field generation.api_key (env-only)."));
  ConfigToolArgs unknown = no_root;
  unknown.section = "nope";
  unknown.key = "x";
  unknown.value = std::make_shared<const Json>(1);
  EXPECT_EQ(
      handle_config("set", unknown)["error"].get<std::string>().rfind("Unknown config section: 'nope'", 0),
      0u);
  EXPECT_FALSE(fs::exists(repo_path()));
}

// The bracket is left open, so the text does not parse as YAML. Writing the new value from
// defaults would lose what the user had typed, so set must answer with an error and leave the text
// exactly as it was.
TEST_F(ConfigTool, AFileThatDidNotLoadIsNeverOverwritten) {
  write_file(repo_path(), "wiki: [unclosed\n");
  const Json refused = handle_config("set", args("wiki", "max_pages", 3));
  ASSERT_TRUE(refused.contains("error")) << refused;
  EXPECT_EQ(refused["error"].get<std::string>().rfind("Refusing to change wiki.max_pages: config file ", 0),
            0u)
      << refused;
  EXPECT_EQ(read_file(repo_path()), "wiki: [unclosed\n");
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
