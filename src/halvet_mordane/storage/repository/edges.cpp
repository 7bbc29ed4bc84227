// Table access of `edges`, the listing and re-binding of ambiguous edges, and the hand-over of a
// file's incoming edges to pending references before the file is re-indexed.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <variant>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/edge_store.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/utils/scopegate.h"

namespace halvet_mordane::storage {

using namespace repository_sql;

namespace {

// Stores, reads, rebinds and deletes edge rows, and relies throughout on a source, target and kind
// occurring at most once in the table. Inserts skip a repeat, rebinding merges into the edge
// already there, and replacing a file's outgoing edges deletes changed rows before inserting them
// anew. Edges from elsewhere into a file can be copied to pending references or read out as
// records, which has to happen before those edges are deleted. Long lists of ids or names are
// bound in chunks, and the results are merged afterwards. The last methods serve the Go type
// relations.
constexpr std::string_view kInsertEdgeHead =
    "INSERT OR IGNORE INTO edges (source_id, target_id, kind, resolution, confidence)";
constexpr std::string_view kInsertEdge =
    "INSERT OR IGNORE INTO edges (source_id, target_id, kind, resolution, confidence) VALUES (?, ?, ?, ?, ?)";

// The values an edge is stored with, read in place.
void append_insert_views(const models::Edge& edge, std::vector<ValueView>& values) {
  // An edge without confidence is stored as NULL, which keeps "unknown" apart from a confidence of
  // 0.
  const ValueView confidence = edge.confidence() ? ValueView(*edge.confidence()) : ValueView();
  // The order must match the column list of both insert statements. The text values are views into
  // the edge, so the edge has to outlive the values.
  values.insert(values.end(), {edge.source_id(), edge.target_id(), std::string_view(edge.kind()),
                               std::string_view(edge.resolution()), confidence});
}

// The number of values append_insert_views adds per edge; it has to change together with that
// function and the column lists, because the flat value list is cut into rows by this width.
constexpr std::size_t kInsertEdgeWidth = 5;

// Rows of ten symbol columns followed by four edge columns.
std::vector<std::pair<models::Symbol, models::Edge>> symbol_edge_pairs(const std::vector<Row>& rows) {
  std::vector<std::pair<models::Symbol, models::Edge>> pairs;
  pairs.reserve(rows.size());
  // The queries behind this select the symbol columns first and then the edge's id, source, target
  // and kind, so the edge starts at column 10. A change to the symbol columns shifts that offset.
  for (const Row& row : rows) pairs.emplace_back(symbol_from(row, 0, 10), edge_from(row, 10, 4));
  return pairs;
}

}  // namespace

std::int64_t EdgeStore::insert_edge(const models::Edge& edge) {
  std::vector<ValueView> values;
  append_insert_views(edge, values);
  Cursor cursor = db->execute(kInsertEdge, owned_values(values));
  // A row count of 0 means that OR IGNORE skipped the insert.
  if (cursor.rowcount() > 0) return cursor.lastrowid();
  // Skipped as a repeat: the connection's last row id belongs to some other insert, so name the edge
  // that stands in the way instead.
  auto existing = db->fetchone("SELECT id FROM edges WHERE source_id = ? AND target_id = ? AND kind = ?",
                               {edge.source_id(), edge.target_id(), edge.kind()});
  // The 0 covers the case in which no matching edge is found after all, for instance when the row
  // was skipped over a different constraint.
  return existing ? as_int((*existing)[0]) : 0;
}

void EdgeStore::insert_edges_batch(const std::vector<models::Edge>& edges) {
  // A single batch is passed on as a span of one pointer, so both forms share one insert path.
  const std::vector<models::Edge>* list = &edges;
  insert_edge_lists(std::span(&list, 1));
}

// Counts the edges first, so the value list is allocated once, then flattens all lists in order:
// lists of 2 and 1 edges become 15 values. The pointers are dereferenced unchecked and must not be
// null.
void EdgeStore::insert_edge_lists(std::span<const std::vector<models::Edge>* const> lists) {
  std::size_t rows = 0;
  for (const std::vector<models::Edge>* edges : lists) rows += edges->size();
  // With nothing to store, the database is not touched.
  if (rows == 0) return;
  std::vector<ValueView> values;
  values.reserve(rows * kInsertEdgeWidth);
  for (const std::vector<models::Edge>* edges : lists) {
    for (const models::Edge& edge : *edges) append_insert_views(edge, values);
  }
  // The values still point into the callers' edges here, so the lists must stay unchanged until
  // this call returns.
  db->insert_row_views(kInsertEdgeHead, kInsertEdgeWidth, values);
}

std::vector<nlohmann::ordered_json> EdgeStore::list_ambiguous_edges() {
  // The filter is tied to the source's file, sf; an ambiguous edge from production code is listed
  // even when its target lies in a test file.
  auto [production, no_params] = utils::sql_test_scopegate(true, "sf", "id");
  std::string sql = fmt::format(
      "SELECT e.id, e.kind, ss.id, ss.name, ss.kind, sf.path, ss.start_line, ss.end_line, ts.id, ts.name "
      "FROM edges e JOIN symbols ss ON e.source_id = ss.id JOIN files sf ON ss.file_id = sf.id "
      "JOIN symbols ts ON e.target_id = ts.id "
      "WHERE e.resolution = 'ambiguous' AND {} ORDER BY sf.path, ss.start_line, ts.name",
      production);
  std::vector<nlohmann::ordered_json> entries;
  for (const Row& row : db->fetchall(sql)) {
    entries.push_back({{"edge_id", as_int(row[0])},
                       {"kind", as_text(row[1])},
                       {"source_id", as_int(row[2])},
                       {"source_name", as_text(row[3])},
                       {"source_kind", as_text(row[4])},
                       {"source_path", as_text(row[5])},
                       {"start_line", as_int(row[6])},
                       {"end_line", as_int(row[7])},
                       {"target_id", as_int(row[8])},
                       {"target_name", as_text(row[9])}});
  }
  return entries;
}

// The statement text depends on no argument, so it is built on the first call and kept; the name
// and the limit are bound anew each time.
std::vector<nlohmann::ordered_json> EdgeStore::find_definitions(std::string_view name, std::int64_t limit) {
  // The name narrows the rows to a handful, so the test-path rule runs per candidate row; the per-file
  // subquery form would classify every file of the index on every call.
  static const std::string sql = fmt::format(
      "SELECT s.id, s.name, s.kind, f.path, s.signature, s.fqn FROM symbols s JOIN files f ON s.file_id = "
      "f.id "
      "WHERE s.name = ? AND s.kind IN ('class', 'function', 'method') AND {} "
      "ORDER BY f.path, s.start_line LIMIT ?",
      utils::sql_test_scopegate(true, "f").first);
  std::vector<nlohmann::ordered_json> entries;
  for (const Row& row : db->fetchall(sql, {std::string(name), limit})) {
    // A NULL signature comes out as JSON null, distinct from an empty string.
    std::optional<std::string> signature = as_optional_text(row[4]);
    entries.push_back(
        {{"id", as_int(row[0])},
         {"name", as_text(row[1])},
         {"kind", as_text(row[2])},
         {"path", as_text(row[3])},
         {"signature", signature ? nlohmann::ordered_json(*signature) : nlohmann::ordered_json()},
         {"fqn", as_text(row[5])}});
  }
  return entries;
}

// Either moves the edge in place or merges it into one that already has the wanted source, target
// and kind. If edge 7 goes from 5 to 10 and edge 9 of the same kind from 5 to 20, rebinding 7 to
// 20 deletes 7, and 9 remains with the new resolution and confidence unless its own is trusted.
void EdgeStore::rebind_edge(std::int64_t edge_id, std::int64_t target_id, std::string_view resolution,
                            std::optional<double> confidence) {
  auto edge = db->fetchone("SELECT source_id, kind FROM edges WHERE id = ?", {edge_id});
  if (!edge) return;
  // Both are references into the fetched row, which therefore has to stay alive until the last
  // statement that binds them.
  const Value& source_id = (*edge)[0];
  const Value& kind = (*edge)[1];
  // Excluding the edge's own id matters when it already points at the target: it would otherwise
  // find itself as the duplicate and be deleted instead of updated.
  auto duplicate = db->fetchone(
      "SELECT id, resolution FROM edges WHERE source_id = ? AND target_id = ? AND kind = ? AND id != ?",
      {source_id, target_id, kind, edge_id});
  if (duplicate) {
    // Pointing this edge at the new target would repeat the other one: keep that one. An edge the
    // indexer bound by evidence keeps its resolution; a guess must never demote it.
    db->execute("DELETE FROM edges WHERE id = ?", {edge_id});
    const std::optional<std::string> existing = as_optional_text((*duplicate)[1]);
    // A NULL resolution counts as not trusted, so such an edge takes the new values.
    const bool trusted =
        existing && std::find(models::TRUSTED_RESOLUTIONS.begin(), models::TRUSTED_RESOLUTIONS.end(),
                              *existing) != models::TRUSTED_RESOLUTIONS.end();
    if (!trusted) {
      db->execute("UPDATE edges SET resolution = ?, confidence = ? WHERE id = ?",
                  {std::string(resolution), value_or_null(confidence), (*duplicate)[0]});
    }
    return;
  }
  // No other edge has this source, target and kind at this point, so the update does not run into
  // the uniqueness of the three.
  db->execute("UPDATE edges SET target_id = ?, resolution = ?, confidence = ? WHERE id = ?",
              {target_id, std::string(resolution), value_or_null(confidence), edge_id});
}

void EdgeStore::delete_edge(std::int64_t edge_id) {
  db->execute("DELETE FROM edges WHERE id = ?", {edge_id});
}

// Joins on the source end, so each pair holds the symbol that refers to the given one. A symbol
// that refers to it through two kinds of edge appears twice.
std::vector<std::pair<models::Symbol, models::Edge>> EdgeStore::get_references_to(std::int64_t symbol_id) {
  static const std::string sql = fmt::format(
      "SELECT {}, e.id, e.source_id, e.target_id, e.kind FROM edges e JOIN symbols s ON e.source_id = s.id "
      "WHERE e.target_id = ?",
      kSymbolColumnsS);
  return symbol_edge_pairs(db->fetchall(sql, {symbol_id}));
}

// The mirror of get_references_to: the condition is on the source, and the joined symbol is the
// target.
std::vector<std::pair<models::Symbol, models::Edge>> EdgeStore::get_outgoing_edges(std::int64_t symbol_id) {
  static const std::string sql = fmt::format(
      "SELECT {}, e.id, e.source_id, e.target_id, e.kind FROM edges e JOIN symbols s ON e.target_id = s.id "
      "WHERE e.source_id = ?",
      kSymbolColumnsS);
  return symbol_edge_pairs(db->fetchall(sql, {symbol_id}));
}

// Counts edges, not distinct symbols: one caller with edges of two kinds adds 2.
std::int64_t EdgeStore::get_incoming_edge_count(std::int64_t symbol_id) {
  return count_of(db->fetchone("SELECT COUNT(*) FROM edges WHERE target_id = ?", {symbol_id}));
}

std::unordered_map<std::int64_t, std::int64_t> EdgeStore::get_incoming_edge_counts(
    const std::vector<std::int64_t>& symbol_ids) {
  std::unordered_map<std::int64_t, std::int64_t> counts;
  std::vector<std::int64_t> distinct;
  for (std::int64_t id : symbol_ids) {
    // Each id starts at 0 because GROUP BY returns no row for an id without edges. A repeated id
    // is queried once: 4, 4, 9 leaves 4 and 9 in the list.
    if (counts.emplace(id, 0).second) distinct.push_back(id);
  }
  for_each_chunk(distinct, kMaxInListValues, [&](std::span<const std::int64_t> chunk) {
    Params params;
    std::string sql =
        fmt::format("SELECT target_id, COUNT(*) FROM edges WHERE target_id IN ({}) GROUP BY target_id",
                    in_chunk(chunk, params));
    // Plain assignment is enough, as each distinct id belongs to one chunk and its whole count
    // comes from that chunk's query.
    for (const Row& row : db->fetchall(sql, params)) counts[as_int(row[0])] = as_int(row[1]);
  });
  return counts;
}

// Replaces the target's id by its name, so a reference can be bound again after the symbol gets a
// new id. The name is read through the target symbol, so this has to run before the file's symbols
// or their edges are deleted. Edges between symbols of the file itself are included, and the edges
// themselves stay in place.
std::int64_t EdgeStore::save_incoming_edges_as_pending(std::int64_t target_file_id) {
  std::vector<Row> rows = db->fetchall(
      "SELECT src_sym.file_id, e.source_id, tgt_sym.name, tgt_sym.start_line, e.kind FROM edges e "
      "JOIN symbols src_sym ON e.source_id = src_sym.id JOIN symbols tgt_sym ON e.target_id = tgt_sym.id "
      "WHERE tgt_sym.file_id = ?",
      {target_file_id});
  if (rows.empty()) return 0;
  std::vector<Params> pending;
  pending.reserve(rows.size());
  // The rows are handed on unchanged, so the selected columns must stand in the order of the
  // pending-reference insert; the line is the target's start line.
  for (const Row& row : rows) pending.push_back(row.values());
  db->insert_rows(kPendingReferenceInsertHead, pending);
  return static_cast<std::int64_t>(pending.size());
}

// Unlike save_incoming_edges_as_pending, this leaves out edges within the file and keeps the
// target's id, the resolution and the confidence, so a caller can tell how each edge was bound.
std::vector<IncomingEdge> EdgeStore::get_incoming_edges_from_other_files(std::int64_t target_file_id) {
  std::vector<IncomingEdge> incoming;
  for (
      const Row& row : db->fetchall(
          "SELECT src_sym.file_id, e.source_id, e.target_id, e.kind, e.resolution, e.confidence FROM edges e "
          "JOIN symbols tgt_sym ON e.target_id = tgt_sym.id JOIN symbols src_sym ON e.source_id = src_sym.id "
          "WHERE tgt_sym.file_id = ? AND src_sym.file_id != ? ORDER BY e.id",
          {target_file_id, target_file_id})) {
    const std::optional<std::string> resolution = as_optional_text(row[4]);
    std::optional<double> confidence;
    // A NULL confidence stays absent instead of being read as a number.
    if (!std::holds_alternative<std::monostate>(row[5])) confidence = as_real(row[5]);
    // An edge stored without a resolution is reported as legacy.
    incoming.push_back({as_int(row[0]), as_int(row[1]), as_int(row[2]), as_text(row[3]),
                        resolution.value_or(std::string(models::EdgeResolution::kLegacy)), confidence});
  }
  return incoming;
}

// The file id serves only to drop edges whose source is in that file; nothing checks that the
// targets belong to it, so the caller has to pass ids of that file's symbols.
std::vector<IncomingEdge> EdgeStore::get_incoming_edges_from_other_files(
    std::int64_t target_file_id, const std::vector<std::int64_t>& target_ids) {
  std::vector<std::pair<std::int64_t, IncomingEdge>> by_id;
  for_each_chunk(target_ids, kMaxInListValues, [&](std::span<const std::int64_t> chunk) {
    Params params;
    const std::string list = in_chunk(chunk, params);
    // Appended after the ids because its placeholder follows the IN list.
    params.emplace_back(target_file_id);
    // Led by the targets' ids: a file's few replaced symbols, not every edge into the file.
    const std::string sql = fmt::format(
        "SELECT src_sym.file_id, e.source_id, e.target_id, e.kind, e.resolution, e.confidence, e.id "
        "FROM edges e JOIN symbols src_sym ON e.source_id = src_sym.id "
        "WHERE e.target_id IN ({}) AND src_sym.file_id != ?",
        list);
    for (const Row& row : db->fetchall(sql, params)) {
      const std::optional<std::string> resolution = as_optional_text(row[4]);
      std::optional<double> confidence;
      if (!std::holds_alternative<std::monostate>(row[5])) confidence = as_real(row[5]);
      by_id.emplace_back(
          as_int(row[6]),
          IncomingEdge{as_int(row[0]), as_int(row[1]), as_int(row[2]), as_text(row[3]),
                       resolution.value_or(std::string(models::EdgeResolution::kLegacy)), confidence});
    }
  });
  // Rows come chunk by chunk and unordered within a chunk, so the edge id selected as the last
  // column restores one order over all of them.
  std::sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<IncomingEdge> incoming;
  incoming.reserve(by_id.size());
  for (auto& [id, edge] : by_id) incoming.push_back(std::move(edge));
  return incoming;
}

// Edges from other files into this one survive, in contrast to delete_edges_for_file. The subquery
// needs the file's symbols to be still in the table.
void EdgeStore::delete_outgoing_edges_for_file(std::int64_t file_id) {
  db->execute("DELETE FROM edges WHERE source_id IN (SELECT id FROM symbols WHERE file_id = ?)", {file_id});
}

std::vector<std::int64_t> EdgeStore::files_referring_to_names(const std::vector<std::string>& names) {
  // The set merges files found through several chunks and gives the ascending order of the result.
  std::set<std::int64_t> files;
  for_each_chunk(names, kMaxInListValues, [&](std::span<const std::string> chunk) {
    Params params;
    const std::string list = in_chunk(chunk, params);
    // Reached through the name index: the targets of a handful of names, then their edges.
    const std::string sql = fmt::format(
        "SELECT DISTINCT s.file_id FROM symbols t CROSS JOIN edges e ON e.target_id = t.id "
        "CROSS JOIN symbols s ON s.id = e.source_id WHERE t.name IN ({0}) "
        "UNION SELECT DISTINCT file_id FROM pending_references WHERE target_name IN ({0})",
        list);
    // The same list of placeholders appears twice in the statement, so the names are bound twice:
    // two names make four parameters. SQLite does not reorder a CROSS JOIN, which keeps the lookup
    // going from names to edges to sources.
    Params both = params;
    both.insert(both.end(), params.begin(), params.end());
    for (const Row& row : db->fetchall(sql, both)) files.insert(as_int(row[0]));
  });
  return {files.begin(), files.end()};
}

// Compares the plan with the stored rows by source, target and kind. With A, B and C stored and a
// plan of A unchanged, B with a new confidence, and D, row A is left alone, B and C are deleted,
// and B and D are inserted. A changed edge thus gets a new row and id, while an unchanged one
// keeps its own.
void EdgeStore::replace_outgoing_edges_for_file(std::int64_t file_id,
                                                const std::vector<models::Edge>& edges) {
  using Key = std::tuple<std::int64_t, std::int64_t, std::string>;
  struct Stored {
    std::int64_t id = 0;
    std::string resolution;
    std::optional<double> confidence;
    // Set once a planned edge equals this row in resolution and confidence; rows where it stays
    // false are deleted.
    bool kept = false;
  };
  std::map<Key, Stored> stored;
  db->for_each_row(
      "SELECT e.id, e.source_id, e.target_id, e.kind, e.resolution, e.confidence FROM symbols s "
      "CROSS JOIN edges e ON e.source_id = s.id WHERE s.file_id = ?",
      {file_id}, [&](const RowView& row) {
        const Value confidence = row[5];
        // The text is copied into strings because the map is used after the row view is gone.
        stored.emplace(Key{row.as_int(1), row.as_int(2), std::string(row.as_text(3))},
                       Stored{row.as_int(0), std::string(row.as_text(4)),
                              is_null(confidence) ? std::nullopt : std::optional(as_real(confidence))});
      });
  std::vector<models::Edge> added;
  std::set<Key> planned;
  for (const models::Edge& edge : edges) {
    Key key{edge.source_id(), edge.target_id(), edge.kind()};
    // The first of several planned edges with one key wins, as it would with INSERT OR IGNORE;
    // later ones are dropped even if their confidence differs.
    if (!planned.insert(key).second) continue;
    auto found = stored.find(key);
    // Two absent confidences compare equal, and an absent one differs from any number, 0 included.
    // Numbers are compared exactly, so the slightest difference rewrites the row.
    if (found != stored.end() && found->second.resolution == edge.resolution() &&
        found->second.confidence == edge.confidence()) {
      found->second.kept = true;
      continue;
    }
    added.push_back(edge);
  }
  std::vector<std::int64_t> gone;
  for (const auto& [key, row] : stored) {
    // This takes in both the edges no longer planned and those whose resolution or confidence
    // changed; the latter are also in the list to add.
    if (!row.kept) gone.push_back(row.id);
  }
  // The rows that changed go before their replacements come, which the unique index would skip.
  for_each_chunk(gone, kMaxInListValues, [&](std::span<const std::int64_t> chunk) {
    Params params;
    db->execute(fmt::format("DELETE FROM edges WHERE id IN ({})", in_chunk(chunk, params)), params);
  });
  insert_edges_batch(added);
}

// Removes both directions, so edges that other files have into this one are lost too unless they
// were saved or read out beforehand. The file id is bound once per subquery.
void EdgeStore::delete_edges_for_file(std::int64_t file_id) {
  db->execute(
      "DELETE FROM edges WHERE source_id IN (SELECT id FROM symbols WHERE file_id = ?) "
      "OR target_id IN (SELECT id FROM symbols WHERE file_id = ?)",
      {file_id, file_id});
}

// --- Go implementations found by their method sets ---

std::vector<GoDefinition> EdgeStore::go_type_definitions() {
  // Ordering by symbol id makes the result the same for the same table contents. The signature is
  // the one field here that may be absent.
  std::vector<GoDefinition> definitions;
  for (const Row& row : db->fetchall(
           "SELECT s.id, f.path, f.content_hash, s.name, s.kind, s.fqn, s.start_line, s.end_line, "
           "s.signature "
           "FROM symbols s JOIN files f ON s.file_id = f.id "
           "WHERE f.language = 'go' AND s.kind IN ('class', 'interface', 'type', 'method') ORDER BY s.id")) {
    definitions.push_back({as_int(row[0]), as_text(row[1]), as_text(row[2]), as_text(row[3]), as_text(row[4]),
                           as_text(row[5]), as_int(row[6]), as_int(row[7]), as_optional_text(row[8])});
  }
  return definitions;
}

std::set<std::pair<std::string, std::string>> EdgeStore::go_directories_used() {
  std::set<std::pair<std::string, std::string>> used;
  for (const Row& row :
       db->fetchall("SELECT DISTINCT sf.path, tf.path FROM edges e JOIN symbols s ON e.source_id = s.id "
                    "JOIN files sf ON s.file_id = sf.id JOIN symbols t ON e.target_id = t.id "
                    "JOIN files tf ON t.file_id = tf.id WHERE sf.language = 'go' AND tf.language = 'go' "
                    "AND sf.id != tf.id AND e.kind != 'implements'")) {
    auto directory = [](const std::string& path) {
      // The path up to the last slash: "pkg/a/x.go" gives "pkg/a", and a file at the top, such as
      // "main.go", gives an empty string.
      const std::size_t slash = path.rfind('/');
      return slash == std::string::npos ? std::string() : path.substr(0, slash);
    };
    std::string from = directory(as_text(row[0]));
    std::string to = directory(as_text(row[1]));
    // The query leaves out edges within one file, but two files of the same directory still come
    // through and are dropped here. Many file pairs can fall on one pair of directories, which the
    // set holds once.
    if (from != to) used.emplace(std::move(from), std::move(to));
  }
  return used;
}

// Only the source has to be in a Go file; the target's file is not looked at. The edges come in id
// order.
std::vector<SupertypeEdge> EdgeStore::go_supertype_edges() {
  std::vector<SupertypeEdge> edges;
  for (const Row& row : db->fetchall("SELECT e.source_id, e.target_id, e.kind FROM edges e "
                                     "JOIN symbols s ON e.source_id = s.id JOIN files f ON s.file_id = f.id "
                                     "WHERE f.language = 'go' AND e.kind IN ('extends', 'implements') "
                                     "ORDER BY e.id")) {
    edges.push_back({as_int(row[0]), as_int(row[1]), as_text(row[2])});
  }
  return edges;
}

void EdgeStore::delete_implements_edges(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
  // One statement per pair. A pair without such an edge deletes nothing, and edges of other kinds
  // between the same two symbols remain.
  for (const auto& [source, target] : pairs) {
    db->execute("DELETE FROM edges WHERE source_id = ? AND target_id = ? AND kind = 'implements'",
                {source, target});
  }
}

void EdgeStore::delete_go_pending_implements() {
  // The language is that of the file holding the reference, so pending "implements" references of
  // files in other languages stay, as do a Go file's references of other kinds.
  db->execute(
      "DELETE FROM pending_references WHERE kind = 'implements' AND file_id IN "
      "(SELECT id FROM files WHERE language = 'go')");
}

}  // namespace halvet_mordane::storage
