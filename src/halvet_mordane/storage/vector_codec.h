#pragma once

// The stored form of an embedding vector, shared by every table that keeps vectors (symbol embeddings,
// documentation chunks) and by the engine that makes them.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvet_mordane::storage {

// One vector in memory: double precision, normally `dimension` long.
using Embedding = std::vector<double>;

// The stored form of a vector: each element as a little-endian IEEE-754 single-precision value, 4 bytes
// each, with no header. A finite element too large for single precision is a std::overflow_error.
std::string _serialize_embedding(std::span<const double> vector);
// The vector stored in `data`; a length that is not a multiple of 4 is a utils::ValueError.
Embedding _deserialize_embedding(std::string_view data);

}  // namespace halvet_mordane::storage
