// Symbol embeddings: one stored vector per symbol, the symbols that still lack one, and the semantic
// search over them through in-memory indexes kept per embedding model.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "halvet_mordane/storage/repository.h"

namespace halvet_mordane::storage {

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

// Moves with every write to the file: this connection's change count, and SQLite's counter of commits
// made by other connections. While it stands still no fingerprint needs to be read again.
struct WriteStamp {
  std::int64_t own_changes = -1;
  std::int64_t foreign_commits = -1;
  bool operator==(const WriteStamp&) const = default;
};

}  // namespace

struct SymbolEmbeddingCache {
  struct Entry {
    Fingerprint fingerprint;
    // The model's vectors, one index per width: a backend that changed its width under the same name
    // leaves vectors of several widths behind, and a query is only ever compared with its own width.
    std::map<std::size_t, std::shared_ptr<const engines::EmbeddingIndex>> by_width;
  };
  struct Slot {
    std::shared_ptr<const Entry> entry;
    WriteStamp checked_at;
  };

  // Guards `slots` only; reading vectors and building indexes happen outside it.
  std::mutex lock;
  std::unordered_map<std::string, Slot> slots;
};

std::shared_ptr<SymbolEmbeddingCache> make_symbol_embedding_cache() {
  return std::make_shared<SymbolEmbeddingCache>();
}

}  // namespace halvet_mordane::storage
