// The stored vector layout: 4 little-endian bytes of IEEE-754 single precision per element, nothing
// else. The layout carries no version, so it must never change.

#include "halvet_mordane/storage/vector_codec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::storage {

// The codec copies the float's own bit pattern, so a platform with another float format has to
// fail at build time rather than write vectors others cannot read.
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4);

std::string _serialize_embedding(std::span<const double> vector) {
  std::string out(vector.size() * 4, '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const double value = vector[i];
    const float narrowed = static_cast<float>(value);  // nearest, ties to even
    // Only a finite input that became infinite is refused, for example 1e39; infinities and NaN
    // already in the input are stored as they are.
    if (std::isinf(narrowed) && !std::isinf(value)) {
      throw std::overflow_error("float too large to pack with f format");
    }
    // Shifting the integer, rather than copying memory, fixes the byte order on any host: 1.0 has
    // the bits 0x3F800000 and is stored as 00 00 80 3F.
    const auto bits = std::bit_cast<std::uint32_t>(narrowed);
    for (int byte = 0; byte < 4; ++byte) {
      out[4 * i + byte] = static_cast<char>((bits >> (8 * byte)) & 0xFFu);
    }
  }
  return out;
}

Embedding _deserialize_embedding(std::string_view data) {
  if (data.size() % 4 != 0) {
    throw utils::ValueError("Embedding data length " + std::to_string(data.size()) +
                            " is not a multiple of 4 bytes");
  }
  Embedding vector(data.size() / 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits = 0;
    for (int byte = 0; byte < 4; ++byte) {
      // The step through unsigned char prevents sign extension: where char is signed, a byte 0x80
      // would otherwise widen to 0xFFFFFF80 and overwrite the higher bytes.
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[4 * i + byte])) << (8 * byte);
    }
    // Widening is exact, so the only loss in a round trip is the rounding done when the vector was
    // stored.
    vector[i] = static_cast<double>(std::bit_cast<float>(bits));
  }
  return vector;
}

}  // namespace halvet_mordane::storage

namespace halvet_mordane::storage {

bool is_sparse_embedding(std::span<const double> vector) {
  // The length is odd because the marker precedes whole pairs; a marker alone is a valid vector
  // without terms. Exact comparison works because the marker is a power of two that single
  // precision holds exactly.
  return !vector.empty() && vector.size() % 2 == 1 && vector.front() == kSparseMarker;
}

Embedding make_sparse_embedding(SparseTerms terms) {
  // Sorting puts equal ids side by side, which the merge below relies on, since it looks only at
  // the last pair written.
  std::sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Embedding vector{kSparseMarker};
  vector.reserve(1 + 2 * terms.size());
  for (const auto& [id, weight] : terms) {
    if (id >= kSparseTermSpace) throw utils::ValueError("sparse term id out of range: " + std::to_string(id));
    // The size test must come first: with only the marker present, size() - 2 would wrap around.
    // Terms (7, 0.5), (3, 1), (7, 0.25) give marker, 3, 1, 7, 0.75.
    if (vector.size() > 1 && vector[vector.size() - 2] == static_cast<double>(id)) {
      vector.back() += weight;
    } else {
      vector.push_back(static_cast<double>(id));
      vector.push_back(weight);
    }
  }
  return vector;
}

SparseTerms sparse_terms_of(std::span<const double> vector) {
  if (!is_sparse_embedding(vector)) throw utils::ValueError("not a sparse embedding");
  SparseTerms terms;
  terms.reserve(vector.size() / 2);
  for (std::size_t i = 1; i + 1 < vector.size(); i += 2) {
    // The range test is negated so that NaN fails it too, and it precedes the integer cast, which
    // is undefined for values out of range.
    const double id = vector[i];
    // A stored id is exact in single precision; anything else is a damaged vector, left out.
    if (!(id >= 0.0 && id < kSparseTermSpace) || id != std::floor(id)) continue;
    terms.emplace_back(static_cast<std::uint32_t>(id), vector[i + 1]);
  }
  return terms;
}

}  // namespace halvet_mordane::storage
