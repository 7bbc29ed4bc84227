/*
 * Runs the vcskit git helpers against real repositories built in temporary directories and
 * compares their return values, their log records and the git command lines they start. Commits
 * carry pinned dates, so windows, orders and counts can be written out as exact expectations. A
 * wrapper git on PATH shows which commands a query ran, and a log capture shows what it reported.
 * Git configuration, the environment and the current directory are process-wide state: the first
 * is fixed before the first test, and the others are changed through scoped objects that put them
 * back. The two fixtures, History and BranchDiff, build their repository anew for each test, so a
 * test may go on committing in it.
 */
#include "halvet_mordane/utils/vcskit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/utils/text.h"
#include "support/checks.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_repo.h"
#include "support/trapped_repo.h"

namespace hm = halvet_mordane;
namespace vcs = halvet_mordane::utils;
namespace fs = std::filesystem;
using hm::test_support::commit;
using hm::test_support::git;
using hm::test_support::init_repo;
using hm::test_support::read_file;
using hm::test_support::ScopedEnv;
using hm::test_support::TempDir;
using hm::test_support::TrappedRepo;
using hm::test_support::write_file;
using json = nlohmann::ordered_json;
using Log = hm::test_support::LogCapture;
using Level = hm::journalkit::Level;
// Log captures are opened on this name, and several tests compare the complete list of captured
// entries, so one more record from the module is enough to fail them.
constexpr const char* kLogger = "halvet_mordane.utils.vcskit";

namespace {

// Every git in this program, ours and the module's, runs without the machine's git configuration.
class GitIsolation : public ::testing::Environment {
 public:
  // Child processes inherit these variables, so setting them once here covers gits started by the
  // tests and by the module alike. The last argument replaces a value the caller's shell may
  // already have set.
  void SetUp() override {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
};
// The call runs during static initialisation, which is early enough for googletest to run SetUp
// before the first test. googletest takes ownership of the environment object, so nothing here
// deletes it.
const auto* const kGitIsolation = ::testing::AddGlobalTestEnvironment(new GitIsolation);

// Declare it after the TempDir it points into: locals are destroyed in reverse order, so the old
// directory is current again before the temporary one goes away.
class ScopedCwd {
 public:
  // The initialiser reads the old directory before the body changes it. If dir cannot be entered,
  // the constructor throws, the current directory is unchanged and no destructor runs.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Puts a "git" first on PATH that logs each command line and then runs the real git, so that a test
// can see which git commands a query ran: calls() from the subcommand on, raw_calls() whole.
class GitCallLog {
 public:
  GitCallLog() : path_("PATH", (dir_ / "bin").string() + ":" + hm::utils::process::default_search_path()) {
    // exec replaces the shell, so the caller sees git's own output and exit status. "$@" hands the
    // arguments on unchanged, while "$*" joins them with single spaces for the log, so word limits
    // are lost there and an argument holding a line end would take up several log lines.
    write_file(dir_ / "bin" / "git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir_ / "calls").string() +
                                         "'\nexec '" + real_git_ + "' \"$@\"\n");
    ::chmod((dir_ / "bin" / "git").c_str(), 0755);
    // Creates the log empty, so that asking for the calls before the first git run gives an empty
    // list.
    write_file(dir_ / "calls", "");
  }

  // Reads the log file afresh each time, in the order the runs were appended, so a test can ask
  // again after each query and compare the sizes.
  std::vector<std::string> raw_calls() const {
    std::vector<std::string> lines;
    std::stringstream in(read_file(dir_ / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The calls less the options that every git run starts with ("--no-pager", "-c key=value").
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    for (const auto& raw : raw_calls()) {
      // A view into raw, which stays alive for the whole iteration; only the final text is copied
      // into the result.
      std::string_view rest = raw;
      while (rest.starts_with("--no-pager ") || rest.starts_with("-c ")) {
        // "-c" takes its value with it, so two words go; "--no-pager" stands alone. "--no-pager -c
        // core.fsmonitor=false rev-parse HEAD" loses one word, then two, and leaves "rev-parse
        // HEAD". This relies on the values holding no space.
        const std::size_t words = rest.starts_with("-c ") ? 2 : 1;
        for (std::size_t i = 0; i < words; ++i) rest.remove_prefix(rest.find(' ') + 1);
      }
      lines.emplace_back(rest);
    }
    return lines;
  }

 private:
  // The order of these members matters. path_ is built from dir_, and real_git_ is looked up
  // before path_ puts the wrapper first on PATH. On destruction PATH is restored before dir_ goes.
  TempDir dir_;
  std::string real_git_ =
      hm::utils::process::find_executable("git", hm::utils::process::default_search_path()).value_or("git");
  ScopedEnv path_;
};

// Strips the line end git prints after a hash, so that the result can be passed on as an argument
// or compared.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Tells whether a process still executes, read from /proc. A zombie counts as gone: it has been
// killed and merely waits for its parent to collect it.
bool process_running(pid_t pid) {
  std::error_code ec;
  const auto stat_path = fs::path("/proc") / std::to_string(pid) / "stat";
  if (!fs::exists(stat_path, ec)) return false;
  const std::string stat = read_file(stat_path);
  // The line reads "12 (sh) S ...". The name in parentheses may itself hold a ")", so the last one
  // is taken; the state letter follows it after one space.
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat[close + 2] != 'Z';
}

// Seconds of a naive date-time on a plain timeline, for comparing window starts.
std::int64_t naive_seconds(const hm::utils::timefmt::DateTime& t) {
  using namespace std::chrono;
  // The offset from UTC is left out on purpose, so a clock change between two local times does not
  // enter their difference. 2024-01-05 12:00:00 gives 19727 days * 86400 + 12 * 3600 = 1704456000.
  const sys_days day{year{t.year} / month{static_cast<unsigned>(t.month)} /
                     std::chrono::day{static_cast<unsigned>(t.day)}};
  return duration_cast<seconds>(day.time_since_epoch()).count() + t.hour * 3600 + t.minute * 60 + t.second;
}

constexpr std::int64_t kJan05 = 1704456000;  // 2024-01-05T12:00:00Z
// The four times lie 432000 seconds, five days, apart and at noon UTC. A window given as a bare
// date, such as 2024-01-08, therefore falls between the same two commits in whatever time zone the
// tests run.
constexpr std::int64_t kJan10 = 1704888000;
constexpr std::int64_t kJan15 = 1705320000;
constexpr std::int64_t kJan20 = 1705752000;

// The "@" makes git read the number as seconds since the epoch; the offset is fixed so the
// machine's time zone has no part in it.
std::string at(std::int64_t epoch) {
  return "@" + std::to_string(epoch) + " +0000";
}

// Commits what is staged with a message and author name taken byte for byte. git's own commit
// commands would re-encode Latin-1 to UTF-8; old and imported repositories hold such raw bytes.
std::string commit_raw(const fs::path& repo, const std::string& author, const std::string& message,
                       std::int64_t epoch) {
  // The tree is written from the index, so the caller must have staged its changes first.
  const std::string tree = trimmed(git(repo, {"write-tree"}));
  // HEAD must already have a commit, because the object gets exactly one parent line.
  const std::string parent = trimmed(git(repo, {"rev-parse", "HEAD"}));
  // Author and committer share one identity and one time. The time is also what a window of git
  // log filters by, since that looks at the committer date.
  const std::string ident = author + " <author@example.com> " + std::to_string(epoch) + " +0000";
  // The blank line ends the headers and starts the message. The file is kept inside .git, where a
  // later "git add -A" does not pick it up.
  write_file(repo / ".git" / "raw-commit", "tree " + tree + "\nparent " + parent + "\nauthor " + ident +
                                               "\ncommitter " + ident + "\n\n" + message + "\n");
  // The object has to be stored before the branch is moved to it. update-ref leaves index and
  // working tree alone, and they already match the new commit because its tree came from the
  // index.
  const std::string hash = trimmed(git(repo, {"hash-object", "-t", "commit", "-w", ".git/raw-commit"}));
  git(repo, {"update-ref", "HEAD", hash});
  return hash;
}

}  // namespace

namespace halvet_mordane::utils {

// Readable failure messages for the records.
void PrintTo(const FileChange& f, std::ostream* os) {
  *os << "{" << f.path << ", " << f.change_type << "}";
}
// googletest finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of the record types.
void PrintTo(const CommitRecord& c, std::ostream* os) {
  *os << "{" << c.hash << ", " << c.author << ", " << c.email << ", " << c.timestamp << ", " << c.message
      << ", [";
  for (const auto& f : c.files) PrintTo(f, os);
  *os << "]}";
}
void PrintTo(const FileChangeCount& c, std::ostream* os) {
  *os << "{" << c.path << ", " << c.commits << ", " << c.additions << ", " << c.deletions << "}";
}
void PrintTo(const AuthorRecord& a, std::ostream* os) {
  *os << "{" << a.name << ", " << a.email << ", " << a.commits << "}";
}

}  // namespace halvet_mordane::utils

// --- runner -------------------------------------------------------------------------------------------

TEST(RunGitCommand, ReturnsUntrimmedOutputOfASuccess) {
  TempDir tmp;
  init_repo(tmp.path());
  const std::string hash = commit(tmp.path(), "first");
  const auto result = vcs::run_git_command(tmp.path(), {"rev-parse", "HEAD"});
  // The line end git prints after the hash is part of the result; get_head_commit is the call that
  // returns the hash without it.
  EXPECT_EQ(result, (vcs::GitResult{hash + "\n", "", 0}));
}

TEST(RunGitCommand, PassesGitsOwnFailureThrough) {
  TempDir tmp;
  const Log log(kLogger);
  const auto result = vcs::run_git_command(tmp.path(), {"rev-parse", "HEAD"});
  // 128 is the code git exits with after a fatal error. The runner hands it on instead of mapping
  // it to the 1 it uses for its own failures.
  EXPECT_EQ(result.code, 128);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("not a git repository"), std::string::npos) << result.err;
  // The result keeps the line end of the error text, although the log record drops it.
  EXPECT_EQ(result.err.back(), '\n');
  // One debug record, its standard error trimmed.
  const std::string trimmed_err = result.err.substr(0, result.err.find_last_not_of('\n') + 1);
  EXPECT_EQ(
      log.entries(),
      (std::vector<Log::Entry>{
          {Level::debug, "git command failed: args=['rev-parse', 'HEAD'] rc=128 stderr=" + trimmed_err}}));
}

TEST(RunGitCommand, MissingGitOrDirectoryIsGitNotFound) {
  TempDir tmp;
  init_repo(tmp / "repo");
  // An existing directory that holds no git, so that the search itself comes up empty.
  fs::create_directories(tmp / "empty-bin");
  const Log log(kLogger);
  {
    // The block ends before the second case, so there the PATH is whole again and the missing
    // directory is the sole cause.
    ScopedEnv path("PATH", (tmp / "empty-bin").string());
    EXPECT_EQ(vcs::run_git_command(tmp / "repo", {"status"}), (vcs::GitResult{"", "git not found", 1}));
  }
  // A missing directory gives the same result and the same warning as a missing git, so a caller
  // cannot tell the two apart.
  EXPECT_EQ(vcs::run_git_command(tmp / "no-such-dir", {"status"}), (vcs::GitResult{"", "git not found", 1}));
  const Log::Entry warning{Level::warning, "git executable not found while running args=['status']"};
  EXPECT_EQ(log.entries(), (std::vector<Log::Entry>{warning, warning}));
}

// A root that exists but is not a directory is an exception, in contrast to a missing one, which
// comes back as an ordinary result with code 1.
TEST(RunGitCommand, RepositoryRootThatIsAFileRaises) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  try {
    vcs::run_git_command(tmp / "file", {"status"});
    // Reached when the call returns without throwing; the exception is what the test is about.
    ADD_FAILURE() << "no error";
  } catch (const hm::utils::OSError& e) {
    EXPECT_EQ(e.error_number(), ENOTDIR);
  }
}

TEST(RunGitCommand, TimeOutKillsGitAndEverythingItStarted) {
  TempDir tmp;
  init_repo(tmp.path());
  const auto pid_file = tmp / "hang.pid";
  const Log log(kLogger);
  // Git hands an alias that begins with "!" to a shell. $$ is that shell's process id, and exec
  // lets sleep take the process over under the same id, so the file names a process that would
  // otherwise live for ten minutes. The final argument limits the run to 1 second.
  const auto result = vcs::run_git_command(
      tmp.path(), {"-c", "alias.hang=!echo $$ > '" + pid_file.string() + "'; exec sleep 600", "hang"}, 1);
  EXPECT_EQ(result, (vcs::GitResult{"", "Command timed out", 1}));
  // The arguments are logged as a quoted list. The alias holds single quotes itself, so it is the
  // one element shown in double quotes.
  EXPECT_EQ(log.entries(),
            (std::vector<Log::Entry>{
                {Level::warning, "git command timed out after 1s: args=['-c', \"alias.hang=!echo $$ > '" +
                                     pid_file.string() + "'; exec sleep 600\", 'hang']"}}));
  // The helper may not have got as far as writing its id before the time ran out.
  if (!fs::exists(pid_file)) return;
  const pid_t helper = std::stoi(read_file(pid_file));
  // A killed process may take a moment to vanish, so it is polled every 10 ms, at most 500 times,
  // which is about 5 seconds.
  for (int i = 0; i < 500 && process_running(helper); ++i) ::usleep(10000);
  EXPECT_FALSE(process_running(helper));
}

// A git that inherited the caller's standard input could consume it or wait on it.
TEST(RunGitCommand, GitReadsDevNullNotOurStandardInput) {
  TempDir tmp;
  init_repo(tmp.path());
  // The alias shell inherits descriptor 0 from git, so the link it prints shows what the runner
  // gave git as standard input.
  const auto result =
      vcs::run_git_command(tmp.path(), {"-c", "alias.where=!readlink /proc/$$/fd/0", "where"});
  EXPECT_EQ(result.out, "/dev/null\n");
}

TEST(RunGitCommand, DecodesWithReplacementAndNormalisesLineEnds) {
  TempDir tmp;
  init_repo(tmp.path());
  // commit_raw names the current HEAD as parent, so a first commit must exist.
  commit(tmp.path(), "first");
  // The byte E9 followed by a space is not valid UTF-8. It comes out as the replacement character,
  // the three bytes EF BF BD, instead of making the call fail.
  commit_raw(tmp.path(), "Test Author", "caf\xe9 au lait", kJan05);
  EXPECT_EQ(vcs::run_git_command(tmp.path(), {"log", "-1", "--format=%s"}).out, "caf\xEF\xBF\xBD au lait\n");
  // Both a CR LF pair and a lone CR turn into one LF, so "a\r\nb\rc\n" is read as three lines.
  EXPECT_EQ(vcs::run_git_command(tmp.path(), {"-c", "alias.crlf=!printf 'a\\r\\nb\\rc\\n'", "crlf"}).out,
            "a\nb\nc\n");
}

// --- which git runs, and with what guards -------------------------------------------------------------

namespace {

// An executable "git" at `dir` that leaves a mark when it runs, as a repository could commit one.
void plant_git(const fs::path& dir, const fs::path& mark) {
  // The script succeeds and prints nothing, so picking it by mistake shows twice: in the output
  // that is lacking and in the mark file.
  write_file(dir / "git", "#!/bin/sh\necho ran >> '" + mark.string() + "'\nexit 0\n");
  ::chmod((dir / "git").c_str(), 0755);
}

// A directory fit for use as a PATH entry that leads to the machine's git, with /usr/bin as the
// fallback when the search finds none.
std::string real_git_directory() {
  const auto git = hm::utils::process::find_executable("git", hm::utils::process::default_search_path());
  return git ? fs::path(*git).parent_path().string() : "/usr/bin";
}

}  // namespace

TEST(FindGitExecutable, OnlyAbsoluteDirectoriesAreSearched) {
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  const fs::path mark = base / "mark";
  // A "git" wherever an empty or relative entry would lead from the current directory.
  for (const fs::path& dir : {base, base / "rel", base / "bin"}) plant_git(dir, mark);
  fs::create_directories(base / "empty");
  // With base as the current directory, an empty entry or "." would lead to base/git and "rel" to
  // base/rel/git. Each of those exists, so a nullopt below means the entry was skipped, not that
  // nothing was there.
  const ScopedCwd cwd(base);
  const std::string bin = (base / "bin").string();
  const std::string empty = (base / "empty").string();
  struct Case {
    std::string search_path;
    std::optional<std::string> found;
  };
  // The first six lists hold no absolute directory with a git in it. In the others the unusable
  // entries are passed over and the search goes on to bin. A closing slash does not show in the
  // answer: "bin/" still gives "bin/git".
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {":", std::nullopt},
      {".", std::nullopt},
      {"rel", std::nullopt},
      {"./rel:rel/::", std::nullopt},
      {empty, std::nullopt},
      {":" + bin, bin + "/git"},
      {".:rel:" + bin, bin + "/git"},
      {empty + "::" + bin + "/", bin + "/git"},
      {bin + ":" + empty, bin + "/git"},
  };
  for (const auto& c : cases) EXPECT_EQ(vcs::find_git_executable(c.search_path), c.found) << c.search_path;
  // Finding a git must not execute any candidate.
  EXPECT_FALSE(fs::exists(mark));
}

TEST(RunGitCommand, NeverRunsAGitCommittedInTheRepository) {
  TempDir tmp;
  const fs::path repo = fs::canonical(tmp.path());
  init_repo(repo);
  // The mark goes under .git, so it could never become part of the commit made below.
  plant_git(repo, repo / ".git" / "mark");
  plant_git(repo / "tools", repo / ".git" / "mark");
  const std::string hash = commit(repo, "commits the planted gits");
  const ScopedCwd cwd(repo);
  const std::string real = real_git_directory();
  // The planted gits are reachable through an empty entry, through "." and through "tools", each
  // placed ahead of the real directory. Skipping such entries is therefore the way to the right
  // answer.
  for (const std::string& search_path : {":" + real, "." + std::string(":") + real, "tools:" + real + ":."}) {
    ScopedEnv path("PATH", search_path);
    EXPECT_EQ(vcs::run_git_command(repo, {"rev-parse", "HEAD"}), (vcs::GitResult{hash + "\n", "", 0}))
        << search_path;
    // Asks again through a query built on git, to show that the rule holds beyond the bare runner.
    EXPECT_EQ(vcs::get_head_commit(repo, false), hash) << search_path;
  }
  EXPECT_FALSE(fs::exists(repo / ".git" / "mark"));
}

// Pins the exact argument vector. The general settings must precede the subcommand because git
// reads "-c" only there, and the caller's arguments keep their order after the guards.
TEST(GitCommandLine, GuardsComeBeforeTheSubcommandAndItsOwnRightAfterIt) {
  // core.fsmonitor and core.hooksPath can name programs that git starts, and log.showSignature
  // makes git call a signature checker. protocol.allow=never forbids each transport, which also
  // stops git from fetching missing objects on demand.
  const std::vector<std::string> global = {"--no-pager",
                                           "-c",
                                           "core.fsmonitor=false",
                                           "-c",
                                           "core.hooksPath=/dev/null",
                                           "-c",
                                           "log.showSignature=false",
                                           "-c",
                                           "protocol.allow=never"};
  // Builds an expected vector: the program, then the general settings, then what the case adds.
  const auto with = [&](std::vector<std::string> rest) {
    std::vector<std::string> argv{"/bin/git"};
    argv.insert(argv.end(), global.begin(), global.end());
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> argv;
  };
  // log and show get three options of their own, diff gets two because --no-show-signature is left
  // out for it, and other subcommands get none. When the arguments start with "-c" there is no
  // subcommand in first place, so nothing is inserted. Empty arguments leave just the general
  // settings.
  const std::vector<Case> cases = {
      {{"rev-parse", "HEAD"}, with({"rev-parse", "HEAD"})},
      {{"log", "-n1", "main"},
       with({"log", "--no-show-signature", "--no-textconv", "--no-ext-diff", "-n1", "main"})},
      {{"show", "HEAD"}, with({"show", "--no-show-signature", "--no-textconv", "--no-ext-diff", "HEAD"})},
      {{"diff", "a...b", "--numstat"},
       with({"diff", "--no-textconv", "--no-ext-diff", "a...b", "--numstat"})},
      {{"ls-files", "-z"}, with({"ls-files", "-z"})},
      {{"-c", "alias.x=!true", "x"}, with({"-c", "alias.x=!true", "x"})},
      {{}, with({})},
  };
  for (const auto& c : cases) EXPECT_EQ(vcs::git_command_line("/bin/git", c.args), c.argv);
}

// The control for the next test: finding no sprung trap there means something only if ordinary
// commands do spring them in this same kind of repository.
TEST(TrappedRepository, TheTrapsAreArmed) {
  const TrappedRepo repo;
  EXPECT_TRUE(repo.sprung().empty());
  struct Case {
    std::vector<std::string> args;
    std::string trap;
  };
  const std::vector<Case> cases = {
      {{"ls-files"}, "fsmonitor"},
      {{"ls-files", "--recurse-submodules"}, "submodule-fsmonitor"},
      {{"log", "-1", "--format=%H"}, "gpg"},
      {{"log", "-1", "-p", "--format="}, "textconv"},
      {{"diff", "HEAD~1", "HEAD"}, "diff-command"},
      {{"log", "--numstat", "--format="}, "fetch"},  // the first a.py is on the promisor remote
      {{"add", "--renormalize", "."}, "filter"},
      {{"update-index", "--force-write-index", "--refresh"}, "hook"},
  };
  for (const auto& c : cases) {
    // Cleared before each command, so a trap sprung by an earlier case cannot satisfy a later one.
    repo.forget_sprung();
    repo.plain_git(c.args);
    const auto sprung = repo.sprung();
    // Looks for the expected trap among those sprung, since one command may set off several.
    EXPECT_NE(std::find(sprung.begin(), sprung.end(), c.trap), sprung.end())
        << c.args.front() << " " << c.trap << " sprung: " << ::testing::PrintToString(sprung);
  }
}

TEST(TrappedRepository, NoQueryStartsAProgramOfTheRepository) {
  const TrappedRepo repo;
  const fs::path& root = repo.root();
  EXPECT_TRUE(vcs::get_head_commit(root).has_value());
  EXPECT_TRUE(vcs::get_head_commit(root, false).has_value());
  EXPECT_EQ(vcs::resolve_display_branch(root), "main");
  // The window is counted back from now, so these three commits have to carry recent dates.
  const auto commits = vcs::get_recent_commits(root, "2d");
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_EQ(commits[0].message, "signed");
  // The line counts need the first a.py, which stays on the remote: nothing is fetched.
  EXPECT_TRUE(vcs::get_file_change_counts(root, "2d").empty());
  EXPECT_EQ(vcs::get_authors_for_period(root, "2d"),
            (std::vector<vcs::AuthorRecord>{{"Test Author", "author@example.com", 3}}));
  EXPECT_EQ(vcs::get_default_branch(root), "main");
  EXPECT_TRUE(vcs::branch_exists(root, "main"));
  // Comparing with the parent commit needs no object that is absent locally. The next call reaches
  // one commit further back, to where the first a.py is needed, and so ends in an error answer.
  const auto near = vcs::get_branch_diff(root, "HEAD~1", "main");
  // An error answer has no files_changed; the default of -1 turns that into a plain mismatch, and
  // the dump shows the reason.
  EXPECT_EQ(near.value("files_changed", -1), 3) << near.dump();
  const auto far = vcs::get_branch_diff(root, "HEAD~2", "main");
  EXPECT_TRUE(far.contains("error")) << far.dump();
  EXPECT_EQ(vcs::run_git_command(root, {"ls-files", "--recurse-submodules"}).code, 0);
  // Checked after the last call, so it covers each query made above.
  EXPECT_EQ(repo.sprung(), std::vector<std::string>{});
}

TEST(FindRepoRoot, WalksUpToTheNearestGitEntry) {
  TempDir tmp;
  // The system reports the current directory with symbolic links resolved, so the expected paths
  // must be resolved as well.
  const auto base = fs::canonical(tmp.path());
  init_repo(base / "repo");
  fs::create_directories(base / "repo" / "a" / "b" / "c");
  // A .git that is a file marks a root just as a directory does. Its target /elsewhere is not
  // followed, so the file's presence is enough.
  write_file(base / "linked" / ".git", "gitdir: /elsewhere\n");
  fs::create_directories(base / "linked" / "sub");
  fs::create_directories(base / "broken" / "sub");
  // A link to nothing does not count as a .git entry. The walk then finds no root, and the answer
  // is the directory it started from, here broken/sub, not broken.
  fs::create_symlink(base / "nowhere", base / "broken" / ".git");

  struct Case {
    fs::path cwd;
    fs::path expected;
  };
  // The last case has no .git at all and also gives back the starting directory. It holds as long
  // as no directory above the temporary one is a repository.
  for (const Case& c : std::vector<Case>{{base / "repo" / "a" / "b" / "c", base / "repo"},
                                         {base / "repo", base / "repo"},
                                         {base / "linked" / "sub", base / "linked"},
                                         {base / "broken" / "sub", base / "broken" / "sub"},
                                         {base, base}}) {
    ScopedCwd cwd(c.cwd);
    EXPECT_EQ(vcs::find_repo_root(), c.expected) << c.cwd;
  }
}

TEST(GetHeadCommit, ShortFullAndUnborn) {
  TempDir tmp;
  init_repo(tmp.path());
  // Without a commit there is no hash to return, and the answer is empty instead of an error.
  EXPECT_EQ(vcs::get_head_commit(tmp.path()), std::nullopt);
  const std::string hash = commit(tmp.path(), "first");
  EXPECT_EQ(vcs::get_head_commit(tmp.path(), false), hash);
  // The short form is the default. Its length is git's choice, so the test asks just for a shorter
  // prefix of the full hash.
  const auto short_hash = vcs::get_head_commit(tmp.path());
  ASSERT_TRUE(short_hash.has_value());
  EXPECT_LT(short_hash->size(), hash.size());
  EXPECT_TRUE(hash.starts_with(*short_hash));
  // A missing directory gives the same empty answer as a branch without commits.
  EXPECT_EQ(vcs::get_head_commit(tmp / "missing"), std::nullopt);
}

// --- branch names ---------------------------------------------------------------------------------

TEST(ResolveDisplayBranch, BranchDetachedUnbornAndNoRepository) {
  TempDir tmp;
  // The branch has a name before its first commit, so the name must be found without resolving
  // HEAD to a commit.
  init_repo(tmp / "unborn", "trunk");
  EXPECT_EQ(vcs::resolve_display_branch(tmp / "unborn"), "trunk");
  init_repo(tmp / "repo");
  commit(tmp / "repo", "first");
  git(tmp / "repo", {"checkout", "-q", "-b", "feature/login"});
  EXPECT_EQ(vcs::resolve_display_branch(tmp / "repo"), "feature/login");
  git(tmp / "repo", {"checkout", "-q", "--detach"});
  // A detached HEAD and a directory outside any repository both give nullopt. get_branch_diff
  // reports the two with one and the same text.
  EXPECT_EQ(vcs::resolve_display_branch(tmp / "repo"), std::nullopt);
  fs::create_directories(tmp / "plain");
  EXPECT_EQ(vcs::resolve_display_branch(tmp / "plain"), std::nullopt);
}

TEST(NormalizeBranchName, Table) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // Outer blanks go first, then known prefixes are taken off repeatedly: "origin/refs/heads/main"
  // loses "origin/" and then "refs/heads/". Blanks are not trimmed again afterwards, so "origin/
  // main" keeps its space. Prefixes match by case and at the start alone, which leaves
  // "Origin/main" and "feature/origin/x" as they are. A name with nothing left becomes nullopt.
  const std::vector<Case> cases = {
      {"main", "main"},
      {"  main \t", "main"},
      {"origin/main", "main"},
      {"refs/heads/main", "main"},
      {"refs/remotes/origin/main", "main"},
      {"remotes/origin/main", "main"},
      {"origin/refs/heads/main", "main"},
      {"origin/origin/main", "main"},
      {"refs/remotes/origin/feature/x", "feature/x"},
      {"upstream/main", "upstream/main"},
      {"Origin/main", "Origin/main"},
      {"feature/origin/x", "feature/origin/x"},
      {"origin/ main", " main"},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"origin/", std::nullopt},
      {"refs/heads/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vcs::normalize_branch_name(c.in), c.out) << c.in.value_or("<none>");
}

TEST(SanitizeBranchName, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each slash or backslash becomes two underscores, other unwanted characters one. The cut to 100
  // comes after the replacement: 60 slashes grow to 120 underscores and end as 100. An empty name,
  // "." and ".." turn into "default", while "..." is an ordinary name. The NUL case gives its
  // length of 8, since a plain literal would end at the NUL, and the \x01 case is split in two so
  // that the "d" is not read as part of the escape.
  const std::vector<Case> cases = {
      {"feature/login", "feature__login"},
      {"fix\\path", "fix__path"},
      {"release 2.0", "release_2.0"},
      {"a:b?c", "a_b_c"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // letters of any script stay
      {"\xE6\x97\xA5\xE6\x9C\xAC-\xD9\xA3\xC2\xB2\xE2\x85\xA2",
       "\xE6\x97\xA5\xE6\x9C\xAC-\xD9\xA3\xC2\xB2\xE2\x85\xA2"},  // 日本-٣²Ⅲ
      {"cafe\xCC\x81", "cafe_"},                                  // a combining mark is not a letter
      {"a\tb\nc\x01"
       "d",
       "a_b_c_d"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"", "default"},
      {".", "default"},
      {"..", "default"},
      {"...", "..."},
      {"../..", "..__.."},
      {"..\\..\\etc", "..__..__etc"},
      {"-rf", "-rf"},
      {std::string(60, '/'), std::string(100, '_')},
      {std::string(150, 'x'), std::string(100, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(vcs::sanitize_branch_name(c.in), c.out) << c.in;
}

// The result is used as one directory name under a parent, so it must be a single path component
// that cannot mean the parent itself or a place outside it.
TEST(SanitizeBranchName, NeverLeavesTheBranchesDirectory) {
  const fs::path branches = "/repo/memory/lorebook";
  for (const std::string& name :
       std::vector<std::string>{"..", ".", "../../etc/passwd", "/", "//", "a/../../b", "..\\..", "~",
                                "\xFF\xFE", std::string(1, '\0'), ".. ", " ..", "./."}) {
    const std::string dir = vcs::sanitize_branch_name(name);
    EXPECT_FALSE(dir.empty());
    EXPECT_NE(dir, ".");
    EXPECT_NE(dir, "..");
    EXPECT_EQ(dir.find('/'), std::string::npos);
    // Normalising works on the text alone, without looking at the disk, and would fold a surviving
    // ".." so that the parent no longer matched.
    EXPECT_EQ((branches / dir).lexically_normal().parent_path(), branches) << name;
  }
}

// --- history ------------------------------------------------------------------------------------------

TEST(ParseTimeSpec, RelativeCounts) {
  // How far the window's start lies before now. A negative number puts the start in the future, as
  // for "-3d".
  struct Case {
    std::string spec;
    std::int64_t seconds_back;
  };
  // The lenient reader accepts a sign, but no fraction: "1.5h" is not cut to one hour or rounded,
  // it falls back to a week like any other text that does not fit.
  const std::vector<Case> cases = {
      {"7d", 7 * 86400},
      {"24h", 86400},
      {"30m", 1800},
      {"2w", 14 * 86400},
      {"0d", 0},
      {" 7d", 7 * 86400},
      {"-3d", -3 * 86400},
      {"+2h", 2 * 3600},
      {"7D", 7 * 86400},
      {"1.5h", 7 * 86400},
      {"d", 7 * 86400},
      {"7d ", 7 * 86400},
      {"", 7 * 86400},
      {"yesterday", 7 * 86400},
      {"99999999999999d", 7 * 86400},  // before the year 1: the 7-day fallback instead of an error
  };
  for (const auto& c : cases) {
    // The parser reads the clock itself, so the test reads it before and after and accepts any
    // start in between. For "24h" the start must lie from before - 86400 to after - 86400, which
    // holds even if a second passes meanwhile.
    const auto before = naive_seconds(hm::utils::timefmt::now_local());
    const auto start = naive_seconds(vcs::parse_time_spec(c.spec));
    const auto after = naive_seconds(hm::utils::timefmt::now_local());
    EXPECT_GE(start, before - c.seconds_back) << c.spec;
    EXPECT_LE(start, after - c.seconds_back) << c.spec;
  }
}

TEST(ParseTimeSpec, IsoDatesAsWritten) {
  const auto date = vcs::parse_time_spec("2024-03-05");
  // A date without a time means midnight at the start of that day.
  EXPECT_EQ((std::vector<int>{date.year, date.month, date.day, date.hour, date.minute, date.second}),
            (std::vector<int>{2024, 3, 5, 0, 0, 0}));
  const auto with_offset = vcs::parse_time_spec("2024-03-05T10:20:30+05:00");
  // The clock fields stay as written, 10:20:30, and are not converted. The offset is kept beside
  // them: +05:00 is 18000 seconds.
  EXPECT_EQ((std::vector<int>{with_offset.hour, with_offset.minute, with_offset.second}),
            (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(with_offset.utc_offset_seconds, std::optional<int>(5 * 3600));
}

// The strict reading agrees with the lenient one on every form it accepts, and refuses, naming the
// accepted forms, every text the lenient one would have read as a week.
TEST(ParseTimeWindow, AcceptsTheDocumentedFormsAndRefusesTheRest) {
  struct Accepted {
    std::string spec;
    std::int64_t seconds_back;
  };
  const std::vector<Accepted> accepted = {
      {"7d", 7 * 86400}, {"24h", 86400}, {"30m", 1800}, {"2w", 14 * 86400}, {"-3d", -3 * 86400},
  };
  for (const auto& c : accepted) {
    // The same bracket as for the lenient reader, since the current time is again read inside the
    // call.
    const auto before = naive_seconds(hm::utils::timefmt::now_local());
    const auto start = naive_seconds(vcs::parse_time_window(c.spec));
    const auto after = naive_seconds(hm::utils::timefmt::now_local());
    EXPECT_GE(start, before - c.seconds_back) << c.spec;
    EXPECT_LE(start, after - c.seconds_back) << c.spec;
  }
  const auto date = vcs::parse_time_window("2024-03-05T10:20:30");
  EXPECT_EQ((std::vector<int>{date.year, date.month, date.day, date.hour, date.minute, date.second}),
            (std::vector<int>{2024, 3, 5, 10, 20, 30}));

  // Years and months are no unit, and the letters are lower case only.
  for (const std::string spec : {"20y", "3mo", "6months", "7D", "1.5h", "d", "", "yesterday", "7 days"}) {
    const std::string message =
        hm::test_support::message_of<hm::utils::ValueError>([&] { vcs::parse_time_window(spec); });
    // The refused text appears quoted, which keeps even the empty one visible as ''. The rest is
    // kTimeWindowForms itself, so rewording the constant does not break this comparison.
    EXPECT_EQ(message, "Unknown time window " + hm::utils::text::repr(spec) + ": " +
                           std::string(vcs::kTimeWindowForms));
  }
  // The error text is the reader's help, so each unit has to be named in it with its meaning.
  for (const std::string word : {"d (days)", "h (hours)", "m (minutes)", "w (weeks)", "ISO 8601 date"}) {
    EXPECT_NE(vcs::kTimeWindowForms.find(word), std::string_view::npos) << word;
  }
  // This text has the right form but leads out of the calendar, so it gets a message of its own.
  // The lenient reader takes the very same text as a week.
  EXPECT_EQ(
      hm::test_support::message_of<hm::utils::ValueError>([] { vcs::parse_time_window("99999999999999d"); }),
      "Time window '99999999999999d' reaches outside the years 1 to 9999");
}

TEST(ParseNumstatLine, Table) {
  using Triple = std::tuple<std::int64_t, std::int64_t, std::string>;
  EXPECT_EQ(vcs::_parse_numstat_line("12\t3\tsrc/a.cpp"), (Triple{12, 3, "src/a.cpp"}));
  // git prints "-" in place of both numbers for a binary file, and they are read as 0.
  EXPECT_EQ(vcs::_parse_numstat_line("-\t-\timg.png"), (Triple{0, 0, "img.png"}));
  // The path ends at the next tab; whatever follows is dropped.
  EXPECT_EQ(vcs::_parse_numstat_line("1\t2\ta b\textra"), (Triple{1, 2, "a b"}));
  // Two tabs are enough for a valid line even if the path after them is empty. With one tab or
  // none the line is no count line and gives nullopt.
  EXPECT_EQ(vcs::_parse_numstat_line("1\t2\t"), (Triple{1, 2, ""}));
  EXPECT_EQ(vcs::_parse_numstat_line("1\t2"), std::nullopt);
  EXPECT_EQ(vcs::_parse_numstat_line(""), std::nullopt);
  // A count that is neither a number nor "-" is an error, not a line to skip.
  EXPECT_THROW(vcs::_parse_numstat_line("x\t2\tpath"), hm::utils::ValueError);
}

namespace {

// main: Jan 05 adds a.txt and logo.bin; Jan 10 edits a.txt with "|" in the subject and adds a file
// whose name holds "|"; Jan 15 renames a.txt with a Latin-1 subject and adds a Latin-1 file name;
// Jan 20 edits c.txt. The Jan 15 commit holds its Latin-1 subject and author name as raw bytes. Branch "side"
// leaves main after Jan 10 with one commit of its own.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = tmp_ / "repo";
    init_repo(repo_);
    write_file(repo_ / "a.txt", "one\ntwo\nthree\n");
    // The length of 8 is given because the data holds NUL bytes, at which a plain literal would
    // end. Those bytes also make git treat the file as binary, so it has no line counts.
    write_file(repo_ / "logo.bin", std::string("\x89PNG\0\0\x01\x02", 8));
    first_ = commit(repo_, "add a", at(kJan05));
    // Against the first version this replaces "two" by "2" and appends "four": 2 lines added, 1
    // removed.
    write_file(repo_ / "a.txt", "one\n2\nthree\nfour\n");
    write_file(repo_ / "logo.bin", std::string("\x89PNG\0\0\x03\x04", 8));
    write_file(repo_ / "p|i|p|e|s.txt", "x\n");
    second_ = commit(repo_, "fix | pipes | in | the | subject", at(kJan10));
    git(repo_, {"checkout", "-q", "-b", "side"});
    write_file(repo_ / "side.txt", "side\n");
    // One hour after the commit it branches from, which puts it before the main commits of Jan 15
    // and Jan 20.
    side_ = commit(repo_, "side work", at(kJan10 + 3600));
    git(repo_, {"checkout", "-q", "main"});
    // The content is not touched in this commit, which makes git report the rename as R100, a full
    // match.
    git(repo_, {"mv", "a.txt", "c.txt"});
    // The name holds E9 as a single byte, which is not valid UTF-8, so it shows how names are
    // quoted in one query and kept as bytes in another.
    write_file(repo_ / "\xe9t\xe9.txt", "summer\n");
    // commit_raw takes the index as it stands, so the rename and the new file must be staged by
    // hand.
    git(repo_, {"add", "-A"});
    third_ = commit_raw(repo_, "Jos\xe9", "caf\xe9 rename", kJan15);
    // Adds "five" and "six" under the new name: 2 lines added, none removed.
    write_file(repo_ / "c.txt", "one\n2\nthree\nfour\nfive\nsix\n");
    fourth_ = commit(repo_, "grow c", at(kJan20));
  }

  TempDir tmp_;
  fs::path repo_;
  std::string first_, second_, side_, third_, fourth_;
};

}  // namespace

TEST_F(History, RecentCommitsWithTheirFiles) {
  // The window starts on Jan 8 and leaves out the Jan 5 commit, though the limit of 500 would have
  // room for it.
  const auto commits = vcs::get_recent_commits(repo_, "2024-01-08", std::nullopt, 500);
  // Newest first. Undecodable bytes in name and subject become replacement characters, whereas git
  // quotes the odd file name: \351 is octal for 233, the byte E9. A rename is listed once, under
  // its new path, with git's code R100.
  const std::vector<vcs::CommitRecord> expected = {
      {fourth_, "Test Author", "author@example.com", kJan20, "grow c", {{"c.txt", "M"}}},
      {third_,
       "Jos\xEF\xBF\xBD",
       "author@example.com",
       kJan15,
       "caf\xEF\xBF\xBD rename",
       {{"c.txt", "R100"}, {"\"\\351t\\351.txt\"", "A"}}},
      {second_,
       "Test Author",
       "author@example.com",
       kJan10,
       "fix | pipes | in | the | subject",
       {{"a.txt", "M"}, {"logo.bin", "M"}, {"p|i|p|e|s.txt", "A"}}},
  };
  EXPECT_EQ(commits, expected);
}

TEST_F(History, LimitAndBranchSelection) {
  // The limit cuts from the old end, so a limit of 1 gives the newest commit.
  const auto newest = vcs::get_recent_commits(repo_, "2024-01-01", std::nullopt, 1);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].hash, fourth_);

  const auto hashes = [](const std::vector<vcs::CommitRecord>& commits) {
    std::vector<std::string> out;
    for (const auto& c : commits) out.push_back(c.hash);
    return out;
  };
  const std::vector<std::string> main_history = {fourth_, third_, second_, first_};
  EXPECT_TRUE(vcs::get_recent_commits(repo_).empty()) << "the default window is the last 7 days";
  EXPECT_EQ(hashes(vcs::get_recent_commits(repo_, "2024-01-01", std::nullopt, 100)), main_history);
  // An empty branch name counts as none given and selects the current branch.
  EXPECT_EQ(hashes(vcs::get_recent_commits(repo_, "2024-01-01", "", 100)), main_history);
  // side shares the first two commits with main and has none of the later ones.
  EXPECT_EQ(hashes(vcs::get_recent_commits(repo_, "2024-01-01", "side", 100)),
            (std::vector<std::string>{side_, second_, first_}));
}

TEST_F(History, FailuresAndRefusedNamesGiveEmptyResults) {
  EXPECT_TRUE(vcs::get_recent_commits(repo_, "2024-01-01", "no-such-branch", 100).empty());
  // git would read these as options; they never reach it.
  EXPECT_TRUE(vcs::get_recent_commits(repo_, "2024-01-01", "--all", 100).empty());
  EXPECT_TRUE(vcs::get_file_change_counts(repo_, "2024-01-01", "--all").empty());
  EXPECT_TRUE(vcs::get_file_change_counts(repo_, "2024-01-01", "-p").empty());
  const TempDir plain;
  // Opened after the refused and failed calls above, so it holds just the records of the three
  // queries on the plain directory.
  const Log log(kLogger);
  EXPECT_TRUE(vcs::get_recent_commits(plain.path(), "2024-01-01", std::nullopt, 100).empty());
  EXPECT_TRUE(vcs::get_file_change_counts(plain.path(), "2024-01-01").empty());
  EXPECT_TRUE(vcs::get_authors_for_period(plain.path(), "2024-01-01").empty());
  // Each query names itself and passes git's code along. Outside a repository log ends with 128,
  // but shortlog with 129, its code for wrong usage.
  for (const std::string prefix :
       {"get_recent_commits: git log failed rc=128 stderr=fatal: not a git repository",
        "get_file_change_counts: git log failed rc=128 stderr=fatal: not a git repository",
        "get_authors_for_period: git shortlog failed rc=129 stderr=error: too many arguments given outside "
        "repository"}) {
    const auto entries = log.entries();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [&](const Log::Entry& e) {
                              return e.level == Level::debug && e.message.starts_with(prefix);
                            }),
              1)
        << prefix;
  }
  // The window lies after every commit.
  EXPECT_TRUE(vcs::get_recent_commits(repo_, "-3d", std::nullopt, 100).empty());
}

TEST_F(History, MergeCommitHasNoFiles) {
  // --no-ff forces a real merge commit. The pinned dates, one minute after the newest commit on
  // main, make it the first record, which is the one a limit of 1 returns.
  git(repo_, {"merge", "-q", "--no-ff", "-m", "merge side", "side"},
      {{"GIT_AUTHOR_DATE", at(kJan20 + 60)}, {"GIT_COMMITTER_DATE", at(kJan20 + 60)}});
  const auto commits = vcs::get_recent_commits(repo_, "2024-01-01", std::nullopt, 1);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].message, "merge side");
  // git log lists no files for a merge unless asked to, and the record is still returned with an
  // empty list.
  EXPECT_TRUE(commits[0].files.empty());
}

TEST_F(History, AuthorWithPipeInNameDoesNotEndTheQuery) {
  write_file(repo_ / "d.txt", "d\n");
  git(repo_, {"add", "d.txt"});
  git(repo_, {"commit", "-q", "-m", "odd author"},
      {{"GIT_AUTHOR_NAME", "Pipe|Name"},
       {"GIT_AUTHOR_DATE", at(kJan20 + 120)},
       {"GIT_COMMITTER_DATE", at(kJan20 + 120)}});
  const auto commits = vcs::get_recent_commits(repo_, "2024-01-01", std::nullopt, 2);
  ASSERT_EQ(commits.size(), 2u);
  // The commit keeps its own files and the one after it is still read. The author text itself is
  // not compared.
  EXPECT_EQ(commits[0].files, (std::vector<vcs::FileChange>{{"d.txt", "A"}}));
  EXPECT_EQ(commits[1].hash, fourth_);
}

// A window the count cannot read is refused before any git runs; the other history queries still read
// it as the last week.
TEST_F(History, FileChangeCountsRefuseAWindowTheyCannotRead) {
  // Created after the fixture has built the repository, so the log starts empty for the queries
  // under test.
  GitCallLog log;
  for (const std::string spec : {"20y", "2024-13-01", "30days"}) {
    EXPECT_EQ(
        hm::test_support::message_of<hm::utils::ValueError>(
            [&] { vcs::get_file_change_counts(repo_, spec); }),
        "Unknown time window " + hm::utils::text::repr(spec) + ": " + std::string(vcs::kTimeWindowForms));
  }
  // The refusal comes from reading the window, before a git process is started.
  EXPECT_EQ(log.calls(), std::vector<std::string>{});
  EXPECT_TRUE(vcs::get_recent_commits(repo_, "20y").empty()) << "the commits are older than a week";
  EXPECT_EQ(log.calls().size(), 1u);
}

TEST_F(History, FileChangeCounts) {
  const auto counts = vcs::get_file_change_counts(repo_, "2024-01-01");
  // The order is that of first appearance from the newest commit back, not that of the number of
  // commits: a.txt comes fourth with 2. Its lines add up over both commits, 3 + 2 added and 0 + 1
  // removed. The rename has an entry of its own with no lines, and c.txt starts afresh under its
  // new name.
  const std::vector<vcs::FileChangeCount> expected = {
      {"c.txt", 1, 2, 0}, {"a.txt => c.txt", 1, 0, 0}, {"\"\\351t\\351.txt\"", 1, 1, 0},
      {"a.txt", 2, 5, 1}, {"p|i|p|e|s.txt", 1, 1, 0},
  };
  EXPECT_EQ(counts, expected);
  // logo.bin changed twice, but binary files have no entry.
  const auto side = vcs::get_file_change_counts(repo_, "2024-01-08", "side");
  // From Jan 8 a.txt has just its second commit, with 2 added and 1 removed.
  EXPECT_EQ(side, (std::vector<vcs::FileChangeCount>{
                      {"side.txt", 1, 1, 0}, {"a.txt", 1, 2, 1}, {"p|i|p|e|s.txt", 1, 1, 0}}));
}

// The top of the counts, read from the window's changes with only the files that can rank counted,
// must be the top of get_file_change_counts, whatever the limit: a file marked -diff or holding NUL
// bytes ranks by its listed changes but counts none or fewer of them, and a renamed file's rename
// is no change of it.
TEST_F(History, TopFileChangeCountsAreTheTopOfTheCounts) {
  // Each commit moves this forward by 60 seconds, so the order by date is the order of creation.
  // In the merge below, the elements of a braced list are evaluated left to right, so both dates
  // get the value after the increase.
  std::int64_t when = kJan20;
  // The side branch's work joins the window through a merge, which itself lists no change.
  git(repo_, {"merge", "-q", "--no-ff", "-m", "merge side", "side"},
      {{"GIT_AUTHOR_DATE", at(when += 60)}, {"GIT_COMMITTER_DATE", at(when)}});
  // "-diff" makes git treat the generated files as binary: their changes are listed but have no
  // line counts.
  write_file(repo_ / ".gitattributes", "gen*.py -diff\n");
  auto step = [&](const std::string& message) { commit(repo_, message, at(when += 60)); };
  // Six generated files, changed more often than any other, rank above the others until counted: the
  // count asks git about more files on each run.
  auto regenerate = [&](int round) {
    for (int g = 0; g < 6; ++g)
      write_file(repo_ / ("gen" + std::to_string(g) + ".py"), "generated " + std::to_string(round) + "\n");
  };
  // After the four rounds hot.py has 4 commits and warm.py 3, because round 1 leaves it out. The
  // generated files reach 5 with the extra round below, ahead of both in listed changes.
  for (int i = 0; i < 4; ++i) {
    regenerate(i);
    write_file(repo_ / "hot.py", std::string(static_cast<std::size_t>(i) + 1, 'h') + "\n");
    if (i != 1) write_file(repo_ / "warm.py", "warm " + std::to_string(i) + "\n");
    step("round " + std::to_string(i));
  }
  regenerate(4);
  step("regenerate");
  // Text, then NUL bytes, then text again: only the last change is counted.
  write_file(repo_ / "flip.py", std::string("a\0b", 3));
  step("flip to binary");
  write_file(repo_ / "flip.py", "plain\n");
  step("flip back");
  write_file(repo_ / "flip.py", "plain again\n");
  step("flip text");
  git(repo_, {"mv", "warm.py", "moved.py"});
  step("move warm");
  // Once each, tie.py after flip.py's counted change but before its newest, binary one: the tie goes
  // by the first change counted, not the first listed.
  write_file(repo_ / "tie.py", "tie\n");
  step("tie");
  write_file(repo_ / "flip.py", std::string("c\0d", 3));
  step("flip binary again");

  const auto all = vcs::get_file_change_counts(repo_, "2024-01-01");
  // The names the top count may return. Rename entries and quoted names are left out because the
  // window's changes name files as they are stored and do not list renames.
  std::unordered_set<std::string> kept;
  for (const vcs::FileChangeCount& count : all) {
    if (count.path.find(" => ") == std::string::npos && !count.path.starts_with('"')) kept.insert(count.path);
  }
  // These have no plain entry among the counts, so the loop above cannot collect them. They are
  // put in to offer the function candidates that come to nothing once counted.
  for (int g = 0; g < 6; ++g) kept.insert("gen" + std::to_string(g) + ".py");
  kept.insert("logo.bin");
  kept.insert("moved.py");
  std::vector<vcs::FileChangeCount> ranked;
  for (const vcs::FileChangeCount& count : all) {
    if (kept.contains(count.path)) ranked.push_back(count);
  }
  // The sort must be stable: files with equally many commits keep their order from the counts,
  // which runs by the newest change that was counted.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.commits > b.commits; });
  ASSERT_GE(ranked.size(), 6u);
  EXPECT_EQ(ranked[0].path, "hot.py");
  const auto place = [&](const std::string& path) {
    return std::find_if(ranked.begin(), ranked.end(), [&](const auto& c) { return c.path == path; }) -
           ranked.begin();
  };
  // Guards the set-up: the file from the merged branch must be among the ranked ones, or the loop
  // below would say nothing about merges.
  ASSERT_LT(place("side.txt"), static_cast<std::ptrdiff_t>(ranked.size()));
  // Both have one counted commit, and the later one is tie.py's. flip.py's newer binary change
  // must not lift it above.
  ASSERT_LT(place("tie.py"), place("flip.py"));

  const vcs::WindowChanges changes = vcs::get_window_changes(repo_, "2024-01-01");
  // Runs from 0, which must give an empty list, to one more than there are files, which must give
  // them all.
  for (std::size_t limit = 0; limit <= ranked.size() + 1; ++limit) {
    std::vector<vcs::FileChangeCount> expected(
        ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(std::min(limit, ranked.size())));
    EXPECT_EQ(vcs::top_file_change_counts(repo_, changes, kept, limit), expected) << "limit " << limit;
  }
  // A pathspec setting of the environment changes nothing: the files are named to git literally.
  for (const char* setting : {"GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS", "GIT_ICASE_PATHSPECS"}) {
    // git reads these variables to decide how path arguments are matched. The wrapper of the scope
    // sets one at a time and takes it back.
    const ScopedEnv env(setting, "1");
    EXPECT_EQ(vcs::top_file_change_counts(repo_, changes, kept, ranked.size()), ranked) << setting;
  }
  // Past the six generated files in fewer runs of git than one for each.
  {
    GitCallLog log;
    ASSERT_EQ(vcs::top_file_change_counts(repo_, changes, kept, 1),
              std::vector<vcs::FileChangeCount>{ranked[0]});
    const auto calls = log.calls();
    // Six generated files stand ahead of hot.py, so asking about one file per run would take at
    // least seven runs.
    EXPECT_LE(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.starts_with("diff-tree"); }),
              5);
  }
  // Only the kept files rank, and a file left out of `kept` costs no count.
  const std::unordered_set<std::string> two{"flip.py", "warm.py"};
  // warm.py gains 1 line when created, and each of its two rewrites adds 1 and removes 1: 3 added,
  // 2 removed. Its later rename does not count. flip.py has one change between two text versions,
  // from "plain" to "plain again"; those to or from NUL bytes have no line counts.
  EXPECT_EQ(vcs::top_file_change_counts(repo_, changes, two, 5),
            (std::vector<vcs::FileChangeCount>{{"warm.py", 3, 3, 2}, {"flip.py", 1, 1, 1}}));
  EXPECT_TRUE(vcs::top_file_change_counts(repo_, changes, {}, 5).empty());
}

// The window's changes name files as git stores them, unquoted, so that a name outside ASCII is
// counted under the path the index holds; a rename is no change of either name.
TEST_F(History, WindowChangesNameFilesByTheirBytes) {
  const vcs::WindowChanges changes = vcs::get_window_changes(repo_, "2024-01-08");
  // Reduced to hash and paths, which can be compared and printed as they are.
  std::vector<std::pair<std::string, std::vector<std::string>>> listed;
  for (const auto& commit : changes.commits) listed.emplace_back(commit.hash, commit.paths);
  // The Jan 15 commit lists the new file by its two E9 bytes, unquoted, and neither a.txt nor
  // c.txt from the rename.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                        {fourth_, {"c.txt"}},
                        {third_, {"\xe9t\xe9.txt"}},
                        {second_, {"a.txt", "logo.bin", "p|i|p|e|s.txt"}}}));
  // logo.bin is asked for and has a listed change, but drops out because a binary change is not
  // counted.
  EXPECT_EQ(vcs::top_file_change_counts(repo_, changes, {"\xe9t\xe9.txt", "logo.bin", "c.txt"}, 5),
            (std::vector<vcs::FileChangeCount>{{"c.txt", 1, 2, 0}, {"\xe9t\xe9.txt", 1, 1, 0}}));
  // A name may begin with a line end, which git writes as it is.
  write_file(repo_ / "\nlead.py", "lead\n");
  write_file(repo_ / "lead.py", "plain\n");
  const std::string lead = commit(repo_, "leading line end", at(kJan20 + 60));
  // Starting on Jan 19, the window holds the newest commit of the fixture and the one just made.
  const vcs::WindowChanges newest = vcs::get_window_changes(repo_, "2024-01-19");
  ASSERT_EQ(newest.commits.size(), 2u);
  EXPECT_EQ(newest.commits[0].hash, lead);
  // The line end must stay part of the first name; splitting there would turn it into a second
  // "lead.py".
  EXPECT_EQ(newest.commits[0].paths, (std::vector<std::string>{"\nlead.py", "lead.py"}));
  EXPECT_EQ(vcs::top_file_change_counts(repo_, newest, {"\nlead.py"}, 5),
            (std::vector<vcs::FileChangeCount>{{"\nlead.py", 1, 1, 0}}));
  // Refused and failing queries list nothing.
  EXPECT_TRUE(vcs::get_window_changes(repo_, "2024-01-01", "--all").commits.empty());
  EXPECT_TRUE(vcs::get_window_changes(repo_, "2024-01-01", "no-such-branch").commits.empty());
  const TempDir plain;
  EXPECT_TRUE(vcs::get_window_changes(plain.path(), "2024-01-01").commits.empty());
  // The changes come from the other repository, so git cannot look them up here and the failure
  // gives an empty list.
  EXPECT_TRUE(vcs::top_file_change_counts(plain.path(), changes, {"c.txt"}, 5).empty());
}

TEST_F(History, AuthorsMostCommitsFirst) {
  // Empty commits are enough, because authors are counted by commits and not by changed files.
  for (int i = 0; i < 2; ++i) {
    git(repo_, {"commit", "-q", "--allow-empty", "-m", "other " + std::to_string(i)},
        {{"GIT_AUTHOR_NAME", "Other Person"},
         {"GIT_AUTHOR_EMAIL", ""},
         {"GIT_AUTHOR_DATE", at(kJan20 + 60 * (i + 1))},
         {"GIT_COMMITTER_DATE", at(kJan20 + 60 * (i + 1))}});
  }
  // Test Author made three of the fixture's commits on main; the one on side is not reachable from
  // here. An empty address stays an empty string.
  EXPECT_EQ(vcs::get_authors_for_period(repo_, "2024-01-01"),
            (std::vector<vcs::AuthorRecord>{{"Test Author", "author@example.com", 3},
                                            {"Other Person", "", 2},
                                            {"Jos\xEF\xBF\xBD", "author@example.com", 1}}));
  // From Jan 18 just one commit of Test Author remains, so the order turns round.
  EXPECT_EQ(
      vcs::get_authors_for_period(repo_, "2024-01-18"),
      (std::vector<vcs::AuthorRecord>{{"Other Person", "", 2}, {"Test Author", "author@example.com", 1}}));
}

TEST(AuthorsForPeriod, LineWithoutAddressKeepsTheWholeRest) {
  // git always prints an address with -e; a stand-in git shows how other shapes are read.
  TempDir tmp;
  // Takes the place of git and prints fixed lines whatever it is asked.
  write_file(
      tmp / "bin" / "git",
      "#!/bin/sh\nprintf '   3\\tNo Address Here\\n   2\\tA <a@x>\\n no tab line\\n   1\\t B <b@x<y> \\n'\n");
  ::chmod((tmp / "bin" / "git").c_str(), 0755);
  ScopedEnv path("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
  // A line without "<" is a name as a whole with no address, and a line without a tab is skipped.
  // In the last line the blanks around "B" go, and the address ends at the second "<". The order
  // is by count, which here is also the order printed.
  EXPECT_EQ(vcs::get_authors_for_period(tmp.path()),
            (std::vector<vcs::AuthorRecord>{{"No Address Here", "", 3}, {"A", "a@x", 2}, {"B", "b@x", 1}}));
}

// --- default branch and branch diff -------------------------------------------------------------------

TEST(DefaultBranch, OriginHeadThenMainThenMaster) {
  TempDir tmp;
  const auto repo = tmp / "repo";
  init_repo(repo, "trunk");
  commit(repo, "first");
  // With nothing to go by the answer is still "main", even though no such branch exists. A caller
  // that needs a real branch must check it.
  EXPECT_EQ(vcs::get_default_branch(repo), "main") << "neither main nor master";
  git(repo, {"branch", "master"});
  EXPECT_EQ(vcs::get_default_branch(repo), "master");
  git(repo, {"branch", "main"});
  // main wins over master when both exist.
  EXPECT_EQ(vcs::get_default_branch(repo), "main");
  for (const std::string name : {"develop", "release/2024"}) {
    // The remote-tracking refs are written directly, without a remote. origin/HEAD then beats the
    // local main and master, and "release/2024" shows that a name with a slash is returned whole.
    git(repo, {"update-ref", "refs/remotes/origin/" + name, "HEAD"});
    git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/" + name});
    EXPECT_EQ(vcs::get_default_branch(repo), name);
  }
  // Failing queries end in the same "main" as a repository without a known default.
  EXPECT_EQ(vcs::get_default_branch(tmp / "missing"), "main");
  EXPECT_EQ(vcs::get_default_branch(tmp.path()), "main");
}

namespace {

// A bare "origin" with main and develop, and a clone that has only main locally plus a branch
// "feature" that leaves main after two shared commits. main gains two commits after the fork,
// feature three.
class BranchDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto seed = tmp_ / "seed";
    init_repo(seed);
    write_file(seed / "shared.txt", "shared\n");
    commit(seed, "one", at(kJan05));
    // No file has changed since "one", so this is an empty commit; it counts as a commit but adds
    // nothing to a diff.
    commit(seed, "two", at(kJan05 + 60));
    // develop stays at the point where feature will fork off.
    git(seed, {"branch", "develop"});
    git(tmp_.path(), {"clone", "-q", "--bare", seed.string(), (tmp_ / "origin.git").string()});
    repo_ = tmp_ / "clone";
    // Cloning makes a local branch for origin's current one alone, so develop is known here just
    // as origin/develop. It also sets origin/HEAD, from which the default branch is detected.
    git(tmp_.path(), {"clone", "-q", (tmp_ / "origin.git").string(), repo_.string()});

    git(repo_, {"checkout", "-q", "-b", "feature"});
    write_file(repo_ / "shared.txt", "shared\nmore\n");
    commit(repo_, "f1", at(kJan10));
    write_file(repo_ / "new.txt", "a\nb\nc\n");
    commit(repo_, "f2", at(kJan10 + 60));
    // The length is given because the data begins with a NUL byte; git sees a binary file.
    write_file(repo_ / "image.bin", std::string("\x00\x01\x02\x03", 4));
    commit(repo_, "f3", at(kJan10 + 120));
    git(repo_, {"checkout", "-q", "main"});
    write_file(repo_ / "main-only.txt", "m\n");
    commit(repo_, "m1", at(kJan15));
    commit(repo_, "m2", at(kJan15 + 60));
    // Leaves feature checked out, so a query without a head name compares this branch.
    git(repo_, {"checkout", "-q", "feature"});
  }

  TempDir tmp_;
  fs::path repo_;
};

// The ordered json type compares keys in sequence, so this pins the order of the keys too. Files
// are sorted by path, and the binary one is listed with zero lines, unlike in
// get_file_change_counts.
json expected_feature_diff(const std::string& base, int commit_count) {
  return json{{"base_branch", base},
              {"head_branch", "feature"},
              {"files_changed", 3},
              {"commit_count", commit_count},
              {"files", json::array({json{{"path", "image.bin"}, {"additions", 0}, {"deletions", 0}},
                                     json{{"path", "new.txt"}, {"additions", 3}, {"deletions", 0}},
                                     json{{"path", "shared.txt"}, {"additions", 1}, {"deletions", 0}}})}};
}

}  // namespace

TEST_F(BranchDiff, BranchExistsLocallyRemotelyAndAsAnyObject) {
  GitCallLog log;
  EXPECT_TRUE(vcs::branch_exists(repo_, "main"));
  // A local hit is settled with one git run.
  EXPECT_EQ(log.calls().size(), 1u);
  EXPECT_TRUE(vcs::branch_exists(repo_, "develop"));
  // The plain name failed first, then the same name was tried under origin/. That makes two runs,
  // three in all.
  EXPECT_EQ(log.calls().back(), "rev-parse --verify origin/develop");
  EXPECT_EQ(log.calls().size(), 3u);
  // A name that already starts with "origin/" gets no second try, so the total rises by one.
  EXPECT_FALSE(vcs::branch_exists(repo_, "origin/missing"));
  EXPECT_EQ(log.calls().size(), 4u);
  // A name that begins with "-" is refused without starting git.
  EXPECT_FALSE(vcs::branch_exists(repo_, "--all"));
  EXPECT_EQ(log.calls().size(), 4u);
  git(repo_, {"tag", "v1"});
  // The check asks whether the name resolves, so a tag or a full hash passes as well.
  EXPECT_TRUE(vcs::branch_exists(repo_, "v1"));
  EXPECT_TRUE(vcs::branch_exists(repo_, trimmed(git(repo_, {"rev-parse", "HEAD"}))));
  EXPECT_FALSE(vcs::branch_exists(repo_, "missing"));
}

TEST_F(BranchDiff, DiffAgainstDetectedDefaultBranch) {
  // The files are compared from the fork point, so main-only.txt is not among them. The commit
  // count takes both sides: 2 on main and 3 on feature make 5.
  EXPECT_EQ(vcs::get_branch_diff(repo_), expected_feature_diff("main", 5));
  EXPECT_EQ(vcs::get_branch_diff(repo_, "main", "feature"), expected_feature_diff("main", 5));
  // Empty names stand for names not given.
  EXPECT_EQ(vcs::get_branch_diff(repo_, "", "feature"), expected_feature_diff("main", 5));
  EXPECT_EQ(vcs::get_branch_diff(repo_, "", ""), expected_feature_diff("main", 5));
}

TEST_F(BranchDiff, DetectedDefaultBranchNeedNotBeMain) {
  // origin's HEAD now names develop, which exists only as origin's branch.
  git(repo_, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/develop"});
  // develop has nothing beyond the fork point, which leaves feature's 3 commits.
  EXPECT_EQ(vcs::get_branch_diff(repo_), expected_feature_diff("develop", 3));
  EXPECT_EQ(vcs::get_branch_diff(repo_, ""), expected_feature_diff("develop", 3));
}

TEST_F(BranchDiff, BaseOnlyOnOriginFallsBackToTheRemoteName) {
  GitCallLog log;
  const Log records(kLogger);
  // develop stops at the fork point, so only feature's three commits differ.
  EXPECT_EQ(vcs::get_branch_diff(repo_, "develop", std::nullopt), expected_feature_diff("develop", 3));
  const auto entries = records.entries();
  // The first attempt under the plain name must leave a debug record before the second one
  // succeeds.
  const auto retry = std::find_if(entries.begin(), entries.end(), [](const Log::Entry& e) {
    return e.message.starts_with("get_branch_diff: diff develop...feature failed rc=128 stderr=fatal: ");
  });
  ASSERT_NE(retry, entries.end());
  EXPECT_EQ(retry->level, Level::debug);
  EXPECT_TRUE(retry->message.ends_with("; retrying origin/ prefix")) << retry->message;
  const auto calls = log.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "diff --no-textconv --no-ext-diff develop...feature --numstat --no-renames -z"),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "diff --no-textconv --no-ext-diff origin/develop...feature --numstat --no-renames -z"),
            calls.end());
  // The count is the last command and uses the name that worked in the diff. The answer still
  // shows "develop" as the caller wrote it.
  EXPECT_EQ(calls.back(), "rev-list --count origin/develop...feature");
}

TEST_F(BranchDiff, SameBranchRunsNoDiff) {
  GitCallLog log;
  const json expected = {{"base_branch", "main"},  {"head_branch", "main"},
                         {"files_changed", 0},     {"commit_count", 0},
                         {"files", json::array()}, {"note", "Already on base branch"}};
  EXPECT_EQ(vcs::get_branch_diff(repo_, "main", "main"), expected);
  // Equal names are answered by comparing the text, without a git run.
  EXPECT_TRUE(log.calls().empty());
  // "origin/main" and "main" are different names, so the comparison is carried out and the answer
  // carries no note.
  EXPECT_EQ(vcs::get_branch_diff(repo_, "origin/main", "main").value("note", ""), "");
}

TEST_F(BranchDiff, FailureTexts) {
  // Begins with the closing quote of the name, so that each case below can put the name in front.
  const std::string base_missing = "' not found. Leave base_branch empty to auto-detect the default branch.";
  const std::string head_missing = "' not found. Leave target_branch empty to use the current branch.";
  EXPECT_EQ(vcs::get_branch_diff(repo_, "nope", "feature"),
            json({{"error", "Base branch 'nope" + base_missing}}));
  EXPECT_EQ(vcs::get_branch_diff(repo_, "main", "nope"),
            json({{"error", "Target branch 'nope" + head_missing}}));
  // A name that looks like an option is reported as not found, just like a name that does not
  // exist.
  EXPECT_EQ(vcs::get_branch_diff(repo_, "main", "--output=/tmp/x"),
            json({{"error", "Target branch '--output=/tmp/x" + head_missing}}));
  EXPECT_EQ(vcs::get_branch_diff(repo_, "-p", "main"), json({{"error", "Base branch '-p" + base_missing}}));

  // A detached HEAD has no current branch; a head given by name still works.
  git(repo_, {"checkout", "-q", "--detach"});
  // The base is valid here, but the head has to come from the current branch. An empty head name
  // ends the same way, since it counts as not given.
  EXPECT_EQ(vcs::get_branch_diff(repo_, "main"), json({{"error", "Could not get current branch"}}));
  EXPECT_EQ(vcs::get_branch_diff(repo_), json({{"error", "Could not get current branch"}}));
  EXPECT_EQ(vcs::get_branch_diff(repo_, "main", ""), json({{"error", "Could not get current branch"}}));
  EXPECT_EQ(vcs::get_branch_diff(repo_, "main", "feature"), expected_feature_diff("main", 5));

  const TempDir plain;
  EXPECT_EQ(vcs::get_branch_diff(plain.path()), json({{"error", "Could not get current branch"}}));

  // With no default branch to find, the answer asks for a name instead of advising to leave it out.
  const fs::path trunk_only = plain.path() / "trunk-only";
  init_repo(trunk_only);
  write_file(trunk_only / "a.txt", "a\n");
  commit(trunk_only, "one", at(kJan05));
  git(trunk_only, {"branch", "-q", "-m", "trunk"});
  git(trunk_only, {"checkout", "-q", "-b", "topic"});
  // get_default_branch would answer "main" here too, so this case shows that the fallback name is
  // checked before it is used.
  EXPECT_EQ(vcs::get_branch_diff(trunk_only),
            json({{"error",
                   "Could not detect the default branch: this repository has no origin/HEAD, 'main' or "
                   "'master'. Name base_branch, the branch to compare against."}}));
  // When the caller names the missing "main", the usual text for an unknown base applies.
  EXPECT_EQ(vcs::get_branch_diff(trunk_only, "main"), json({{"error", "Base branch 'main" + base_missing}}));
  // topic was made on trunk's only commit, so there are no commits between them. The default of -1
  // keeps an error answer from passing as 0.
  EXPECT_EQ(vcs::get_branch_diff(trunk_only, "trunk").value("commit_count", -1), 0);
}

TEST_F(BranchDiff, PathsComeOutAsStoredForRenamesAndNonAsciiNames) {
  // Names git would quote and escape, or fold into "old => new", must still be paths of the tree.
  git(repo_, {"mv", "shared.txt", "renamed.txt"});
  write_file(repo_ / "donn\u00e9es \u00e9.txt", "x\n");
  // A tab also separates the columns of git's line counts, so a name with one in it must come
  // through whole.
  write_file(repo_ / "tab\tname.txt", "y\n");
  commit(repo_, "f4", at(kJan10 + 180));
  const auto diff = vcs::get_branch_diff(repo_, "main", "feature");
  ASSERT_FALSE(diff.contains("error")) << diff.dump();
  std::vector<std::string> paths;
  for (const auto& file : diff["files"]) paths.push_back(file["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"donn\u00e9es \u00e9.txt", "image.bin", "new.txt", "renamed.txt",
                                             "shared.txt", "tab\tname.txt"}));
  // The rename is the old path removed and the new one added, each with its own line counts.
  EXPECT_EQ(diff["files"][3], json({{"path", "renamed.txt"}, {"additions", 2}, {"deletions", 0}}));
  EXPECT_EQ(diff["files"][4], json({{"path", "shared.txt"}, {"additions", 0}, {"deletions", 1}}));
  for (const std::string& path : paths) {
    // The old path is gone from the checked-out branch; each other path must name a file on disk,
    // which a quoted or folded name would not.
    if (path != "shared.txt") {
      EXPECT_TRUE(fs::exists(repo_ / path)) << path;
    }
  }
}

TEST_F(BranchDiff, DiffThatFailsTwiceReturnsGitsMessage) {
  // A blob resolves but cannot be diffed as a branch.
  const std::string blob = trimmed(git(repo_, {"rev-parse", "HEAD:shared.txt"}));
  const Log log(kLogger);
  const auto result = vcs::get_branch_diff(repo_, blob, "feature");
  ASSERT_TRUE(result.contains("error")) << result.dump();
  const std::string error = result["error"];
  // The message comes from the second attempt, the one with the origin/ prefix, and keeps git's
  // line end.
  EXPECT_NE(error.find("origin/" + blob), std::string::npos) << error;
  EXPECT_EQ(error.back(), '\n');
  const auto entries = log.entries();
  // The record names the base as the caller gave it, without the prefix of the retry.
  const std::string warning =
      "get_branch_diff: diff failed for base=" + blob + " head=feature rc=128 stderr=fatal: ";
  // Exactly one warning: the first failure is not reported at this level.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [&](const Log::Entry& e) {
                            return e.level == Level::warning && e.message.starts_with(warning);
                          }),
            1);
}
