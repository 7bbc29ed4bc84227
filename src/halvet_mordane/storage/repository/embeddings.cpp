// Symbol embeddings: one stored vector per symbol, the symbols that still lack one, and the semantic
// search over them through in-memory indexes kept per embedding model.

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/embedding_store.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/storage/repository/vectors.h"
#include "halvet_mordane/storage/vector_index.h"

namespace halvet_mordane::storage {

using namespace repository_sql;
using vectors::clamp_top_k;
using vectors::stored_bytes;

namespace {

// What a cached index was built from: the index generation and a digest of the set of symbols that
// hold a vector of the model. Symbol ids are never reused within a generation, so deleting a symbol
// (its vector goes through the cascade), embedding another or swapping the whole index changes it.
struct Fingerprint {
  std::int64_t generation = 0;
  std::int64_t count = 0;
  double id_sum = 0;
  double id_square_sum = 0;
  bool operator==(const Fingerprint&) const = default;
};

}  // namespace

struct SymbolEmbeddingCache {
  struct Entry {
    Fingerprint fingerprint;
    // The model's vectors, one index per width: a backend that changed its width under the same name
    // leaves vectors of several widths behind, and a query is only ever compared with its own width.
    std::map<std::size_t, std::shared_ptr<const EmbeddingIndex>> by_width;
    // The model's sparse term vectors, searched by a sparse query; absent when it stored none.
    std::shared_ptr<const SparseTermIndex> sparse;
    bool empty() const { return by_width.empty() && !sparse; }
  };
  struct Slot {
    std::shared_ptr<const Entry> entry;
    CommitStamp checked_at;
  };

  // Guards `slots` and `vectors_stored` only; reading vectors and building indexes happen outside it.
  std::mutex lock;
  std::unordered_map<std::string, Slot> slots;
  // Counts this connection's stores of vectors. They leave the write stamp where it was, so a search
  // that read the table before a store landed keeps what it read only if no store ended meanwhile.
  std::uint64_t vectors_stored = 0;
};

std::shared_ptr<SymbolEmbeddingCache> make_symbol_embedding_cache() {
  return std::make_shared<SymbolEmbeddingCache>();
}

namespace {

Fingerprint read_fingerprint(Database& db, Cursor& cursor, const std::string& model_name) {
  // Covered by the index on model_name, which holds the symbol ids: no vector is read.
  std::optional<Row> row = cursor
                               .execute(
                                   "SELECT COUNT(*), TOTAL(symbol_id), TOTAL(symbol_id * symbol_id) "
                                   "FROM symbol_embeddings WHERE model_name = ?",
                                   {model_name})
                               .fetchone();
  Fingerprint fingerprint;
  fingerprint.generation = db.index_generation();
  fingerprint.count = count_of(row);
  fingerprint.id_sum = as_real((*row)[1]);
  fingerprint.id_square_sum = as_real((*row)[2]);
  return fingerprint;
}

std::shared_ptr<const SymbolEmbeddingCache::Entry> build_entry(Database& db, const std::string& model_name) {
  Fingerprint fingerprint;
  std::map<std::size_t, std::vector<std::pair<std::int64_t, Embedding>>> pairs_by_width;
  std::vector<std::pair<std::int64_t, SparseTerms>> sparse_pairs;
  // The fingerprint and the rows come from one snapshot, so the entry never claims rows it lacks.
  db.transaction([&](Cursor& cursor) {
    fingerprint = read_fingerprint(db, cursor, model_name);
    cursor.execute("SELECT symbol_id, embedding FROM symbol_embeddings WHERE model_name = ?", {model_name});
    for (const Row& row : cursor.fetchall()) {
      Embedding vector = _deserialize_embedding(stored_bytes(row[1]));
      if (is_sparse_embedding(vector)) {
        sparse_pairs.emplace_back(as_int(row[0]), sparse_terms_of(vector));
        continue;
      }
      std::size_t width = vector.size();
      pairs_by_width[width].emplace_back(as_int(row[0]), std::move(vector));
    }
  });
  auto entry = std::make_shared<SymbolEmbeddingCache::Entry>();
  entry->fingerprint = fingerprint;
  for (auto& [width, pairs] : pairs_by_width) {
    auto index = std::make_shared<EmbeddingIndex>(static_cast<int>(width));
    index->load(pairs);
    entry->by_width.emplace(width, std::move(index));
  }
  if (!sparse_pairs.empty()) {
    auto sparse = std::make_shared<SparseTermIndex>();
    sparse->load(sparse_pairs);
    entry->sparse = std::move(sparse);
  }
  return entry;
}

}  // namespace

void EmbeddingStore::store_symbol_embedding(std::int64_t symbol_id, const std::vector<double>& embedding,
                                            std::string_view model_name) {
  store_symbol_embeddings({{symbol_id, embedding}}, model_name);
}

void EmbeddingStore::store_symbol_embeddings(
    const std::vector<std::pair<std::int64_t, std::vector<double>>>& embeddings,
    std::string_view model_name) {
  if (embeddings.empty()) return;
  // Encoded before the database is held.
  std::vector<std::string> encoded;
  encoded.reserve(embeddings.size());
  for (const auto& entry : embeddings) encoded.push_back(_serialize_embedding(entry.second));
  // The tables ranked in memory hold no vectors: an embedding pass must not make them be read again.
  db->write_beside_index([&] {
    db->transaction([&](Cursor& cursor) {
      for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const std::int64_t symbol_id = embeddings[i].first;
        cursor.execute("DELETE FROM symbol_embeddings WHERE symbol_id = ?", {symbol_id});
        cursor.execute("INSERT INTO symbol_embeddings (symbol_id, embedding, model_name) VALUES (?, ?, ?)",
                       {symbol_id, Blob{std::move(encoded[i])}, std::string(model_name)});
      }
    });
  });
  SymbolEmbeddingCache& cache = *context_.symbol_embeddings;
  std::lock_guard guard(cache.lock);
  ++cache.vectors_stored;
  cache.slots.clear();
}

std::vector<models::Symbol> EmbeddingStore::get_symbols_without_embedding(
    std::string_view model_name, std::int64_t limit, std::optional<std::int64_t> after_id) {
  std::string sql =
      "SELECT s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, s.end_line, s.signature, s.is_export, "
      "s.docstring, s.body_digest FROM symbols s "
      "LEFT JOIN symbol_embeddings e ON e.symbol_id = s.id AND e.model_name = ? "
      "WHERE e.symbol_id IS NULL AND ";
  Params params{std::string(model_name)};
  if (after_id) {
    // Led by the id range, in id order, never by the kind index: that would read every later symbol of
    // the four kinds to sort them.
    sql += "+s.kind IN ('function', 'method', 'class', 'interface') AND s.id > ? ORDER BY s.id";
    params.emplace_back(*after_id);
  } else {
    sql += "s.kind IN ('function', 'method', 'class', 'interface')";
  }
  sql += " LIMIT ?";
  params.emplace_back(limit);
  std::vector<Row> rows = db->fetchall(sql, params);
  std::vector<models::Symbol> symbols;
  symbols.reserve(rows.size());
  for (const Row& row : rows) symbols.push_back(symbol_from(row, 0, 11));
  return symbols;
}

std::vector<models::Symbol> EmbeddingStore::search_symbols_by_embedding(
    const std::vector<double>& query_embedding, std::string_view model_name, std::int64_t top_k) {
  const std::string model(model_name);
  SymbolEmbeddingCache& cache = *context_.symbol_embeddings;

  // The stamp is taken before anything is read: a write that lands later moves it, and the next
  // search checks the entry again.
  CommitStamp stamp = commit_stamp(*db);
  std::shared_ptr<const SymbolEmbeddingCache::Entry> entry;
  CommitStamp checked_at;
  std::uint64_t stores_seen = 0;
  {
    std::lock_guard guard(cache.lock);
    stores_seen = cache.vectors_stored;
    if (auto slot = cache.slots.find(model); slot != cache.slots.end()) {
      entry = slot->second.entry;
      checked_at = slot->second.checked_at;
    }
  }
  if (entry && checked_at != stamp) {
    Fingerprint now = db->transaction([&](Cursor& cursor) { return read_fingerprint(*db, cursor, model); });
    if (now == entry->fingerprint) {
      std::lock_guard guard(cache.lock);
      if (auto slot = cache.slots.find(model);
          slot != cache.slots.end() && slot->second.entry == entry && cache.vectors_stored == stores_seen)
        slot->second.checked_at = stamp;
    } else {
      entry.reset();
    }
  }
  if (!entry) {
    entry = build_entry(*db, model);
    // Nothing stored under the model: not cached, so the next search reads the table again.
    if (entry->empty()) return {};
    std::lock_guard guard(cache.lock);
    if (cache.vectors_stored == stores_seen) cache.slots[model] = {entry, stamp};
  }

  ScoredIds scored;
  if (is_sparse_embedding(query_embedding)) {
    if (entry->sparse) scored = entry->sparse->search(sparse_terms_of(query_embedding), clamp_top_k(top_k));
  } else if (auto index = entry->by_width.find(query_embedding.size()); index != entry->by_width.end()) {
    scored = index->second->search(query_embedding, clamp_top_k(top_k));
  } else {
    logger().debug("No %s embeddings of width %d to search", model,
                   static_cast<std::int64_t>(query_embedding.size()));
    return {};
  }
  std::vector<models::Symbol> symbols;
  for (const auto& [symbol_id, score] : scored) {
    // A symbol deleted after the entry was checked is skipped.
    if (std::optional<models::Symbol> symbol = symbols_.get_symbol_by_id(symbol_id))
      symbols.push_back(std::move(*symbol));
  }
  return symbols;
}

}  // namespace halvet_mordane::storage
