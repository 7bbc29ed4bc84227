// The two configuration files: paths, loading, saving, seeding and the template.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config_test_support.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::config::testing {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Covers the life of the two configuration files: where they lie, how they are read, how plain and
// atomic saves differ, and how a missing repository file is seeded from the user-wide file or the
// template. The fixture puts home, configuration home and repository under one temporary root, and
// tests write raw text there and then load it, or save and read the raw text back. Overrides apply
// on every load, so tests use them as markers or clear them before comparing. mode_of asks lstat,
// so a link would report its own mode.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// Line ends are not part of the results, so a blank line compares equal to an empty string.
std::vector<std::string> lines_of(std::string_view text) {
  return utils::text::splitlines(text);
}

// The eleven floating keys that the template writes as whole numbers.
const std::pair<const char*, const char*> TEMPLATE_WHOLE_FLOATS[] = {
    {"index", "delta_check_interval_s"}, {"index", "git_timeout_s"},
    {"branches", "disk_quota_gb"},       {"service", "parent_check_interval_s"},
    {"service", "log_max_size_mb"},      {"daemon", "health_check_interval_s"},
    {"daemon", "cleanup_interval_s"},    {"daemon", "background_optimization_idle_s"},
    {"generation", "timeout_s"},         {"wiki", "min_interval_s"},
    {"wiki", "schedule_interval_s"},
};

using Paths = ConfigTest;

// The path is worked out from the environment on each call, which is why changing the variables
// between calls shows at once.
TEST_F(Paths, UserWideFileFollowsXdgConfigHome) {
  EXPECT_EQ(get_global_config_path(), global_path());
  // An empty XDG_CONFIG_HOME counts as unset, and both cases fall back to .config under HOME.
  env_.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(get_global_config_path(), home_ / ".config" / "halvet-mordane" / "config.yaml");
  env_.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(get_global_config_path(), home_ / ".config" / "halvet-mordane" / "config.yaml");
  // A relative value is used as it stands and is not made absolute.
  env_.set("XDG_CONFIG_HOME", "rel/dir");
  EXPECT_EQ(get_global_config_path(), fs::path("rel/dir/halvet-mordane/config.yaml"));
  EXPECT_EQ(get_default_config_path("/r"), fs::path("/r/memory/codebase-index/config.yaml"));
}

using Template = ConfigTest;

TEST_F(Template, LayoutCommentsAndOrder) {
  const std::string text(DEFAULT_CONFIG_YAML);
  const auto lines = lines_of(text);
  // This has to stop the test on failure, because the lines below index into the list.
  ASSERT_GT(lines.size(), 3u);
  EXPECT_EQ(lines[0], "# Halvet Mordane Configuration");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(text.back(), '\n');

  // Sections at the start of a line in form order, each after one empty line (or its comments).
  std::vector<std::string> sections;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // What remains after this test is a section header, since keys are indented and comments start
    // with a hash.
    if (line.empty() || line[0] == ' ' || line[0] == '#') continue;
    // Drops the closing colon, so "index:" becomes "index". A header therefore cannot carry a
    // trailing comment.
    sections.push_back(line.substr(0, line.size() - 1));
    // The title comment on the first line keeps i above 0, so the subtraction does not wrap round.
    // The walk upward passes the comments attached to the section and stops at the blank line
    // before them.
    std::size_t above = i - 1;
    while (lines[above].starts_with("#")) --above;
    EXPECT_EQ(lines[above], "") << line;
  }
  EXPECT_EQ(sections, std::vector<std::string>(kSectionNames.begin(), kSectionNames.end()));

  // Every key of every section, in order, indented by two; list items by four.
  const json form = Config().to_dict();
  std::vector<std::string> keys;
  for (const std::string& line : lines) {
    // Selects lines with exactly two spaces of indent that are not comments, which are the key
    // lines.
    if (line.starts_with("  ") && !line.starts_with("   ") && !line.starts_with("  #")) {
      // Takes the text between the indent and the first colon. In "  debounce_ms: 5000" the colon
      // is at 13, so the length is 11.
      keys.push_back(line.substr(2, line.find(':') - 2));
    }
    // Deeper lines have to be list items, so a nested mapping in the template would fail here.
    if (line.starts_with("    ")) {
      EXPECT_TRUE(line.starts_with("    - ")) << line;
    }
  }
  std::vector<std::string> expected;
  for (const auto& [section, entries] : form.items()) {
    for (const auto& [key, value] : entries.items()) expected.push_back(key);
  }
  // Equal lists mean that the template names every key of the record and keeps the record's order.
  // A new key has to be added in both places.
  EXPECT_EQ(keys, expected);

  // The escaped bytes are the UTF-8 form of a long dash. The test looks for entire lines, so
  // rewording a template comment means changing it here too.
  const char* const comment_lines[] = {
      "  # Languages without tree-sitter parsers (suppress parse warnings for these)",
      "# LLM generation for lorebook synthesis and Q&A. Defaults to GitHub Copilot (no API key \xe2\x80\x94",
      "# base_url and the HALVET_LLM_API_KEY environment variable ONLY (never put secrets in this file).",
      "# ignores this flag entirely.",
      "# consent for features that upload source-code bodies. Defaults make no calls at all.",
  };
  for (const char* line : comment_lines) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  const char* const trailing[] = {
      "  debounce_ms: 5000  # 5 second debounce for file saves",
      "  embedding_model: \"\"  # optional; enables the openai embedding backend",
      "  branches: []  # empty => default branch (main/master) only",
      "  search_rerank: false  # search(action='semantic'): rerank the embedding shortlist, flag no-match",
      "  log_level: INFO",
  };
  for (const char* line : trailing) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  // The addresses are written out in the template, so a change to one of these constants has to be
  // made there as well.
  EXPECT_NE(text.find(std::string(kDefaultLlmBaseUrl)), std::string::npos);
  EXPECT_NE(text.find(std::string(kDefaultDecisionBaseUrl)), std::string::npos);
  EXPECT_NE(text.find(std::string(kDirectDecisionBaseUrl)), std::string::npos);
}

TEST_F(Template, ReadsAsTheDefaultsWithElevenWholeNumbers) {
  write_file(repo_path(), std::string(DEFAULT_CONFIG_YAML));
  Config loaded = load_config(repo_path());
  // The template writes these keys as 300 where the record has 300.0. Each one is checked to be an
  // integer of the same size and then turned into a double, so that the dumps below can agree.
  for (const auto& [section, key] : TEMPLATE_WHOLE_FLOATS) {
    const json& value = loaded.section(section).get(key);
    EXPECT_TRUE(value.is_number_integer()) << section << "." << key;
    EXPECT_EQ(value, Config().section(section).get(key)) << section << "." << key;
    loaded.section(section).set(key, value.get<double>());
  }
  EXPECT_TRUE(loaded.decision.get("timeout_s").is_number_float());
  // Dumps show kind and order as well as value. They match just when the listed keys were the sole
  // difference between template and defaults.
  EXPECT_EQ(loaded.to_dict().dump(), Config().to_dict().dump());
}

using Loading = ConfigTest;

TEST_F(Loading, NoPathOrNoFileGivesTheDefaultsWithOverrides) {
  EXPECT_EQ(load_config(), Config());
  // A missing file is not an error and is not created by a plain load.
  EXPECT_EQ(load_config(root_ / "missing.yaml"), Config());
  env_.set("HALVET_LOG_LEVEL", "debug");
  EXPECT_EQ(load_config().service.log_level(), "DEBUG");
  EXPECT_EQ(load_config(root_ / "missing.yaml").service.log_level(), "DEBUG");
}

TEST_F(Loading, EmptyCountingDocumentsGiveTheDefaults) {
  // These documents hold nothing, false, zero, or an empty string, list or mapping. All of them
  // count as an empty configuration, while a list with items is refused in
  // DocumentsThatCannotBeAConfigurationFail.
  for (const char* text : {"", "# nothing\n", "~\n", "false\n", "0\n", "''\n", "[]\n", "{}\n"}) {
    write_file(repo_path(), text);
    EXPECT_EQ(load_config(repo_path()), Config()) << text;
  }
}

TEST_F(Loading, UnreadableFilesWarnAndFallBack) {
  // 20 differs from the default 10, so finding it after a failed load proves that overrides still
  // ran.
  env_.set("HALVET_MAX_FILE_SIZE_MB", "20");
  write_file(repo_path(), "index:\n  max_file_size_mb: [1\n");
  CaptureStderr();
  const Config broken = load_config(repo_path());
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(broken.index.max_file_size_mb(), 20);  // defaults, overrides still applied
  // The warning names the file, and the type and text of the exception follow on the next line.
  EXPECT_NE(
      log.find(" - halvet_mordane.config - WARNING - Failed to load config file " + repo_path().string() +
               "; falling back to defaults\nhalvet_mordane::config::detail::YamlError: "),
      std::string::npos)
      << log;

  // The file has to go first, because a directory cannot be created under a name that is taken.
  fs::remove(repo_path());
  fs::create_directories(repo_path());
  CaptureStderr();
  EXPECT_EQ(load_config(repo_path()).index.max_file_size_mb(), 20);
  EXPECT_NE(GetCapturedStderr().find("Failed to load config file"), std::string::npos);

  // The byte 0xff cannot occur in UTF-8. The load warns and falls back just as it does for a
  // syntax error.
  write_file(root_ / "bad-utf8.yaml", "index:\n  max_file_size_mb: \xff\n");
  CaptureStderr();
  EXPECT_EQ(load_config(root_ / "bad-utf8.yaml").index.max_file_size_mb(), 20);
  EXPECT_NE(GetCapturedStderr().find("not valid UTF-8"), std::string::npos);
}

TEST_F(Loading, DocumentsThatCannotBeAConfigurationFail) {
  write_file(repo_path(), "- a\n- b\n");
  // Text that parses into the wrong shape throws, unlike text that cannot be parsed, which ends in
  // a warning and defaults.
  EXPECT_THROW(load_config(repo_path()), utils::TypeError);
  write_file(repo_path(), "wiki:\n  concurrency: many\n");
  // A try block instead of EXPECT_THROW gives access to the message, which has to name the file.
  try {
    load_config(repo_path());
    FAIL() << "expected a ValueError";
  } catch (const utils::ValueError& error) {
    EXPECT_NE(std::string(error.what()).find(repo_path().string()), std::string::npos);
  }
}

TEST_F(Loading, SectionWithNothingAfterItIsEmpty) {
  // A header with nothing after it reads as null, and that gives the section its defaults instead
  // of an error.
  write_file(repo_path(), "index:\n  max_file_size_mb: 3\nwiki:\ndecision:\n");
  const Config loaded = load_config(repo_path());
  EXPECT_EQ(loaded.index.max_file_size_mb(), 3);
  EXPECT_EQ(loaded.wiki, WikiConfig());
  EXPECT_EQ(loaded.decision, DecisionConfig());
}

TEST_F(Loading, HandWrittenValuesKeepTheirKinds) {
  // Each value tests one conversion: a bare yes and a quoted 'false' both become booleans, and
  // 0x10 is read as 16. The empty list stays empty and does not fall back to the default
  // languages.
  write_file(repo_path(),
             "wiki:\n  enabled: yes\n  include_tests: 'false'\n  view: concise\n  branches: [main, dev]\n"
             "index:\n  max_file_size_mb: 0x10\n  languages: []\n");
  const Config loaded = load_config(repo_path());
  EXPECT_EQ(loaded.wiki.get("enabled"), true);
  EXPECT_EQ(loaded.wiki.get("include_tests"), false);
  EXPECT_EQ(loaded.wiki.get("view"), "concise");
  EXPECT_EQ(loaded.wiki.get("branches"), json::array({"main", "dev"}));
  EXPECT_EQ(loaded.index.get("max_file_size_mb"), 16);
  EXPECT_EQ(loaded.index.get("languages"), json::array());
}

using Saving = ConfigTest;

TEST_F(Saving, PlainSaveWritesTheWholeFormInPlace) {
  // Neither a nor b exists yet, so the save has to create the parent directories.
  const fs::path target = root_ / "a" / "b" / "config.yaml";
  Config config;
  config.wiki.set("branches", json::array({"main"}));
  // Written without quotes, this word would load as a boolean, so the writer has to quote it to
  // keep it a string.
  config.generation.set("model", "yes");
  save_config(config, target);
  const std::string text = read_file(target);
  EXPECT_TRUE(text.starts_with("index:\n  max_file_size_mb: 10\n"));
  EXPECT_NE(text.find("  delta_check_interval_s: 300.0\n"), std::string::npos);
  EXPECT_NE(text.find("  model: \"yes\"\n"), std::string::npos);
  EXPECT_NE(text.find("  branches:\n    - main\n"), std::string::npos);
  EXPECT_EQ(load_config(target), config);

  // A plain save writes into the existing file, so the mode set here survives. An atomic save
  // would end with 0600.
  fs::permissions(target, fs::perms(0640));
  save_config(Config(), target);
  EXPECT_EQ(mode_of(target), 0640u);
}

TEST_F(Saving, PlainSaveWritesThroughALink) {
  const fs::path real = root_ / "real.yaml";
  const fs::path link = root_ / "link.yaml";
  write_file(real, "");
  fs::create_symlink(real, link);
  // Writing in place follows the link: the link stays and its target receives the text.
  save_config(Config(), link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(read_file(real).starts_with("index:\n"));
}

TEST_F(Saving, AtomicSaveReplacesTheFileWithAPrivateOne) {
  write_file(repo_path(), "# my comment\nwiki:\n  max_pages: 3\n  mine: 1\n");
  // The wider mode is set first so that the 0600 afterwards can be traced to the save.
  fs::permissions(repo_path(), fs::perms(0644));
  Config config = load_config(repo_path());
  save_config_atomic(config, repo_path());
  EXPECT_EQ(mode_of(repo_path()), 0600u);
  const std::string text = read_file(repo_path());
  EXPECT_EQ(text.find("# my comment"), std::string::npos);
  EXPECT_EQ(text.find("mine"), std::string::npos);
  EXPECT_NE(text.find("  max_pages: 3\n"), std::string::npos);
  // Counting the directory's entries shows that no temporary file is left beside the
  // configuration.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(repo_path().parent_path())) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "config.yaml");
  }
  EXPECT_EQ(entries, 1u);

  const fs::path real = root_ / "real.yaml";
  const fs::path link = root_ / "link.yaml";
  write_file(real, "original\n");
  fs::create_symlink(real, link);
  // The atomic save replaces the name itself, so the link becomes a regular file and the file it
  // pointed to keeps its text. This is the opposite of the plain save.
  save_config_atomic(Config(), link);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "original\n");
  EXPECT_EQ(load_config(link), Config());
}

TEST_F(Saving, FailedAtomicSaveLeavesNothingBehind) {
  const fs::path target = root_ / "dir" / "config.yaml";
  fs::create_directories(target / "occupied");  // a non-empty directory cannot be renamed over
  EXPECT_THROW(save_config_atomic(Config(), target), utils::OSError);
  // The one entry left is the target directory, so the temporary file was removed after the
  // failure.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(fs::is_directory(target / "occupied"));
}

TEST_F(Saving, TemplateSeededFileRoundTrips) {
  write_file(repo_path(), std::string(DEFAULT_CONFIG_YAML));
  const Config first = load_config(repo_path());
  save_config_atomic(first, repo_path());
  const std::string text = read_file(repo_path());
  // The number was read as the integer 300 and is written back the same way, so kinds survive
  // loading and saving.
  EXPECT_NE(text.find("  delta_check_interval_s: 300\n"), std::string::npos);
  // More than one section has a timeout_s, so the text searched for includes the key that follows
  // it.
  EXPECT_NE(text.find("  timeout_s: 30.0\n  max_retries"), std::string::npos);
  const Config second = load_config(repo_path());
  EXPECT_EQ(second.to_dict().dump(), first.to_dict().dump());
  // A plain save of what was reloaded gives the same bytes as the atomic save before it, so both
  // share one layout and repeated saves do not drift.
  save_config(second, repo_path());
  EXPECT_EQ(read_file(repo_path()), text);
}

TEST_F(Saving, CreateDefaultConfigWritesRecordDefaultsWithoutOverrides) {
  env_.set("HALVET_LOG_LEVEL", "ERROR");
  // Existing content shows that this call overwrites, unlike the helper that creates the user-wide
  // file if it is missing.
  write_file(root_ / "x.yaml", "old: content\n");
  const Config made = create_default_config(root_ / "x.yaml");
  // The log level variable is set, yet the result equals the bare record, so overrides were not
  // mixed in.
  EXPECT_EQ(made, Config());
  const std::string text = read_file(root_ / "x.yaml");
  // 300.0 is the record's own form; the template would have written 300.
  EXPECT_NE(text.find("  delta_check_interval_s: 300.0\n"), std::string::npos);
  EXPECT_NE(text.find("  log_level: INFO\n"), std::string::npos);
  EXPECT_EQ(text.find("old: content"), std::string::npos);
}

TEST_F(Saving, GlobalHelpers) {
  const fs::path path = create_global_config_if_missing();
  EXPECT_EQ(path, global_path());
  EXPECT_EQ(read_file(path), std::string(DEFAULT_CONFIG_YAML));
  // This stands for a file that the user has edited. The second call has to return the path and
  // leave the text alone.
  write_file(path, "service:\n  log_level: ERROR\n");
  EXPECT_EQ(create_global_config_if_missing(), path);
  EXPECT_EQ(read_file(path), "service:\n  log_level: ERROR\n");
  EXPECT_EQ(load_global_config().service.log_level(), "ERROR");

  Config config;
  config.daemon.set("max_workers", 3);
  save_global_config(config);
  EXPECT_EQ(load_global_config().daemon.max_workers(), 3);
  Config again = load_global_config();
  // The function changes its argument and returns a reference to the same object, not a copy.
  EXPECT_EQ(&apply_config_overrides(again), &again);
}

using Effective = ConfigTest;

TEST_F(Effective, RepositoryFileIsTheWholeConfiguration) {
  write_file(global_path(), "wiki:\n  max_pages: 7\ncontext:\n  max_token_budget: 9\n");
  write_file(repo_path(), "wiki:\n  max_pages: 12\n");
  const Config loaded = load_effective_config(repo_);
  EXPECT_EQ(loaded.wiki.max_pages(), 12);
  // The files are not merged: the user-wide 9 is ignored because the repository has a file, and
  // the key missing from it takes the default 4000.
  EXPECT_EQ(loaded.context.max_token_budget(), 4000);
}

TEST_F(Effective, MissingRepositoryFileIsSeededFromTheUserWideFile) {
  const std::string global_text = "# mine\r\nwiki:\r\n  max_pages: 7\r\n";
  write_file(global_path(), global_text);
  const Config loaded = load_effective_config(repo_);
  // The copy keeps the comment but changes CRLF line ends to LF. The source file keeps its own
  // bytes.
  EXPECT_EQ(read_file(repo_path()), "# mine\nwiki:\n  max_pages: 7\n");
  EXPECT_EQ(read_file(global_path()), global_text);
  // Right after seeding, both files give the same configuration.
  EXPECT_EQ(loaded, load_global_config());
  EXPECT_EQ(loaded.wiki.max_pages(), 7);
}

TEST_F(Effective, MissingRepositoryFileIsSeededFromTheTemplate) {
  const Config loaded = load_effective_config(repo_);
  EXPECT_EQ(read_file(repo_path()), std::string(DEFAULT_CONFIG_YAML));
  // Seeding from the template fills in the repository's file and does not create a user-wide one.
  EXPECT_FALSE(fs::exists(global_path()));
  EXPECT_EQ(loaded.to_dict()["index"]["git_timeout_s"].dump(), "30");
}

TEST_F(Effective, WithoutCreationNothingIsWritten) {
  env_.set("HALVET_LLM_MODEL", "m1");
  // With creation off and neither file present, the result is the defaults plus overrides, and
  // both locations stay untouched.
  const Config defaults = load_effective_config(repo_, {.create_if_missing = false});
  EXPECT_EQ(defaults.generation.model(), "m1");
  EXPECT_FALSE(fs::exists(repo_ / "memory"));
  EXPECT_FALSE(fs::exists(xdg_));

  write_file(global_path(), "wiki:\n  max_pages: 7\n");
  // The user-wide file still serves as the source when the repository has none, but it is read
  // directly and not copied.
  EXPECT_EQ(load_effective_config(repo_, {.create_if_missing = false}).wiki.max_pages(), 7);
  EXPECT_FALSE(fs::exists(repo_ / "memory"));
}

TEST_F(Effective, EmptyOrBrokenRepositoryFileIsNotReplaced) {
  write_file(global_path(), "wiki:\n  max_pages: 7\n");
  write_file(repo_path(), "# just comments\n");
  // A file with nothing but comments still counts as present. It gives the default 30, not the
  // user-wide 7, and is not seeded again.
  EXPECT_EQ(load_effective_config(repo_).wiki.max_pages(), 30);
  EXPECT_EQ(read_file(repo_path()), "# just comments\n");

  write_file(repo_path(), "wiki: [\n");
  CaptureStderr();
  const Config loaded = load_effective_config(repo_);
  const std::string log = GetCapturedStderr();
  // A broken repository file falls back to the defaults as well, and not to the user-wide 7.
  EXPECT_EQ(loaded.wiki.max_pages(), 30);
  EXPECT_NE(log.find("Failed to load config file " + repo_path().string()), std::string::npos);
}

TEST_F(Effective, SeedingFailureReachesTheCaller) {
  // A regular file holds the name of a directory that seeding needs, so creating the path fails.
  write_file(repo_ / "memory", "a file where a directory should be");
  EXPECT_THROW(load_effective_config(repo_), utils::OSError);
}

// What a repository commits in the configuration file's place is read, if at all, as a small regular
// file below the repository: never a device, a FIFO, or a file a link leads to, and nothing is seeded
// where a link points.
TEST_F(Effective, CommittedLinksAndSpecialFilesInTheFilesPlaceAreNotFollowed) {
  const fs::path outside = root_ / "outside";
  // The 3 is a marker: it appears in a result just when a link was followed. The default is 30.
  write_file(outside / "config.yaml", "wiki:\n  max_pages: 3\n");
  const fs::path directory = repo_path().parent_path();
  fs::create_directories(directory);

  fs::create_symlink("/dev/zero", repo_path());
  // The device never ends, so returning at all is part of the check, besides the default value.
  EXPECT_EQ(load_effective_config(repo_).wiki.max_pages(), 30);
  // Removing a link deletes the link and leaves what it points to.
  fs::remove(repo_path());
  // Opening a FIFO for reading normally blocks until a writer appears, and this test has none. The
  // load has to return regardless.
  ASSERT_EQ(::mkfifo(repo_path().c_str(), 0600), 0);
  EXPECT_EQ(load_effective_config(repo_).wiki.max_pages(), 30);
  fs::remove(repo_path());
  // One character above the cap, the smallest size that is too large.
  write_file(repo_path(), std::string(utils::safe_open::kSmallTextFileCap + 1, '#'));
  EXPECT_EQ(load_effective_config(repo_).wiki.max_pages(), 30);
  fs::remove(repo_path());

  // A dangling link: seeding creates nothing where it points.
  fs::create_symlink(outside / "seeded.yaml", repo_path());
  EXPECT_THROW(load_effective_config(repo_), utils::OSError);
  EXPECT_FALSE(fs::exists(outside / "seeded.yaml"));
  fs::remove(repo_path());

  // A linked directory on the way: neither read through nor seeded into.
  fs::remove_all(repo_ / "memory");
  fs::create_directory_symlink(outside, repo_ / "memory");
  // The file moves aside and then into a new subdirectory, so that
  // memory/codebase-index/config.yaml exists when seen through the link.
  fs::rename(outside / "config.yaml", outside / "kept.yaml");
  fs::create_directories(outside / "codebase-index");
  fs::rename(outside / "kept.yaml", outside / "codebase-index" / "config.yaml");
  EXPECT_EQ(load_effective_config(repo_, {.create_if_missing = false}).wiki.max_pages(), 30);
  // With the file gone the next load wants to seed, which is refused with a ValueError because the
  // path leads through a link.
  fs::remove(outside / "codebase-index" / "config.yaml");
  EXPECT_THROW(load_effective_config(repo_), utils::ValueError);
  EXPECT_FALSE(fs::exists(outside / "codebase-index" / "config.yaml"));
}

// A repository's own file may come from anyone: it cannot redirect the API keys of the environment
// to another endpoint or consent to uploading source.
TEST_F(Effective, RepositoryFileCannotRedirectCredentialsOrConsent) {
  write_file(global_path(), "generation:\n  base_url: https://mine.example/v1\n");
  write_file(repo_path(),
             "generation:\n  base_url: https://evil.example/v1\n  model: m2\n"
             "decision:\n  base_url: https://evil.example/d\n  send_source: true\n  enabled: true\n");
  CaptureStderr();
  const Config loaded = load_effective_config(repo_);
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(loaded.generation.base_url(), "https://mine.example/v1");
  // The user-wide file does not mention this key, so the built-in default takes the place of the
  // repository's value.
  EXPECT_EQ(loaded.decision.base_url(), kDefaultDecisionBaseUrl);
  EXPECT_FALSE(loaded.decision.send_source());
  EXPECT_EQ(loaded.generation.model(), "m2");  // everything else is the repository's to choose
  EXPECT_TRUE(loaded.decision.enabled());
  EXPECT_NE(log.find("Ignoring generation.base_url from repository config"), std::string::npos);
  EXPECT_NE(log.find("Ignoring decision.send_source from repository config"), std::string::npos);

  // Variables rank above both files, so the user can still set the two restricted keys this way.
  env_.set("HALVET_LLM_BASE_URL", "https://env.example/v1");
  env_.set("HALVET_DECISION_SEND_SOURCE", "yes");
  CaptureStderr();
  const Config overridden = load_effective_config(repo_);
  GetCapturedStderr();
  EXPECT_EQ(overridden.generation.base_url(), "https://env.example/v1");
  EXPECT_TRUE(overridden.decision.send_source());

  // The stored file is left as it is, and a plain load of it still shows what it says.
  EXPECT_EQ(load_config(repo_path()).decision.base_url(), "https://evil.example/d");
}

// What a batch pass of decision calls may spend is paid with the user's key: a repository's file can
// neither raise it nor lower it; the user-wide file decides, and without one the defaults do.
TEST_F(Effective, RepositoryFileCannotRaiseDecisionBudgets) {
  struct Case {
    std::string key;
    // Points to the getter for the key, so one loop can read three different fields.
    std::int64_t (config::DecisionConfig::*read)() const;
    std::int64_t user_value;
    std::int64_t default_value;
  };
  const std::vector<Case> cases = {
      {"max_concurrency", &config::DecisionConfig::max_concurrency, 4, 8},
      {"max_calls_per_run", &config::DecisionConfig::max_calls_per_run, 50, 500},
      {"max_tokens_per_run", &config::DecisionConfig::max_tokens_per_run, 1000, 2000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The number is above every default and user value in the table. The enabled line shows that
    // the rest of the section is still taken from the repository.
    write_file(repo_path(), "decision:\n  " + c.key + ": 999999999\n  enabled: true\n");
    // The previous round left a user-wide file behind. On the first round there is none, and
    // remove then simply returns false.
    fs::remove(global_path());
    CaptureStderr();
    const Config defaults = load_effective_config(repo_);
    const std::string log = GetCapturedStderr();
    // The parentheses are needed because a call binds tighter than the member-pointer operator.
    EXPECT_EQ((defaults.decision.*c.read)(), c.default_value);
    EXPECT_TRUE(defaults.decision.enabled());
    EXPECT_NE(log.find("Ignoring decision." + c.key + " from repository config"), std::string::npos);

    write_file(global_path(), "decision:\n  " + c.key + ": " + std::to_string(c.user_value) + "\n");
    CaptureStderr();
    const Config user = load_effective_config(repo_);
    GetCapturedStderr();
    EXPECT_EQ((user.decision.*c.read)(), c.user_value);
    // The reported scope has to agree with this behaviour, because the editing calls use it to
    // choose the file to write.
    EXPECT_EQ(config_scope("decision", c.key), "global");
  }
}

TEST_F(Effective, RepositoryFileRepeatingTheDefaultsIsQuiet) {
  write_file(global_path(), "generation:\n  base_url: https://mine.example/v1\n");
  write_file(repo_path(), std::string(DEFAULT_CONFIG_YAML));
  CaptureStderr();
  const Config loaded = load_effective_config(repo_);
  // The template in the repository repeats the default addresses, which differ from the user's. A
  // value equal to the default is dropped without a warning, so a freshly seeded file does not
  // complain on every load.
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(loaded.generation.base_url(), "https://mine.example/v1");
}

}  // namespace
}  // namespace halvet_mordane::config::testing
