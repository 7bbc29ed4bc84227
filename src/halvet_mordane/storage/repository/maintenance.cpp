// Whole-index operations: closing, planner statistics, counts for the index status, the content hashes
// of every file, emptying and replacing the index tables.

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/utils/pyjson.h"

namespace halvet_mordane::storage {

using namespace repository_sql;

namespace {

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void Repository::close() {
  db->close();
}

void Repository::connect_reader() {
  db->connect_reader();
}

std::int64_t Repository::index_generation() {
  return db->index_generation();
}

void Repository::open_savepoint(std::string_view name) {
  db->execute("SAVEPOINT " + std::string(name));
}

void Repository::roll_back_to_savepoint(std::string_view name) {
  db->execute("ROLLBACK TO " + std::string(name));
}

void Repository::release_savepoint(std::string_view name) {
  db->execute("RELEASE " + std::string(name));
}

// Searches walk a whole table or index: with SQLite's default cache of 2 MB, smaller than the symbols
// table of a mid-sized repository, each one read it again from the file, page by page.
void Repository::enlarge_cache_for_serving() {
  db->execute("PRAGMA cache_size=-65536");
}

std::optional<std::int64_t> Repository::page_size() {
  const std::optional<Row> row = db->fetchone("PRAGMA page_size");
  if (!row) return std::nullopt;
  return as_int((*row)[0]);
}

std::optional<std::string> Repository::recorded_schema_version() {
  try {
    const std::optional<Row> row = db->fetchone("SELECT value FROM schema_info WHERE key = 'version'");
    if (row && row->size() > 0) {
      if (const auto* text = std::get_if<std::string>(&(*row)[0])) return *text;
    }
  } catch (const OperationalError&) {
  }
  return std::nullopt;
}

namespace {

// The key of the record in the table that also holds the schema's version: a table every index file
// has, whose rows a staging file's adoption brings along with the index it describes.
constexpr std::string_view kPassKey = "index_pass_unfinished";

}  // namespace

void Repository::mark_index_pass_started(std::string_view pass) {
  db->write_beside_index([&] {
    db->execute("INSERT OR REPLACE INTO schema_info (key, value) VALUES (?, ?)",
                {std::string(kPassKey), std::string(pass)});
  });
}

std::optional<std::string> Repository::unfinished_index_pass() {
  const std::optional<Row> row =
      db->fetchone("SELECT value FROM schema_info WHERE key = ?", {std::string(kPassKey)});
  if (!row || row->size() == 0) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&(*row)[0])) return *text;
  return std::string();
}

void Repository::clear_index_pass_mark() {
  db->write_beside_index(
      [&] { db->execute("DELETE FROM schema_info WHERE key = ?", {std::string(kPassKey)}); });
}

namespace {

constexpr std::string_view kSkippedFilesKey = "files_skipped";

// The record's fields by name, in the order the record is written.
constexpr std::array<std::pair<std::string_view, std::int64_t SkippedFileCounts::*>, 3> kSkippedFields{{
    {"name_not_utf8", &SkippedFileCounts::name_not_utf8},
    {"too_large", &SkippedFileCounts::too_large},
    {"unreadable", &SkippedFileCounts::unreadable},
}};

std::string skipped_files_text(const SkippedFileCounts& counts) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  for (const auto& [name, field] : kSkippedFields) record[std::string(name)] = counts.*field;
  return utils::pyjson::dumps(record);
}

// A record another release wrote, or a hand-edited one, is no count: it reads as none.
std::optional<SkippedFileCounts> parse_skipped_files(const std::string& text) {
  try {
    const nlohmann::ordered_json record = utils::pyjson::loads(text);
    SkippedFileCounts counts;
    for (const auto& [name, field] : kSkippedFields) {
      const auto value = record.find(std::string(name));
      if (value == record.end() || !value->is_number_integer()) return std::nullopt;
      counts.*field = value->get<std::int64_t>();
    }
    return counts;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// A record that is the same as the stored one writes nothing.
void Repository::record_skipped_files(const SkippedFileCounts& counts) {
  if (skipped_files() == counts) return;
  db->write_beside_index([&] {
    db->execute("INSERT OR REPLACE INTO schema_info (key, value) VALUES (?, ?)",
                {std::string(kSkippedFilesKey), skipped_files_text(counts)});
  });
}

std::optional<SkippedFileCounts> Repository::skipped_files() {
  const std::optional<Row> row =
      db->fetchone("SELECT value FROM schema_info WHERE key = ?", {std::string(kSkippedFilesKey)});
  if (!row || row->size() == 0) return std::nullopt;
  const auto* text = std::get_if<std::string>(&(*row)[0]);
  if (text == nullptr) return std::nullopt;
  return parse_skipped_files(*text);
}

std::optional<std::string> Repository::quick_check() {
  const std::optional<Row> check = db->fetchone("PRAGMA quick_check");
  const auto* verdict = check ? std::get_if<std::string>(&(*check)[0]) : nullptr;
  if (verdict == nullptr) return std::nullopt;
  return *verdict;
}

void Repository::checkpoint() {
  db->execute("PRAGMA wal_checkpoint(PASSIVE)");
}

nlohmann::ordered_json Repository::run_optimization() {
  auto start = std::chrono::steady_clock::now();
  db->execute("ANALYZE");
  double analyze_ms = elapsed_ms(start);
  start = std::chrono::steady_clock::now();
  db->execute("PRAGMA optimize");
  double optimize_ms = elapsed_ms(start);
  logger().debug("Database optimization completed: ANALYZE=%.2fms, optimize=%.2fms", analyze_ms, optimize_ms);
  return {{"analyze_ms", analyze_ms}, {"optimize_ms", optimize_ms}, {"total_ms", analyze_ms + optimize_ms}};
}

nlohmann::ordered_json Repository::get_statistics() {
  std::int64_t files = count_of(db->fetchone("SELECT COUNT(*) FROM files"));
  std::int64_t symbols = count_of(db->fetchone("SELECT COUNT(*) FROM symbols"));
  // The index status derives its health from this count: it must be the errors actually recorded.
  std::int64_t errors = count_of(db->fetchone("SELECT COUNT(*) FROM index_errors"));
  return {{"file_count", files}, {"symbol_count", symbols}, {"error_count", errors}};
}

std::unordered_map<std::string, std::string> Repository::get_file_content_hashes() {
  std::unordered_map<std::string, std::string> hashes;
  for (Row& row : db->fetchall("SELECT path, content_hash FROM files")) {
    hashes.insert_or_assign(as_text(row[0]), as_text(row[1]));
  }
  return hashes;
}

void Repository::clear_all() {
  db->execute("DELETE FROM edges");
  db->execute("DELETE FROM symbols");
  db->execute("DELETE FROM files");
}

TableCounts Repository::swap_index_from(const std::filesystem::path& staging_path,
                                        const SwapOptions& options) {
  TableCounts copied = db->swap_index_from(staging_path, options);
  // A complete index replaced whatever a pass had left unfinished.
  clear_index_pass_mark();
  return copied;
}

TableCounts Repository::adopt_staging(Repository& staging, const AdoptOptions& options) {
  return db->adopt_staging(*staging.db, options);
}

}  // namespace halvet_mordane::storage
