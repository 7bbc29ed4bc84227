// Pruning the hook entries of old releases from agents' settings files in a real temporary repository:
// only our commands go, the user's entries, members and their order stay.

#include "halvet_mordane/setup/legacysweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "halvet_mordane/utils/pyjson.h"
#include "support/log_capture.h"
#include "support/temp_repo.h"

namespace halvet_mordane::setup {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using test_support::read_file;
using test_support::write_file;

// The command planted where a test expects an entry to go. The counts expected below follow from
// how often it occurs in the planted JSON.
constexpr const char* kOurs = "halvet-mordane hooks session-start --agent=claude";

// Json is the ordered variant, so "type" is written before "command". Its objects also compare in
// member order, so an equality check between two Json values catches moved members too.
Json hook(const std::string& command) {
  return Json{{"type", "command"}, {"command", command}};
}

// What `action` writes to standard error (file descriptor 2) while it runs, through a pipe: a limit
// on file sizes does not cut it short. The pipe's buffer holds far more than a few lines.
std::string standard_error_of(const std::function<void()>& action) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  // Whatever stdio still holds for stderr belongs to the time before the action. Without this
  // flush it could turn up in the captured text.
  std::fflush(stderr);
  // Keeps the original destination of descriptor 2 open under another number, so that it can be
  // put back afterwards.
  const int saved = ::dup(2);
  ::dup2(pipe_ends[1], 2);
  ::close(pipe_ends[1]);
  // From here on descriptor 2 is the pipe's one write end in this process. Putting the saved
  // descriptor back in its place closes that end, which lets the read loop below reach end of file
  // instead of waiting.
  auto restore = [&] {
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
  };
  // An action that throws must not leave the whole test process writing its errors into the pipe,
  // so standard error is put back before the exception travels on.
  try {
    action();
  } catch (...) {
    restore();
    ::close(pipe_ends[0]);
    throw;
  }
  // Nothing drains the pipe while the action runs, so reading starts here, after the write end has
  // gone. The action's output therefore has to fit into the pipe's buffer.
  restore();
  std::string text;
  char buffer[4096];
  // A result of 0 is end of file; a negative one ends the loop as well and leaves the text
  // gathered so far.
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(pipe_ends[0]);
  return text;
}

// The exact text expected of a rewritten settings file: an indent of two spaces and one final
// newline. An empty object comes out as "{}" and a newline.
std::string pretty(const Json& value) {
  utils::pyjson::DumpOptions options;
  options.indent = 2;
  return utils::pyjson::dumps(value, options) + "\n";
}

// The iterator's order is unspecified, hence the sort. Names starting with a dot are listed too,
// so a hidden temporary file left behind would make a comparison fail.
Strings entries_in(const fs::path& dir) {
  Strings names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// --- the JSON rules -----------------------------------------------------------------------------------

TEST(HookRulesTest, EventValuesBecomeArrays) {
  // An array passes unchanged. Null, false, either zero and the empty string stand for no entries,
  // while any other value is wrapped as a single entry. The empty object is among the wrapped
  // ones: {} becomes [{}], not [].
  const struct {
    Json value;
    Json list;
  } cases[] = {
      {Json::array({1, 2}), Json::array({1, 2})},
      {Json::object(), Json::array({Json::object()})},
      {Json{{"a", 1}}, Json::array({Json{{"a", 1}}})},
      {true, Json::array({true})},
      {3, Json::array({3})},
      {"x", Json::array({"x"})},
      {nullptr, Json::array()},
      {false, Json::array()},
      {0, Json::array()},
      {0.0, Json::array()},
      {"", Json::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(_as_list(c.value), c.list) << c.value.dump();
}

TEST(HookRulesTest, OursMeansOurCommandAtAnyDepth) {
  // The match is case-sensitive, wants a single space, and takes text only from a "command" member
  // that is a string; a bare string is not ours. The search descends into arrays and into "hooks",
  // whether that is a list or an object. A user's command beside such a "hooks" does not shield
  // the entry, as the my-linter case shows.
  const struct {
    Json entry;
    bool ours;
  } cases[] = {
      {hook("halvet-mordane hooks"), true},
      {hook("/usr/local/bin/halvet-mordane hooks prompt --agent=cursor"), true},
      {hook("HALVET-MORDANE HOOKS session-start"), false},
      {hook("halvet-mordane  hooks"), false},
      {"halvet-mordane hooks", false},
      {Json{{"command", Json::array({"halvet-mordane hooks"})}}, false},
      {Json{{"matcher", "Read"}, {"hooks", Json::array({hook("lint"), hook(kOurs)})}}, true},
      {Json{{"hooks", Json{{"hooks", Json::array({hook(kOurs)})}}}}, true},
      {Json{{"matcher", "Read"}, {"hooks", Json::array()}}, false},
      {Json::array(), false},
      {Json::array({1, "x", hook(kOurs)}), true},
      {Json{{"command", "my-linter"}, {"hooks", Json::array({hook(kOurs)})}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_halvet_hook(c.entry), c.ours) << c.entry.dump();
}

TEST(HookRulesTest, CountsCommandsNotGroups) {
  // The sum is 2 + 0 + 1 + 1: the Read group holds two of ours, the bare string counts for
  // nothing, the lone hook is one, and the Write group has one as a plain object instead of a
  // list.
  const Json entries = Json::array({
      Json{{"matcher", "Read"}, {"hooks", Json::array({hook(kOurs), hook("lint"), hook(kOurs)})}},
      hook(kOurs),
      "halvet-mordane hooks",
      Json{{"matcher", "Write"}, {"hooks", hook(kOurs)}},
  });
  EXPECT_EQ(_count_halvet_commands(entries), 4);
  EXPECT_EQ(_count_halvet_commands(hook(kOurs)), 1);
  EXPECT_EQ(_count_halvet_commands(nullptr), 0);
}

TEST(HookRulesTest, NestedGroupsLoseOnlyOurInnerHooks) {
  // Three groups vanish here: Bash, which the pruning empties, and Edit and Glob, which had no
  // inner hooks to begin with. The Grep group survives, with its single hook object wrapped into a
  // list.
  const Json entries = Json::array({
      "kept as it is",
      Json{{"matcher", "Read"}, {"hooks", Json::array({hook(kOurs), hook("lint")})}, {"timeout", 5}},
      Json{{"matcher", "Bash"}, {"hooks", Json::array({hook(kOurs), hook(kOurs)})}},
      Json{{"matcher", "Edit"}, {"hooks", Json::array()}},
      Json{{"matcher", "Glob"}, {"hooks", nullptr}},
      Json{{"matcher", "Grep"}, {"hooks", hook("fmt")}},
      hook(kOurs),
      hook("user-tool"),
  });
  // As ordered objects compare by position, this also demands that "timeout" still follows "hooks"
  // in the Read group.
  const Json expected = Json::array({
      "kept as it is",
      Json{{"matcher", "Read"}, {"hooks", Json::array({hook("lint")})}, {"timeout", 5}},
      Json{{"matcher", "Grep"}, {"hooks", Json::array({hook("fmt")})}},
      hook("user-tool"),
  });
  EXPECT_EQ(_prune_nested_event(entries), expected);
}

TEST(HookRulesTest, BlocksDropEmptiedEventsAndCountWhatWentInEitherShape) {
  const Json block{
      {"SessionStart", Json::array({Json{{"hooks", Json::array({hook(kOurs)})}}})},
      {"PreToolUse",
       Json::array({Json{{"matcher", "Read"}, {"hooks", Json::array({hook(kOurs), hook("lint")})}}})},
      {"Empty", Json::array()},
      {"Null", nullptr},
      {"Bare", Json{{"matcher", "x"}, {"hooks", Json::array({hook("mine")})}}},
  };
  // One command goes from SessionStart, taking group and event with it, and one from PreToolUse,
  // where lint stays. Empty and Null are dropped without adding to the count. Bare holds nothing
  // of ours, yet comes back as a list of one.
  const auto [nested, nested_removed] = _prune_hooks_block(block, "nested");
  EXPECT_EQ(nested_removed, 2);
  // The expected value stands in its own parentheses because the preprocessor would otherwise
  // split the macro's arguments at the commas inside the braces.
  EXPECT_EQ(
      nested,
      (Json{{"PreToolUse", Json::array({Json{{"matcher", "Read"}, {"hooks", Json::array({hook("lint")})}}})},
            {"Bare", Json::array({Json{{"matcher", "x"}, {"hooks", Json::array({hook("mine")})}}})}}));
  // Flat entries are judged whole: a group holding one of ours goes with the user's hook in it.
  const auto [flat, flat_removed] = _prune_hooks_block(block, "flat");
  // The number is of our commands, one in each of the two groups. The lint hook that disappears
  // with the PreToolUse group is not counted.
  EXPECT_EQ(flat_removed, 2);
  EXPECT_EQ(flat,
            (Json{{"Bare", Json::array({Json{{"matcher", "x"}, {"hooks", Json::array({hook("mine")})}}})}}));
}

// --- files ----------------------------------------------------------------------------------------------

class LegacySweepTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }
  fs::path settings() const { return root() / ".claude/settings.json"; }
  // The one file in these tests that is deleted whole instead of being rewritten, provided that
  // our command occurs in its text.
  fs::path owned() const { return root() / ".github/hooks/halvet-cache.json"; }

  test_support::TempDir dir_;
};

TEST_F(LegacySweepTest, ClaudeSettingsKeepTheUsersHooksAndMembersInOrder) {
  const Json before{
      {"permissions", Json{{"allow", Json::array({"Bash(ls)"})}}},
      {"hooks", Json{{"SessionStart", Json::array({Json{{"hooks", Json::array({hook(kOurs)})}}})},
                     {"PreToolUse",
                      Json::array({Json{{"matcher", "Read"},
                                        {"hooks", Json::array({hook("halvet-mordane hooks pre-read"),
                                                               hook("~/bin/audit \u00e9t\u00e9")})}}})}}},
      {"model", "opus"},
  };
  // Written with an indent of four, so that the comparison below shows the whole file being laid
  // out anew with two, not just the hooks member edited.
  write_file(settings(), before.dump(4));
  // A mode narrower than the usual default, to show that the rewritten file takes over the
  // permissions of the old one.
  ASSERT_EQ(::chmod(settings().c_str(), 0600), 0);

  // One command goes from SessionStart and one from PreToolUse, which makes the 2 in the
  // description.
  EXPECT_EQ(prune_halvet_hooks(root()), Strings{".claude/settings.json (2 hooks)"});
  const Json after{
      {"permissions", Json{{"allow", Json::array({"Bash(ls)"})}}},
      {"hooks", Json{{"PreToolUse",
                      Json::array({Json{{"matcher", "Read"},
                                        {"hooks", Json::array({hook("~/bin/audit \u00e9t\u00e9")})}}})}}},
      {"model", "opus"},
  };
  const std::string text = read_file(settings());
  EXPECT_EQ(text, pretty(after));
  // dump(4) put the accented letters into the file as plain UTF-8, so the escapes found here come
  // from the rewrite.
  EXPECT_NE(text.find("\\u00e9t\\u00e9"), std::string::npos) << "non-ASCII is escaped";
  struct stat status {};
  ASSERT_EQ(::stat(settings().c_str(), &status), 0);
  // The mask drops the file-type bits and leaves the permission, set-id and sticky bits to
  // compare.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(entries_in(root() / ".claude"), Strings{"settings.json"}) << "no temporary file left";

  // Nothing of ours is left: a second pass finds nothing and writes nothing.
  struct stat first {};
  ::stat(settings().c_str(), &first);
  EXPECT_TRUE(prune_halvet_hooks(root()).empty());
  struct stat second {};
  ::stat(settings().c_str(), &second);
  // Swapping in a new file, even one with equal text, would show as another inode number.
  EXPECT_EQ(second.st_ino, first.st_ino);
}

TEST_F(LegacySweepTest, SettingsLeftWithoutHooksLoseTheMember) {
  // When the last event has gone, the "hooks" member goes too. Events that were empty or null
  // beforehand do not hold it back, as in the second case. The file itself stays, even if only {}
  // is left, and the other members keep their places.
  const struct {
    Json before;
    std::string after;
    std::string description;
  } cases[] = {
      {Json{{"hooks", Json{{"Stop", Json::array({Json{{"hooks", Json::array({hook(kOurs)})}}})}}}}, "{}\n",
       ".claude/settings.json (1 hook)"},
      {Json{{"env", Json{{"A", "1"}}},
            {"hooks", Json{{"UserPromptSubmit",
                            Json::array({Json{{"hooks", Json::array({hook(kOurs), hook(kOurs)})}}})},
                           {"Empty", Json::array()},
                           {"Null", nullptr}}},
            {"permissions", Json::object()}},
       "{\n  \"env\": {\n    \"A\": \"1\"\n  },\n  \"permissions\": {}\n}\n",
       ".claude/settings.json (2 hooks)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    write_file(settings(), c.before.dump());
    EXPECT_EQ(prune_halvet_hooks(root()), Strings{c.description});
    EXPECT_EQ(read_file(settings()), c.after);
  }
}

TEST_F(LegacySweepTest, FilesWithoutOurCommandsAreNotRewritten) {
  // Pruning would drop Empty and Null and wrap Bare into a list, so any rewrite would show. With
  // none of our commands found, the bytes stay as they are, down to the line break and the uneven
  // spacing. Odd holds two near misses: a bare string and a command in capitals.
  const std::string text =
      R"({"hooks": {"Empty": [], "Null": null, "Bare": {"command": "mine"},
          "Odd": ["halvet-mordane hooks", {"command": "HALVET-MORDANE HOOKS"}]}})";
  for (const char* path : {".claude/settings.json", ".cursor/hooks.json", ".windsurf/hooks.json"}) {
    write_file(root() / path, text);
  }
  write_file(owned(), "{\"hooks\": \"something of the user's\"}\n");
  test_support::LogCapture log("halvet_mordane.setup.legacysweep");
  EXPECT_TRUE(prune_halvet_hooks(root()).empty());
  for (const char* path : {".claude/settings.json", ".cursor/hooks.json", ".windsurf/hooks.json"}) {
    EXPECT_EQ(read_file(root() / path), text) << path;
  }
  EXPECT_TRUE(fs::exists(owned()));
  EXPECT_EQ(log.count("leaving " + owned().string() + " alone: no halvet hook commands in it"), 1);
}

TEST_F(LegacySweepTest, FlatFilesLoseWholeEntriesAndTheOwnedFileGoes) {
  // The count of 3 is one from beforeReadFile plus two nested in the stop entry. That entry is
  // removed whole although its own command, my-wrapper, is the user's, and the emptied stop event
  // goes with it.
  write_file(
      root() / ".cursor/hooks.json",
      Json{{"version", 1},
           {"hooks", Json{{"beforeReadFile", Json::array({hook(kOurs), hook("cursor-lint")})},
                          {"stop", Json::array({Json{{"command", "my-wrapper"},
                                                     {"hooks", Json::array({hook(kOurs), hook(kOurs)})}}})}}}}
          .dump());
  // A single object where a list is usual. It is taken as a list of one, and once it is gone
  // neither the event nor "hooks" remains, which leaves {}.
  write_file(root() / ".windsurf/hooks.json", Json{{"hooks", Json{{"pre_read_code", hook(kOurs)}}}}.dump());
  // The command sits under "bash" here, and in other tests this file is not JSON at all, so its
  // removal does not hang on a "command" member.
  write_file(owned(),
             "{\"hooks\": {\"sessionStart\": [{\"bash\": \"halvet-mordane hooks session-start\"}]}}\n");
  write_file(root() / ".github/workflows/ci.yml", "on: push\n");

  // The comparison fixes the order of the descriptions as well: .cursor, .windsurf, then the owned
  // file.
  const Strings expected{".cursor/hooks.json (3 hooks)", ".windsurf/hooks.json (1 hook)",
                         ".github/hooks/halvet-cache.json (removed)"};
  // A dry run says the same and changes nothing.
  const std::string cursor_before = read_file(root() / ".cursor/hooks.json");
  EXPECT_EQ(prune_halvet_hooks(root(), true), expected);
  EXPECT_EQ(read_file(root() / ".cursor/hooks.json"), cursor_before);
  EXPECT_TRUE(fs::exists(owned()));

  // The same list as for the dry run: had that run altered anything, this pass would find less to
  // report.
  EXPECT_EQ(prune_halvet_hooks(root()), expected);
  EXPECT_EQ(
      read_file(root() / ".cursor/hooks.json"),
      pretty(Json{{"version", 1}, {"hooks", Json{{"beforeReadFile", Json::array({hook("cursor-lint")})}}}}));
  EXPECT_EQ(read_file(root() / ".windsurf/hooks.json"), "{}\n");
  EXPECT_FALSE(fs::exists(owned()));
  EXPECT_FALSE(fs::exists(root() / ".github/hooks")) << "emptied directory removed";
  EXPECT_TRUE(fs::exists(root() / ".github/workflows/ci.yml"));
  EXPECT_TRUE(prune_halvet_hooks(root()).empty());
}

TEST_F(LegacySweepTest, TheOwnedFilesDirectoryStaysWhenSomethingElseIsInIt) {
  // Plain text instead of JSON; finding our command in it is enough for the file to go.
  write_file(owned(), "halvet-mordane hooks\n");
  write_file(root() / ".github/hooks/other.json", "{}\n");
  EXPECT_EQ(prune_halvet_hooks(root()), Strings{".github/hooks/halvet-cache.json (removed)"});
  EXPECT_EQ(entries_in(root() / ".github/hooks"), Strings{"other.json"});
  // With the directory emptied by the first pass, .github itself is never removed.
  fs::remove(root() / ".github/hooks/other.json");
  write_file(owned(), "halvet-mordane hooks\n");
  EXPECT_EQ(prune_halvet_hooks(root()).size(), 1u);
  EXPECT_FALSE(fs::exists(root() / ".github/hooks"));
  EXPECT_TRUE(fs::is_directory(root() / ".github"));
}

TEST_F(LegacySweepTest, UnreadableFilesAreSkippedWithoutAnError) {
  // Content that would be pruned if it were accepted. A file that still holds it after the call
  // was therefore refused, not just found to have nothing of ours.
  const std::string ours =
      Json{{"hooks", Json{{"Stop", Json::array({Json{{"hooks", Json::array({hook(kOurs)})}}})}}}}.dump();
  const fs::path outside = dir_ / "outside.json";
  // A file that parses but is no object holding a hook object is passed over without a record.
  const struct {
    const char* name;
    std::function<void()> plant;
    // Whether a log record about skipping is expected; cases that leave it out get true.
    bool recorded = true;
  } cases[] = {
      {"not JSON", [&] { write_file(settings(), "{\"hooks\": " + std::string(kOurs)); }},
      {"top-level array", [&] { write_file(settings(), "[" + ours + "]"); }, false},
      {"hooks not an object", [&] { write_file(settings(), "{\"hooks\": [" + ours + "]}"); }, false},
      {"byte-order mark", [&] { write_file(settings(), "\xEF\xBB\xBF" + ours); }},
      {"not UTF-8", [&] { write_file(settings(), ours.substr(0, ours.size() - 1) + ", \"x\": \"\xff\"}"); }},
      {"linked file",
       [&] {
         write_file(outside, ours);
         fs::create_directories(root() / ".claude");
         fs::create_symlink(outside, settings());
       }},
      {"linked directory",
       [&] {
         write_file(dir_ / "elsewhere/settings.json", ours);
         fs::create_symlink(dir_ / "elsewhere", root() / ".claude");
       }},
      {"over the size cap",
       [&] {
         // The padding alone is 1 MiB, so the file exceeds that while staying valid JSON with our
         // command in it. Size is then the one thing that sets it apart.
         Json big = Json::parse(ours);
         big["padding"] = std::string(1024 * 1024, 'x');
         write_file(settings(), big.dump());
       }},
      {"FIFO",
       [&] {
         fs::create_directories(root() / ".claude");
         // ASSERT_EQ returns from the function around it, which here is the lambda; the loop would
         // go on.
         ASSERT_EQ(::mkfifo(settings().c_str(), 0600), 0);
       }},  // a read would block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a symbolic link itself and not what it points to, so clearing up after
    // the linked-directory case leaves elsewhere/settings.json in place for the final check.
    fs::remove_all(root() / ".claude");
    c.plant();
    // is_regular_file follows links, so linked files are compared as well. It is false for the
    // FIFO, which must not be opened here because the read would wait for a writer.
    const std::string before = fs::is_regular_file(settings()) ? read_file(settings()) : "";
    // A new capture for each case, so that the count below covers this call alone.
    test_support::LogCapture log("halvet_mordane.setup.legacysweep");
    EXPECT_TRUE(prune_halvet_hooks(root()).empty());
    EXPECT_EQ(log.count("skipping unreadable hook config " + settings().string()), c.recorded ? 1 : 0);
    if (fs::is_regular_file(settings())) {
      EXPECT_EQ(read_file(settings()), before);
    }
  }
  EXPECT_EQ(read_file(outside), ours);
  EXPECT_EQ(read_file(dir_ / "elsewhere/settings.json"), ours);
}

TEST_F(LegacySweepTest, AFailedRewriteIsReportedAndTheOtherFilesStillPruned) {
  const std::string text =
      Json{{"hooks", Json{{"Stop", Json::array({Json{{"hooks", Json::array({hook(kOurs)})}}})}}}}.dump();
  write_file(settings(), text);
  // Deleting this file writes no file data, so it can still succeed under the limit that makes the
  // rewrite of the settings fail.
  write_file(owned(), std::string(kOurs) + "\n");
  test_support::LogCapture log("halvet_mordane.setup.legacysweep");
  Strings descriptions;
  // Works for every user, root included: with a file-size limit of one byte the new file's write fails.
  const std::string err = standard_error_of([&] {
    // A write beyond the limit raises SIGXFSZ, whose default action ends the process. With the
    // signal ignored, the write fails with an error that the code under test can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit tiny = old;
    // Just the soft limit is lowered. The hard limit stays, so an unprivileged process can raise
    // the soft one again afterwards.
    tiny.rlim_cur = 1;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    descriptions = prune_halvet_hooks(root());
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limits and signal actions belong to the whole process, so both are back to normal before the
    // checks and the tests that follow.
    std::signal(SIGXFSZ, SIG_DFL);
  });
  EXPECT_EQ(descriptions, Strings{".github/hooks/halvet-cache.json (removed)"});
  EXPECT_EQ(read_file(settings()), text);
  EXPECT_EQ(entries_in(root() / ".claude"), Strings{"settings.json"}) << "no temporary file left";
  EXPECT_TRUE(
      err.starts_with("halvet-mordane: could not remove stale hook entries from .claude/settings.json ("))
      << err;
  EXPECT_TRUE(err.ends_with("); fix the file's permissions and re-run `halvet-mordane init`.\n")) << err;
  // One newline means one line, so the system's reason between the parentheses may not bring a
  // line break with it.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  int warnings = 0;
  for (const auto& entry : log.entries()) {
    // Level and text are checked together, and the reason after the colon is left open because it
    // comes from the failed write.
    if (entry.level == journalkit::Level::warning &&
        entry.message.starts_with("could not prune stale halvet hooks from .claude/settings.json: "))
      ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(LegacySweepTest, AMissingRepositoryFindsNothing) {
  EXPECT_TRUE(prune_halvet_hooks(root() / "no-such-directory").empty());
  EXPECT_TRUE(prune_halvet_hooks(root()).empty());
}

}  // namespace
}  // namespace halvet_mordane::setup
