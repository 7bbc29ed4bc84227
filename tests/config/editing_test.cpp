// Reading, setting, resetting and listing single keys in the file of their scope.

#include <gtest/gtest.h>

#include <functional>

#include "config_test_support.h"
#include "halvet_mordane/config/internal.h"
#include "support/checks.h"

namespace halvet_mordane::config::testing {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using Editing = ConfigTest;

// Exercises the calls that list, read, set and reset one key at a time, checking the returned JSON
// and the files on disk. A key's scope picks the file: per-repo keys go to the one under the
// repository, global keys to the user-wide one, and both lie below the fixture's temporary
// directory. A save writes out the full form, so comments and unknown keys disappear. Object keys
// are compared in document order, which works because json is the ordered variant here.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Called below with a lambda, it gives back the text of the ConfigKeyError that the lambda throws.
constexpr auto* refusal = &test_support::message_of<ConfigKeyError>;

TEST_F(Editing, ListSeedsTheRepositoryFileAndShowsEveryKey) {
  const json listing = list_config(repo_);
  EXPECT_EQ(read_file(repo_path()), std::string(DEFAULT_CONFIG_YAML));
  // Listing seeds the repository's file alone; the user-wide one stays absent although some listed
  // keys have global scope.
  EXPECT_FALSE(fs::exists(global_path()));
  ASSERT_EQ(keys_of(listing), std::vector<std::string>{"sections"});
  const json& sections = listing["sections"];
  EXPECT_EQ(keys_of(sections), std::vector<std::string>(kSectionNames.begin(), kSectionNames.end()));
  std::vector<std::size_t> counts;
  for (const auto& [name, keys] : sections.items()) {
    counts.push_back(keys.size());
    for (const auto& [key, entry] : keys.items()) {
      EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"value", "restart_target", "scope"}));
      EXPECT_EQ(entry["restart_target"], restart_target(name, key));
      EXPECT_EQ(entry["scope"], config_scope(name, key));
    }
  }
  // These add up to 82, the number of keys that a full save writes in
  // EverySaveRewritesTheWholeFile. A key added to a section changes both numbers.
  EXPECT_EQ(counts, (std::vector<std::size_t>{7, 3, 4, 6, 8, 9, 32, 13}));
  EXPECT_EQ(keys_of(sections["index"]).front(), "max_file_size_mb");
  // dump() tells 30 from 30.0, which compare equal as JSON numbers.
  EXPECT_EQ(sections["index"]["git_timeout_s"]["value"].dump(), "30");  // as the seeded template says
}

TEST_F(Editing, ListTakesGlobalKeysFromTheUserWideFile) {
  write_file(repo_path(), "service:\n  log_level: DEBUG\nwiki:\n  max_pages: 5\ndaemon:\n  max_workers: 2\n");
  write_file(global_path(), "service:\n  log_level: ERROR\nwiki:\n  max_pages: 9\n");
  env_.set("HALVET_DEFAULT_TOKEN_BUDGET", "1234");
  const json listing = list_config(repo_);
  const json& sections = listing["sections"];
  EXPECT_EQ(sections["service"]["log_level"]["value"], "ERROR");
  EXPECT_EQ(sections["service"]["log_level"]["scope"], "global");
  // max_workers is a global key, so the repository's 2 is passed over. The user-wide file does not
  // name it, which leaves the default 10.
  EXPECT_EQ(sections["daemon"]["max_workers"]["value"], 10);
  // A per-repo key works the other way round: the repository's 5 wins over the user-wide 9.
  EXPECT_EQ(sections["wiki"]["max_pages"]["value"], 5);
  // The listing shows effective values, so an environment override appears in it too.
  EXPECT_EQ(sections["context"]["default_token_budget"]["value"], 1234);
}

TEST_F(Editing, GetReadsTheGivenConfiguration) {
  Config config;
  config.wiki.set("retrieval_top_k", 31);
  EXPECT_EQ(get_config_value("wiki", "retrieval_top_k", config), 31);
  // Secret fields are refused on reading as well, before a value could be returned.
  EXPECT_EQ(refusal([&] { get_config_value("generation", "api_key", config); }),
            "Refusing to read secret field generation.api_key (env-only).");
  // rfind with position 0 can match at the start alone, so a result of 0 means the message begins
  // with this text. The rest of the message is left open.
  EXPECT_EQ(
      refusal([&] { get_config_value("wiki", "nope", config); }).rfind("Unknown config key: wiki.nope.", 0),
      0u);
  // Section names are case-sensitive: "Wiki" is unknown although "wiki" exists.
  EXPECT_EQ(
      refusal([&] { get_config_value("Wiki", "view", config); }).rfind("Unknown config section: 'Wiki'", 0),
      0u);
}

TEST_F(Editing, SetGlobalKeyCreatesTheUserWideFile) {
  const json result = set_config_value(repo_, "service", "log_level", "DEBUG");
  // Comparing the dump fixes the order of the fields as well as their values.
  EXPECT_EQ(result.dump(),
            R"({"section":"service","key":"log_level","old":"INFO","new":"DEBUG","restart_target":"daemon",)"
            R"("scope":"global"})");
  EXPECT_EQ(load_global_config().service.log_level(), "DEBUG");
  EXPECT_FALSE(fs::exists(repo_path()));
  // The saved text has to parse and convert back into a form with its eight sections.
  EXPECT_EQ(Config::from_dict(detail::parse_yaml(read_file(global_path()))).to_dict().size(), 8u);
}

TEST_F(Editing, SetPerRepoKeyWritesTheRepositoryFile) {
  // The value arrives as text, as from a command line, and is converted to the key's kind: "12" is
  // stored as the number 12.
  const json result = set_config_value(repo_, "wiki", "max_pages", "12");
  EXPECT_EQ(result.dump(),
            R"({"section":"wiki","key":"max_pages","old":30,"new":12,"restart_target":"worker",)"
            R"("scope":"per-repo"})");
  EXPECT_EQ(load_config(repo_path()).wiki.get("max_pages"), 12);
  EXPECT_FALSE(fs::exists(global_path()));

  // Scope belongs to the key and not to its section: this daemon key is per-repo, while
  // max_workers in the same section is global.
  const json daemon = set_config_value(repo_, "daemon", "idle_worker_timeout_s", 60);
  EXPECT_EQ(daemon["restart_target"], "none");
  EXPECT_EQ(daemon["scope"], "per-repo");
  EXPECT_EQ(load_config(repo_path()).daemon.idle_worker_timeout_s(), 60);
  EXPECT_FALSE(fs::exists(global_path()));
}

TEST_F(Editing, EverySaveRewritesTheWholeFile) {
  // The file holds a comment, an unknown key and an unknown section, none of which the form can
  // carry.
  write_file(repo_path(), "# keep me?\nwiki:\n  max_pages: 30\n  private: 1\nextra: {a: 1}\n");
  // The new value equals the old one, and the file is rewritten all the same.
  const json result = set_config_value(repo_, "wiki", "max_pages", 30);
  EXPECT_EQ(result["old"], result["new"]);
  const std::string text = read_file(repo_path());
  EXPECT_EQ(text.find("keep me"), std::string::npos);
  EXPECT_EQ(text.find("private"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  const json form = detail::parse_yaml(text);
  std::size_t keys = 0;
  for (const auto& [name, section] : form.items()) keys += section.size();
  EXPECT_EQ(keys, 82u);
}

TEST_F(Editing, RefusedSetsTouchNoFile) {
  // Each lambda has its own type, so std::function gives them a common one for the array. The
  // cases cover a value of the wrong kind, a secret, misspelt names and a lower-case log level.
  const std::function<void()> refused[] = {
      [&] { set_config_value(repo_, "wiki", "max_pages", "many"); },
      [&] { set_config_value(repo_, "generation", "api_key", "sk-123"); },
      [&] { set_config_value(repo_, "wiki", "max_pagez", 3); },
      [&] { set_config_value(repo_, "Wiki", "max_pages", 3); },
      [&] { set_config_value(repo_, "service", "log_level", "info"); },
      [&] { reset_config_value(repo_, "wiki", "max_pagez"); },
  };
  for (const auto& call : refused) EXPECT_THROW(call(), ConfigKeyError);
  EXPECT_FALSE(fs::exists(repo_ / "memory"));
  // The fixture sets the path of this directory without creating it, so its presence would reveal
  // a write.
  EXPECT_FALSE(fs::exists(xdg_));
}

TEST_F(Editing, ResetStoresTheRecordDefault) {
  set_config_value(repo_, "index", "languages", "go");
  const json result = reset_config_value(repo_, "index", "languages");
  // A single word given for a list key becomes a list of one item, here ["go"].
  EXPECT_EQ(result["old"], json::array({"go"}));
  EXPECT_EQ(result["new"], Config().index.get("languages"));
  EXPECT_EQ(result["restart_target"], "none");
  EXPECT_EQ(load_config(repo_path()).index.get("languages").size(), 11u);

  // A second reset finds the default already stored and reports the same value twice instead of
  // failing.
  const json again = reset_config_value(repo_, "index", "languages");
  EXPECT_EQ(again["old"], again["new"]);
}

TEST_F(Editing, ResetOfATemplateWholeNumberGivesTheFloatingDefault) {
  const json result = reset_config_value(repo_, "index", "git_timeout_s");
  // The old value comes from the template, which writes 30, and the new one from the record
  // default 30.0. Reset therefore changes the kind of the number and not its size.
  EXPECT_EQ(result["old"].dump(), "30");
  EXPECT_EQ(result["new"].dump(), "30.0");
  EXPECT_NE(read_file(repo_path()).find("  git_timeout_s: 30.0\n"), std::string::npos);
}

TEST_F(Editing, SecretResetComesBeforeEveryOtherTest) {
  // The section does not exist, yet the secret message comes back, so the key name is tested
  // before the section is looked up.
  EXPECT_EQ(refusal([&] { reset_config_value(repo_, "nowhere", "api_key"); }),
            "Refusing to reset secret field nowhere.api_key (env-only).");
  EXPECT_EQ(refusal([&] { reset_config_value(repo_, "generation", "client_secret"); }),
            "Refusing to reset secret field generation.client_secret (env-only).");
}

// A one-off HALVET_ variable must not become a permanent setting through an unrelated change.
TEST_F(Editing, OverridesInForceAreNotWrittenIntoTheFile) {
  write_file(repo_path(), "wiki:\n  enabled: false\n");
  env_.set("HALVET_WIKI_ENABLED", "yes");
  env_.set("HALVET_DECISION_MODEL", "temporary");
  set_config_value(repo_, "wiki", "max_pages", 3);
  // load_config applies overrides itself, so they have to be gone before the stored values can be
  // seen.
  env_.unset("HALVET_WIKI_ENABLED");
  env_.unset("HALVET_DECISION_MODEL");
  const Config stored = load_config(repo_path());
  EXPECT_FALSE(stored.wiki.enabled());
  EXPECT_EQ(stored.decision.model(), "typesafe/jev-1.13");
  EXPECT_EQ(stored.wiki.max_pages(), 3);

  // The change result still reports the value the key had for every reader.
  env_.set("HALVET_LOG_LEVEL", "warning");
  const json result = set_config_value(repo_, "service", "log_level", "ERROR");
  EXPECT_EQ(result["old"], "WARNING");
  env_.unset("HALVET_LOG_LEVEL");
  EXPECT_EQ(load_global_config().service.log_level(), "ERROR");
}

// Saving over a file that did not load would replace it with the defaults and one change.
TEST_F(Editing, FilesThatDidNotLoadAreNotOverwritten) {
  // The bracket is left open, so the text cannot be parsed at all.
  const std::string broken = "wiki:\n  max_pages: [12\n# all my settings\n";
  write_file(repo_path(), broken);
  // The failed load also logs a warning; capturing it keeps the test output quiet.
  CaptureStderr();
  const std::string message = refusal([&] { set_config_value(repo_, "wiki", "max_pages", 3); });
  GetCapturedStderr();
  EXPECT_TRUE(message.starts_with("Refusing to change wiki.max_pages: config file " + repo_path().string() +
                                  " could not be loaded ("))
      << message;
  EXPECT_TRUE(message.ends_with("); fix or remove it first.")) << message;
  EXPECT_EQ(read_file(repo_path()), broken);

  // log_level is a global key, so this repeats the check on the user-wide file, and with reset in
  // place of set.
  write_file(global_path(), broken);
  CaptureStderr();
  EXPECT_THROW(reset_config_value(repo_, "service", "log_level"), ConfigKeyError);
  GetCapturedStderr();
  EXPECT_EQ(read_file(global_path()), broken);
}

TEST_F(Editing, InvalidDocumentsPassTheLoadFailureThrough) {
  write_file(repo_path(), "wiki:\n  concurrency: many\n");
  // This document parses but holds a value of the wrong kind. The loader's ValueError comes
  // through unchanged and is not turned into a ConfigKeyError.
  EXPECT_THROW(set_config_value(repo_, "wiki", "max_pages", 3), utils::ValueError);
  EXPECT_EQ(read_file(repo_path()), "wiki:\n  concurrency: many\n");
}

TEST_F(Editing, UserOnlyKeysAreEditedInTheUserWideFile) {
  const json result = set_config_value(repo_, "generation", "base_url", "https://mine.example/v1");
  EXPECT_EQ(result["scope"], "global");
  EXPECT_EQ(result["restart_target"], "worker");
  // The three reads that follow take different routes to the same stored value: the user-wide file
  // alone, the effective configuration and the listing.
  EXPECT_EQ(load_global_config().generation.base_url(), "https://mine.example/v1");
  EXPECT_EQ(load_effective_config(repo_).generation.base_url(), "https://mine.example/v1");
  EXPECT_EQ(list_config(repo_)["sections"]["generation"]["base_url"]["value"], "https://mine.example/v1");
}

TEST_F(Editing, ChangesAreVisibleToTheNextCall) {
  set_config_value(repo_, "wiki", "view", "concise");
  EXPECT_EQ(list_config(repo_)["sections"]["wiki"]["view"]["value"], "concise");
  EXPECT_EQ(get_config_value("wiki", "view", load_effective_config(repo_)), "concise");
  // Masking with perms::all leaves the permission bits. 0600 is the mode that an atomic save gives
  // the file.
  EXPECT_EQ(fs::status(repo_path()).permissions() & fs::perms::all, fs::perms(0600));
}

}  // namespace
}  // namespace halvet_mordane::config::testing
