/*
 * Checks how the source files of a repository are found: from git's listing where git answers, and
 * otherwise from a walk of the directory tree. Most tests build a real temporary repository and
 * compare the result in order, since the listing and the walk sort differently. Failures that real
 * git will not produce on demand come from a shell script placed first on PATH, which must be set
 * up before the call and stay alive through it. The later tests cover names that are not UTF-8,
 * repositories that carry programs or links of their own, and the limits on time and entries.
 */
#include "halvet_mordane/workers/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/process.h"
#include "support/log_capture.h"
#include "support/temp_repo.h"
#include "support/trapped_repo.h"

namespace {

namespace fs = std::filesystem;
namespace ts = halvet_mordane::test_support;
namespace jk = halvet_mordane::journalkit;
namespace workers = halvet_mordane::workers;
using Paths = std::vector<std::string>;

// The messages a logger's records carry, kept for inspection.
class Capture : public jk::Handler {
 public:
  // Returns a copy made under the lock, so a test can read it while records still arrive.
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
  // The logger shares ownership of the capture, and the object keeps a reference to the logger.
  // The destructor has to detach it, or the capture would go on collecting the records of later
  // tests.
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
    // The old value is copied into a string, because the pointer from `getenv` may no longer be
    // valid after the variable is set.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvScope() {
    // A variable that was not set before is removed again and not left as an empty string, which
    // for PATH would mean something else.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A directory holding a "git" script, put first on PATH: for the listing's failure paths. The
// script sees the arguments of a run from the subcommand on: the options every git run starts with
// ("--no-pager", "-c key=value") are taken off first.
class FakeGit {
 public:
  // The old PATH stays behind the script's directory, since the scripts themselves call `cat` and
  // `sleep`. Nothing changes in the environment here: a test passes `search_path()` to an
  // EnvScope, declared after this object so that PATH is restored before the directory goes.
  explicit FakeGit(const std::string& script)
      : path_(dir_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")) {
    // For example, `--no-pager -c a=b ls-files -z` reaches the test's script as `ls-files -z`.
    ts::write_file(dir_ / "git",
                   "#!/bin/sh\n"
                   "while :; do case \"$1\" in --no-pager) shift ;; -c) shift 2 ;; *) break ;; esac; done\n" +
                       script);
    fs::permissions(dir_ / "git", fs::perms::owner_all);
  }
  const std::string& search_path() const { return path_; }

 private:
  // Declared before `path_`, whose initialiser reads the directory's path.
  ts::TempDir dir_;
  std::string path_;
};

// Keeps the order it is given, so comparisons made with it check the order of discovery too. The
// paths are handled as text and no link is resolved.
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
  // The suffix is compared with the end of the whole name, so `.env` matches although a standard
  // path would say that it has no extension. `x.d.ts` matches through `.ts`, while `py` has no
  // dot. Case counts in both rules, and `Dockerfile.dev` is not an exact name.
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
  // Written after the commit, so gen/out.py is both tracked and ignored. Git alone would go on
  // listing it; the listing here has to apply the ignore rules to tracked files as well.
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
  // An empty list means that git answered and found nothing, while an empty optional means that
  // there is no answer and makes the caller walk the tree.
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->empty());
}

TEST(GitListing, NamesComeThroughUnchanged) {
  ts::TempDir repo;
  ts::init_repo(repo.path());
  // By default git puts quotes and escapes round such names, and one of them holds a newline. They
  // survive only if the output is read as names separated by NUL bytes.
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
  // PATH now names a directory that does not exist, so no git can be found. The repository had to
  // be set up before this line.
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
  // Recent git refuses to clone a submodule from a local path unless the file protocol is allowed
  // for the command.
  ts::git(repo.path(),
          {"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.path().string(), "vendored"});
  ts::commit(repo.path(), "with submodule");
  const auto listing = workers::_get_git_tracked_files(repo.path());
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(*listing, (Paths{".gitmodules", "main.py", "vendored/lib.py"}));
}

// The three runs told apart by their arguments, each answering as a test needs.
std::string fake_listing(const std::string& untracked, const std::string& check_ignore) {
  // The script matches the whole argument text of each run and exits with 99 on anything else, so
  // a changed git command line breaks these tests until it is changed here too. The tracked names
  // come out unsorted on purpose, each ended by a NUL byte.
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
  // A failed untracked run costs only the untracked names, and ign.py is still dropped. From the
  // ignore check, status 1 is the normal answer for "no match". Status 128 is an error, so the
  // a.py it printed is disregarded and nothing is dropped. A name that cannot be decoded is left
  // out alone, and new.py after it is kept.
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
      {"undecodable untracked name", "printf 'bad\\377.py\\000new.py\\000'", "cat >/dev/null; exit 1",
       Paths{"a.py", "b.py", "ign.py", "new.py"}},
  };
  for (const auto& c : cases) {
    // Created before the EnvScope and so destroyed after it, which keeps the script in place for
    // as long as PATH points to it.
    const FakeGit git(fake_listing(c.untracked, c.check));
    const EnvScope path("PATH", git.search_path());
    EXPECT_EQ(workers::_get_git_tracked_files(repo.path()), c.expected) << c.name;
  }
}

TEST(GitListing, ATimeOutOfAnyRunGivesNone) {
  ts::TempDir repo;
  halvet_mordane::config::Config config;
  config.index.set("git_timeout_s", 0.3);
  // The first script hangs in every run. The second answers the listing of tracked files and hangs
  // in the others, so a time-out later on must also discard what was already listed, unlike a
  // plain failure. `exec` makes `sleep` replace the shell, so ending the process leaves no child
  // behind.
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
  // The script saves its input in a second directory outside the repository, then reports "no
  // match" with status 1.
  const FakeGit git(fake_listing("printf ''", "cat > '" + (record / "stdin").string() + "'; exit 1"));
  const EnvScope path("PATH", git.search_path());
  ASSERT_TRUE(workers::_get_git_tracked_files(repo.path()).has_value());
  // The length is given because the text holds NUL bytes, at which a plain literal would end: 5 +
  // 5 + 7 = 17. The order is that of git's output, before any sorting.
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
  // Opening a FIFO for reading blocks until a writer appears, so the walk must tell from the
  // file's type, not from its `.py` name, that it is not to be listed.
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
  // build/keep.py is lost with its directory. src/x.py stays although the ignore file next to it
  // names it, which is where the walk and git differ.
  const auto found = workers::_discover_files_fallback(root.path(), extensions(), config_names());
  EXPECT_EQ(relative_to(root.path(), found), (Paths{".gitignore", "src/.gitignore", "src/x.py"}));
}

TEST(Walk, NegationKeepsDirectoriesAndLeavesFilesToTheMatcher) {
  ts::TempDir root;
  // Without a negation a directory whose contents are ignored can be skipped whole. Here that
  // would lose gen/keep.py, so `has_negation` makes the walk enter gen/ and ask the matcher about
  // each file.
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
  // With no ignore file there is neither a matcher nor a negation, and the result is not an error.
  auto state = workers::_load_gitignore(root.path());
  EXPECT_FALSE(state.matcher.has_value());
  EXPECT_FALSE(state.has_negation);

  // One `!` stands inside a comment, another follows two spaces, and a line of blanks lies between
  // them. Two of the lines end in CR LF; a CR kept as part of the pattern would stop `*.log` from
  // matching x.log.
  ts::write_file(root / ".gitignore", "# !not a negation\n   \n  !spaced\r\n*.log\r\n");
  state = workers::_load_gitignore(root.path());
  ASSERT_TRUE(state.matcher.has_value());
  EXPECT_TRUE(state.has_negation);
  EXPECT_TRUE(state.matcher->match_file("x.log"));  // CRLF line ends are line ends
}

TEST(Walk, AnIgnoreFileThatIsNoPlainFileWarnsOnceAndWalksWithoutRules) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  const Case cases[] = {
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "Not a regular file: "},
      // Read through, these would never end: memory runs out, or the read waits for a writer.
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "Path is a symlink: "},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "Not a regular file: "},
      {"link to a file of the tree", [](const fs::path& p) { fs::create_symlink("rules.txt", p); },
       "Path is a symlink: "},
  };
  for (const auto& c : cases) {
    ts::TempDir root;
    // The rules would drop a.py. In the case that links to this file, a.py in the result shows
    // that the link was not read through.
    ts::write_file(root / "rules.txt", "*.py\n");
    ts::write_file(root / "a.py", "x");
    c.make(root / ".gitignore");
    LogScope log("halvet_mordane.workers.indexer");
    EXPECT_FALSE(workers::_load_gitignore(root.path()).matcher.has_value()) << c.name;
    const auto found = workers::_discover_files_fallback(root.path(), extensions(), config_names());
    EXPECT_EQ(relative_to(root.path(), found), (Paths{"a.py"})) << c.name;
    const auto messages = log.messages();
    // One warning for each load: the first from the direct call and the second from the walk,
    // which loads the ignore file itself.
    ASSERT_EQ(messages.size(), 2u) << c.name;
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_EQ(messages[0], "Failed to read .gitignore: " + c.message + (root / ".gitignore").string())
        << c.name;
  }
}

TEST(Walk, AnIgnoreFileOverTheCapIsRefused) {
  ts::TempDir root;
  // Five bytes over 1 MiB: the rule `*.py` with its newline, then a comment that fills the rest.
  // The file is refused as a whole, so the rule at its start does not apply either.
  ts::write_file(root / ".gitignore", "*.py\n" + std::string(1024 * 1024, '#'));
  ts::write_file(root / "a.py", "x");
  LogScope log("halvet_mordane.workers.indexer");
  EXPECT_FALSE(workers::_load_gitignore(root.path()).matcher.has_value());
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("Failed to read .gitignore: File too large (")) << messages[0];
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
  // Deleted but still in git's index, so git goes on naming it and discovery has to check that the
  // file exists.
  fs::remove(repo / "gone.py");
  ts::write_file(repo / "fresh.py", "untracked");

  const auto found = workers::discover_files(repo.path());
  // node_modules/ and memory/ are out of scope, alias.py is a link, App.JS has the wrong case and
  // notes.txt no known suffix. The untracked fresh.py is listed with the tracked files.
  EXPECT_EQ(relative_to(repo.path(), found), (Paths{".env", "Dockerfile", "fresh.py", "src/app.py"}));
}

// Gives the files modification times 1,000 seconds apart from `first`, in the order named.
void set_times_apart(const fs::path& root, const Paths& names, long first) {
  long seconds = first;
  for (const auto& name : names) {
    struct utimbuf times {
      seconds, seconds
    };
    ASSERT_EQ(::utime((root / name).c_str(), &times), 0);
    seconds += 1000;
  }
}

// The times come from the status that also tells regular files from links and deleted ones, asked
// of each file's directory: they are the files' own, in nested directories and under any name.
TEST(DiscoverFiles, WithTimesListsWhatDiscoveryListsWithEachFilesTime) {
  ts::TempDir repo;
  ts::init_repo(repo.path());
  const Paths names = {"top.py", "a/b/c/deep.py", "with space/x y.py", "ünï/çødé.py", "a/gone.py"};
  for (const auto& name : names) ts::write_file(repo / name, "x");
  fs::create_symlink("top.py", repo / "a" / "link.py");
  ts::commit(repo.path(), "tree");
  fs::remove(repo / "a" / "gone.py");
  ts::write_file(repo / ".gitignore", "*.gen.py\n");
  ts::write_file(repo / "a" / "b" / "fresh.py", "untracked");
  ts::write_file(repo / "a" / "out.gen.py", "untracked, ignored");
  set_times_apart(repo.path(),
                  {"top.py", "a/b/c/deep.py", "with space/x y.py", "ünï/çødé.py", "a/b/fresh.py"},
                  1'600'000'000);

  const auto listed =
      workers::discover_files_with_mtimes(repo.path(), nullptr, workers::discovery_limits(nullptr));
  std::vector<fs::path> paths;
  for (const auto& file : listed) {
    paths.push_back(file.path);
    struct stat status {};
    // `lstat` describes the entry itself and would show a link's own time, not that of its target.
    ASSERT_EQ(::lstat(file.path.c_str(), &status), 0);
    ASSERT_TRUE(file.mtime.has_value()) << file.path;
    // The doubles are compared exactly, so discovery must form its value in the same way, as
    // seconds plus nanoseconds divided by 1e9.
    EXPECT_EQ(*file.mtime, static_cast<double>(status.st_mtim.tv_sec) + status.st_mtim.tv_nsec / 1e9)
        << file.path;
  }
  // The variant with times must neither add nor lose a file against plain discovery.
  EXPECT_EQ(paths, workers::discover_files(repo.path()));
  EXPECT_EQ(relative_to(repo.path(), paths), (Paths{".gitignore", "a/b/c/deep.py", "a/b/fresh.py", "top.py",
                                                    "with space/x y.py", "ünï/çødé.py"}));
}

// The tracked files' status is asked while git checks them against the ignore rules: those the rules
// drop (by name or by a parent directory) are still left out, and the untracked ones, asked last, get
// their own times too.
TEST(DiscoverFiles, WithTimesLeavesOutTrackedFilesTheIgnoreRulesDrop) {
  ts::TempDir repo;
  ts::init_repo(repo.path());
  for (const auto& name : Paths{"keep.py", "made.gen.py", "build/out.py", "build/deeper/more.py"})
    ts::write_file(repo / name, "x");
  ts::commit(repo.path(), "tree");
  // Comes after the commit, so the files it matches stay tracked and only the ignore check can
  // drop them.
  ts::write_file(repo / ".gitignore", "*.gen.py\nbuild/\n");
  ts::write_file(repo / "fresh.py", "untracked");
  set_times_apart(repo.path(), {"keep.py", "made.gen.py", "build/out.py", "fresh.py"}, 1'700'000'000);

  const auto listed =
      workers::discover_files_with_mtimes(repo.path(), nullptr, workers::discovery_limits(nullptr));
  std::vector<fs::path> paths;
  for (const auto& file : listed) paths.push_back(file.path);
  EXPECT_EQ(relative_to(repo.path(), paths), (Paths{".gitignore", "fresh.py", "keep.py"}));
  ASSERT_EQ(listed.size(), 3u);
  // The helper gave keep.py the first time and fresh.py, fourth in its list, the time 3,000
  // seconds later. Had the times been matched up before the two dropped files were taken out,
  // these values would be shifted. The entry at index 0 is .gitignore, whose time was not set.
  EXPECT_EQ(listed[1].mtime, std::optional<double>(1'700'003'000.0));
  EXPECT_EQ(listed[2].mtime, std::optional<double>(1'700'000'000.0));
  EXPECT_EQ(paths, workers::discover_files(repo.path()));
}

// A listing long enough to have its status asked on several threads keeps every file, in order.
TEST(DiscoverFiles, ALongListingKeepsEveryFileInOrder) {
  ts::TempDir repo;
  ts::init_repo(repo.path());
  Paths expected;
  // Ten directories of 900 files make 9,000 paths, and 8,999 after the one removal.
  for (int directory = 0; directory < 10; ++directory) {
    for (int file = 0; file < 900; ++file) {
      const std::string name = "d" + std::to_string(directory) + "/f" + std::to_string(file) + ".py";
      ts::write_file(repo / name, "x");
      expected.push_back(name);
    }
  }
  fs::remove(repo / "d3" / "f7.py");
  expected.erase(std::find(expected.begin(), expected.end(), "d3/f7.py"));
  // The names were made in the order of their numbers, but the listing is sorted as text, where
  // f10.py comes before f2.py.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(relative_to(repo.path(), workers::discover_files(repo.path())), expected);
}

// A path in conflict is in the index once for each side of the merge; the listing names it once.
TEST(GitListing, APathInConflictIsListedOnce) {
  ts::TempDir repo;
  ts::init_repo(repo.path());
  ts::write_file(repo / "both.py", "base\n");
  ts::write_file(repo / "other.py", "x");
  ts::commit(repo.path(), "base");
  ts::git(repo.path(), {"checkout", "-q", "-b", "side"});
  ts::write_file(repo / "both.py", "side\n");
  ts::commit(repo.path(), "side");
  // Relies on `init_repo` having made a first branch called main.
  ts::git(repo.path(), {"checkout", "-q", "main"});
  ts::write_file(repo / "both.py", "main\n");
  ts::commit(repo.path(), "main");
  // A merge that stops at a conflict exits with an error, which the helper turns into an
  // exception; the repository is then left in the state this test needs.
  EXPECT_THROW(ts::git(repo.path(), {"merge", "-q", "side"}), std::runtime_error);
  // Makes sure that the conflict exists: stage 3 is the other side's version, so both.py has
  // several entries in the index. Without them the check below would prove nothing.
  ASSERT_NE(ts::git(repo.path(), {"ls-files", "--stage"}).find(" 3\tboth.py"), std::string::npos);
  EXPECT_EQ(workers::_get_git_tracked_files(repo.path()), (Paths{"both.py", "other.py"}));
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
  // The exclude file ignores a.py-like names without adding a `.gitignore`, which would itself be
  // listed. The walk does not read it, so falling back to the walk would bring up ignored.py.
  ts::write_file(repo / ".git" / "info" / "exclude", "*.py\n");
  ts::write_file(repo / "ignored.py", "x");
  EXPECT_TRUE(workers::discover_files(repo.path()).empty());
}

// --- hostile repositories ------------------------------------------------------------------------------

namespace {

// The real git's directory, for a PATH that leads to it only after entries that would lead into
// the repository.
std::string real_git_directory() {
  // Looks in the default search path, not in the PATH that a test may have changed.
  const auto git = halvet_mordane::utils::process::find_executable(
      "git", halvet_mordane::utils::process::default_search_path());
  return git ? fs::path(*git).parent_path().string() : "/usr/bin";
}

// good.py and bad\377.py (a Latin-1 name) committed, and a nested ignore file that keeps
// sub/secret.py out. The walk, which reads only the root ignore file, would list secret.py.
struct NestedIgnoreRepo {
  NestedIgnoreRepo() {
    ts::init_repo(repo.path());
    ts::write_file(repo / "good.py", "x");
    ts::write_file(repo / "bad\xff.py", "x");
    ts::write_file(repo / "sub" / ".gitignore", "secret.py\n");
    ts::commit(repo.path(), "names");
    // Written after the commit so that it never becomes tracked. Its absence from a result shows
    // that git's listing was used.
    ts::write_file(repo / "sub" / "secret.py", "untracked and ignored");
  }
  ts::TempDir repo;
};

}  // namespace

TEST(GitListing, ANameThatIsNotUtf8IsLeftOutAndTheRestKept) {
  const NestedIgnoreRepo fixture;
  const ts::LogCapture log("halvet_mordane.workers.indexer");
  EXPECT_EQ(workers::_get_git_tracked_files(fixture.repo.path()), (Paths{"good.py", "sub/.gitignore"}));
  EXPECT_EQ(relative_to(fixture.repo.path(), workers::discover_files(fixture.repo.path())),
            (Paths{"good.py", "sub/.gitignore"}));
  const auto entries = log.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(),
                       ts::LogCapture::Entry{jk::Level::debug,
                                             "Skipping a file name that is not UTF-8: 'bad\\udcff.py'"}),
            2);
}

// The files left out for a name that is not UTF-8 are those discovery would list otherwise: a tracked
// and an untracked source file, one below a directory with such a name, but not a name that is no
// source file, one the ignore rules drop, one out of scope or a tracked one deleted since. Git's
// listing and the walk (here without git) report the same, and list the same other files.
TEST(DiscoverFiles, ReportsTheNamesThatAreNotUtf8ItWouldListOtherwise) {
  for (const bool with_git : {true, false}) {
    SCOPED_TRACE(with_git ? "git listing" : "walk");
    ts::TempDir repo;
    if (with_git) ts::init_repo(repo.path());
    ts::write_file(repo / ".gitignore", "ign*\n");
    // In a C++ literal a `\x` escape takes in every hex digit that follows, so each such byte must
    // be followed by a character that is not one, such as '.' or 'p'.
    for (const std::string name : {"good.py", "caf\xe9.py", "d\xe9p/inner.py", "notes\xe9.txt", "ign\xe9.py",
                                   "node_modules/m\xe9.js", "gone\xe9.py"})
      ts::write_file(repo / name, "x = 1\n");
    if (with_git) ts::commit(repo.path(), "names");
    ts::write_file(repo / "new\xe9.py", "untracked\n");
    // In the round with git the name is still in the index after this, and only a check on disk
    // keeps it from being reported.
    fs::remove(repo / "gone\xe9.py");

    std::vector<std::string> names_not_utf8;
    const auto found = workers::discover_files(repo.path(), nullptr, workers::discovery_limits(nullptr),
                                               nullptr, &names_not_utf8);
    // Sorted here so that the test does not depend on the order in which the names are reported.
    std::sort(names_not_utf8.begin(), names_not_utf8.end());
    EXPECT_EQ(names_not_utf8, (Paths{"caf\xe9.py", "d\xe9p/inner.py", "new\xe9.py"}));
    EXPECT_EQ(relative_to(repo.path(), found), (Paths{".gitignore", "good.py"}));
    // Asked without a list, discovery lists the same files.
    EXPECT_EQ(workers::discover_files(repo.path()), found);
  }
}

TEST(GitTimeout, OnlyAFiniteTimeAboveZeroIsTaken) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    std::chrono::milliseconds timeout;
  };
  // Values that are not finite and above zero fall back to 30 seconds. 1e300 is finite but far
  // beyond what a count of milliseconds can hold, so it is cut to one hour. 0.3 becomes 300 ms,
  // not 0.
  const Case cases[] = {
      {0.0, std::chrono::seconds(30)},       {-1.0, std::chrono::seconds(30)},
      {nan, std::chrono::seconds(30)},       {inf, std::chrono::seconds(30)},
      {-inf, std::chrono::seconds(30)},      {1e300, std::chrono::hours(1)},
      {0.3, std::chrono::milliseconds(300)}, {45.0, std::chrono::seconds(45)},
  };
  for (const auto& c : cases) {
    halvet_mordane::config::Config config;
    config.index.set("git_timeout_s", c.seconds);
    EXPECT_EQ(workers::git_timeout(&config), c.timeout) << c.seconds;
  }
  EXPECT_EQ(workers::git_timeout(nullptr), std::chrono::seconds(30));
}

TEST(DiscoverFiles, AZeroOrNotANumberTimeOutStillTakesGitsListing) {
  const NestedIgnoreRepo fixture;
  // Taken literally, these values would end every git run at once and lead to the walk, which
  // would list sub/secret.py as well.
  for (const double seconds : {0.0, std::numeric_limits<double>::quiet_NaN(), -5.0}) {
    halvet_mordane::config::Config config;
    config.index.set("git_timeout_s", seconds);
    EXPECT_EQ(relative_to(fixture.repo.path(), workers::discover_files(fixture.repo.path(), &config)),
              (Paths{"good.py", "sub/.gitignore"}))
        << seconds;
  }
}

TEST(DiscoverFiles, NeverRunsAGitCommittedInTheRepository) {
  ts::TempDir repo;
  ts::init_repo(repo.path());
  ts::write_file(repo / "a.py", "x");
  // The mark is written inside .git, where it could not appear in the listing and confuse the
  // comparison.
  ts::write_file(repo / "git", "#!/bin/sh\necho ran >> '" + (repo / ".git" / "mark").string() + "'\n");
  fs::permissions(repo / "git", fs::perms::owner_all);
  ts::commit(repo.path(), "commits a git");
  // An empty entry in PATH and a dot both mean the current directory. For a git run started inside
  // the repository, either would find the committed script before the real program.
  for (const std::string& search_path : {":" + real_git_directory(), ".:" + real_git_directory()}) {
    const EnvScope path("PATH", search_path);
    EXPECT_EQ(workers::_get_git_tracked_files(repo.path()), (Paths{"a.py", "git"})) << search_path;
  }
  EXPECT_FALSE(fs::exists(repo / ".git" / "mark"));
}

TEST(DiscoverFiles, NoProgramOfTheRepositoryRuns) {
  const ts::TrappedRepo repo;
  const auto found = relative_to(repo.root(), workers::discover_files(repo.root()));
  // The complete listing, with the file of the nested repository, shows that git did its work; an
  // empty `sprung()` would prove little if nothing had run.
  EXPECT_EQ(found, (Paths{".gitattributes", "a.py", "vendored/lib.py"}));
  EXPECT_EQ(repo.sprung(), std::vector<std::string>{});
}

// --- limits ------------------------------------------------------------------------------------------

TEST(Walk, StopsAtItsEntryBudgetWithWhatItFound) {
  ts::TempDir root;
  const Paths names = {"a.py", "b.py", "c.py", "d.py", "e.py", "f.py"};
  for (const auto& name : names) ts::write_file(root / name, "x");
  LogScope log("halvet_mordane.workers.indexer");
  workers::DiscoveryLimits limits;
  // Six files against a budget of four entries. Which four are visited is not fixed, so the test
  // checks only how many there are and that each is one of the six.
  limits.max_entries = 4;
  const auto found = relative_to(
      root.path(), workers::_discover_files_fallback(root.path(), extensions(), config_names(), limits));
  ASSERT_EQ(found.size(), 4u);
  for (const auto& name : found) EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "File discovery stopped after visiting 4 entries; indexing the 4 files found so far"});
}

TEST(DiscoverFiles, APassedDeadlineStartsNoGitAndWalksNothing) {
  ts::TempDir repo;
  ts::write_file(repo / "a.py", "x");
  // If it were started, the script would leave a mark and then hang, so both a run and a wait for
  // it would be noticed.
  const FakeGit git("echo ran >> '" + (repo / "mark").string() + "'\nexec sleep 60\n");
  const EnvScope path("PATH", git.search_path());
  LogScope log("halvet_mordane.workers.indexer");
  workers::DiscoveryLimits limits;
  // The present moment is already past by the time discovery compares it with the clock.
  limits.deadline = std::chrono::steady_clock::now();
  // The result is empty although a.py lies in the directory, so the walk keeps to the deadline as
  // well, and the two together log one message.
  EXPECT_TRUE(workers::discover_files(repo.path(), nullptr, limits).empty());
  EXPECT_FALSE(fs::exists(repo / "mark"));
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "File discovery stopped at its deadline; indexing the 0 files found so far"});
}

TEST(DiscoverFiles, TheDeadlineFollowsTheGitTimeOut) {
  halvet_mordane::config::Config config;
  config.index.set("git_timeout_s", 10.0);
  // The clock is read on both sides of the call because the deadline counts from a moment inside
  // it. With a git time-out of 10 seconds it must lie 40 seconds after that moment, between the
  // two bounds.
  const auto before = std::chrono::steady_clock::now();
  const auto limits = workers::discovery_limits(&config);
  const auto after = std::chrono::steady_clock::now();
  EXPECT_GE(limits.deadline, before + std::chrono::seconds(40));
  EXPECT_LE(limits.deadline, after + std::chrono::seconds(40));
  EXPECT_EQ(limits.max_entries, workers::kMaxWalkEntries);
}

}  // namespace
