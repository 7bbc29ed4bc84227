// Which file is in force for a repository, over real files: a user-wide file that configures the chat
// model and the page set, and repository files that do or do not repeat those settings.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config_test_support.h"
#include "halvet_mordane/config/config.h"
#include "halvet_mordane/config/watch.h"

namespace halvet_mordane::config {
namespace {

using testing::write_file;

// The user's own settings: a model, a provider, the page set switched on and an endpoint. The endpoint
// is a user-only key: the repository file can never hide it, it is always read from the user file.
constexpr const char* kUserFile =
    "generation:\n"
    "  provider: copilot\n"
    "  model: user-model\n"
    "  base_url: https://llm.example/v1\n"
    "wiki:\n"
    "  enabled: true\n";

class ConfigLayers : public testing::ConfigTest {};

// A document that parses but cannot be built into a configuration.
constexpr const char* kBrokenRepositoryFile = "index: 5\n";

TEST_F(ConfigLayers, ARepositoryFileWithOneKeyNamesTheUserKeysItHides) {
  write_file(global_path(), kUserFile);
  write_file(repo_path(), "index:\n  max_file_size_mb: 2\n");

  const std::optional<ConfigShadow> shadow = config_shadow(repo_);
  ASSERT_TRUE(shadow.has_value());
  EXPECT_EQ(shadow->in_force, repo_path());
  EXPECT_EQ(shadow->shadowed, global_path());
  // The provider equals its default, so the repository loses nothing there; the model and the switch
  // differ from theirs; the endpoint still comes from the user file.
  EXPECT_EQ(shadow->hidden_keys, (std::vector<std::string>{"generation.model", "wiki.enabled"}));
  const Config in_force = load_effective_config(repo_, {.create_if_missing = false});
  EXPECT_NE(in_force.generation.model(), "user-model");
  EXPECT_EQ(in_force.generation.get("base_url"), "https://llm.example/v1");

  const std::string message = config_shadow_message(*shadow);
  for (const std::string& part : {repo_path().string(), global_path().string(),
                                  std::string("generation.model"), std::string("wiki.enabled")})
    EXPECT_NE(message.find(part), std::string::npos) << part;
  const nlohmann::ordered_json described = config_shadow_json(*shadow);
  EXPECT_EQ(described["file"], repo_path().string());
  EXPECT_EQ(described["shadows"], global_path().string());
  EXPECT_EQ(described["hidden_keys"], (nlohmann::ordered_json{"generation.model", "wiki.enabled"}));
  EXPECT_EQ(described["message"], message);
}

TEST_F(ConfigLayers, NothingIsSaidWhenTheRepositoryFileHidesNothing) {
  struct Case {
    const char* what;
    const char* user;  // nullptr: no user-wide file
    const char* repo;  // nullptr: no repository file
  };
  const Case cases[] = {
      {"no repository file", kUserFile, nullptr},
      {"no user-wide file", nullptr, "index:\n  max_file_size_mb: 2\n"},
      {"the repository file repeats the user's keys", kUserFile,
       "generation:\n  model: user-model\nwiki:\n  enabled: true\n"},
      {"the repository file sets the user's keys its own way", kUserFile,
       "generation:\n  model: repo-model\nwiki:\n  enabled: false\n"},
      {"the user file sets only defaults", "wiki:\n  enabled: false\n  max_pages: 30\n",
       "index:\n  max_file_size_mb: 2\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(global_path());
    std::filesystem::remove(repo_path());
    if (c.user) write_file(global_path(), c.user);
    if (c.repo) write_file(repo_path(), c.repo);
    EXPECT_FALSE(config_shadow(repo_).has_value()) << c.what;
  }
}

TEST_F(ConfigLayers, ASeededRepositoryFileHidesOnlyWhatTheUserAddedLater) {
  write_file(global_path(), kUserFile);
  // The first effective load seeds the repository file from the user's: nothing hidden yet.
  (void)load_effective_config(repo_);
  EXPECT_FALSE(config_shadow(repo_).has_value());
  write_file(global_path(), std::string(kUserFile) + "  max_pages: 12\n");
  const std::optional<ConfigShadow> shadow = config_shadow(repo_);
  ASSERT_TRUE(shadow.has_value());
  EXPECT_EQ(shadow->hidden_keys, std::vector<std::string>{"wiki.max_pages"});
}

TEST_F(ConfigLayers, AnEnvironmentOverrideIsNotHidden) {
  write_file(global_path(), kUserFile);
  write_file(repo_path(), "index:\n  max_file_size_mb: 2\n");
  env_.set("HALVET_LLM_MODEL", "user-model");
  const std::optional<ConfigShadow> shadow = config_shadow(repo_);
  ASSERT_TRUE(shadow.has_value());
  EXPECT_EQ(shadow->hidden_keys, std::vector<std::string>{"wiki.enabled"});
}

TEST_F(ConfigLayers, AnUnreadableRepositoryFileHidesEveryKeyTheUserSet) {
  write_file(global_path(), kUserFile);
  write_file(repo_path(), "index: [unclosed\n");
  const std::optional<ConfigShadow> shadow = config_shadow(repo_);
  ASSERT_TRUE(shadow.has_value());
  EXPECT_EQ(shadow->hidden_keys, (std::vector<std::string>{"generation.model", "wiki.enabled"}));
}

// A running worker or server follows its configuration through a watch: the files are parsed again
// when they changed, and a file that cannot be loaded leaves the last good reading in force.
TEST_F(ConfigLayers, AWatchedConfigurationFollowsItsFilesAndKeepsTheLastGoodOne) {
  ConfigWatch watch(repo_);
  const std::shared_ptr<const Config> first = watch.current();
  EXPECT_EQ(first->index.git_timeout_s(), Config().index.git_timeout_s());
  EXPECT_EQ(watch.current(), first);  // nothing changed: the same reading, not parsed again

  write_file(global_path(), "index:\n  git_timeout_s: 9\n");
  EXPECT_EQ(watch.current()->index.git_timeout_s(), 9.0);  // no repository file: the user's is in force

  // Two writes of one size in quick succession, as an editor saving twice: the second still counts.
  write_file(repo_path(), "index:\n  git_timeout_s: 7\n");
  EXPECT_EQ(watch.current()->index.git_timeout_s(), 7.0);
  write_file(repo_path(), "index:\n  git_timeout_s: 8\n");
  EXPECT_EQ(watch.current()->index.git_timeout_s(), 8.0);

  write_file(repo_path(), kBrokenRepositoryFile);
  EXPECT_EQ(watch.current()->index.git_timeout_s(), 8.0);
  write_file(repo_path(), "index:\n  git_timeout_s: 6\n");
  EXPECT_EQ(watch.current()->index.git_timeout_s(), 6.0);
}

}  // namespace
}  // namespace halvet_mordane::config
