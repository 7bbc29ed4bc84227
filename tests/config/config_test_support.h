#pragma once

// Shared by the configuration tests: a real temporary directory, an environment that a test can
// change freely and that is restored afterwards, and small file helpers.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "halvet_mordane/config/config.h"
#include "support/temp_repo.h"

namespace halvet_mordane::config::testing {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

inline const char* const OVERRIDE_VARIABLES[] = {
    "HALVET_LOG_LEVEL",
    "HALVET_MAX_FILE_SIZE_MB",
    "HALVET_DEBOUNCE_MS",
    "HALVET_SYNTAX_RETRY_DELAY_S",
    "HALVET_DELTA_CHECK_INTERVAL_S",
    "HALVET_DEFAULT_TOKEN_BUDGET",
    "HALVET_EMBEDDING_BACKEND",
    "HALVET_LLM_BASE_URL",
    "HALVET_LLM_MODEL",
    "HALVET_LLM_PROVIDER",
    "HALVET_LLM_EMBEDDING_MODEL",
    "HALVET_WIKI_ENABLED",
    "HALVET_WIKI_FILE_CHANGE_THRESHOLD",
    "HALVET_WIKI_STEERING",
    "HALVET_PAGECHECK_LLM",
    "HALVET_WIKI_MAX_FILES_PER_PAGE",
    "HALVET_DECISION_ENABLED",
    "HALVET_DECISION_BASE_URL",
    "HALVET_DECISION_MODEL",
    "HALVET_DECISION_SEND_SOURCE",
};

// Remembers variables as they were and puts them back on destruction.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* value = ::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh temporary directory with a home, a configuration home and a repository inside, and an
// environment with no HALVET_ override set.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    home_ = root_ / "home";
    xdg_ = root_ / "xdg";
    repo_ = root_ / "repo";
    fs::create_directories(home_);
    fs::create_directories(repo_);
    env_.set("HOME", home_.string());
    env_.set("XDG_CONFIG_HOME", xdg_.string());
    for (const char* name : OVERRIDE_VARIABLES) env_.unset(name);
  }

  fs::path global_path() const { return xdg_ / "halvet-mordane" / "config.yaml"; }
  fs::path repo_path() const { return repo_ / "memory" / "codebase-index" / "config.yaml"; }

  test_support::TempDir tmp_;
  fs::path root_, home_, xdg_, repo_;
  EnvGuard env_;
};

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace halvet_mordane::config::testing
