#pragma once

// What the stores of one index share: the connection, the query cache and the tables kept in memory
// with the write stamp they were read at. A `Repository` makes one on the heap and hands it to each of
// its stores, which borrow it for as long as the repository lives.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/storage/cache.h"
#include "halvet_mordane/storage/database.h"

namespace halvet_mordane::storage {

// Holds the loaded symbol-embedding indexes of one repository; defined in repository/embeddings.cpp.
struct SymbolEmbeddingCache;
std::shared_ptr<SymbolEmbeddingCache> make_symbol_embedding_cache();
// Holds every symbol name of one repository for the symbol search; defined in repository/search.cpp.
struct SymbolNameCache;
std::shared_ptr<SymbolNameCache> make_symbol_name_cache();

// The state every store of one repository borrows; it lives in one place, never copied into a store.
struct StoreContext {
  StoreContext(std::shared_ptr<Database> db, std::filesystem::path repo_root)
      : db(std::move(db)), repo_root(std::move(repo_root)), query_cache(std::make_unique<QueryCache>()) {}

  // The open index database; every statement of the stores goes through it. Closing the repository
  // closes it.
  std::shared_ptr<Database> db;
  // The directory whose working-tree files the index describes; the code search and the history
  // queries read there.
  std::filesystem::path repo_root;
  // Results of the multi-level caller query and of the type hierarchy, under keys those queries make.
  // Locks itself; only `Repository::clear_query_cache` empties it.
  std::unique_ptr<QueryCache> query_cache;
  // The symbol-embedding search's loaded indexes per embedding model name, with the lock that guards
  // them and what they were loaded from (repository/embeddings.cpp).
  std::shared_ptr<SymbolEmbeddingCache> symbol_embeddings = make_symbol_embedding_cache();
  // The symbols, files and edges that symbol search, references and callers rank in memory, and the
  // write stamp they were read at (repository/symbol_table.cpp).
  std::shared_ptr<SymbolNameCache> symbol_names = make_symbol_name_cache();
};

}  // namespace halvet_mordane::storage
