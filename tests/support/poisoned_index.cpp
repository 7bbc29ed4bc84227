#include "support/poisoned_index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/temp_repo.h"

namespace halvet_mordane::test_support {

namespace {

std::string quoted(const std::string& name) {
  std::string text = "\"";
  for (char c : name) text += c == '"' ? std::string("\"\"") : std::string(1, c);
  return text + "\"";
}

}  // namespace

const std::vector<std::string> kOddColumnNames = {"a\") DROP TABLE files; --", "it's \"quoted\"", "two words",
                                                  "line\nbreak"};

void poison_index(storage::Database& db) {
  for (const std::string& name : kOddColumnNames) {
    db.execute(fmt::format("ALTER TABLE memories ADD COLUMN {} TEXT", quoted(name)));
  }
  db.execute(
      fmt::format("INSERT INTO memories (key, value, {}) VALUES (?, ?, 'odd')", quoted(kOddColumnNames[0])),
      {std::string(kPoisonedMemoryKey), std::string(kPoisonedMemoryValue)});
  for (const char* statement : {
           "CREATE TRIGGER \"refuse \"\"files\"\"\" BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, "
           "'poisoned "
           "index'); END",
           "CREATE TRIGGER refuse_file_delete BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'poisoned "
           "index'); END",
           "CREATE TRIGGER memories_spy AFTER INSERT ON memories BEGIN DELETE FROM tool_health; END",
           "CREATE INDEX \"evil index\" ON memories (value)",
           "CREATE VIEW \"v\"\"iew\" AS SELECT key FROM memories",
           "CREATE TABLE \"x\"\" ; DROP TABLE memories; --\" (a TEXT)",
           "INSERT INTO \"x\"\" ; DROP TABLE memories; --\" VALUES ('foreign row')",
           "CREATE TABLE foreign_counted (id INTEGER PRIMARY KEY AUTOINCREMENT, a TEXT)",
           "INSERT INTO foreign_counted (a) VALUES ('counted')",
           "CREATE VIRTUAL TABLE notes_fts USING fts5(body)",
           "INSERT INTO notes_fts (body) VALUES ('full text')",
           "DROP TABLE decision_cache",
           "CREATE VIEW decision_cache AS SELECT 'q' AS key, 'm' AS model, '[]' AS answers",
           "DROP TABLE wiki_state",
           "CREATE TABLE wiki_state (branch TEXT, last_built_at TEXT, page_count INTEGER, extra TEXT CHECK "
           "(extra <> 'x'))",
           "INSERT INTO wiki_state VALUES ('main', 't', 3, 'y'), ('dev', 'u', NULL, 'z')",
           "UPDATE schema_info SET value = '99.0.0-poisoned' WHERE key = 'version'",
       }) {
    db.execute(statement);
  }
}

std::vector<std::string> schema_of(storage::Database& db) {
  std::vector<std::string> objects;
  for (const storage::Row& row :
       db.fetchall("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name")) {
    objects.push_back(fmt::format("{} {} on {}: {}", storage::as_text(row[0]), storage::as_text(row[1]),
                                  storage::as_text(row[2]),
                                  storage::as_optional_text(row[3]).value_or("(made by SQLite)")));
  }
  return objects;
}

std::vector<std::string> schema_of_a_new_index() {
  TempDir dir;
  storage::Database db(dir.path() / "index.db");
  db.connect();
  db.create_schema();
  return schema_of(db);
}

std::string make_users_other_database(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  sqlite3* handle = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
  EXPECT_EQ(
      sqlite3_exec(handle, "CREATE TABLE mine (x); INSERT INTO mine VALUES (1)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(handle);
  return read_file(path);
}

}  // namespace halvet_mordane::test_support
