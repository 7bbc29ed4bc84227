// The embedded chunks of documentation pages, and the semantic search over one branch's chunks.

#include <map>
#include <nlohmann/json.hpp>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/storage/repository/vectors.h"
#include "halvet_mordane/storage/repository/wiki_store.h"
#include "halvet_mordane/storage/vector_index.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::storage {

using json = nlohmann::ordered_json;
using vectors::clamp_top_k;
using vectors::stored_bytes;

using repository_sql::logger;

namespace {

// A missing key and a chunk that is no object both throw KeyError. A key that is present with a
// null value passes, so each caller has to decide what null means for its column.
const json& required(const json& chunk, const char* key) {
  if (!chunk.is_object() || !chunk.contains(key)) throw utils::KeyError(key);
  return chunk.at(key);
}

// An absent key and an explicit null both end up as SQL NULL, while an empty string stays an empty
// string. Any other type throws instead of being turned into text.
Value optional_text(const json& chunk, const char* key) {
  if (!chunk.contains(key) || chunk.at(key).is_null()) return kNull;
  if (!chunk.at(key).is_string()) throw utils::TypeError(std::string("chunk ") + key + " must be text");
  return chunk.at(key).get<std::string>();
}

Value content_of(const json& chunk) {
  const json& content = required(chunk, "content");
  if (content.is_null()) return kNull;  // refused by the column's NOT NULL
  if (!content.is_string()) throw utils::TypeError("chunk content must be text");
  return content.get<std::string>();
}

// An empty array gets through as a vector of no elements; only the type of the list and of its
// elements is checked here, not the width.
std::vector<double> embedding_of(const json& chunk) {
  const json& embedding = required(chunk, "embedding");
  if (!embedding.is_array()) throw utils::TypeError("chunk embedding must be a list of numbers");
  std::vector<double> vector;
  vector.reserve(embedding.size());
  for (const json& element : embedding) {
    // Null, booleans and numeric strings are not JSON numbers, so one such element rejects the
    // whole embedding. Integers pass and are widened to double.
    if (!element.is_number()) throw utils::TypeError("chunk embedding must be a list of numbers");
    vector.push_back(element.get<double>());
  }
  return vector;
}

// An absent count is stored as 0, but an explicit null matches none of the branches and throws. A
// float is cut towards zero, so 12.9 is stored as 12.
std::int64_t token_count_of(const json& chunk) {
  if (!chunk.contains("token_count")) return 0;
  const json& count = chunk.at("token_count");
  if (count.is_number_integer() || count.is_boolean()) return count.get<std::int64_t>();
  if (count.is_number_float()) return static_cast<std::int64_t>(count.get<double>());
  if (count.is_string()) return utils::text::parse_int(count.get<std::string>());
  throw utils::TypeError("chunk token_count must be a number");
}

// The column receives JSON text, with "[]" for an absent key, and search_wiki_chunks parses that
// text back into a value.
std::string citations_of(const json& chunk) {
  if (!chunk.contains("citations")) return "[]";
  return utils::pyjson::dumps(chunk.at("citations"));
}

json text_or_null(const Value& value) {
  if (is_null(value)) return nullptr;
  return as_text(value);
}

}  // namespace

// Replaces all chunks of one page. An empty list therefore just clears the page and returns 0.
std::int64_t WikiStore::replace_wiki_chunks(std::int64_t page_fk, std::string_view branch,
                                            const std::vector<json>& chunks, std::string_view model_name) {
  db->write_beside_index([&] {
    db->transaction([&](Cursor& cursor) {
      // The delete goes by page alone, so rows of this page go whatever branch they carry. It must
      // run before the inserts, which would otherwise be deleted with the old rows.
      cursor.execute("DELETE FROM wiki_chunks WHERE page_fk = ?", {page_fk});
      for (const json& chunk : chunks) {
        // Chunks are checked one at a time with the delete already issued, so a bad third chunk
        // throws after two inserts. Keeping the page's old chunks in that case depends on the
        // delete and the inserts sharing this one transaction.
        Value content = content_of(chunk);
        Blob vector{_serialize_embedding(embedding_of(chunk))};
        cursor.execute(
            "INSERT INTO wiki_chunks (page_fk, branch, anchor, heading, content, citations, embedding, "
            "model_name, token_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {page_fk, std::string(branch), optional_text(chunk, "anchor"), optional_text(chunk, "heading"),
             std::move(content), citations_of(chunk), std::move(vector), std::string(model_name),
             token_count_of(chunk)});
      }
    });
  });
  return static_cast<std::int64_t>(chunks.size());
}

std::optional<std::int64_t> WikiStore::wiki_chunk_dimension(std::string_view branch) {
  // The newest chunk speaks for the backend that last built pages: after a change of backend the
  // branch holds both widths until every page is rebuilt.
  std::optional<Row> row = db->fetchone(
      "SELECT embedding FROM wiki_chunks WHERE branch = ? ORDER BY id DESC LIMIT 1", {std::string(branch)});
  // No value means that the branch has no chunks at all, which callers can tell apart from a
  // width.
  if (!row) return std::nullopt;
  return static_cast<std::int64_t>(_deserialize_embedding(stored_bytes((*row)[0])).size());
}

namespace {

// Chunks embedded by a dense backend: only vectors of the query's width take part.
ScoredIds search_dense_chunks(const std::vector<Row>& rows, const std::vector<double>& query_embedding,
                              std::int64_t top_k, std::string_view branch) {
  // Only vectors of the query's width are compared: pages not yet rebuilt after a change of backend
  // keep vectors of another width, and comparing those would compare prefixes or fail.
  const std::size_t width = query_embedding.size();
  std::vector<std::pair<std::int64_t, Embedding>> pairs;
  std::size_t other_width = 0;
  std::size_t skipped = 0;
  for (const Row& row : rows) {
    std::string_view bytes = stored_bytes(row[1]);
    // An element takes four bytes, so for a query of 384 elements a 1536-byte blob is compared and
    // a 3072-byte one counts as width 768 and is skipped. A length that is no multiple of four has
    // no width to report and goes to _deserialize_embedding, whereas the sparse search passes over
    // such rows.
    if (bytes.size() % 4 != 0 || bytes.size() / 4 == width) {
      pairs.emplace_back(as_int(row[0]), _deserialize_embedding(bytes));
    } else {
      other_width = bytes.size() / 4;
      ++skipped;
    }
  }
  // The caller never passes an empty row list, so no pairs means that every row was skipped and
  // other_width holds the width of the last one.
  if (pairs.empty()) {
    logger().warning(
        "wiki chunks for '%s' are %d-dim but the query embedding is %d-dim — the embedding backend changed "
        "since the wiki was built; searches return nothing until the wiki is rebuilt",
        std::string(branch), static_cast<std::int64_t>(other_width), static_cast<std::int64_t>(width));
    return {};
  }
  if (skipped > 0) {
    logger().info(
        "wiki chunks for '%s': %d of %d are not %d-dim and were left out of the search; rebuild the wiki",
        std::string(branch), static_cast<std::int64_t>(skipped), static_cast<std::int64_t>(rows.size()),
        static_cast<std::int64_t>(width));
  }

  // The index is built anew for each search and fixed to the query's width, which is why the loop
  // above had to sort out the other widths first.
  EmbeddingIndex index(static_cast<int>(width));
  index.load(pairs);
  return index.search(query_embedding, clamp_top_k(top_k));
}

// Chunks embedded by the sparse term backend, weighted by one idf over the branch's chunks.
ScoredIds search_sparse_chunks(const std::vector<Row>& rows, const std::vector<double>& query_embedding,
                               std::int64_t top_k) {
  std::vector<std::pair<std::int64_t, SparseTerms>> pairs;
  for (const Row& row : rows) {
    std::string_view bytes = stored_bytes(row[1]);
    if (bytes.size() % 4 != 0) continue;
    Embedding vector = _deserialize_embedding(bytes);
    // Dense vectors left from another backend are passed over here without a log entry, unlike in
    // the dense search. If none remain, the search runs on an empty index.
    if (is_sparse_embedding(vector)) pairs.emplace_back(as_int(row[0]), sparse_terms_of(vector));
  }
  SparseTermIndex index;
  index.load(pairs);
  return index.search(sparse_terms_of(query_embedding), clamp_top_k(top_k));
}

}  // namespace

// Works in two steps: ids and embeddings of the whole branch are read and scored, then heading,
// content and page details are fetched for the best hits only.
std::vector<json> WikiStore::search_wiki_chunks(const std::vector<double>& query_embedding,
                                                std::string_view branch, std::int64_t top_k) {
  std::vector<Row> rows = db->fetchall("SELECT id, embedding FROM wiki_chunks WHERE branch = ? ORDER BY id",
                                       {std::string(branch)});
  if (rows.empty()) return {};
  // The form of the query vector alone picks the search, so it has to come from the same backend
  // as the chunks it should find.
  const ScoredIds scored = is_sparse_embedding(query_embedding)
                               ? search_sparse_chunks(rows, query_embedding, top_k)
                               : search_dense_chunks(rows, query_embedding, top_k, branch);

  std::vector<json> hits;
  // Hits keep the order of the scored ids. One that is dropped below is not replaced by the next
  // best, so the result can be shorter than top_k.
  for (const auto& [chunk_id, score] : scored) {
    std::optional<Row> row = db->fetchone(
        "SELECT c.heading, c.content, c.citations, p.page_id, p.title, p.rel_path FROM wiki_chunks c "
        "JOIN wiki_pages p ON c.page_fk = p.id WHERE c.id = ?",
        {chunk_id});
    // The chunk or its page went away since the vectors were read.
    if (!row) continue;
    const Row& r = *row;
    json citations = json::array();
    // A NULL or empty citations column leaves the empty array in place, so the parser only sees
    // actual text.
    if (const auto* text = std::get_if<std::string>(&r[2]); text && !text->empty())
      citations = utils::pyjson::loads(*text);
    // Rounding to four places touches only the reported similarity: 0.73456 is shown as 0.7346,
    // but the ranking was made on the full score, so neighbouring hits can show equal values.
    hits.push_back(json{{"page_id", as_text(r[3])},
                        {"title", as_text(r[4])},
                        {"rel_path", as_text(r[5])},
                        {"heading", text_or_null(r[0])},
                        {"content", as_text(r[1])},
                        {"citations", std::move(citations)},
                        {"similarity", utils::text::round_half_even(score, 4)}});
  }
  return hits;
}

}  // namespace halvet_mordane::storage
