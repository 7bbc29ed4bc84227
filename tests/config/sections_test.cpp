// Section records, their defaults and typed reads, and the dictionary form.

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/utils/errors.h"
#include "support/log_capture.h"
#include "support/temp_repo.h"

namespace halvet_mordane::config {
namespace {

using json = nlohmann::ordered_json;

// Exercises the section records and the two ways in and out of them. A record stores a JSON value
// per field: get and set work by name and take values of the wrong type, while typed reads such as
// max_pages() convert on the way out or throw TypeError. Config::from_dict converts some keys at
// once and leaves others as given, so a bad value there may surface only at the typed read. Names
// that do not exist are refused by section, get and set, but dropped by from_dict. One test goes
// through a YAML file on disk.
const json DEFAULT_LANGUAGES = {"typescript", "javascript", "python", "java", "go",      "csharp",
                                "rust",       "ruby",       "php",    "sql",  "markdown"};

TEST(Sections, DefaultConfigHoldsEverySectionAndKeyInOrder) {
  // ordered_json keeps insertion order, which is what lets the checks below speak of a first and a
  // last key.
  const json form = Config().to_dict();
  std::vector<std::string> sections;
  std::vector<std::size_t> counts;
  std::size_t total = 0;
  for (const auto& [name, keys] : form.items()) {
    sections.push_back(name);
    counts.push_back(keys.size());
    total += keys.size();
  }
  EXPECT_EQ(sections, (std::vector<std::string>{"index", "branches", "context", "service", "daemon",
                                                "generation", "wiki", "decision"}));
  // The counts follow the order of the section names above. A new field must raise its section's
  // count and the total: 7 + 3 + 4 + 6 + 8 + 9 + 32 + 13 = 82.
  EXPECT_EQ(counts, (std::vector<std::size_t>{7, 3, 4, 6, 8, 9, 32, 13}));
  EXPECT_EQ(total, 82u);
  EXPECT_EQ(form["index"].begin().key(), "max_file_size_mb");
  EXPECT_EQ(std::prev(form["decision"].end()).key(), "search_rerank");
}

TEST(Sections, DefaultsKeepTheirKinds) {
  const Config config;
  const json& branches = config.branches.values();
  // The kind is checked apart from the value because 2 and 2.0 compare equal as JSON but are
  // written differently.
  EXPECT_TRUE(branches["disk_quota_gb"].is_number_float());
  EXPECT_EQ(branches["disk_quota_gb"].get<double>(), 2.0);
  EXPECT_TRUE(config.wiki.get("schedule_interval_s").is_number_float());
  // The ending of a key does not tell its kind: this time in seconds is an integer, while
  // schedule_interval_s and health_check_interval_s are floats.
  EXPECT_TRUE(config.daemon.get("idle_worker_timeout_s").is_number_integer());
  EXPECT_EQ(config.daemon.get("idle_worker_timeout_s").get<int>(), 3600);
  EXPECT_TRUE(config.daemon.get("health_check_interval_s").is_number_float());
  EXPECT_TRUE(config.index.get("max_file_size_mb").is_number_integer());
  EXPECT_TRUE(config.service.get("log_max_size_mb").is_number_float());
  EXPECT_EQ(config.generation.get("embedding_model"), "");
  EXPECT_EQ(config.index.get("languages"), DEFAULT_LANGUAGES);
  EXPECT_EQ(config.index.get("no_parser_languages").size(), 10u);
  EXPECT_EQ(config.wiki.get("branches"), json::array());
}

TEST(Sections, DefaultsMakeNoModelCalls) {
  const Config config;
  // Each of these switches has to be turned on explicitly; a default that became true would fail
  // here under its own name.
  for (const char* key :
       {"enabled", "send_source", "ask_filter", "resolve_edges", "lint_pairs", "search_rerank"}) {
    EXPECT_EQ(config.decision.get(key), false) << key;
  }
  EXPECT_FALSE(config.wiki.enabled());
  EXPECT_EQ(config.wiki.schedule_interval_s(), 0.0);
}

TEST(Sections, TypedAccessorsReadTheDefaults) {
  const Config config;
  EXPECT_EQ(config.index.max_file_size_mb(), 10);
  EXPECT_EQ(config.index.git_timeout_s(), 30.0);
  EXPECT_EQ(config.index.languages().front(), "typescript");
  EXPECT_EQ(config.service.log_level(), "INFO");
  EXPECT_EQ(config.daemon.startup_mode(), "on-demand");
  EXPECT_EQ(config.generation.model(), "claude-opus-4.8");
  EXPECT_EQ(config.generation.base_url(), kDefaultLlmBaseUrl);
  EXPECT_TRUE(config.generation.stream());
  EXPECT_EQ(config.generation.temperature(), 0.2);
  EXPECT_EQ(config.decision.base_url(), kDefaultDecisionBaseUrl);
  EXPECT_EQ(config.decision.max_tokens_per_run(), 2000000);
  EXPECT_EQ(config.wiki.planning(), "structural");
  EXPECT_TRUE(config.wiki.branches().empty());
}

TEST(Sections, ListsAndSectionsAreOwnedByEachRecord) {
  IndexConfig first;
  // This is a copy, so the push_back below does not reach the record until set stores the list
  // again.
  json languages = first.get("languages");
  languages.push_back("cobol");
  first.set("languages", languages);
  // A record built afterwards still has the original list, so the defaults are not shared with a
  // record that was changed.
  EXPECT_EQ(IndexConfig().get("languages"), DEFAULT_LANGUAGES);

  Config a;
  // Copying a Config copies its lists too: the change to b must not show in a.
  Config b = a;
  b.wiki.set("branches", json::array({"dev"}));
  EXPECT_EQ(a.wiki.get("branches"), json::array());
  EXPECT_EQ(Config().wiki.get("branches"), json::array());
  // "branches" is both a key of the wiki section and a section of its own, and writing the one
  // must leave the other alone.
  EXPECT_EQ(Config().branches.max_count(), 10);  // the top-level section is untouched
}

TEST(Sections, EqualityFollowsEveryField) {
  Config a;
  Config b;
  EXPECT_EQ(a, b);
  b.context.set("max_token_budget", 4001);
  EXPECT_NE(a, b);
  // Records of different sections can be compared and are unequal.
  EXPECT_FALSE(IndexConfig() == BranchesConfig());
}

TEST(Sections, RecordsAcceptAnyValueAndTypedReadsSayWhatIsWrong) {
  Config config;
  // set checks the name but not the value, so the wrong type is stored and the complaint comes
  // from the typed read below.
  config.wiki.set("max_pages", "lots");
  EXPECT_EQ(config.wiki.get("max_pages"), "lots");
  try {
    config.wiki.max_pages();
    FAIL() << "expected a TypeError";
  } catch (const utils::TypeError& error) {
    EXPECT_STREQ(error.what(), "Config value wiki.max_pages is 'lots', expected int");
  }
  config.wiki.set("max_pages", 12.9);
  // The typed read cuts the fraction, 12.9 to 12, instead of refusing it.
  EXPECT_EQ(config.wiki.max_pages(), 12);
  config.index.set("git_timeout_s", 30);
  EXPECT_EQ(config.index.git_timeout_s(), 30.0);
  config.generation.set("model", 5);
  EXPECT_EQ(config.generation.model(), "5");
  config.index.set("languages", "go");
  // A typed read does not split text into a list, unlike coerce_value, which turns "go, sql" into
  // entries. A bare string is therefore an error here.
  EXPECT_THROW(config.index.languages(), utils::TypeError);
}

TEST(Sections, BooleanReadsUnderstandQuotedWords) {
  Config config;
  // Words are trimmed and matched without regard to case. Empty text and null read as false here,
  // whereas coerce_value refuses null for a boolean.
  const std::pair<json, bool> cases[] = {
      {"false", false}, {"False", false}, {" no ", false}, {"off", false}, {"0", false}, {"", false},
      {"true", true},   {"YES", true},    {"on", true},    {1, true},      {0.0, false}, {nullptr, false},
  };
  for (const auto& [value, expected] : cases) {
    config.wiki.set("enabled", value);
    EXPECT_EQ(config.wiki.enabled(), expected) << value.dump();
  }
  config.wiki.set("enabled", "maybe");
  // A word that is neither a yes nor a no is an error; it does not fall back to false.
  EXPECT_THROW(config.wiki.enabled(), utils::TypeError);
}

TEST(Sections, UnknownNamesAreRefused) {
  Config config;
  EXPECT_THROW(config.section("Wiki"), ConfigKeyError);
  EXPECT_THROW(config.wiki.get("nope"), ConfigKeyError);
  EXPECT_THROW(config.wiki.set("nope", 1), ConfigKeyError);
  // Comparing addresses shows that section returns the member itself and not a copy, so a set
  // through the result changes this Config.
  EXPECT_EQ(&config.section("daemon"), static_cast<Section*>(&config.daemon));
}

TEST(Sections, FieldDescriptionsGiveNameTypeAndDefault) {
  const auto fields = section_fields("generation");
  // A fatal check, because the lines below index up to fields[8].
  ASSERT_EQ(fields.size(), 9u);
  // Positions follow the declared order of the fields, so inserting or moving a field of this
  // section shifts the indexes used here.
  EXPECT_EQ(fields[0].name, "provider");
  EXPECT_EQ(type_name(fields[0].type), "str");
  EXPECT_EQ(type_name(fields[4].type), "float");
  EXPECT_EQ(type_name(fields[5].type), "int");
  EXPECT_EQ(type_name(fields[8].type), "bool");
  EXPECT_EQ(type_name(section_fields("index")[5].type), "list");
  EXPECT_EQ(field_default("wiki", "max_pages"), 30);
  EXPECT_THROW(section_fields("nope"), ConfigKeyError);
}

// --- dictionary form ---

TEST(DictionaryForm, EmptyMappingGivesTheDefaults) {
  const Config config = Config::from_dict(json::object());
  EXPECT_EQ(config, Config());
  EXPECT_EQ(config.to_dict(), Config().to_dict());
}

TEST(DictionaryForm, RoundTripKeepsValuesAndNumberKinds) {
  json data = json::object();
  // The integer 30 goes to two time-outs on purpose: index.git_timeout_s keeps the kind it was
  // given, while decision.timeout_s is converted to a float.
  data["index"] = {{"git_timeout_s", 30}, {"languages", json::array()}};
  data["decision"] = {{"timeout_s", 30}};
  data["wiki"] = {{"concurrency", "6"}, {"enrich_threshold", 1}};
  const Config first = Config::from_dict(data);
  EXPECT_TRUE(first.index.get("git_timeout_s").is_number_integer());
  EXPECT_TRUE(first.decision.get("timeout_s").is_number_float());
  // An empty list that was given stays empty; the default languages apply only when the key is
  // absent.
  EXPECT_EQ(first.index.get("languages"), json::array());
  EXPECT_EQ(first.wiki.get("concurrency"), 6);
  EXPECT_TRUE(first.wiki.get("enrich_threshold").is_number_float());

  const json form = first.to_dict();
  // The written form shows the kind that equality would hide: "30" here and "30.0" on the next
  // line.
  EXPECT_EQ(form["index"]["git_timeout_s"].dump(), "30");
  EXPECT_EQ(form["decision"]["timeout_s"].dump(), "30.0");
  const Config second = Config::from_dict(form);
  EXPECT_EQ(second, first);
  // Comparing the text proves that a second pass changes nothing, neither the number kinds nor the
  // order of the keys.
  EXPECT_EQ(second.to_dict().dump(), form.dump());
}

TEST(DictionaryForm, ConversionsOfTheMarkedKeys) {
  struct Case {
    const char* section;
    const char* key;
    json given;
    json expected;
  };
  // These conversions are looser than those of coerce_value: true becomes the int 1 here but is
  // refused there, and null becomes false for a boolean. A boolean from something other than text
  // follows emptiness or zero, so an array with one entry is true.
  const Case cases[] = {
      {"wiki", "concurrency", "6", 6},
      {"wiki", "concurrency", " -3 ", -3},
      {"wiki", "concurrency", 2.9, 2},
      {"wiki", "concurrency", -2.9, -2},
      {"wiki", "concurrency", true, 1},
      {"decision", "max_tokens_per_run", true, 1},
      {"decision", "timeout_s", "12.5", 12.5},
      {"decision", "timeout_s", false, 0.0},
      {"decision", "model", 5, "5"},
      {"decision", "base_url", 1.5, "1.5"},
      {"decision", "send_source", 0, false},
      {"decision", "send_source", nullptr, false},
      {"decision", "send_source", json::array({1}), true},
      // A quoted boolean in a file means what it says.
      {"wiki", "include_tests", "false", false},
      {"wiki", "include_tests", "no", false},
      {"wiki", "include_tests", "Yes", true},
      {"decision", "enabled", "", false},
  };
  for (const Case& c : cases) {
    json data = {{c.section, {{c.key, c.given}}}};
    // The Config is a temporary that ends with this statement, so the value is copied into got and
    // not held by reference.
    const json got = Config::from_dict(data).section(c.section).get(c.key);
    EXPECT_EQ(got, c.expected) << c.section << "." << c.key << " given " << c.given.dump();
    EXPECT_EQ(got.type(), c.expected.type()) << c.section << "." << c.key << " given " << c.given.dump();
  }
}

TEST(DictionaryForm, ValuesThatAConversionCannotTakeFail) {
  // Text must be a whole number, so "2.5" fails although the number 2.9 is cut to 2. Null has no
  // int or float reading, unlike the boolean case above.
  const std::pair<const char*, json> cases[] = {
      {"concurrency", "2.5"},         {"concurrency", "many"},    {"concurrency", nullptr},
      {"concurrency", json::array()}, {"include_tests", "maybe"},
  };
  for (const auto& [key, given] : cases) {
    EXPECT_THROW(Config::from_dict({{"wiki", {{key, given}}}}), utils::ValueError)
        << key << " " << given.dump();
  }
  EXPECT_THROW(Config::from_dict({{"decision", {{"timeout_s", nullptr}}}}), utils::ValueError);
  EXPECT_THROW(Config::from_dict({{"decision", {{"max_retries", json::array({1})}}}}), utils::ValueError);
  // The "many" row above already covers the throw; this block looks at the text, where the section
  // and key come before the conversion's own message.
  try {
    Config::from_dict({{"wiki", {{"concurrency", "many"}}}});
  } catch (const utils::ValueError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Invalid value for wiki.concurrency: invalid literal for int() with base 10: 'many'");
  }
}

TEST(DictionaryForm, UnconvertedKeysKeepWhateverTheyAreGiven) {
  // None of these keys is converted on loading, so text, null and a bare string in place of a list
  // all come through unchanged.
  const json data = {{"index", {{"max_file_size_mb", "ten"}, {"git_timeout_s", nullptr}}},
                     {"wiki", {{"enabled", "false"}, {"branches", "main"}}}};
  const Config config = Config::from_dict(data);
  EXPECT_EQ(config.index.get("max_file_size_mb"), "ten");
  EXPECT_TRUE(config.index.get("git_timeout_s").is_null());
  EXPECT_EQ(config.wiki.get("enabled"), "false");
  // The stored value is still the text "false". The typed read interprets the word, so a non-empty
  // string does not switch the wiki on.
  EXPECT_FALSE(config.wiki.enabled());
  EXPECT_EQ(config.wiki.get("branches"), "main");
}

TEST(DictionaryForm, AGitTimeOutThatIsNotAFiniteTimeAboveZeroGivesWayToTheDefault) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    json given;
    json kept;
    std::string warning;  // empty: none
  };
  // The shared tail of the warnings; each row puts the key and the refused value in front of it.
  const std::string refused =
      ": a time-out must be a finite number of seconds above zero; using the default 30.0";
  // Zero, negative and non-finite numbers are replaced by 30.0 with one warning. Accepted numbers
  // keep their kind, so 12 stays an integer and does not become 12.0.
  const Case cases[] = {
      {0, 30.0, "Ignoring index.git_timeout_s=0" + refused},
      {-5, 30.0, "Ignoring index.git_timeout_s=-5" + refused},
      {-0.5, 30.0, "Ignoring index.git_timeout_s=-0.5" + refused},
      {nan, 30.0, "Ignoring index.git_timeout_s=nan" + refused},
      {inf, 30.0, "Ignoring index.git_timeout_s=inf" + refused},
      {-inf, 30.0, "Ignoring index.git_timeout_s=-inf" + refused},
      {12, 12, ""},
      {0.25, 0.25, ""},
      {nullptr, nullptr, ""},  // not a number: left for the typed read to refuse, as before
  };
  for (const Case& c : cases) {
    // A new capture for each case, in place before from_dict runs, so that entries from an earlier
    // case do not count.
    const test_support::LogCapture log("halvet_mordane.config");
    const Config config = Config::from_dict({{"index", {{"git_timeout_s", c.given}}}});
    // Comparing the text tells 12 from 12.0, which JSON equality would not. In the failure label
    // nan and the infinities print as null, since JSON has no form for them.
    EXPECT_EQ(config.index.get("git_timeout_s").dump(), c.kept.dump()) << c.given.dump();
    std::vector<test_support::LogCapture::Entry> expected;
    if (!c.warning.empty()) expected.push_back({journalkit::Level::warning, c.warning});
    // The whole list is compared, so an extra or repeated log entry fails the case, as does any
    // entry for an accepted value.
    EXPECT_EQ(log.entries(), expected) << c.given.dump();
  }
}

TEST(DictionaryForm, ACommittedFileCannotSetAGitTimeOutOfNothing) {
  const test_support::TempDir tmp;
  // The first three are YAML's spellings of non-finite numbers. They have to arrive as numbers,
  // because the rule leaves other kinds for the typed read to refuse.
  for (const std::string value : {".nan", "-.inf", ".inf", "0", "-1"}) {
    // Each pass overwrites the same path, so load_config has to read the file again each time.
    test_support::write_file(tmp / "config.yaml", "index:\n  git_timeout_s: " + value + "\n");
    EXPECT_EQ(load_config(tmp / "config.yaml").index.git_timeout_s(), 30.0) << value;
  }
}

TEST(DictionaryForm, UnknownEntriesAreDroppedAndSectionsStayApart) {
  // "Wiki" differs from a real section only in case and is dropped like "extra", although
  // section("Wiki") throws.
  json data = {{"wiki", {{"branches", {"dev"}}, {"colour", "blue"}}}, {"extra", {{"a", 1}}}, {"Wiki", {}}};
  const Config config = Config::from_dict(data);
  const json form = config.to_dict();
  EXPECT_FALSE(form.contains("extra"));
  EXPECT_FALSE(form["wiki"].contains("colour"));
  EXPECT_EQ(config.wiki.get("branches"), json::array({"dev"}));
  // The wiki's own "branches" key must not leak into the section of that name; the reverse case
  // below checks the other direction.
  EXPECT_EQ(config.branches, BranchesConfig());
  const Config reverse = Config::from_dict({{"branches", {{"max_count", 3}}}});
  EXPECT_EQ(reverse.wiki.get("branches"), json::array());
}

TEST(DictionaryForm, SectionShapes) {
  EXPECT_EQ(Config::from_dict({{"wiki", json::object()}}).wiki, WikiConfig());
  // A section name followed by nothing reads as null: an empty section, not a failure.
  EXPECT_EQ(Config::from_dict({{"wiki", nullptr}}).wiki, WikiConfig());
  // Only a mapping or null will do for a section. Even an empty array is refused and not taken for
  // an empty section.
  EXPECT_THROW(Config::from_dict({{"wiki", json::array()}}), utils::TypeError);
  EXPECT_THROW(Config::from_dict({{"wiki", "text"}}), utils::TypeError);
  // The outermost value must be a mapping as well.
  EXPECT_THROW(Config::from_dict(json::array({1})), utils::TypeError);
  EXPECT_THROW(Config::from_dict("text"), utils::TypeError);
}

TEST(DictionaryForm, MissingListsAreNewEachTime) {
  Config a = Config::from_dict(json::object());
  const Config b = Config::from_dict(json::object());
  json languages = a.index.get("languages");
  languages.push_back("cobol");
  a.index.set("languages", languages);
  // Both configurations got their languages from the defaults; b keeping the original list shows
  // that each load made its own.
  EXPECT_EQ(b.index.get("languages"), DEFAULT_LANGUAGES);
}

}  // namespace
}  // namespace halvet_mordane::config
