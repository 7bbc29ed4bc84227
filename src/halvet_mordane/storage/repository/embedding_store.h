#pragma once

// One vector per symbol, by embedding model, and the nearest-symbol search over them.
//
// One of the stores behind `Repository` (storage/repository.h), which forwards to it by the same names;
// the defaults of the arguments are the façade's.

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

#include "halvet_mordane/models/component.h"
#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/models/file.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository/records.h"
#include "halvet_mordane/storage/repository/store_context.h"
#include "halvet_mordane/storage/repository/symbol_store.h"
#include "halvet_mordane/storage/result_records.h"

namespace halvet_mordane::storage {

class EmbeddingStore {
 public:
  EmbeddingStore(StoreContext& context, SymbolStore& symbols)
      : context_(context), db(context.db.get()), symbols_(symbols) {}

  // Symbol embeddings, one vector per symbol whatever the backend.
  void store_symbol_embedding(std::int64_t symbol_id, const std::vector<double>& embedding,
                              std::string_view model_name);
  // The vectors of a batch of symbols in one transaction: a pass that embeds a whole index holds the
  // database once per batch instead of once per symbol.
  void store_symbol_embeddings(const std::vector<std::pair<std::int64_t, std::vector<double>>>& embeddings,
                               std::string_view model_name);
  // Functions, methods, classes and interfaces without a vector from `model_name` (with body digests).
  // With `after_id`, only those of a larger id, in id order: a pass that walks the table batch by
  // batch then reads each row once, where asking from the start again reads every symbol already
  // embedded for every batch, under the lock that the tools' calls wait for.
  std::vector<models::Symbol> get_symbols_without_embedding(std::string_view model_name, std::int64_t limit,
                                                            std::optional<std::int64_t> after_id);
  // The symbols nearest the query among the vectors of `model_name` that have the query's width.
  std::vector<models::Symbol> search_symbols_by_embedding(const std::vector<double>& query_embedding,
                                                          std::string_view model_name, std::int64_t top_k);

 private:
  StoreContext& context_;
  // The context's database, by the name the statements use.
  Database* const db;
  SymbolStore& symbols_;
};

}  // namespace halvet_mordane::storage
