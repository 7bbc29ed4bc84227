// The query plans of the statements the tools run, on an index as a pass leaves it (no planner
// statistics). Without statistics SQLite plans from the shape of a statement alone, so the plans seen
// here are the plans of a 10,000-file index: a statement that scans a large table inside a join, or that
// starts from an index which selects next to nothing (every file of a source language, every symbol of
// a kind), walks the whole index for an answer of a few rows.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/utils/regex.h"
#include "repository_queries_index.h"

namespace halvet_mordane::storage {
namespace {

using testing::QueryIndex;

// The text of every distinct query the connection prepares and runs while it lives.
class StatementLog {
 public:
  explicit StatementLog(Database& db) : connection_(db.connection()) {
    sqlite3_trace_v2(connection_, SQLITE_TRACE_STMT, &StatementLog::on_statement, this);
  }
  ~StatementLog() { stop(); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  void stop() { sqlite3_trace_v2(connection_, 0, nullptr, nullptr); }
  const std::set<std::string>& queries() const { return queries_; }

 private:
  static int on_statement(unsigned, void* self, void* statement, void*) {
    // The statement's own text, with its placeholders: the expanded text would differ per call.
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (text == nullptr) return 0;
    std::string sql(text);
    std::string head = sql.substr(0, 6);
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (head == "SELECT" || head.starts_with("WITH")) static_cast<StatementLog*>(self)->queries_.insert(sql);
    return 0;
  }

  sqlite3* connection_;
  std::set<std::string> queries_;
};

// The detail column of each line of the statement's plan, in the plan's order.
std::vector<std::string> query_plan(sqlite3* connection, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  std::string explain = "EXPLAIN QUERY PLAN " + sql;
  EXPECT_EQ(sqlite3_prepare_v2(connection, explain.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sqlite3_errmsg(connection) << "\n"
      << sql;
  std::vector<std::string> plan;
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW)
    plan.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)));
  sqlite3_finalize(statement);
  return plan;
}

// The tables the index grows with; a lookup table of a few rows (components) may be scanned freely.
const std::set<std::string> kLargeTables = {"files", "symbols", "edges", "pending_references"};
// Indexes over a column of a handful of values: leading a plan with one reads a large share of the table.
const std::set<std::string> kUnselectiveIndexes = {"idx_files_language", "idx_symbols_kind",
                                                   "idx_edges_resolution"};

// Statements whose purpose is a pass over a whole large table, found by a piece of their text. Such a
// scan is accepted as the outermost loop only; inside a join it is always a fault.
struct WholeTableRead {
  std::string text;
  std::string why;
};
const std::vector<WholeTableRead> kWholeTableReads = {
    {"FROM files f ORDER BY f.path", "the path ranks of every file, read once per write"},
    {"FROM symbols ORDER BY id", "the in-memory symbol table, read once per write"},
    {"FROM edges ORDER BY id", "the in-memory edge table, read once per write"},
    {"SELECT id, path FROM files", "every file's path"},
    {"COUNT(*) FROM files", "the file count"},
    {"FROM files f LEFT JOIN components c ON f.component_id = c.id WHERE", "a page of the file listing"},
    {"NOT EXISTS (SELECT 1 FROM edges e WHERE e.target_id = s.id)", "dead code weighs every source symbol"},
    {"(s.name LIKE ?)", "a name pattern, where the in-memory table declines: every name is matched"},
    {"s.kind = ? AND s.id != ?", "similar symbols: the candidates of one kind, 500 at most"},
    {"ORDER BY (s.end_line - s.start_line) DESC LIMIT ?", "duplicates: the longest symbols of the kinds"},
    {"SELECT DISTINCT sf.path as source_path, tf.path as target_path FROM edges e", "the whole file graph"},
    {"SELECT DISTINCT f2.path, f1.path FROM edges e", "the whole file graph"},
    {"COUNT(*) as dependency_count FROM edges e", "the whole component graph"},
};

// Which table each name in the statement's FROM and JOIN clauses stands for (an alias or the table).
std::map<std::string, std::string> table_names(const std::string& sql) {
  static const utils::regex::Regex source(R"((?:FROM|JOIN)\s+(\w+)(?:\s+(?:AS\s+)?(\w+))?)",
                                          utils::regex::kIgnorecase);
  static const std::set<std::string> keywords = {"WHERE", "ON",    "JOIN",  "CROSS", "LEFT", "INNER", "ORDER",
                                                 "GROUP", "LIMIT", "USING", "UNION", "AND",  "OUTER"};
  std::map<std::string, std::string> names;
  for (const utils::regex::Match& match : source.finditer(sql)) {
    std::string table(match.group(1));
    names[table] = table;
    std::string alias(match.group(2));
    std::string upper = alias;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!alias.empty() && !keywords.contains(upper)) names[alias] = table;
  }
  return names;
}

// What is wrong with the plan of `sql`, one line per fault; empty when nothing is.
std::vector<std::string> plan_faults(sqlite3* connection, const std::string& sql) {
  std::vector<std::string> faults;
  const std::map<std::string, std::string> names = table_names(sql);
  const std::vector<std::string> plan = query_plan(connection, sql);
  bool whole_read = false;
  for (const WholeTableRead& read : kWholeTableReads)
    whole_read = whole_read || sql.find(read.text) != std::string::npos;
  static const utils::regex::Regex loop(R"(^(SCAN|SEARCH) (\w+)(?: USING (?:COVERING )?INDEX (\w+))?)");
  bool first_loop = true;
  for (const std::string& line : plan) {
    std::optional<utils::regex::Match> match = loop.match(line);
    if (!match) continue;
    auto table = names.find(std::string(match->group(2)));
    bool large = table != names.end() && kLargeTables.contains(table->second);
    bool accepted = whole_read && first_loop;
    first_loop = false;
    if (!large || accepted) continue;
    if (match->group(1) == "SCAN") faults.push_back("scans: " + line);
    if (match->matched(3) && kUnselectiveIndexes.contains(std::string(match->group(3))))
      faults.push_back("led by an unselective index: " + line);
  }
  return faults;
}

// An index with the shapes that long IN lists come from: a function that 400 symbols call, each of them
// called in turn, spread over source files, test files and documentation in a few components.
class PlanIndex : public QueryIndex {
 public:
  PlanIndex() {
    std::int64_t core = component("core");
    std::int64_t app = component("app");
    std::int64_t core_file =
        source("core/base.py", "class Base:\n    def hub(self):\n        pass\n", "python", core);
    base = symbol(core_file, "Base", "class", 1, 3, true, "core.base.Base");
    hub = symbol(core_file, "hub", "method", 2, 3, true, "core.base.Base.hub");
    std::int64_t docs = file("docs/guide.md", "markdown");
    symbol(docs, "Guide", "section", 1, 10, false, "docs.guide.Guide");
    for (int f = 0; f < 40; ++f) {
      bool test = f % 8 == 0;
      std::string path =
          test ? "tests/test_mod" + std::to_string(f) + ".py" : "app/mod" + std::to_string(f) + ".py";
      std::int64_t file_id =
          source(path, "import core.base\n", "python", test ? std::optional<std::int64_t>() : app);
      for (int s = 0; s < 10; ++s) {
        std::string name = (test ? "test_case" : "handler") + std::to_string(s);
        std::int64_t caller = symbol(file_id, name, s == 0 ? "class" : "function", s * 10 + 1, s * 10 + 9,
                                     s % 2 == 0, path + "." + name);
        std::int64_t outer = symbol(file_id, "outer_" + name, "function", s * 10 + 100, s * 10 + 109, false,
                                    path + ".outer_" + name);
        edge(caller, hub, "call", "unique");
        edge(outer, caller, "call", "local");
        edge(caller, base, f % 2 == 0 ? "inherits" : "import", "import");
        callers.push_back(caller);
      }
    }
    db().execute(
        "INSERT INTO pending_references (file_id, source_symbol_id, target_name, line, kind) "
        "VALUES (?, ?, 'missing', 1, 'call')",
        {core_file, hub});
  }

  std::int64_t base = 0;
  std::int64_t hub = 0;
  std::vector<std::int64_t> callers;
};

// Runs the tools' read operations over `index`. A failing operation still issued its statements, which
// is all that is looked at here.
void run_tool_queries(PlanIndex& index) {
  Repository& repo = index.repo();
  const std::vector<std::function<void()>> operations = {
      [&] { repo.analyze_impact("core.base.Base.hub", 3, true); },
      [&] { repo.analyze_impact("core.base.Base.hub", 5, false); },
      [&] { repo._get_callers_uncached(index.hub, 1, 50, 0, true); },
      [&] { repo._get_callers_uncached(index.hub, 1, 50, 0, false); },
      [&] { repo._get_callers_uncached(index.hub, 3, 50, 0, true); },
      [&] { repo._get_callers_uncached(index.hub, 3, 50, 0, false); },
      [&] { repo.get_callers(index.hub, 2); },
      [&] { repo.get_references("core.base.Base.hub", 50); },
      [&] { repo.get_references("core.base.Base", std::nullopt); },
      [&] { repo.get_reference_usage_counts("core.base.Base.hub"); },
      [&] { repo.get_references_to(index.hub); },
      [&] { repo.get_outgoing_edges(index.callers.front()); },
      [&] { repo.get_incoming_edge_counts(index.callers); },
      [&] { repo.get_tests_for("core/base.py", false); },
      [&] { repo.get_tests_for("core/base.py", true); },
      [&] { repo.get_code_for_test("tests/test_mod0.py"); },
      [&] { repo.get_dead_code(); },
      [&] { repo.get_dead_code("app", 10, 5); },
      [&] { repo.search_symbols("hub"); },
      [&] { repo.search_symbols("handler%", "function", 20, 0, true, false); },
      [&] { repo.search_symbols("hub", {}, 20, 0, false, true); },
      [&] { repo.find_definitions("hub"); },
      [&] { repo.find_definition("hub", std::string_view("app/mod1.py")); },
      [&] { repo.get_exported_symbols(); },
      [&] { repo.get_symbols_by_path("app/mod1.py"); },
      [&] { repo.list_indexed_files(); },
      [&] { repo.list_indexed_files("app", "*.py", "app", true, 10, 0, true); },
      [&] { repo.get_file_imports("app/mod1.py"); },
      [&] { repo.get_related_files("app/mod1.py"); },
      [&] { repo.get_file_dependencies("core/base.py"); },
      [&] { repo.get_component_dependencies(); },
      [&] { repo.get_file_dependency_edges(); },
      [&] { repo.find_circular_dependencies("component"); },
      [&] { repo.find_circular_dependencies("file"); },
      [&] { repo.get_type_hierarchy("core.base.Base"); },
      [&] { repo.find_similar("core.base.Base.hub"); },
      [&] { repo.find_duplicates(0.5, 1); },
      [&] { repo.get_all_components(true); },
      [&] { repo.get_api_endpoints(); },
      [&] { repo.get_incoming_edges_from_other_files(1); },
  };
  for (const auto& operation : operations) {
    try {
      operation();
    } catch (const std::exception&) {
    }
  }
}

TEST(RepositoryPlansTest, NoToolStatementScansOrStartsFromAnUnselectiveIndex) {
  PlanIndex index;
  StatementLog log(index.db());
  run_tool_queries(index);
  // A symbol row whose line is not a number makes the in-memory tables decline, so that the same
  // questions run again through their statements.
  index.db().execute("UPDATE symbols SET start_line = 'x' WHERE id = ?", {index.callers.back()});
  index.repo().clear_query_cache();
  run_tool_queries(index);
  log.stop();

  // The walk of the impact analysis and of the callers must have been met, long IN lists included.
  std::size_t statements_into_edges = 0;
  for (const std::string& sql : log.queries())
    statements_into_edges += sql.find("e.target_id IN") != std::string::npos;
  ASSERT_GE(statements_into_edges, 1u);
  ASSERT_GE(log.queries().size(), 30u);

  for (const std::string& sql : log.queries()) {
    for (const std::string& fault : plan_faults(index.db().connection(), sql))
      ADD_FAILURE() << fault << "\n" << sql;
  }
}

// The checker itself: the impact walk's former statement, which joined in the planner's own order, is
// caught once its frontier is a long IN list; the same statement with the order fixed is not.
TEST(RepositoryPlansTest, CatchesAJoinLedByTheLanguageList) {
  PlanIndex index;
  std::string ids = "?";
  for (int i = 1; i < 400; ++i) ids += ",?";
  const std::string languages = " AND f.language IN (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  const std::string free_order =
      "SELECT s.id FROM edges e JOIN symbols s ON e.source_id = s.id JOIN files f ON s.file_id = f.id "
      "WHERE e.target_id IN (" +
      ids + ") AND e.kind = 'call'" + languages;
  const std::string fixed_order =
      "SELECT s.id FROM edges e CROSS JOIN symbols s ON e.source_id = s.id CROSS JOIN files f ON s.file_id = "
      "f.id WHERE e.target_id IN (" +
      ids + ") AND e.kind = 'call'" + languages;
  EXPECT_FALSE(plan_faults(index.db().connection(), free_order).empty());
  EXPECT_EQ(plan_faults(index.db().connection(), fixed_order), std::vector<std::string>{});
  EXPECT_FALSE(
      plan_faults(index.db().connection(), "SELECT s.id FROM symbols s JOIN edges e ON +e.source_id = s.id")
          .empty());
}

}  // namespace
}  // namespace halvet_mordane::storage
