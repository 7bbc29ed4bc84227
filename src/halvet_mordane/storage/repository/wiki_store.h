#pragma once

// The documentation pages of each branch, their citation anchors, their chunks with vectors, and the
// state of the last build of a page set.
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
#include "halvet_mordane/storage/result_records.h"

namespace halvet_mordane::storage {

// The optional columns of a page row: storage/repository/page_fields.h.
struct WikiPageFields;

// The column list every page read selects, in the order `_row_to_wiki_page` reads it.
inline constexpr std::string_view _WIKI_PAGE_COLUMNS =
    "id, branch, page_id, title, description, importance, level, parent_section, rel_path, source_files, "
    "source_hashes, symbols, related_pages, citations, content_hash, model, status, summary, generated_at, "
    "build_cache";

// The page dictionary of a row in _WIKI_PAGE_COLUMNS order. Malformed JSON in a list or map column is
// a utils::ValueError; a bad build cache only reads as absent.
nlohmann::ordered_json _row_to_wiki_page(const Row& row);
// The stored build cache as a JSON object, or nothing (with a warning) for anything else.
std::optional<nlohmann::ordered_json> _decode_build_cache(const Value& raw);

class WikiStore {
 public:
  explicit WikiStore(StoreContext& context) : context_(context), db(context.db.get()) {}

  // --- derived stores and their analyses -------------------------------------------------------------
  // (repository/{pages,chunks,buildstate,decisions,embeddings,duplicates,testlinks,impact,similar}.cpp)

  // Documentation pages, one row per branch and page id, upserted in place so that the row id (and the
  // chunks that refer to it) survive regeneration.
  std::int64_t upsert_wiki_page(std::string_view branch, std::string_view page_id, std::string_view title,
                                const WikiPageFields& fields);
  // The same with every optional column at its default.
  std::int64_t upsert_wiki_page(std::string_view branch, std::string_view page_id, std::string_view title);
  std::optional<nlohmann::ordered_json> get_wiki_page(std::string_view branch, std::string_view page_id);
  // Pages of the branch by importance ("high", "medium", "low", anything else), then title.
  std::vector<nlohmann::ordered_json> get_wiki_pages(std::string_view branch);
  bool delete_wiki_page(std::string_view branch, std::string_view page_id);
  // Marks the pages' source hashes with `stale_mark` (a JSON text), so that they read as out of date.
  void mark_wiki_pages_stale(const std::string& branch, const std::vector<std::string>& page_ids,
                             std::string_view stale_mark);

  // Makes `anchors` the citation anchors of the page row `page_fk`, in the given order, replacing
  // whatever it had; they go with the row when it is deleted.
  void replace_wiki_citation_anchors(std::int64_t page_fk, const std::vector<CitationAnchor>& anchors);
  // The citation anchors of the branch's pages by page id, each page's in the order they were stored;
  // pages stored without anchors have no entry.
  std::map<std::string, std::vector<CitationAnchor>> get_wiki_citation_anchors(std::string_view branch);

  // Replaces every chunk of the page; each chunk is a map with "content" and "embedding" (required) and
  // "anchor", "heading", "citations", "token_count". Returns the number of chunks given.
  std::int64_t replace_wiki_chunks(std::int64_t page_fk, std::string_view branch,
                                   const std::vector<nlohmann::ordered_json>& chunks,
                                   std::string_view model_name);
  // The vector width of the branch's most recently written chunk, or nothing without chunks.
  std::optional<std::int64_t> wiki_chunk_dimension(std::string_view branch);
  // Hits "page_id", "title", "rel_path", "heading", "content", "citations", "similarity", best first,
  // over the chunks whose vectors have the query's width.
  std::vector<nlohmann::ordered_json> search_wiki_chunks(const std::vector<double>& query_embedding,
                                                         std::string_view branch, std::int64_t top_k);

  // "branch", "last_built_at", "last_commit", "changed_since_build", "model", "page_count",
  // "manifest_hash".
  std::optional<nlohmann::ordered_json> get_wiki_state(std::string_view branch);
  void upsert_wiki_state(std::string_view branch, const WikiStateFields& fields);
  // Adds `count` to the branch's change counter and returns the counter as this call left it.
  std::int64_t bump_wiki_changed(std::string_view branch, std::int64_t count);

 private:
  StoreContext& context_;
  // The context's database, by the name the statements use.
  Database* const db;
};

}  // namespace halvet_mordane::storage
