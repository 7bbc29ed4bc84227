/*
 * Checks the file and language filters against tables of inputs and expected answers, then runs
 * the header's own tables through the same predicates, so an entry added there is tried too. The
 * first three tests share one struct and print the input when a row fails. The last one covers how
 * the tables relate, since a path can pass both file checks.
 */
#include "halvet_mordane/utils/sourcegate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace hm = halvet_mordane::utils;

namespace {

struct Case {
  std::string input;
  bool expected;
};

TEST(IsNonApiFile, DecisionTable) {
  const std::vector<Case> cases = {
      {"schema.sql", true},
      {"db/migrations/001.DDL", true},
      {"docs/GUIDE.MD", true},
      {"api.yaml", false},
      {"openapi.json", false},
      {"controller.py", false},
      {"notes.md.bak", false},
      {".md", true},
      {"README.md", true},
      {"README", false},
      {"docs/intro.markdown", true},
      {"docs/intro.MAR\u212ADOWN", true},  // the Kelvin sign lower-cases to "k"
      {"a.adoc", true},
      {"a.rst", true},
      {"a.txt", true},
      {"data.dml", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hm::is_non_api_file(c.input), c.expected) << c.input;
}

TEST(IsSourceExtension, DecisionTable) {
  const std::vector<Case> cases = {
      {"app.py", true},
      {"src/APP.PY", true},
      {"README.md", false},
      {"Makefile", false},
      {".py", false},  // a leading dot alone makes no suffix
      {"name.", false},
      {"archive.tar.gz", false},
      {"build.gradle.kts", true},
      {"build.gradle.\u212ATS", true},
      {"schema.sql", true},
      {"stubs/mod.pyi", false},
      {"web/App.tsx", true},
      {"src.py/Makefile", false},  // only the last component counts
      {"src/app.py/", true},       // a trailing separator is ignored
      {"src/app.py/.", true},
      {"", false},
      {"x.c", true},
      {"x.hpp", true},
  };
  for (const Case& c : cases) EXPECT_EQ(hm::is_source_extension(c.input), c.expected) << c.input;
  // The entry is appended straight to the stem, so it has to carry its own dot: ".py" gives
  // "dir/file.py", while "py" would give "dir/filepy", which has no suffix to match.
  for (std::string_view ext : hm::SOURCE_EXTENSIONS) {
    EXPECT_TRUE(hm::is_source_extension("dir/file" + std::string(ext))) << ext;
  }
}

TEST(IsSourceLanguage, DecisionTable) {
  const std::vector<Case> cases = {
      {"python", true},  {"sql", true},  {"cpp", true},  {"markdown", false}, {"json", false},
      {"Python", false}, {"SQL", false}, {"tsx", false}, {"", false},         {"python ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hm::is_source_language(c.input), c.expected) << c.input;
  for (std::string_view language : hm::SOURCE_LANGUAGES) EXPECT_TRUE(hm::is_source_language(language));
}

TEST(SourceLanguagePlaceholders, OnePlaceholderPerLanguage) {
  const std::string placeholders = hm::get_source_language_placeholders();
  EXPECT_EQ(placeholders, "?,?,?,?,?,?,?,?,?,?,?,?,?,?,?");
  // The literal above pins the separators and the absence of a trailing comma. This count ties the
  // list to the table, so adding a language fails the literal until it is updated.
  EXPECT_EQ(static_cast<std::size_t>(std::count(placeholders.begin(), placeholders.end(), '?')),
            hm::SOURCE_LANGUAGES.size());
}

TEST(SourceTables, SqlIsBothNonApiAndSource) {
  EXPECT_TRUE(hm::is_non_api_file("db/schema.sql"));
  EXPECT_TRUE(hm::is_source_extension("db/schema.sql"));
  EXPECT_TRUE(std::is_sorted(hm::SOURCE_EXTENSIONS.begin(), hm::SOURCE_EXTENSIONS.end()));
  // adjacent_find sees only equal neighbours, so it proves the table free of duplicates only
  // together with the sorted check before it.
  EXPECT_EQ(std::adjacent_find(hm::SOURCE_EXTENSIONS.begin(), hm::SOURCE_EXTENSIONS.end()),
            hm::SOURCE_EXTENSIONS.end());
}

}  // namespace
