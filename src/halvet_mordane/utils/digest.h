#pragma once

// SHA-256 and MD5 as lower-case hexadecimal text, and random version-4 UUIDs in the same form.

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace halvet_mordane::utils::digest {

std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);
// The 16 bytes of the MD5 digest, for use as a fixed hash.
std::array<unsigned char, 16> md5_bytes(std::string_view data);

// A random version-4 UUID in lower-case hexadecimal: 36 characters with the four hyphens of its
// standard form, or the 32 digits alone.
std::string uuid4_hex(bool with_hyphens = true);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hexdigest();  // finishes the digest; further updates start a new one

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halvet_mordane::utils::digest
