// The migration ladder from schema "1.0.0" to "2.11.0". Index files outlive the program that made
// them, so every step checks before it alters: a step repeated after an interruption does no harm.

#include <fmt/format.h>

#include <array>
#include <string>

#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/database/internal.h"

namespace halvet_mordane::storage {

namespace {

using database_internal::logger;
using database_internal::run_all;

void add_column_if_missing(Cursor& cursor, std::string_view table, std::string_view column,
                           std::string_view alter) {
  if (!Database::_has_column(cursor, table, column)) cursor.execute(alter);
}

void add_files_mtime(Cursor& cursor) {
  add_column_if_missing(cursor, "files", "file_mtime", "ALTER TABLE files ADD COLUMN file_mtime REAL");
}

void add_compound_indexes(Cursor& cursor) {
  run_all(cursor, database_internal::kCompoundIndexDdl);
}

void add_symbols_docstring(Cursor& cursor) {
  add_column_if_missing(cursor, "symbols", "docstring", "ALTER TABLE symbols ADD COLUMN docstring TEXT");
}

void record_version_only(Cursor&) {}

void add_agent_store(Cursor& cursor) {
  run_all(cursor, kAgentStoreDdl);
}

void add_wiki_store(Cursor& cursor) {
  run_all(cursor, kWikiDdl);
}

void add_symbols_body_digest(Cursor& cursor) {
  add_column_if_missing(cursor, "symbols", "body_digest", "ALTER TABLE symbols ADD COLUMN body_digest TEXT");
}

void add_symbol_embeddings(Cursor& cursor) {
  run_all(cursor, kSymbolEmbeddingsDdl);
}

void add_wiki_build_cache(Cursor& cursor) {
  add_column_if_missing(cursor, "wiki_pages", "build_cache",
                        "ALTER TABLE wiki_pages ADD COLUMN build_cache TEXT");
}

void add_edges_resolution(Cursor& cursor) {
  add_column_if_missing(cursor, "edges", "resolution",
                        "ALTER TABLE edges ADD COLUMN resolution TEXT NOT NULL DEFAULT 'legacy'");
  cursor.execute("CREATE INDEX IF NOT EXISTS idx_edges_resolution ON edges(resolution)");
}

// Edges stored before provenance was recorded were bound without evidence; re-parsing every file
// binds them again with it. A file without such edges is not re-parsed on this account.
void reindex_legacy_edges(Cursor& cursor) {
  cursor.execute("SELECT COUNT(*) FROM edges WHERE resolution = 'legacy'");
  std::optional<Row> row = cursor.fetchone();
  std::int64_t legacy = row ? as_int((*row)[0]) : 0;
  if (legacy == 0) return;
  logger().info(
      "Migrating schema 2.6.0 -> 2.7.0: %d edges predate provenance tracking; forcing a re-index so they are "
      "resolved with evidence",
      legacy);
  Database::_force_full_reindex(cursor);
}

void reindex_for_resolver_change(Cursor& cursor) {
  logger().info(
      "Migrating schema 2.7.0 -> 2.8.0: reference resolution changed (production references no longer "
      "resolve into test files); forcing a re-index so the graph is rebuilt with the fixed resolver");
  Database::_force_full_reindex(cursor);
}

void drop_understanding_cache(Cursor& cursor) {
  cursor.execute("DROP TABLE IF EXISTS understanding_embeddings");
  cursor.execute("DROP TABLE IF EXISTS ai_understanding");
}

void add_decision_cache(Cursor& cursor) {
  run_all(cursor, kDecisionDdl);
}

void add_edges_confidence(Cursor& cursor) {
  add_column_if_missing(cursor, "edges", "confidence", "ALTER TABLE edges ADD COLUMN confidence REAL");
}

struct MigrationStep {
  std::string_view from;
  std::string_view to;
  bool in_transaction;
  // Logged before the step runs; empty when the step has no line or logs from inside its work.
  std::string_view log_line;
  void (*work)(Cursor&);
};

// Versions are compared as plain text, never ordered, so "2.10.0" and "2.9.0" cannot be confused and a
// version this ladder never had is left alone.
constexpr std::array<MigrationStep, 16> kLadder = {{
    {"1.0.0", "1.1.0", false, "Migrating schema 1.0.0 -> 1.1.0 (add file_mtime column)", add_files_mtime},
    {"1.1.0", "1.2.0", false, "Migrating schema 1.1.0 -> 1.2.0 (add compound indexes for MCP tools)",
     add_compound_indexes},
    {"1.2.0", "1.3.0", false, "Migrating schema 1.2.0 -> 1.3.0 (add docstring column)",
     add_symbols_docstring},
    {"1.3.0", "1.4.0", false, "", record_version_only},
    {"1.4.0", "2.0.0", true, "Migrating schema 1.4.0 -> 2.0.0 (tool_health, memories)", add_agent_store},
    {"2.0.0", "2.1.0", false, "", record_version_only},
    {"2.1.0", "2.2.0", true, "Migrating schema 2.1.0 -> 2.2.0 (lorebook store)", add_wiki_store},
    {"2.2.0", "2.3.0", false, "Migrating schema 2.2.0 -> 2.3.0 (add symbols.body_digest column)",
     add_symbols_body_digest},
    {"2.3.0", "2.4.0", true, "Migrating schema 2.3.0 -> 2.4.0 (add symbol_embeddings table)",
     add_symbol_embeddings},
    {"2.4.0", "2.5.0", true, "Migrating schema 2.4.0 -> 2.5.0 (add wiki_pages.build_cache)",
     add_wiki_build_cache},
    {"2.5.0", "2.6.0", true, "Migrating schema 2.5.0 -> 2.6.0 (add edges.resolution)", add_edges_resolution},
    {"2.6.0", "2.7.0", true, "", reindex_legacy_edges},
    {"2.7.0", "2.8.0", true, "", reindex_for_resolver_change},
    {"2.8.0", "2.9.0", true, "Migrating schema 2.8.0 -> 2.9.0 (drop AI understanding cache)",
     drop_understanding_cache},
    {"2.9.0", "2.10.0", true, "Migrating schema 2.9.0 -> 2.10.0 (add decision_cache table)",
     add_decision_cache},
    {"2.10.0", "2.11.0", true, "Migrating schema 2.10.0 -> 2.11.0 (add edges.confidence)",
     add_edges_confidence},
}};

std::string version_text(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  if (const auto* number = std::get_if<double>(&value)) return fmt::format("{}", *number);
  return "";
}

}  // namespace

void Database::migrate_schema() {
  std::string current = "1.0.0";
  try {
    if (std::optional<Row> row = fetchone("SELECT value FROM schema_info WHERE key = 'version'")) {
      current = version_text((*row)[0]);
    }
  } catch (const OperationalError&) {
    // No schema_info table: a file from before versions were recorded.
  }
  logger().info("Schema migration check: current version=%s", current);
  for (const MigrationStep& step : kLadder) {
    if (current != step.from) continue;
    if (!step.log_line.empty()) logger().info(step.log_line);
    current = step.to;
    if (step.in_transaction) {
      transaction([&](Cursor& cursor) {
        step.work(cursor);
        _set_schema_version(current, &cursor);
      });
    } else {
      Cursor autocommit = cursor();
      step.work(autocommit);
      _set_schema_version(current);
    }
  }
  if (current != SCHEMA_VERSION) {
    logger().warning("Schema migration ended at version %s, expected %s", current, SCHEMA_VERSION);
  } else {
    logger().info("Schema migration complete: version=%s", current);
  }
}

void Database::_force_full_reindex(Cursor& cursor) {
  // Both gates of the indexer must open: a null mtime makes every file a candidate, and a hash no
  // content has makes the per-file step re-parse it instead of skipping it as unchanged.
  cursor.execute("UPDATE files SET file_mtime = NULL, content_hash = ?", {REINDEX_SENTINEL_HASH});
}

}  // namespace halvet_mordane::storage
