#pragma once

// Exact cosine search over vectors held in memory: what the stores of symbol embeddings and
// documentation chunks search, and what the embedding engine hands its callers.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/storage/vector_codec.h"

namespace halvet_mordane::storage {

// Which arithmetic an index searches with. `automatic` uses the batched single-precision kernel
// whenever it is available (it is built into this library); `plain` always takes the
// double-precision path.
enum class VectorMath { automatic, plain };

// (id, cosine similarity) pairs, best first.
using ScoredIds = std::vector<std::pair<std::int64_t, double>>;

// (id, vector) pairs held in memory and searched by exact cosine similarity. `search`, `size` and
// `dimension` only read, so several threads may search one loaded index at once; `load` must not
// overlap any other call.
class EmbeddingIndex {
 public:
  explicit EmbeddingIndex(int dimension, VectorMath math = VectorMath::automatic);

  // The width given at construction; never compared with loaded or query vectors.
  int dimension() const { return _dimension; }
  std::size_t size() const { return _ids.size(); }
  bool has_batched_math() const { return _has_batched_math; }

  // Replaces the whole contents with `embeddings`, in order. With batched arithmetic every vector
  // must have the same length (utils::ValueError otherwise); a failed load leaves the index as it was.
  void load(std::span<const std::pair<std::int64_t, Embedding>> embeddings);

  // At most `top_k` pairs, highest score first; equal scores keep their load order. Empty for an
  // empty index, an all-zero query and a `top_k` of 0 or less. With batched arithmetic a query of
  // another length than the stored vectors is a utils::ValueError.
  ScoredIds search(std::span<const double> query_embedding, int top_k = 10) const;

 private:
  ScoredIds _search_batched(std::span<const double> query_embedding, int top_k) const;
  ScoredIds _search_plain(std::span<const double> query_embedding, int top_k) const;

  // Floats in one block. Every search streams the whole matrix, so a large block is aligned for, and
  // asked to sit on, huge pages: the hardware prefetcher then runs on across 4 KiB boundaries and
  // the walk is no longer slowed by TLB misses.
  class FloatBlock {
   public:
    FloatBlock() = default;
    explicit FloatBlock(std::size_t count);
    FloatBlock(const FloatBlock& other);
    FloatBlock(FloatBlock&& other) noexcept;
    FloatBlock& operator=(FloatBlock other) noexcept;
    ~FloatBlock();
    float* data() { return data_; }
    const float* data() const { return data_; }
    std::size_t size() const { return size_; }

   private:
    float* data_ = nullptr;
    std::size_t size_ = 0;
  };

  int _dimension;
  bool _has_batched_math = false;
  std::vector<std::int64_t> _ids;
  // Plain path: the vectors' elements one after another; vector i is
  // [vector_starts_[i], vector_starts_[i + 1]).
  std::vector<double> _vectors;
  std::vector<std::size_t> vector_starts_;
  // Batched path: size() rows of `matrix_width_` floats, each row divided by its Euclidean norm.
  FloatBlock _matrix;
  std::size_t matrix_width_ = 0;
  bool has_matrix_ = false;
};

// Sparse term vectors (vector_codec.h) searched by cosine similarity under one inverse document
// frequency taken over everything loaded: a term many vectors hold counts for little, a rare one for
// much. The weights come from the whole set at once, never from the batch that embedded a vector, so
// vectors stored at different times compare fairly, and a new load recomputes them for the new set.
// Same threading as EmbeddingIndex: `search` only reads; `load` must not overlap any other call.
class SparseTermIndex {
 public:
  void load(std::span<const std::pair<std::int64_t, SparseTerms>> vectors);
  std::size_t size() const { return ids_.size(); }
  // ln((n + 1) / (df + 1)) + 1 over the n loaded vectors, df of them holding the term.
  double idf(std::uint32_t term) const;
  // At most `top_k` pairs, highest score first, equal scores in load order; only vectors sharing a
  // term with the query score. Empty for an empty query, an empty index or a `top_k` of 0 or less.
  ScoredIds search(const SparseTerms& query, int top_k) const;

 private:
  struct Posting {
    std::uint32_t row;
    float weight;  // the stored weight times the term's idf
  };
  std::vector<std::int64_t> ids_;
  std::vector<float> norms_;  // each vector's length under the idf weights
  std::unordered_map<std::uint32_t, std::vector<Posting>> postings_;
};

}  // namespace halvet_mordane::storage
