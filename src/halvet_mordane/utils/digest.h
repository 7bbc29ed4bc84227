#pragma once

// SHA-256 and MD5 as lower-case hexadecimal text.

#include <memory>
#include <string>
#include <string_view>

namespace halvet_mordane::utils::digest {

std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);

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
