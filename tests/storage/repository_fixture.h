/*
 * Opens a fresh on-disk index for each test and fills it through the repository's own insert
 * calls. RepositoryTest creates the directory, connects, builds the schema and then puts the
 * repository over that connection; the ids its add_ helpers return feed the next call, from
 * component to file to symbol to edge. StatementCounter and VmStepCounter watch the same
 * connection through SQLite's trace hook from construction to destruction. SQLite keeps one trace
 * callback per connection, so two counters must not be alive on one database together.
 */
#pragma once

// A real index database in a temporary directory with a repository over it, and short ways to fill
// it, for the repository's test programs.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "support/log_capture.h"
#include "support/temp_repo.h"

namespace halvet_mordane::storage::testing {

// Shared by each file add_file inserts, so a test that needs files to differ by hash has to insert
// its own.
inline const std::string kHash(64, 'a');

// Counts the statements the connection starts while it lives.
class StatementCounter {
 public:
  explicit StatementCounter(Database& db) : connection_(db.connection()) {
    sqlite3_trace_v2(connection_, SQLITE_TRACE_STMT, &StatementCounter::on_statement, this);
  }
  ~StatementCounter() { sqlite3_trace_v2(connection_, 0, nullptr, nullptr); }
  // SQLite holds this object's address as the callback context, so a copy would not be the
  // registered counter, and its destructor would switch the trace off early.
  StatementCounter(const StatementCounter&) = delete;
  StatementCounter& operator=(const StatementCounter&) = delete;

  int count() const { return count_; }

 private:
  static int on_statement(unsigned, void* self, void*, void* text) {
    // Trigger and recursive sub-programs report themselves with a leading "--"; only count statements.
    if (std::string_view(static_cast<const char*>(text)).starts_with("--")) return 0;
    ++static_cast<StatementCounter*>(self)->count_;
    return 0;
  }

  sqlite3* connection_;
  std::atomic<int> count_ = 0;
};

struct SymbolSpec {
  std::string kind = "function";
  std::int64_t start_line = 1;
  bool is_export = false;
  std::optional<std::string> fqn = std::nullopt;  // defaults to "<file id>:<name>:<start line>"
  std::optional<std::string> signature = std::nullopt;
};

// Adds up the virtual-machine steps of every statement the connection runs while it lives: a measure of
// a query's work that does not depend on the machine's speed.
class VmStepCounter {
 public:
  explicit VmStepCounter(Database& db) : connection_(db.connection()) {
    sqlite3_trace_v2(connection_, SQLITE_TRACE_PROFILE, &VmStepCounter::on_profile, this);
  }
  ~VmStepCounter() { sqlite3_trace_v2(connection_, 0, nullptr, nullptr); }
  VmStepCounter(const VmStepCounter&) = delete;
  VmStepCounter& operator=(const VmStepCounter&) = delete;

  std::int64_t steps() const { return steps_; }

 private:
  static int on_profile(unsigned, void* self, void* statement, void*) {
    // The step counter lives in the prepared statement, so the final argument 1 resets it as it is
    // read. Without that, a statement run twice at 50 steps each would add 50 and then 100.
    static_cast<VmStepCounter*>(self)->steps_ +=
        sqlite3_stmt_status(static_cast<sqlite3_stmt*>(statement), SQLITE_STMTSTATUS_VM_STEP, 1);
    return 0;
  }

  sqlite3* connection_;
  std::atomic<std::int64_t> steps_ = 0;
};

class RepositoryTest : public ::testing::Test {
 protected:
  RepositoryTest() : db(open_database(dir)), repo(db, dir.path()) {}

  static std::shared_ptr<Database> open_database(const test_support::TempDir& dir) {
    return open_database_at(dir / "memory/codebase-index/index.db");
  }
  static std::shared_ptr<Database> open_database_at(const std::filesystem::path& path) {
    auto database = std::make_shared<Database>(path);
    database->connect();
    database->create_schema();
    return database;
  }

  std::int64_t add_component(const std::string& name, const std::string& layer = "domain") {
    return repo.insert_component(models::Component(std::nullopt, name, layer, name + "/**"));
  }

  std::int64_t add_file(const std::string& path, const std::string& language = "python",
                        std::optional<std::int64_t> component_id = std::nullopt) {
    return repo.insert_file(models::File(std::nullopt, path, language, kHash, std::nullopt, component_id));
  }

  std::int64_t add_symbol(std::int64_t file_id, const std::string& name, SymbolSpec spec = {}) {
    std::string fqn =
        spec.fqn.value_or(std::to_string(file_id) + ":" + name + ":" + std::to_string(spec.start_line));
    return repo.insert_symbol(models::Symbol(std::nullopt, file_id, name, spec.kind, fqn, spec.start_line,
                                             spec.start_line + 2, spec.signature, spec.is_export));
  }

  std::int64_t add_edge(std::int64_t source, std::int64_t target, const std::string& kind = "call",
                        const std::string& resolution = "legacy",
                        std::optional<double> confidence = std::nullopt) {
    return repo.insert_edge(models::Edge(std::nullopt, source, target, kind, resolution, confidence));
  }

  std::int64_t count_rows(const std::string& table) {
    // The table name is pasted in because SQL cannot bind an identifier. COUNT(*) without GROUP BY
    // yields one row even for an empty table, so there is a row to dereference.
    return as_int((*db->fetchone("SELECT COUNT(*) FROM " + table))[0]);
  }

  // Members are built in this order and destroyed in reverse: the directory must exist before the
  // database opens inside it.
  test_support::TempDir dir;
  std::shared_ptr<Database> db;
  Repository repo;
};

inline std::vector<std::string> names_of(const std::vector<models::Symbol>& symbols) {
  std::vector<std::string> names;
  for (const models::Symbol& symbol : symbols) names.push_back(symbol.name());
  return names;
}

}  // namespace halvet_mordane::storage::testing
