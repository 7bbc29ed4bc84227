// The fourteen shared tables and 24 named indexes of an index file, the schema-version record and the
// index generation counter. Other builds of this system read and write the same files, so names,
// types, constraints, defaults, delete actions and column order are fixed. One table and its index
// are this build's own (the citation anchors of pages); other builds leave them alone.

#include <string>

#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/database/internal.h"

namespace halvet_mordane::storage {

namespace {

using database_internal::run_all;

constexpr std::string_view kComponentsTable = R"(CREATE TABLE IF NOT EXISTS components (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    layer TEXT NOT NULL,
    path_pattern TEXT NOT NULL
))";

constexpr std::string_view kFilesTable = R"(CREATE TABLE IF NOT EXISTS files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL UNIQUE,
    language TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    file_mtime REAL,
    component_id INTEGER REFERENCES components(id),
    indexed_at TEXT NOT NULL DEFAULT (datetime('now'))
))";

constexpr std::string_view kSymbolsTable = R"(CREATE TABLE IF NOT EXISTS symbols (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    fqn TEXT NOT NULL UNIQUE,
    start_line INTEGER NOT NULL,
    end_line INTEGER NOT NULL,
    signature TEXT,
    is_export INTEGER NOT NULL DEFAULT 0,
    docstring TEXT,
    body_digest TEXT
))";

constexpr std::string_view kEdgesTable = R"(CREATE TABLE IF NOT EXISTS edges (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_id INTEGER NOT NULL REFERENCES symbols(id) ON DELETE CASCADE,
    target_id INTEGER NOT NULL REFERENCES symbols(id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    resolution TEXT NOT NULL DEFAULT 'legacy',
    confidence REAL
))";

constexpr std::string_view kEdgesResolutionIndex =
    "CREATE INDEX IF NOT EXISTS idx_edges_resolution ON edges(resolution)";

constexpr std::string_view kPendingReferencesTable = R"(CREATE TABLE IF NOT EXISTS pending_references (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    source_symbol_id INTEGER NOT NULL REFERENCES symbols(id) ON DELETE CASCADE,
    target_name TEXT NOT NULL,
    line INTEGER NOT NULL,
    kind TEXT NOT NULL
))";

constexpr std::string_view kEdgesTargetKindIndex =
    "CREATE INDEX IF NOT EXISTS idx_edges_target_kind ON edges(target_id, kind)";
constexpr std::string_view kEdgesSourceKindIndex =
    "CREATE INDEX IF NOT EXISTS idx_edges_source_kind ON edges(source_id, kind)";
constexpr std::string_view kSymbolsFileLinesIndex =
    "CREATE INDEX IF NOT EXISTS idx_symbols_file_lines ON symbols(file_id, start_line, end_line)";

const std::vector<std::string_view> kIndexTableIndexes = {
    "CREATE INDEX IF NOT EXISTS idx_files_path ON files(path)",
    "CREATE INDEX IF NOT EXISTS idx_files_language ON files(language)",
    "CREATE INDEX IF NOT EXISTS idx_files_component ON files(component_id)",
    "CREATE INDEX IF NOT EXISTS idx_symbols_file ON symbols(file_id)",
    "CREATE INDEX IF NOT EXISTS idx_symbols_name ON symbols(name)",
    "CREATE INDEX IF NOT EXISTS idx_symbols_kind ON symbols(kind)",
    "CREATE INDEX IF NOT EXISTS idx_symbols_fqn ON symbols(fqn)",
    "CREATE INDEX IF NOT EXISTS idx_symbols_export ON symbols(is_export) WHERE is_export = 1",
    "CREATE INDEX IF NOT EXISTS idx_edges_source ON edges(source_id)",
    "CREATE INDEX IF NOT EXISTS idx_edges_target ON edges(target_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_edges_unique ON edges(source_id, target_id, kind)",
    kEdgesTargetKindIndex,
    kEdgesSourceKindIndex,
    "CREATE INDEX IF NOT EXISTS idx_pending_refs_target_name ON pending_references(target_name)",
    "CREATE INDEX IF NOT EXISTS idx_pending_refs_file ON pending_references(file_id)",
    "CREATE INDEX IF NOT EXISTS idx_pending_refs_source ON pending_references(source_symbol_id)",
    kSymbolsFileLinesIndex,
};

constexpr std::string_view kIndexErrorsTable = R"(CREATE TABLE IF NOT EXISTS index_errors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_path TEXT NOT NULL,
    error_type TEXT NOT NULL,
    message TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
))";

constexpr std::string_view kIndexErrorsIndex =
    "CREATE INDEX IF NOT EXISTS idx_errors_file ON index_errors(file_path)";

// The version a file had before the schema recorded its version at all.
constexpr std::string_view kUnversionedSchema = "1.0.0";

// An index file that already has the index tables but no version row was made before versions were
// recorded; it must climb the whole migration ladder rather than be taken for current.
bool holds_unversioned_index(Cursor& cursor) {
  cursor.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'files'");
  if (!cursor.fetchone()) return false;
  cursor.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_info'");
  if (!cursor.fetchone()) return true;
  cursor.execute("SELECT 1 FROM schema_info WHERE key = 'version'");
  return !cursor.fetchone();
}

}  // namespace

const std::vector<std::string_view> kAgentStoreDdl = {
    R"(CREATE TABLE IF NOT EXISTS tool_health (
    tool_name TEXT PRIMARY KEY,
    call_count INTEGER NOT NULL DEFAULT 0,
    error_count INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    disabled_at TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
    R"(CREATE TABLE IF NOT EXISTS memories (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    category TEXT NOT NULL DEFAULT 'general',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
    "CREATE INDEX IF NOT EXISTS idx_memories_category ON memories(category)",
};

const std::vector<std::string_view> kSymbolEmbeddingsDdl = {
    R"(CREATE TABLE IF NOT EXISTS symbol_embeddings (
    symbol_id INTEGER PRIMARY KEY,
    embedding BLOB NOT NULL,
    model_name TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (symbol_id) REFERENCES symbols(id) ON DELETE CASCADE
))",
    "CREATE INDEX IF NOT EXISTS idx_symbol_embeddings_model ON symbol_embeddings(model_name)",
};

const std::vector<std::string_view> kWikiDdl = {
    R"(CREATE TABLE IF NOT EXISTS wiki_pages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    branch TEXT NOT NULL,
    page_id TEXT NOT NULL,
    title TEXT NOT NULL,
    description TEXT,
    importance TEXT NOT NULL DEFAULT 'medium',
    level TEXT NOT NULL DEFAULT 'module',
    parent_section TEXT,
    rel_path TEXT NOT NULL,
    source_files TEXT NOT NULL DEFAULT '[]',
    source_hashes TEXT NOT NULL DEFAULT '{}',
    symbols TEXT NOT NULL DEFAULT '[]',
    related_pages TEXT NOT NULL DEFAULT '[]',
    citations TEXT NOT NULL DEFAULT '[]',
    content_hash TEXT,
    model TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    summary TEXT,
    generated_at TEXT NOT NULL DEFAULT (datetime('now')),
    build_cache TEXT,
    UNIQUE(branch, page_id)
))",
    "CREATE INDEX IF NOT EXISTS idx_wiki_pages_branch ON wiki_pages(branch)",
    R"(CREATE TABLE IF NOT EXISTS wiki_chunks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    page_fk INTEGER NOT NULL REFERENCES wiki_pages(id) ON DELETE CASCADE,
    branch TEXT NOT NULL,
    anchor TEXT,
    heading TEXT,
    content TEXT NOT NULL,
    citations TEXT NOT NULL DEFAULT '[]',
    embedding BLOB NOT NULL,
    model_name TEXT NOT NULL,
    token_count INTEGER NOT NULL DEFAULT 0
))",
    "CREATE INDEX IF NOT EXISTS idx_wiki_chunks_branch ON wiki_chunks(branch)",
    "CREATE INDEX IF NOT EXISTS idx_wiki_chunks_page ON wiki_chunks(page_fk)",
    // Our own addition beside the shared tables: where each citation of a page pointed when the page
    // was stored. Other builds never read it, and a file from before it gains it when it is opened,
    // since every statement here runs on each open.
    R"(CREATE TABLE IF NOT EXISTS wiki_citation_anchors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    page_fk INTEGER NOT NULL REFERENCES wiki_pages(id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    line_start INTEGER NOT NULL,
    line_end INTEGER NOT NULL,
    file_hash TEXT NOT NULL,
    lines_digest TEXT NOT NULL DEFAULT '',
    symbol TEXT,
    symbol_start INTEGER NOT NULL DEFAULT 0,
    symbol_end INTEGER NOT NULL DEFAULT 0
))",
    "CREATE INDEX IF NOT EXISTS idx_wiki_citation_anchors_page ON wiki_citation_anchors(page_fk)",
    R"(CREATE TABLE IF NOT EXISTS wiki_state (
    branch TEXT PRIMARY KEY,
    last_built_at TEXT,
    last_commit TEXT,
    changed_since_build INTEGER NOT NULL DEFAULT 0,
    model TEXT,
    page_count INTEGER NOT NULL DEFAULT 0,
    manifest_hash TEXT
))",
};

const std::vector<std::string_view> kDecisionDdl = {
    R"(CREATE TABLE IF NOT EXISTS decision_cache (
    key TEXT PRIMARY KEY,
    model TEXT NOT NULL,
    answers TEXT NOT NULL,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cost REAL NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
};

const std::string_view database_internal::kSchemaInfoTable = R"(CREATE TABLE IF NOT EXISTS schema_info (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
))";

void database_internal::run_all(Cursor& cursor, const std::vector<std::string_view>& statements) {
  for (std::string_view statement : statements) cursor.execute(statement);
}

const std::vector<std::string_view> database_internal::kCompoundIndexDdl = {
    kEdgesTargetKindIndex,
    kEdgesSourceKindIndex,
    kSymbolsFileLinesIndex,
};

void Database::create_schema() {
  transaction([this](Cursor& cursor) {
    bool unversioned = holds_unversioned_index(cursor);
    for (std::string_view table : {kComponentsTable, kFilesTable, kSymbolsTable, kEdgesTable}) {
      cursor.execute(table);
    }
    // An older file's `edges` keeps its old shape here; its migration adds the column and this index.
    if (_has_column(cursor, "edges", "resolution")) cursor.execute(kEdgesResolutionIndex);
    cursor.execute(kPendingReferencesTable);
    run_all(cursor, kIndexTableIndexes);
    cursor.execute(kIndexErrorsTable);
    cursor.execute(kIndexErrorsIndex);
    for (const auto* group : {&kAgentStoreDdl, &kSymbolEmbeddingsDdl, &kWikiDdl, &kDecisionDdl}) {
      run_all(cursor, *group);
    }
    cursor.execute(database_internal::kSchemaInfoTable);
    // Every statement above is a no-op on a file that has its objects; so is this one when the file
    // has its version. An open of a current index then writes nothing and needs no write lock, which
    // SQLite would refuse at once, without waiting, while another process writes.
    cursor.execute("SELECT 1 FROM schema_info WHERE key = 'version'");
    if (!cursor.fetchone()) {
      std::string version(unversioned ? kUnversionedSchema : SCHEMA_VERSION);
      write_beside_index(
          [&] { cursor.execute("INSERT INTO schema_info (key, value) VALUES ('version', ?)", {version}); });
    }
  });
}

bool Database::_has_column(Cursor& cursor, std::string_view table, std::string_view column) {
  cursor.execute("SELECT name FROM pragma_table_info(?)", {std::string(table)});
  for (const Row& row : cursor.fetchall()) {
    if (as_text(row[0]) == column) return true;
  }
  return false;
}

std::int64_t Database::index_generation() {
  std::optional<Row> row = fetchone("PRAGMA user_version");
  return row ? as_int((*row)[0]) : 0;
}

void Database::_bump_index_generation(Cursor* cursor) {
  // Read and write under one hold of the lock, so that two threads bumping at once cannot both write
  // the same value even without a transaction.
  std::lock_guard lock(lock_);
  // The pragma takes no bound parameters; the value is a number we computed, never outside text.
  std::string statement = "PRAGMA user_version = " + std::to_string(index_generation() + 1);
  if (cursor) {
    cursor->execute(statement);
  } else {
    execute(statement);
  }
}

void Database::_set_schema_version(std::string_view version, Cursor* cursor) {
  constexpr std::string_view kStatement =
      "INSERT OR REPLACE INTO schema_info (key, value) VALUES ('version', ?)";
  Params params{std::string(version)};
  // The record of the version is no row of the index: what a migration changes in the index tables
  // counts as their write, the record alone does not.
  write_beside_index([&] {
    if (cursor) {
      cursor->execute(kStatement, params);
    } else {
      execute(kStatement, params);
    }
  });
}

}  // namespace halvet_mordane::storage
