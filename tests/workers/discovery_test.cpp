#include "halvet_mordane/workers/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "support/temp_repo.h"

namespace {

namespace fs = std::filesystem;
namespace ts = halvet_mordane::test_support;
namespace jk = halvet_mordane::journalkit;
namespace workers = halvet_mordane::workers;
using Paths = std::vector<std::string>;

// The messages a logger's records carry, kept for inspection.
class Capture : public jk::Handler {
 public:
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 protected:
  void emit(const jk::Record& record) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(record.message);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Attaches a capture to a logger for the life of the object.
class LogScope {
 public:
  explicit LogScope(std::string_view name)
      : logger_(jk::get_logger(name)), capture_(std::make_shared<Capture>()) {
    logger_.add_handler(capture_);
  }
  ~LogScope() { logger_.remove_handler(capture_); }
  std::vector<std::string> messages() { return capture_->messages(); }

 private:
  jk::Logger& logger_;
  std::shared_ptr<Capture> capture_;
};

// Sets an environment variable for the life of the object (tests here run on one thread).
class EnvScope {
 public:
  EnvScope(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvScope() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A directory holding a "git" script, put first on PATH: for the listing's failure paths.
class FakeGit {
 public:
  explicit FakeGit(const std::string& script)
      : path_(dir_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")) {
    ts::write_file(dir_ / "git", "#!/bin/sh\n" + script);
    fs::permissions(dir_ / "git", fs::perms::owner_all);
  }
  const std::string& search_path() const { return path_; }

 private:
  ts::TempDir dir_;
  std::string path_;
};

Paths relative_to(const fs::path& root, const std::vector<fs::path>& files) {
  Paths out;
  for (const auto& file : files) out.push_back(file.lexically_relative(root).generic_string());
  return out;
}

const workers::NameSet& extensions() {
  static const workers::NameSet set = workers::all_extensions();
  return set;
}

const workers::NameSet& config_names() {
  static const workers::NameSet set = workers::config_filenames();
  return set;
}

// --- the indexable-file test ---------------------------------------------------------------------------

TEST(IndexableFile, SuffixAndExactNameRules) {
  const workers::NameSet exts = {".py", ".ts", ".env"};
  const workers::NameSet names = {"Dockerfile"};
  struct Case {
    const char* name;
    bool indexable;
  } cases[] = {{"main.py", true},    {"MAIN.PY", false},    {"x.d.ts", true},          {".env", true},
               {"Dockerfile", true}, {"dockerfile", false}, {"Dockerfile.dev", false}, {"notes.txt", false},
               {"py", false}};
  for (const auto& c : cases)
    EXPECT_EQ(workers::_is_indexable_file(c.name, exts, names), c.indexable) << c.name;
}

TEST(IndexableFile, RegistrySets) {
  EXPECT_TRUE(extensions().contains(".py"));
  EXPECT_TRUE(extensions().contains(".tsx"));
  EXPECT_TRUE(config_names().contains("Dockerfile"));
  EXPECT_FALSE(workers::_is_indexable_file("App.JS", extensions(), config_names()));
  EXPECT_TRUE(workers::_is_indexable_file("App.js", extensions(), config_names()));
}

// --- the git listing -------------------------------------------------------------------------------------

TEST(GitListing, TrackedUntrackedAndIgnored) {
  ts::TempDir repo;
  ts::init_repo(repo.path());
  ts::write_file(repo / "a.txt", "a");
  ts::write_file(repo / "a" / "b.py", "b");
  ts::write_file(repo / "gen" / "out.py", "generated, committed, then ignored");
  ts::commit(repo.path(), "first");
  ts::write_file(repo / ".gitignore", "gen/\n*.tmp\n");
  ts::write_file(repo / "new.py", "untracked, not ignored");
  ts::write_file(repo / "scratch.tmp", "untracked, ignored");
  ts::write_file(repo / "sub" / ".gitignore", "local.py\n");
  ts::write_file(repo / "sub" / "local.py", "ignored by a nested ignore file");

  const auto listing = workers::_get_git_tracked_files(repo.path());
  ASSERT_TRUE(listing.has_value());
  // Whole-string code-point order: a.txt before a/b.py.
  EXPECT_EQ(*listing, (Paths{".gitignore", "a.txt", "a/b.py", "new.py", "sub/.gitignore"}));
}

TEST(GitListing, EmptyRepositoryGivesAnEmptyListNotNone) {
  ts::TempDir repo;
  ts::init_repo(repo.path());
  const auto listing = workers::_get_git_tracked_files(repo.path());
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->empty());
}

TEST(GitListing, NamesComeThroughUnchanged) {
  ts::TempDir repo;
  ts::init_repo(repo.path());
  const Paths names = {"with space.py", "quote\"d.py", "new\nline.py", "ünï çødé.py", "tab\there.py"};
  for (const auto& name : names) ts::write_file(repo / name, "x");
  ts::commit(repo.path(), "names");
  const auto listing = workers::_get_git_tracked_files(repo.path());
  ASSERT_TRUE(listing.has_value());
  Paths expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*listing, expected);
}

TEST(GitListing, NotARepositoryOrNoGitGivesNone) {
  ts::TempDir plain;
  ts::write_file(plain / "a.py", "x");
  EXPECT_FALSE(workers::_get_git_tracked_files(plain.path()).has_value());
  EXPECT_FALSE(workers::_get_git_tracked_files(plain / "missing").has_value());

  ts::TempDir repo;
  ts::init_repo(repo.path());
  const EnvScope no_git("PATH", (plain / "empty-bin").string());
  EXPECT_FALSE(workers::_get_git_tracked_files(repo.path()).has_value());
}

TEST(GitListing, FilesOfSubmodulesComeWithTheirDirectory) {
  ts::TempDir inner;
  ts::init_repo(inner.path());
  ts::write_file(inner / "lib.py", "x");
  ts::commit(inner.path(), "inner");
  ts::TempDir repo;
  ts::init_repo(repo.path());
  ts::write_file(repo / "main.py", "x");
  ts::git(repo.path(),
          {"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.path().string(), "vendored"});
  ts::commit(repo.path(), "with submodule");
  const auto listing = workers::_get_git_tracked_files(repo.path());
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(*listing, (Paths{".gitmodules", "main.py", "vendored/lib.py"}));
}

// The three runs told apart by their arguments, each answering as a test needs.
std::string fake_listing(const std::string& untracked, const std::string& check_ignore) {
  return "case \"$*\" in\n"
         "  'ls-files -z --recurse-submodules') printf 'b.py\\000a.py\\000ign.py\\000' ;;\n"
         "  'ls-files -z --others --exclude-standard') " +
         untracked +
         " ;;\n"
         "  'check-ignore -z --no-index --stdin') " +
         check_ignore +
         " ;;\n"
         "  *) exit 99 ;;\n"
         "esac\n";
}

TEST(GitListing, StatusOfTheUntrackedRunAndTheIgnoreCheck) {
  ts::TempDir repo;
  struct Case {
    const char* name;
    std::string untracked;
    std::string check;
    std::optional<Paths> expected;
  } cases[] = {
      {"both succeed", "printf 'new.py\\000'", "cat >/dev/null; printf 'ign.py\\000'",
       Paths{"a.py", "b.py", "new.py"}},
      {"untracked run fails", "exit 1", "cat >/dev/null; printf 'ign.py\\000'", Paths{"a.py", "b.py"}},
      {"nothing ignored (status 1)", "printf ''", "cat >/dev/null; exit 1", Paths{"a.py", "b.py", "ign.py"}},
      {"ignore check errors", "printf ''", "cat >/dev/null; printf 'a.py\\000'; exit 128",
       Paths{"a.py", "b.py", "ign.py"}},
      {"undecodable untracked name", "printf 'bad\\377.py\\000'", "cat >/dev/null; exit 1", std::nullopt},
  };
  for (const auto& c : cases) {
    const FakeGit git(fake_listing(c.untracked, c.check));
    const EnvScope path("PATH", git.search_path());
    EXPECT_EQ(workers::_get_git_tracked_files(repo.path()), c.expected) << c.name;
  }
}

TEST(GitListing, ATimeOutOfAnyRunGivesNone) {
  ts::TempDir repo;
  halvet_mordane::config::Config config;
  config.index.set("git_timeout_s", 0.3);
  const char* hangs[] = {
      "exec sleep 60",
      "case \"$1 $3\" in 'ls-files --recurse-submodules') printf 'a.py\\000' ;; *) exec sleep 60 ;; esac"};
  for (const char* script : hangs) {
    const FakeGit git(script);
    const EnvScope path("PATH", git.search_path());
    EXPECT_FALSE(workers::_get_git_tracked_files(repo.path(), &config).has_value()) << script;
  }
}

TEST(GitListing, TheIgnoreCheckReadsEveryTrackedPathOnce) {
  ts::TempDir repo;
  ts::TempDir record;
  const FakeGit git(fake_listing("printf ''", "cat > '" + (record / "stdin").string() + "'; exit 1"));
  const EnvScope path("PATH", git.search_path());
  ASSERT_TRUE(workers::_get_git_tracked_files(repo.path()).has_value());
  EXPECT_EQ(ts::read_file(record / "stdin"), std::string("b.py\0a.py\0ign.py\0", 17));
}

// --- the walk --------------------------------------------------------------------------------------------

TEST(Walk, ScopeLinksAndOrder) {
  ts::TempDir root;
  ts::write_file(root / "a.txt", "not indexable");
  ts::write_file(root / "a.py", "x");
  ts::write_file(root / "a" / "b.py", "x");
  ts::write_file(root / ".env", "X=1");
  ts::write_file(root / "Dockerfile", "FROM x");
  ts::write_file(root / "node_modules" / "dep.js", "x");
  ts::write_file(root / ".hidden" / "h.py", "x");
  ts::write_file(root / ".github" / "workflows" / "ci.yml", "x");
  ts::write_file(root / "outside" / "real.py", "x");
  fs::create_symlink(root / "a.py", root / "link.py");
  fs::create_symlink(root / "outside", root / "linked_dir");
  fs::create_symlink(root / "missing.py", root / "dangling.py");
  ASSERT_EQ(::mkfifo((root / "pipe.py").c_str(), 0600), 0);

  const auto found = workers::_discover_files_fallback(root.path(), extensions(), config_names());
  EXPECT_EQ(relative_to(root.path(), found),
            (Paths{".env", ".github/workflows/ci.yml", "Dockerfile", "a/b.py", "a.py", "outside/real.py"}));
}

TEST(Walk, RootIgnoreFilePrunesDirectories) {
  ts::TempDir root;
  ts::write_file(root / ".gitignore", "build/\n*.gen.py\n");
  ts::write_file(root / "build" / "keep.py", "x");
  ts::write_file(root / "src" / "x.gen.py", "x");
  ts::write_file(root / "src" / "x.py", "x");
  ts::write_file(root / "src" / ".gitignore", "x.py\n");  // nested ignore files are not read
  const auto found = workers::_discover_files_fallback(root.path(), extensions(), config_names());
  EXPECT_EQ(relative_to(root.path(), found), (Paths{".gitignore", "src/.gitignore", "src/x.py"}));
}

TEST(Walk, NegationKeepsDirectoriesAndLeavesFilesToTheMatcher) {
  ts::TempDir root;
  ts::write_file(root / ".gitignore", "gen/*\n!gen/keep.py\n");
  ts::write_file(root / "gen" / "keep.py", "x");
  ts::write_file(root / "gen" / "drop.py", "x");
  const auto ignore = workers::_load_gitignore(root.path());
  ASSERT_TRUE(ignore.matcher.has_value());
  EXPECT_TRUE(ignore.has_negation);
  const auto found = workers::_discover_files_fallback(root.path(), extensions(), config_names());
  EXPECT_EQ(relative_to(root.path(), found), (Paths{".gitignore", "gen/keep.py"}));
}

TEST(Walk, LoadGitignoreStates) {
  ts::TempDir root;
  auto state = workers::_load_gitignore(root.path());
  EXPECT_FALSE(state.matcher.has_value());
  EXPECT_FALSE(state.has_negation);

  ts::write_file(root / ".gitignore", "# !not a negation\n   \n  !spaced\r\n*.log\r\n");
  state = workers::_load_gitignore(root.path());
  ASSERT_TRUE(state.matcher.has_value());
  EXPECT_TRUE(state.has_negation);
  EXPECT_TRUE(state.matcher->match_file("x.log"));  // CRLF line ends are line ends
}

TEST(Walk, UnreadableIgnoreFileWarnsOnceAndWalksWithoutRules) {
  ts::TempDir root;
  fs::create_directory(root / ".gitignore");  // reading a directory fails with an OS error
  ts::write_file(root / "a.py", "x");
  LogScope log("halvet_mordane.workers.indexer");
  const auto found = workers::_discover_files_fallback(root.path(), extensions(), config_names());
  EXPECT_EQ(relative_to(root.path(), found), (Paths{"a.py"}));
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("Failed to read .gitignore: [Errno 21]")) << messages[0];
}

// --- the discovery step ------------------------------------------------------------------------------

TEST(DiscoverFiles, GitListingFilteredByScopeExistenceLinksAndNames) {
  ts::TempDir repo;
  ts::init_repo(repo.path());
  ts::write_file(repo / "src" / "app.py", "x");
  ts::write_file(repo / "src" / "App.JS", "x");
  ts::write_file(repo / "node_modules" / "dep.js", "x");
  ts::write_file(repo / "memory" / "notes.py", "x");
  ts::write_file(repo / ".env", "X=1");
  ts::write_file(repo / "Dockerfile", "FROM x");
  ts::write_file(repo / "notes.txt", "x");
  ts::write_file(repo / "gone.py", "x");
  fs::create_symlink("src/app.py", repo / "alias.py");
  ts::commit(repo.path(), "all");
  fs::remove(repo / "gone.py");
  ts::write_file(repo / "fresh.py", "untracked");

  const auto found = workers::discover_files(repo.path());
  EXPECT_EQ(relative_to(repo.path(), found), (Paths{".env", "Dockerfile", "fresh.py", "src/app.py"}));
}

TEST(DiscoverFiles, WithoutGitTheWalkDecides) {
  ts::TempDir root;
  ts::write_file(root / "a.py", "x");
  ts::write_file(root / "a" / "b.py", "x");
  const auto found = workers::discover_files(root.path());
  EXPECT_EQ(relative_to(root.path(), found), (Paths{"a/b.py", "a.py"}));  // the walk's order
}

TEST(DiscoverFiles, AnEmptyListingIsNoReasonToWalk) {
  ts::TempDir repo;
  ts::init_repo(repo.path());
  ts::write_file(repo / ".git" / "info" / "exclude", "*.py\n");
  ts::write_file(repo / "ignored.py", "x");
  EXPECT_TRUE(workers::discover_files(repo.path()).empty());
}

}  // namespace
