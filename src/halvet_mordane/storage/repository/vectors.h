#pragma once

// Small pieces the vector stores share.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::storage::vectors {

// The bytes of a stored vector (written as a BLOB; text from another writer is read the same way).
inline std::string_view stored_bytes(const Value& value) {
  if (const auto* blob = std::get_if<Blob>(&value)) return blob->bytes;
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  throw utils::TypeError("stored embedding is not a byte string");
}

inline int clamp_top_k(std::int64_t top_k) {
  return static_cast<int>(
      std::clamp<std::int64_t>(top_k, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace halvet_mordane::storage::vectors
