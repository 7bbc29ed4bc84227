#pragma once

// The stored form of an embedding vector, shared by every table that keeps vectors (symbol embeddings,
// documentation chunks) and by the engine that makes them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvet_mordane::storage {

// One vector in memory: double precision, normally `dimension` long.
using Embedding = std::vector<double>;

// The stored form of a vector: each element as a little-endian IEEE-754 single-precision value, 4 bytes
// each, with no header. A finite element too large for single precision is a std::overflow_error.
std::string _serialize_embedding(std::span<const double> vector);
// The vector stored in `data`; a length that is not a multiple of 4 is a utils::ValueError.
Embedding _deserialize_embedding(std::string_view data);

// A sparse vector travels in the same form: its first element is kSparseMarker, a value no dense
// vector holds (dense vectors have unit length or come from a model), then (term id, weight) pairs
// with the ids ascending and below kSparseTermSpace, so that every id is exact in single precision.
// Stores and searches tell the two kinds apart by that first element alone, and a dense store that
// meets one reads it as an ordinary vector of another width.
inline constexpr double kSparseMarker = -0x1p127;
inline constexpr std::uint32_t kSparseTermSpace = 1u << 24;

using SparseTerms = std::vector<std::pair<std::uint32_t, double>>;

bool is_sparse_embedding(std::span<const double> vector);
// The stored form of `terms`; ids are sorted and a repeated id keeps the sum of its weights. An id
// outside the term space is a utils::ValueError.
Embedding make_sparse_embedding(SparseTerms terms);
// The pairs of a sparse vector; a vector that is not one is a utils::ValueError.
SparseTerms sparse_terms_of(std::span<const double> vector);

}  // namespace halvet_mordane::storage
